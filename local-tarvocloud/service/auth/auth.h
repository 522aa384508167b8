#pragma once
// The token service: issues access and refresh tokens with the session that belongs to them,
// renews a pair once per refresh token, signs domain tokens and verifies the four kinds.
#include <memory>
#include <string>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/auth/jwt.h"
#include "platform/core/clock.h"
#include "platform/crypto/hash.h"

namespace crypto {
class PrivateKey;
}
namespace redis {
class Pool;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::service::auth {

struct ProviderSettings;
class SAMLProcessor;

// The "Type" claims of the four kinds.
inline constexpr std::string_view kAccessTokenType = "accessToken";
inline constexpr std::string_view kRefreshTokenType = "refreshToken";
inline constexpr std::string_view kDeviceTokenType = "device";
inline constexpr std::string_view kDomainTokenType = "domainToken";
// On-site servers whose parsed signing keys are kept.
inline constexpr size_t kDomainKeysCached = 10'000;

class Service : public model::AuthService {
 public:
  // Fails when a lifetime is no ISO 8601 duration, a token secret is empty, the Apple key is
  // cut or a SAML provider does not read. SAML replays are kept in Redis when a pool is given.
  static core::Result<std::shared_ptr<Service>> New(util::config::Config& cfg,
                                                    const core::Clock& clock = core::SystemClock(),
                                                    std::shared_ptr<redis::Pool> pool = nullptr);
  // Returns what puts the previous processor back.
  std::function<void()> ReplaceSAMLProcessor(std::shared_ptr<SAMLProcessor> p);
  // The cache of the domains' parsed signing keys, for tests.
  bool DomainKeyCached(int64_t domain_id) const;
  size_t DomainKeysCached() const;
  std::function<void()> ReplaceDomainKeyCacheLimitWith(size_t limit);

  // A signed pair for the user and client, no session.
  model::OAuthTokens NewOAuthTokens(const model::User& u, const std::string& client_id, core::Duration access_ttl,
                                    core::Duration refresh_ttl) const;
  core::Result<model::TarvoCloudClaims> ParseDeviceToken(const std::string& token);

  std::string GenerateDomainToken(const model::Domain& d) override;
  core::Result<model::IssuedTokens> GenerateTokens(model::DBContext& c, const model::User& u,
                                                   const std::string& client_id,
                                                   const std::string& client_address) override;
  core::Duration GetAccessTokenTTL() override { return access_ttl_; }
  core::Result<model::User> GetUserByAccessToken(model::DBContext& c, const std::string& token) override;
  core::Result<model::User> GetUserByRefreshToken(model::DBContext& c, const std::string& token) override;
  core::Result<model::TarvoCloudClaims> ParseAccessToken(const std::string& token) override;
  core::Result<model::TarvoCloudClaims> ParseDomainToken(const std::string& token) override;
  core::Result<model::TarvoCloudClaims> ParseRefreshToken(const std::string& token) override;
  core::Result<model::OAuthTokens> RenewTokenByRefreshToken(model::DBContext& c, const std::string& refresh_token,
                                                            const model::TokenRefreshRequest& p) override;
  // RenewTokenByRefreshToken with the client address given, for callers without a request.
  core::Result<model::OAuthTokens> RenewTokenByRefreshTokenFrom(model::DBContext& c, const std::string& refresh_token,
                                                                const std::string& client_address);
  core::Result<model::OAuthTokens> RenewTokensByRefreshToken(model::DBContext& c, const std::string& refresh_token,
                                                             const model::User& u,
                                                             const std::string& client_address) override;
  std::function<void()> ReplaceAccessTokenTTLWith(core::Duration ttl) override;
  std::function<void()> ReplaceRefreshTokenTTLWith(core::Duration ttl) override;
  std::function<void()> ReplaceTokenVerifier(std::shared_ptr<model::TokenIDVerifier> v) override;
  void SetUserInfoReader(std::shared_ptr<model::UserInfoReader> r) override { user_info_ = std::move(r); }

