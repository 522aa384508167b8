// Accounts protected by a password: sign-in with an optional one-time code, sign-up,
// confirmation, recovery, reactivation, sign-out, password and phone changes, token renewal.
#include "local-tarvocloud/handler/backend/restapi/operations_auth.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/user/session.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/http/request.h"

namespace local_tarvocloud::handler::v3 {

namespace {

namespace auth = restapi::auth;
namespace models = backend::models;

models::AuthTokensResponse Pair(const model::OAuthTokens& t) {
  return {.AccessToken = t.AccessToken, .NeedOTPCheck = false, .RefreshToken = t.RefreshToken};
}

// The header's value with its first "Bearer " taken out, wherever it stands.
std::string TokenOfHeader(const std::optional<std::string>& header) {
  std::string t = header.value_or("");
  if (size_t at = t.find("Bearer "); at != std::string::npos) t.erase(at, 7);
  return t;
}

// A required body the runtime let through: never expected, answered as a validation failure.
core::Error NoBody() { return NewAppError("body.required", "body is required", 422); }

// Whether the second factor covers the user: such a user gets tokens only through the
// one-time code.
core::Error SecondFactorRequired(model::TVCContext& c, const model::User& u) {
  const auto& a = c.Services().Config().Auth();
  if (!service::user::Need2FA(a.Enable2FA, a.Coverage2FA, u)) return nullptr;
  return core::Error(std::static_pointer_cast<const core::ErrorBase>(
      util::NewHTTPError(&c.GetContext(), 403, "error.otp.check.required", "one-time code check required")));
}

// A single transaction whose closure yields a value.
template <class T, class F>
core::Result<T> InTx(model::TVCContext& c, F&& f) {
  T out{};
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    core::Result<T> r = f();
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return nullptr;
  });
  if (err) return err;
  return out;
}

Responder loginByEmail(model::Services& services, auth::LoginByEmailParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-SingRequest");
  if (!p.Body) return ErrorResponse(*c, NoBody());
  const auto& b = *p.Body;
  std::string ip = ClientIP(p.HTTPRequest);
  // The service runs its own transaction.
  auto done = c->Services().UserService()->Authenticate(*c, b.Email, b.Password, b.ClientID, p.CaptchaCode, ip);
  if (!done.ok()) {
    sendAuditUserLogin(*c, done.error(), nullptr, ip);
    return ErrorResponse(*c, done.error());
  }
  const model::UserAuthenticateEntity& entity = done->Entity;
  const model::User& user = done->User;
  // The second step (otpVerify) completes the sign-in and writes its record.
  if (entity.NeedOTPCheck)
    return WithPayload(auth::NewLoginByEmailOK(), models::AuthTokensResponse{.AccessToken = "", .NeedOTPCheck = true});
  sendAuditUserLogin(*c, nullptr, &user, ip);
  return WithPayload(auth::NewLoginByEmailOK(), Pair(entity.AuthTokens.value_or(model::OAuthTokens{})));
}

Responder otpVerify(model::Services& services, auth::OtpVerifyParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-AuthOtpVerifyHandler");
  std::string ip = ClientIP(p.HTTPRequest);
  std::string email = p.Body.Email.value_or("");
  model::OAuthTokens tokens;
  model::User user;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    auto v = c->Services().UserService()->VerifyOTP(*c, email, p.Body.Otp.value_or(""), p.Body.ClientID, ip);
    tokens = v.Tokens;
    user = v.User;
    // A replaced session of the same client is still a sign-in.
    if (v.Error && core::errors::Is(v.Error, service::helper::ErrSuspiciousActivityDetected)) return nullptr;
    return v.Error;
  });
  if (err) {
    model::AuditMessageParams a;
    a.UserID = user.ID;
    a.Email = email;
    a.IPAddress = ip;
    SendAudit(*c, "audit.otp.verify", err, std::move(a));
    return HTTPErrorResponse(*c, err);
  }
  sendAuditUserLogin(*c, nullptr, &user, ip);
  return WithPayload(auth::NewOtpVerifyOK(), Pair(tokens));
}

Responder otpVerifySignUp(model::Services& services, auth::OtpVerifySignUpParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-AuthOtpVerifySignUpHandler");
  std::string email = p.Body.Email.value_or("");
  core::Error err = c->DoInCurrentContext(
      [&] { return c->Services().UserService()->VerifyOTPSignUP(*c, email, p.Body.Otp.value_or("")); });
  model::AuditMessageParams a;
  a.Email = email;
  SendAudit(*c, "audit.auth.signup", err, std::move(a));
  if (err) return HTTPErrorResponse(*c, err);
  return WithPayload(auth::NewOtpVerifySignUpOK(),
                     models::SignupResponseWithoutOTP{.Description = "confirm.email.required"});
}

