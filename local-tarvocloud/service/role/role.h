/*
 * Declares the implementation of model::RoleService, whose one field is a reference to a clock;
 * whatever else a call works with comes in through its DBContext and arguments. Answers travel as
 * core::Result or core::Error, and a caller that passes an error on lets the surrounding
 * transaction undo the writes made so far. Questions over a list of domains take another path:
 * DomainRoleRow values go through NewDomainPermissions into a DomainPermissions map, which is then
 * asked without further queries. The private helpers take the operation's time as an argument, so
 * one operation can stamp its rows with one instant.
 */
#pragma once
// The role service: roles of domains, their assignment to users (ended, never deleted), the
// administrator test, sharing of several domains at once, the service-domain and demo roles,
// and the merge of an on-site server's roles. Every operation runs on the caller's
// transaction; a user given with id 0 stands for "no acting user" (the system's own paths).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::role {

// A user's active role in a domain, as the permission look-up reads it.
struct DomainRoleRow {
  int64_t DomainID = 0;
  int64_t RoleID = 0;
  std::string RoleName;
  // Pairs each member with the column named in the last argument, so a query that fills this row
  // has to return its columns as domain_id, role_id and role_name. Renaming an alias in the query
  // means changing it here too.
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &DomainRoleRow::DomainID, dyn::kNoJSON, "domain_id"),
                           dyn::F("", &DomainRoleRow::RoleID, dyn::kNoJSON, "role_id"),
                           dyn::F("", &DomainRoleRow::RoleName, dyn::kNoJSON, "role_name"));
  }
};

// What one user holds in each domain of a list: every domain asked about has an entry.
class DomainPermissions {
 public:
  // An empty optional means the user holds no role there, while a missing key means the domain was
  // not asked about. Reading with operator[] inserts an empty entry for an unknown id, so use find
  // where that difference matters. The map's key order gives the ascending ids below.
  std::map<int64_t, std::optional<model::Role>> DomainIdsToRoles;

  // True for an empty map, so a caller that needs at least one domain has to test the list itself.
  bool CanAdminAllDomains() const;
  // Ascending ids of the domains the user does not administer.
  std::vector<int64_t> AccessNotAllowedDomainIds() const;
  // Having no role counts as having no administrator access, so callers need not test the optional
  // first.
  static bool HasAdminAccess(const std::optional<model::Role>& r) { return r && r->IsAdmin(); }
  static bool HasAccess(const std::optional<model::Role>& r) { return r.has_value(); }
};

// The domains decide which entries exist and the rows fill them. With rows (1, admin) and (2,
// Viewers) and domains 1, 2 and 3, domain 3 gets an empty entry and AccessNotAllowedDomainIds
// gives 2 and 3.
DomainPermissions NewDomainPermissions(const std::vector<DomainRoleRow>& rows,
                                       const std::vector<model::Domain>& domains);

class Service : public model::RoleService {
 public:
  // Keeps a reference to the clock, not a copy, so the clock must outlive the service; a temporary
  // passed here would dangle.
  explicit Service(const core::Clock& clock = core::SystemClock()) : clock_(clock) {}

