/*
 * Makes, delivers, checks and re-sends the one-time codes of two-factor sign-in. Authenticator
 * runs the exchange: it saves a record through tries_, has an OTPSenderVerifier deliver the code,
 * and on entry takes a counted try before the same object judges it. The e-mail and SMS senders
 * compare with the stored record, while the portal sender asks a remote service over HTTP and
 * leaves the stored code unused. NewOTPAuthenticator picks the sender from the configured mode at
 * the time of the call. The clock, and in the e-mail and SMS modes the services too, are held by
 * reference and must outlive the authenticator.
 */
#include "local-tarvocloud/service/user/otp.h"

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/redis/redis.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/general.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::user {
namespace {

// A null number and a present but empty one both count as no phone.
bool HasPhone(const model::User& u) { return u.PhoneNumber.Valid && !u.PhoneNumber.String.empty(); }

// Codes compare in constant time, so their digits cannot be learnt from reply timings.
model::OTPVerifyStatus Compare(const model::OTP& stored, const std::string& code, core::Time now) {
  // A wrong code is reported as wrong even after expiry, so "expired" is said just to someone who
  // entered the right digits. The end is inclusive: a code that expires at 10:03:00 still passes
  // at 10:03:00 and is expired at 10:03:01.
  model::OTPVerifyStatus st;
  if (!crypto::ConstantTimeEqual(stored.Code, code))
    st.SetWrongOTPReason();
  else if (now.After(stored.ExpiresAt))
    st.SetExpiredReason();
  else
    st.SetSuccess(true);
  return st;
}

// Judges a code without touching Redis; removing a used code is left to Authenticator.
class EmailOTP : public OTPSenderVerifier {
 public:
  explicit EmailOTP(model::Services& s, const core::Clock& clock) : s_(s), clock_(clock) {}
  core::Error Send(const ctx::Context& c, const model::User& u, const std::string& code) override {
    return s_.EmailService()->SendOTP(c, u.Email, code, u.Locale);
  }
  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context&, const model::User&, const model::OTP& stored,
                                              const std::string& code) override {
    return Compare(stored, code, clock_.Now());
  }

 private:
  model::Services& s_;
  const core::Clock& clock_;
};

class SMSOTP : public OTPSenderVerifier {
 public:
  explicit SMSOTP(model::Services& s, const core::Clock& clock) : s_(s), clock_(clock) {}
  core::Error Send(const ctx::Context& c, const model::User& u, const std::string& code) override {
    // By this point the code is already stored. In GenerateAndSend this error makes Authenticator
    // delete the record again.
    if (!HasPhone(u)) return core::errors::New("phone not set for user");
    model::SMS sms;
    sms.Body = core::Sprintf("verification code: %s", code);
    sms.To = std::vector<std::string>{u.PhoneNumber.String};
    return s_.NotificationService()->SendSMS(c, sms);
  }
  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context&, const model::User&, const model::OTP& stored,
                                              const std::string& code) override {
    return Compare(stored, code, clock_.Now());
  }

 private:
  model::Services& s_;
  const core::Clock& clock_;
};

// The order in fields() is the order of the keys in the request body, which the tests compare as
// text.
struct PortalGenBody {
  std::string Msisdn, App;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("msisdn", &PortalGenBody::Msisdn), dyn::F("app", &PortalGenBody::App));
  }
};
struct PortalVerifyBody {
  std::string Msisdn, App, Otp;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("msisdn", &PortalVerifyBody::Msisdn), dyn::F("app", &PortalVerifyBody::App),
                           dyn::F("otp", &PortalVerifyBody::Otp));
  }
};
// ResponseCode is the portal's own verdict inside the JSON, apart from the HTTP status. PortalOTP
// decides by this one once a reply has been decoded.
struct PortalHeader {
  std::string RequestRefID;
  long long ResponseCode = 0;
  std::string ResponseMessage, CustomerMessage, Timestamp;
  static constexpr auto fields() {
    using H = PortalHeader;
    return std::make_tuple(dyn::F("requestRefId", &H::RequestRefID), dyn::F("responseCode", &H::ResponseCode),
                           dyn::F("responseMessage", &H::ResponseMessage),
                           dyn::F("customerMessage", &H::CustomerMessage), dyn::F("timestamp", &H::Timestamp));
  }
};
struct PortalBody {
  long long ValidationCounter = 0;
  std::string ExtraDetails;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("validationCounter", &PortalBody::ValidationCounter),
                           dyn::F("extraDetails", &PortalBody::ExtraDetails));
  }
};
struct PortalReply {
  PortalHeader Header;
  PortalBody Body;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("header", &PortalReply::Header), dyn::F("body", &PortalReply::Body));
  }
};

