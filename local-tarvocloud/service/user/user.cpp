#include "local-tarvocloud/service/user/user.h"

#include <algorithm>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/redis/redis.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/user/captcha.h"
#include "local-tarvocloud/service/user/otp.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::user {
namespace {

core::Error NotServed(std::string_view op) {
  return core::errors::New(std::string(op) + ": not served by this back end");
}

core::Error HTTPErr(model::DBContext& c, int code, std::string key, std::string description) {
  return core::Error(util::NewHTTPError(&c.GetContext(), code, std::move(key), std::move(description)));
}

// The columns of a user row; rows of old accounts may lack a salt.
constexpr std::string_view kUserColumns =
    "id, create_time, title, password, old_passwords, COALESCE(salt, '') AS salt, email, local_user_info, locale, "
    "history_time, avatar_key, is_demo, phone_number, vk_id, fb_id, google_id, apple_id, tvn_password, "
    "tvn_change_time, user_specified_password, reports, dashboards, is_admin, is_blocked, last_activity_time, "
    "indices_limit";

core::Result<std::optional<model::User>> FirstUser(core::Result<std::vector<model::User>> r) {
  if (!r.ok()) return r.error();
  if (r->empty()) return std::optional<model::User>();
  return std::optional<model::User>(std::move(r->front()));
}

core::Result<std::optional<model::User>> findByEmail(db::Queryer& q, const std::string& email) {
  return FirstUser(db::Select<model::User>(
      q, "SELECT " + std::string(kUserColumns) + " FROM users WHERE lower(email) = lower($1) AND history_time IS NULL",
      email));
}

core::Result<std::optional<model::User>> findByID(db::Queryer& q, int64_t id) {
  return FirstUser(db::Select<model::User>(
      q, "SELECT " + std::string(kUserColumns) + " FROM users WHERE id = $1 AND history_time IS NULL", id));
}

// The locker uses the key it is given, so the lock key names its kind in full.
std::string LockKey(const model::User& u) { return "redisLockeruserLock:" + u.Email; }

core::Error ErrWrongPassword() { return core::errors::New("wrong password"); }

// The hash compares in constant time: a timing difference would tell how much of it matched.
core::Error checkPassword(const model::User& u, const std::string& password) {
  if (!crypto::ConstantTimeEqual(HashPasswordWithSalt(password, u.Salt), u.Password)) return ErrWrongPassword();
  return nullptr;
}

}  // namespace

std::string HashPasswordWithSalt(std::string_view password, std::string_view salt) {
  std::string input(salt);
  input += password;
  return crypto::HexEncode(*crypto::Digest(crypto::Hash::kSHA512, input));
}

std::string HashPassword(std::string_view password) {
  return crypto::HexEncode(*crypto::Digest(crypto::Hash::kSHA512, password));
}

std::pair<std::string, std::string> GeneratePasswordHashAndSalt(std::string_view password) {
  std::string salt = util::randString(32);
  return {HashPasswordWithSalt(password, salt), salt};
}

bool Need2FA(bool enabled, std::string_view coverage, const model::User& u) {
  if (!enabled) return false;
  if (coverage == "admins") return u.IsAdmin;
  return coverage == "all";
}

Service::Service(model::Services& services, std::shared_ptr<::redis::Pool> pool,
                 std::shared_ptr<model::SocialNetworkImageDownloader> downloader,
                 std::vector<std::string> captcha_white_list, const core::Clock& clock,
                 std::shared_ptr<const confirm::PasswordSealer> sealer)
    : services_(services),
      downloader_(std::move(downloader)),
      captcha_white_list_(std::move(captcha_white_list)),
      clock_(clock),
      sealer_(std::move(sealer)) {
  auto window = [&services]() -> long long { return services.Config().Auth().FailLoginAttemptsIntervalMinutes * 60; };
  login_counter_ = redis::NewRedisPeriodicalCounter(pool, "loginAttempts", window);
  locker_ = redis::NewRedisLocker(pool, "userLock", window);
  auto& a = services.Config().Auth();
  captcha_ = NewCaptchaVerifier(a.CaptchaType, a.ReCaptchaSecretKey, a.ReCaptchaBaseURL);
  otp_ = NewOTPAuthenticator(services, pool, clock);
}

std::function<void()> Service::ReplaceCaptchaVerifier(std::shared_ptr<model::CaptchaVerifier> v) {
  auto kept = std::exchange(captcha_, std::move(v));
  return [this, kept] { captcha_ = kept; };
}

