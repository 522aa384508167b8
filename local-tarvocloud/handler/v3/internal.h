#pragma once
// What the operations of the backend API share: the request's context, the principal of
// the token checks, audit records, failure replies and the sign-in helpers.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/handler/backend/restapi/operations.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/openapi/security.h"
#include "platform/openapi/server.h"

namespace http {
class Request;
}
namespace local_tarvocloud::handler::backend::models {
struct Domain;
struct DomainManagedFields;
struct UserWithPermissions;
}  // namespace local_tarvocloud::handler::backend::models
namespace local_tarvocloud::model {
struct DomainWithAdditionalData;
}

namespace local_tarvocloud::handler::v3 {

namespace restapi = ::local_tarvocloud::handler::backend::restapi;
using Responder = std::unique_ptr<::openapi::Responder>;
using TVCContextPtr = std::unique_ptr<model::TVCContext>;

// ---- the request ----

// The request's context: the "backendLogs" logger with "xRequestId" when the request has an
// id. A non-empty tag is logged at debug level.
TVCContextPtr CreateContext(model::Services& s, ::openapi::ServerRequest* r, std::string_view tag = {});
// "X-Real-Ip", else the first "X-Forwarded-For" entry, else "".
std::string ClientIP(::openapi::ServerRequest* r);

// ---- principals ----

using UserPtr = std::shared_ptr<const model::User>;
using DomainPtr = std::shared_ptr<const model::Domain>;
std::any UserPrincipal(model::User u);
std::any DomainPrincipal(model::Domain d);
// The record a scheme produced; a principal of another kind is a broken invariant.
const model::User& PrincipalUser(const std::any& principal);
const model::Domain& PrincipalDomain(const std::any& principal);

// Exactly one of the three is set.
struct UserDomainAuth {
  DomainPtr domain;
  UserPtr user;
  core::Error err;
};
// "unknown principal type <type>" for a value that is neither record.
UserDomainAuth getUserDomainAuth(const std::any& principal);

// ---- the three token checks ----

::openapi::AuthResult<std::any> CheckAuthToken(model::Services& s, std::string_view header);
::openapi::AuthResult<std::any> CheckAdminToken(model::Services& s, std::string_view header);
::openapi::AuthResult<std::any> CheckDomainToken(model::Services& s, std::string_view header);
// A token check over the locator as a scheme's slot takes it; a named type, so which check a
// scheme got stays visible.
struct BoundCheck {
  model::Services* services;
  ::openapi::AuthResult<std::any> (*check)(model::Services&, std::string_view);
  ::openapi::AuthResult<std::any> operator()(std::string_view header) const { return check(*services, header); }
};
// The header value without a leading "Bearer " (exactly that case, one space).
std::string_view StripBearer(std::string_view header);

// ---- audit ----

// The acting user's id and e-mail.
model::AuditMessageParams UserAuditParams(const model::User& u);
// key + ".success" or ".failed" with the outcome's text, published by the audit service
// (which drops it when the audit mode is off).
void SendAudit(model::TVCContext& c, const std::string& key, const core::Error& outcome,
               model::AuditMessageParams params);

// ---- failure replies ----

// Through ConvertErrorToResponse with the request's standard context.
Responder ErrorResponse(model::TVCContext& c, const core::Error& err);
// Through ConvertHTTPErrorToResponse (an HTTPError in the chain as it is, no rows 404).
Responder HTTPErrorResponse(model::TVCContext& c, const core::Error& err);
// A generated responder with its payload set.
template <class R, class P>
Responder WithPayload(std::unique_ptr<R> r, P&& payload) {
  r->SetPayload(std::forward<P>(payload));
  return r;
}

// A success responder carrying its payload.
template <class R, class P>
Responder ReplyWith(std::unique_ptr<R> r, P payload) {
  r->SetPayload(std::move(payload));
  return r;
}
// DoInCurrentContext with the transaction begun at once, so a closure whose service call
// has nothing to read (an empty list of ids) still commits cleanly.
core::Error DoInTx(model::TVCContext& c, const std::function<core::Error()>& fn);
// An application failure: its message key, description and status.
core::Error NewAppError(std::string key, std::string description, int status);

// ---- shared by the sign-in operations ----

// The token pair of a user who proved who they are; a replaced session of the same client
// id is no failure.
core::Result<model::OAuthTokens> GetTokenForLoginIn(model::Services& s, ::openapi::ServerRequest* r,
                                                    const model::User& u, const std::string& client_id);
// The user of an outside identity, found or created.
core::Result<model::User> getUserByAuthInfo(model::TVCContext& c, const model::AuthUserInfo& info);
// 400 "error.cant.create.user.from.mobile": a mobile identity that names no user.
core::Error CantCreateUserFromMobile();
void sendAuditUserLogin(model::TVCContext& c, const core::Error& outcome, const model::User* u,
                        const std::string& address);
void sendAuditConnectByKey(model::TVCContext& c, const core::Error& outcome, const std::string& domain_name,
                           const model::DomainAddInfoJWT* info, const std::string& key);

// ---- reply records shared by the groups ----

// The signed-in user with the permissions the settings give (read on every call), the
// avatar's link when there is one and the given domain fields.
backend::models::UserWithPermissions convertUserWithPermissions(model::Services& s, const model::User& u,
                                                                const std::vector<model::DomainField>& fields);

// ---- domains as the replies show them (the domain operations own them) ----

// The stored domain with what a list adds (tunnel addresses, status).
backend::models::Domain convertDomain(const model::DomainWithAdditionalData& d);
// The domain's custom fields; nothing for none.
std::optional<backend::models::DomainManagedFields> convertDomainManagedFields(
    const std::vector<model::DomainField>& fields);
// One domain record carrying only its id per comma-separated decimal id; the first part
// that is no number fails as the integer parser does.
core::Result<std::vector<model::Domain>> domainsByParamsString(std::string_view ids);
std::vector<model::Domain> domainsByParamsSlice(const std::vector<int64_t>& ids);

// ---- one bind function per group file ----

// An operation over the locator as the slot's handler; the locator outlives the API.
template <class HandlerFunc, class... Args>
std::shared_ptr<HandlerFunc> Bind(model::Services& s, Responder (*op)(model::Services&, Args...)) {
  return std::make_shared<HandlerFunc>([&s, op](Args... a) { return op(s, std::forward<Args>(a)...); });
}

void bindAuth(restapi::BackendAPI& api, model::Services& services);
void bindSocial(restapi::BackendAPI& api, model::Services& services);
void bindDescription(restapi::BackendAPI& api, model::Services& services);
void bindUsers(restapi::BackendAPI& api, model::Services& services);
void bindRoles(restapi::BackendAPI& api, model::Services& services);
void bindSites(restapi::BackendAPI& api, model::Services& services);
void bindDomains(restapi::BackendAPI& api, model::Services& services);
void bindCameras(restapi::BackendAPI& api, model::Services& services);
void bindNotifications(restapi::BackendAPI& api, model::Services& services);
void bindFaces(restapi::BackendAPI& api, model::Services& services);
void bindLpr(restapi::BackendAPI& api, model::Services& services);

}  // namespace local_tarvocloud::handler::v3