constexpr std::string_view kGenerateFailed = "failed sent generate request to veskatel OTP portal";
constexpr std::string_view kVerifyFailed = "failed sent verify request to veskatel OTP portal";

// The code that Authenticator makes is still stored here, but it is not sent to the portal and not
// compared. In this mode the local record serves to count tries and sends and to know when a user
// has an open exchange.
class PortalOTP : public OTPSenderVerifier {
 public:
  PortalOTP(std::string base, std::string login, std::string password, bool skip_verify)
      : base_(std::move(base)),
        login_(std::move(login)),
        password_(std::move(password)),
        client_(MakeOptions(skip_verify)) {}

  // A re-send takes this path too, so it asks the portal to generate again rather than to repeat a
  // code.
  core::Error Send(const ctx::Context& c, const model::User& u, const std::string&) override {
    if (!HasPhone(u)) return core::errors::New("phone not set for user");
    PortalGenBody body{u.PhoneNumber.String, "TarvoNet"};
    auto reply = Exchange(c, "generateOTP", u.PhoneNumber.String, json::Marshal(body), kGenerateFailed);
    if (!reply.ok()) return core::Errorf("failed generate otp: %v", reply.error());
    // A refusal with a 4xx status and a JSON body reaches this check as a decoded reply, so the
    // caller sees the portal's message, such as "unauthorized", instead of a bare status number.
    if (reply->Header.ResponseCode != 200)
      return core::Errorf("failed generate OTP: %s", reply->Header.ResponseMessage);
    return nullptr;
  }

  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context& c, const model::User& u, const model::OTP&,
                                              const std::string& code) override {
    if (!HasPhone(u)) return core::errors::New("phone not set for user");
    PortalVerifyBody body{u.PhoneNumber.String, "TarvoNet", code};
    auto reply = TC_TRY(Exchange(c, "validateOTP", u.PhoneNumber.String, json::Marshal(body), kVerifyFailed));
    model::OTPVerifyStatus st;
    // Other codes set neither success nor a reason; the portal's own words in the comment below
    // are then what tells the caller more.
    switch (reply.Header.ResponseCode) {
      case 200:
        st.SetSuccess(true);
        break;
      case 401:
        st.SetWrongOTPReason();
        break;
      case 404:
        st.SetExpiredReason();
        break;
      default:
        break;
    }
    // The colon is written even when ExtraDetails is empty. A good code gives, for example, "otp
    // valid:ok".
    st.SetComment(reply.Header.ResponseMessage + ":" + reply.Body.ExtraDetails);
    return st;
  }

 private:
  // Static because the constructor calls it while client_ is still being built. With redirects
  // off, a 3xx reply comes back as it is and Exchange turns it into an error.
  static http::ClientOptions MakeOptions(bool skip_verify) {
    http::ClientOptions o;
    o.timeout = 20 * core::Second;
    o.follow_redirects = false;
    o.insecure_skip_verify = skip_verify;
    return o;
  }

  // Posts one JSON body and decodes the reply; what opens the text of each error. op is appended
  // to base_ as it stands: a base ending in "portal/" gives "portal/generateOTP", and without the
  // slash the two words would run together.
  core::Result<PortalReply> Exchange(const ctx::Context& c, std::string_view op, const std::string& msisdn,
                                     std::string body, std::string_view what) {
    // Taken before the body is moved into the reader, since a moved-from string no longer has a
    // dependable size.
    int64_t len = static_cast<int64_t>(body.size());
    auto req = http::Request::New(c, "POST", base_ + std::string(op),
                                  std::make_unique<io::StringReader>(std::move(body)), len);
    if (!req.ok()) return core::Errorf("%s:%v", what, req.error());
    req->header.Set("Content-Type", "application/json");
    req->header.Set("X-Msisdn", msisdn);
    req->SetBasicAuth(login_, password_);
    auto resp = client_.Do(*req);
    if (!resp.ok()) return core::Errorf("%s:%v", what, resp.error());
    int status = (*resp)->status_code;
    auto data = io::ReadAll(*(*resp)->body);
    // Statuses 200 and 400 to 451 are expected to carry a JSON verdict, so there a body that
    // cannot be read or decoded is an error of its own. For others, such as 302 or 500, the body
    // is ignored and just the number is reported.
    if (status == 200 || (status >= 400 && status <= 451)) {
      if (!data.ok())
        return core::Errorf("%s, resp status code: %d failed read resp body :%v", what, status, data.error());
      PortalReply reply;
      if (core::Error e = json::Unmarshal(*data, reply))
        return core::Errorf("%s, resp status code: %d, failed decode request response: %v", what, status, e);
      return reply;
    }
    return core::Errorf("%s, resp status code: %d", what, status);
  }

  std::string base_, login_, password_;
  http::Client client_;
};