std::function<void()> Service::ReplaceOTPAuthenticator(std::shared_ptr<model::OTPAuthenticator> a) {
  auto kept = std::exchange(otp_, std::move(a));
  return [this, kept] { otp_ = kept; };
}

core::Error Service::CheckCaptchaIfNeeded(model::DBContext&, const std::string& client_id,
                                          const std::optional<std::string>& answer) {
  if (!services_.Config().Auth().UseCaptcha) return nullptr;
  if (!client_id.empty() &&
      std::find(captcha_white_list_.begin(), captcha_white_list_.end(), client_id) != captcha_white_list_.end())
    return nullptr;
  if (!answer) return core::errors::New("empty captcha code");
  if (!captcha_) return core::errors::New("no captcha verifier");
  bool ok = TC_TRY(captcha_->Verify(*answer));
  if (!ok) return core::errors::New("very likely a bot");
  return nullptr;
}

core::Result<std::pair<bool, long long>> Service::CheckAndTemporarilyBlockUserIfNeeded(model::DBContext& c,
                                                                                       const model::User& u) {
  auto& a = services_.Config().Auth();
  if (!a.BlockUserFailLoginAttempts) return std::pair<bool, long long>(false, 0);
  if (TC_TRY(locker_->IsLocked(LockKey(u))))
    return std::pair<bool, long long>(true, TC_TRY(locker_->GetTTL(LockKey(u))));
  long long n = TC_TRY(login_counter_->Count(u.Email));
  if (n < a.FailLoginAttemptsLimit) return std::pair<bool, long long>(false, 0);
  TC_CHECK(locker_->Lock(LockKey(u)));
  long long left = TC_TRY(locker_->GetTTL(LockKey(u)));
  if (auto mail = services_.EmailService()) {
    if (core::Error err = mail->SendFailLoginAttempts(c.GetContext(), u.Email, u.Locale))
      c.Log().With("error", err.Message()).Error("failed send many failed login mail to [" + u.Email + "]\n");
  }
  return std::pair<bool, long long>(true, left);
}

core::Error Service::ResetAttempts(const model::User& u) {
  if (!services_.Config().Auth().BlockUserFailLoginAttempts) return nullptr;
  return login_counter_->Reset(u.Email);
}

core::Error Service::SendReactivationLink(model::DBContext& c, const model::User& u) {
  std::string email = core::strings::ToLower(core::strings::TrimSpace(u.Email));
  auto token = services_.TokenConfirm()->CreateUserReactivationToken(c, email, u.Locale);
  if (!token.ok()) return util::NewServerError(token.error());
  c.Log().With("email", email).Debug("user reactivation attempt");
  auto sent =
      services_.EmailService()->SendUserReactivationConfirm(c.GetContext(), token->Email, token->Token, u.Locale);
  if (!sent.ok()) {
    c.Log().With("email", email).With("error", sent.error().Message()).Error("failed publish reactivation confirm");
    return sent.error();
  }
  return nullptr;
}

core::Error Service::Authenticate(model::DBContext& c, const std::string& email, const std::string& password,
                                  const std::string& client_id, const std::optional<std::string>& captcha_response,
                                  const std::string& client_address, model::UserAuthenticateEntity& entity,
                                  model::User& user) {
  if (core::Error err = CheckCaptchaIfNeeded(c, client_id, captcha_response))
    return HTTPErr(c, 403, "captcha.not.verified", err.Message());
  auto found = TC_TRY(findByEmail(services_.DB(), email));
  if (!found) return HTTPErr(c, 401, "error.user.not.found.by.email", "user not found by email");
  user = *found;
  bool blocked = false;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    if (user.IsBlocked) {
      TC_CHECK(SendReactivationLink(c, user));
      blocked = true;
      return nullptr;
    }
    auto [locked, left] = TC_TRY(CheckAndTemporarilyBlockUserIfNeeded(c, user));
    if (locked)
      return HTTPErr(c, 403, "error.user.temporarily.blocked.for.login",
                     "user " + email + " blocked for login for " + std::to_string(left) + " seconds");
    if (checkPassword(user, password)) return HTTPErr(c, 401, "error.wrong.password", "wrong password");
    auto& a = services_.Config().Auth();
    model::UserAuthenticateEntity out;
    if (Need2FA(a.Enable2FA, a.Coverage2FA, user)) {
      if (!otp_) return core::errors::New("no one-time-code sender");
      TC_CHECK(otp_->GenerateAndSend(c.GetContext(), user));
      out.NeedOTPCheck = true;
    } else {
      model::OAuthTokens tokens;
      core::Error terr = services_.AuthService()->GenerateTokens(c, user, client_id, client_address, tokens);
      if (terr && terr != helper::ErrSuspiciousActivityDetected) return terr;
      out.AuthTokens = tokens;
    }
    TC_CHECK(ResetAttempts(user));
    TC_CHECK(UpdateLastActivityTime(c, user.ID, clock_.Now()));
    entity = out;
    return nullptr;
  });
  if (err) return err;
  if (blocked)
    return HTTPErr(c, 403, "error.user.blocked", "user " + email + " blocked, reactivate link has been sent to email");
  return nullptr;
}

