/*
 * Issues, checks and renews the signed tokens of users and domains, and ties each access and
 * refresh pair to a stored session. A login ends in GenerateTokens, which signs a pair and creates
 * its session; a renewal signs a new pair and replaces the session of the old refresh token.
 * Lookups of a user by token check the signature and type first, then the session, then load the
 * user. Four secrets keep the kinds of token apart, and each kind is parsed with its own key.
 * Identities from outside providers come through members that can be substituted and put back.
 */
#include "local-tarvocloud/service/auth/auth.h"

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_fields.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/auth/jwt.h"
#include "local-tarvocloud/service/auth/providers.h"
#include "local-tarvocloud/service/auth/saml.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/user/session.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/core/strings.h"
#include "platform/http/engine.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/net/net.h"

namespace local_tarvocloud::service::auth {
namespace {

// The description tells the causes apart, while status and message key stay the same for all of
// them.
core::Error NotAuthenticated(model::DBContext& c, std::string description) {
  return core::Error(util::NewHTTPError(&c.GetContext(), 401, "error.not.authenticated", std::move(description)));
}

// Renewal refuses an unreadable, used or expired refresh token all the same.
core::Error RenewalRefused() { return util::AsError(util::NewStatusUnauthorizedError("")); }

}  // namespace

core::Error BlockedUser(model::DBContext& c) {
  return core::Error(util::NewHTTPError(&c.GetContext(), 403, "error.user.blocked", "user is blocked"));
}

// Keeps the host of a "host:port" pair. An address that cannot be split gives an empty string, not
// an error, so a session can be stored with an empty IP.
std::string ClientIP(std::string_view remote_addr) {
  auto hp = net::SplitHostPort(core::strings::TrimSpace(remote_addr));
  return hp.ok() ? hp->first : "";
}

// Gives back a fully built service or the first error met; no half-filled service leaves this
// function.
core::Result<std::shared_ptr<Service>> Service::New(util::config::Config& cfg, const core::Clock& clock,
                                                    std::shared_ptr<redis::Pool> pool) {
  auto& a = cfg.Auth();
  std::shared_ptr<Service> s(new Service(clock));
  s->access_secret_ = a.AccessTokenSecret;
  s->refresh_secret_ = a.RefreshTokenSecret;
  s->device_secret_ = a.DeviceTokenSecret;
  s->domain_secret_ = a.DomainTokenSecret;
  // Checked before any key is derived: with an empty secret anyone could sign a token that parses.
  for (const auto* secret : {&s->access_secret_, &s->refresh_secret_, &s->device_secret_, &s->domain_secret_})
    if (secret->empty()) return core::errors::New("auth: a token secret is empty");
  // The keys serve parsing, while signing takes the secrets themselves, so each pair must come
  // from the same setting.
  s->access_key_ = JWTKey(s->access_secret_);
  s->refresh_key_ = JWTKey(s->refresh_secret_);
  s->device_key_ = JWTKey(s->device_secret_);
  s->domain_key_ = JWTKey(s->domain_secret_);
  // Lifetimes are ISO 8601 durations: "PT15M" means fifteen minutes.
  auto access = util::ParseISO8601Duration(a.AccessTokenTTL);
  if (!access.ok()) return core::Errorf("auth: access token lifetime %q: %w", a.AccessTokenTTL, access.error());
  auto refresh = util::ParseISO8601Duration(a.RefreshTokenTTL);
  if (!refresh.ok()) return core::Errorf("auth: refresh token lifetime %q: %w", a.RefreshTokenTTL, refresh.error());
  s->access_ttl_ = *access;
  s->refresh_ttl_ = *refresh;
  auto providers = ReadProviderSettings(cfg);
  if (!providers.ok()) return providers.error();
  s->providers_ = std::make_shared<const ProviderSettings>(*providers);
  s->verifier_ = std::make_shared<DefaultTokenVerifier>(*providers, clock);
  s->user_info_ = std::make_shared<CodeReader>(*providers);
  auto saml = SAMLAuthenticator::New(cfg, std::move(pool), clock);
  if (!saml.ok()) return saml.error();
  s->saml_ = *saml;
  s->customer_mail_domain_ = a.CustomerMailDomain;
  return s;
}

// Takes the claims by value, so the caller can sign the same set again as another type. With the
// clock at 1000 and a lifetime of 60 seconds, the token says issued at 1000 and expires at 1060.
std::string Service::SignToken(model::TarvoCloudClaims claims, std::string_view type, core::Duration ttl,
                               const std::string& secret) const {
  core::Time now = clock_.Now();
  claims.CreatedAt = now;
  claims.Type = std::string(type);
  claims.Version = "v2";
  // Clears whatever registered claims the caller passed, leaving the three set below.
  claims.Registered = {};
  claims.Registered.ExpiresAt = now.Add(ttl).Unix();
  claims.Registered.IssuedAt = now.Unix();
  claims.Registered.Issuer = "Cloud";
  return SignJWT(claims, secret);
}

// Both tokens name the same user and client but differ in type, lifetime and secret, so one cannot
// be used in place of the other.
model::OAuthTokens Service::NewOAuthTokens(const model::User& u, const std::string& client_id,
                                           core::Duration access_ttl, core::Duration refresh_ttl) const {
  model::TarvoCloudClaims claims;
  claims.UserID = u.ID;
  claims.UserName = u.Title;
  claims.ClientID = client_id;
  model::OAuthTokens t;
  t.AccessToken = SignToken(claims, kAccessTokenType, access_ttl, access_secret_);
  t.RefreshToken = SignToken(claims, kRefreshTokenType, refresh_ttl, refresh_secret_);
  return t;
}

// Does not go through SignToken, which would set an expiry; ExpiresAt keeps its default here. The
// token names a domain and no user.
std::string Service::GenerateDomainToken(const model::Domain& d) {
  model::TarvoCloudClaims claims;
  claims.Type = std::string(kDomainTokenType);
  claims.Version = "v2";
  claims.Registered.Issuer = "Cloud";
  core::Time now = clock_.Now();
  claims.CreatedAt = now;
  claims.DomainID = d.ID;
  claims.Registered.IssuedAt = now.Unix();
  return SignJWT(claims, domain_secret_);
}

// Expiry is judged by the injected clock that also stamps new tokens, so a test that moves the
// clock moves both.
core::Result<model::TarvoCloudClaims> Service::Parse(const std::string& token, const JWTKey& key) const {
  return ParseJWT(token, key, clock_.Now());
}

core::Result<model::TarvoCloudClaims> Service::ParseAccessToken(const std::string& token) {
  auto claims = TC_TRY(Parse(token, access_key_));
  // The key already separates the kinds; the type is a second check that still holds if two
  // secrets are configured alike.
  if (claims.Type != kAccessTokenType) return core::errors::New("bad type for access token");
  return claims;
}

core::Result<model::TarvoCloudClaims> Service::ParseRefreshToken(const std::string& token) {
  auto claims = TC_TRY(Parse(token, refresh_key_));
  if (claims.Type != kRefreshTokenType) return core::errors::New("bad type for refresh token");
  return claims;
}

core::Result<model::TarvoCloudClaims> Service::ParseDomainToken(const std::string& token) {
  auto claims = TC_TRY(Parse(token, domain_key_));
  // A token without a type is accepted too; one that names another type is refused.
  if (!claims.Type.empty() && claims.Type != kDomainTokenType) return core::errors::New("bad type for domain token");
  return claims;
}

core::Result<model::TarvoCloudClaims> Service::ParseDeviceToken(const std::string& token) {
  auto claims = TC_TRY(Parse(token, device_key_));
  if (claims.Type != kDeviceTokenType) return core::errors::New("bad type for device token");
  return claims;
}

// Reads the session's client, user and expiry back out of the signed token, so the stored session
// cannot disagree with what the token says. The type is not looked at, since both callers pass a
// refresh token they have just signed.
core::Result<model::UserSession> Service::NewUserSession(const std::string& refresh_token,
                                                         const std::string& client_address) const {
  auto claims = TC_TRY(Parse(refresh_token, refresh_key_));
  model::UserSession s;
  s.IP = client_address;
  s.ClientID = claims.ClientID;
  s.RefreshToken = refresh_token;
  s.UserID = claims.UserID;
  s.ExpiresAt = core::Time::Unix(claims.Registered.ExpiresAt);
  return s;
}

// Returns the tokens together with an optional error. A suspicious activity finding does not stop
// the login: the pair is issued and the finding travels beside it, so a caller must look at both.
core::Result<model::IssuedTokens> Service::GenerateTokens(model::DBContext& c, const model::User& u,
                                                          const std::string& client_id,
                                                          const std::string& client_address) {
  // Whichever way a blocked account proved who it is, it gets no new pair.
  if (u.IsBlocked) return BlockedUser(c);
  model::OAuthTokens tokens = NewOAuthTokens(u, client_id, access_ttl_, refresh_ttl_);
  auto session = NewUserSession(tokens.RefreshToken, client_address);
  if (!session.ok()) {
    c.Log()
        .With("error", session.error().Message())
        .Error("Currently created refresh token must be parsed without errors");
    // Failing to parse a token signed a moment ago means signing and parsing disagree. That is a
    // broken program and not bad input, so there is no error for the client.
    core::Panic("Currently created refresh token must be parsed without errors");
  }
  if (auto* m = c.Services().Metrics()) m->CountUserSessionCreated();
  core::Error err = c.Services().SessionService()->CreateSession(c, *session);
  // Other failures to store the session become a server error and the signed pair is dropped.
  if (err && err != helper::ErrSuspiciousActivityDetected) return util::NewServerError(err);
  return model::IssuedTokens{std::move(tokens), err};
}

// The answer is remembered per user and client, so it may be older than this call. Code that ends
// a session has to use the same SessionMemoKey to reach the remembered entry.
core::Result<bool> Service::SessionActive(model::DBContext& c, const model::TarvoCloudClaims& claims) const {
  auto sessions = c.Services().SessionService();
  auto outcome = c.Services().CacheService()->Memoize(
      user::SessionMemoKey(claims.UserID, claims.ClientID), [&]() -> util::memoize::Outcome {
        auto active = sessions->IsSessionActive(c, claims.ClientID, claims.UserID);
        if (!active.ok()) return {std::any(false), active.error()};
        return {std::any(*active), nullptr};
      });
  if (outcome.err) return outcome.err;
  // The pointer form of any_cast yields null for a value of another type instead of throwing, and
  // that counts as not active.
  const bool* active = std::any_cast<bool>(&outcome.value);
  return active != nullptr && *active;
}

// A bad token, a finished session and a missing user all answer 401. Failures of the session check
// or the user lookup themselves pass through unchanged, so an outage does not look like a logout.
core::Result<model::User> Service::GetUserByAccessToken(model::DBContext& c, const std::string& token) {
  (void)c.GetTx();
  // Parses through the locator and not through this object, so an auth service substituted there
  // is the one asked.
  auto claims = c.Services().AuthService()->ParseAccessToken(token);
  if (!claims.ok()) {
    c.Log().With("error", claims.error().Message()).Error("invalid access token");
    return NotAuthenticated(c, claims.error().Message());
  }
  if (!TC_TRY(SessionActive(c, *claims))) return NotAuthenticated(c, "session is finished");
  auto u = TC_TRY(c.Services().UserService()->GetUserByID(c, claims->UserID));
  if (!u) return NotAuthenticated(c, "user not found");
  return *u;
}

// Differs from the access token's lookup in its errors: a parse error is returned as it is, and a
// finished session answers 403 instead of 401.
core::Result<model::User> Service::GetUserByRefreshToken(model::DBContext& c, const std::string& token) {
  (void)c.GetTx();
  auto claims = TC_TRY(c.Services().AuthService()->ParseRefreshToken(token));
  if (!TC_TRY(SessionActive(c, claims)))
    return util::AsError(std::make_shared<util::Error>("session is finished", "client activity is forbidden", 403));
  auto u = TC_TRY(c.Services().UserService()->GetUserByID(c, claims.UserID));
  if (!u) return util::AsError(util::NewNotAuthenticatedError());
  return *u;
}

// Trades a refresh token for a new pair, once. If A is renewed to B, the session then belongs to
// B, and a second try with A finds no session and is refused.
core::Result<model::OAuthTokens> Service::RenewTokensByRefreshToken(model::DBContext& c,
                                                                    const std::string& refresh_token,
                                                                    const model::User& u,
                                                                    const std::string& client_address) {
  auto claims = ParseRefreshToken(refresh_token);
  // The parse error is dropped on purpose, so the reply does not tell which check the token
  // failed.
  if (!claims.ok()) return RenewalRefused();
  if (u.IsBlocked) return BlockedUser(c);
  // The client id comes from the old token, so the renewed session stays with the same client.
  model::OAuthTokens tokens = NewOAuthTokens(u, claims->ClientID, access_ttl_, refresh_ttl_);
  auto session = NewUserSession(tokens.RefreshToken, client_address);
  if (!session.ok()) {
    c.Log()
        .With("error", session.error().Message())
        .Error("Already parsed refresh token must be parsed without errors");
    core::Panic("Already parsed refresh token must be parsed without errors");
  }
  if (auto* m = c.Services().Metrics()) m->CountUserSessionCreated();
  // Tells ReplaceSession which session to replace, so it has to be set before that call.
  session->OldRefreshToken = refresh_token;
  core::Error err = c.Services().SessionService()->ReplaceSession(c, *session);
  if (err == user::ErrNoSuchSession) return RenewalRefused();
  if (err) return err;
  return tokens;
}

// Parses and loads the user before renewing, so a token that does not parse returns its parse
// error here and not the uniform refusal of RenewTokensByRefreshToken.
core::Result<model::OAuthTokens> Service::RenewTokenByRefreshTokenFrom(model::DBContext& c,
                                                                       const std::string& refresh_token,
                                                                       const std::string& client_address) {
  TC_TRY(ParseRefreshToken(refresh_token));
  auto u = TC_TRY(GetUserByRefreshToken(c, refresh_token));
  return RenewTokensByRefreshToken(c, refresh_token, u, client_address);
}

core::Result<model::OAuthTokens> Service::RenewTokenByRefreshToken(model::DBContext& c,
                                                                   const std::string& refresh_token,
                                                                   const model::TokenRefreshRequest& p) {
  return RenewTokenByRefreshTokenFrom(c, refresh_token, ClientIP(p.RemoteAddr));
}

// Returns a function that puts the old lifetime back. It holds a plain pointer to the service,
// which must outlive it. Nested replacements have to be undone in reverse order: after 60 to 10 to
// 5, running the first undo last ends at 60 again.
std::function<void()> Service::ReplaceAccessTokenTTLWith(core::Duration ttl) {
  auto kept = std::exchange(access_ttl_, ttl);
  return [this, kept] { access_ttl_ = kept; };
}

// Affects pairs signed from now on; a token already issued carries its own expiry.
std::function<void()> Service::ReplaceRefreshTokenTTLWith(core::Duration ttl) {
  auto kept = std::exchange(refresh_ttl_, ttl);
  return [this, kept] { refresh_ttl_ = kept; };
}

// The returned function shares ownership of the old verifier, which therefore stays alive while it
// is replaced.
std::function<void()> Service::ReplaceTokenVerifier(std::shared_ptr<model::TokenIDVerifier> v) {
  auto kept = std::exchange(verifier_, std::move(v));
  return [this, kept] { verifier_ = kept; };
}

core::Result<model::AuthUserInfo> Service::GetUserInfoByCustomerID(const std::string& customer_id) {
  return CustomerInfo(customer_id, customer_mail_domain_);
}

// Goes through the replaceable processor, so ReplaceSAMLProcessor takes effect from the next call.
core::Result<model::AuthUserInfo> Service::GetUserInfoBySAML(const model::SAMLLoginParams& p) {
  return saml_->ProcessSAMLResponse(p.SAMLResponse);
}

std::function<void()> Service::ReplaceSAMLProcessor(std::shared_ptr<SAMLProcessor> p) {
  auto kept = std::exchange(saml_, std::move(p));
  return [this, kept] { saml_ = kept; };
}

// ---- outside identities: forwarded to the substitutable verifier and code reader ----

core::Result<model::AuthUserInfo> Service::VerifyAppleAccessToken(const model::AppleMobileLoginIOSParams& p) {
  return verifier_->VerifyAppleAccessToken(p);
}
core::Result<model::AuthUserInfo> Service::VerifyFbAccessToken(const model::FbMobileLoginParams& p) {
  return verifier_->VerifyFbAccessToken(p);
}
core::Result<model::GoogleTokenInfo> Service::VerifyGoogleIDToken(const model::GoogleMobileLoginParams& p) {
  return verifier_->VerifyGoogleIDToken(p);
}
core::Result<model::AuthUserInfo> Service::VerifyVkAccessToken(const model::VkMobileLoginParams& p) {
  return verifier_->VerifyVkAccessToken(p);
}
core::Result<model::AuthAzureUserInfo> Service::GetUserInfoFromAzureByCode(model::DBContext& c,
                                                                           const std::string& code) {
  return user_info_->GetUserInfoFromAzureByCode(c, code);
}
core::Result<model::AuthUserInfo> Service::GetUserInfoFromFacebookByCode(model::DBContext& c, const std::string& code) {
  return user_info_->GetUserInfoFromFacebookByCode(c, code);
}
core::Result<model::AuthUserInfo> Service::GetUserInfoFromVkByCode(model::DBContext& c, const std::string& code) {
  return user_info_->GetUserInfoFromVkByCode(c, code);
}
// Unlike its neighbours this reads the provider settings directly, so replacing the verifier does
// not change it.
core::Result<model::AuthUserInfo> Service::GetUserInfoByGoogleToken(model::DBContext& c,
                                                                    const model::OAuth2Token& token) {
  auto info = GoogleUserInfo(*providers_, token, clock_.Now());
  if (info.ok()) c.Log().With("info", json::Marshal(*info)).Debug("GetUserInfoByGoogleToken");
  return info;
}

}  // namespace local_tarvocloud::service::auth
