/*
 * Carries an account through its life: sign-in with captcha, lockout and one-time code, sign-up,
 * creation, linking of outside identities, password and telephone changes, and administration.
 * Methods work through the store functions, mostly on the context's transaction; Opened and
 * OpenedAll turn the sealed device password into clear text after a read, and SealForRest seals it
 * before a write. Confirmation mails and queue events wait in AfterCommit hooks, which copy what
 * they need and can only log a failure. Redis holds what lives outside the transaction: the
 * attempt counter, the login lock and the pending users waiting for a code. Password changes meet
 * in SetNewPassword, after which the user's domains are marked and the sessions finished.
 */
#include "local-tarvocloud/service/user/user.h"

#include <algorithm>

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_fields.h"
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
#include "local-tarvocloud/service/user/store.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/provider_error.h"
#include "platform/core/lines.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/db/db.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::user {
namespace {

core::Error HTTPErr(model::DBContext& c, int code, std::string key, std::string description) {
  return core::Error(util::NewHTTPError(&c.GetContext(), code, std::move(key), std::move(description)));
}

// A refused captcha. A verification that got no verdict is logged (secrets masked) and shown
// as a fixed text: the service's address and the network's error are not the client's.
core::Error CaptchaRefused(model::DBContext& c, const core::Error& err) {
  // An error that is not a failed provider call, such as "empty captcha code" or "very likely a
  // bot" from CheckCaptchaIfNeeded, goes to the client with its own text.
  if (!core::errors::As<util::ProviderCallError>(err)) return HTTPErr(c, 403, "captcha.not.verified", err.Message());
  c.Log().WithError(err).Error("captcha verification failed");
  return HTTPErr(c, 403, "captcha.not.verified", "internal server error");
}

// The locker uses the key it is given, so the lock key names its kind in full.
std::string LockKey(const model::User& u) { return "redisLockeruserLock:" + u.Email; }

core::Error ErrWrongPassword() { return core::errors::New("wrong password"); }

// The hash compares in constant time: a timing difference would tell how much of it matched.
core::Error checkPassword(const model::User& u, const std::string& password) {
  // A set error means a mismatch, so the branch of `if (checkPassword(...))` in the callers is the
  // refusal, not the success. The given password is hashed with the user's own salt; for an old
  // row without one the salt is empty and the result equals HashPassword.
  if (!crypto::ConstantTimeEqual(HashPasswordWithSalt(password, u.Salt), u.Password)) return ErrWrongPassword();
  return nullptr;
}

}  // namespace

// Joins the salt and then the password and gives the SHA-512 as 128 hex characters: salt "ab" with
// password "cd" hashes "abcd". The order and the encoding are part of what is stored, so changing
// either would make the existing passwords stop matching.
std::string HashPasswordWithSalt(std::string_view password, std::string_view salt) {
  std::string input(salt);
  input += password;
  return crypto::HexEncode(*crypto::Digest(crypto::Hash::kSHA512, input));
}

// The hash without a salt serves the history of old passwords. A salt is drawn anew at each
// change, so a salted hash of a repeated password would differ from the earlier one and
// PasswordPolicy could not recognise it.
std::string HashPassword(std::string_view password) {
  return crypto::HexEncode(*crypto::Digest(crypto::Hash::kSHA512, password));
}

// Gives the hash first and the salt second. The two belong together: storing one without the other
// makes the password impossible to verify.
std::pair<std::string, std::string> GeneratePasswordHashAndSalt(std::string_view password) {
  std::string salt = util::randString(32);
  return {HashPasswordWithSalt(password, salt), salt};
}

// With the second factor enabled, "admins" covers users with the admin flag and "all" covers
// everybody. Another coverage text, the empty one included, covers nobody, just as a disabled
// factor does.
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
  // The window is a function that reads the setting when called and turns minutes into seconds, so
  // 15 gives 900. The counter and the locker get the same one: attempts are counted over the time
  // a lock is meant to last. It holds a reference to services, which must outlive both.
  auto window = [&services]() -> long long { return services.Config().Auth().FailLoginAttemptsIntervalMinutes * 60; };
  login_counter_ = redis::NewRedisPeriodicalCounter(pool, "loginAttempts", window);
  locker_ = redis::NewRedisLocker(pool, "userLock", window);
  // The captcha type, key and base address are read once here, while UseCaptcha is read at each
  // check. A change of the type in a running service therefore does not replace the verifier.
  auto& a = services.Config().Auth();
  captcha_ = NewCaptchaVerifier(a.CaptchaType, a.ReCaptchaSecretKey, a.ReCaptchaBaseURL);
  otp_ = NewOTPAuthenticator(services, pool, clock);
  temp_users_ = redis::NewRedisTempUserStore(pool);
}

// Puts another verifier in place and returns a function that restores the one held before. That
// function uses this service, so it must not run after the service is gone, and nested
// replacements have to be undone in reverse order, or an older verifier would be overwritten by a
// newer one.
std::function<void()> Service::ReplaceCaptchaVerifier(std::shared_ptr<model::CaptchaVerifier> v) {
  auto kept = std::exchange(captcha_, std::move(v));
  return [this, kept] { captcha_ = kept; };
}

// The sender of one-time codes is swapped in the same manner: the returned function brings back
// the one that was set at the time of this call.
std::function<void()> Service::ReplaceOTPAuthenticator(std::shared_ptr<model::OTPAuthenticator> a) {
  auto kept = std::exchange(otp_, std::move(a));
  return [this, kept] { otp_ = kept; };
}

// Success means either that no captcha was needed or that the answer passed. The setting is looked
// at first, then the white list, and only then the answer, so a missing answer is no error for a
// client that is exempt.
core::Error Service::CheckCaptchaIfNeeded(model::DBContext&, const std::string& client_id,
                                          const std::optional<std::string>& answer) {
  if (!services_.Config().Auth().UseCaptcha) return nullptr;
  // An empty client id is never matched against the white list. CheckPassword passes an empty one,
  // so its callers have to answer the captcha whenever the setting is on.
  if (!client_id.empty() &&
      std::find(captcha_white_list_.begin(), captcha_white_list_.end(), client_id) != captcha_white_list_.end())
    return nullptr;
  if (!answer) return core::errors::New("empty captcha code");
  if (!captcha_) return core::errors::New("no captcha verifier");
  // Two kinds of failure part here: a verifier that could not give a verdict returns its own error
  // through TC_TRY, while a negative verdict becomes the bot refusal on the next line.
  // CaptchaRefused relies on the kind of error to choose what the client sees.
  bool ok = TC_TRY(captcha_->Verify(*answer));
  if (!ok) return core::errors::New("very likely a bot");
  return nullptr;
}

// Gives whether sign-in is locked for the user and, if so, the time left on the lock, which
// callers print as seconds. It runs before the password is compared, so a right password does not
// get through a lock.
core::Result<std::pair<bool, long long>> Service::CheckAndTemporarilyBlockUserIfNeeded(model::DBContext& c,
                                                                                       const model::User& u) {
  auto& a = services_.Config().Auth();
  if (!a.BlockUserFailLoginAttempts) return std::pair<bool, long long>(false, 0);
  // A lock already in force is answered before the counter is touched, so tries made during it
  // neither set the lock again nor send another mail.
  if (TC_TRY(locker_->IsLocked(LockKey(u))))
    return std::pair<bool, long long>(true, TC_TRY(locker_->GetTTL(LockKey(u))));
  long long n = TC_TRY(login_counter_->Count(u.Email));
  // The limit itself locks: with a limit of 5, counts 1 to 4 go on to the password check and a
  // count of 5 sets the lock, whatever password came with that try.
  if (n < a.FailLoginAttemptsLimit) return std::pair<bool, long long>(false, 0);
  TC_CHECK(locker_->Lock(LockKey(u)));
  long long left = TC_TRY(locker_->GetTTL(LockKey(u)));
  // The warning mail is sent on the path that has just set the lock. It is a courtesy: without a
  // mail service it is skipped, and a failed sending is logged while the lock stands.
  if (auto mail = services_.EmailService()) {
    if (core::Error err = mail->SendFailLoginAttempts(c.GetContext(), u.Email, u.Locale))
      c.Log().With("error", err.Message()).Error("failed send many failed login mail to [" + u.Email + "]\n");
  }
  return std::pair<bool, long long>(true, left);
}

// Clears the counter, not the lock; callers get here after the lock check has let the user
// through. With the blocking setting off nothing was counted, so there is nothing to clear.
core::Error Service::ResetAttempts(const model::User& u) {
  if (!services_.Config().Auth().BlockUserFailLoginAttempts) return nullptr;
  return login_counter_->Reset(u.Email);
}

