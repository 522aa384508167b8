// Accounts for the clients, apart from signing in: sign-up and its confirmation, password
// recovery and its confirmation, the user's own record, locale and sessions, the code that
// connects a new on-site server, a domain's members, the user's own key-value data and the
// switch that turns reports on for everybody.
#include "local-tarvocloud/handler/rest/users.h"

#include "local-tarvocloud/handler/rest/reply.h"
#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/model/signin_fields.h"
#include "local-tarvocloud/service/helper/auth_reply.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "platform/core/strings.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::rest {

namespace {

using service::helper::Bind;

// No field is required at binding, so a request without an e-mail or a password gets as far as
// RegisterTempUser, which has to judge it.
struct SignupBody {
  std::string Email, Password, ClientID, Locale;
  static constexpr auto fields() {
    using B = SignupBody;
    return std::make_tuple(dyn::F("email", &B::Email, dyn::kNone, {}, "email"),
                           dyn::F("password", &B::Password, dyn::kNone, {}, "password"),
                           dyn::F("clientId", &B::ClientID, dyn::kNone, {}, "clientId"),
                           dyn::F("locale", &B::Locale, dyn::kNone, {}, "locale"));
  }
};

// An empty confirmToken is refused as a binding error before any transaction; clientId may be
// missing and is then passed on empty.
struct ConfirmEmailBody {
  std::string ConfirmToken, ClientID;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("confirmToken", &ConfirmEmailBody::ConfirmToken, dyn::kRequired, {}, "confirmToken"),
                           dyn::F("clientId", &ConfirmEmailBody::ClientID, dyn::kNone, {}, "clientId"));
  }
};

struct RecoveryBody {
  std::string Email;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("email", &RecoveryBody::Email, dyn::kNone, {}, "email"));
  }
};

// Only newPassword is required. A missing confirmToken binds as an empty string and is left for
// ConfirmRecovery to judge.
struct RecoveryConfirmBody {
  std::string ConfirmToken, NewPassword, ClientID;
  static constexpr auto fields() {
    using B = RecoveryConfirmBody;
    return std::make_tuple(dyn::F("confirmToken", &B::ConfirmToken, dyn::kNone, {}, "confirmToken"),
                           dyn::F("newPassword", &B::NewPassword, dyn::kRequired, {}, "newPassword"),
                           dyn::F("clientId", &B::ClientID, dyn::kNone, {}, "clientId"));
  }
};

// The user's own record and what the settings let them do.
struct UserResultObject {
  // Written inline: the user's own fields stand in the reply at the same level as the flags below,
  // not in an object of their own.
  model::User User;
  bool DomainBinding = false, Face = false, Reports = false, CanChangePassword = false, CanUseMiniconf = false;
  static constexpr auto fields() {
    using U = UserResultObject;
    return std::make_tuple(dyn::F("", &U::User, dyn::kInline), dyn::F("domainBinding", &U::DomainBinding),
                           dyn::F("face", &U::Face), dyn::F("reports", &U::Reports),
                           dyn::F("canChangePassword", &U::CanChangePassword),
                           dyn::F("canUseMiniconf", &U::CanUseMiniconf));
  }
};

struct PresentedRole {
  int64_t ID = 0;
  std::string Name;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &PresentedRole::ID), dyn::F("name", &PresentedRole::Name));
  }
};

// A narrow view of a member for the domain's administrator: only these values are copied from the
// user record, so a field added to model::User does not reach this reply by itself.
struct PresentedUser {
  int64_t ID = 0;
  std::string Name, Email;
  // Left out of the JSON altogether when the user comes without a role, so a client must not
  // expect the key.
  std::optional<PresentedRole> Role;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &PresentedUser::ID), dyn::F("name", &PresentedUser::Name),
                           dyn::F("email", &PresentedUser::Email),
                           dyn::F("role", &PresentedUser::Role, dyn::kOmitEmpty));
  }
};

struct DomainAddToken {
  std::string Token;
  static constexpr auto fields() { return std::make_tuple(dyn::F("token", &DomainAddToken::Token)); }
};