core::Result<model::User> Service::CheckPassword(model::DBContext& c, const std::string& email,
                                                 const std::string& password,
                                                 const std::optional<std::string>& captcha_response) {
  if (core::Error err = CheckCaptchaIfNeeded(c, "", captcha_response))
    return HTTPErr(c, 403, "captcha.not.verified", err.Message());
  auto found = TC_TRY(findByEmail(c.GetTx(), email));
  if (!found) return HTTPErr(c, 401, "error.user.not.found.by.email", "user not found by email");
  if (found->IsBlocked) return HTTPErr(c, 403, "error.user.blocked", "user " + email + " blocked need to reactivate");
  auto [locked, left] = TC_TRY(CheckAndTemporarilyBlockUserIfNeeded(c, *found));
  if (locked)
    return HTTPErr(c, 403, "error.user.temporarily.blocked.for.login",
                   "user " + email + " blocked for login for " + std::to_string(left) + " seconds");
  if (checkPassword(*found, password)) return HTTPErr(c, 401, "error.wrong.password", "wrong password");
  // This route issues tokens without a second step, so a user the second factor covers is
  // sent to the route that asks for it.
  auto& a = services_.Config().Auth();
  if (Need2FA(a.Enable2FA, a.Coverage2FA, *found))
    return HTTPErr(c, 403, "error.otp.check.required", "one-time code check required");
  TC_CHECK(ResetAttempts(*found));
  TC_CHECK(UpdateLastActivityTime(c, found->ID, clock_.Now()));
  return *found;
}

core::Result<model::User> Service::GetUserAndCheck(model::DBContext& c, const std::string& email) {
  auto found = TC_TRY(findByEmail(c.GetTx(), email));
  if (!found) return HTTPErr(c, 401, "error.user.not.found.by.email", "user not found by email");
  if (found->IsBlocked) return HTTPErr(c, 403, "error.user.blocked", "user " + email + " blocked need to reactivate");
  return *found;
}

core::Error Service::VerdictReply(model::DBContext& c, const model::OTPVerifyStatus& st) {
  if (st.IsSuccess()) return nullptr;
  std::string key = st.IsExpired() ? "error.otp.expired" : st.IsWrongOTP() ? "error.otp.wrong" : "";
  return HTTPErr(c, 403, key, st.GetComment().empty() ? key : st.GetComment());
}

core::Error Service::VerifyCode(model::DBContext& c, const model::User& u, const std::string& code) {
  auto st = otp_->Verify(c.GetContext(), u, code);
  if (!st.ok()) {
    if (core::errors::As<model::NotFoundError>(st.error()))
      return HTTPErr(c, 403, "error.otp.not.exist.for.user", "error.otp.not.exist.for.user");
    return st.error();
  }
  return VerdictReply(c, *st);
}

core::Error Service::VerifyOTP(model::DBContext& c, const std::string& email, const std::string& code,
                               const std::string& client_id, const std::string& client_address,
                               model::OAuthTokens& tokens, model::User& user) {
  user = TC_TRY(GetUserAndCheck(c, email));
  TC_CHECK(VerifyCode(c, user, code));
  core::Error err = services_.AuthService()->GenerateTokens(c, user, client_id, client_address, tokens);
  if (err && err != helper::ErrSuspiciousActivityDetected) return err;
  return UpdateLastActivityTime(c, user.ID, clock_.Now());
}

core::Error Service::ResendCode(model::DBContext& c, const model::User& u) {
  auto st = otp_->Resend(c.GetContext(), u);
  if (!st.ok()) {
    if (core::errors::As<model::NotFoundError>(st.error()))
      return HTTPErr(c, 403, "error.otp.not.exist.for.user", "error.otp.not.exist.for.user");
    return st.error();
  }
  if (st->IsSuccess()) return nullptr;
  std::string key = st->IsLimitReachedReason() ? "error.otp.resend.limit.reached" : "";
  return HTTPErr(c, 403, key, key);
}

core::Error Service::ResendOTP(model::DBContext& c, const std::string& email) {
  auto u = TC_TRY(GetUserAndCheck(c, email));
  return ResendCode(c, u);
}

