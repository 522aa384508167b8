#pragma once
// The user service: accounts and their password sign-in. The sign-in counts attempts per
// stored e-mail address in Redis and locks the address for a while after too many.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/service/confirm/seal.h"
#include "platform/core/clock.h"

namespace redis {
class Pool;
}
namespace local_tarvocloud::model {
class Locker;
class TempUserStore;
class PeriodicalCounter;
}  // namespace local_tarvocloud::model

namespace local_tarvocloud::service::user {

// The stored hash: lower-case hex SHA-512 of the salt followed by the password, as given.
std::string HashPasswordWithSalt(std::string_view password, std::string_view salt);
// The unsalted form the password history holds.
std::string HashPassword(std::string_view password);
// A fresh 32-character salt and the hash under it: {hash, salt}.
std::pair<std::string, std::string> GeneratePasswordHashAndSalt(std::string_view password);

// At least 8 code points with an upper-case letter, a lower-case letter, a digit and a
// punctuation or symbol character, by their Unicode categories.
bool MatchPasswordCharRequirements(std::string_view password);

// Whether the user signs in with a second factor, by the configured coverage.
bool Need2FA(bool enabled, std::string_view coverage, const model::User& u);

// The administrators' user list: its page when none is asked for, and its largest page.
inline constexpr int64_t kDefaultUsersPage = 20;
inline constexpr int64_t kMaxUsersPage = 10000;
// All of one user's data values together.
inline constexpr int64_t kUserDataLimit = 1 << 20;

class Service : public model::UserService {
 public:
  // captcha_white_list: client ids never asked for a captcha at sign-in. sealer opens the
  // on-site servers' copies of passwords; without one they are read as stored.
  Service(model::Services& services, std::shared_ptr<::redis::Pool> pool,
          std::shared_ptr<model::SocialNetworkImageDownloader> downloader,
          std::vector<std::string> captcha_white_list = {}, const core::Clock& clock = core::SystemClock(),
          std::shared_ptr<const confirm::PasswordSealer> sealer = nullptr);

  core::Result<model::Authentication> Authenticate(model::DBContext& c, const std::string& email,
                                                   const std::string& password, const std::string& client_id,
                                                   const std::optional<std::string>& captcha_response,
                                                   const std::string& client_address) override;
  core::Result<model::User> CheckPassword(model::DBContext& c, const std::string& email, const std::string& password,
                                          const std::optional<std::string>& captcha_response) override;
  core::Result<std::optional<model::User>> GetUserByEmail(model::DBContext& c, const std::string& email) override;
  core::Result<std::optional<model::User>> GetUserByID(model::DBContext& c, int64_t user_id) override;
  core::Result<model::User> GetUserByIDEnsure(model::DBContext& c, int64_t user_id) override;
  core::Error UpdateLastActivityTime(model::DBContext& c, int64_t user_id, core::Time t) override;
  std::function<void()> ReplaceCaptchaVerifier(std::shared_ptr<model::CaptchaVerifier> v) override;
  std::function<void()> ReplaceOTPAuthenticator(std::shared_ptr<model::OTPAuthenticator> a) override;

