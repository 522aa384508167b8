// Sign-in by e-mail and by the mobile apps' outside tokens, renewal of the token pair and
// token introspection, with the about and echo routes of the client API.
#include <string>

#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/model/signin_fields.h"
#include "local-tarvocloud/service/helper/auth_reply.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/provider_error.h"
#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "platform/dyn/fields.h"
#include "platform/http/budget.h"
#include "platform/http/middleware.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace local_tarvocloud::handler::rest {

namespace {

using service::helper::ErrSuspiciousActivityDetected;

struct aboutInfo {
  std::string PlanKey, BuildNumber, BranchName, RevisionNumber;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("planKey", &aboutInfo::PlanKey), dyn::F("buildNumber", &aboutInfo::BuildNumber),
                           dyn::F("branchName", &aboutInfo::BranchName),
                           dyn::F("revisionNumber", &aboutInfo::RevisionNumber));
  }
};

struct introspectionParams {
  std::string Token;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("token", &introspectionParams::Token, dyn::kRequired, {}, "token"));
  }
};

struct introspectResponse {
  bool Active = true;
  model::CommonClaims Claims;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("active", &introspectResponse::Active),
                           dyn::F("", &introspectResponse::Claims, dyn::kInline));
  }
};

struct introspectionBody {
  service::helper::CommonResponseFields Common;
  introspectResponse ResultObject;
  int HTTPStatus() const { return Common.HTTPStatus(); }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &introspectionBody::Common, dyn::kInline),
                           dyn::F("resultObject", &introspectionBody::ResultObject));
  }
};
struct introspectionResponse {
  introspectionBody Body;
  const introspectionBody& ResponseBody() const { return Body; }
};

core::Error keyed(int status, const std::string& key, const std::string& description) {
  return util::AsError(std::make_shared<util::Error>(key, description, status));
}
// An outside token or a SAML response refused: its text is key and description. A call to
// the provider that failed is logged (secrets masked) and shown as a fixed text.
core::Error refused(TVCContext& c, const core::Error& err) {
  if (core::errors::As<util::ProviderCallError>(err)) c.Log().WithError(err).Error("identity provider call failed");
  core::Error shown = util::PublicProviderError(err);
  return keyed(403, shown.Message(), shown.Message());
}

// The request as it came: head and body in the wire form, secrets masked as in every dump
// (the reply may pass through proxies and logs the caller does not control).
void echo(http::Context& c, const logging::Logger& log) {
  http::Request& r = c.Request();
  auto body = io::ReadAll(*r.body);
  if (!body.ok() && core::errors::Is(body.error(), http::ErrBodyTooLarge))
    return c.String(http::StatusRequestEntityTooLarge, "request body too large");
  if (!body.ok() && core::errors::Is(body.error(), http::ErrBodyBudget))
    return c.String(http::StatusServiceUnavailable, "service unavailable");
  // Why the body broke off is ours (a reset, a time-out): logged, never echoed.
  if (!body.ok()) {
    log.WithError(body.error())
        .With("target", http::MaskTarget(r.request_uri.empty() ? r.url.RequestURI() : r.request_uri))
        .Warn("echo: request body not readable");
    return c.String(500, "request body not readable");
  }
  std::string out = http::DumpRequestMasked(r);
  out += *body;
  c.String(200, out);
}

// New tokens for a user who proved who they are, in a transaction of their own, answered
// once it committed; a suspicious sign-in still gets them, with the warning.
void issueTokens(TVCContext& c, const model::User& u, const std::string& client_id) {
  c.Log().With("userId", u.ID).With("email", u.Email).Debug("User logged in");
  model::OAuthTokens t;
  core::Error warning;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    auto issued = TC_TRY(c.Services().AuthService()->GenerateTokens(c, u, client_id, util::GetClientIP(*c.Engine())));
    t = issued.Tokens;
    warning = issued.Warning;
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(service::helper::NewAuthTokensResponse(t, u, warning));
}