core::Result<std::optional<model::User>> Service::Opened(core::Result<std::optional<model::User>> u) const {
  if (!u.ok() || !*u || !sealer_) return u;
  (*u)->TVNPassword = TC_TRY(sealer_->Open((*u)->TVNPassword));
  return u;
}

core::Result<std::optional<model::User>> Service::GetUserByEmail(model::DBContext& c, const std::string& email) {
  return Opened(findByEmail(c.GetTx(), email));
}

core::Result<std::optional<model::User>> Service::GetUserByID(model::DBContext& c, int64_t user_id) {
  return Opened(findByID(c.GetTx(), user_id));
}

core::Result<model::User> Service::GetUserByIDEnsure(model::DBContext& c, int64_t user_id) {
  auto u = TC_TRY(GetUserByID(c, user_id));
  if (!u) return core::Errorf("user %d not found", user_id);
  return *u;
}

core::Error Service::UpdateLastActivityTime(model::DBContext& c, int64_t user_id, core::Time t) {
  TC_TRY(c.GetTx().Exec("UPDATE users SET last_activity_time = $1 WHERE id = $2 AND history_time IS NULL", t, user_id));
  return nullptr;
}

core::Error Service::BlockInactiveUsersIfNeeded(model::DBContext&) { return NotServed("BlockInactiveUsersIfNeeded"); }
core::Result<model::User> Service::ChangePassword(model::DBContext&, const model::User&, const std::string&,
                                                  const std::string&) {
  return NotServed("ChangePassword");
}
core::Result<bool> Service::ChangePhoneNumber(model::DBContext&, const model::User&, const std::string&) {
  return NotServed("ChangePhoneNumber");
}
core::Result<model::User> Service::ConfirmRecovery(model::DBContext&, const std::string&, const std::string&) {
  return NotServed("ConfirmRecovery");
}
core::Result<model::User> Service::ConfirmUserRegistration(model::DBContext&, const std::string&) {
  return NotServed("ConfirmUserRegistration");
}
core::Result<model::User> Service::CreateAdminUserByEmail(model::DBContext&, const std::string&, const std::string&,
                                                          const std::string&, const std::string&) {
  return NotServed("CreateAdminUserByEmail");
}
core::Result<model::User> Service::CreateFakeUser(model::DBContext&) { return NotServed("CreateFakeUser"); }
core::Result<model::User> Service::CreateUser(model::DBContext&, const model::User&, const std::string&,
                                              const std::string&, const std::string&, const std::optional<std::string>&,
                                              bool, std::optional<int64_t>) {
  return NotServed("CreateUser");
}
core::Result<model::User> Service::CreateUserByEmail(model::DBContext&, const std::string&, const std::string&,
                                                     const std::string&, const std::string&,
                                                     const std::optional<std::string>&) {
  return NotServed("CreateUserByEmail");
}
core::Error Service::EnableReportsForAllUsers(model::DBContext&) { return NotServed("EnableReportsForAllUsers"); }
core::Result<model::Sync> Service::GenerateDiff(model::DBContext&, const model::Domain&, core::Time) {
  return NotServed("GenerateDiff");
}
std::shared_ptr<model::SocialNetworkImageDownloader> Service::GetDownloader() { return downloader_; }
core::Result<model::User> Service::GetOrCreateByInfo(model::DBContext&, const model::AuthUserInfo&) {
  return NotServed("GetOrCreateByInfo");
}
core::Result<model::UsersWithRelationshipsPage> Service::ListByDomain(model::DBContext&, const model::Domain&,
                                                                      const util::ListPageParams&,
                                                                      const std::vector<std::string>&) {
  return NotServed("ListByDomain");
}
core::Error Service::PasswordRecoveryRequest(model::DBContext&, const std::string&) {
  return NotServed("PasswordRecoveryRequest");
}
core::Result<model::User> Service::ReactivationConfirm(model::DBContext&, const std::string&, const std::string&) {
  return NotServed("ReactivationConfirm");
}
core::Result<model::UserSignUpResponseEntity> Service::RegisterTempUser(model::DBContext&, const std::string&,
                                                                        const std::string&, const std::string&,
                                                                        const std::string&,
                                                                        const std::optional<std::string>&,
                                                                        const std::optional<std::string>&) {
  return NotServed("RegisterTempUser");
}
core::Error Service::ResendOTPTempUser(model::DBContext&, const std::string&) { return NotServed("ResendOTPTempUser"); }
void Service::SetDownLoader(std::shared_ptr<model::SocialNetworkImageDownloader> d) { downloader_ = std::move(d); }
core::Error Service::SetIfNeededPasswordsNeedChange(model::DBContext&) {
  return NotServed("SetIfNeededPasswordsNeedChange");
}
core::Result<model::User> Service::SetPasswordAfterSocialLogin(model::DBContext&, const model::User&,
                                                               const std::string&) {
  return NotServed("SetPasswordAfterSocialLogin");
}
core::Result<std::string> Service::UploadAvatar(model::DBContext&, const std::string&, const model::User&) {
  return NotServed("UploadAvatar");
}
core::Error Service::VerifyOTPSignUP(model::DBContext&, const std::string&, const std::string&) {
  return NotServed("VerifyOTPSignUP");
}
core::Error Service::VerifyPhoneNumber(model::DBContext&, const model::User&, const std::string&) {
  return NotServed("VerifyPhoneNumber");
}