  // Not served by this service yet: each answers an error naming the operation.
  core::Error BlockInactiveUsersIfNeeded(model::DBContext& c) override;
  core::Result<model::User> ChangePassword(model::DBContext& c, const model::User& u, const std::string& old_password,
                                           const std::string& new_password) override;
  core::Result<bool> ChangePhoneNumber(model::DBContext& c, const model::User& u,
                                       const std::string& phone_number) override;
  core::Result<model::User> ConfirmRecovery(model::DBContext& c, const std::string& confirm_token,
                                            const std::string& new_password) override;
  core::Result<model::User> ConfirmUserRegistration(model::DBContext& c, const std::string& confirm_token) override;
  core::Result<model::User> CreateAdminUserByEmail(model::DBContext& c, const std::string& email,
                                                   const std::string& name, const std::string& password,
                                                   const std::string& locale) override;
  core::Result<model::User> CreateFakeUser(model::DBContext& c) override;
  core::Result<model::User> CreateUser(model::DBContext& c, const model::User& acting, const std::string& email,
                                       const std::string& name, const std::string& password,
                                       const std::optional<std::string>& phone_number, bool is_admin,
                                       std::optional<int64_t> indices_limit) override;
  core::Result<model::User> CreateUserByEmail(model::DBContext& c, const std::string& email, const std::string& name,
                                              const std::string& password, const std::string& locale,
                                              const std::optional<std::string>& phone_number) override;
  core::Error DeleteUser(model::DBContext& c, int64_t user_id) override;
  core::Result<model::User> DeleteUserByAdmin(model::DBContext& c, int64_t user_id, const model::User& acting) override;
  core::Error DeleteUserData(model::DBContext& c, const model::User& u, const std::string& key) override;
  core::Result<std::string> DownloadImage(model::DBContext& c, const std::string& url) override;
  core::Error EnableReportsForAllUsers(model::DBContext& c) override;
  core::Result<model::Sync> GenerateDiff(model::DBContext& c, const model::Domain& d, core::Time since) override;
  core::Result<model::DomainAddToken> GenerateDomainAddToken(model::DBContext& c, const model::User& u) override;
  core::Result<std::vector<model::User>> GetAllActiveUsersTx(model::DBContext& c) override;
  core::Result<std::vector<model::User>> GetAllUsers(model::DBContext& c, const model::UsersQuery& p) override;
  core::Result<std::vector<model::User>> GetAllUsersNotAssignToRole(model::DBContext& c, int64_t role_id) override;
  core::Result<std::string> GetDomainAddToken(model::DBContext& c, const model::User& u) override;
  core::Result<std::optional<model::DomainAddToken>> GetDomainAddTokenByTokenAndMarkAsUsed(
      model::DBContext& c, const std::string& code) override;
  core::Result<std::vector<model::UserWithDomainSubscription>> GetDomainSubscribers(model::DBContext& c,
                                                                                    int64_t domain_id) override;
  std::shared_ptr<model::SocialNetworkImageDownloader> GetDownloader() override;
  core::Result<model::User> GetOrCreateByInfo(model::DBContext& c, const model::AuthUserInfo& info) override;
  core::Result<std::string> GetOrGenerateDomainAddToken(model::DBContext& c, const model::User& u) override;
  core::Result<std::optional<model::User>> GetUserByFacebookID(model::DBContext& c,
                                                               const std::string& facebook_id) override;
  core::Result<std::optional<model::User>> GetUserByGoogleID(model::DBContext& c,
                                                             const std::string& google_id) override;
  core::Result<std::optional<model::User>> GetUserByLocalUserInfoAndDomain(model::DBContext& c,
                                                                           const std::string& local_user_info,
                                                                           const model::Domain& d) override;
  core::Result<std::optional<model::User>> GetUserByVkID(model::DBContext& c, const std::string& vk_id) override;
  core::Result<std::optional<model::UserData>> GetUserData(model::DBContext& c, const model::User& u,
                                                           const std::string& key) override;
  core::Result<std::vector<model::User>> GetUsers(model::DBContext& c) override;
  core::Result<std::optional<model::User>> GetUsersByLocalUserInfo(model::DBContext& c,
                                                                   const std::string& local_user_info) override;
  core::Result<model::UsersWithRelationshipsPage> ListByDomain(model::DBContext& c, const model::Domain& d,
                                                               const util::ListPageParams& page,
                                                               const std::vector<std::string>& relations) override;
  core::Result<std::vector<model::User>> ListUsersHavingUserDevicesInDomain(model::DBContext& c,
                                                                            const model::Domain& d) override;
  core::Result<std::optional<model::User>> LoadUser(model::DBContext& c, const model::User& u) override;
  core::Error PasswordRecoveryRequest(model::DBContext& c, const std::string& email) override;
  core::Error PutUserData(model::DBContext& c, const model::User& u, const std::string& key,
                          const std::vector<uint8_t>& value) override;
  core::Result<model::User> ReactivationConfirm(model::DBContext& c, const std::string& confirm_token,
                                                const std::string& password) override;
  core::Result<model::UserSignUpResponseEntity> RegisterTempUser(
      model::DBContext& c, const std::string& email, const std::string& password, const std::string& client_id,
      const std::string& locale, const std::optional<std::string>& phone_number,
      const std::optional<std::string>& captcha_response) override;
  core::Error ResendOTP(model::DBContext& c, const std::string& email) override;
  core::Error ResendOTPTempUser(model::DBContext& c, const std::string& email) override;
  void SetDownLoader(std::shared_ptr<model::SocialNetworkImageDownloader> d) override;
  core::Error SetIfNeededPasswordsNeedChange(model::DBContext& c) override;
  core::Result<model::User> SetPasswordAfterSocialLogin(model::DBContext& c, const model::User& u,
                                                        const std::string& password) override;
  core::Error UnMarkUserAsDeleted(model::DBContext& c, int64_t user_id) override;
  core::Error UpdateTVNChangeTime(model::DBContext& c, int64_t user_id, core::Time t) override;
  core::Error UpdateAdminStatus(model::DBContext& c, const model::User& u) override;
  core::Error UpdateAvatarKey(model::DBContext& c, const std::string& key, int64_t user_id) override;
  core::Error UpdateUser(model::DBContext& c, const model::User& u, const model::UpdateUserParamsBody& body) override;
  core::Result<model::User> UpdateUserByAdmin(model::DBContext& c, const model::UserAdminUpdate& p,
                                              const model::User& acting) override;
  core::Result<std::string> UploadAvatar(model::DBContext& c, const std::string& image, const model::User& u) override;
  model::OTPVerification VerifyOTP(model::DBContext& c, const std::string& email, const std::string& code,
                                   const std::string& client_id, const std::string& client_address) override;
  core::Error VerifyOTPSignUP(model::DBContext& c, const std::string& email, const std::string& code) override;
  core::Error VerifyPhoneNumber(model::DBContext& c, const model::User& u, const std::string& code) override;