void ReplyOK(TVCContext& c) { c.ResponseJSONSuccess(std::string("OK")); }
// Used where the reply has no value to give, as after storing or deleting user data; ReplyOK puts
// the text "OK" into resultObject instead.
void ReplyEmpty(TVCContext& c) { c.JSONResponseOk(shared::NewOkResponse()); }

core::Error RateLimitExceeded() {
  return AppError("rate.limit.exceeded", "rate limit exceeded for your request. try again later", 429);
}

core::Error SecondFactorRequired() { return AppError("error.otp.check.required", "one-time code check required", 403); }

// The sign-in reply for a user the closure produced, with the tokens issued in the same
// transaction. A covered user gets no tokens (and the change stays): the second factor is
// the only way in for them.
void LoggedIn(TVCContext& c, const std::string& client_id, bool check_second_factor,
              const std::function<core::Result<model::User>()>& act) {
  model::User u;
  model::OAuthTokens tokens;
  core::Error warning;
  bool refused = false;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    // The caller's change runs first because the second-factor rule needs the user it yields. It
    // shares the transaction with the token issue, so if GenerateTokens fails, the confirmation is
    // undone and the client can try again with the same token.
    u = TC_TRY(act());
    const auto& a = c.Services().Config().Auth();
    if (check_second_factor && service::user::Need2FA(a.Enable2FA, a.Coverage2FA, u)) {
      // A flag and not an error, since an error would roll the transaction back. After a password
      // recovery by a covered user the new password is thus stored, while the reply is a 403 with
      // "error.otp.check.required".
      refused = true;
      return nullptr;
    }
    auto issued = TC_TRY(c.Services().AuthService()->GenerateTokens(c, u, client_id, util::GetClientIP(*c.Engine())));
    // A session of the same client replaced: still a sign-in, with its warning.
    tokens = issued.Tokens;
    // Kept apart from err: a warning travels inside a successful reply and must not end the
    // transaction.
    warning = issued.Warning;
    return nullptr;
  });
  // Looked at before the flag: when the transaction itself failed, nothing was kept, and telling
  // the user to go on with the second factor would be misleading.
  if (err) return c.ResponseJSONError(err);
  if (refused) return c.ResponseJSONError(SecondFactorRequired());
  c.Log().With("userId", u.ID).With("email", u.Email).Debug("User logged in");
  c.JSONResponseOk(service::helper::NewAuthTokensResponse(tokens, u, warning));
}

// The limiter refuses, or fails in every store (a fault, answered as one).
core::Error Limited(TVCContext& c, shared::RateLimiter& limiter, const std::string& key) {
  // Two levels of result: an outer error means that the limiter could not decide, while a false
  // value means that it decided against the request. Only the second becomes a 429.
  auto ok = limiter.Allowed(key, util::GetClientIP(*c.Engine()), c.Log());
  if (!ok.ok()) return ok.error();
  if (!*ok) return RateLimitExceeded();
  return nullptr;
}

}  // namespace

