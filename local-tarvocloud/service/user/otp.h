#pragma once
// One-time codes of two-factor sign-in, sign-up and telephone changes: six digits kept in
// Redis per user, sent by e-mail, by SMS or made and checked by the operator's portal.
#include <memory>
#include <string>

#include "local-tarvocloud/model/identity_services.h"
#include "platform/core/clock.h"

namespace redis {
class Pool;
}
namespace http {
class Client;
}

namespace local_tarvocloud::service::user {

// A code's lifetime; the record itself has no Redis expiry.
inline constexpr long long kOTPLifetimeSec = 180;
// Sends of one exchange: the first one and four re-sends.
inline constexpr long long kOTPMaxSends = 5;
// Tries at one code, each counted before it is compared; the last one that fails removes
// the code.
inline constexpr long long kOTPMaxWrongTries = 5;

// Delivers a code and judges an entered one, one way per two-factor mode.
class OTPSenderVerifier {
 public:
  virtual ~OTPSenderVerifier() = default;
  virtual core::Error Send(const ctx::Context& c, const model::User& u, const std::string& code) = 0;
  virtual core::Result<model::OTPVerifyStatus> Verify(const ctx::Context& c, const model::User& u,
                                                      const model::OTP& stored, const std::string& code) = 0;
};

// The portal's way: it makes, sends and checks its own codes. base_url ends with a slash.
std::shared_ptr<OTPSenderVerifier> NewPortalOTPSenderVerifier(std::string base_url, std::string login,
                                                              std::string password, bool skip_verify_tls);

// The authenticator of the configured mode ("email", "sms" or "veskatel"); any other mode
// gives one whose operations fail naming it. Wrong tries count in
// "counter:otpAttempts:<user id>" for the code's lifetime.
std::shared_ptr<model::OTPAuthenticator> NewOTPAuthenticator(model::Services& s, std::shared_ptr<::redis::Pool> pool,
                                                             const core::Clock& clock = core::SystemClock());
// The same over a given sender-verifier.
std::shared_ptr<model::OTPAuthenticator> NewOTPAuthenticatorWith(std::shared_ptr<OTPSenderVerifier> sv,
                                                                 std::shared_ptr<::redis::Pool> pool,
                                                                 const core::Clock& clock = core::SystemClock());

}  // namespace local_tarvocloud::service::user