// Makes the token within the caller's transaction and leaves the mail to a hook. Success therefore
// says that the token was written, not that the mail went out; a failed sending shows up in the
// log alone.
core::Error Service::SendReactivationLink(model::DBContext& c, const model::User& u) {
  std::string email = core::strings::ToLower(core::strings::TrimSpace(u.Email));
  auto token = services_.TokenConfirm()->CreateUserReactivationToken(c, email, u.Locale);
  if (!token.ok()) return util::NewServerError(token.error());
  c.Log().With("email", email).Debug("user reactivation attempt");
  // The link names a token that exists only once the scope commits.
  auto mail = services_.EmailService();
  // The hook captures by value and may run after this call has returned, so the log, the context
  // and the texts are copied instead of reaching back to c or u.
  auto log = c.Log();
  auto cctx = c.GetContext();
  std::string to = token->Email, tok = token->Token, locale = u.Locale;
  c.AfterCommit("reactivation " + to, [=] {
    auto sent = mail->SendUserReactivationConfirm(cctx, to, tok, locale);
    if (!sent.ok())
      log.With("email", to).With("error", sent.error().Message()).Error("failed publish reactivation confirm");
  });
  return nullptr;
}

// Checks in a fixed order: captcha, known address, permanent block, temporary lock, password,
// second factor. The result holds either the tokens or NeedOTPCheck, in which case VerifyOTP
// issues the tokens once the code is given.
core::Result<model::Authentication> Service::Authenticate(model::DBContext& c, const std::string& email,
                                                          const std::string& password, const std::string& client_id,
                                                          const std::optional<std::string>& captcha_response,
                                                          const std::string& client_address) {
  if (core::Error err = CheckCaptchaIfNeeded(c, client_id, captcha_response)) return CaptchaRefused(c, err);
  // The user is read on the plain database connection, before the scope below is opened, so a
  // request with an unknown address ends without using the context's transaction.
  auto found = TC_TRY(Opened(store::findUserByEmail(services_.DB(), email)));
  if (!found) return HTTPErr(c, 401, "error.user.not.found.by.email", "user not found by email");
  model::Authentication done;
  model::User& user = done.User;
  user = *found;
  bool blocked = false;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    // A blocked user leaves the scope with success, although the sign-in is refused: an error here
    // would undo the reactivation token and its mail hook would not run. The flag carries the
    // refusal out, and the 403 is returned after the scope has ended.
    if (user.IsBlocked) {
      TC_CHECK(SendReactivationLink(c, user));
      blocked = true;
      return nullptr;
    }
    auto [locked, left] = TC_TRY(CheckAndTemporarilyBlockUserIfNeeded(c, user));
    if (locked)
      return HTTPErr(c, 403, "error.user.temporarily.blocked.for.login",
                     "user " + email + " blocked for login for " + std::to_string(left) + " seconds");
    // Leaving here skips ResetAttempts, so the counter keeps its value and failed tries add up
    // towards the lock.
    if (checkPassword(user, password)) return HTTPErr(c, 401, "error.wrong.password", "wrong password");
    auto& a = services_.Config().Auth();
    model::UserAuthenticateEntity out;
    // A covered user gets a code and no session: AuthTokens stays empty and NeedOTPCheck tells the
    // client to come back with the code. A failure to send it fails the whole sign-in.
    if (Need2FA(a.Enable2FA, a.Coverage2FA, user)) {
      if (!otp_) return core::errors::New("no one-time-code sender");
      TC_CHECK(otp_->GenerateAndSend(c.GetContext(), user));
      out.NeedOTPCheck = true;
    } else {
      // A new session that replaced one of the same client is still a sign-in.
      out.AuthTokens = TC_TRY(services_.AuthService()->GenerateTokens(c, user, client_id, client_address)).Tokens;
    }
    TC_CHECK(ResetAttempts(user));
    TC_CHECK(UpdateLastActivityTime(c, user.ID, clock_.Now()));
    done.Entity = out;
    return nullptr;
  });
  if (err) return err;
  if (blocked)
    return HTTPErr(c, 403, "error.user.blocked", "user " + email + " blocked, reactivate link has been sent to email");
  return done;
}

// Makes the same checks as Authenticate in the same order but gives back the user and no tokens.
// It works on the context's transaction, and a blocked user gets just the refusal, without a
// reactivation link.
core::Result<model::User> Service::CheckPassword(model::DBContext& c, const std::string& email,
                                                 const std::string& password,
                                                 const std::optional<std::string>& captcha_response) {
  if (core::Error err = CheckCaptchaIfNeeded(c, "", captcha_response)) return CaptchaRefused(c, err);
  auto found = TC_TRY(Opened(store::findUserByEmail(c.GetTx(), email)));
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

// Opens the device password of each user in place. A failed read or a service without a sealer
// passes the list through as it came; one password that does not open fails the whole list.
core::Result<std::vector<model::User>> Service::OpenedAll(core::Result<std::vector<model::User>> us) const {
  if (!us.ok() || !sealer_) return us;
  for (auto& u : *us) u.TVNPassword = TC_TRY(sealer_->Open(u.TVNPassword));
  return us;
}

// The first step of VerifyOTP and ResendOTP, which are given an address and no user. A missing
// user becomes a 401 and a blocked one a 403, so on success the callers hold a user that exists
// and is not blocked.
core::Result<model::User> Service::GetUserAndCheck(model::DBContext& c, const std::string& email) {
  auto found = TC_TRY(Opened(store::findUserByEmail(c.GetTx(), email)));
  if (!found) return HTTPErr(c, 401, "error.user.not.found.by.email", "user not found by email");
  if (found->IsBlocked) return HTTPErr(c, 403, "error.user.blocked", "user " + email + " blocked need to reactivate");
  return *found;
}

// Turns the verdict on a code into a reply, with expiry tested before a wrong code. The text is
// the verdict's comment or, when that is empty, the key itself: an expired code without a comment
// gives "error.otp.expired" twice. A failure of another kind has an empty key.
core::Error Service::VerdictReply(model::DBContext& c, const model::OTPVerifyStatus& st) {
  if (st.IsSuccess()) return nullptr;
  std::string key = st.IsExpired() ? "error.otp.expired" : st.IsWrongOTP() ? "error.otp.wrong" : "";
  return HTTPErr(c, 403, key, st.GetComment().empty() ? key : st.GetComment());
}

// Separates two levels of failure. An error from Verify means that no verdict was reached: no code
// exists for the user, which is a 403, or a service failed, which is a server error. A verdict
// that was reached, good or bad, goes on to VerdictReply.
core::Error Service::VerifyCode(model::DBContext& c, const model::User& u, const std::string& code) {
  auto st = otp_->Verify(c.GetContext(), u, code);
  if (!st.ok()) {
    if (core::errors::As<model::NotFoundError>(st.error()))
      return HTTPErr(c, 403, "error.otp.not.exist.for.user", "error.otp.not.exist.for.user");
    // The code store's or the portal's failure: its text is for the log.
    return util::NewServerError(st.error());
  }
  return VerdictReply(c, *st);
}

// The second step of a sign-in that Authenticate answered with NeedOTPCheck. The error travels
// inside the result, next to the user: once the user is found, User is filled even when the code
// is refused, so a caller can still tell whose attempt it was.
model::OTPVerification Service::VerifyOTP(model::DBContext& c, const std::string& email, const std::string& code,
                                          const std::string& client_id, const std::string& client_address) {
  model::OTPVerification out;
  auto user = GetUserAndCheck(c, email);
  if (!user.ok()) {
    out.Error = user.error();
    return out;
  }
  out.User = std::move(*user);
  if ((out.Error = VerifyCode(c, out.User, code))) return out;
  auto issued = services_.AuthService()->GenerateTokens(c, out.User, client_id, client_address);
  if (!issued.ok()) {
    out.Error = issued.error();
    return out;
  }
  out.Tokens = issued->Tokens;
  // The tokens are already in the result when this write is made, so callers must go by Error and
  // not by whether Tokens is filled.
  out.Error = UpdateLastActivityTime(c, out.User.ID, clock_.Now());
  return out;
}

// Shared by ResendOTP, which has a stored user, and ResendOTPTempUser, which has a pending one.
// Reaching the resend limit is the one refusal with a key of its own; another refusal gives a 403
// with an empty key.
core::Error Service::ResendCode(model::DBContext& c, const model::User& u) {
  auto st = otp_->Resend(c.GetContext(), u);
  if (!st.ok()) {
    if (core::errors::As<model::NotFoundError>(st.error()))
      return HTTPErr(c, 403, "error.otp.not.exist.for.user", "error.otp.not.exist.for.user");
    return util::NewServerError(st.error());
  }
  if (st->IsSuccess()) return nullptr;
  std::string key = st->IsLimitReachedReason() ? "error.otp.resend.limit.reached" : "";
  return HTTPErr(c, 403, key, key);
}

core::Error Service::ResendOTP(model::DBContext& c, const std::string& email) {
  auto u = TC_TRY(GetUserAndCheck(c, email));
  return ResendCode(c, u);
}

// Takes the store's result as it is, so a look-up can be wrapped directly. An error, no user, or a
// service without a sealer passes through unchanged. If the password does not open, the error
// replaces the user, and the caller does not get sealed text as if it were clear.
core::Result<std::optional<model::User>> Service::Opened(core::Result<std::optional<model::User>> u) const {
  if (!u.ok() || !*u || !sealer_) return u;
  (*u)->TVNPassword = TC_TRY(sealer_->Open((*u)->TVNPassword));
  return u;
}

core::Result<std::optional<model::User>> Service::GetUserByEmail(model::DBContext& c, const std::string& email) {
  return Opened(store::findUserByEmail(c.GetTx(), email));
}

core::Result<std::optional<model::User>> Service::GetUserByID(model::DBContext& c, int64_t user_id) {
  return Opened(store::findUserByID(c.GetTx(), user_id));
}

// For callers that hold an id which must exist: where GetUserByID gives an empty result for a
// missing user, this one gives an error.
core::Result<model::User> Service::GetUserByIDEnsure(model::DBContext& c, int64_t user_id) {
  auto u = TC_TRY(GetUserByID(c, user_id));
  if (!u) return core::Errorf("user %d not found", user_id);
  return *u;
}

core::Error Service::UpdateLastActivityTime(model::DBContext& c, int64_t user_id, core::Time t) {
  return store::updateLastActivityTime(c.GetTx(), user_id, t);
}

std::shared_ptr<model::SocialNetworkImageDownloader> Service::GetDownloader() { return downloader_; }
void Service::SetDownLoader(std::shared_ptr<model::SocialNetworkImageDownloader> d) { downloader_ = std::move(d); }

// ---- look-ups ----

namespace {

core::Error BadRequest(std::string key, std::string description = "") {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), 400));
}