 private:
  core::Error CheckCaptchaIfNeeded(model::DBContext& c, const std::string& client_id,
                                   const std::optional<std::string>& answer);
  // Counts the attempt and takes the lock at the limit: {locked, seconds left}.
  core::Result<std::pair<bool, long long>> CheckAndTemporarilyBlockUserIfNeeded(model::DBContext& c,
                                                                                const model::User& u);
  core::Error ResetAttempts(const model::User& u);
  core::Error SendReactivationLink(model::DBContext& c, const model::User& u);
  // The common core of every password change; the row is written in the request's transaction.
  core::Result<model::User> SetNewPassword(model::DBContext& c, model::User u, const std::string& password);
  core::Error MarkUsersDomains(model::DBContext& c, const model::User& u);
  core::Result<model::User> AfterPasswordChange(model::DBContext& c, const model::User& u);
  core::Error PasswordPolicy(model::DBContext& c, const model::User* u, const std::string& password);
  // Clear passwords a later step must read are kept sealed when a sealer is given.
  core::Result<std::string> SealForRest(const std::string& clear) const;
  void CreateTVDUser(model::DBContext& c, const model::User& u, bool skip);
  void SendNeedSetupPassword(model::DBContext& c, const model::User& u, const std::string& password);
  core::Error SendConfirmation(model::DBContext& c, const model::TokenConfirm& t, const std::string& locale);
  core::Result<model::User> InsertUser(model::DBContext& c, model::User u, const std::string& password);
  core::Result<model::User> CreateUserByEmailWith(model::DBContext& c, const std::string& email,
                                                  const std::string& title, const std::string& password,
                                                  const std::string& locale, const std::optional<std::string>& phone,
                                                  bool is_admin, bool user_specified,
                                                  std::optional<int64_t> indices_limit);
  core::Error ShareUserForServiceDomainIfNeeded(model::DBContext& c, const model::User& u);
  // The pending registration or telephone change of the address, its password opened.
  core::Result<model::User> TempUser(model::DBContext& c, const std::string& email);
  core::Result<std::optional<model::User>> GetUserByInfo(model::DBContext& c, const model::AuthUserInfo& info);
  core::Result<bool> PhoneNumberTaken(model::DBContext& c, const std::string& phone);
  core::Result<model::DomainAddToken> CreateDomainAddToken(model::DBContext& c, const model::User& u);
  // The live user of the address: 401 when none, 403 when blocked.
  core::Result<model::User> GetUserAndCheck(model::DBContext& c, const std::string& email);
  // A refused code as its 403 reply; nothing for an accepted one.
  core::Error VerdictReply(model::DBContext& c, const model::OTPVerifyStatus& st);
  core::Error VerifyCode(model::DBContext& c, const model::User& u, const std::string& code);
  core::Error ResendCode(model::DBContext& c, const model::User& u);
  // The on-site copies of the passwords, opened.
  core::Result<std::vector<model::User>> OpenedAll(core::Result<std::vector<model::User>> us) const;
  core::Result<std::optional<model::User>> Opened(core::Result<std::optional<model::User>> u) const;

  model::Services& services_;
  std::shared_ptr<model::PeriodicalCounter> login_counter_;
  std::shared_ptr<model::Locker> locker_;
  std::shared_ptr<model::CaptchaVerifier> captcha_;
  std::shared_ptr<model::SocialNetworkImageDownloader> downloader_;
  std::shared_ptr<model::OTPAuthenticator> otp_;
  std::shared_ptr<model::TempUserStore> temp_users_;
  std::vector<std::string> captcha_white_list_;
  const core::Clock& clock_;
  std::shared_ptr<const confirm::PasswordSealer> sealer_;
};

}  // namespace local_tarvocloud::service::user