// The limiter is asked before the transaction opens, so a refused request does no database work.
// The new account is temporary, and the 201 only tells the client that the e-mail has to be
// confirmed; no tokens are given yet.
void UserHandler::MakeUserRegisterRequest(TVCContext& c) const {
  SignupBody b;
  if (auto err = Bind(c, b)) return c.ResponseJSONError(BindError(err));
  // The prefix keeps sign-up and recovery apart in the limiter they share. The address is
  // normalised for the key only, so its variants count together, while the service receives it as
  // typed.
  if (auto err = Limited(c, *limiter_, "userRegistration:" + util::NormalEmail(b.Email)))
    return c.ResponseJSONError(err);
  core::Error err = DoInTx(c, [&]() -> core::Error {
    TC_TRY(c.Services().UserService()->RegisterTempUser(c, b.Email, b.Password, b.ClientID, b.Locale, std::nullopt,
                                                        std::nullopt));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(201, std::string("confirm.email.required")));
}

void UserHandler::ConfirmEmail(TVCContext& c) const {
  ConfirmEmailBody b;
  if (auto err = Bind(c, b)) return c.ResponseJSONError(BindError(err));
  // Passing false skips the second-factor question, so a confirmed sign-up leads straight to
  // tokens. The closure borrows b and c, which works because LoggedIn calls it before returning.
  LoggedIn(c, b.ClientID, false,
           [&] { return c.Services().UserService()->ConfirmUserRegistration(c, b.ConfirmToken); });
}

void UserHandler::PasswordRecoveryRequest(TVCContext& c) const {
  RecoveryBody b;
  if (auto err = Bind(c, b)) return c.ResponseJSONError(BindError(err));
  // Counted under its own prefix, so attempts to sign up with an address do not use up the
  // recovery requests for it.
  if (auto err = Limited(c, *limiter_, "passRecovery:" + util::NormalEmail(b.Email))) return c.ResponseJSONError(err);
  // A refused request keeps nothing of what the service did before refusing.
  core::Error err =
      DoInTx(c, [&]() -> core::Error { return c.Services().UserService()->PasswordRecoveryRequest(c, b.Email); });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(201, std::string("confirm.recovery.required")));
}

void UserHandler::PassRecoveryConfirm(TVCContext& c) const {
  RecoveryConfirmBody b;
  if (auto err = Bind(c, b)) return c.ResponseJSONError(BindError(err));
  // Here the second factor is checked: a recovery token lets the user set a password, but it does
  // not stand in for the one-time code.
  LoggedIn(c, b.ClientID, true,
           [&] { return c.Services().UserService()->ConfirmRecovery(c, b.ConfirmToken, b.NewPassword); });
}

// Needs no transaction: the record is the one already in the context, and the flags come from the
// settings. The id in the path is not read, because the route's check has already matched it with
// this user.
void UserHandler::CurrentUser(TVCContext& c) const {
  const auto& app = c.Services().Config().App();
  UserResultObject out;
  out.User = c.GetUserFromContext();
  // The flags follow the mode. Outside VSaaS domainBinding and face are true and canUseMiniconf is
  // false; inside it all three are reversed.
  out.DomainBinding = !app.VSAASMode;
  out.Face = !app.VSAASMode;
  out.Reports = out.User.Reports;
  out.CanChangePassword = app.UserPermissionBindChangePassword;
  out.CanUseMiniconf = app.VSAASMode;
  c.JSONResponseOk(Typed(200, std::move(out)));
}

// The record changed is the signed-in user's from the context, never one chosen by the path or the
// body.
void UserHandler::UpdateUser(TVCContext& c) const {
  model::UpdateUserParamsBody b;
  if (auto err = Bind(c, b)) return c.ResponseJSONError(BindError(err));
  core::Error err =
      DoInTx(c, [&]() -> core::Error { return c.Services().UserService()->UpdateUser(c, c.GetUserFromContext(), b); });
  if (err) return c.ResponseJSONError(err);
  ReplyOK(c);
}

// Takes nothing from the request: the code is looked up or made for the signed-in user alone.
void UserHandler::GetOrGenerateDomainAddTokenForUser(TVCContext& c) const {
  std::string code;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    code = TC_TRY(c.Services().UserService()->GetOrGenerateDomainAddToken(c, c.GetUserFromContext()));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(200, DomainAddToken{code}));
}