core::Error PhoneNumberAlreadyExists() {
  return BadRequest("error.phone.number.already.exist", "error.phone.number.already.exist");
}

}  // namespace

core::Result<std::vector<model::User>> Service::GetUsers(model::DBContext& c) {
  return OpenedAll(store::listAllUsers(c.GetTx()));
}

core::Result<std::optional<model::User>> Service::GetUserByVkID(model::DBContext& c, const std::string& vk_id) {
  return Opened(store::findUserBy(c.GetTx(), "vk_id", vk_id));
}

core::Result<std::optional<model::User>> Service::GetUserByFacebookID(model::DBContext& c,
                                                                      const std::string& facebook_id) {
  return Opened(store::findUserBy(c.GetTx(), "fb_id", facebook_id));
}

core::Result<std::optional<model::User>> Service::GetUserByGoogleID(model::DBContext& c, const std::string& google_id) {
  return Opened(store::findUserBy(c.GetTx(), "google_id", google_id));
}

core::Result<std::optional<model::User>> Service::GetUsersByLocalUserInfo(model::DBContext& c,
                                                                          const std::string& local_user_info) {
  return Opened(store::findUserByLocalUserInfo(c.GetTx(), local_user_info));
}

core::Result<std::optional<model::User>> Service::GetUserByLocalUserInfoAndDomain(model::DBContext& c,
                                                                                  const std::string& local_user_info,
                                                                                  const model::Domain& d) {
  return Opened(store::findUserByLocalUserInfoInDomain(c.GetTx(), local_user_info, d.ID));
}

core::Result<std::vector<model::UserWithDomainSubscription>> Service::GetDomainSubscribers(model::DBContext& c,
                                                                                           int64_t domain_id) {
  return store::listDomainSubscribers(c.GetTx(), domain_id);
}

core::Result<std::vector<model::User>> Service::ListUsersHavingUserDevicesInDomain(model::DBContext& c,
                                                                                   const model::Domain& d) {
  return OpenedAll(store::listUsersWithDevicesInDomain(c.GetTx(), d.ID));
}

// These rows carry an id and an e-mail and nothing else, so there is no password to open. The
// other fields stay at their defaults: such a user must not be written back as a whole.
core::Result<std::vector<model::User>> Service::GetAllActiveUsersTx(model::DBContext& c) {
  return store::listActiveUserEmails(c.GetTx());
}

core::Result<std::vector<model::User>> Service::GetAllUsersNotAssignToRole(model::DBContext& c, int64_t role_id) {
  return store::listUserEmailsNotAssignedToRole(c.GetTx(), role_id);
}

// A user that is already populated is returned as a copy without a query, so it shows the state at
// the time it was read. One that carries just its id is read from the database.
core::Result<std::optional<model::User>> Service::LoadUser(model::DBContext& c, const model::User& u) {
  if (u.IsPopulated()) return std::optional<model::User>(u);
  return GetUserByID(c, u.ID);
}

core::Result<std::vector<model::User>> Service::GetAllUsers(model::DBContext& c, const model::UsersQuery& q) {
  // Without a limit the default page size applies, and a larger limit is cut down: kMaxUsersPage +
  // 1 gives kMaxUsersPage. A missing offset starts at the first user, and a missing filter matches
  // every live user.
  int64_t limit = q.PageLimit ? std::min<int64_t>(*q.PageLimit, kMaxUsersPage) : kDefaultUsersPage;
  int64_t offset = q.PageOffset.value_or(0);
  std::string filter = q.FilterAny.value_or("");
  std::vector<model::User> out;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    out = TC_TRY(store::listUsersPage(c.GetTx(), filter, limit, offset));
    return nullptr;
  }));
  return out;
}

// ---- administration ----

core::Result<bool> Service::PhoneNumberTaken(model::DBContext& c, const std::string& phone) {
  return store::phoneNumberTaken(c.GetTx(), phone);
}

// Fields absent from the request keep their stored values, and a blank telephone number clears the
// stored one. The updated user is returned.
core::Result<model::User> Service::UpdateUserByAdmin(model::DBContext& c, const model::UserAdminUpdate& p,
                                                     const model::User& acting) {
  model::User u;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    // Administrators may not send the admin flag for themselves, not even with the value they
    // already have. Their own telephone number and indices limit stay open to them.
    if (p.UserID == acting.ID && p.Admin) return BadRequest("cant.update.admin.param.yourself");
    auto found = TC_TRY(Opened(store::findUserByID(c.GetTx(), p.UserID)));
    if (!found) return BadRequest(core::Sprintf("user for update with id: %d not found", p.UserID));
    u = *found;
    if (p.Admin) u.IsAdmin = *p.Admin;
    if (p.PhoneNumber) {
      // Checked as it will be stored: " +7999" must not slip past the holder of "+7999".
      std::string phone(core::strings::TrimSpace(*p.PhoneNumber));
      if (!phone.empty() && TC_TRY(PhoneNumberTaken(c, phone))) return PhoneNumberAlreadyExists();
      u.PhoneNumber = phone.empty() ? model::NullString{} : model::NullString::Of(phone);
    }
    if (p.IndicesLimit) u.IndicesLimit = model::NullInt64::Of(*p.IndicesLimit);
    // The statement writes the admin flag, the telephone and the indices limit together, so it
    // needs the row as loaded above with the changes laid over it. A user built from the request
    // alone would lose the values that were not sent.
    return store::updateAdminFields(c.GetTx(), u);
  }));
  return u;
}

// Deletion marks the row with a time and keeps it. The user returned is the one read before the
// mark, so it does not show the deletion time.
core::Result<model::User> Service::DeleteUserByAdmin(model::DBContext& c, int64_t user_id, const model::User& acting) {
  model::User u;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    if (user_id == acting.ID) return BadRequest("cant.delete.yourself");
    auto found = TC_TRY(Opened(store::findUserByID(c.GetTx(), user_id)));
    if (!found) return BadRequest(core::Sprintf("user for delete with id: %d not found", user_id));
    u = *found;
    TC_CHECK(DeleteUser(c, user_id));
    // A failure to finish the sessions is logged and the deletion goes on. A failure to list or
    // mark the domains below is returned instead and fails the deletion.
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
  return store::markUserDeleted(c.GetTx(), user_id, clock_.Now());
}

