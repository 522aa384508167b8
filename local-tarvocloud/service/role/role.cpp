/*
 * Keeps the roles of domains and the assignments of users to them, working through store functions
 * on the caller's transaction. Operations that take an acting user mostly check administrator
 * rights first, then change rows, then tell the synchronization service that the security
 * configuration changed. Ordinary assignments run through AssignRoleAt, which ends the role a user
 * already holds in the domain before adding the new one. Mails and sharing events are registered
 * as after-commit hooks, so a rolled back transaction announces nothing. An acting user with ID 0
 * stands for the system: it is stored as null, and several entry points skip the rights check for
 * it.
 */
#include "local-tarvocloud/service/role/role.h"

#include <atomic>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/role/store.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::role {
namespace {

// Builds an error meant for the client: a key to match on, a readable description and an HTTP
// status. Failures of the store are wrapped with NewServerError instead.
core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

core::Error NotAuthorized() { return AppError("not.authorized", "authorization failed", 403); }

// Turns the system's ID 0 into null for columns that name the user behind a change: 0 gives no
// value, 42 gives 42.
std::optional<int64_t> UserIDOrNull(const model::User& u) {
  return u.ID != 0 ? std::optional<int64_t>(u.ID) : std::nullopt;
}

// A domain with just its ID filled in, used where the full record cannot be found but an ID is
// still worth passing on.
model::Domain DomainOf(int64_t id) {
  model::Domain d;
  d.ID = id;
  return d;
}

// Hook names must differ per call: a later hook of the same name replaces an earlier one.
std::string HookName(std::string_view what) {
  // Shared by the whole process and atomic, since requests on several threads take numbers from
  // it. Two calls with the same text give, for example, "granted access mail 1" and "granted
  // access mail 2".
  static std::atomic<uint64_t> n{0};
  return std::string(what) + " " + std::to_string(++n);
}

}  // namespace

// ---- permissions over a list of domains ----

DomainPermissions NewDomainPermissions(const std::vector<DomainRoleRow>& rows,
                                       const std::vector<model::Domain>& domains) {
  // Builds a map with an entry for every domain asked about, including those where the user has no
  // role. Rows for 7 and domains 7 and 9 give 7 with its role and 9 with no value.
  DomainPermissions p;
  for (const auto& r : rows) {
    model::Role role;
    role.ID = r.RoleID;
    role.Name = r.RoleName;
    role.DomainID = r.DomainID;
    p.DomainIdsToRoles[r.DomainID] = role;
  }
  // try_emplace leaves existing entries alone, so this fills the gaps without wiping the roles set
  // above. Without it a domain lacking a role would be missing from the map and could not count
  // against the user.
  for (const auto& d : domains) p.DomainIdsToRoles.try_emplace(d.ID, std::nullopt);
  return p;
}

// One domain without administrator access makes the answer false. An empty map has nothing to
// object to, so it gives true.
bool DomainPermissions::CanAdminAllDomains() const {
  for (const auto& [id, r] : DomainIdsToRoles)
    if (!HasAdminAccess(r)) return false;
  return true;
}

// Applies the same test as CanAdminAllDomains and collects the domains that fail it, so the list
// is empty exactly when that method returns true.
std::vector<int64_t> DomainPermissions::AccessNotAllowedDomainIds() const {
  std::vector<int64_t> out;
  for (const auto& [id, r] : DomainIdsToRoles)
    if (!HasAdminAccess(r)) out.push_back(id);
  return out;
}

// Reads the roles for all the domains in one store call. The domains are then passed on beside the
// rows, because the rows alone cannot show where a role is missing.
core::Result<DomainPermissions> Service::GetPermissionsInDomains(model::DBContext& c, const model::User& u,
                                                                 const std::vector<model::Domain>& domains) {
  std::vector<int64_t> ids;
  for (const auto& d : domains) ids.push_back(d.ID);
  auto rows = TC_TRY(store::getRolesOfUserForDomains(c.GetTx(), u.ID, ids));
  return NewDomainPermissions(rows, domains);
}

// ---- names and administrator checks ----