Handler loginByEmail(std::shared_ptr<shared::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](TVCContext& c) {
    model::EmailPasswordBody b;
    if (core::Error err = service::helper::Bind(c, b)) return c.ResponseJSONError(BindError(err));
    // Keyed as accounts are looked up: another spelling of one address is the same address.
    auto allowed = limiter->Allowed(core::Sprintf("login:%s", util::NormalEmail(b.Email)),
                                    util::GetClientIP(*c.Engine()), c.Log());
    if (!allowed.ok() || !*allowed)
      return c.ResponseJSONError(
          keyed(429, "rate.limit.exceeded", "rate limit exceeded for your request. try again later"));
    model::User u;
    core::Error err = DoInTx(c, [&]() -> core::Error {
      u = TC_TRY(c.Services().UserService()->CheckPassword(c, b.Email, b.Password, std::nullopt));
      return nullptr;
    });
    if (err) return c.ResponseJSONError(err);
    issueTokens(c, u, b.WithClientID.ClientID);
  };
}

// The user of an outside identity, found or created in its own transaction.
core::Result<model::User> userByInfo(TVCContext& c, const model::AuthUserInfo& info) {
  model::User u;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    u = TC_TRY(c.Services().UserService()->GetOrCreateByInfo(c, info));
    return nullptr;
  });
  // A refusal (an identity no account can be made of) keeps its key; the rest is a fault.
  if (const auto* e = util::AsAppError(err); e && e->HTTPStatus < 500) return err;
  if (err) return util::NewServerError(err);
  return u;
}

void vkLoginMobile(TVCContext& c) {
  model::VkMobileLoginParams p;
  if (core::Error err = service::helper::Bind(c, p.Body)) return c.ResponseJSONError(BindError(err));
  auto info = c.Services().AuthService()->VerifyVkAccessToken(p);
  if (!info.ok()) return c.ResponseJSONError(refused(c, info.error()));
  auto cant = keyed(400, "error.cant.create.user.from.mobile", "user is not found from mobile");
  auto u = userByInfo(c, *info);
  if (!u.ok()) {
    // The claimed address belongs to another account: it names no user here.
    bool taken = false;
    (void)DoInTx(c, [&]() -> core::Error {
      auto other = c.Services().UserService()->GetUserByEmail(c, info->Email);
      taken = other.ok() && *other;
      return nullptr;
    });
    return c.ResponseJSONError(taken ? cant : u.error());
  }
  if (u->ID == 0) return c.ResponseJSONError(cant);
  issueTokens(c, *u, p.Body.WithClientID.ClientID);
}

void fbLoginMobile(TVCContext& c) {
  model::FbMobileLoginParams p;
  if (core::Error err = service::helper::Bind(c, p.Body)) return c.ResponseJSONError(BindError(err));
  auto info = c.Services().AuthService()->VerifyFbAccessToken(p);
  if (!info.ok()) return c.ResponseJSONError(refused(c, info.error()));
  info->Locale = p.Body.WithLocale.Locale;
  auto u = userByInfo(c, *info);
  if (!u.ok()) return c.ResponseJSONError(u.error());
  issueTokens(c, *u, p.Body.WithClientID.ClientID);
}

void googleLoginMobile(TVCContext& c) {
  model::GoogleMobileLoginParams p;
  if (core::Error err = service::helper::Bind(c, p.Body)) return c.ResponseJSONError(BindError(err));
  auto token = c.Services().AuthService()->VerifyGoogleIDToken(p);
  if (!token.ok()) return c.ResponseJSONError(refused(c, token.error()));
  model::AuthUserInfo info;
  info.GoogleID = token->UserID;
  info.Email = token->Email;
  info.Locale = p.Body.WithLocale.Locale;
  auto u = userByInfo(c, info);
  if (!u.ok()) return c.ResponseJSONError(u.error());
  issueTokens(c, *u, p.Body.WithClientID.ClientID);
}

// The cookie of a token the portal's page picks up at once: ten seconds, every path, the
// cloud's host, only over TLS, readable by the page's script.
std::string tokenCookie(const std::string& name, const std::string& value, const std::string& host) {
  return name + "=" + value + "; Path=/; Domain=" + host + "; Max-Age=10; Secure";
}