core::Error Service::UnMarkUserAsDeleted(model::DBContext& c, int64_t user_id) {
  return store::unmarkUserDeleted(c.GetTx(), user_id);
}

// Of the request's body just the locale is used. It is trimmed and lower-cased, and a blank one
// becomes "en"; when the result equals the user's present locale nothing is written. " RU " for a
// user with "ru" thus ends without an update.
core::Error Service::UpdateUser(model::DBContext& c, const model::User& u, const model::UpdateUserParamsBody& body) {
  std::string locale = core::strings::ToLower(core::strings::TrimSpace(body.WithLocale.Locale));
  if (locale.empty()) locale = "en";
  if (locale == u.Locale) return nullptr;
  if (core::Error err = store::updateLocale(c.GetTx(), u.ID, locale)) return util::NewServerError(err);
  return nullptr;
}

core::Error Service::UpdateAdminStatus(model::DBContext& c, const model::User& u) {
  return store::updateAdminStatus(c.GetTx(), u);
}

core::Error Service::UpdateTVNChangeTime(model::DBContext& c, int64_t user_id, core::Time t) {
  return store::updateTVNChangeTime(c.GetTx(), user_id, t);
}

core::Error Service::UpdateAvatarKey(model::DBContext& c, const std::string& key, int64_t user_id) {
  return store::updateAvatarKey(c.GetTx(), user_id, key);
}

// ---- user data ----

core::Error Service::PutUserData(model::DBContext& c, const model::User& u, const std::string& key,
                                 const std::vector<uint8_t>& value) {
  auto& tx = c.GetTx();
  // Concurrent writers of one user would each see the others' rows as absent: the size
  // check, the one-row-per-key rule and the write hold together under the user's lock.
  TC_CHECK(store::lockUser(tx, u.ID));
  // The old value under this key is left out of the sum, because the new one takes its place. Were
  // the limit 1000 and the other keys 900 bytes, a new value of 100 would pass and one of 101
  // would be refused, whatever size the old value had.
  int64_t others = TC_TRY(store::userDataSizeExcept(tx, u.ID, key));
  if (others + static_cast<int64_t>(value.size()) > kUserDataLimit)
    return util::AsError(std::make_shared<util::Error>("user.data.limit.exceeded", "user data limit exceeded", 400));
  // The update reports whether a row of the key existed, and the insert runs only when none did.
  // The pair depends on the lock taken above: without it two writers could both find no row and
  // both insert.
  if (TC_TRY(store::updateUserData(tx, u.ID, key, clock_.Now(), value))) return nullptr;
  return store::insertUserData(tx, u.ID, key, clock_.Now(), value);
}

core::Result<std::optional<model::UserData>> Service::GetUserData(model::DBContext& c, const model::User& u,
                                                                  const std::string& key) {
  return store::findUserData(c.GetTx(), u.ID, key);
}

core::Error Service::DeleteUserData(model::DBContext& c, const model::User& u, const std::string& key) {
  return store::deleteUserData(c.GetTx(), u.ID, key);
}

// ---- domain-add codes ----

core::Result<model::DomainAddToken> Service::CreateDomainAddToken(model::DBContext& c, const model::User& u) {
  auto& tx = c.GetTx();
  // Draws a code and looks it up until one is free, ten tries at most. Codes already used are
  // found by this look-up too, so they are not given out again. A failed look-up or ten taken
  // codes in a row panics, while a failed insert is returned as an error.
  for (int attempt = 0; attempt < 10; attempt++) {
    std::string code = util::randString(10);
    auto existing = store::findDomainAddToken(tx, code);
    if (!existing.ok()) {
      c.Log().With("error", existing.error().Message()).Error("unable to check whether token is busy");
      core::Panic("unable to check whether token is busy");
    }
    if (*existing) continue;
    model::DomainAddToken t;
    t.UserID = u.ID;
    t.Created = clock_.Now();
    t.Token = code;
    TC_CHECK(store::insertDomainAddToken(tx, t));
    return t;
  }
  c.Log().Error("Unable to generate token");
  core::Panic("Unable to generate token");
}

// Gives the user's unused code without making one. Having none is the client's error, a 400; a
// failed look-up is a server error.
core::Result<std::string> Service::GetDomainAddToken(model::DBContext& c, const model::User& u) {
  auto t = store::findUnusedDomainAddToken(c.GetTx(), u.ID);
  if (!t.ok()) return util::NewServerError(t.error());
  if (!*t) return util::AsError(std::make_shared<util::Error>("user.have.no.token", "user have no token", 400));
  return **t;
}

// Repeated calls give an unused code the user already has, and a new one is made only when there
// is none. GenerateDomainAddToken, by contrast, makes a new code without looking for an unused
// one.
core::Result<std::string> Service::GetOrGenerateDomainAddToken(model::DBContext& c, const model::User& u) {
  auto t = store::findUnusedDomainAddToken(c.GetTx(), u.ID);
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
  // Marking and reading are one step in the store, on the condition that the code is unused, so of
  // two requests with the same code one gets it. The look-up that follows serves to tell the two
  // failures apart: an unknown code gives an empty result, a used one an error.
  if (auto used = TC_TRY(store::useDomainAddToken(tx, code, clock_.Now()))) return used;
  auto existing = TC_TRY(store::findDomainAddToken(tx, code));
  if (!existing) return std::optional<model::DomainAddToken>();
  return util::AsError(std::make_shared<util::Error>("token.already.used", "token have already used", 400));
}

core::Result<std::string> Service::DownloadImage(model::DBContext& c, const std::string& url) {
  if (!downloader_) return core::errors::New("no image downloader is set");
  return downloader_->SimpleDownloadImage(c, url);
}

// ---- account creation ----

namespace {

std::string SanitizeLocale(std::string_view locale) {
  std::string l = core::strings::ToLower(core::strings::TrimSpace(locale));
  return l.empty() ? "en" : l;
}

using util::NormalEmail;

// The refusal of an address that is not one, as sign-up gives it.
core::Error InvalidEmail() { return util::ValidateEmail("@"); }

// An absent or blank value becomes null and the rest is stored trimmed: " +7999 " gives "+7999".
// Null matters for the telephone, which is unique among users: blank texts stored as such would
// collide with one another. Lower case is asked for the local identity, which is looked up in
// lower case.
model::NullString Nullable(const std::optional<std::string>& v, bool lower = false) {
  if (!v) return {};
  std::string t(core::strings::TrimSpace(*v));
  if (t.empty()) return {};
  return model::NullString::Of(lower ? core::strings::ToLower(t) : t);
}

bool Present(const std::optional<std::string>& v) { return v && !core::strings::TrimSpace(*v).empty(); }

// The analytics program's creation task of a new account.
struct TVDTask {
  std::string Type = "tvdEventCreateCustomerWithPresets";
  int64_t UserID = 0;
  std::string UserName;
  int64_t OrgID = 0;
  std::string OrgName;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("type", &TVDTask::Type), dyn::F("userID", &TVDTask::UserID),
                           dyn::F("userName", &TVDTask::UserName), dyn::F("orgID", &TVDTask::OrgID),
                           dyn::F("orgName", &TVDTask::OrgName));
  }
};

}  // namespace

// Two rules, each with its own setting. New accounts pass no user, so the check against earlier
// passwords does not apply to them. That check compares hashes made without a salt, the form in
// which AddOldPassword was given them.
core::Error Service::PasswordPolicy(model::DBContext& c, const model::User* u, const std::string& password) {
  auto& a = services_.Config().Auth();
  if (a.EnablePasswordCharRequirements && !MatchPasswordCharRequirements(password))
    return HTTPErr(c, 400, "error.compliance.password.complexity.policies",
                   "password must contain at least 8 chars and one of: upper case, lower case, digit, symbol");
  if (a.EnableUsedPasswordsCheck && u && u->IsPasswordUsed(HashPassword(password)))
    return HTTPErr(c, 400, "error.password.was.used", "password must not match the 8 previous passwords");
  return nullptr;
}

// The counterpart of Opened for writing. An empty password stays empty instead of becoming a
// sealed empty text, and without a sealer the text is stored as it is.
core::Result<std::string> Service::SealForRest(const std::string& clear) const {
  if (!sealer_ || clear.empty()) return clear;
  return sealer_->Seal(clear);
}