namespace {

// Returns the name without surrounding blanks, which is the form to store: "  ops " becomes "ops".
// A name of blanks alone is a 400 error that carries the text as it was sent.
core::Result<std::string> ValidateRoleName(const std::string& name) {
  std::string trimmed(core::strings::TrimSpace(name));
  if (trimmed.empty()) {
    auto e = std::make_shared<util::Error>("name.cant.be.blank", "name can't be blank", 400);
    e->AddParam("name", name);
    return util::AsError(std::move(e));
  }
  return trimmed;
}

// Three outcomes are kept apart: a failed query is a server error, no active role is a plain
// false, and a role found is asked whether it is an administrator's.
core::Result<bool> IsUserAdminInDomain(db::Queryer& q, int64_t domain_id, int64_t user_id) {
  auto r = store::getActiveRoleByUserAndDomain(q, user_id, domain_id);
  if (!r.ok()) return util::NewServerError(r.error());
  return r->has_value() && (*r)->IsAdmin();
}

// Starts from a role instead of a domain: it looks up the role the user holds in the domain that
// role_id belongs to. The question is whether the user administers that domain, not whether
// role_id is an administrator role.
core::Result<bool> IsUserAdminOfRole(db::Queryer& q, int64_t role_id, int64_t user_id) {
  auto r = store::getActiveRoleByUserInDomainOfRole(q, user_id, role_id);
  if (!r.ok()) return util::NewServerError(r.error());
  return r->has_value() && (*r)->IsAdmin();
}

// Names the refused domains in the error. With administrator access to 7 but not to 9, the
// parameter domainIds is [9].
core::Error AccessNotAllowed(const DomainPermissions& p) {
  auto e = std::make_shared<util::Error>("access.not.allowed", "access is not allowed", 403);
  json::Value::Array ids;
  for (int64_t id : p.AccessNotAllowedDomainIds()) ids.emplace_back(id);
  e->AddParam("domainIds", std::move(ids));
  return util::AsError(std::move(e));
}

}  // namespace

// With check false no query is made and the call succeeds. Internal callers use this when the
// system acts or when rights were already checked for a whole list. A failed lookup is returned as
// its own error, not as a refusal.
core::Error Service::CheckUserCanAdmin(model::DBContext& c, bool check, const model::User& u, const model::Domain& d) {
  if (!check) return nullptr;
  if (!TC_TRY(IsUserAdminInDomain(c.GetTx(), d.ID, u.ID))) return NotAuthorized();
  return nullptr;
}

// The same contract as CheckUserCanAdmin for callers that have a role but not its domain.
core::Error Service::CheckUserCanAdminRole(model::DBContext& c, bool check, const model::User& u,
                                           const model::Role& r) {
  if (!check) return nullptr;
  if (!TC_TRY(IsUserAdminOfRole(c.GetTx(), r.ID, u.ID))) return NotAuthorized();
  return nullptr;
}

core::Result<bool> Service::IsUserHasAdminRoleInDomain(model::DBContext& c, const model::Domain& d,
                                                       const model::User& u) {
  return IsUserAdminInDomain(c.GetTx(), d.ID, u.ID);
}

// True for any active role, administrator or not. A user without one is a normal false.
core::Result<bool> Service::IsUserHasRoleInDomain(model::DBContext& c, const model::Domain& d, const model::User& u) {
  auto r = store::getActiveRoleByUserAndDomain(c.GetTx(), u.ID, d.ID);
  if (!r.ok()) return util::NewServerError(r.error());
  return r->has_value();
}

// ---- creating and finding roles ----

core::Result<model::Role> Service::CreateAndSaveRole(model::DBContext& c, const model::User& acting, core::Time t,
                                                     const model::Domain& d, const std::string& trimmed) {
  // The shared last step of CreateRole and FindOrCreateRole, which have already dealt with rights
  // and the name. One time t serves as both creation and change time, so the two are equal on a
  // new role.
  model::Role r;
  r.DomainID = d.ID;
  r.Created = t;
  r.CreateUserID = UserIDOrNull(acting);
  r.Name = trimmed;
  r.TVNChangeTime = t;
  // Callers go on to assign the returned role by its ID, so createRole has to leave the new ID in
  // r.
  if (core::Error err = store::createRole(c.GetTx(), r)) return util::NewServerError(err);
  // Marked within the same transaction as the insert. If marking fails, the error goes to the
  // caller instead of leaving a role that synchronization was never told about.
  if (core::Error err = c.Services().SynchronizationService()->MarkDomainSecurityConfigurationChanged(c, d))
    return util::NewServerError(err);
  return r;
}

