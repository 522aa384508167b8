#include "local-tarvocloud/service/user/captcha.h"

#include <optional>
#include <vector>

#include "local-tarvocloud/util/http_util.h"
#include "local-tarvocloud/util/provider_error.h"
#include "platform/json/json.h"
#include "platform/url/url.h"

namespace local_tarvocloud::service::user {
namespace {

struct ValidationResponse {
  bool Success = false;
  std::optional<core::Time> ChallengeTS;
  std::string Hostname;
  std::string Action;
  float Score = 0;
  std::vector<std::string> ErrorCodes;
  static constexpr auto fields() {
    using V = ValidationResponse;
    return std::make_tuple(dyn::F("success", &V::Success), dyn::F("challenge_ts", &V::ChallengeTS),
                           dyn::F("hostname", &V::Hostname), dyn::F("action", &V::Action), dyn::F("score", &V::Score),
                           dyn::F("error-codes", &V::ErrorCodes));
  }
};

core::Error VerifyFailed(const std::string& what) { return core::Errorf("verify failed with errors %v", what); }

std::string Codes(const std::vector<std::string>& codes) {
  std::string s = "[";
  for (size_t i = 0; i < codes.size(); i++) s += (i ? " " : "") + codes[i];
  return s + "]";
}

class ReCaptcha : public model::CaptchaVerifier {
 public:
  ReCaptcha(bool scored, std::string secret, std::string base)
      : scored_(scored), secret_(std::move(secret)), base_(std::move(base)) {}

  core::Result<bool> Verify(const std::string& response) override {
    auto reply = Request(response);
    // No verdict: where and why is for the log only (the caller shows a fixed text).
    if (!reply.ok())
      return core::MakeError<util::ProviderCallError>(reply.error(), std::vector<std::string_view>{secret_, response});
    bool passed = reply->Success && (!scored_ || reply->Score > 0.5f);
    // A passing verdict that comes with error codes is refused: the service doubted it.
    if (!reply->ErrorCodes.empty()) return VerifyFailed(Codes(reply->ErrorCodes));
    return passed;
  }

 private:
  core::Result<ValidationResponse> Request(const std::string& response) const {
    // The secret goes in the form body: a query string is kept by proxies and logs, and
    // would come back in the client's error texts.
    url::Values form;
    form.Set("secret", secret_);
    form.Set("response", response);
    auto req = TC_TRY(http::Request::New("POST", base_ + "/recaptcha/api/siteverify", form.Encode()));
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    ValidationResponse r;
    TC_CHECK(util::DoHTTPJsonWithClient(util::NoRedirectHTTPClient(), req, &r));
    return r;
  }

  bool scored_;
  std::string secret_, base_;
};

}  // namespace

std::shared_ptr<model::CaptchaVerifier> NewCaptchaVerifier(const std::string& captcha_type, std::string secret,
                                                           std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return std::make_shared<ReCaptcha>(captcha_type != "reCAPTCHAv2", std::move(secret), std::move(base_url));
}

}  // namespace local_tarvocloud::service::user