// Must be called after the insert, because the user's id goes into the task; the user and the
// organisation get the same id and the same title. With skip set nothing is announced.
void Service::CreateTVDUser(model::DBContext& c, const model::User& u, bool skip) {
  if (skip) return;
  TVDTask task;
  task.UserID = task.OrgID = u.ID;
  task.UserName = task.OrgName = u.Title;
  auto queue = services_.QueueService();
  auto log = c.Log();
  // Announced only once the account exists for good.
  c.AfterCommit("tvd user " + std::to_string(u.ID), [queue, task, log]() mutable {
    std::string body = json::Marshal(task);
    if (!queue) {
      log.With("task", body).Error("fail when create TarvoData entities: no queue");
      return;
    }
    // The account is already committed when this runs, so a failure cannot be returned to anybody.
    // The whole task goes into the log with the error, as it does when there is no queue.
    if (core::Error err = queue->PublishTarvoDataEvent(json::RawMessage(body)))
      log.With("task", body).With("error", err.Message()).Error("fail when create TarvoData entities");
  });
}

void Service::SendNeedSetupPassword(model::DBContext& c, const model::User& u, const std::string& password) {
  auto mail = services_.EmailService();
  auto log = c.Log();
  auto cctx = c.GetContext();
  std::string email = u.Email, locale = u.Locale;
  // The clear password lives only in this hook until the mail is handed over.
  c.AfterCommit("need setup password " + std::to_string(u.ID), [=]() mutable {
    auto sent = mail->SendNeedSetupPassword(cctx, email, password, locale);
    if (!sent.ok()) log.With("email", email).With("error", sent.error().Message()).Error("SendNeedSetupPassword");
  });
}

// The common end of account creation. It takes the user by value and gives back the one with the
// id that the insert set; the demo role and the mail hook below need that id and so come after the
// insert.
core::Result<model::User> Service::InsertUser(model::DBContext& c, model::User u, const std::string& password) {
  // Every stored address ends up in mail headers and SMTP commands, whoever supplied it (a
  // provider, an administrator): one with a line break would add headers of its own.
  if (core::HasLineBreak(u.Email)) return InvalidEmail();
  // The sealed text is kept apart from u, which goes on holding the clear one: the returned user
  // and the mail below use the clear password while the row gets the sealed one.
  std::string tvn = TC_TRY(SealForRest(u.TVNPassword));
  TC_CHECK(store::insertUser(c.GetTx(), u, tvn));
  if (auto roles = services_.RoleService()) {
    auto demo = roles->AssignDemoRoleIfNeeded(c, u);
    if (!demo.ok()) return demo.error();
  }
  // A user who did not choose the password has to be told it. An account made from an outside
  // identity comes with an empty password argument, and then the device password is the one
  // mailed.
  if (!u.UserSpecifiedPassword) SendNeedSetupPassword(c, u, password.empty() ? u.TVNPassword : password);
  return u;
}

// Builds and inserts the account without looking for a holder of the address or applying the
// password policy; callers that need these do them first. The two flags stand side by side:
// CreateUserByEmail passes false and true, CreateAdminUserByEmail true and false, and a swap would
// compile and make sign-ups administrators.
core::Result<model::User> Service::CreateUserByEmailWith(model::DBContext& c, const std::string& email,
                                                         const std::string& title, const std::string& password,
                                                         const std::string& locale,
                                                         const std::optional<std::string>& phone, bool is_admin,
                                                         bool user_specified, std::optional<int64_t> indices_limit) {
  auto& cfg = services_.Config();
  auto [hash, salt] = GeneratePasswordHashAndSalt(password);
  core::Time now = clock_.Now();
  model::User u;
  u.Email = NormalEmail(email);
  u.Title = title;
  u.Password = hash;
  u.Salt = salt;
  u.AddOldPassword(HashPassword(password));
  // With HidePasswords on, no device password is kept for the new account. Otherwise it equals the
  // account's password and stays in clear text up to InsertUser, which seals it for the row.
  u.TVNPassword = cfg.Auth().HidePasswords ? "" : password;
  u.TVNChangeTime = now;
  u.Created = now;
  u.Locale = locale;
  u.PhoneNumber = Nullable(phone);
  u.UserSpecifiedPassword = user_specified;
  u.IsAdmin = is_admin;
  u.Reports = true;
  u.IndicesLimit = model::NullInt64::Of(indices_limit.value_or(cfg.App().UserClassifierIndicesLimit));
  u = TC_TRY(InsertUser(c, std::move(u), password));
  CreateTVDUser(c, u, false);
  return u;
}

// Does nothing unless the service domain is enabled. Once it is, a missing role service is an
// error, whereas InsertUser merely skips the demo role in that case.
core::Error Service::ShareUserForServiceDomainIfNeeded(model::DBContext& c, const model::User& u) {
  if (!services_.Config().App().ServiceDomainEnable) return nullptr;
  auto roles = services_.RoleService();
  if (!roles) return core::errors::New("no role service to share the service domain");
  if (core::Error err = roles->AssignServiceDomainRole(c, u))
    return core::Errorf("failed assign service domain role to user %d with error: %v", u.ID, err);
  return nullptr;
}

// Makes an account whose owner chose the password, so no mail with a password follows. The look-up
// asks just whether the address is held, which is why its result is not opened.
core::Result<model::User> Service::CreateUserByEmail(model::DBContext& c, const std::string& email,
                                                     const std::string& name, const std::string& password,
                                                     const std::string& locale,
                                                     const std::optional<std::string>& phone_number) {
  if (TC_TRY(store::findUserByEmail(c.GetTx(), email))) return core::errors::New("error.confirm.email.user.exists");
  auto u = TC_TRY(
      CreateUserByEmailWith(c, email, name, password, SanitizeLocale(locale), phone_number, false, true, std::nullopt));
  TC_CHECK(ShareUserForServiceDomainIfNeeded(c, u));
  return u;
}

// Passes the password as not chosen by the user, so it is mailed after the commit. There is no
// look-up of the address beforehand: one already held fails at the insert.
core::Result<model::User> Service::CreateAdminUserByEmail(model::DBContext& c, const std::string& email,
                                                          const std::string& name, const std::string& password,
                                                          const std::string& locale) {
  auto u = TC_TRY(
      CreateUserByEmailWith(c, email, name, password, SanitizeLocale(locale), std::nullopt, true, false, std::nullopt));
  TC_CHECK(ShareUserForServiceDomainIfNeeded(c, u));
  return u;
}

core::Result<model::User> Service::CreateUser(model::DBContext& c, const model::User& acting, const std::string& email,
                                              const std::string& name, const std::string& password,
                                              const std::optional<std::string>& phone_number, bool is_admin,
                                              std::optional<int64_t> indices_limit) {
  // The login is the account's address: checked as sign-up checks it, before anything is
  // looked up, and refused outright when it holds a line break (trimming would hide one at
  // either end).
  if (core::HasLineBreak(email)) return InvalidEmail();
  if (core::Error err = util::ValidateEmail(NormalEmail(email))) return err;
  model::User u;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    // Looked up as it is stored, trimmed: "a@x " must meet the holder of "a@x" here, not the
    // address index at the insert.
    if (TC_TRY(store::findUserByEmail(c.GetTx(), NormalEmail(email))))
      return BadRequest("user with set login already exist");
    TC_CHECK(PasswordPolicy(c, nullptr, password));
    // Checked as it is stored: trimmed, and a blank number is none.
    model::NullString phone = Nullable(phone_number);
    if (phone.Valid && TC_TRY(PhoneNumberTaken(c, phone.String))) return PhoneNumberAlreadyExists();
    // The new account takes the acting administrator's locale. The password was chosen by somebody
    // other than its owner, so it is passed as not user-specified and InsertUser mails it once the
    // account is committed.
    u = TC_TRY(
        CreateUserByEmailWith(c, email, name, password, acting.Locale, phone_number, is_admin, false, indices_limit));
    if (!u.IsAdmin) TC_CHECK(ShareUserForServiceDomainIfNeeded(c, u));
    return nullptr;
  }));
  return u;
}

// The password is passed as user-specified although it is random: that is what keeps InsertUser
// from mailing it to a made-up address.
core::Result<model::User> Service::CreateFakeUser(model::DBContext& c) {
  std::string name = "fake-" + core::strings::ToLower(util::randString(12));
  return CreateUserByEmailWith(c, name + "@example.com", name, util::randString(20), "en", std::nullopt, false, true,
                               std::nullopt);
}

// ---- self-registration ----