Responder otpSend(model::Services& services, auth::OtpSendParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-AuthOtpSendHandler");
  core::Error err =
      c->DoInCurrentContext([&] { return c->Services().UserService()->ResendOTP(*c, p.Body.Email.value_or("")); });
  if (err) return ErrorResponse(*c, err);
  return auth::NewOtpSendOK();
}

Responder otpSendSignup(model::Services& services, auth::OtpSendSignupParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-AuthOtpSendSignupHandler");
  // Temporary users and their codes are not kept in the database: no transaction.
  core::Error err = c->Services().UserService()->ResendOTPTempUser(*c, p.Body.Email.value_or(""));
  if (err) return ErrorResponse(*c, err);
  return auth::NewOtpSendSignupOK();
}

Responder signUpRequest(model::Services& services, auth::SignUpRequestParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-SignRequest");
  if (!p.Body) return ErrorResponse(*c, NoBody());
  const auto& b = *p.Body;
  model::AuditMessageParams a;
  a.Email = b.Email;
  auto signed_up = InTx<model::UserSignUpResponseEntity>(*c, [&] {
    return c->Services().UserService()->RegisterTempUser(*c, b.Email, b.Password, b.ClientID, b.Locale, b.PhoneNumber,
                                                         p.CaptchaCode);
  });
  if (!signed_up.ok()) {
    SendAudit(*c, "audit.auth.signup", signed_up.error(), std::move(a));
    return ErrorResponse(*c, signed_up.error());
  }
  // The record follows once the code is confirmed.
  if (signed_up->NeedOTPCheck)
    return WithPayload(auth::NewSignUpRequestCreated(),
                       models::SignupResponse{.Description = "", .NeedOTPCheck = true});
  SendAudit(*c, "audit.auth.signup", nullptr, std::move(a));
  return WithPayload(auth::NewSignUpRequestCreated(),
                     models::SignupResponse{.Description = "confirm.email.required", .NeedOTPCheck = false});
}

Responder confirmEmail(model::Services& services, auth::ConfirmEmailParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-ConfirmEmail");
  model::AuditMessageParams a;
  a.IPAddress = ClientIP(p.HTTPRequest);
  auto user = InTx<model::User>(
      *c, [&] { return c->Services().UserService()->ConfirmUserRegistration(*c, p.Body.ConfirmToken); });
  if (!user.ok()) {
    SendAudit(*c, "audit.auth.confirm.email", user.error(), std::move(a));
    return ErrorResponse(*c, user.error());
  }
  c->Services().ClassifierService()->SendCreateUser(*c, *user);
  a.UserID = user->ID;
  a.Email = user->Email;
  auto tokens = GetTokenForLoginIn(services, p.HTTPRequest, *user, p.Body.ClientID);
  SendAudit(*c, "audit.auth.confirm.email", tokens.ok() ? core::Error() : tokens.error(), std::move(a));
  if (!tokens.ok()) return ErrorResponse(*c, tokens.error());
  return WithPayload(auth::NewConfirmEmailOK(), Pair(*tokens));
}

Responder passRecoveryRequest(model::Services& services, auth::PassRecoveryRequestParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-PassRecoveryRequest");
  std::string email = p.Email.value_or("");
  model::AuditMessageParams a;
  a.Email = email;
  core::Error err =
      c->DoInCurrentContext([&] { return c->Services().UserService()->PasswordRecoveryRequest(*c, email); });
  SendAudit(*c, "audit.auth.password.recovery", err, std::move(a));
  if (err) return ErrorResponse(*c, err);
  return WithPayload(auth::NewPassRecoveryRequestCreated(), models::Ok{.Description = "confirm.recovery.required"});
}

Responder confirmRecovery(model::Services& services, auth::ConfirmRecoveryParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-ConfirmRecovery");
  model::AuditMessageParams a;
  a.IPAddress = ClientIP(p.HTTPRequest);
  auto user = InTx<model::User>(
      *c, [&] { return c->Services().UserService()->ConfirmRecovery(*c, p.Body.ConfirmToken, p.Body.NewPassword); });
  if (!user.ok()) {
    SendAudit(*c, "audit.auth.confirm.recovery", user.error(), std::move(a));
    return ErrorResponse(*c, user.error());
  }
  a.UserID = user->ID;
  a.Email = user->Email;
  // The new password stays; a user the second factor covers signs in through the code.
  core::Error refused = SecondFactorRequired(*c, *user);
  core::Result<model::OAuthTokens> tokens = refused
                                                ? core::Result<model::OAuthTokens>(refused)
                                                : GetTokenForLoginIn(services, p.HTTPRequest, *user, p.Body.ClientID);
  SendAudit(*c, "audit.auth.confirm.recovery", tokens.ok() ? core::Error() : tokens.error(), std::move(a));
  if (!tokens.ok()) return ErrorResponse(*c, tokens.error());
  return WithPayload(auth::NewConfirmRecoveryOK(), Pair(*tokens));
}

