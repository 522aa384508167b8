#pragma once
// The statements on the account tables: "users", "teams", "users_teams", "roles",
// "users_roles" and "shared_domains". A row is live while it has no delete time (shared
// domains are removed instead). The look-up of one user or team gives none, and no error, when
// no live row matches; a list that finds nothing is empty.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvodata/internal/app/backend/account/account.h"

namespace db {
class Queryer;
}

namespace tarvodata::internal::app::backend::account::store {

core::Result<std::optional<User>> getUserByID(db::Queryer& q, const std::string& id);
core::Result<std::optional<User>> getUserByCloudID(db::Queryer& q, int64_t cloud_id);
// The live users linked to the live team of the cloud id, oldest first.
core::Result<std::vector<User>> getUsersByTeamCloudID(db::Queryer& q, int64_t team_cloud_id);
core::Result<std::vector<User>> getUsersByIDs(db::Queryer& q, const std::vector<std::string>& ids);
core::Result<std::optional<Team>> getTeamByID(db::Queryer& q, const std::string& id);
core::Result<std::optional<Team>> getTeamByCloudID(db::Queryer& q, int64_t cloud_id);
// The user's live roles through live bindings, oldest first; of one team in the second.
core::Result<std::vector<Role>> getUserRoles(db::Queryer& q, const std::string& user_id);
core::Result<std::vector<Role>> getUserTeamRoles(db::Queryer& q, const std::string& user_id,
                                                 const std::string& team_id);
// The first role bound to the user in the team, deleted ones too; an empty one without any.
core::Result<PostgresRepository::Permission> getReportPermission(db::Queryer& q, const std::string& user_id,
                                                                 const std::string& team_id);
// Whether an admin role of the team is bound to the user, deleted ones too.
core::Result<bool> isUserAdminAtTeam(db::Queryer& q, const std::string& user_id, const std::string& team_id);
// The domains the cloud user owns or was given, each once, in order.
core::Result<std::vector<int64_t>> getSharedUserDomains(db::Queryer& q, int64_t cloud_user_id);
// ErrNoDomains for none.
core::Error createSharedDomains(db::Queryer& q, const std::vector<Domain>& domains);
// Of one shared user only when given; no domain ids, nothing removed.
core::Error deleteSharedDomains(db::Queryer& q, int64_t owner_id, std::optional<int64_t> shared_user_id,
                                const std::vector<int64_t>& domain_ids);

// Each insert sets the record's or returns the new row's id.
core::Error insertUser(db::Queryer& q, User& u);
// With t's id when it has one.
core::Error insertTeam(db::Queryer& q, Team& t);
core::Error insertUserTeam(db::Queryer& q, const std::string& user_id, const std::string& team_id);
// The one role a team has, "vsaas-user".
core::Result<std::string> insertTeamRole(db::Queryer& q, const std::string& team_id, bool is_admin,
                                         bool can_create_reports);
core::Error insertUserRole(db::Queryer& q, const std::string& user_id, const std::string& role_id,
                           const std::string& team_id);

// Marks deleted the user's live roles and their bindings, the user's link to the team, and the
// user, whose cloud id goes back to 0.
core::Error deleteTeamUser(db::Queryer& q, const std::string& user_id, const std::string& team_id);
// Marks the team deleted; its cloud id goes back to 0.
core::Error deleteTeam(db::Queryer& q, const std::string& team_id);

core::Error setRoleRights(db::Queryer& q, const std::string& role_id, bool is_admin, bool can_create_reports);

}  // namespace tarvodata::internal::app::backend::account::store