core::Error Service::SendConfirmation(model::DBContext& c, const model::TokenConfirm& t, const std::string& locale) {
  // Returns before anything is sent: the mail goes out after the commit, when the token it names
  // can be found, and a failed sending is logged without telling the client.
  auto mail = services_.EmailService();
  auto log = c.Log();
  auto cctx = c.GetContext();
  std::string email = t.Email, token = t.Token;
  c.Log().With("email", email).Debug("TempUser registered");
  c.AfterCommit("email confirm " + email, [=] {
    auto sent = mail->SendEmailConfirm(cctx, email, token, locale);
    if (!sent.ok()) log.With("email", email).With("error", sent.error().Message()).Error("TempUser error");
  });
  return nullptr;
}

// Creates no account, whichever way it goes. With a telephone number and a mode that sends codes,
// the data waits in Redis for VerifyOTPSignUP; otherwise it waits in an e-mail token for
// ConfirmUserRegistration. NeedOTPCheck in the reply tells the client which way was taken.
core::Result<model::UserSignUpResponseEntity> Service::RegisterTempUser(
    model::DBContext& c, const std::string& email_in, const std::string& password, const std::string& client_id,
    const std::string& locale_in, const std::optional<std::string>& phone_number,
    const std::optional<std::string>& captcha_response) {
  if (core::Error err = CheckCaptchaIfNeeded(c, client_id, captcha_response)) return CaptchaRefused(c, err);
  std::string email = NormalEmail(email_in), locale = SanitizeLocale(locale_in);
  if (core::Error err = util::ValidateEmail(email)) return err;
  TC_CHECK(PasswordPolicy(c, nullptr, password));
  auto existing = store::findUserByEmail(c.GetTx(), email);
  if (!existing.ok()) return util::NewServerError(existing.error());
  if (*existing) return BadRequest("error.register.user.already.exists", "register user has already been existed");
  model::UserSignUpResponseEntity out;
  const std::string& mode = services_.Config().Auth().Mode2FA;
  if (phone_number && (mode == "sms" || mode == "veskatel")) {
    model::User temp;
    // The pending user has no row and so no id yet, and gets a random one. Eight random bytes are
    // folded into 64 bits and shifted right by one, which keeps the sign bit clear: eight bytes of
    // 0xFF give 2^63 - 1, not a negative number.
    std::string r = TC_TRY(crypto::RandomBytes(8));
    uint64_t id = 0;
    for (unsigned char b : r) id = id << 8 | b;
    temp.ID = static_cast<int64_t>(id >> 1);
    temp.Email = email;
    temp.Locale = locale;
    temp.PhoneNumber = Nullable(phone_number);
    // The password itself is kept, not its hash, because the account is made from it later with a
    // fresh salt. It is sealed while it waits, and TempUser opens it again.
    temp.Password = TC_TRY(SealForRest(password));
    TC_CHECK(temp_users_->Save(email, temp));
    // The pending user is saved before the code goes out, so that the code finds it when it comes
    // back. If sending fails the entry is removed, and the result of the removal is dropped in
    // favour of the sending error.
    if (core::Error err = otp_->GenerateAndSend(c.GetContext(), temp)) {
      (void)temp_users_->Delete(email);
      return err;
    }
    out.NeedOTPCheck = true;
    return out;
  }
  auto token = services_.TokenConfirm()->CreateEmailConfirmToken(c, email, password, locale, phone_number);
  if (!token.ok()) return util::NewServerError(token.error());
  TC_CHECK(SendConfirmation(c, *token, locale));
  return out;
}

// Reads the pending user under the normalised address and opens both passwords, which
// RegisterTempUser and ChangePhoneNumber sealed before saving. A missing entry is a 403 with its
// own key; other store errors are passed on.
core::Result<model::User> Service::TempUser(model::DBContext& c, const std::string& email) {
  auto temp = temp_users_->Get(NormalEmail(email));
  if (!temp.ok()) {
    if (core::errors::As<model::NotFoundError>(temp.error()))
      return HTTPErr(c, 403, "error.temp.user.not.found", "error.temp.user.not.found");
    return temp.error();
  }
  if (sealer_) {
    temp->Password = TC_TRY(sealer_->Open(temp->Password));
    temp->TVNPassword = TC_TRY(sealer_->Open(temp->TVNPassword));
  }
  return *temp;
}

// The code confirms the telephone, not the mailbox: the result is an e-mail token and a mail, and
// the account is made when ConfirmUserRegistration gets that token.
core::Error Service::VerifyOTPSignUP(model::DBContext& c, const std::string& email, const std::string& code) {
  auto temp = TC_TRY(TempUser(c, email));
  TC_CHECK(VerifyCode(c, temp, code));
  std::optional<std::string> phone;
  if (temp.PhoneNumber.Valid) phone = temp.PhoneNumber.String;
  auto token =
      TC_TRY(services_.TokenConfirm()->CreateEmailConfirmToken(c, temp.Email, temp.Password, temp.Locale, phone));
  TC_CHECK(SendConfirmation(c, token, temp.Locale));
  std::string key = temp.Email;
  auto store = temp_users_;
  auto log = c.Log();
  // The pending user is removed after the commit, so if the transaction fails the entry is still
  // there for another try. A failed removal is logged and does not affect the token.
  c.AfterCommit("temp user " + key, [store, key, log] {
    if (core::Error err = store->Delete(key))
      log.With("tempUserEmail", key).With("error", err.Message()).Error("failed delete temp user from store");
  });
  return nullptr;
}

core::Error Service::ResendOTPTempUser(model::DBContext& c, const std::string& email) {
  auto temp = TC_TRY(TempUser(c, email));
  return ResendCode(c, temp);
}

core::Result<model::User> Service::ConfirmUserRegistration(model::DBContext& c, const std::string& confirm_token) {
  auto t = TC_TRY(
      services_.TokenConfirm()->FindAndCheckValidByToken(c, confirm_token, std::string(model::kTokenTypeEmailConfirm)));
  std::optional<std::string> phone;
  if (t.PhoneNumber && !t.PhoneNumber->empty()) phone = *t.PhoneNumber;
  // Marked first, on the condition that nobody marked it: of two confirmations at once the
  // second waits for the first and is refused before it makes a second account.
  TC_TRY(services_.TokenConfirm()->MarkAsUsed(c, t));
  // The account is made from the token's own data, and the address serves as the title too. An
  // error, an address taken in the meantime included, reaches the client as a server error.
  auto u = CreateUserByEmail(c, t.Email, t.Email, t.Password, t.Locale, phone);
  if (!u.ok()) return util::NewServerError(u.error());
  return *u;
}

// ---- outside identities ----

core::Result<std::optional<model::User>> Service::GetUserByInfo(model::DBContext& c, const model::AuthUserInfo& info) {
  auto& tx = c.GetTx();
  // The first match wins: the provider ids in this order, then the address, then the local
  // identity. If a VK id belongs to user 5 and the address to user 8, user 5 is returned and the
  // address is not looked at.
  const std::pair<std::string_view, const std::optional<std::string>*> ids[] = {
      {"vk_id", &info.VkID}, {"apple_id", &info.AppleID}, {"fb_id", &info.FacebookID}, {"google_id", &info.GoogleID}};
  for (const auto& [column, value] : ids) {
    if (!Present(*value)) continue;
    auto u = TC_TRY(Opened(store::findUserBy(tx, column, **value)));
    (void)column;
    if (u) return u;
  }
  // An address the provider did not confirm never links to an existing account. The address
  // is looked up as a new account would store it, or one with blanks around it would miss
  // its holder and collide with it at the insert.
  if (std::string email = NormalEmail(info.Email); !info.EmailUnverified && !email.empty()) {
    auto u = TC_TRY(Opened(store::findUserByEmail(tx, email)));
    if (u) return u;
  }
  if (Present(info.LocalUserInfo)) return GetUsersByLocalUserInfo(c, *info.LocalUserInfo);
  return std::optional<model::User>();
}