Responder reactivationConfirm(model::Services& services, auth::ReactivationConfirmParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-ReactivationConfirmHandler");
  auto user = InTx<model::User>(
      *c, [&] { return c->Services().UserService()->ReactivationConfirm(*c, p.Body.ConfirmToken, p.Body.Password); });
  if (!user.ok()) return ErrorResponse(*c, user.error());
  // The block stays lifted; a user the second factor covers signs in through the code.
  if (core::Error err = SecondFactorRequired(*c, *user)) return ErrorResponse(*c, err);
  auto tokens = GetTokenForLoginIn(services, p.HTTPRequest, *user, p.Body.ClientID);
  if (!tokens.ok()) return ErrorResponse(*c, tokens.error());
  return WithPayload(auth::NewReactivationConfirmOK(), Pair(*tokens));
}

Responder userLogout(model::Services& services, auth::UserLogoutParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-UserLogout");
  std::string token = TokenOfHeader(p.Authorization);
  model::AuditMessageParams a;
  // Only names the user in the record; a token that no longer passes is still signed out.
  auto user = InTx<model::User>(*c, [&] { return c->Services().AuthService()->GetUserByAccessToken(*c, token); });
  if (user.ok()) a = UserAuditParams(*user);
  auto claims = c->Services().AuthService()->ParseAccessToken(token);
  if (!claims.ok()) {
    SendAudit(*c, "audit.user.logout", claims.error(), std::move(a));
    return ErrorResponse(*c, claims.error());
  }
  core::Error err = c->DoInCurrentContext(
      [&] { return c->Services().SessionService()->FinishSession(*c, claims->ClientID, claims->UserID); });
  if (err) {
    SendAudit(*c, "audit.user.logout", err, std::move(a));
    return ErrorResponse(*c, err);
  }
  // The memoized session check would let the token pass until it expires.
  c->Services().CacheService()->Delete(service::user::SessionMemoKey(claims->UserID, claims->ClientID));
  SendAudit(*c, "audit.user.logout", nullptr, std::move(a));
  return auth::NewUserLogoutOK();
}

// changePassword and setPasswordSocialNetwork: the change, then a fresh pair for the caller's
// client while every other session of the user is finished.
Responder PasswordChange(model::TVCContext& c, ::openapi::ServerRequest* r, const model::User& u,
                         const std::string& client_id, const std::function<core::Result<model::User>()>& change) {
  model::AuditMessageParams a = UserAuditParams(u);
  auto changed = InTx<model::User>(c, change);
  if (!changed.ok()) {
    SendAudit(c, "audit.auth.change.password", changed.error(), std::move(a));
    return ErrorResponse(c, changed.error());
  }
  auto tokens = GetTokenForLoginIn(c.Services(), r, *changed, client_id);
  SendAudit(c, "audit.auth.change.password", tokens.ok() ? core::Error() : tokens.error(), std::move(a));
  if (!tokens.ok()) return ErrorResponse(c, tokens.error());
  return WithPayload(auth::NewChangePasswordOK(), Pair(*tokens));
}

Responder changePassword(model::Services& services, auth::ChangePasswordParams p, const std::any& principal) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-ChangePasswordHandler");
  const model::User& u = PrincipalUser(principal);
  return PasswordChange(*c, p.HTTPRequest, u, p.Body.ClientID, [&]() -> core::Result<model::User> {
    if (u.DemoProfile.Valid && u.DemoProfile.Bool) return core::errors::New("demo.user.cant.change.password");
    return c->Services().UserService()->ChangePassword(*c, u, p.Body.OldPassword, p.Body.NewPassword);
  });
}

Responder setPasswordSocialNetwork(model::Services& services, auth::SetPasswordSocialNetworkParams p,
                                   const std::any& principal) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-SetPasswordSocialNetworkHandler");
  const model::User& u = PrincipalUser(principal);
  return PasswordChange(*c, p.HTTPRequest, u, p.Body.ClientID, [&]() -> core::Result<model::User> {
    if (u.UserSpecifiedPassword) return core::errors::New("password.already.was.changed");
    return c->Services().UserService()->SetPasswordAfterSocialLogin(*c, u, p.Body.NewPassword);
  });
}

Responder changePhoneNumber(model::Services& services, auth::ChangePhoneNumberParams p, const std::any& principal) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-ChangePhoneNumberHandler");
  // The service runs its own transactions.
  auto need =
      c->Services().UserService()->ChangePhoneNumber(*c, PrincipalUser(principal), p.Body.PhoneNumber.value_or(""));
  if (!need.ok()) return ErrorResponse(*c, need.error());
  return WithPayload(auth::NewChangePhoneNumberOK(), models::ChangePhoneNumberResponse{.NeedOTPCheck = *need});
}

