// Roles of domains: the on-site server's role synchronization, and the domain
// administrators' role names, creation, bulk assignment and revocation.
#include "local-tarvocloud/handler/backend/restapi/operations_role.h"
#include "local-tarvocloud/handler/backend/restapi/operations_synchronization.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/util/errors.h"

namespace local_tarvocloud::handler::v3 {

namespace {

namespace models = ::local_tarvocloud::handler::backend::models;
namespace role = restapi::role;
namespace sync = restapi::synchronization;

models::Role convertRole(const model::Role& r) {
  models::Role out;
  out.Created = r.Created;
  out.DomainID = r.DomainID;
  out.ID = r.ID;
  out.Name = r.Name;
  out.UserID = r.CreateUserID;  // none for a role the synchronization made
  return out;
}

models::Roles convertRoles(const std::vector<model::Role>& roles) {
  models::Roles out;
  out.RolesList.emplace();
  out.RolesList->reserve(roles.size());
  for (const auto& r : roles) out.RolesList->push_back(convertRole(r));
  return out;
}

template <class T>
const std::vector<std::optional<T>>& Items(const std::optional<std::vector<std::optional<T>>>& list) {
  static const std::vector<std::optional<T>> none;
  return list ? *list : none;
}

Responder rolesAndUserRoles(model::Services& services, sync::RolesAndUserRolesParams params,
                            const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-SynchronizationRoles");
  const model::Domain& d = PrincipalDomain(principal);
  // A list the server left out is empty; a null record is passed over.
  std::vector<model::OnSiteRole> roles;
  for (const auto& r : Items(params.Body.Roles))
    if (r) roles.push_back({r->CloudID, r->Index, r->Name});
  std::vector<model::OnSiteAssignment> assignments;
  for (const auto& a : Items(params.Body.UserAssignments))
    if (a) assignments.push_back({a->RoleID, a->UserID});
  std::vector<model::OnSiteUser> users;
  for (const auto& u : Items(params.Body.Users))
    if (u) users.push_back({u->CloudID, u->Index});
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    return c->Services().RoleService()->SynchronizeRolesWithVMS(*c, roles, assignments, users, d);
  });
  if (err) return ErrorResponse(*c, err);
  auto ok = sync::NewRolesAndUserRolesOK();
  ok->SetPayload(models::Ok{.Description = "OK"});
  return ok;
}

Responder listUniqueRoleNamesByDomainIds(model::Services& services, role::ListUniqueRoleNamesByDomainIdsParams params,
                                         const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-ListUniqueRoleNameByDomainIds");
  const model::User& u = PrincipalUser(principal);
  auto domains = domainsByParamsString(params.DomainIds);
  if (!domains.ok()) {
    auto e = util::NewHTTPError(&c->GetContext(), 400, domains.error().Message(), "");
    return ErrorResponse(*c, core::Error(std::shared_ptr<const core::ErrorBase>(std::move(e))));
  }
  std::vector<std::string> names;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    names = TC_TRY(c->Services().RoleService()->ListUniqueRoleNamesByDomains(*c, u, *domains));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  auto ok = role::NewListUniqueRoleNamesByDomainIdsOK();
  ok->SetPayload(models::RoleNames(names.begin(), names.end()));
  return ok;
}

Responder createRole(model::Services& services, role::CreateRoleParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-CreateRole");
  const model::User& u = PrincipalUser(principal);
  model::Domain d;
  d.ID = params.Body.DomainID;
  model::Role created;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    created = TC_TRY(c->Services().RoleService()->CreateRoleSingle(*c, u, d, params.Body.Name));
    return nullptr;
  });
  SendAudit(*c, "audit.role.create", err, UserAuditParams(u));
  if (err) return ErrorResponse(*c, err);
  auto ok = role::NewCreateRoleCreated();
  ok->SetPayload(convertRole(created));
  return ok;
}

Responder bulkAssignRolesForUser(model::Services& services, role::BulkAssignRolesForUserParams params,
                                 const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-BulkAssignRoles");
  const auto& body = params.Body;
  std::vector<model::Domain> domains = domainsByParamsSlice(body.DomainIds.value_or(std::vector<int64_t>{}));
  model::AuditMessageParams audit;
  audit.Role = body.Name.value_or("");
  auto who = getUserDomainAuth(principal);
  if (!who.user) {
    SendAudit(*c, "audit.role.bulk.assign", core::errors::New("failed user authorization"), audit);
    return role::NewBulkAssignRolesForUserUnauthorized();
  }
  const model::User& u = *who.user;
  audit.Email = u.Email;
  audit.UserID = u.ID;
  std::string target = body.User ? body.User->Email.value_or("") : "";
  audit.Assignee = target;
  std::vector<model::Role> roles;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    roles = TC_TRY(c->Services().RoleService()->BulkAssignRoles(*c, u, domains, target, audit.Role));
    return nullptr;
  });
  SendAudit(*c, "audit.role.bulk.assign", err, audit);
  if (err) return ErrorResponse(*c, err);
  auto ok = role::NewBulkAssignRolesForUserOK();
  ok->SetPayload(convertRoles(roles));
  return ok;
}

Responder unassignRole(model::Services& services, role::UnassignRoleParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UnassignRoleHandler");
  const model::User& u = PrincipalUser(principal);
  model::User target;
  target.ID = params.Body.UserID;
  model::Role r;
  r.ID = params.RoleID;
  core::Error err = c->DoInCurrentContext(
      [&]() -> core::Error { return c->Services().RoleService()->UnassignRole(*c, u, target, r); });
  SendAudit(*c, "audit.role.revoke", err, UserAuditParams(u));
  if (err) return ErrorResponse(*c, err);
  return role::NewUnassignRoleOK();
}

}  // namespace

void bindRoles(restapi::BackendAPI& api, model::Services& services) {
  api.SynchronizationRolesAndUserRolesHandler = Bind<sync::RolesAndUserRolesHandlerFunc>(services, rolesAndUserRoles);
  api.RoleListUniqueRoleNamesByDomainIdsHandler =
      Bind<role::ListUniqueRoleNamesByDomainIdsHandlerFunc>(services, listUniqueRoleNamesByDomainIds);
  api.RoleCreateRoleHandler = Bind<role::CreateRoleHandlerFunc>(services, createRole);
  api.RoleBulkAssignRolesForUserHandler =
      Bind<role::BulkAssignRolesForUserHandlerFunc>(services, bulkAssignRolesForUser);
  api.RoleUnassignRoleHandler = Bind<role::UnassignRoleHandlerFunc>(services, unassignRole);
}

}  // namespace local_tarvocloud::handler::v3