  // Does nothing while the configured demo role name is empty. With a name set, an unknown demo
  // domain and a user who already holds a role in it are both refused with a 400 error.
  core::Result<model::User> AssignDemoRoleIfNeeded(model::DBContext& c, const model::User& u) override;
  // The target's current role in the domain ends even when it is the same role, and a new row
  // begins at that instant. The id of r is enough. An administrator can't give themselves another
  // role, since that would end their own.
  core::Result<model::UserRole> AssignRole(model::DBContext& c, const model::User& acting, const model::User& target,
                                           const model::Role& r) override;
  // Returns an error when no service domain exists.
  core::Error AssignServiceDomainRole(model::DBContext& c, const model::User& u) override;
  // Can be repeated: users who already hold the role get no second row. Other roles held in the
  // domain stay active, unlike with AssignRole.
  core::Error AssignServiceDomainRoleToAllUsers(model::DBContext& c, const model::Domain& d) override;
  // The e-mail and the sharing event leave after the commit.
  core::Result<std::vector<model::Role>> BulkAssignRoles(model::DBContext& c, const model::User& acting,
                                                         const std::vector<model::Domain>& domains,
                                                         const std::string& target_email,
                                                         const std::string& role_name) override;
  core::Result<model::UserRole> CreateAndAssignDefaultRole(model::DBContext& c, core::Time t, const model::User& u,
                                                           const model::Domain& d) override;
  core::Result<model::Role> CreateAndAssignRole(model::DBContext& c, const model::User& acting,
                                                const model::User& target, const model::Domain& d,
                                                const std::string& role_name) override;
  core::Result<model::Role> CreateRoleSingle(model::DBContext& c, const model::User& u, const model::Domain& d,
                                             const std::string& role_name) override;
  // The default role is the one named "admin"; an existing one is returned as it is.
  core::Result<model::Role> FindOrCreateDefaultRole(model::DBContext& c, const model::Domain& d) override;
  core::Result<model::RoleAssignment> FindOrCreateRoleAndAssign(model::DBContext& c, const model::User& acting,
                                                                const model::User& target, const model::Domain& d,
                                                                const std::string& role_name) override;
  core::Result<std::optional<model::Role>> GetActiveRoleByUserAndDomain(model::DBContext& c, const model::User& u,
                                                                        const model::Domain& d) override;
  // Trims the name and ignores case, so " VIEWERS" finds "Viewers". No match is an empty optional,
  // not an error.
  core::Result<std::optional<model::Role>> GetRoleByNameAndDomain(model::DBContext& c, const std::string& role_name,
                                                                  const model::Domain& d) override;
  core::Result<bool> IsUserHasAdminRoleInDomain(model::DBContext& c, const model::Domain& d,
                                                const model::User& u) override;
  core::Result<bool> IsUserHasRoleInDomain(model::DBContext& c, const model::Domain& d, const model::User& u) override;
  // Ended assignments are listed too as long as their role is live, so the result doesn't prove
  // present access; GetActiveRoleByUserAndDomain does.
  core::Result<std::vector<model::UserRoleInfo>> ListActiveRolesByUser(model::DBContext& c,
                                                                       const model::User& u) override;
  core::Result<std::vector<model::UserRoleInfo>> ListActiveUserRolesByDomain(model::DBContext& c,
                                                                             const model::Domain& d) override;
  core::Result<std::vector<model::Role>> ListAllRolesByUser(model::DBContext& c, const model::User& u) override;
  core::Result<std::vector<model::UserRole>> ListAllUserRolesByUser(model::DBContext& c, const model::User& u) override;
  core::Result<std::vector<model::Role>> ListRolesByDomain(model::DBContext& c, const model::Domain& d) override;
  core::Result<std::vector<std::string>> ListUniqueRoleNamesByDomains(
      model::DBContext& c, const model::User& u, const std::vector<model::Domain>& domains) override;
  // Subscriptions are stripped from the page unless the configuration has SendVMSEvents on.
  core::Result<model::UsersWithRelationshipsPage> ListUserWithRolePageByDomainID(
      model::DBContext& c, int64_t domain_id, const util::ListPageParams& page,
      const std::vector<std::string>& relations) override;
  core::Result<std::optional<model::Role>> LoadRole(model::DBContext& c, const model::Role& r) override;
  core::Error SynchronizeRolesWithVMS(model::DBContext& c, const std::vector<model::OnSiteRole>& roles,
                                      const std::vector<model::OnSiteAssignment>& assignments,
                                      const std::vector<model::OnSiteUser>& users, const model::Domain& d) override;
  // Changes the row in place. An active "admin" assignment is refused with an error, while an
  // ended row is left alone and the call still succeeds.
  core::Error SystemUpdateUserRole(model::DBContext& c, int64_t assignment_id, int64_t role_id) override;
  // The sharing event and the e-mail leave after the commit.
  core::Error UnassignRole(model::DBContext& c, const model::User& acting, const model::User& target,
                           const model::Role& r) override;
  core::Result<model::Role> UpdateRole(model::DBContext& c, const model::Domain& d, const std::string& new_name,
                                       int64_t role_id) override;

  // The acting user's roles over the domains.
  core::Result<DomainPermissions> GetPermissionsInDomains(model::DBContext& c, const model::User& u,
                                                          const std::vector<model::Domain>& domains);
  // Deletes the role unless an assignment still holds it; the domain is marked changed
  // either way. No acting user: no administrator check.
  core::Error MarkRoleSingleDeleted(model::DBContext& c, const model::User& acting, const model::Domain& d,
                                    const model::Role& r);

 private:
  struct Found {
    model::Role role;
    bool created = false;
  };
  core::Result<model::Role> CreateRole(model::DBContext& c, bool check, const model::User& acting, core::Time t,
                                       const model::Domain& d, const std::string& name);
  // Takes a name that the caller has already trimmed, unlike the two helpers around it that take
  // it raw.
  core::Result<model::Role> CreateAndSaveRole(model::DBContext& c, const model::User& acting, core::Time t,
                                              const model::Domain& d, const std::string& trimmed);
  core::Result<Found> FindOrCreateRole(model::DBContext& c, bool check, const model::User& acting, core::Time t,
                                       const model::Domain& d, const std::string& name);
  core::Error CheckUserCanAdmin(model::DBContext& c, bool check, const model::User& u, const model::Domain& d);
  core::Error CheckUserCanAdminRole(model::DBContext& c, bool check, const model::User& u, const model::Role& r);
  core::Result<model::UserRole> AssignRoleAt(model::DBContext& c, const model::User& acting, core::Time t,
                                             const model::User& target, const model::Role& r);
  // The optional lets a caller hand on a look-up that found no assignment.
  core::Error UnassignUserRole(model::DBContext& c, const model::User& acting, core::Time t, const model::User& target,
                               const std::optional<model::UserRole>& ur);
  // Takes the domains by value because the mail goes out once the transaction has committed, when
  // the caller's own list may be gone.
  void SendGrantedAfterCommit(model::DBContext& c, const model::User& acting, const model::User& target,
                              const std::string& role_name, std::vector<model::AnalizedDomain> domains);
  void PublishSharingAfterCommit(model::DBContext& c, model::ShareDomainsEvent e);

  const core::Clock& clock_;
};

}  // namespace local_tarvocloud::service::role