// Gives the account that GetUserByInfo finds or makes a new one from the identity. Both ways then
// pass through the step that adds missing social ids; for a new account that step finds them
// already set and writes nothing.
core::Result<model::User> Service::GetOrCreateByInfo(model::DBContext& c, const model::AuthUserInfo& info) {
  auto found = TC_TRY(GetUserByInfo(c, info));
  model::User u;
  if (found) {
    u = *found;
  } else {
    // The address is the account's login and unique among accounts: an identity that brings
    // none (Apple may keep it back) makes no account, or the second such one would collide.
    if (NormalEmail(info.Email).empty()) return BadRequest("email.not.provided", "email.not.provided");
    c.Log().With("email", info.Email).Debug("User created");
    core::Time now = clock_.Now();
    u.Email = NormalEmail(info.Email);
    u.Title = info.Name;
    // The password and the salt are both random texts, and the password is not a hash of anything.
    // checkPassword compares against a 128-character hash, so no typed password matches until one
    // is set through SetNewPassword.
    u.Password = util::randString(20);
    u.Salt = util::randString(20);
    u.AddOldPassword(u.Password);
    u.TVNPassword = util::randString(20);
    u.TVNChangeTime = now;
    u.Created = now;
    u.Locale = SanitizeLocale(info.Locale);
    u.LocalUserInfo = Nullable(info.LocalUserInfo, true);
    u.VkID = Nullable(info.VkID);
    u.FacebookID = Nullable(info.FacebookID);
    u.GoogleID = Nullable(info.GoogleID);
    u.AppleID = Nullable(info.AppleID);
    bool social = u.VkID.Valid || u.FacebookID.Valid || u.GoogleID.Valid || u.AppleID.Valid;
    bool customer = Present(info.VSAASCustomerID);
    // The flag decides about the mail in InsertUser. A Google id without a customer id gives
    // false, and the device password is mailed; a local identity alone, or a social one that comes
    // with a customer id, gives true and no mail.
    u.UserSpecifiedPassword = !social || customer;
    u.Reports = true;
    u = TC_TRY(InsertUser(c, std::move(u), ""));
    CreateTVDUser(c, u, customer);
  }
  // Social ids the user lacks are added; an Apple id is never added to an existing user.
  bool changed = false;
  const std::pair<model::NullString*, const std::optional<std::string>*> add[] = {
      {&u.GoogleID, &info.GoogleID}, {&u.FacebookID, &info.FacebookID}, {&u.VkID, &info.VkID}};
  for (const auto& [have, given] : add) {
    // An id the user already has is kept, even when the identity brings a different one, and a
    // blank one is passed over.
    if (have->Valid || !Present(*given)) continue;
    *have = model::NullString::Of(**given);
    changed = true;
  }
  if (changed) TC_CHECK(store::updateOutsideIDs(c.GetTx(), u));
  return u;
}

core::Error Service::EnableReportsForAllUsers(model::DBContext& c) {
  c.Log().Debug("trying to enable reports for all users");
  int64_t last = 0;
  // Walks the live users in packs by id, starting after the last id seen, until a pack comes back
  // empty. With packs of 100, 250 users take four reads: 100, 100, 50 and none. The announcements
  // wait for the commit, like the update after the loop.
  for (;;) {
    auto rows = store::listUsersPackAfter(c.GetTx(), last);
    if (!rows.ok()) {
      c.Log()
          .With("last_id", std::to_string(last))
          .With("error", rows.error().Message())
          .Error("failed to get users pack from the database");
      // A failed read ends the announcements but not the method: the update below is still tried,
      // and its result is the one returned.
      break;
    }
    bool any = false;
    for (const auto& u : *rows) {
      CreateTVDUser(c, u, false);
      last = u.ID;
      any = true;
    }
    if (!any) break;
  }
  if (core::Error err = store::enableReportsForAll(c.GetTx())) {
    c.Log().With("error", err.Message()).Error("failed to enable reports for all users");
    return err;
  }
  c.Log().Debug("reports for all users successfully enabled");
  return nullptr;
}

// ---- passwords ----

core::Result<model::User> Service::SetNewPassword(model::DBContext& c, model::User u, const std::string& password) {
  // The policy has to come before AddOldPassword: in the other order the new password would
  // already stand in the history and be refused as used. The user must be the whole stored row,
  // because its history of old passwords is written back.
  TC_CHECK(PasswordPolicy(c, &u, password));
  u.AddOldPassword(HashPassword(password));
  auto [hash, salt] = GeneratePasswordHashAndSalt(password);
  u.Password = hash;
  u.Salt = salt;
  u.TVNPassword = services_.Config().Auth().HidePasswords ? "" : password;
  // Marks the password as the user's own, which also lifts the mark that expireUserPasswords
  // leaves on old ones. The change time set next is what lets the domain changesets find this user
  // as modified.
  u.UserSpecifiedPassword = true;
  u.TVNChangeTime = clock_.Now();
  std::string tvn = TC_TRY(SealForRest(u.TVNPassword));
  TC_CHECK(store::updatePassword(c.GetTx(), u, tvn));
  return u;
}

// Tells the domains of the user that their security data is out of date, so that the new device
// password reaches them. The first domain that cannot be marked ends the loop with its error.
core::Error Service::MarkUsersDomains(model::DBContext& c, const model::User& u) {
  auto domains = TC_TRY(services_.DomainService()->ListDomainsByUser(c, u));
  for (const auto& d : domains)
    TC_CHECK(services_.SynchronizationService()->MarkDomainSecurityConfigurationChanged(c, d));
  return nullptr;
}

// The two follow-ups weigh differently: an unmarked domain would go on with the old password, so
// that error fails the change, while a failure to finish the sessions is only logged.
core::Result<model::User> Service::AfterPasswordChange(model::DBContext& c, const model::User& u) {
  TC_CHECK(MarkUsersDomains(c, u));
  if (core::Error err = services_.SessionService()->FinishAllSessions(c, u))
    c.Log().With("error", err.Message()).Debug("Cannot finish all user sessions on password change");
  return u;
}

core::Result<model::User> Service::ChangePassword(model::DBContext& c, const model::User& u,
                                                  const std::string& old_password, const std::string& new_password) {
  // The row is read again because the password, the salt and the history must be those stored now,
  // whatever the caller's user holds. It is not opened: SetNewPassword replaces the sealed device
  // password without reading it.
  auto current = TC_TRY(store::findUserByID(c.GetTx(), u.ID));
  if (!current) return core::Errorf("user %d not found", u.ID);
  if (checkPassword(*current, old_password)) return HTTPErr(c, 403, "error.wrong.old.password", "wrong password");
  auto changed = TC_TRY(SetNewPassword(c, *current, new_password));
  return AfterPasswordChange(c, changed);
}

// Asks for no old password: an account made from an outside identity has a random one that its
// owner was not told. The rest goes the way of ChangePassword, the policy included.
core::Result<model::User> Service::SetPasswordAfterSocialLogin(model::DBContext& c, const model::User& u,
                                                               const std::string& password) {
  auto current = TC_TRY(store::findUserByID(c.GetTx(), u.ID));
  if (!current) return core::Errorf("user %d not found", u.ID);
  auto changed = TC_TRY(SetNewPassword(c, *current, password));
  return AfterPasswordChange(c, changed);
}

core::Error Service::PasswordRecoveryRequest(model::DBContext& c, const std::string& email_in) {
  std::string email = NormalEmail(email_in);
  auto u = store::findUserByEmail(c.GetTx(), email);
  if (!u.ok()) return util::NewServerError(u.error());
  if (!*u) return BadRequest("error.recovery.email.not.exists", "user's recovery email does not exist");
  // The request changes nothing on the account: it makes a token for the normalised address, and
  // the present password stays valid until ConfirmRecovery. The mail is written in the locale of
  // the account, not of the request.
  auto token = services_.TokenConfirm()->CreateRecoveryConfirmToken(c, email, (*u)->Locale);
  if (!token.ok()) return util::NewServerError(token.error());
  c.Log().With("email", email).Debug("Password recovery attempt");
  auto mail = services_.EmailService();
  auto log = c.Log();
  auto cctx = c.GetContext();
  std::string to = token->Email, tok = token->Token, locale = (*u)->Locale;
  c.AfterCommit("recovery " + to, [=] {
    auto sent = mail->SendRecoveryConfirm(cctx, to, tok, locale);
    if (!sent.ok()) log.With("email", to).With("error", sent.error().Message()).Error("failed send recovery confirm");
  });
  // Anyone may ask for a recovery of any address, so the request signs nobody out: the
  // confirmation, which proves the mailbox, does.
  return nullptr;
}

core::Result<model::User> Service::ConfirmRecovery(model::DBContext& c, const std::string& confirm_token,
                                                   const std::string& new_password) {
  auto t = TC_TRY(services_.TokenConfirm()->FindAndCheckValidByToken(
      c, confirm_token, std::string(model::kTokenTypePassRecoveryConfirm)));
  auto u = TC_TRY(Opened(store::findUserByEmail(c.GetTx(), t.Email)));
  if (!u) return util::NewServerError(core::Errorf("user with email %s not found", t.Email));
  // The password is set before the token is marked used, so one that the policy refuses ends the
  // call with the token unspent, and the user can try again with the same link.
  auto changed = TC_TRY(SetNewPassword(c, *u, new_password));
  TC_TRY(services_.TokenConfirm()->MarkAsUsed(c, t));
  TC_CHECK(MarkUsersDomains(c, changed));
  if (core::Error err = services_.SessionService()->FinishAllSessions(c, changed))
    c.Log().With("error", err.Message()).Debug("Cannot finish all user sessions on password change");
  return changed;
}

