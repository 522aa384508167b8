#pragma once
// Identity and access: users, sign-in and tokens, sessions, roles, confirmations, the classifier,
// and the parts the user and authentication services are built from.
//
// Missing records: a look-up of one record gives nullopt, and no error, when there is none;
// only the "Ensure" look-ups, and the operations whose comment names a refusal for it, give
// an error instead. A list gives an empty list.
// Concurrency: each service and part is one instance that every thread of the process calls
// at once; an operation keeps no state between calls but what it stores, and its context
// belongs to the calling thread. The replacers and setters run while nothing is served.
// Calls of outside providers wait for them on the calling thread.
#include "local-tarvocloud/model/context_fwd.h"

namespace local_tarvocloud::client::service::lists {
class ImageDownloader;
}

namespace local_tarvocloud::model {

// Sends one-time codes of two-factor sign-in and checks them.
class OTPAuthenticator {
 public:
  virtual ~OTPAuthenticator() = default;
  // Makes a code, keeps it in the code store and sends it; "empty user" without a user.
  virtual core::Error GenerateAndSend(const ctx::Context& c, const User& u) = 0;
  // Sends the stored code again, or a new one when it has expired; a user without a stored
  // code is model::NotFoundError.
  virtual core::Result<OTPResendStatus> Resend(const ctx::Context& c, const User& u) = 0;
  // A matching code is removed from the store; a user without a stored code is
  // model::NotFoundError.
  virtual core::Result<OTPVerifyStatus> Verify(const ctx::Context& c, const User& u, const std::string& code) = 0;
};

// Asks the captcha provider whether a response is valid.
class CaptchaVerifier {
 public:
  virtual ~CaptchaVerifier() = default;
  virtual core::Result<bool> Verify(const std::string& response) = 0;
};

// Reads the identity behind an authorization code of a web sign-in.
class UserInfoReader {
 public:
  virtual ~UserInfoReader() = default;
  virtual core::Result<AuthAzureUserInfo> GetUserInfoFromAzureByCode(DBContext& c, const std::string& code) = 0;
  virtual core::Result<AuthUserInfo> GetUserInfoFromFacebookByCode(DBContext& c, const std::string& code) = 0;
  // "email in VK is empty" when VK gives no e-mail.
  virtual core::Result<AuthUserInfo> GetUserInfoFromVkByCode(DBContext& c, const std::string& code) = 0;
};

// Checks the tokens and codes of mobile social sign-in with their providers.
class TokenIDVerifier {
 public:
  virtual ~TokenIDVerifier() = default;
  virtual core::Result<AuthUserInfo> VerifyAppleAccessToken(const AppleMobileLoginIOSParams& p) = 0;
  virtual core::Result<AuthUserInfo> VerifyFbAccessToken(const FbMobileLoginParams& p) = 0;
  // The token's audience must be one of the cloud's mobile apps.
  virtual core::Result<GoogleTokenInfo> VerifyGoogleIDToken(const GoogleMobileLoginParams& p) = 0;
  // "error.access.token.invalid" when VK refuses the token.
  virtual core::Result<AuthUserInfo> VerifyVkAccessToken(const VkMobileLoginParams& p) = 0;
};

// The parallel picture downloader of the list clients.
using ImageDownloader = client::service::lists::ImageDownloader;

// Fetches users' pictures from social networks.
class SocialNetworkImageDownloader {
 public:
  virtual ~SocialNetworkImageDownloader() = default;
  // profile_url: the VK request for the user's profile photos.
  virtual core::Result<std::string> DownloadAvatarFromVK(DBContext& c, const std::string& profile_url) = 0;
  virtual void SetDownloader(std::shared_ptr<ImageDownloader> d) = 0;
  virtual core::Result<std::string> SimpleDownloadImage(DBContext& c, const std::string& url) = 0;
};

// The social-network picture fetcher over an image downloader.
std::shared_ptr<SocialNetworkImageDownloader> NewDownloaderFromSocialNetwork(std::shared_ptr<ImageDownloader> d);

// Tokens and outside identities.
class AuthService {
 public:
  virtual ~AuthService() = default;
  virtual std::string GenerateDomainToken(const Domain& d) = 0;
  // Domains whose token cannot be made are left out.
  virtual core::Result<std::vector<TvrDomainWithToken>> GenerateDomainTokensByUserForDomain(
      const User& u, const std::vector<Domain>& domains, core::Duration lifetime) = 0;
  // One token for each user of the domain with a registered device.
  virtual core::Result<std::vector<std::string>> GenerateDomainsTokenByDomainUser(TVCContext& c, const Domain& d) = 0;
  // Issues both tokens and opens the session; a session service's suspicious-activity error
  // comes back as the tokens' warning. A blocked user gets none.
  virtual core::Result<IssuedTokens> GenerateTokens(DBContext& c, const User& u, const std::string& client_id,
                                                    const std::string& client_address) = 0;
  virtual core::Duration GetAccessTokenTTL() = 0;
  // Only while the token's session is active; a token of no user is refused as
  // "error.not.authenticated" (401).
  virtual core::Result<User> GetUserByAccessToken(DBContext& c, const std::string& token) = 0;
  // Only while the token's session and client are still allowed; a token of no user is
  // refused as not authenticated (403).
  virtual core::Result<User> GetUserByRefreshToken(DBContext& c, const std::string& token) = 0;
  // The customer id at the operator's mail domain.
  virtual core::Result<AuthUserInfo> GetUserInfoByCustomerID(const std::string& customer_id) = 0;
  virtual core::Result<AuthUserInfo> GetUserInfoByGoogleToken(DBContext& c, const OAuth2Token& token) = 0;
  virtual core::Result<AuthUserInfo> GetUserInfoBySAML(const SAMLLoginParams& p) = 0;
  virtual core::Result<AuthAzureUserInfo> GetUserInfoFromAzureByCode(DBContext& c, const std::string& code) = 0;
  virtual core::Result<AuthUserInfo> GetUserInfoFromFacebookByCode(DBContext& c, const std::string& code) = 0;
  virtual core::Result<AuthUserInfo> GetUserInfoFromVkByCode(DBContext& c, const std::string& code) = 0;
  // The claims of any of the cloud's tokens, by its type (fresh context).
  virtual core::Result<CommonClaims> IntrospectJWT(DBContext& c, const std::string& token) = 0;
  virtual core::Result<TarvoCloudClaims> ParseAccessToken(const std::string& token) = 0;
  // Signature, validity times, and a type of "domainToken" or empty.
  virtual core::Result<TarvoCloudClaims> ParseDomainToken(const std::string& token) = 0;
  virtual core::Result<TarvoCloudClaims> ParseRefreshToken(const std::string& token) = 0;
  // Reads a token made by TokenizeUserData ("invalid token").
  virtual core::Result<UserDomainClaims> ParseTokenizedUserData(const std::string& token) = 0;
  virtual core::Result<OAuthTokens> RenewTokenByRefreshToken(DBContext& c, const std::string& refresh_token,
                                                             const TokenRefreshRequest& p) = 0;
  // A new pair for the refresh token's client, with a new session.
  virtual core::Result<OAuthTokens> RenewTokensByRefreshToken(DBContext& c, const std::string& refresh_token,
                                                              const User& u, const std::string& client_address) = 0;
  // The replacers return a function that puts the previous value back.
  virtual std::function<void()> ReplaceAccessTokenTTLWith(core::Duration ttl) = 0;
  virtual std::function<void()> ReplaceRefreshTokenTTLWith(core::Duration ttl) = 0;
  virtual std::function<void()> ReplaceTokenVerifier(std::shared_ptr<TokenIDVerifier> v) = 0;
  virtual void SetUserInfoReader(std::shared_ptr<UserInfoReader> r) = 0;
  virtual core::Result<std::string> TokenizeUserData(int64_t user_id, int64_t domain_id) = 0;
  virtual core::Result<AuthUserInfo> VerifyAppleAccessToken(const AppleMobileLoginIOSParams& p) = 0;
  virtual core::Result<AuthUserInfo> VerifyFbAccessToken(const FbMobileLoginParams& p) = 0;
  virtual core::Result<GoogleTokenInfo> VerifyGoogleIDToken(const GoogleMobileLoginParams& p) = 0;
  virtual core::Result<AuthUserInfo> VerifyVkAccessToken(const VkMobileLoginParams& p) = 0;
};

// Sessions of signed-in clients.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // May give the suspicious-activity error while still storing the session.
  virtual core::Error CreateSession(DBContext& c, const UserSession& s) = 0;
  virtual core::Error DeleteSessionsByUser(DBContext& c, const User& u) = 0;
  virtual core::Error FinishAllSessions(DBContext& c, const User& u) = 0;
  virtual core::Error FinishSession(DBContext& c, const std::string& client_id, int64_t user_id) = 0;
  virtual core::Result<bool> IsSessionActive(DBContext& c, const std::string& client_id, int64_t user_id) = 0;
  virtual core::Result<UserSessionsPage> ListSessionsByUser(DBContext& c, const User& u,
                                                            const util::ListPageParams& page) = 0;
  virtual core::Error ReplaceSession(DBContext& c, const UserSession& s) = 0;
};