// Strict creation: a name already taken in the domain is a 400 error, where FindOrCreateRole would
// return the existing role. Rights are checked first, so a caller without them does not learn
// which names are in use.
core::Result<model::Role> Service::CreateRole(model::DBContext& c, bool check, const model::User& acting, core::Time t,
                                              const model::Domain& d, const std::string& name) {
  TC_CHECK(CheckUserCanAdmin(c, check, acting, d));
  auto exists = store::roleExists(c.GetTx(), d.ID, name);
  if (!exists.ok()) return util::NewServerError(exists.error());
  if (*exists) return AppError("role.with.that.name.already.exists", "role with that name already exists", 400);
  std::string trimmed = TC_TRY(ValidateRoleName(name));
  return CreateAndSaveRole(c, acting, t, d, trimmed);
}

// Returns the role and whether this call created it; BulkAssignRoles passes that flag on to the
// mail. A role that is found is returned as stored, with no write and no synchronization mark.
core::Result<Service::Found> Service::FindOrCreateRole(model::DBContext& c, bool check, const model::User& acting,
                                                       core::Time t, const model::Domain& d, const std::string& name) {
  TC_CHECK(CheckUserCanAdmin(c, check, acting, d));
  auto found = store::findRoleByName(c.GetTx(), d.ID, name);
  if (!found.ok()) return util::NewServerError(found.error());
  if (*found) return Found{**found, false};
  std::string trimmed = TC_TRY(ValidateRoleName(name));
  return Found{TC_TRY(CreateAndSaveRole(c, acting, t, d, trimmed)), true};
}

// The rights check depends on the acting user: an ID of 0 creates the role as the system, while
// any other ID must belong to an administrator of the domain.
core::Result<model::Role> Service::CreateRoleSingle(model::DBContext& c, const model::User& u, const model::Domain& d,
                                                    const std::string& role_name) {
  return CreateRole(c, u.ID != 0, u, clock_.Now(), d, role_name);
}

// The rights check is off because the user is only now getting the administrator role. The user is
// both acting and target here, so one who already holds a role in the domain is refused by
// UnassignUserRole, and an existing "admin" role makes CreateRole fail.
core::Result<model::UserRole> Service::CreateAndAssignDefaultRole(model::DBContext& c, core::Time t,
                                                                  const model::User& u, const model::Domain& d) {
  model::Role r = TC_TRY(CreateRole(c, false, u, t, d, "admin"));
  return AssignRoleAt(c, u, t, u, r);
}

// The default user has ID 0, so a role created here has no creating user. Repeated calls return
// the same role.
core::Result<model::Role> Service::FindOrCreateDefaultRole(model::DBContext& c, const model::Domain& d) {
  return TC_TRY(FindOrCreateRole(c, false, model::User{}, clock_.Now(), d, "admin")).role;
}

// Rights are checked whatever the acting user's ID, so the system's ID 0 gets no exemption here.
// No mail is registered, unlike in AssignRole.
core::Result<model::RoleAssignment> Service::FindOrCreateRoleAndAssign(model::DBContext& c, const model::User& acting,
                                                                       const model::User& target,
                                                                       const model::Domain& d,
                                                                       const std::string& role_name) {
  auto found = TC_TRY(FindOrCreateRole(c, true, acting, clock_.Now(), d, role_name));
  model::RoleAssignment out;
  out.Assignment = TC_TRY(AssignRoleAt(c, acting, clock_.Now(), target, found.role));
  out.Role = found.role;
  return out;
}

// The name is validated before the role is loaded, so a blank one fails without touching the
// database. The returned role is the loaded row with the new name put in.
core::Result<model::Role> Service::UpdateRole(model::DBContext& c, const model::Domain&, const std::string& new_name,
                                              int64_t role_id) {
  std::string trimmed = TC_TRY(ValidateRoleName(new_name));
  auto found = store::getRoleByID(c.GetTx(), role_id);
  if (!found.ok()) return util::NewServerError(found.error());
  if (!*found) return core::Errorf("role not found by id %d", role_id);
  model::Role r = **found;
  r.Name = trimmed;
  TC_CHECK(store::updateRoleName(c.GetTx(), r.ID, r.Name));
  return r;
}

