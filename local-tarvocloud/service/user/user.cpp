#include "local-tarvocloud/service/user/user.h"

#include <algorithm>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/redis/redis.h"
#include "local-tarvocloud/service/helper/context.h"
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
core::Error Service::DeleteUser(model::DBContext&, int64_t) { return NotServed("DeleteUser"); }
core::Result<model::User> Service::DeleteUserByAdmin(model::DBContext&, int64_t, const model::User&) {
  return NotServed("DeleteUserByAdmin");
}
core::Error Service::DeleteUserData(model::DBContext&, const model::User&, const std::string&) {
  return NotServed("DeleteUserData");
}
core::Result<std::string> Service::DownloadImage(model::DBContext&, const std::string&) {
  return NotServed("DownloadImage");
}
core::Error Service::EnableReportsForAllUsers(model::DBContext&) { return NotServed("EnableReportsForAllUsers"); }
core::Result<model::Sync> Service::GenerateDiff(model::DBContext&, const model::Domain&, core::Time) {
  return NotServed("GenerateDiff");
}
core::Result<model::DomainAddToken> Service::GenerateDomainAddToken(model::DBContext&, const model::User&) {
  return NotServed("GenerateDomainAddToken");
}
core::Result<std::vector<model::User>> Service::GetAllActiveUsersTx(model::DBContext&) {
  return NotServed("GetAllActiveUsersTx");
}
core::Result<std::vector<model::User>> Service::GetAllUsers(model::DBContext&, const model::UsersQuery&) {
  return NotServed("GetAllUsers");
}
core::Result<std::vector<model::User>> Service::GetAllUsersNotAssignToRole(model::DBContext&, int64_t) {
  return NotServed("GetAllUsersNotAssignToRole");
}
core::Result<std::string> Service::GetDomainAddToken(model::DBContext&, const model::User&) {
  return NotServed("GetDomainAddToken");
}
core::Result<std::optional<model::DomainAddToken>> Service::GetDomainAddTokenByTokenAndMarkAsUsed(model::DBContext&,
                                                                                                  const std::string&) {
  return NotServed("GetDomainAddTokenByTokenAndMarkAsUsed");
}
core::Result<std::vector<model::UserWithDomainSubscription>> Service::GetDomainSubscribers(model::DBContext&, int64_t) {
  return NotServed("GetDomainSubscribers");
}
std::shared_ptr<model::SocialNetworkImageDownloader> Service::GetDownloader() { return downloader_; }
core::Result<model::User> Service::GetOrCreateByInfo(model::DBContext&, const model::AuthUserInfo&) {
  return NotServed("GetOrCreateByInfo");
}
core::Result<std::string> Service::GetOrGenerateDomainAddToken(model::DBContext&, const model::User&) {
  return NotServed("GetOrGenerateDomainAddToken");
}
core::Result<std::optional<model::User>> Service::GetUserByFacebookID(model::DBContext&, const std::string&) {
  return NotServed("GetUserByFacebookID");
}
core::Result<std::optional<model::User>> Service::GetUserByGoogleID(model::DBContext&, const std::string&) {
  return NotServed("GetUserByGoogleID");
}
core::Result<std::optional<model::User>> Service::GetUserByLocalUserInfoAndDomain(model::DBContext&, const std::string&,
                                                                                  const model::Domain&) {
  return NotServed("GetUserByLocalUserInfoAndDomain");
}
core::Result<std::optional<model::User>> Service::GetUserByVkID(model::DBContext&, const std::string&) {
  return NotServed("GetUserByVkID");
}
core::Result<std::optional<model::UserData>> Service::GetUserData(model::DBContext&, const model::User&,
                                                                  const std::string&) {
  return NotServed("GetUserData");
}
core::Result<std::vector<model::User>> Service::GetUsers(model::DBContext&) { return NotServed("GetUsers"); }
core::Result<std::optional<model::User>> Service::GetUsersByLocalUserInfo(model::DBContext&, const std::string&) {
  return NotServed("GetUsersByLocalUserInfo");
}
core::Result<model::UsersWithRelationshipsPage> Service::ListByDomain(model::DBContext&, const model::Domain&,
                                                                      const util::ListPageParams&,
                                                                      const std::vector<std::string>&) {
  return NotServed("ListByDomain");
}
core::Result<std::vector<model::User>> Service::ListUsersHavingUserDevicesInDomain(model::DBContext&,
                                                                                   const model::Domain&) {
  return NotServed("ListUsersHavingUserDevicesInDomain");
}
core::Result<model::User> Service::LoadUser(model::DBContext&, const model::User&) { return NotServed("LoadUser"); }
core::Error Service::PasswordRecoveryRequest(model::DBContext&, const std::string&) {
  return NotServed("PasswordRecoveryRequest");
}
core::Error Service::PutUserData(model::DBContext&, const model::User&, const std::string&,
                                 const std::vector<uint8_t>&) {
  return NotServed("PutUserData");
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
core::Error Service::ResendOTP(model::DBContext&, const std::string&) { return NotServed("ResendOTP"); }
core::Error Service::ResendOTPTempUser(model::DBContext&, const std::string&) { return NotServed("ResendOTPTempUser"); }
void Service::SetDownLoader(std::shared_ptr<model::SocialNetworkImageDownloader> d) { downloader_ = std::move(d); }
core::Error Service::SetIfNeededPasswordsNeedChange(model::DBContext&) {
  return NotServed("SetIfNeededPasswordsNeedChange");
}
core::Result<model::User> Service::SetPasswordAfterSocialLogin(model::DBContext&, const model::User&,
                                                               const std::string&) {
  return NotServed("SetPasswordAfterSocialLogin");
}
core::Error Service::UnMarkUserAsDeleted(model::DBContext&, int64_t) { return NotServed("UnMarkUserAsDeleted"); }
core::Error Service::UpdateTVNChangeTime(model::DBContext&, int64_t, core::Time) {
  return NotServed("UpdateTVNChangeTime");
}
core::Error Service::UpdateAdminStatus(model::DBContext&, const model::User&) { return NotServed("UpdateAdminStatus"); }
core::Error Service::UpdateAvatarKey(model::DBContext&, const std::string&, int64_t) {
  return NotServed("UpdateAvatarKey");
}
core::Error Service::UpdateUser(model::DBContext&, const model::User&, const model::UpdateUserParamsBody&) {
  return NotServed("UpdateUser");
}
core::Result<model::User> Service::UpdateUserByAdmin(model::DBContext&, const model::UserAdminUpdate&,
                                                     const model::User&) {
  return NotServed("UpdateUserByAdmin");
}
core::Result<std::string> Service::UploadAvatar(model::DBContext&, const std::string&, const model::User&) {
  return NotServed("UploadAvatar");
}
core::Error Service::VerifyOTP(model::DBContext&, const std::string&, const std::string&, const std::string&,
                               const std::string&, model::OAuthTokens&, model::User&) {
  return NotServed("VerifyOTP");
}
core::Error Service::VerifyOTPSignUP(model::DBContext&, const std::string&, const std::string&) {
  return NotServed("VerifyOTPSignUP");
}
core::Error Service::VerifyPhoneNumber(model::DBContext&, const model::User&, const std::string&) {
  return NotServed("VerifyPhoneNumber");
}

}  // namespace local_tarvocloud::service::user
