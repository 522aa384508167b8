/*
 * Builds and runs the SQL for accounts. The functions take a Queryer, so the same statement can
 * run on a plain connection or inside a transaction opened by the repository. Reads pass their
 * rows to a few shared readers that scan by position, so the column lists in store_columns.h must
 * keep the order the readers expect. Inserts that create an id read it back from the database, and
 * the later inserts of a customer need those ids. Deleting a user or team marks its rows and sets
 * the cloud id to 0, while shared domains are really removed.
 */
#include "tarvodata/internal/app/backend/account/store.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "platform/db/find.h"
#include "tarvodata/internal/app/backend/account/store_columns.h"

namespace tarvodata::internal::app::backend::account::store {

namespace {

// Takes the query's result as it is, failed or not, so callers can nest the query and its error
// passes straight through. columns::kUser must name the columns in the order of the Scan below.
core::Result<std::vector<User>> Users(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<User> out;
  while (rows->Next()) {
    User u;
    // A row that cannot be read fails the whole list; no partial list is returned.
    if (auto e = rows->Scan(u.ID, u.Name, u.Password, u.Email, u.CloudID)) return e;
    out.push_back(std::move(u));
  }
  return out;
}

// No row gives an empty optional and not an error; the layers above decide what a missing user
// means.
core::Result<std::optional<User>> OneUser(core::Result<db::Rows> rows) {
  auto all = Users(std::move(rows));
  if (!all.ok()) return all.error();
  if (all->empty()) return std::optional<User>{};
  return std::optional<User>(std::move(all->front()));
}

// Scans the reports right before the admin right; columns::kRole has to follow the same order.
core::Result<std::vector<Role>> Roles(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<Role> out;
  while (rows->Next()) {
    Role r;
    if (auto e = rows->Scan(r.ID, r.Name, r.TeamID, r.CanCreateReports, r.IsAdmin)) return e;
    out.push_back(std::move(r));
  }
  return out;
}

// Same contract as OneUser: a failed query or scan is an error, and no row is an empty optional.
core::Result<std::optional<Team>> OneTeam(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<Team> out;
  while (rows->Next()) {
    Team t;
    if (auto e = rows->Scan(t.ID, t.Name, t.CloudID)) return e;
    out.push_back(std::move(t));
  }
  if (out.empty()) return std::optional<Team>{};
  return std::optional<Team>(out.front());
}

// "$from, $from+1, ..." for n values.
std::string Placeholders(size_t n, size_t from) {
  // Placeholders(3, 2) gives "$2, $3, $4". For n = 0 the string is empty, and "IN ()" is not valid
  // in PostgreSQL, so both callers return early on an empty list.
  std::string s;
  for (size_t i = 0; i < n; i++) s += (i ? ", $" : "$") + std::to_string(from + i);
  return s;
}

// The id the insert returned.
core::Error Returned(core::Result<db::Rows> rows, std::string& id) {
  if (!rows.ok()) return rows.error();
  // An insert that reports no error but gives no row still counts as failed, so no caller goes on
  // with an empty id.
  if (!rows->Next()) return core::errors::New("no id returned");
  return rows->Scan(id);
}

// Keeps only the error and drops the row count, so an UPDATE that matches nothing counts as
// success.
core::Error Done(const core::Result<db::ExecResult>& r) { return r.ok() ? nullptr : r.error(); }

}  // namespace

// The column is compared as text, so an id that is no valid UUID finds nothing, where a cast of
// the parameter to uuid would fail. PostgreSQL writes UUIDs in lower case, so the id has to be in
// that form.
core::Result<std::optional<User>> getUserByID(db::Queryer& q, const std::string& id) {
  return OneUser(q.Query(
      core::Sprintf("SELECT %s FROM users WHERE id::text = $1 AND deleted_at IS NULL LIMIT 1", columns::kUser), id));
}

core::Result<std::optional<User>> getUserByCloudID(db::Queryer& q, int64_t cloud_id) {
  return OneUser(
      q.Query(core::Sprintf("SELECT %s FROM users WHERE cloud_id = $1 AND deleted_at IS NULL LIMIT 1", columns::kUser),
              cloud_id));
}

// The user, the link and the team must all be live. The subquery lists a user once however many
// links match, and the order by creation time matters because Service::GetUserRoleAndTeam takes
// the first one.
core::Result<std::vector<User>> getUsersByTeamCloudID(db::Queryer& q, int64_t team_cloud_id) {
  return Users(
      q.Query(core::Sprintf("SELECT %s FROM users u WHERE deleted_at IS NULL AND id IN (SELECT ut.user_id FROM "
                            "users_teams ut JOIN teams t ON t.id = ut.team_id WHERE t.cloud_id = $1 AND "
                            "t.deleted_at IS NULL AND ut.deleted_at IS NULL) ORDER BY created_at",
                            columns::kUser),
              team_cloud_id));
}

// The rows come in no fixed order, and an id given twice still yields one row, so callers must
// match by ID and not by position.
core::Result<std::vector<User>> getUsersByIDs(db::Queryer& q, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<User>{};
  // One argument for each placeholder, in the same order: two ids give "IN ($1, $2)".
  std::vector<db::Arg> args(ids.begin(), ids.end());
  return Users(q.QueryArgs(core::Sprintf("SELECT %s FROM users WHERE deleted_at IS NULL AND id::text IN (%s)",
                                         columns::kUser, Placeholders(ids.size(), 1)),
                           args));
}

core::Result<std::optional<Team>> getTeamByID(db::Queryer& q, const std::string& id) {
  return OneTeam(q.Query(
      core::Sprintf("SELECT %s FROM teams WHERE id::text = $1 AND deleted_at IS NULL LIMIT 1", columns::kTeam), id));
}

core::Result<std::optional<Team>> getTeamByCloudID(db::Queryer& q, int64_t cloud_id) {
  return OneTeam(
      q.Query(core::Sprintf("SELECT %s FROM teams WHERE cloud_id = $1 AND deleted_at IS NULL LIMIT 1", columns::kTeam),
              cloud_id));
}

// The join matches both role and team, so a binding counts only if it names the role's own team.
// Oldest roles come first, which Service::GetUserRoleAndTeam relies on.
core::Result<std::vector<Role>> getUserRoles(db::Queryer& q, const std::string& user_id) {
  return Roles(q.Query(
      core::Sprintf("SELECT %s FROM roles r JOIN users_roles ur ON ur.role_id = r.id AND ur.team_id = r.team_id "
                    "WHERE ur.user_id::text = $1 AND ur.deleted_at IS NULL AND r.deleted_at IS NULL "
                    "ORDER BY r.created_at",
                    columns::kRole),
      user_id));
}

// The same join as getUserRoles, narrowed to one team by the second argument.
core::Result<std::vector<Role>> getUserTeamRoles(db::Queryer& q, const std::string& user_id,
                                                 const std::string& team_id) {
  return Roles(q.Query(
      core::Sprintf("SELECT %s FROM roles r JOIN users_roles ur ON ur.role_id = r.id AND ur.team_id = r.team_id "
                    "WHERE ur.user_id::text = $1 AND ur.team_id::text = $2 AND ur.deleted_at IS NULL AND "
                    "r.deleted_at IS NULL ORDER BY r.created_at",
                    columns::kRole),
      user_id, team_id));
}

core::Result<PostgresRepository::Permission> getReportPermission(db::Queryer& q, const std::string& user_id,
                                                                 const std::string& team_id) {
  auto rows = q.Query(core::Sprintf("SELECT %s FROM roles r JOIN users_roles ur ON "
                                    "ur.role_id = r.id WHERE ur.user_id::text = $1 AND ur.team_id::text = $2 LIMIT 1",
                                    columns::kPermission),
                      user_id, team_id);
  if (!rows.ok()) return rows.error();
  // Stays at its defaults, an empty RoleID and no right, when no row matches.
  PostgresRepository::Permission p;
  if (rows->Next())
    if (auto e = rows->Scan(p.RoleID, p.CanCreateReports)) return e;
  return p;
}

core::Result<bool> isUserAdminAtTeam(db::Queryer& q, const std::string& user_id, const std::string& team_id) {
  int64_t n = 0;
  // The numbers follow the arguments and not their place in the text: $2 is the team although it
  // appears first. A role whose is_admin is NULL is not counted.
  TC_CHECK(q.QueryRow("SELECT count(*) FROM roles r JOIN users_roles ur ON ur.role_id = r.id AND ur.team_id = "
                      "r.team_id WHERE r.team_id::text = $2 AND ur.user_id::text = $1 AND r.is_admin",
                      user_id, team_id)
               .Scan(n));
  return n > 0;
}

// Covers both directions, domains shared with the user and domains the user shares. DISTINCT is
// needed because a domain shared with several users has a row for each.
core::Result<std::vector<int64_t>> getSharedUserDomains(db::Queryer& q, int64_t cloud_user_id) {
  return db::SelectColumn<int64_t>(
      q, "SELECT DISTINCT domain_id FROM shared_domains WHERE shared_user_id = $1 OR owner_id = $1 ORDER BY domain_id",
      cloud_user_id);
}

core::Error createSharedDomains(db::Queryer& q, const std::vector<Domain>& domains) {
  // Without this the statement would end after VALUES and be a syntax error.
  if (domains.empty()) return ErrNoDomains;
  std::string sql = core::Sprintf("INSERT INTO shared_domains (%s) VALUES ", columns::kSharedDomainInsert);
  std::vector<db::Arg> args;
  for (size_t i = 0; i < domains.size(); i++) {
    // Three numbers for each row: the first domain takes $1 to $3, the second $4 to $6. The
    // arguments below must be added in the same order.
    sql += core::Sprintf("%s(now(), now(), $%d, $%d, $%d)", i ? ", " : "", 3 * i + 1, 3 * i + 2, 3 * i + 3);
    args.emplace_back(domains[i].OwnerID);
    args.emplace_back(domains[i].DomainID);
    args.emplace_back(domains[i].SharedUserID);
  }
  // One statement for the whole list, so a row that already exists keeps all the others out too.
  return q.ExecArgs(sql, args).error();
}

core::Error deleteSharedDomains(db::Queryer& q, int64_t owner_id, std::optional<int64_t> shared_user_id,
                                const std::vector<int64_t>& domain_ids) {
  // Nothing to delete is a success here, unlike the empty list in createSharedDomains. It also
  // keeps an empty "IN ()" out of the SQL.
  if (domain_ids.empty()) return nullptr;
  // The owner takes $1, which is why the domain placeholders start at 2.
  std::vector<db::Arg> args{db::Arg(owner_id)};
  std::string sql = core::Sprintf("DELETE FROM shared_domains WHERE owner_id = $1 AND domain_id IN (%s)",
                                  Placeholders(domain_ids.size(), 2));
  for (int64_t d : domain_ids) args.emplace_back(d);
  if (shared_user_id) {
    // Added before the text is built, so that args.size() is this argument's own number. With two
    // domains there are three arguments before it, and it becomes $4.
    args.emplace_back(*shared_user_id);
    sql += core::Sprintf(" AND shared_user_id = $%d", args.size());
  }
  return q.ExecArgs(sql, args).error();
}

// The database makes the id, and u.ID is overwritten with it; an ID set beforehand is not sent.
// The arguments must stay in the order of columns::kUserInsert after the two timestamps.
core::Error insertUser(db::Queryer& q, User& u) {
  return Returned(
      q.Query(core::Sprintf("INSERT INTO users (%s) VALUES (now(), now(), $1, $2, $3, $4) RETURNING id::text",
                            columns::kUserInsert),
              u.Name, u.Password, u.Email, u.CloudID),
      u.ID);
}

core::Error insertTeam(db::Queryer& q, Team& t) {
  // Without an ID the column is left out and the table's default makes one. A given ID is inserted
  // as it is, through the second statement with its own column list.
  if (t.ID.empty())
    return Returned(q.Query(core::Sprintf("INSERT INTO teams (%s) VALUES (now(), now(), $1, $2) RETURNING id::text",
                                          columns::kTeamInsert),
                            t.Name, t.CloudID),
                    t.ID);
  return Returned(
      q.Query(core::Sprintf("INSERT INTO teams (%s) VALUES (now(), now(), $1::uuid, $2, $3) RETURNING id::text",
                            columns::kTeamWithIDInsert),
              t.ID, t.Name, t.CloudID),
      t.ID);
}

core::Error insertUserTeam(db::Queryer& q, const std::string& user_id, const std::string& team_id) {
  return Done(q.Exec(
      core::Sprintf("INSERT INTO users_teams (%s) VALUES (now(), now(), $1::uuid, $2::uuid)", columns::kUserTeamInsert),
      user_id, team_id));
}

// Binds the reports right before the admin right, the reverse of the parameters;
// columns::kRoleInsert has to match that. The role name is fixed and the table allows a name once
// per team, so a second call for the same team fails.
core::Result<std::string> insertTeamRole(db::Queryer& q, const std::string& team_id, bool is_admin,
                                         bool can_create_reports) {
  std::string id;
  TC_CHECK(Returned(q.Query(core::Sprintf("INSERT INTO roles (%s) VALUES (now(), now(), 'vsaas-user', $1::uuid, $2, "
                                          "$3) RETURNING id::text",
                                          columns::kRoleInsert),
                            team_id, can_create_reports, is_admin),
                    id));
  return id;
}

// The team is stored in the binding as well, because the role lookups join on role and team
// together.
core::Error insertUserRole(db::Queryer& q, const std::string& user_id, const std::string& role_id,
                           const std::string& team_id) {
  return Done(q.Exec(core::Sprintf("INSERT INTO users_roles (%s) VALUES (now(), now(), $1::uuid, $2::uuid, $3::uuid)",
                                   columns::kUserRoleInsert),
                     user_id, role_id, team_id));
}

// Marks all live roles of the user as deleted, whichever team they belong to, because the user
// itself is deleted at the end. Several statements depend on each other here, so it should run
// inside a transaction, as PostgresRepository::DeleteUser does.
core::Error deleteTeamUser(db::Queryer& q, const std::string& user_id, const std::string& team_id) {
  // The roles are read into a list in full before the updates below change the same tables.
  auto roles = Roles(q.Query(core::Sprintf("SELECT %s FROM roles r JOIN users_roles ur ON ur.role_id = r.id AND "
                                           "ur.team_id = r.team_id WHERE ur.user_id::text = $1 AND "
                                           "ur.deleted_at IS NULL AND r.deleted_at IS NULL",
                                           columns::kRole),
                             user_id));
  if (!roles.ok()) return roles.error();
  for (const Role& r : *roles) {
    // The binding is matched on all three parts of its primary key, so exactly this one is marked
    // before its role.
    TC_CHECK(
        Done(q.Exec("UPDATE users_roles SET deleted_at = now() WHERE user_id::text = $1 AND role_id::text = $2 "
                    "AND team_id::text = $3",
                    user_id, r.ID, r.TeamID)));
    TC_CHECK(Done(q.Exec("UPDATE roles SET deleted_at = now() WHERE id::text = $1", r.ID)));
  }
  TC_CHECK(Done(q.Exec("UPDATE users_teams SET deleted_at = now() WHERE user_id::text = $1 AND team_id::text = $2",
                       user_id, team_id)));
  // Setting the cloud id to 0 takes the row out of the unique index, so the same cloud id can be
  // given to a new user.
  return Done(
      q.Exec("UPDATE users SET cloud_id = 0, deleted_at = now(), updated_at = now() WHERE id::text = $1", user_id));
}

// Frees the team's cloud id in the same way. Links and roles are not touched here, so
// deleteTeamUser has to run for the users first.
core::Error deleteTeam(db::Queryer& q, const std::string& team_id) {
  return Done(q.Exec("UPDATE teams SET deleted_at = now(), cloud_id = 0 WHERE id::text = $1", team_id));
}

// Both rights are always written, so a caller changing one must pass the present value of the
// other. Here $2 is the admin right and $3 the reports right, the other way round from
// insertTeamRole.
core::Error setRoleRights(db::Queryer& q, const std::string& role_id, bool is_admin, bool can_create_reports) {
  return Done(q.Exec("UPDATE roles SET is_admin = $2, can_create_reports = $3, updated_at = now() WHERE id::text = $1",
                     role_id, is_admin, can_create_reports));
}

}  // namespace tarvodata::internal::app::backend::account::store