Responder verifyPhoneNumber(model::Services& services, auth::VerifyPhoneNumberParams p, const std::any& principal) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-VerifyPhoneNumberHandler");
  core::Error err =
      c->Services().UserService()->VerifyPhoneNumber(*c, PrincipalUser(principal), p.Body.Otp.value_or(""));
  if (err) return ErrorResponse(*c, err);
  return auth::NewVerifyPhoneNumberOK();
}

Responder currentUser(model::Services& services, auth::CurrentUserParams p, const std::any& principal) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-CurrentUserHandler");
  const model::User& me = PrincipalUser(principal);
  std::optional<model::User> user;
  std::vector<model::DomainField> fields;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    auto got = c->Services().UserService()->GetUserByID(*c, p.UserID);
    if (!got.ok()) return got.error();
    user = std::move(*got);
    auto f = c->Services().DomainService()->GetDomainFields(*c);
    if (!f.ok()) return f.error();
    fields = std::move(*f);
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  // Only the caller's own record is shown.
  if (!user || user->ID != me.ID)
    return ErrorResponse(*c, core::Error(std::static_pointer_cast<const core::ErrorBase>(
                                 util::NewHTTPError(&c->GetContext(), 401, "not.authenticated", "not.authenticated"))));
  return WithPayload(auth::NewCurrentUserOK(), convertUserWithPermissions(c->Services(), me, fields));
}

Responder refreshAccessToken(model::Services& services, auth::RefreshAccessTokenParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-RefreshAccessTokenHandler");
  std::string token = TokenOfHeader(p.Authorization);
  model::TokenRefreshRequest req;
  if (http::Request* hr = p.HTTPRequest->Underlying()) req.RemoteAddr = hr->remote_addr;
  req.Authorization = p.Authorization;
  auto tokens = InTx<model::OAuthTokens>(
      *c, [&] { return c->Services().AuthService()->RenewTokenByRefreshToken(*c, token, req); });
  if (!tokens.ok()) return ErrorResponse(*c, tokens.error());
  return WithPayload(auth::NewRefreshAccessTokenOK(), Pair(*tokens));
}

}  // namespace

void bindAuth(restapi::BackendAPI& api, model::Services& services) {
  api.AuthLoginByEmailHandler = Bind<auth::LoginByEmailHandlerFunc>(services, loginByEmail);
  api.AuthOtpVerifyHandler = Bind<auth::OtpVerifyHandlerFunc>(services, otpVerify);
  api.AuthOtpVerifySignUpHandler = Bind<auth::OtpVerifySignUpHandlerFunc>(services, otpVerifySignUp);
  api.AuthOtpSendHandler = Bind<auth::OtpSendHandlerFunc>(services, otpSend);
  api.AuthOtpSendSignupHandler = Bind<auth::OtpSendSignupHandlerFunc>(services, otpSendSignup);
  api.AuthSignUpRequestHandler = Bind<auth::SignUpRequestHandlerFunc>(services, signUpRequest);
  api.AuthConfirmEmailHandler = Bind<auth::ConfirmEmailHandlerFunc>(services, confirmEmail);
  api.AuthPassRecoveryRequestHandler = Bind<auth::PassRecoveryRequestHandlerFunc>(services, passRecoveryRequest);
  api.AuthConfirmRecoveryHandler = Bind<auth::ConfirmRecoveryHandlerFunc>(services, confirmRecovery);
  api.AuthReactivationConfirmHandler = Bind<auth::ReactivationConfirmHandlerFunc>(services, reactivationConfirm);
  api.AuthUserLogoutHandler = Bind<auth::UserLogoutHandlerFunc>(services, userLogout);
  api.AuthChangePasswordHandler = Bind<auth::ChangePasswordHandlerFunc>(services, changePassword);
  api.AuthSetPasswordSocialNetworkHandler =
      Bind<auth::SetPasswordSocialNetworkHandlerFunc>(services, setPasswordSocialNetwork);
  api.AuthChangePhoneNumberHandler = Bind<auth::ChangePhoneNumberHandlerFunc>(services, changePhoneNumber);
  api.AuthVerifyPhoneNumberHandler = Bind<auth::VerifyPhoneNumberHandlerFunc>(services, verifyPhoneNumber);
  api.AuthCurrentUserHandler = Bind<auth::CurrentUserHandlerFunc>(services, currentUser);
  api.AuthRefreshAccessTokenHandler = Bind<auth::RefreshAccessTokenHandlerFunc>(services, refreshAccessToken);
}

}  // namespace local_tarvocloud::handler::v3
