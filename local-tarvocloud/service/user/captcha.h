#pragma once
// The captcha check of password sign-in: the client's answer token is verified with the
// reCAPTCHA site-verification service.
#include <memory>
#include <string>

#include "local-tarvocloud/model/identity_services.h"

namespace local_tarvocloud::service::user {

// "reCAPTCHAv2" checks the success flag only; every other type is the score-based check
// (success and a score above 0.5). base_url: the service's scheme and host.
std::shared_ptr<model::CaptchaVerifier> NewCaptchaVerifier(const std::string& captcha_type, std::string secret,
                                                           std::string base_url);

}  // namespace local_tarvocloud::service::user