// ---- deleting ----

core::Error Service::MarkRoleSingleDeleted(model::DBContext& c, const model::User& acting, const model::Domain& d,
                                           const model::Role& r) {
  // Rights are checked before anything is looked up, and an acting user with ID 0 passes as the
  // system.
  TC_CHECK(CheckUserCanAdmin(c, acting.ID != 0, acting, d));
  auto exists = store::roleExists(c.GetTx(), d.ID, r.Name);
  if (!exists.ok()) return util::NewServerError(exists.error());
  // If the domain has no role of that name the delete step is skipped without an error, so a
  // repeated call can succeed. The domain is marked as changed in both cases.
  if (*exists) {
    if (core::Error err = store::markRoleDeleted(c.GetTx(), r.ID, clock_.Now())) return util::NewServerError(err);
  }
  if (core::Error err = c.Services().SynchronizationService()->MarkDomainSecurityConfigurationChanged(c, d))
    return util::NewServerError(err);
  return nullptr;
}

// ---- assignments ----

core::Error Service::UnassignUserRole(model::DBContext& c, const model::User& acting, core::Time t,
                                      const model::User& target, const std::optional<model::UserRole>& ur) {
  // AssignRoleAt passes its lookup result straight in, so having no assignment is the normal case
  // of a first role. It comes before the self check, which lets users receive a first role by
  // their own action.
  if (!ur) return nullptr;
  // Keeps users from taking away their own role and so locking themselves out. The test for 0
  // exempts the system, which has no role of its own to lose.
  if (acting.ID != 0 && acting.ID == target.ID)
    return AppError("cant.unassign.role.from.self", "user can't an unassign role from yourself", 400);
  if (core::Error err = store::unassignUserRole(c.GetTx(), ur->ID, t, UserIDOrNull(acting)))
    return util::NewServerError(err);
  // A role with just its ID is passed on, as the assignment holds no more than that about the
  // role.
  model::Role r;
  r.ID = ur->RoleID;
  return c.Services().SynchronizationService()->MarkRoleSecurityConfigurationChanged(c, r);
}

core::Result<model::UserRole> Service::AssignRoleAt(model::DBContext& c, const model::User& acting, core::Time t,
                                                    const model::User& target, const model::Role& r) {
  // The role is loaded again by ID, so the domain and ID used below come from the stored row and
  // not from whatever the caller filled in.
  auto stored = store::getRoleByID(c.GetTx(), r.ID);
  if (!stored.ok()) return util::NewServerError(stored.error());
  if (!*stored) return AppError(core::Sprintf("role not found by id %d", r.ID), "role not found by id", 400);
  // A reference into stored, which therefore has to stay alive and unchanged until the end of the
  // method.
  const model::Role& role = **stored;
  // Looks for whatever role the target holds in this domain, not just the one being assigned.
  // Moving from "viewer" to "admin" finds "viewer" here and ends it below.
  auto held = TC_TRY(store::getActiveUserRoleByUserAndDomain(c.GetTx(), target.ID, role.DomainID));
  // Ending the old assignment first keeps the user at one active role per domain. The same t is
  // given to the end of the old one and the start of the new one. This is also where a user
  // changing their own role is refused.
  TC_CHECK(UnassignUserRole(c, acting, t, target, held));
  model::UserRole ur;
  ur.FromTime = t;
  ur.FromUserID = UserIDOrNull(acting);
  ur.RoleID = role.ID;
  ur.UserID = target.ID;
  TC_CHECK(store::createUserRole(c.GetTx(), ur));
  // The role that was replaced has been marked inside UnassignUserRole, so this second mark is for
  // the new role.
  TC_CHECK(c.Services().SynchronizationService()->MarkRoleSecurityConfigurationChanged(c, role));
  return ur;
}