void UserHandler::ListByDomain(TVCContext& c) const {
  // Comes from the context and not from the path, so the route has to run its domain check before
  // this handler.
  const model::Domain& d = c.GetDomainFromContext();
  std::vector<std::string> include;
  // The parts are passed on as written: "roles,x" becomes two entries, and it is left to the
  // service to know them.
  for (auto part : core::strings::Split(c.Engine()->Query("include"), ",")) include.emplace_back(part);
  // Cannot fail the request: a page[limit] of 500 is read as 200, and one that is no number as 20.
  util::ListPageParamsImpl page = ReadPage(c);
  model::UsersWithRelationshipsPage found;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    found = TC_TRY(c.Services().UserService()->ListByDomain(c, d, page, include));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  std::vector<PresentedUser> out;
  out.reserve(found.Users.size());
  for (const auto& u : found.Users) {
    // The client's "name" is filled from the user's Title. The role starts empty and is set only
    // when the service found one.
    PresentedUser p{u.User.ID, u.User.Title, u.User.Email, std::nullopt};
    if (u.Role) p.Role = PresentedRole{u.Role->ID, u.Role->Name};
    out.push_back(std::move(p));
  }
  // The first count is for this page, the second for all pages together, so the two differ as soon
  // as the members do not fit on one page.
  c.JSONResponseOk(Paged(found.Count, found.Total, std::move(out)));
}

// The body is stored as raw bytes and never goes through Bind, so any content is accepted, JSON or
// not.
void UserHandler::PutUserData(TVCContext& c) const {
  std::string key = c.GetPathStringParam("key");
  // Read in full before the transaction opens, so a slow upload does not hold a database
  // transaction while it arrives.
  auto body = ReadRawBody(c, c.Services().Config().App().MaxUploadBodySize);
  // The error for an oversized body keeps its own status and key; any other read failure becomes a
  // 400 with the reader's text as its key.
  if (!body.ok()) return c.ResponseJSONError(IsBodyTooLarge(body.error()) ? body.error() : BadRequest(body.error()));
  std::vector<uint8_t> value(body->begin(), body->end());
  core::Error err = DoInTx(c, [&]() -> core::Error {
    return c.Services().UserService()->PutUserData(c, c.GetUserFromContext(), key, value);
  });
  if (err) return c.ResponseJSONError(err);
  ReplyEmpty(c);
}

void UserHandler::GetUserData(TVCContext& c) const {
  std::string key = c.GetPathStringParam("key");
  // Stays empty for a key that was never stored. That is no error for the transaction and becomes
  // a 404 only after it has ended.
  std::optional<model::UserData> found;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    found = TC_TRY(c.Services().UserService()->GetUserData(c, c.GetUserFromContext(), key));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  if (!found) return c.ResponseJSONError(AppError("not.found", "not found", 404));
  // The stored bytes as they are, no envelope; whatever they hold, a browser is told they are
  // bytes and not to guess otherwise (a stored page must not run as ours).
  auto& w = c.Engine()->Writer();
  // Headers have to be set before the status is written and the body begins; set later, they would
  // not reach the client.
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(std::string_view(reinterpret_cast<const char*>(found->Value.data()), found->Value.size()));
}

void UserHandler::DeleteUserData(TVCContext& c) const {
  std::string key = c.GetPathStringParam("key");
  core::Error err = DoInTx(
      c, [&]() -> core::Error { return c.Services().UserService()->DeleteUserData(c, c.GetUserFromContext(), key); });
  if (err) return c.ResponseJSONError(err);
  ReplyEmpty(c);
}

void UserHandler::EnableReports(TVCContext& c) const {
  core::Error err = DoInTx(c, [&]() -> core::Error { return c.Services().UserService()->EnableReportsForAllUsers(c); });
  if (err) return c.ResponseJSONError(err);
  // A 204 carries no body, so the usual envelope is left out. As no write follows to send the
  // header, WriteHeaderNow sends it.
  auto& w = c.Engine()->Writer();
  w.WriteHeader(204);
  w.WriteHeaderNow();
}

// Lists the sessions of the user in the context; the page values are read with the same limits as
// for the members of a domain.
void SessionHandler::ListUserSessions(TVCContext& c) const {
  util::ListPageParamsImpl page = ReadPage(c);
  model::UserSessionsPage found;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    found = TC_TRY(c.Services().SessionService()->ListSessionsByUser(c, c.GetUserFromContext(), page));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Paged(found.CountInPage(), found.TotalCount(), std::move(found.Sessions)));
}

