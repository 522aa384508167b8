#include "local-tarvocloud/service/role/store.h"

#include "local-tarvocloud/model/records_fields.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::role::store {
namespace {

std::string Trimmed(const std::string& s) { return std::string(core::strings::TrimSpace(s)); }

// The user's active assignment to a live role of the domain; the newest when there are
// several (the service domain's grants end nothing).
constexpr std::string_view kActiveInDomain =
    "FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE ur.user_id = $1 AND r.domain_id = $2 AND "
    "ur.to_time IS NULL AND r.delete_time IS NULL ORDER BY ur.id DESC LIMIT 1";

}  // namespace

core::Result<bool> roleExists(db::Queryer& q, int64_t domain_id, const std::string& name) {
  bool found = false;
  TC_CHECK(q.QueryRow("SELECT EXISTS (SELECT 1 FROM role WHERE domain_id = $1 AND lower(name) = lower($2) AND "
                      "delete_time IS NULL)",
                      domain_id, Trimmed(name))
               .Scan(found));
  return found;
}

core::Result<std::optional<model::Role>> findRoleByName(db::Queryer& q, int64_t domain_id, const std::string& name) {
  return db::Find<model::Role>(q,
                               "SELECT * FROM role WHERE domain_id = $1 AND lower(name) = lower($2) AND "
                               "delete_time IS NULL ORDER BY id LIMIT 1",
                               domain_id, Trimmed(name));
}

core::Result<std::optional<model::Role>> getRoleByID(db::Queryer& q, int64_t id) {
  return db::Find<model::Role>(q, "SELECT * FROM role WHERE id = $1 AND delete_time IS NULL", id);
}

core::Result<std::optional<model::Role>> getRoleByNameAndDomain(db::Queryer& q, int64_t domain_id,
                                                                const std::string& name) {
  return db::Find<model::Role>(q,
                               "SELECT * FROM role WHERE domain_id = $1 AND upper(name) = upper($2) AND "
                               "delete_time IS NULL ORDER BY id LIMIT 1",
                               domain_id, Trimmed(name));
}

core::Error updateRoleName(db::Queryer& q, int64_t id, const std::string& name) {
  return q.Exec("UPDATE role SET name = $2 WHERE id = $1", id, name).error();
}

core::Result<std::vector<model::Role>> listRolesByDomain(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::Role>(q, "SELECT * FROM role WHERE domain_id = $1 AND delete_time IS NULL ORDER BY id",
                                 domain_id);
}

core::Result<std::vector<std::string>> listUniqueRoleNamesByDomains(db::Queryer& q, const std::vector<int64_t>& ids) {
  auto rows = TC_TRY(
      q.Query("SELECT DISTINCT name FROM role WHERE domain_id = ANY($1) AND delete_time IS NULL ORDER BY name", ids));
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string n;
    TC_CHECK(rows.Scan(n));
    out.push_back(std::move(n));
  }
  return out;
}

core::Result<std::vector<DomainRoleRow>> getRolesOfUserForDomains(db::Queryer& q, int64_t user_id,
                                                                  const std::vector<int64_t>& domain_ids) {
  return db::Select<DomainRoleRow>(
      q,
      "SELECT d.id AS domain_id, r.id AS role_id, r.name AS role_name FROM domain d JOIN role r ON r.domain_id = d.id "
      "AND r.delete_time IS NULL JOIN user_role ur ON ur.role_id = r.id AND ur.user_id = $1 AND ur.to_time IS NULL "
      "WHERE d.id = ANY($2) AND d.history_time IS NULL ORDER BY ur.id",
      user_id, domain_ids);
}

core::Error createRole(db::Queryer& q, model::Role& r) {
  return q
      .QueryRow(
          "INSERT INTO role (create_user_id, create_time, name, domain_id, tvn_change_time) VALUES ($1, $2, $3, "
          "$4, $5) RETURNING id",
          r.CreateUserID, r.Created, r.Name, r.DomainID, r.TVNChangeTime)
      .Scan(r.ID);
}

core::Error createUserRole(db::Queryer& q, const model::UserRole& ur) {
  return q
      .Exec("INSERT INTO user_role (from_user_id, from_time, user_id, role_id) VALUES ($1, $2, $3, $4)", ur.FromUserID,
            ur.FromTime, ur.UserID, ur.RoleID)
      .error();
}

core::Error createUserRoleBulk(db::Queryer& q, const std::vector<model::UserRole>& rows) {
  if (rows.empty()) return nullptr;
  std::vector<std::optional<int64_t>> from_users;
  std::vector<core::Time> from_times;
  std::vector<int64_t> users, roles;
  for (const auto& r : rows) {
    from_users.push_back(r.FromUserID);
    from_times.push_back(r.FromTime);
    users.push_back(r.UserID);
    roles.push_back(r.RoleID);
  }
  return q
      .Exec(
          "INSERT INTO user_role (from_user_id, from_time, user_id, role_id) SELECT * FROM "
          "unnest($1::bigint[], $2::timestamptz[], $3::bigint[], $4::bigint[])",
          from_users, from_times, users, roles)
      .error();
}