// Registers a mail for after the commit, so nobody hears of access that was rolled back. The hook
// holds copies of all arguments, since the caller's references may be gone when it runs, and a
// reference to the services, which must outlive it.
void Service::SendGrantedAfterCommit(model::DBContext& c, const model::User& acting, const model::User& target,
                                     const std::string& role_name, std::vector<model::AnalizedDomain> domains) {
  model::Services& s = c.Services();
  logging::Logger log = c.Log();
  c.AfterCommit(HookName("granted access mail"), [&s, log, acting, target, role_name, domains] {
    // The transaction of c is over when the hook runs, so the mail service gets a context of its
    // own.
    core::Error err = s.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
      return s.EmailService()->SendGrantedAccessToDomains(nc, acting, target, role_name, domains).error();
    });
    // The assignment is already committed and no caller is left to take an error, so a failed mail
    // is logged and changes nothing else.
    if (err) log.With("userId", target.ID).WithError(err).Error("SendGrantedAccessToDomains");
  });
}

void Service::PublishSharingAfterCommit(model::DBContext& c, model::ShareDomainsEvent e) {
  model::Services& s = c.Services();
  logging::Logger log = c.Log();
  // A copy of the request's context, taken now so that the hook does not need c. Values such as
  // the request id travel with it to the publisher.
  ctx::Context bg = c.GetContext();
  c.AfterCommit(HookName("shared domains event"), [&s, log, bg, e] {
    if (core::Error err = s.QueueService()->PublishSharedDomains(bg, e))
      log.With("type", e.Type).WithError(err).Error("PublishSharedDomains");
  });
}

// The entry point for one assignment to an existing role. AssignRoleAt does the database work, and
// the code after it gathers the domain and role name for the mail.
core::Result<model::UserRole> Service::AssignRole(model::DBContext& c, const model::User& acting,
                                                  const model::User& target, const model::Role& r) {
  TC_CHECK(CheckUserCanAdminRole(c, acting.ID != 0, acting, r));
  model::UserRole ur = TC_TRY(AssignRoleAt(c, acting, clock_.Now(), target, r));
  auto stored = store::getRoleByID(c.GetTx(), ur.RoleID);
  if (!stored.ok()) return util::NewServerError(stored.error());
  // Falls back to the caller's role if the row is not found. The domain below has a similar
  // fallback with only its ID, so a missing record does not undo an assignment over the text of a
  // mail.
  model::Role role = stored->value_or(r);
  auto d = TC_TRY(c.Services().DomainService()->GetDomainAnyByID(c, role.DomainID));
  model::AnalizedDomain ad;
  ad.Domain = d.value_or(DomainOf(role.DomainID));
  ad.RoleName = role.Name;
  SendGrantedAfterCommit(c, acting, target, role.Name, {ad});
  return ur;
}

// Creates the role strictly, so an existing name fails the whole call. The rights check inside
// CreateRole covers the assignment too, as the new role belongs to the same domain d.
core::Result<model::Role> Service::CreateAndAssignRole(model::DBContext& c, const model::User& acting,
                                                       const model::User& target, const model::Domain& d,
                                                       const std::string& role_name) {
  model::Role r = TC_TRY(CreateRole(c, acting.ID != 0, acting, clock_.Now(), d, role_name));
  TC_TRY(AssignRoleAt(c, acting, clock_.Now(), target, r));
  model::AnalizedDomain ad;
  ad.Domain = d;
  ad.RoleName = r.Name;
  SendGrantedAfterCommit(c, acting, target, role_name, {ad});
  return r;
}

