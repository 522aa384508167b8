// Sign-in with an identity of an outside provider, from the web client and the mobile apps.
// Every failure after the client address is known writes a login record.
#include "local-tarvocloud/handler/backend/restapi/operations_auth.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/provider_error.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::handler::v3 {

namespace {

namespace auth = restapi::auth;
namespace models = backend::models;

// The error's text travels in Key while Description stays a constant, so whatever is passed here
// reaches the client word for word. Callers hand in an error that has already been through
// PublicProviderError.
models::Error Forbidden(const core::Error& err) { return {.Description = "Forbidden", .Key = err.Message()}; }

// A provider step's failure as the reply and the login record may show it: a verdict as its
// key, a call that failed as a fixed text, its cause (secrets masked) in the log.
core::Error Shown(model::TVCContext& c, const core::Error& err) {
  // Only a ProviderCallError is logged here; a verdict passes through silently. The log line takes
  // the original err because the returned error no longer carries the cause. Callers must use the
  // returned error for both the login record and the reply.
  if (core::errors::As<util::ProviderCallError>(err)) c.Log().WithError(err).Error("identity provider call failed");
  return util::PublicProviderError(err);
}
// The code is a field of the reply body, set by the caller: the VK handlers pass 403 and the Apple
// one 401.
models::RequestError Coded(int64_t code, const core::Error& err) { return {.Code = code, .Message = err.Message()}; }

// The steps after the provider's: the user (found, created or refused), the token pair and
// the login record with its outcome.
template <class OK>
Responder SignIn(model::TVCContext& c, ::openapi::ServerRequest* r, const std::string& ip,
                 const core::Result<model::User>& user, const std::string& client_id, std::unique_ptr<OK> ok) {
  // The user lookup has already run by now, since callers pass its result as an argument. A
  // refusal is recorded with a null user because there is no account to name, and no tokens are
  // requested.
  if (!user.ok()) {
    sendAuditUserLogin(c, user.error(), nullptr, ip);
    return ErrorResponse(c, user.error());
  }
  auto tokens = GetTokenForLoginIn(c.Services(), r, *user, client_id);
  // One call records both outcomes: an empty error means success, otherwise the token error is
  // stored. It must stay above the early return below, or a failed token request would leave no
  // record. The user is known at this point, so even that failure is tied to the account.
  sendAuditUserLogin(c, tokens.ok() ? core::Error() : tokens.error(), &*user, ip);
  if (!tokens.ok()) return ErrorResponse(c, tokens.error());
  // The response object is consumed here. It is built by the handler before the outcome is known
  // and is simply destroyed on the failure paths.
  return WithPayload(std::move(ok), models::AuthTokensResponse{.AccessToken = tokens->AccessToken,
                                                               .NeedOTPCheck = false,
                                                               .RefreshToken = tokens->RefreshToken});
}

// The web operations find or create the user in one transaction of their own.
core::Result<model::User> FindOrCreate(model::TVCContext& c, const model::AuthUserInfo& info) {
  // Declared outside the callback because the callback can hand back only an error; the found or
  // created user leaves through this captured variable.
  model::User user;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto got = c.Services().UserService()->GetOrCreateByInfo(c, info);
    if (!got.ok()) return got.error();
    // Reached only when the lookup succeeded, so user is still default-constructed whenever an
    // error is returned and must not be read then.
    user = std::move(*got);
    return nullptr;
  });
  if (err) return err;
  return user;
}

// Here the client already holds the Google tokens, so no code is exchanged: the token is rebuilt
// from the body and used to ask for the user's details. The body is a plain value in these
// parameters, hence no presence check.
Responder googleLogin(model::Services& services, auth::GoogleLoginParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-GoogleLoginHandler");
  std::string ip = ClientIP(p.HTTPRequest);
  const auto& b = p.Body;
  // The lifetime arrives as text in seconds and gets a unit for the duration parser: "3599"
  // becomes "3599s". Text that does not parse ends the request as a bad request before the
  // provider is contacted.
  auto expires_in = core::Duration::Parse(b.ExpiresIn + "s");
  if (!expires_in.ok()) {
    sendAuditUserLogin(*c, expires_in.error(), nullptr, ip);
    return WithPayload(auth::NewGoogleLoginBadRequest(),
                       models::Error{.Description = "Bad Request", .Key = expires_in.error().Message()});
  }
  // The relative lifetime becomes an absolute expiry by the server's clock: 3599 seconds received
  // at 12:00:00 gives 12:59:59.
  model::OAuth2Token token{b.AccessToken, b.TokenType, b.RefreshToken, core::Now().Add(*expires_in)};
  auto info = c->Services().AuthService()->GetUserInfoByGoogleToken(*c, token);
  if (!info.ok()) {
    core::Error shown = Shown(*c, info.error());
    sendAuditUserLogin(*c, shown, nullptr, ip);
    return WithPayload(auth::NewGoogleLoginUnauthorized(), Forbidden(shown));
  }
  // The locale comes from the request, not the provider, and has to be set before FindOrCreate
  // receives info.
  info->Locale = b.Locale;
  return SignIn(*c, p.HTTPRequest, ip, FindOrCreate(*c, *info), b.ClientID, auth::NewGoogleLoginOK());
}