// ---- look-ups ----

namespace {

core::Result<std::optional<model::User>> findBy(db::Queryer& q, std::string_view column, const std::string& v) {
  return FirstUser(db::Select<model::User>(q,
                                           "SELECT " + std::string(kUserColumns) + " FROM users WHERE " +
                                               std::string(column) + " = $1 AND history_time IS NULL",
                                           v));
}

// The id and e-mail of users (with the few columns a list gives), not the whole record.
core::Result<std::vector<model::User>> selectUsers(db::Queryer& q, const std::string& sql, auto&&... args) {
  auto rows = TC_TRY(q.Query(sql, args...));
  std::vector<model::User> out;
  while (rows.Next()) {
    model::User u;
    TC_CHECK(rows.Scan(u.ID, u.Email));
    out.push_back(std::move(u));
  }
  return out;
}

core::Error BadRequest(std::string key, std::string description = "") {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), 400));
}

// A per-user transaction lock: writers of one user's data take turns.
core::Error LockUser(db::Queryer& q, int64_t user_id) {
  return q.Exec("SELECT pg_advisory_xact_lock($1, $2)", int32_t(0x75736572), static_cast<int32_t>(user_id)).error();
}

}  // namespace

core::Result<std::vector<model::User>> Service::GetUsers(model::DBContext& c) {
  return db::Select<model::User>(c.GetTx(), "SELECT " + std::string(kUserColumns) + " FROM users");
}

core::Result<std::optional<model::User>> Service::GetUserByVkID(model::DBContext& c, const std::string& vk_id) {
  return Opened(findBy(c.GetTx(), "vk_id", vk_id));
}

core::Result<std::optional<model::User>> Service::GetUserByFacebookID(model::DBContext& c,
                                                                      const std::string& facebook_id) {
  return Opened(findBy(c.GetTx(), "fb_id", facebook_id));
}

core::Result<std::optional<model::User>> Service::GetUserByGoogleID(model::DBContext& c, const std::string& google_id) {
  return Opened(findBy(c.GetTx(), "google_id", google_id));
}

core::Result<std::optional<model::User>> Service::GetUsersByLocalUserInfo(model::DBContext& c,
                                                                          const std::string& local_user_info) {
  return Opened(FirstUser(db::Select<model::User>(
      c.GetTx(),
      "SELECT " + std::string(kUserColumns) +
          " FROM users WHERE local_user_info = lower($1) AND history_time IS NULL ORDER BY id LIMIT 1",
      local_user_info)));
}

core::Result<std::optional<model::User>> Service::GetUserByLocalUserInfoAndDomain(model::DBContext& c,
                                                                                  const std::string& local_user_info,
                                                                                  const model::Domain& d) {
  return Opened(FirstUser(db::Select<model::User>(
      c.GetTx(),
      "SELECT " + std::string(kUserColumns) +
          " FROM users WHERE local_user_info = lower($1) AND history_time IS NULL AND EXISTS ("
          "SELECT 1 FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE ur.user_id = users.id AND "
          "r.domain_id = $2) ORDER BY id LIMIT 1",
      local_user_info, d.ID)));
}

core::Result<std::vector<model::UserWithDomainSubscription>> Service::GetDomainSubscribers(model::DBContext& c,
                                                                                           int64_t domain_id) {
  auto rows = TC_TRY(
      c.GetTx().Query("SELECT u.id, u.email, u.locale, u.phone_number, s.id, s.domain_id, s.type FROM users u "
                      "JOIN domain_subscriptions s ON s.user_id = u.id JOIN domain d ON d.id = s.domain_id "
                      "WHERE s.domain_id = $1 AND u.history_time IS NULL AND d.history_time IS NULL ORDER BY u.id",
                      domain_id));
  std::vector<model::UserWithDomainSubscription> out;
  while (rows.Next()) {
    model::UserWithDomainSubscription w;
    TC_CHECK(rows.Scan(w.User.ID, w.User.Email, w.User.Locale, w.User.PhoneNumber, w.DomainSubscription.ID,
                        w.DomainSubscription.DomainID, w.DomainSubscription.Type));
    w.DomainSubscription.UserID = w.User.ID;
    out.push_back(std::move(w));
  }
  return out;
}