core::Error Service::UnassignRole(model::DBContext& c, const model::User& acting, const model::User& target,
                                  const model::Role& r) {
  // The check applies to every acting user, including ID 0, unlike in AssignRole.
  TC_CHECK(CheckUserCanAdminRole(c, true, acting, r));
  // Read before the assignment is ended; the sharing event further down needs this domain ID.
  int64_t domain_id = TC_TRY(store::getRevokedAccessDomainID(c.GetTx(), target.ID, r.ID));
  auto held = store::getActiveUserRoleByUserAndRole(c.GetTx(), target.ID, r.ID);
  if (!held.ok()) return util::NewServerError(held.error());
  if (core::Error err = UnassignUserRole(c, acting, clock_.Now(), target, *held)) {
    // The refusal to drop one's own role is passed on as it is, so the client sees its key and the
    // 400 status. Any other failure is wrapped as a server error.
    const auto* e = util::AsAppError(err);
    if (e && e->ErrorStr == "cant.unassign.role.from.self") return err;
    return util::NewServerError(err);
  }
  model::ShareDomainsEvent ev;
  ev.Type = "tvdEventDeleteShareDomain";
  ev.UserID = acting.ID;
  ev.SharedUserID = target.ID;
  ev.DomainIDs = std::vector<int64_t>{domain_id};
  PublishSharingAfterCommit(c, ev);
  model::Services& s = c.Services();
  logging::Logger log = c.Log();
  // A copy for the hook, which runs after the commit and cannot rely on the caller's r still
  // existing.
  model::Role role = r;
  c.AfterCommit(HookName("revoked access mail"), [&s, log, acting, target, role] {
    core::Error err = s.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
      return s.EmailService()->SendRevokeAccessToDomain(nc, acting, target, role).error();
    });
    if (err) log.With("userId", target.ID).WithError(err).Error("SendRevokeAccessToDomain");
  });
  return nullptr;
}

// Points an existing assignment at another role by changing its row, where AssignRoleAt would end
// it and add a new one. An assignment to an administrator role is refused, which protects a
// domain's administrators from being changed this way.
core::Error Service::SystemUpdateUserRole(model::DBContext& c, int64_t assignment_id, int64_t role_id) {
  auto ur = TC_TRY(store::getUserRoleByID(c.GetTx(), assignment_id));
  if (!ur) return core::Errorf("user role not found by id %d", assignment_id);
  auto current = TC_TRY(store::getRoleByID(c.GetTx(), ur->RoleID));
  if (current && current->IsAdmin()) return core::errors::New("can not change admin role assignment");
  return store::updateUserRole(c.GetTx(), assignment_id, role_id, clock_.Now());
}

// ---- reads ----

#define TC_ROLE_READ(expr)                               \
  do {                                                   \
    auto r = (expr);                                     \
    if (!r.ok()) return util::NewServerError(r.error()); \
    return std::move(*r);                                \
  } while (0)

// A user without a role here is a success with an empty optional; an error means that the query
// failed. GetRoleByNameAndDomain follows the same rule.
core::Result<std::optional<model::Role>> Service::GetActiveRoleByUserAndDomain(model::DBContext& c,
                                                                               const model::User& u,
                                                                               const model::Domain& d) {
  auto r = store::getActiveRoleByUserAndDomain(c.GetTx(), u.ID, d.ID);
  if (!r.ok()) return util::NewServerError(r.error());
  return r;
}

core::Result<std::optional<model::Role>> Service::GetRoleByNameAndDomain(model::DBContext& c,
                                                                         const std::string& role_name,
                                                                         const model::Domain& d) {
  auto r = store::getRoleByNameAndDomain(c.GetTx(), d.ID, role_name);
  if (!r.ok()) return util::NewServerError(r.error());
  return r;
}

// The macro returns on both paths, the list on success or a wrapped server error, so no return
// follows it. The other list methods below do the same.
core::Result<std::vector<model::UserRoleInfo>> Service::ListActiveRolesByUser(model::DBContext& c,
                                                                              const model::User& u) {
  TC_ROLE_READ(store::listActiveRolesByUser(c.GetTx(), u.ID));
}

core::Result<std::vector<model::UserRoleInfo>> Service::ListActiveUserRolesByDomain(model::DBContext& c,
                                                                                    const model::Domain& d) {
  TC_ROLE_READ(store::listActiveUserRolesByDomain(c.GetTx(), d.ID));
}

core::Result<std::vector<model::Role>> Service::ListAllRolesByUser(model::DBContext& c, const model::User& u) {
  TC_ROLE_READ(store::listAllRolesByUser(c.GetTx(), u.ID));
}

core::Result<std::vector<model::UserRole>> Service::ListAllUserRolesByUser(model::DBContext& c, const model::User& u) {
  TC_ROLE_READ(store::listAllUserRolesByUser(c.GetTx(), u.ID));
}

core::Result<std::vector<model::Role>> Service::ListRolesByDomain(model::DBContext& c, const model::Domain& d) {
  TC_ROLE_READ(store::listRolesByDomain(c.GetTx(), d.ID));
}