  // A domain whose key does not read or sign is left out; one too old for the token gets
  // an empty one.
  core::Result<std::vector<model::TvrDomainWithToken>> GenerateDomainTokensByUserForDomain(
      const model::User& u, const std::vector<model::Domain>& domains, core::Duration lifetime) override;
  core::Result<std::vector<std::string>> GenerateDomainsTokenByDomainUser(model::TVCContext& c,
                                                                          const model::Domain& d) override;
  core::Result<model::AuthUserInfo> GetUserInfoByCustomerID(const std::string& customer_id) override;
  core::Result<model::AuthUserInfo> GetUserInfoByGoogleToken(model::DBContext& c,
                                                             const model::OAuth2Token& token) override;
  core::Result<model::AuthUserInfo> GetUserInfoBySAML(const model::SAMLLoginParams& p) override;
  core::Result<model::AuthAzureUserInfo> GetUserInfoFromAzureByCode(model::DBContext& c,
                                                                    const std::string& code) override;
  core::Result<model::AuthUserInfo> GetUserInfoFromFacebookByCode(model::DBContext& c,
                                                                  const std::string& code) override;
  core::Result<model::AuthUserInfo> GetUserInfoFromVkByCode(model::DBContext& c, const std::string& code) override;
  // Access and refresh tokens answer only while their session is active and their user is
  // not blocked.
  core::Result<model::CommonClaims> IntrospectJWT(model::DBContext& c, const std::string& token) override;
  core::Result<model::UserDomainClaims> ParseTokenizedUserData(const std::string& token) override;
  core::Result<std::string> TokenizeUserData(int64_t user_id, int64_t domain_id) override;
  core::Result<model::AuthUserInfo> VerifyAppleAccessToken(const model::AppleMobileLoginIOSParams& p) override;
  core::Result<model::AuthUserInfo> VerifyFbAccessToken(const model::FbMobileLoginParams& p) override;
  core::Result<model::GoogleTokenInfo> VerifyGoogleIDToken(const model::GoogleMobileLoginParams& p) override;
  core::Result<model::AuthUserInfo> VerifyVkAccessToken(const model::VkMobileLoginParams& p) override;

 private:
  struct KeyCache;
  static std::shared_ptr<KeyCache> NewKeyCache();
  Service(const core::Clock& clock) : clock_(clock), keys_(NewKeyCache()) {}
  core::Result<crypto::PrivateKey> DomainKey(int64_t domain_id, const std::string& pem) const;
  std::string SignToken(model::TarvoCloudClaims claims, std::string_view type, core::Duration ttl,
                        const std::string& secret) const;
  core::Result<model::TarvoCloudClaims> Parse(const std::string& token, const JWTKey& key) const;
  core::Result<model::UserSession> NewUserSession(const std::string& refresh_token,
                                                  const std::string& client_address) const;
  // The memoized activity of the claims' session, and the user behind it.
  core::Result<bool> SessionActive(model::DBContext& c, const model::TarvoCloudClaims& claims) const;

  const core::Clock& clock_;
  std::string access_secret_, refresh_secret_, device_secret_, domain_secret_;
  JWTKey access_key_, refresh_key_, device_key_, domain_key_;
  core::Duration access_ttl_, refresh_ttl_;
  std::shared_ptr<model::TokenIDVerifier> verifier_;
  std::shared_ptr<model::UserInfoReader> user_info_;
  std::shared_ptr<KeyCache> keys_;
  std::shared_ptr<const ProviderSettings> providers_;
  std::shared_ptr<SAMLProcessor> saml_;
  std::string customer_mail_domain_;
};

// 403 "error.user.blocked", as the web API refuses a blocked account: what sign-in, renewal
// and introspection answer for one.
core::Error BlockedUser(model::DBContext& c);

// The client address of a remote address "host:port": the host; empty without a port.
std::string ClientIP(std::string_view remote_addr);

}  // namespace local_tarvocloud::service::auth