core::Result<std::vector<model::User>> Service::ListUsersHavingUserDevicesInDomain(model::DBContext& c,
                                                                                   const model::Domain& d) {
  return db::Select<model::User>(c.GetTx(),
                                 "SELECT " + std::string(kUserColumns) +
                                     " FROM users WHERE history_time IS NULL AND EXISTS (SELECT 1 FROM user_device "
                                     "WHERE user_device.user_id = users.id AND user_device.domain_id = $1)",
                                 d.ID);
}

core::Result<std::vector<model::User>> Service::GetAllActiveUsersTx(model::DBContext& c) {
  return selectUsers(c.GetTx(), "SELECT id, email FROM users WHERE history_time IS NULL ORDER BY id");
}

core::Result<std::vector<model::User>> Service::GetAllUsersNotAssignToRole(model::DBContext& c, int64_t role_id) {
  return selectUsers(c.GetTx(),
                     "SELECT id, email FROM users WHERE history_time IS NULL AND NOT EXISTS (SELECT 1 FROM "
                     "user_role WHERE user_role.user_id = users.id AND user_role.role_id = $1 AND "
                     "user_role.to_user_id IS NULL) ORDER BY id",
                     role_id);
}

core::Result<model::User> Service::LoadUser(model::DBContext& c, const model::User& u) {
  if (u.IsPopulated()) return u;
  auto found = TC_TRY(GetUserByID(c, u.ID));
  return found ? *found : model::User{};
}

core::Result<std::vector<model::User>> Service::GetAllUsers(model::DBContext& c, const model::UsersQuery& q) {
  int64_t limit = q.PageLimit ? std::min<int64_t>(*q.PageLimit, kMaxUsersPage) : kDefaultUsersPage;
  int64_t offset = q.PageOffset.value_or(0);
  std::string filter = q.FilterAny.value_or("");
  std::vector<model::User> out;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    auto rows = TC_TRY(c.GetTx().Query(
        "SELECT id, email, is_admin, phone_number, indices_limit FROM users WHERE history_time IS NULL AND "
        "($1 = '' OR email ILIKE '%' || $1 || '%') ORDER BY create_time DESC, id DESC LIMIT $2 OFFSET $3",
        filter, limit, offset));
    while (rows.Next()) {
      model::User u;
      TC_CHECK(rows.Scan(u.ID, u.Email, u.IsAdmin, u.PhoneNumber, u.IndicesLimit));
      out.push_back(std::move(u));
    }
    return nullptr;
  }));
  return out;
}

// ---- administration ----

core::Result<bool> Service::PhoneNumberTaken(model::DBContext& c, const std::string& phone) {
  bool taken = false;
  TC_CHECK(c.GetTx().QueryRow("SELECT EXISTS (SELECT 1 FROM users WHERE phone_number = $1)", phone).Scan(taken));
  return taken;
}

core::Result<model::User> Service::UpdateUserByAdmin(model::DBContext& c, const model::UserAdminUpdate& p,
                                                     const model::User& acting) {
  model::User u;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    if (p.UserID == acting.ID && p.Admin) return BadRequest("cant.update.admin.param.yourself");
    auto found = TC_TRY(findByID(c.GetTx(), p.UserID));
    if (!found) return BadRequest(core::Sprintf("user for update with id: %d not found", p.UserID));
    u = *found;
    if (p.Admin) u.IsAdmin = *p.Admin;
    if (p.PhoneNumber) {
      if (TC_TRY(PhoneNumberTaken(c, *p.PhoneNumber)))
        return BadRequest("error.phone.number.already.exist", "error.phone.number.already.exist");
      std::string phone(core::strings::TrimSpace(*p.PhoneNumber));
      u.PhoneNumber = phone.empty() ? model::NullString{} : model::NullString::Of(phone);
    }
    if (p.IndicesLimit) u.IndicesLimit = model::NullInt64::Of(*p.IndicesLimit);
    TC_TRY(c.GetTx().Exec("UPDATE users SET is_admin = $2, phone_number = $3, indices_limit = $4 WHERE id = $1", u.ID,
                          u.IsAdmin, u.PhoneNumber, u.IndicesLimit));
    return nullptr;
  }));
  return u;
}