// VK and Facebook from the web: an authorization code exchanged at the provider.
template <class Params, class Unauthorized, class OK>
Responder CodeLogin(model::Services& services, Params& p, std::string_view tag,
                    core::Result<model::AuthUserInfo> (model::AuthService::*exchange)(model::DBContext&,
                                                                                      const std::string&),
                    const std::function<Responder(const core::Error&)>& refused, std::unique_ptr<OK> ok) {
  // The shared flow takes what differs between providers as arguments: the log tag, the exchange
  // method, the refusal reply and the success reply. A refusal goes through the callback because
  // VK answers with a coded error and Facebook with a described one.
  auto c = CreateContext(services, p.HTTPRequest, tag);
  std::string ip = ClientIP(p.HTTPRequest);
  if (!p.Body) return ErrorResponse(*c, core::errors::New("body is required"));
  const auto& b = *p.Body;
  // exchange is a pointer to a member of AuthService. The outer parentheses are required, as a
  // call binds tighter than the .* operator.
  auto info = ((*c->Services().AuthService()).*exchange)(*c, b.Code);
  if (!info.ok()) {
    core::Error shown = Shown(*c, info.error());
    sendAuditUserLogin(*c, shown, nullptr, ip);
    return refused(shown);
  }
  info->Locale = b.Locale;
  // FindOrCreate finishes before SignIn starts, and its temporary result lives until SignIn
  // returns, so passing it by reference is sound. ok is moved only on this path; the refusal path
  // leaves it unused.
  return SignIn(*c, p.HTTPRequest, ip, FindOrCreate(*c, *info), b.ClientID, std::move(ok));
}

Responder VKLogin(model::Services& services, auth::VKLoginParams p) {
  return CodeLogin<auth::VKLoginParams, auth::VKLoginUnauthorized>(
      services, p, "tvc-VkLoginHandler", &model::AuthService::GetUserInfoFromVkByCode,
      [](const core::Error& e) { return WithPayload(auth::NewVKLoginUnauthorized(), Coded(403, e)); },
      auth::NewVKLoginOK());
}

Responder facebookLogin(model::Services& services, auth::FacebookLoginParams p) {
  return CodeLogin<auth::FacebookLoginParams, auth::FacebookLoginUnauthorized>(
      services, p, "tvc-FacebookLoginHandler", &model::AuthService::GetUserInfoFromFacebookByCode,
      [](const core::Error& e) { return WithPayload(auth::NewFacebookLoginUnauthorized(), Forbidden(e)); },
      auth::NewFacebookLoginOK());
}

Responder azureLogin(model::Services& services, auth::AzureLoginParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-AzureLoginHandler");
  std::string ip = ClientIP(p.HTTPRequest);
  if (!p.Body) return ErrorResponse(*c, core::errors::New("body is required"));
  const auto& b = *p.Body;
  auto info = c->Services().AuthService()->GetUserInfoFromAzureByCode(*c, b.Code);
  if (!info.ok()) {
    core::Error shown = Shown(*c, info.error());
    sendAuditUserLogin(*c, shown, nullptr, ip);
    // The layout is the reverse of Forbidden: the message is in Description and Key is a fixed
    // code, the same one used below for an unknown user.
    return WithPayload(auth::NewAzureLoginUnauthorized(),
                       models::Error{.Description = shown.Message(), .Key = "user.unauthorized"});
  }
  // Azure AD signs in existing accounts only.
  std::optional<model::User> found;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // The provider's UniqueName serves as the email address to look up. The call has three
    // outcomes: an error, an empty optional when no account matches, or the user.
    auto got = c->Services().UserService()->GetUserByEmail(*c, info->UniqueName);
    if (!got.ok()) return got.error();
    found = std::move(*got);
    return nullptr;
  });
  if (err) {
    sendAuditUserLogin(*c, err, nullptr, ip);
    return ErrorResponse(*c, err);
  }
  // An empty result is not an error from the lookup, so it needs its own check, record and reply.
  // Without it, dereferencing found below would be undefined behaviour.
  if (!found) {
    sendAuditUserLogin(*c, core::errors::New("user is not in database"), nullptr, ip);
    return WithPayload(auth::NewAzureLoginUnauthorized(),
                       models::Error{.Description = "User is not in database", .Key = "user.unauthorized"});
  }
  return SignIn(*c, p.HTTPRequest, ip, *found, b.ClientID, auth::NewAzureLoginOK());
}

