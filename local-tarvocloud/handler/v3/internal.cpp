/*
 * Holds the steps handlers share around a request: opening a context, finding out who calls,
 * shaping failures into replies and recording audit entries. A caller travels as a std::any around
 * a shared pointer to a const user or domain, and the functions that wrap and unwrap it rely on
 * that exact type. Sign-in first finds or creates the user, then generates tokens, and outcomes
 * are passed to the audit as errors, null meaning success.
 */
#include "local-tarvocloud/handler/v3/internal.h"

#include <cxxabi.h>

#include <cstdlib>

#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/http_util.h"
#include "platform/core/panic.h"
#include "platform/http/request.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::handler::v3 {

// ---- the request ----

TVCContextPtr CreateContext(model::Services& s, ::openapi::ServerRequest* r, std::string_view tag) {
  // Without a request the context hangs on the background one, so no caller's cancellation reaches
  // it.
  TVCContextPtr c = s.CreateContext(r ? r->Context() : ctx::Context::Background());
  if (!tag.empty()) c->Log().Debug(tag);
  return c;
}

std::string ClientIP(::openapi::ServerRequest* r) { return util::GetClientIPByRequest(r ? r->Underlying() : nullptr); }

// ---- principals ----

std::any UserPrincipal(model::User u) { return UserPtr(std::make_shared<const model::User>(std::move(u))); }
// any_cast matches exact types only: a bare Domain stored here would not be found by the readers
// below, which ask for DomainPtr.
std::any DomainPrincipal(model::Domain d) { return DomainPtr(std::make_shared<const model::Domain>(std::move(d))); }

// The reference points into the object held by the principal, so it must not be kept longer than
// that. A wrong type or a null pointer panics.
const model::User& PrincipalUser(const std::any& principal) {
  const UserPtr* u = std::any_cast<UserPtr>(&principal);
  if (!u || !*u) core::Panic("the principal is not a user");
  return **u;
}

const model::Domain& PrincipalDomain(const std::any& principal) {
  const DomainPtr* d = std::any_cast<DomainPtr>(&principal);
  if (!d || !*d) core::Panic("the principal is not a domain");
  return **d;
}

namespace {

std::string TypeName(const std::any& v) {
  if (!v.has_value()) return "";
  int status = 0;
  char* readable = abi::__cxa_demangle(v.type().name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : v.type().name();
  // The demangled text is allocated with malloc and already copied into name; free accepts the
  // null left by a failed demangling.
  std::free(readable);
  return name;
}

}  // namespace

// Exactly one of the three fields is set. Unlike the two functions above, it shares ownership and
// reports a foreign principal as an error.
UserDomainAuth getUserDomainAuth(const std::any& principal) {
  if (const DomainPtr* d = std::any_cast<DomainPtr>(&principal); d && *d) return {*d, nullptr, nullptr};
  if (const UserPtr* u = std::any_cast<UserPtr>(&principal); u && *u) return {nullptr, *u, nullptr};
  return {nullptr, nullptr, core::errors::New("unknown principal type " + TypeName(principal))};
}

// ---- audit ----

model::AuditMessageParams UserAuditParams(const model::User& u) {
  model::AuditMessageParams p;
  p.UserID = u.ID;
  p.Email = u.Email;
  return p;
}

void SendAudit(model::TVCContext& c, const std::string& key, const core::Error& outcome,
               model::AuditMessageParams params) {
  model::AuditMessage m = model::NewAuditMessage(key, outcome);
  m.WithParams(std::move(params));
  c.Services().AuditService()->LogUserAction(c, m);
}

// ---- failure replies ----

Responder ErrorResponse(model::TVCContext& c, const core::Error& err) {
  return restapi::NewHTTPErrorResponder(util::ConvertErrorToResponse(&c.GetContext(), err));
}

Responder HTTPErrorResponse(model::TVCContext& c, const core::Error& err) {
  return restapi::NewHTTPErrorResponder(util::ConvertHTTPErrorToResponse(&c.GetContext(), err));
}

// The transaction is requested before fn runs, even if fn never asks for one itself.
core::Error DoInTx(model::TVCContext& c, const std::function<core::Error()>& fn) {
  return c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    return fn();
  });
}

// The status and key stay readable through util::AsAppError, which getUserByAuthInfo uses to tell
// refusals from faults.
core::Error NewAppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

// ---- sign-in helpers ----

core::Result<model::OAuthTokens> GetTokenForLoginIn(model::Services& s, ::openapi::ServerRequest* r,
                                                    const model::User& u, const std::string& client_id) {
  // The new context is not given the request's own; the request only supplies the client address.
  TVCContextPtr c = s.CreateContext();
  c->Log().WithFields({{"userId", u.ID}, {"email", u.Email}}).Debug("User logged in");
  std::string address = ClientIP(r);
  model::OAuthTokens tokens;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // A new session that replaced one of the same client is still a sign-in.
    tokens = TC_TRY(c->Services().AuthService()->GenerateTokens(*c, u, client_id, address)).Tokens;
    return nullptr;
  });
  if (err) return err;
  return tokens;
}

core::Result<model::User> getUserByAuthInfo(model::TVCContext& c, const model::AuthUserInfo& info) {
  model::User user;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto got = c.Services().UserService()->GetOrCreateByInfo(c, info);
    if (!got.ok()) return got.error();
    user = std::move(*got);
    return nullptr;
  });
  // A refusal (an identity no account can be made of) keeps its key; the rest is a fault.
  if (const auto* e = util::AsAppError(err); e && e->HTTPStatus < 500) return err;
  // A plain error "timeout" thus becomes a 500 with the key "timeout". Application errors of 500
  // and above are wrapped the same way.
  if (err) return NewAppError(err.Message(), "server error occurred", 500);
  // An ID of 0 marks a lookup that succeeded without yielding an account.
  if (user.ID == 0) return CantCreateUserFromMobile();
  return user;
}

core::Error CantCreateUserFromMobile() {
  return NewAppError("error.cant.create.user.from.mobile", "user is not found from mobile", 400);
}

void sendAuditUserLogin(model::TVCContext& c, const core::Error& outcome, const model::User* u,
                        const std::string& address) {
  model::AuditMessageParams p;
  // A login that matched no user is still recorded, with the address alone.
  if (u) p = UserAuditParams(*u);
  p.IPAddress = address;
  SendAudit(c, "audit.user.login", outcome, std::move(p));
}

void sendAuditConnectByKey(model::TVCContext& c, const core::Error& outcome, const std::string& domain_name,
                           const model::DomainAddInfoJWT* info, const std::string& key) {
  model::AuditMessageParams p;
  if (info) {
    p.UserID = info->UserID;
    p.DomainID = info->ID;
    // The email is an extra: if the lookup fails the error is only logged, if it finds nobody the
    // field stays empty, and the entry is sent either way.
    core::Error err = c.DoInCurrentContext([&]() -> core::Error {
      auto u = c.Services().UserService()->GetUserByID(c, info->UserID);
      if (!u.ok()) return u.error();
      if (*u) p.Email = (*u)->Email;
      return nullptr;
    });
    if (err) c.Log().WithFields({{"error", err}, {"id", info->UserID}}).Error("failed getting user by id");
  }
  p.Domain = domain_name;
  SendAudit(c, key, outcome, std::move(p));
}

}  // namespace local_tarvocloud::handler::v3