core::Result<model::User> Service::DeleteUserByAdmin(model::DBContext& c, int64_t user_id, const model::User& acting) {
  model::User u;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    if (user_id == acting.ID) return BadRequest("cant.delete.yourself");
    auto found = TC_TRY(findByID(c.GetTx(), user_id));
    if (!found) return BadRequest(core::Sprintf("user for delete with id: %d not found", user_id));
    u = *found;
    TC_CHECK(DeleteUser(c, user_id));
    if (core::Error err = services_.SessionService()->FinishAllSessions(c, u))
      c.Log().With("error", err.Message()).Debug("failed finish sessions of deleted user");
    // The on-site servers must drop the user's accounts: each domain of the user learns it.
    auto domains = TC_TRY(services_.DomainService()->ListDomainsByUser(c, u));
    for (const auto& d : domains)
      TC_CHECK(services_.SynchronizationService()->MarkDomainSecurityConfigurationChanged(c, d));
    return nullptr;
  }));
  return u;
}

core::Error Service::DeleteUser(model::DBContext& c, int64_t user_id) {
  return c.GetTx()
      .Exec("UPDATE users SET history_time = $2 WHERE id = $1 AND history_time IS NULL", user_id, clock_.Now())
      .error();
}

core::Error Service::UnMarkUserAsDeleted(model::DBContext& c, int64_t user_id) {
  return c.GetTx()
      .Exec("UPDATE users SET history_time = NULL WHERE id = $1 AND history_time IS NOT NULL", user_id)
      .error();
}

core::Error Service::UpdateUser(model::DBContext& c, const model::User& u, const model::UpdateUserParamsBody& body) {
  std::string locale = core::strings::ToLower(core::strings::TrimSpace(body.WithLocale.Locale));
  if (locale.empty()) locale = "en";
  if (locale == u.Locale) return nullptr;
  auto r = c.GetTx().Exec("UPDATE users SET locale = $2 WHERE id = $1 AND history_time IS NULL", u.ID, locale);
  if (!r.ok()) return util::NewServerError(r.error());
  return nullptr;
}

core::Error Service::UpdateAdminStatus(model::DBContext& c, const model::User& u) {
  return c.GetTx()
      .Exec("UPDATE users SET is_admin = $2, indices_limit = $3 WHERE id = $1 AND history_time IS NULL", u.ID,
            u.IsAdmin, u.IndicesLimit)
      .error();
}

core::Error Service::UpdateTVNChangeTime(model::DBContext& c, int64_t user_id, core::Time t) {
  return c.GetTx()
      .Exec("UPDATE users SET tvn_change_time = $2 WHERE id = $1 AND history_time IS NULL", user_id, t)
      .error();
}

core::Error Service::UpdateAvatarKey(model::DBContext& c, const std::string& key, int64_t user_id) {
  return c.GetTx().Exec("UPDATE users SET avatar_key = $2 WHERE id = $1", user_id, key).error();
}

// ---- user data ----

core::Error Service::PutUserData(model::DBContext& c, const model::User& u, const std::string& key,
                                 const std::vector<uint8_t>& value) {
  auto& tx = c.GetTx();
  // Concurrent writers of one user would each see the others' rows as absent: the size
  // check, the one-row-per-key rule and the write hold together under the user's lock.
  TC_CHECK(LockUser(tx, u.ID));
  int64_t others = 0;
  TC_CHECK(tx.QueryRow("SELECT COALESCE(sum(length(value)), 0)::bigint FROM user_data WHERE user_id = $1 AND key <> $2",
                       u.ID, key)
               .Scan(others));
  if (others + static_cast<int64_t>(value.size()) > kUserDataLimit)
    return util::AsError(std::make_shared<util::Error>("user.data.limit.exceeded", "user data limit exceeded", 400));
  auto updated = TC_TRY(tx.Exec("UPDATE user_data SET change_time = $3, value = $4 WHERE user_id = $1 AND key = $2",
                                u.ID, key, clock_.Now(), value));
  if (updated.RowsAffected() > 0) return nullptr;
  return tx
      .Exec("INSERT INTO user_data (change_time, user_id, key, value) VALUES ($3, $1, $2, $4)", u.ID, key, clock_.Now(),
            value)
      .error();
}

