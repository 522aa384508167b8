#pragma once
// The column lists the account store reads and writes by position. Its tests check them
// against the migrated tables: a column added to a table and not here fails them.
#include <string_view>

namespace tarvodata::internal::app::backend::account::store::columns {

// A user, in the order the reader scans them.
inline constexpr std::string_view kUser =
    "id::text, name, coalesce(password, ''), coalesce(email, ''), coalesce(cloud_id, 0)";
// A team, in the order the reader scans them.
inline constexpr std::string_view kTeam = "id::text, name, coalesce(cloud_id, 0)";
// A role of "roles" r, in the order the reader scans them.
inline constexpr std::string_view kRole =
    "r.id::text, r.name, r.team_id::text, coalesce(r.can_create_reports, false), coalesce(r.is_admin, false)";
// The role that grants a user the report right, and whether it does.
inline constexpr std::string_view kPermission = "r.id::text, coalesce(r.can_create_reports, false)";

// What the inserts write, in the order of their values.
inline constexpr std::string_view kUserInsert = "created_at, updated_at, name, password, email, cloud_id";
inline constexpr std::string_view kTeamInsert = "created_at, updated_at, name, cloud_id";
inline constexpr std::string_view kTeamWithIDInsert = "created_at, updated_at, id, name, cloud_id";
inline constexpr std::string_view kUserTeamInsert = "created_at, updated_at, user_id, team_id";
inline constexpr std::string_view kRoleInsert = "created_at, updated_at, name, team_id, can_create_reports, is_admin";
inline constexpr std::string_view kUserRoleInsert = "created_at, updated_at, user_id, role_id, team_id";
inline constexpr std::string_view kSharedDomainInsert = "created_at, updated_at, owner_id, domain_id, shared_user_id";

}  // namespace tarvodata::internal::app::backend::account::store::columns