// Reads of a code that changed under a resend before it gives up; each change is another
// resend or a new code, so a few are plenty.
constexpr int kResendAttempts = 8;

// Keeps one record per user ID. Reads, saves and counted tries go through tries_, while store_
// serves to delete a record whose first send failed.
class Authenticator : public model::OTPAuthenticator {
 public:
  Authenticator(std::shared_ptr<OTPSenderVerifier> sv, std::shared_ptr<::redis::Pool> pool, const core::Clock& clock)
      : sv_(std::move(sv)),
        store_(redis::NewRedisOTPStore(pool)),
        tries_(pool, kOTPMaxWrongTries, [] { return kOTPLifetimeSec; }),
        clock_(clock) {}

  // Saves before sending, so a code that arrives can be entered at once. If the send fails the
  // record is deleted, and an error of that deletion is dropped so that the caller learns why the
  // send failed.
  core::Error GenerateAndSend(const ctx::Context& c, const model::User& u) override {
    if (u.ID == 0) return core::errors::New("empty user");
    model::OTP otp;
    TC_CHECK(NewCode(otp));
    otp.ExpireIntervalSec = kOTPLifetimeSec;
    // Counts the send below; four re-sends then bring it to kOTPMaxSends.
    otp.SendCount = 1;
    // Replaces an older code together with its count of tries, so the new code gets its full five.
    TC_CHECK(tries_.SaveNew(u.ID, otp));
    if (core::Error err = sv_->Send(c, u, otp.Code)) {
      (void)store_->Delete(u.ID);
      return err;
    }
    return nullptr;
  }

  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context& c, const model::User& u,
                                              const std::string& code) override {
    if (u.ID == 0) return core::errors::New("empty user");
    // Six digits fall to guessing without a bound, so each try is counted before it is
    // compared: however many run at once, at most five are ever compared per code.
    auto taken = TC_TRY(tries_.Take(u.ID));
    // Beyond the bound the answer is "wrong" without asking sv_, even if the digits are right, so
    // the caller cannot tell it from an ordinary miss.
    if (taken.over) {
      model::OTPVerifyStatus st;
      st.SetWrongOTPReason();
      return st;
    }
    // If judging itself fails, for example because the portal does not answer, the error leaves
    // here and the try stays counted.
    auto st = TC_TRY(sv_->Verify(c, u, taken.otp, code));
    if (st.IsSuccess()) {
      // Removes the code and its count. Success is returned after that: if the removal fails, the
      // caller gets the error and not an accepted code that could be used again.
      TC_CHECK(tries_.End(u.ID, taken, true));
      return st;
    }
    // The last allowed try ends the code; the count stays until it expires, so a code made
    // later starts from a reset of its own.
    if (taken.number >= kOTPMaxWrongTries) TC_CHECK(tries_.End(u.ID, taken, false));
    // A wrong or expired verdict before the fifth try leaves the record in place, so Resend can
    // still renew it.
    return st;
  }

  core::Result<model::OTPResendStatus> Resend(const ctx::Context& c, const model::User& u) override {
    // Read, decide, then write only onto the record read: a verify that used the code or a
    // new code made meanwhile wins, and the resend reads again.
    for (int attempt = 0; attempt < kResendAttempts; attempt++) {
      auto cur = TC_TRY(tries_.Read(u.ID));
      // A copy to edit; cur.raw stays as it was read, because Swap needs it to see whether the
      // record has changed since.
      model::OTP otp = cur.otp;
      model::OTPResendStatus st;
      // After five sends the record is removed instead of sent again. The caller gets a status
      // with the limit as its reason, and a further resend fails because nothing is stored.
      if (otp.SendCount == kOTPMaxSends) {
        auto done = TC_TRY(tries_.Swap(u.ID, cur.raw, std::nullopt, false));
        if (done == redis::OTPTries::Swapped::kChanged) continue;
        st.SetLimitReachedReason();
        return st;
      }
      // A live code is sent again with its old expiry. An expired one is replaced but the sends go
      // on counting: made at 10:00:00 and re-sent at 10:03:01, it becomes a new code valid to
      // 10:06:01 with SendCount 2.
      bool fresh = clock_.Now().After(otp.ExpiresAt);
      if (fresh) TC_CHECK(NewCode(otp));
      otp.SendCount++;
      auto done = TC_TRY(tries_.Swap(u.ID, cur.raw, otp, fresh));
      if (done == redis::OTPTries::Swapped::kChanged) continue;
      // Sent after the swap has held, so a resend that lost the race delivers nothing. If this
      // send fails, the record stays with the raised count, and the failed send uses up one of the
      // five.
      TC_CHECK(sv_->Send(c, u, otp.Code));
      st.SetSuccess(true);
      return st;
    }
    return core::errors::New("one-time code kept changing while it was re-sent");
  }

 private:
  // Sets the code and its expiry and leaves SendCount alone, which is what lets a resend renew the
  // code without starting the count of sends again.
  core::Error NewCode(model::OTP& otp) const {
    otp.Code = TC_TRY(util::RandomNumbers(6));
    otp.ExpiresAt = clock_.Now().Add(kOTPLifetimeSec * core::Second);
    return nullptr;
  }

  std::shared_ptr<OTPSenderVerifier> sv_;
  std::shared_ptr<model::OtpStore> store_;
  redis::OTPTries tries_;
  const core::Clock& clock_;
};

