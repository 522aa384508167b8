/*
 * Passes each call of the authentication interface on to a wrapped service with the same arguments
 * and hands its result back unchanged, so a subclass changes only the operations it overrides. The
 * class keeps no state besides the pointer to that service: tokens, lifetimes and verifiers stay
 * there. An override is seen only by callers that go through the double; when the wrapped service
 * calls one of its own operations, it reaches its own version. Build the double before putting it
 * into the service slot, while the slot still holds the service to wrap.
 */
#pragma once
// Doubles that keep a real service and replace some of its operations: override what the
// test needs, the rest goes to the service the engine built.
//
//   class Google : public AuthServiceOver {
//     using AuthServiceOver::AuthServiceOver;
//     core::Result<model::AuthUserInfo> GetUserInfoByGoogleToken(...) override { ... }
//   };
//   E().Replace(&model::ServiceSlots::AuthService, AuthPtr(std::make_shared<Google>(E().Services().AuthService())));
#include <memory>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/model/tunnel.h"

namespace local_tarvocloud::handler::v3::testing {

class AuthServiceOver : public model::AuthService {
 public:
  // The pointer must not be null, since the operations below use it without a check. Subclasses
  // inherit this constructor with a using declaration and so need none of their own.
  explicit AuthServiceOver(std::shared_ptr<model::AuthService> inner) : inner(std::move(inner)) {}
  // Shared ownership keeps the real service alive after the double has taken its slot. It is open
  // to overrides as well, which can call it to add to the real answer instead of replacing it.
  std::shared_ptr<model::AuthService> inner;