core::Result<std::optional<model::UserData>> Service::GetUserData(model::DBContext& c, const model::User& u,
                                                                  const std::string& key) {
  auto rows = TC_TRY(db::Select<model::UserData>(
      c.GetTx(), "SELECT id, change_time, user_id, key, value FROM user_data WHERE user_id = $1 AND key = $2", u.ID,
      key));
  if (rows.empty()) return std::optional<model::UserData>();
  return std::optional<model::UserData>(std::move(rows.front()));
}

core::Error Service::DeleteUserData(model::DBContext& c, const model::User& u, const std::string& key) {
  return c.GetTx().Exec("DELETE FROM user_data WHERE user_id = $1 AND key = $2", u.ID, key).error();
}

// ---- domain-add codes ----

namespace {

core::Result<std::optional<model::DomainAddToken>> findDomainAddToken(db::Queryer& q, const std::string& code) {
  auto rows = TC_TRY(db::Select<model::DomainAddToken>(
      q, "SELECT user_id, create_time, token, use_time FROM domain_add_token WHERE token = $1", code));
  if (rows.empty()) return std::optional<model::DomainAddToken>();
  return std::optional<model::DomainAddToken>(std::move(rows.front()));
}

core::Result<std::optional<std::string>> unusedDomainAddToken(db::Queryer& q, int64_t user_id) {
  auto rows = TC_TRY(q.Query("SELECT token FROM domain_add_token WHERE user_id = $1 AND use_time IS NULL", user_id));
  if (!rows.Next()) {
      return std::optional<std::string>();
  }
  std::string t;
  TC_CHECK(rows.Scan(t));
  return std::optional<std::string>(std::move(t));
}

}  // namespace

core::Result<model::DomainAddToken> Service::CreateDomainAddToken(model::DBContext& c, const model::User& u) {
  auto& tx = c.GetTx();
  for (int attempt = 0; attempt < 10; attempt++) {
    std::string code = util::randString(10);
    auto existing = findDomainAddToken(tx, code);
    if (!existing.ok()) {
      c.Log().With("error", existing.error().Message()).Error("unable to check whether token is busy");
      core::Panic("unable to check whether token is busy");
    }
    if (*existing) continue;
    model::DomainAddToken t;
    t.UserID = u.ID;
    t.Created = clock_.Now();
    t.Token = code;
    TC_TRY(tx.Exec("INSERT INTO domain_add_token (user_id, create_time, token) VALUES ($1, $2, $3)", t.UserID,
                   t.Created, t.Token));
    return t;
  }
  c.Log().Error("Unable to generate token");
  core::Panic("Unable to generate token");
}

core::Result<std::string> Service::GetDomainAddToken(model::DBContext& c, const model::User& u) {
  auto t = unusedDomainAddToken(c.GetTx(), u.ID);
  if (!t.ok()) return util::NewServerError(t.error());
  if (!*t) return util::AsError(std::make_shared<util::Error>("user.have.no.token", "user have no token", 400));
  return **t;
}

core::Result<std::string> Service::GetOrGenerateDomainAddToken(model::DBContext& c, const model::User& u) {
  auto t = unusedDomainAddToken(c.GetTx(), u.ID);
  if (!t.ok()) return util::NewServerError(t.error());
  if (*t) return **t;
  auto made = CreateDomainAddToken(c, u);
  if (!made.ok()) return util::NewServerError(made.error());
  return made->Token;
}

core::Result<model::DomainAddToken> Service::GenerateDomainAddToken(model::DBContext& c, const model::User& u) {
  auto made = CreateDomainAddToken(c, u);
  if (!made.ok()) return util::NewServerError(made.error());
  return *made;
}

core::Result<std::optional<model::DomainAddToken>> Service::GetDomainAddTokenByTokenAndMarkAsUsed(
    model::DBContext& c, const std::string& code) {
  auto& tx = c.GetTx();
  // One conditional update decides: of concurrent redemptions exactly one finds the code unused.
  auto used = TC_TRY(db::Select<model::DomainAddToken>(
      tx,
      "UPDATE domain_add_token SET use_time = $2 WHERE token = $1 AND use_time IS NULL "
      "RETURNING user_id, create_time, token, use_time",
      code, clock_.Now()));
  if (!used.empty()) return std::optional<model::DomainAddToken>(std::move(used.front()));
  auto existing = TC_TRY(findDomainAddToken(tx, code));
  if (!existing) return std::optional<model::DomainAddToken>();
  return util::AsError(std::make_shared<util::Error>("token.already.used", "token have already used", 400));
}

core::Result<std::string> Service::DownloadImage(model::DBContext& c, const std::string& url) {
  if (!downloader_) return core::errors::New("no image downloader is set");
  return downloader_->SimpleDownloadImage(c, url);
}

}  // namespace local_tarvocloud::service::user