// Ends the sessions of the user in the context in one transaction, so a failure leaves them as
// they were.
void SessionHandler::CloseUserSessions(TVCContext& c) const {
  core::Error err = DoInTx(c, [&]() -> core::Error {
    return c.Services().SessionService()->DeleteSessionsByUser(c, c.GetUserFromContext());
  });
  if (err) return c.ResponseJSONError(err);
  ReplyOK(c);
}

void addUserRoutes(http::RouterGroup& g, const Middleware& mw, model::Services&, config::Config& cfg) {
  // The handler objects are shared because the routes outlive this function: each closure made
  // below holds its own reference to them. The limiter is the one the middleware uses for signing
  // in, not a new one.
  auto users = std::make_shared<const UserHandler>(mw.SignInLimiter);
  auto sessions = std::make_shared<const SessionHandler>();
  // Turns a member function into a plain Handler. It captures users and op by value, since both
  // are gone once the registration is over; s does the same for the sessions.
  auto u = [users](void (UserHandler::*op)(TVCContext&) const) -> Handler {
    return [users, op](TVCContext& c) { ((*users).*op)(c); };
  };
  auto s = [sessions](void (SessionHandler::*op)(TVCContext&) const) -> Handler {
    return [sessions, op](TVCContext& c) { ((*sessions).*op)(c); };
  };
  // Only the PUT takes the RawUser chain, as PutUserData reads the body itself, up to
  // MaxUploadBodySize.
  g.PUT("/userData/:key", mw.RawUser({u(&UserHandler::PutUserData)}));
  g.GET("/userData/:key", mw.User({u(&UserHandler::GetUserData)}));
  g.DELETE("/userData/:key", mw.User({u(&UserHandler::DeleteUserData)}));
  // The handlers behind CheckUserHaveSameUserID act on the signed-in user and ignore :userId.
  // Without the check, a request for another user's id would be answered with the caller's own
  // record, or close the caller's own sessions.
  g.GET("/users/:userId", mw.User({mw.CheckUserHaveSameUserID, u(&UserHandler::CurrentUser)}));
  g.GET("/users/:userId/sessions", mw.User({mw.CheckUserHaveSameUserID, s(&SessionHandler::ListUserSessions)}));
  g.DELETE("/users/:userId/sessions", mw.User({mw.CheckUserHaveSameUserID, s(&SessionHandler::CloseUserSessions)}));
  g.GET("/domains/:domainId/users", mw.User({mw.CheckUserAdminOfDomainInPath, u(&UserHandler::ListByDomain)}));
  // The routes above exist in both modes, those below only outside VSaaS. The place of a new route
  // relative to this line decides where it is offered.
  if (cfg.App().VSAASMode) return;
  // Sign-up, recovery and their confirmations are open because their callers cannot sign in yet;
  // the limiter or the token from the message stands in for the user check.
  g.POST("/users", mw.Open({u(&UserHandler::MakeUserRegisterRequest)}));
  g.POST("/users/emailConfirmation", mw.Open({u(&UserHandler::ConfirmEmail)}));
  // The order counts: UserAuthHandler has to establish the user before CheckUserIsCloudAdmin can
  // judge them. The call touches every account, so being signed in is not enough.
  g.POST("/users/enableReports",
         mw.Route({mw.UserAuthHandler, mw.CheckUserIsCloudAdmin, u(&UserHandler::EnableReports)}));
  g.POST("/users/passwordRecovery", mw.Open({u(&UserHandler::PasswordRecoveryRequest)}));
  g.POST("/users/recoveryConfirmation", mw.Open({u(&UserHandler::PassRecoveryConfirm)}));
  g.POST("/domainAddTokens", mw.User({u(&UserHandler::GetOrGenerateDomainAddTokenForUser)}));
  // The check on the id keeps the path honest here too, as UpdateUser changes the caller's record
  // whatever :userId says.
  g.PATCH("/users/:userId", mw.User({mw.CheckUserHaveSameUserID, u(&UserHandler::UpdateUser)}));
}

}  // namespace local_tarvocloud::handler::rest