#undef TC_ROLE_READ

// A role that is already populated is returned as given, without a query, so it may be older than
// the stored row. Otherwise it is loaded by ID, and an unknown ID gives an empty optional.
core::Result<std::optional<model::Role>> Service::LoadRole(model::DBContext& c, const model::Role& r) {
  if (r.IsPopulated()) return std::optional<model::Role>(r);
  auto found = store::getRoleByID(c.GetTx(), r.ID);
  if (!found.ok()) return util::NewServerError(found.error());
  return found;
}

core::Result<model::UsersWithRelationshipsPage> Service::ListUserWithRolePageByDomainID(
    model::DBContext& c, int64_t domain_id, const util::ListPageParams& page,
    const std::vector<std::string>& relations) {
  auto d = TC_TRY(c.Services().DomainService()->GetDomainAnyByID(c, domain_id));
  if (!d) return core::Errorf("domain with id [%d] not found", domain_id);
  auto out = TC_TRY(c.Services().UserService()->ListByDomain(c, *d, page, relations));
  // With this setting off, the subscription is removed from each user on the page before it is
  // returned, so callers see none even where one was loaded.
  if (!c.Services().Config().Notifications().SendVMSEvents)
    for (auto& u : out.Users) u.DomainSubscription.reset();
  return out;
}

// ---- several domains, the service domain and the demo domain ----

core::Result<std::vector<std::string>> Service::ListUniqueRoleNamesByDomains(
    model::DBContext& c, const model::User& u, const std::vector<model::Domain>& domains) {
  // The whole request is refused if the user lacks administrator access in even one of the
  // domains; names from the permitted ones are not returned in part.
  DomainPermissions p = TC_TRY(GetPermissionsInDomains(c, u, domains));
  if (!p.CanAdminAllDomains()) return AccessNotAllowed(p);
  std::vector<int64_t> ids;
  for (const auto& d : domains) ids.push_back(d.ID);
  auto names = store::listUniqueRoleNamesByDomains(c.GetTx(), ids);
  if (!names.ok()) return util::NewServerError(names.error());
  return std::move(*names);
}

// Assigns one user the same role name in every listed domain, with one permission check at the
// start, one mail and one sharing event. An error in any domain is returned at once, before the
// hooks are registered.
core::Result<std::vector<model::Role>> Service::BulkAssignRoles(model::DBContext& c, const model::User& acting,
                                                                const std::vector<model::Domain>& domains,
                                                                const std::string& target_email,
                                                                const std::string& role_name) {
  DomainPermissions p = TC_TRY(GetPermissionsInDomains(c, acting, domains));
  if (!p.CanAdminAllDomains()) return AccessNotAllowed(p);
  // Looked up after the permission check, so a caller without rights cannot use this method to
  // find out which addresses have an account.
  auto found = TC_TRY(c.Services().UserService()->GetUserByEmail(c, target_email));
  if (!found) {
    auto e = std::make_shared<util::Error>("user.not.found", "user is not found", 400);
    e->AddParam("email", target_email);
    return util::AsError(std::move(e));
  }
  const model::User& target = *found;
  // The result is dropped: the call is here to fail on a blank name before the first domain is
  // changed. FindOrCreateRole validates just when it has to create.
  TC_TRY(ValidateRoleName(role_name));
  std::vector<model::Role> roles;
  std::vector<model::AnalizedDomain> entries;
  for (const auto& d : domains) {
    // The check is off because CanAdminAllDomains has already covered every domain in the list.
    // The returned flag tells the mail which roles are new.
    auto f = TC_TRY(FindOrCreateRole(c, false, acting, clock_.Now(), d, role_name));
    TC_TRY(AssignRoleAt(c, acting, clock_.Now(), target, f.role));
    model::AnalizedDomain ad;
    ad.Domain = d;
    ad.RoleName = f.role.Name;
    ad.IsRoleNew = f.created;
    entries.push_back(std::move(ad));
    roles.push_back(f.role);
  }
  // With no domains there is no role to take the name from, so the requested name is used.
  // Otherwise it is the stored name of the last role.
  SendGrantedAfterCommit(c, acting, target, roles.empty() ? role_name : roles.back().Name, std::move(entries));
  model::ShareDomainsEvent ev;
  ev.Type = "tvdEventShareDomain";
  ev.UserID = acting.ID;
  ev.SharedUserID = target.ID;
  std::vector<int64_t> ids;
  for (const auto& d : domains) ids.push_back(d.ID);
  ev.DomainIDs = std::move(ids);
  // One event covers all the domains: for 7 and 9 it carries DomainIDs [7, 9].
  PublishSharingAfterCommit(c, std::move(ev));
  return roles;
}