// Puts off a bad mode setting to the first use: building the authenticator succeeds, and each
// operation then returns the same prepared error without touching Redis.
class UnknownMode : public model::OTPAuthenticator {
 public:
  explicit UnknownMode(std::string mode) : err_(core::Errorf("two-factor mode %q is not known", mode)) {}
  core::Error GenerateAndSend(const ctx::Context&, const model::User&) override { return err_; }
  core::Result<model::OTPResendStatus> Resend(const ctx::Context&, const model::User&) override { return err_; }
  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context&, const model::User&, const std::string&) override {
    return err_;
  }

 private:
  core::Error err_;
};

}  // namespace

std::shared_ptr<OTPSenderVerifier> NewPortalOTPSenderVerifier(std::string base_url, std::string login,
                                                              std::string password, bool skip_verify_tls) {
  return std::make_shared<PortalOTP>(std::move(base_url), std::move(login), std::move(password), skip_verify_tls);
}

// Lets a caller bring its own sender, as the tests do to count comparisons; the configured mode is
// not looked at here.
std::shared_ptr<model::OTPAuthenticator> NewOTPAuthenticatorWith(std::shared_ptr<OTPSenderVerifier> sv,
                                                                 std::shared_ptr<::redis::Pool> pool,
                                                                 const core::Clock& clock) {
  return std::make_shared<Authenticator>(std::move(sv), std::move(pool), clock);
}

// The mode is matched exactly, so "Email" is unknown although "email" works. Changing the setting
// later does not affect an authenticator already made.
std::shared_ptr<model::OTPAuthenticator> NewOTPAuthenticator(model::Services& s, std::shared_ptr<::redis::Pool> pool,
                                                             const core::Clock& clock) {
  auto& a = s.Config().Auth();
  std::shared_ptr<OTPSenderVerifier> sv;
  if (a.Mode2FA == "sms")
    sv = std::make_shared<SMSOTP>(s, clock);
  else if (a.Mode2FA == "email")
    sv = std::make_shared<EmailOTP>(s, clock);
  else if (a.Mode2FA == "veskatel")
    sv = NewPortalOTPSenderVerifier(a.Portal2FABaseURL, a.Login2FA, a.Password2FA, a.SkipVerifyTLS);
  else
    return std::make_shared<UnknownMode>(a.Mode2FA);
  return NewOTPAuthenticatorWith(std::move(sv), std::move(pool), clock);
}

}  // namespace local_tarvocloud::service::user