// Takes two proofs, the token from the mailbox and the present password. A wrong password returns
// before MarkAsUsed, so the link stays valid for another try.
core::Result<model::User> Service::ReactivationConfirm(model::DBContext& c, const std::string& confirm_token,
                                                       const std::string& password) {
  auto t = TC_TRY(services_.TokenConfirm()->FindAndCheckValidByToken(
      c, confirm_token, std::string(model::kTokenTypeUserReactivationConfirm)));
  auto u = TC_TRY(Opened(store::findUserByEmail(c.GetTx(), t.Email)));
  if (!u) return util::NewServerError(core::Errorf("user with email %s not found", t.Email));
  if (!u->IsBlocked) return BadRequest("error.user.not.blocked", core::Sprintf("user %s not blocked", u->Email));
  if (checkPassword(*u, password)) return HTTPErr(c, 401, "error.wrong.password", "wrong password");
  TC_CHECK(store::unblockUser(c.GetTx(), u->ID));
  u->IsBlocked = false;
  TC_TRY(services_.TokenConfirm()->MarkAsUsed(c, t));
  // Without a fresh activity time the account would still count as inactive, and the next run of
  // BlockInactiveUsersIfNeeded would block it again.
  TC_CHECK(UpdateLastActivityTime(c, u->ID, clock_.Now()));
  return *u;
}

// Takes away the mark that a password is the user's own once it is older than the interval in
// days; the password itself is left as it is. The statement runs on the plain database connection,
// not in the context's transaction.
core::Error Service::SetIfNeededPasswordsNeedChange(model::DBContext& c) {
  auto& a = services_.Config().Auth();
  if (!a.EnableForcePasswordChange) {
    c.Log().Debug("force passwords change not enable");
    return nullptr;
  }
  auto n = TC_TRY(store::expireUserPasswords(services_.DB(), clock_.Now(), a.ForcePasswordChangeInterval));
  c.Log().Debug(core::Sprintf("setted password need to change for %d users", n));
  return nullptr;
}

// Blocks users whose inactivity has reached the set number of days, also on the plain connection.
// They get back in through the link that Authenticate sends and ReactivationConfirm accepts.
core::Error Service::BlockInactiveUsersIfNeeded(model::DBContext& c) {
  auto& a = services_.Config().Auth();
  if (!a.BlockInActiveUser) {
    c.Log().Debug("block inactive users not enable");
    return nullptr;
  }
  auto n = TC_TRY(store::blockInactiveUsers(services_.DB(), clock_.Now(), a.BlockInActiveUserAfterDays));
  c.Log().Debug(core::Sprintf("blocked %d users", n));
  return nullptr;
}

// ---- telephone numbers ----

core::Result<bool> Service::ChangePhoneNumber(model::DBContext& c, const model::User& u,
                                              const std::string& phone_number) {
  // The result tells the client what comes next: true means that a code was sent and
  // VerifyPhoneNumber has to follow, false that the number is already stored.
  const std::string& mode = services_.Config().Auth().Mode2FA;
  const bool by_code = mode == "veskatel" || mode == "sms";
  // Checked as each mode stores it: a confirmed change keeps the number trimmed (blank: none),
  // so " +7999" meets the holder of "+7999" here rather than the unique index at the
  // confirmation; the direct change stores the text as given.
  model::NullString phone = by_code ? Nullable(phone_number) : model::NullString::Of(phone_number);
  if (phone.Valid) {
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      if (TC_TRY(PhoneNumberTaken(c, phone.String))) return PhoneNumberAlreadyExists();
      return nullptr;
    }));
  }
  if (by_code) {
    // The whole user is copied with the new number in place of the old one, so the code goes to
    // the number being claimed. The stored row stays as it is until the code is confirmed.
    model::User pending = u;
    pending.PhoneNumber = phone;
    // The copy waits in Redis, so both passwords are sealed first; TempUser opens both, and one
    // left unsealed here would be opened there as if it were sealed.
    pending.Password = TC_TRY(SealForRest(pending.Password));
    pending.TVNPassword = TC_TRY(SealForRest(pending.TVNPassword));
    TC_CHECK(temp_users_->Save(u.Email, pending));
    if (core::Error err = otp_->GenerateAndSend(c.GetContext(), pending)) {
      (void)temp_users_->Delete(u.Email);
      return err;
    }
    return true;
  }
  TC_CHECK(
      c.DoInCurrentContext([&]() -> core::Error { return store::updatePhoneNumber(c.GetTx(), u.ID, phone_number); }));
  return false;
}

core::Error Service::VerifyPhoneNumber(model::DBContext& c, const model::User& u, const std::string& code) {
  auto pending = TC_TRY(TempUser(c, u.Email));
  TC_CHECK(VerifyCode(c, pending, code));
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    // Both the id and the number come from the pending user, not from the request, so the number
    // stored is the one the code was sent to. A blank one was saved as null and clears the stored
    // number.
    core::Error err = store::updatePhoneNumber(c.GetTx(), pending.ID, pending.PhoneNumber);
    // The number was checked when the change was asked for; one taken since then (or a
    // pending change saved before that check used the stored form) is refused the same way.
    if (db::ConstraintName(err) == "users__phone_unique") return PhoneNumberAlreadyExists();
    return err;
  }));
  // The number is already stored at this point, so a pending entry that cannot be removed is
  // logged and the call still succeeds.
  if (core::Error err = temp_users_->Delete(u.Email))
    c.Log().With("tempUserEmail", u.Email).With("error", err.Message()).Error("failed delete temp user from store");
  return nullptr;
}

// ---- avatar ----

core::Result<std::string> Service::UploadAvatar(model::DBContext&, const std::string& image, const model::User& u) {
  // The upload runs in a context of its own and ignores the caller's, so the new avatar key is
  // committed apart from whatever the caller's transaction does.
  auto c = services_.CreateContext();
  auto uploader = services_.UploaderService();
  auto quota = TC_TRY(uploader->GetQuotaForUser(*c, u.ID));
  io::StringReader body(image);
  model::UploadFileParams p;
  p.Name = core::NewUUID();
  p.FileType = "face";
  p.MimeType = "image/jpeg";
  p.Size = static_cast<int64_t>(image.size());
  // Points to the reader on this stack frame, which reads from the caller's image; both stay alive
  // until UploadFile has returned.
  p.Body = &body;
  p.Convert = "image/jpeg";
  p.ScaleTo = 512;
  p.Quota = quota;
  auto file = TC_TRY(uploader->UploadFile(p));
  // A file without an id was not stored even though no error came back. The key is written to the
  // user only after this check and after the links are made, so a failed upload leaves the old
  // avatar in place.
  if (file.ID == 0) return core::errors::New("avatar not uploaded");
  auto links = TC_TRY(uploader->CreateLinks(file));
  TC_CHECK(c->DoInCurrentContext([&]() -> core::Error { return UpdateAvatarKey(*c, file.Key, u.ID); }));
  return links.DownloadLink;
}

core::Result<model::UsersWithRelationshipsPage> Service::ListByDomain(model::DBContext& c, const model::Domain& d,
                                                                      const util::ListPageParams& page,
                                                                      const std::vector<std::string>& relations) {
  // Only the first relation is looked at, and it must be "roles"; an empty list is refused like an
  // unknown name.
  std::string relation = relations.empty() ? "" : relations.front();
  if (relation != "roles")
    return core::Errorf("argument error: relation load %s for users isn't implemeted yet", relation);
  model::UsersWithRelationshipsPage out;
  // Total counts all users of the domain and Count those on this page: with 250 users, a limit of
  // 100 and an offset of 200, Total is 250 and Count is 50. A domain without users returns here
  // and saves the second query.
  out.Total = TC_TRY(store::countDomainUsers(c.GetTx(), d.ID));
  if (out.Total == 0) return out;
  out.Users =
      TC_TRY(store::listDomainUsersWithRoles(c.GetTx(), d.ID, static_cast<int64_t>(page.Limit()), page.Offset()));
  if (sealer_)
    for (auto& w : out.Users) w.User.TVNPassword = TC_TRY(sealer_->Open(w.User.TVNPassword));
  out.Count = static_cast<long long>(out.Users.size());
  return out;
}

}  // namespace local_tarvocloud::service::user