core::Error Service::AssignServiceDomainRoleToAllUsers(model::DBContext& c, const model::Domain& d) {
  const std::string& name = c.Services().Config().App().ServiceDomainRoleName;
  auto f = TC_TRY(FindOrCreateRole(c, false, model::User{}, clock_.Now(), d, name));
  auto users = TC_TRY(c.Services().UserService()->GetAllUsersNotAssignToRole(c, f.role.ID));
  // When everybody already has the role there is nothing to insert, and synchronization is not
  // triggered. This makes repeated runs cheap.
  if (users.empty()) return nullptr;
  // The rows name no granting user, as the system is the one assigning. They are collected and
  // written in one bulk call instead of one by one.
  std::vector<model::UserRole> rows;
  for (const auto& u : users) {
    model::UserRole ur;
    ur.UserID = u.ID;
    ur.RoleID = f.role.ID;
    ur.FromTime = clock_.Now();
    rows.push_back(ur);
  }
  TC_CHECK(store::createUserRoleBulk(c.GetTx(), rows));
  // A single mark is enough for any number of new users, because it is set on the role.
  return c.Services().SynchronizationService()->MarkRoleSecurityConfigurationChanged(c, f.role);
}

// The counterpart for one user of AssignServiceDomainRoleToAllUsers. It looks the role up but does
// not create it, so the domain and its role must be set up beforehand.
core::Error Service::AssignServiceDomainRole(model::DBContext& c, const model::User& u) {
  auto d = TC_TRY(c.Services().DomainService()->FindServiceDomainWithCheck(c));
  if (!d) return core::errors::New("failed assign service domain not created");
  const std::string& name = c.Services().Config().App().ServiceDomainRoleName;
  auto role = TC_TRY(store::findRoleByName(c.GetTx(), d->ID, name));
  // A renamed setting before the domain service ran again: nothing to hold yet.
  if (!role) return core::Errorf("service domain %d has no role %q", d->ID, name);
  model::UserRole ur;
  ur.UserID = u.ID;
  ur.RoleID = role->ID;
  ur.FromTime = clock_.Now();
  TC_CHECK(store::createUserRole(c.GetTx(), ur));
  return c.Services().SynchronizationService()->MarkRoleSecurityConfigurationChanged(c, *role);
}

core::Result<model::User> Service::AssignDemoRoleIfNeeded(model::DBContext& c, const model::User& u) {
  const auto& app = c.Services().Config().App();
  // Without a demo domain ID or role name in the configuration the feature is off, and the user is
  // returned unchanged.
  if (app.DemoDomainID == 0 || app.DemoDomainRoleName.empty()) return u;
  auto d = TC_TRY(c.Services().DomainService()->FindByID(c, app.DemoDomainID));
  if (!d) return AppError("error.demo.domain.not.found", "demo domain is not found", 400);
  // Checked before assigning because AssignRoleAt would replace a role already held in the demo
  // domain. Here that is a 400 error instead.
  auto held = store::getActiveRoleByUserAndDomain(c.GetTx(), u.ID, d->ID);
  if (!held.ok()) return util::NewServerError(held.error());
  if (*held)
    return AppError("error.demo.domain.user.already.has.role.in.demo.domain",
                    "demo domain user has already had role in demo domain", 400);
  core::Time now = clock_.Now();
  auto f = TC_TRY(FindOrCreateRole(c, false, model::User{}, now, *d, app.DemoDomainRoleName));
  // The default user acts, so the assignment records no granting user and the rule against
  // changing one's own role does not apply. No mail is registered on this path.
  TC_TRY(AssignRoleAt(c, model::User{}, now, u, f.role));
  return u;
}

}  // namespace local_tarvocloud::service::role