// Roles of domains and their assignment to users.
class RoleService {
 public:
  virtual ~RoleService() = default;
  virtual core::Result<User> AssignDemoRoleIfNeeded(DBContext& c, const User& u) = 0;
  virtual core::Result<UserRole> AssignRole(DBContext& c, const User& acting, const User& target, const Role& r) = 0;
  virtual core::Error AssignServiceDomainRole(DBContext& c, const User& u) = 0;
  virtual core::Error AssignServiceDomainRoleToAllUsers(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<Role>> BulkAssignRoles(DBContext& c, const User& acting,
                                                          const std::vector<Domain>& domains,
                                                          const std::string& target_email,
                                                          const std::string& role_name) = 0;
  virtual core::Result<UserRole> CreateAndAssignDefaultRole(DBContext& c, core::Time t, const User& u,
                                                            const Domain& d) = 0;
  virtual core::Result<Role> CreateAndAssignRole(DBContext& c, const User& acting, const User& target, const Domain& d,
                                                 const std::string& role_name) = 0;
  virtual core::Result<Role> CreateRoleSingle(DBContext& c, const User& u, const Domain& d,
                                              const std::string& role_name) = 0;
  virtual core::Result<Role> FindOrCreateDefaultRole(DBContext& c, const Domain& d) = 0;
  // The assignment and the role found or made.
  virtual core::Result<RoleAssignment> FindOrCreateRoleAndAssign(DBContext& c, const User& acting, const User& target,
                                                                 const Domain& d, const std::string& role_name) = 0;
  // The live role the user actively holds in the domain.
  virtual core::Result<std::optional<Role>> GetActiveRoleByUserAndDomain(DBContext& c, const User& u,
                                                                         const Domain& d) = 0;
  // The domain's live role of that name, trimmed and compared in upper case.
  virtual core::Result<std::optional<Role>> GetRoleByNameAndDomain(DBContext& c, const std::string& role_name,
                                                                   const Domain& d) = 0;
  virtual core::Result<bool> IsUserHasAdminRoleInDomain(DBContext& c, const Domain& d, const User& u) = 0;
  virtual core::Result<bool> IsUserHasRoleInDomain(DBContext& c, const Domain& d, const User& u) = 0;
  virtual core::Result<std::vector<UserRoleInfo>> ListActiveRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<UserRoleInfo>> ListActiveUserRolesByDomain(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<Role>> ListAllRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<UserRole>> ListAllUserRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<Role>> ListRolesByDomain(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<std::string>> ListUniqueRoleNamesByDomains(DBContext& c, const User& u,
                                                                              const std::vector<Domain>& domains) = 0;
  virtual core::Result<UsersWithRelationshipsPage> ListUserWithRolePageByDomainID(
      DBContext& c, int64_t domain_id, const util::ListPageParams& page, const std::vector<std::string>& relations) = 0;
  // The role as given when it is complete, else the live role of its id.
  virtual core::Result<std::optional<Role>> LoadRole(DBContext& c, const Role& r) = 0;
  // Applies what an on-site server reports of its roles, users and assignments.
  virtual core::Error SynchronizeRolesWithVMS(DBContext& c, const std::vector<OnSiteRole>& roles,
                                              const std::vector<OnSiteAssignment>& assignments,
                                              const std::vector<OnSiteUser>& users, const Domain& d) = 0;
  virtual core::Error SystemUpdateUserRole(DBContext& c, int64_t assignment_id, int64_t role_id) = 0;
  virtual core::Error UnassignRole(DBContext& c, const User& acting, const User& target, const Role& r) = 0;
  virtual core::Result<Role> UpdateRole(DBContext& c, const Domain& d, const std::string& new_name,
                                        int64_t role_id) = 0;
};

// Confirmation tokens of sign-up, password recovery and reactivation.
class ConfirmTokenService {
 public:
  virtual ~ConfirmTokenService() = default;
  virtual core::Result<TokenConfirm> CreateEmailConfirmToken(DBContext& c, const std::string& email,
                                                             const std::string& password, const std::string& locale,
                                                             const std::optional<std::string>& phone_number) = 0;
  virtual core::Result<TokenConfirm> CreateEmailConfirmTokenWithTTL(DBContext& c,
                                                                    const CreateTokenConfirmParams& p) = 0;
  virtual core::Result<TokenConfirm> CreateRecoveryConfirmToken(DBContext& c, const std::string& email,
                                                                const std::string& locale) = 0;
  virtual core::Result<TokenConfirm> CreateUserReactivationToken(DBContext& c, const std::string& email,
                                                                 const std::string& locale) = 0;
  // A token of that type that is not stored is refused as "error.confirm.token.not.found"
  // (400), as are a used and an expired one with their own keys.
  virtual core::Result<TokenConfirm> FindAndCheckValidByToken(DBContext& c, const std::string& token,
                                                              const std::string& token_type) = 0;
  virtual core::Result<std::vector<TokenConfirm>> FindByEmail(DBContext& c, const std::string& email) = 0;
  virtual core::Result<TokenConfirm> MarkAsUsed(DBContext& c, const TokenConfirm& t) = 0;
};

// Events for the permission classifier; a failure to publish is only logged.
class ClassifierService {
 public:
  virtual ~ClassifierService() = default;
  virtual void SendCreateUser(TVCContext& c, const User& u) = 0;
  virtual void SendDeleteUser(TVCContext& c, const User& u) = 0;
  virtual void SendUpdateUser(TVCContext& c, const User& u) = 0;
};

// Users and their sign-in. Single-user look-ups give no user and no error when none matches.
class UserService {
 public:
  virtual ~UserService() = default;
  // Password sign-in: either a code was sent (Entity.NeedOTPCheck) or the tokens are issued;
  // a blocked user gets the reactivation mail and an error (own scope).
  virtual core::Result<Authentication> Authenticate(DBContext& c, const std::string& email, const std::string& password,
                                                    const std::string& client_id,
                                                    const std::optional<std::string>& captcha_response,
                                                    const std::string& client_address) = 0;
  virtual core::Error BlockInactiveUsersIfNeeded(DBContext& c) = 0;
  // Also ends all the user's sessions.
  virtual core::Result<User> ChangePassword(DBContext& c, const User& u, const std::string& old_password,
                                            const std::string& new_password) = 0;
  // True when a code was sent to the number and it waits for confirmation (own scope).
  virtual core::Result<bool> ChangePhoneNumber(DBContext& c, const User& u, const std::string& phone_number) = 0;
  virtual core::Result<User> CheckPassword(DBContext& c, const std::string& email, const std::string& password,
                                           const std::optional<std::string>& captcha_response) = 0;
  virtual core::Result<User> ConfirmRecovery(DBContext& c, const std::string& confirm_token,
                                             const std::string& new_password) = 0;
  virtual core::Result<User> ConfirmUserRegistration(DBContext& c, const std::string& confirm_token) = 0;
  virtual core::Result<User> CreateAdminUserByEmail(DBContext& c, const std::string& email, const std::string& name,
                                                    const std::string& password, const std::string& locale) = 0;
  virtual core::Result<User> CreateFakeUser(DBContext& c) = 0;
  // By an administrator (own scope).
  virtual core::Result<User> CreateUser(DBContext& c, const User& acting, const std::string& email,
                                        const std::string& name, const std::string& password,
                                        const std::optional<std::string>& phone_number, bool is_admin,
                                        std::optional<int64_t> indices_limit) = 0;
  virtual core::Result<User> CreateUserByEmail(DBContext& c, const std::string& email, const std::string& name,
                                               const std::string& password, const std::string& locale,
                                               const std::optional<std::string>& phone_number) = 0;
  // Marks the user deleted.
  virtual core::Error DeleteUser(DBContext& c, int64_t user_id) = 0;
  // Own scope.
  virtual core::Result<User> DeleteUserByAdmin(DBContext& c, int64_t user_id, const User& acting) = 0;
  virtual core::Error DeleteUserData(DBContext& c, const User& u, const std::string& key) = 0;
  virtual core::Result<std::string> DownloadImage(DBContext& c, const std::string& url) = 0;
  virtual core::Error EnableReportsForAllUsers(DBContext& c) = 0;
  // The security difference of the domain's users and roles since the time.
  virtual core::Result<Sync> GenerateDiff(DBContext& c, const Domain& d, core::Time since) = 0;
  virtual core::Result<DomainAddToken> GenerateDomainAddToken(DBContext& c, const User& u) = 0;
  // Id and e-mail of every user not deleted.
  virtual core::Result<std::vector<User>> GetAllActiveUsersTx(DBContext& c) = 0;
  // Own scope.
  virtual core::Result<std::vector<User>> GetAllUsers(DBContext& c, const UsersQuery& q) = 0;
  virtual core::Result<std::vector<User>> GetAllUsersNotAssignToRole(DBContext& c, int64_t role_id) = 0;
  // "user.have.no.token" when the user holds no unused code.
  virtual core::Result<std::string> GetDomainAddToken(DBContext& c, const User& u) = 0;
  // No record for an unknown code; "token.already.used" for a used one.
  virtual core::Result<std::optional<DomainAddToken>> GetDomainAddTokenByTokenAndMarkAsUsed(
      DBContext& c, const std::string& code) = 0;
  virtual core::Result<std::vector<UserWithDomainSubscription>> GetDomainSubscribers(DBContext& c,
                                                                                     int64_t domain_id) = 0;
  virtual std::shared_ptr<SocialNetworkImageDownloader> GetDownloader() = 0;
  // Creates the user when none matches the identity.
  virtual core::Result<User> GetOrCreateByInfo(DBContext& c, const AuthUserInfo& info) = 0;
  virtual core::Result<std::string> GetOrGenerateDomainAddToken(DBContext& c, const User& u) = 0;
  // Without regard to case.
  virtual core::Result<std::optional<User>> GetUserByEmail(DBContext& c, const std::string& email) = 0;
  virtual core::Result<std::optional<User>> GetUserByFacebookID(DBContext& c, const std::string& facebook_id) = 0;
  virtual core::Result<std::optional<User>> GetUserByGoogleID(DBContext& c, const std::string& google_id) = 0;
  virtual core::Result<std::optional<User>> GetUserByID(DBContext& c, int64_t user_id) = 0;
  // A missing user is an error.
  virtual core::Result<User> GetUserByIDEnsure(DBContext& c, int64_t user_id) = 0;
  virtual core::Result<std::optional<User>> GetUserByLocalUserInfoAndDomain(DBContext& c,
                                                                            const std::string& local_user_info,
                                                                            const Domain& d) = 0;
  virtual core::Result<std::optional<User>> GetUserByVkID(DBContext& c, const std::string& vk_id) = 0;
  virtual core::Result<std::optional<UserData>> GetUserData(DBContext& c, const User& u, const std::string& key) = 0;
  // Deleted users included.
  virtual core::Result<std::vector<User>> GetUsers(DBContext& c) = 0;
  virtual core::Result<std::optional<User>> GetUsersByLocalUserInfo(DBContext& c,
                                                                    const std::string& local_user_info) = 0;
  // The first relation must be "roles".
  virtual core::Result<UsersWithRelationshipsPage> ListByDomain(DBContext& c, const Domain& d,
                                                                const util::ListPageParams& page,
                                                                const std::vector<std::string>& relations) = 0;
  virtual core::Result<std::vector<User>> ListUsersHavingUserDevicesInDomain(DBContext& c, const Domain& d) = 0;
  // The user as given when it is complete, else the user of its id.
  virtual core::Result<std::optional<User>> LoadUser(DBContext& c, const User& u) = 0;
  virtual core::Error PasswordRecoveryRequest(DBContext& c, const std::string& email) = 0;
  // All of a user's entries stay within 1,048,576 bytes ("user.data.limit.exceeded").
  virtual core::Error PutUserData(DBContext& c, const User& u, const std::string& key,
                                  const std::vector<uint8_t>& value) = 0;
  virtual core::Result<User> ReactivationConfirm(DBContext& c, const std::string& confirm_token,
                                                 const std::string& password) = 0;
  // Keeps the user as a temporary user until it is confirmed.
  virtual core::Result<UserSignUpResponseEntity> RegisterTempUser(
      DBContext& c, const std::string& email, const std::string& password, const std::string& client_id,
      const std::string& locale, const std::optional<std::string>& phone_number,
      const std::optional<std::string>& captcha_response) = 0;
  // The replacers return a function that puts the previous one back.
  virtual std::function<void()> ReplaceCaptchaVerifier(std::shared_ptr<CaptchaVerifier> v) = 0;
  virtual std::function<void()> ReplaceOTPAuthenticator(std::shared_ptr<OTPAuthenticator> a) = 0;
  virtual core::Error ResendOTP(DBContext& c, const std::string& email) = 0;
  virtual core::Error ResendOTPTempUser(DBContext& c, const std::string& email) = 0;
  virtual void SetDownLoader(std::shared_ptr<SocialNetworkImageDownloader> d) = 0;
  virtual core::Error SetIfNeededPasswordsNeedChange(DBContext& c) = 0;
  // Also ends the user's sessions.
  virtual core::Result<User> SetPasswordAfterSocialLogin(DBContext& c, const User& u, const std::string& password) = 0;
  virtual core::Error UnMarkUserAsDeleted(DBContext& c, int64_t user_id) = 0;
  virtual core::Error UpdateTVNChangeTime(DBContext& c, int64_t user_id, core::Time t) = 0;
  virtual core::Error UpdateAdminStatus(DBContext& c, const User& u) = 0;
  virtual core::Error UpdateAvatarKey(DBContext& c, const std::string& key, int64_t user_id) = 0;
  virtual core::Error UpdateLastActivityTime(DBContext& c, int64_t user_id, core::Time t) = 0;
  virtual core::Error UpdateUser(DBContext& c, const User& u, const UpdateUserParamsBody& body) = 0;
  // Own scope.
  virtual core::Result<User> UpdateUserByAdmin(DBContext& c, const UserAdminUpdate& p, const User& acting) = 0;
  // Stores the picture in the upload service and gives its key (fresh context).
  virtual core::Result<std::string> UploadAvatar(DBContext& c, const std::string& image, const User& u) = 0;
  // The second sign-in step; no code stored is "error.otp.not.exist.for.user" (403), and the
  // result keeps the user it found for the caller's audit.
  virtual OTPVerification VerifyOTP(DBContext& c, const std::string& email, const std::string& code,
                                    const std::string& client_id, const std::string& client_address) = 0;
  virtual core::Error VerifyOTPSignUP(DBContext& c, const std::string& email, const std::string& code) = 0;
  // Own scope.
  virtual core::Error VerifyPhoneNumber(DBContext& c, const User& u, const std::string& code) = 0;
};

}  // namespace local_tarvocloud::model