  std::string GenerateDomainToken(const model::Domain& d) override { return inner->GenerateDomainToken(d); }
  core::Result<std::vector<model::TvrDomainWithToken>> GenerateDomainTokensByUserForDomain(
      const model::User& u, const std::vector<model::Domain>& domains, core::Duration lifetime) override {
    return inner->GenerateDomainTokensByUserForDomain(u, domains, lifetime);
  }
  core::Result<std::vector<std::string>> GenerateDomainsTokenByDomainUser(model::TVCContext& c,
                                                                          const model::Domain& d) override {
    return inner->GenerateDomainsTokenByDomainUser(c, d);
  }
  // Left alone by a double that replaces only provider steps, so that the tokens in a sign-in
  // reply are real ones.
  core::Result<model::IssuedTokens> GenerateTokens(model::DBContext& c, const model::User& u,
                                                   const std::string& client_id,
                                                   const std::string& client_address) override {
    return inner->GenerateTokens(c, u, client_id, client_address);
  }
  // Asks the wrapped service each time and keeps no copy, so a lifetime replaced through this
  // double shows at once in whatever that service reports.
  core::Duration GetAccessTokenTTL() override { return inner->GetAccessTokenTTL(); }
  core::Result<model::User> GetUserByAccessToken(model::DBContext& c, const std::string& token) override {
    return inner->GetUserByAccessToken(c, token);
  }
  core::Result<model::User> GetUserByRefreshToken(model::DBContext& c, const std::string& token) override {
    return inner->GetUserByRefreshToken(c, token);
  }
  core::Result<model::AuthUserInfo> GetUserInfoByCustomerID(const std::string& customer_id) override {
    return inner->GetUserInfoByCustomerID(customer_id);
  }
  // One of the provider steps, which turn what a client brings from outside into an identity.
  // Without an override it reaches the real provider code, so a test that must not call out has to
  // replace each step it touches.
  core::Result<model::AuthUserInfo> GetUserInfoByGoogleToken(model::DBContext& c,
                                                             const model::OAuth2Token& token) override {
    return inner->GetUserInfoByGoogleToken(c, token);
  }
  core::Result<model::AuthUserInfo> GetUserInfoBySAML(const model::SAMLLoginParams& p) override {
    return inner->GetUserInfoBySAML(p);
  }
  // Azure has a result type of its own, so an override cannot share a helper that returns
  // AuthUserInfo.
  core::Result<model::AuthAzureUserInfo> GetUserInfoFromAzureByCode(model::DBContext& c,
                                                                    const std::string& code) override {
    return inner->GetUserInfoFromAzureByCode(c, code);
  }
  core::Result<model::AuthUserInfo> GetUserInfoFromFacebookByCode(model::DBContext& c,
                                                                  const std::string& code) override {
    return inner->GetUserInfoFromFacebookByCode(c, code);
  }
  core::Result<model::AuthUserInfo> GetUserInfoFromVkByCode(model::DBContext& c, const std::string& code) override {
    return inner->GetUserInfoFromVkByCode(c, code);
  }
  core::Result<model::CommonClaims> IntrospectJWT(model::DBContext& c, const std::string& token) override {
    return inner->IntrospectJWT(c, token);
  }
  core::Result<model::TarvoCloudClaims> ParseAccessToken(const std::string& token) override {
    return inner->ParseAccessToken(token);
  }
  core::Result<model::TarvoCloudClaims> ParseDomainToken(const std::string& token) override {
    return inner->ParseDomainToken(token);
  }
  core::Result<model::TarvoCloudClaims> ParseRefreshToken(const std::string& token) override {
    return inner->ParseRefreshToken(token);
  }
  core::Result<model::UserDomainClaims> ParseTokenizedUserData(const std::string& token) override {
    return inner->ParseTokenizedUserData(token);
  }
  // Differs from the next operation by one letter and by its parameters: this one takes the
  // client's refresh request, the other a user already found and the client's address. Overriding
  // one leaves the other with the wrapped service.
  core::Result<model::OAuthTokens> RenewTokenByRefreshToken(model::DBContext& c, const std::string& refresh_token,
                                                            const model::TokenRefreshRequest& p) override {
    return inner->RenewTokenByRefreshToken(c, refresh_token, p);
  }
  core::Result<model::OAuthTokens> RenewTokensByRefreshToken(model::DBContext& c, const std::string& refresh_token,
                                                             const model::User& u,
                                                             const std::string& client_address) override {
    return inner->RenewTokensByRefreshToken(c, refresh_token, u, client_address);
  }
  // The change is made in the wrapped service, so whoever else holds that service sees it too. The
  // returned function comes from there as well and is handed on uncalled; it is up to the caller
  // to keep it.
  std::function<void()> ReplaceAccessTokenTTLWith(core::Duration ttl) override {
    return inner->ReplaceAccessTokenTTLWith(ttl);
  }
  std::function<void()> ReplaceRefreshTokenTTLWith(core::Duration ttl) override {
    return inner->ReplaceRefreshTokenTTLWith(ttl);
  }
  // Acts on the wrapped service only: an override of VerifyGoogleIDToken or of another step in a
  // subclass is not affected by the verifier set here. The pointer is moved on, as the double has
  // no use for it.
  std::function<void()> ReplaceTokenVerifier(std::shared_ptr<model::TokenIDVerifier> v) override {
    return inner->ReplaceTokenVerifier(std::move(v));
  }
  void SetUserInfoReader(std::shared_ptr<model::UserInfoReader> r) override { inner->SetUserInfoReader(std::move(r)); }
  core::Result<std::string> TokenizeUserData(int64_t user_id, int64_t domain_id) override {
    return inner->TokenizeUserData(user_id, domain_id);
  }
  core::Result<model::AuthUserInfo> VerifyAppleAccessToken(const model::AppleMobileLoginIOSParams& p) override {
    return inner->VerifyAppleAccessToken(p);
  }
  core::Result<model::AuthUserInfo> VerifyFbAccessToken(const model::FbMobileLoginParams& p) override {
    return inner->VerifyFbAccessToken(p);
  }
  // Like Azure's step it has its own result type, GoogleTokenInfo, unlike the other mobile checks,
  // which give an AuthUserInfo.
  core::Result<model::GoogleTokenInfo> VerifyGoogleIDToken(const model::GoogleMobileLoginParams& p) override {
    return inner->VerifyGoogleIDToken(p);
  }
  core::Result<model::AuthUserInfo> VerifyVkAccessToken(const model::VkMobileLoginParams& p) override {
    return inner->VerifyVkAccessToken(p);
  }
};

}  // namespace local_tarvocloud::handler::v3::testing