Handler loginBySAML(const Middleware& mw) {
  // A cookie domain names a host, never a port.
  std::string host = mw.CloudDomain;
  if (auto hp = net::SplitHostPort(host); hp.ok()) host = hp->first;
  return [create = mw.VsaasCreateObjects, base = mw.CloudBasePath, domain = mw.CloudDomain, host](TVCContext& c) {
    auto field = c.Engine()->GetPostForm("SAMLResponse");
    c.Log().Debug("LoginBySAML");
    if (!field.ok() || !*field)
      return c.ResponseJSONError(keyed(400, "SAMLResponse not found", "SAMLResponse not found"));
    model::SAMLLoginParams p{std::string(core::strings::TrimSpace(**field))};
    auto info = c.Services().AuthService()->GetUserInfoBySAML(p);
    if (!info.ok()) return c.ResponseJSONError(refused(c, info.error()));
    if (!info->VSAASCustomerID)
      return c.ResponseJSONError(keyed(401, "errors.customer_id.not.retrieved.from.request.params",
                                       "customer_id not retrieved from request params"));
    model::User user;
    model::Domain d;
    core::Error err = DoInTx(c, [&]() -> core::Error {
      std::tie(user, d) = TC_TRY(create(c, *info));
      return nullptr;
    });
    if (err && err.Message().starts_with("domain not found for customer")) return c.Engine()->Redirect(302, base);
    if (err) return c.ResponseJSONError(err);
    model::OAuthTokens t;
    err = DoInTx(c, [&]() -> core::Error {
      t = TC_TRY(c.Services().AuthService()->GenerateTokens(c, user, "saml-" + d.Name + util::RandomID(),
                                                            util::GetClientIP(*c.Engine())))
              .Tokens;
      return nullptr;
    });
    if (err) return c.ResponseJSONError(err);
    c.Log().With("cloudBasePath", base).With("cloudDomain", domain).Debug("User authenticated, redirecting");
    auto& h = c.Engine()->Writer().Header();
    h.Add("Set-Cookie", tokenCookie("accessToken", t.AccessToken, host));
    h.Add("Set-Cookie", tokenCookie("refreshToken", t.RefreshToken, host));
    c.Engine()->Redirect(302, base);
  };
}

void refreshAccessToken(TVCContext& c) {
  std::string token = c.GetAuthToken();
  const model::User& u = c.GetUserFromContext();
  model::OAuthTokens t;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    t = TC_TRY(c.Services().AuthService()->RenewTokensByRefreshToken(c, token, u, util::GetClientIP(*c.Engine())));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(service::helper::NewAuthTokensResponse(t, u, nullptr));
}

void introspect(TVCContext& c) {
  introspectionParams p;
  if (core::Error err = service::helper::Bind(c, p)) return c.ResponseJSONError(BindError(err));
  model::CommonClaims claims;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    claims = TC_TRY(c.Services().AuthService()->IntrospectJWT(c, p.Token));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  introspectionResponse r;
  r.Body.Common.FillCommonFields(200);
  r.Body.ResultObject.Claims = std::move(claims);
  c.JSONResponseOk(r);
}

}  // namespace

void addAuthRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg) {
  const auto& v = cfg.Version();
  aboutInfo about{v.PlanKey, v.BuildNumber, v.BranchName, v.RevisionNumber};
  g.GET("/about", mw.Route({mw.AboutRateLimit, [about](TVCContext& c) { c.ResponseJSONSuccess(about); }}));
  // The echo holds the whole body in memory, up to the bound of the routes without a token.
  const logging::Logger* backend = s.LogMap().BackendLogs();
  g.Any("/test", {http::BodyLimit(kOpenBodyLimit),
                  [log = backend ? *backend : logging::Logger()](http::Context& c) { echo(c, log); }});
  g.POST("/users/login", mw.Open({loginByEmail(mw.SignInLimiter)}));
  g.POST("/auth/tokens", mw.Route({mw.UserAuthWithRefreshToken, mw.UserRateLimit, refreshAccessToken}));
  g.POST("/auth/introspect", mw.Open({introspect}));
  // Exactly "test": another spelling of the mode is not the test mode.
  if (cfg.App().VSAASMode || cfg.App().Mode == "test") g.POST("/users/loginBySAML", mw.Open({loginBySAML(mw)}));
  if (!cfg.App().VSAASMode) {
    g.POST("/users/vkLogin", mw.Open({vkLoginMobile}));
    g.POST("/users/fbLogin", mw.Open({fbLoginMobile}));
    g.POST("/users/googleLogin", mw.Open({googleLoginMobile}));
  }
}

}  // namespace local_tarvocloud::handler::rest