// No account holds the VK id while another one holds the claimed address.
core::Result<bool> ClaimTaken(model::TVCContext& c, const model::AuthUserInfo& info) {
  // Example: a known VK id gives false whatever the address; an unknown id with an address already
  // in use gives true; an unknown id with a free address gives false.
  bool taken = false;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto users = c.Services().UserService();
    // A missing or empty id identifies nobody, so the decision then rests on the address alone.
    if (info.VkID && !info.VkID->empty()) {
      auto by_id = users->GetUserByVkID(c, *info.VkID);
      if (!by_id.ok()) return by_id.error();
      // The VK id alone settles who this is. Returning early leaves taken false, so a returning
      // user is not refused because the address sent along belongs to an account.
      if (*by_id) return nullptr;
    }
    auto by_email = users->GetUserByEmail(c, info.Email);
    if (!by_email.ok()) return by_email.error();
    taken = by_email->has_value();
    return nullptr;
  });
  // A failed lookup is reported as an error with status 500 and must not be read as "not taken",
  // which would let the sign-in continue.
  if (err) return NewAppError(err.Message(), "server error occurred", 500);
  return taken;
}

Responder VKLoginMobile(model::Services& services, auth::VKLoginMobileParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-VkLoginMobileHandler");
  std::string ip = ClientIP(p.HTTPRequest);
  if (!p.Body) return ErrorResponse(*c, core::errors::New("body is required"));
  const auto& b = *p.Body;
  model::VkMobileLoginParams params;
  params.Body.AccessToken = b.AccessToken;
  params.Body.Email = b.Email;
  params.Body.WithClientID.ClientID = b.ClientID;
  params.Body.WithLocale.Locale = b.Locale;
  auto info = c->Services().AuthService()->VerifyVkAccessToken(params);
  if (!info.ok()) {
    core::Error shown = Shown(*c, info.error());
    sendAuditUserLogin(*c, shown, nullptr, ip);
    return WithPayload(auth::NewVKLoginMobileUnauthorized(), Coded(403, shown));
  }
  // Overwrites whatever address the verification step returned, so from here on info.Email is what
  // the app sent.
  info->Email = b.Email;
  info->Locale = b.Locale;
  // The address is the app's claim, not VK's: it may name a new account, never find or take
  // over one.
  info->EmailUnverified = true;
  // This has to run before getUserByAuthInfo, and after Email is set, because it checks exactly
  // that address.
  core::Result<bool> taken = ClaimTaken(*c, *info);
  // The order of the two tests matters: *taken may be read only once ok() has held. Both cases
  // leave through the same record and reply, differing only in the error chosen below.
  if (!taken.ok() || *taken) {
    core::Error err = taken.ok() ? CantCreateUserFromMobile() : taken.error();
    sendAuditUserLogin(*c, err, nullptr, ip);
    return ErrorResponse(*c, err);
  }
  return SignIn(*c, p.HTTPRequest, ip, getUserByAuthInfo(*c, *info), b.ClientID, auth::NewVKLoginMobileOK());
}

Responder FBLoginMobile(model::Services& services, auth::FBLoginMobileParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-FBLoginMobileHandler");
  std::string ip = ClientIP(p.HTTPRequest);
  if (!p.Body) return ErrorResponse(*c, core::errors::New("body is required"));
  const auto& b = *p.Body;
  model::FbMobileLoginParams params;
  params.Body.AccessToken = b.AccessToken;
  params.Body.WithClientID.ClientID = b.ClientID;
  params.Body.WithLocale.Locale = b.Locale;
  auto info = c->Services().AuthService()->VerifyFbAccessToken(params);
  if (!info.ok()) {
    core::Error shown = Shown(*c, info.error());
    sendAuditUserLogin(*c, shown, nullptr, ip);
    return WithPayload(auth::NewFBLoginMobileUnauthorized(), Forbidden(shown));
  }
  // Only the locale is taken from the body here; the address is left as the verification step
  // returned it, so ClaimTaken is not needed as it is for VK.
  info->Locale = b.Locale;
  return SignIn(*c, p.HTTPRequest, ip, getUserByAuthInfo(*c, *info), b.ClientID, auth::NewFBLoginMobileOK());
}