core::Result<std::optional<model::UserRole>> getUserRoleByID(db::Queryer& q, int64_t id) {
  return db::Find<model::UserRole>(q, "SELECT * FROM user_role WHERE id = $1", id);
}

core::Error updateUserRole(db::Queryer& q, int64_t id, int64_t role_id, core::Time now) {
  return q
      .Exec("UPDATE user_role SET role_id = $2 WHERE id = $1 AND (to_time IS NULL OR to_time > $3)", id, role_id, now)
      .error();
}

core::Error markRoleDeleted(db::Queryer& q, int64_t id, core::Time t) {
  return q
      .Exec(
          "UPDATE role SET delete_time = $2 WHERE id = $1 AND delete_time IS NULL AND NOT EXISTS (SELECT 1 FROM "
          "user_role WHERE role_id = $1 AND (to_time IS NULL OR to_time > $2))",
          id, t)
      .error();
}

core::Error unassignUserRole(db::Queryer& q, int64_t id, core::Time t, std::optional<int64_t> by) {
  return q.Exec("UPDATE user_role SET to_time = $2, to_user_id = $3 WHERE id = $1", id, t, by).error();
}

core::Result<int64_t> getRevokedAccessDomainID(db::Queryer& q, int64_t user_id, int64_t role_id) {
  auto rows = TC_TRY(
      q.Query("SELECT r.domain_id FROM role r JOIN user_role ur ON ur.role_id = r.id WHERE r.id = $2 AND ur.user_id = "
              "$1 AND ur.to_time IS NULL LIMIT 1",
              user_id, role_id));
  if (!rows.Next()) return core::errors::New("revoked access domain not found");
  int64_t id = 0;
  TC_CHECK(rows.Scan(id));
  return id;
}

core::Result<std::optional<model::UserRole>> getActiveUserRoleByUserAndDomain(db::Queryer& q, int64_t user_id,
                                                                              int64_t domain_id) {
  return db::Find<model::UserRole>(q, std::string("SELECT ur.* ").append(kActiveInDomain), user_id, domain_id);
}

core::Result<std::optional<model::UserRole>> getActiveUserRoleByUserAndRole(db::Queryer& q, int64_t user_id,
                                                                            int64_t role_id) {
  return db::Find<model::UserRole>(
      q,
      "SELECT ur.* FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE ur.user_id = $1 AND ur.role_id = $2 AND "
      "ur.to_time IS NULL AND r.delete_time IS NULL ORDER BY ur.id DESC LIMIT 1",
      user_id, role_id);
}

core::Result<std::optional<model::Role>> getActiveRoleByUserInDomainOfRole(db::Queryer& q, int64_t user_id,
                                                                           int64_t role_id) {
  return db::Find<model::Role>(
      q,
      "SELECT r.* FROM user_role ur JOIN role r ON r.id = ur.role_id JOIN role g ON g.domain_id = r.domain_id AND "
      "g.id = $2 AND g.delete_time IS NULL WHERE ur.user_id = $1 AND ur.to_time IS NULL AND r.delete_time IS NULL "
      "ORDER BY ur.id DESC LIMIT 1",
      user_id, role_id);
}

core::Result<std::optional<model::Role>> getActiveRoleByUserAndDomain(db::Queryer& q, int64_t user_id,
                                                                      int64_t domain_id) {
  return db::Find<model::Role>(q, std::string("SELECT r.* ").append(kActiveInDomain), user_id, domain_id);
}

core::Result<std::vector<model::Role>> listAllRolesByUser(db::Queryer& q, int64_t user_id) {
  return db::Select<model::Role>(q,
                                 "SELECT r.* FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE ur.user_id = $1 "
                                 "AND r.delete_time IS NULL ORDER BY ur.id",
                                 user_id);
}

core::Result<std::vector<model::UserRole>> listAllUserRolesByUser(db::Queryer& q, int64_t user_id) {
  return db::Select<model::UserRole>(q, "SELECT * FROM user_role WHERE user_id = $1 ORDER BY id", user_id);
}

core::Result<std::vector<model::UserRoleInfo>> listActiveRolesByUser(db::Queryer& q, int64_t user_id) {
  return db::Select<model::UserRoleInfo>(
      q,
      "SELECT ur.id, ur.user_id, ur.role_id, r.name AS role_name FROM user_role ur JOIN role r ON r.id = ur.role_id "
      "WHERE ur.user_id = $1 AND r.delete_time IS NULL ORDER BY ur.id",
      user_id);
}

core::Result<std::vector<model::UserRoleInfo>> listActiveUserRolesByDomain(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::UserRoleInfo>(
      q,
      "SELECT ur.id, ur.user_id, ur.role_id, r.name AS role_name FROM user_role ur JOIN role r ON r.id = ur.role_id "
      "WHERE r.domain_id = $1 AND r.delete_time IS NULL ORDER BY ur.id",
      domain_id);
}

}  // namespace local_tarvocloud::service::role::store