Responder googleLoginMobile(model::Services& services, auth::GoogleLoginMobileParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-GoogleLoginMobileHandler");
  std::string ip = ClientIP(p.HTTPRequest);
  if (!p.Body) return ErrorResponse(*c, core::errors::New("body is required"));
  const auto& b = *p.Body;
  // The two tokens stay out of the log.
  c->Log()
      .With("googleLoginMobileParams", "{clientID:" + b.ClientID + " locale:" + b.Locale + "}")
      .Debug("tvc-GoogleLoginMobileHandler1");
  model::GoogleMobileLoginParams params;
  params.Body.IDToken = b.IDToken;
  params.Body.AccessToken = b.AccessToken;
  params.Body.WithClientID.ClientID = b.ClientID;
  params.Body.WithLocale.Locale = b.Locale;
  auto token = c->Services().AuthService()->VerifyGoogleIDToken(params);
  if (!token.ok()) {
    // Every failure is logged here, verdicts included, under the handler's own tag. That is why
    // the next line calls PublicProviderError directly: Shown would log a failed provider call a
    // second time.
    c->Log().WithError(token.error()).Error("tvc-GoogleLoginMobileHandler");
    core::Error shown = util::PublicProviderError(token.error());
    sendAuditUserLogin(*c, shown, nullptr, ip);
    return WithPayload(auth::NewGoogleLoginMobileUnauthorized(), Forbidden(shown));
  }
  c->Log()
      .With("tokenInfo", "{userId:" + token->UserID + " email:" + token->Email + " audience:" + token->Audience + "}")
      .Debug("tvc-GoogleLoginMobileHandler1");
  // This verification yields token claims rather than an AuthUserInfo, so one is assembled by
  // hand. Id and address come from the verified token and only the locale from the body; other
  // fields keep their defaults.
  model::AuthUserInfo info;
  info.GoogleID = token->UserID;
  info.Email = token->Email;
  info.Locale = b.Locale;
  return SignIn(*c, p.HTTPRequest, ip, getUserByAuthInfo(*c, info), b.ClientID, auth::NewGoogleLoginMobileOK());
}

Responder appleLoginIOSMobile(model::Services& services, auth::AppleLoginIOSMobileParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-AppleLoginIOSMobileHandler");
  std::string ip = ClientIP(p.HTTPRequest);
  if (!p.Body) return ErrorResponse(*c, core::errors::New("body is required"));
  const auto& b = *p.Body;
  model::AppleMobileLoginIOSParams params;
  params.Code = b.Code;
  params.BundleID = b.BundleID;
  params.WithClientID.ClientID = b.ClientID;
  params.WithLocale.Locale = b.Locale;
  // Apple's flow sends a code together with the app's bundle id, where the other mobile handlers
  // send tokens.
  auto info = c->Services().AuthService()->VerifyAppleAccessToken(params);
  if (!info.ok()) {
    // Logged for any failure, as in the Google mobile handler, so Shown is bypassed here too.
    c->Log().WithError(info.error()).Error("tvc-AppleLoginIOSMobileHandler");
    core::Error shown = util::PublicProviderError(info.error());
    sendAuditUserLogin(*c, shown, nullptr, ip);
    return WithPayload(auth::NewAppleLoginIOSMobileUnauthorized(), Coded(401, shown));
  }
  info->Locale = b.Locale;
  return SignIn(*c, p.HTTPRequest, ip, getUserByAuthInfo(*c, *info), b.ClientID, auth::NewAppleLoginIOSMobileOK());
}

}  // namespace

// The handlers above have internal linkage, so these assignments are how the API reaches them; a
// new one does nothing until it is bound here. Each HandlerFunc type must belong to the same
// operation as the function's parameter type.
void bindSocial(restapi::BackendAPI& api, model::Services& services) {
  api.AuthGoogleLoginHandler = Bind<auth::GoogleLoginHandlerFunc>(services, googleLogin);
  api.AuthVKLoginHandler = Bind<auth::VKLoginHandlerFunc>(services, VKLogin);
  api.AuthFacebookLoginHandler = Bind<auth::FacebookLoginHandlerFunc>(services, facebookLogin);
  api.AuthAzureLoginHandler = Bind<auth::AzureLoginHandlerFunc>(services, azureLogin);
  api.AuthVKLoginMobileHandler = Bind<auth::VKLoginMobileHandlerFunc>(services, VKLoginMobile);
  api.AuthFBLoginMobileHandler = Bind<auth::FBLoginMobileHandlerFunc>(services, FBLoginMobile);
  api.AuthGoogleLoginMobileHandler = Bind<auth::GoogleLoginMobileHandlerFunc>(services, googleLoginMobile);
  api.AuthAppleLoginIOSMobileHandler = Bind<auth::AppleLoginIOSMobileHandlerFunc>(services, appleLoginIOSMobile);
}

}  // namespace local_tarvocloud::handler::v3
