#include "tarvodata/internal/app/backend/account/account.h"

#include "platform/core/fmt.h"

namespace tarvodata::internal::app::backend::account {

const core::Error ErrUserNotFound = core::errors::New("user not found");
const core::Error ErrTeamNotFound = core::errors::New("user not found");
const core::Error ErrRoleNotFound = core::errors::New("role not found");
const core::Error ErrNoDomains = core::errors::New("empty slice found");

namespace {

using pkg::postgres::Migration;

// The tables as the first release made them; later changes go into migrations of their own.
const char* const kInitial[] = {
    R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")",
    R"(CREATE TABLE IF NOT EXISTS users (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         id uuid DEFAULT uuid_generate_v4(), name varchar(100) NOT NULL, password varchar(100), email text,
         cloud_id bigint, PRIMARY KEY (id)))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email ON users (email) WHERE email IS NOT NULL AND email <> '')",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS uix_users_cloud_id ON users (cloud_id) WHERE cloud_id > 0)",
    R"(CREATE TABLE IF NOT EXISTS teams (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         id uuid DEFAULT uuid_generate_v4(), name varchar(255) NOT NULL, cloud_id bigint, PRIMARY KEY (id)))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS uix_teams_cloud_id ON teams (cloud_id) WHERE cloud_id > 0)",
    R"(CREATE TABLE IF NOT EXISTS users_teams (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         user_id uuid, team_id uuid, PRIMARY KEY (user_id, team_id)))",
    R"(CREATE TABLE IF NOT EXISTS roles (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         id uuid DEFAULT uuid_generate_v4(), name varchar(100) NOT NULL, team_id uuid NOT NULL,
         can_create_reports boolean, can_create_presets boolean, is_admin boolean, PRIMARY KEY (id)))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS idx_role_team ON roles (name, team_id))",
    R"(CREATE TABLE IF NOT EXISTS users_roles (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         user_id uuid, role_id uuid, team_id uuid, PRIMARY KEY (user_id, role_id, team_id)))",
    R"(CREATE TABLE IF NOT EXISTS shared_domains (created_at timestamptz, updated_at timestamptz,
         deleted_at timestamptz, owner_id bigint, domain_id bigint, shared_user_id bigint,
         PRIMARY KEY (owner_id, domain_id, shared_user_id)))",
};

constexpr const char* kUserColumns =
    "id::text, name, coalesce(password, ''), coalesce(email, ''), coalesce(cloud_id, 0)";
constexpr const char* kRoleColumns =
    "r.id::text, r.name, r.team_id::text, coalesce(r.can_create_reports, false), coalesce(r.is_admin, false)";

core::Result<std::vector<User>> Users(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<User> out;
  while (rows->Next()) {
    User u;
    if (auto e = rows->Scan(u.ID, u.Name, u.Password, u.Email, u.CloudID)) return e;
    out.push_back(std::move(u));
  }
  return out;
}

core::Result<std::optional<User>> OneUser(core::Result<db::Rows> rows) {
  auto all = Users(std::move(rows));
  if (!all.ok()) return all.error();
  if (all->empty()) return std::optional<User>{};
  return std::optional<User>(std::move(all->front()));
}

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

core::Result<std::vector<Team>> Teams(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<Team> out;
  while (rows->Next()) {
    Team t;
    if (auto e = rows->Scan(t.ID, t.Name, t.CloudID)) return e;
    out.push_back(std::move(t));
  }
  return out;
}

// "$from, $from+1, ..." for n values.
std::string Placeholders(size_t n, size_t from) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += (i ? ", $" : "$") + std::to_string(from + i);
  return s;
}

}  // namespace

core::Error PostgresRepository::Migrate() {
  return db_->Migrate("account_migrations", {Migration{"initial", [](db::Queryer& q) -> core::Error {
                                                         for (const char* step : kInitial)
                                                           if (auto r = q.Exec(step); !r.ok()) return r.error();
                                                         return nullptr;
                                                       }}});
}

core::Result<std::optional<User>> PostgresRepository::GetUserByID(const ctx::Context&, const std::string& id) {
  return OneUser(db_->GetConnection().Query(
      core::Sprintf("SELECT %s FROM users WHERE id::text = $1 AND deleted_at IS NULL LIMIT 1", kUserColumns), id));
}

core::Result<std::optional<User>> PostgresRepository::GetUserByCloudID(const ctx::Context&, int64_t cloud_id) {
  return OneUser(db_->GetConnection().Query(
      core::Sprintf("SELECT %s FROM users WHERE cloud_id = $1 AND deleted_at IS NULL LIMIT 1", kUserColumns),
      cloud_id));
}

core::Result<std::vector<User>> PostgresRepository::GetUsersByTeamCloudID(const ctx::Context&, int64_t team_cloud_id) {
  return Users(db_->GetConnection().Query(
      core::Sprintf("SELECT %s FROM users u WHERE deleted_at IS NULL AND id IN (SELECT ut.user_id FROM users_teams ut "
                    "JOIN teams t ON t.id = ut.team_id WHERE t.cloud_id = $1 AND t.deleted_at IS NULL AND "
                    "ut.deleted_at IS NULL) ORDER BY created_at",
                    kUserColumns),
      team_cloud_id));
}

core::Result<std::vector<User>> PostgresRepository::GetUsersByIDs(const ctx::Context&,
                                                                  const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<User>{};
  std::vector<db::Arg> args(ids.begin(), ids.end());
  return Users(
      db_->GetConnection().QueryArgs(core::Sprintf("SELECT %s FROM users WHERE deleted_at IS NULL AND id::text IN (%s)",
                                                   kUserColumns, Placeholders(ids.size(), 1)),
                                     args));
}

core::Result<Team> PostgresRepository::GetTeamByID(const ctx::Context&, const std::string& id) {
  auto t = Teams(db_->GetConnection().Query(
      "SELECT id::text, name, coalesce(cloud_id, 0) FROM teams WHERE id::text = $1 AND deleted_at IS NULL LIMIT 1",
      id));
  if (!t.ok()) return t.error();
  if (t->empty()) return core::errors::New("record not found");
  return t->front();
}

core::Result<std::optional<Team>> PostgresRepository::GetTeamByCloudID(const ctx::Context&, int64_t cloud_id) {
  auto t = Teams(db_->GetConnection().Query(
      "SELECT id::text, name, coalesce(cloud_id, 0) FROM teams WHERE cloud_id = $1 AND deleted_at IS NULL LIMIT 1",
      cloud_id));
  if (!t.ok()) return t.error();
  if (t->empty()) return std::optional<Team>{};
  return std::optional<Team>(t->front());
}

core::Result<std::vector<Role>> PostgresRepository::GetUserRoles(const ctx::Context&, const std::string& user_id) {
  return Roles(db_->GetConnection().Query(
      core::Sprintf("SELECT %s FROM roles r JOIN users_roles ur ON ur.role_id = r.id AND ur.team_id = r.team_id "
                    "WHERE ur.user_id::text = $1 AND ur.deleted_at IS NULL AND r.deleted_at IS NULL "
                    "ORDER BY r.created_at",
                    kRoleColumns),
      user_id));
}

core::Result<std::vector<Role>> PostgresRepository::GetUserTeamRoles(const ctx::Context&, const std::string& user_id,
                                                                     const std::string& team_id) {
  return Roles(db_->GetConnection().Query(
      core::Sprintf("SELECT %s FROM roles r JOIN users_roles ur ON ur.role_id = r.id AND ur.team_id = r.team_id "
                    "WHERE ur.user_id::text = $1 AND ur.team_id::text = $2 AND ur.deleted_at IS NULL AND "
                    "r.deleted_at IS NULL ORDER BY r.created_at",
                    kRoleColumns),
      user_id, team_id));
}

core::Result<PostgresRepository::Permission> PostgresRepository::CanUserCreateReports(const ctx::Context&,
                                                                                      const std::string& user_id,
                                                                                      const std::string& team_id) {
  auto rows = db_->GetConnection().Query(
      "SELECT r.id::text, coalesce(r.can_create_reports, false) FROM roles r JOIN users_roles ur ON "
      "ur.role_id = r.id WHERE ur.user_id::text = $1 AND ur.team_id::text = $2 LIMIT 1",
      user_id, team_id);
  if (!rows.ok()) return rows.error();
  Permission p;
  if (rows->Next())
    if (auto e = rows->Scan(p.RoleID, p.CanCreateReports)) return e;
  return p;
}

bool PostgresRepository::IsUserAdminAtTeam(const ctx::Context&, const std::string& user_id,
                                           const std::string& team_id) {
  auto rows = db_->GetConnection().Query(
      "SELECT count(*) FROM roles r JOIN users_roles ur ON ur.role_id = r.id AND ur.team_id = r.team_id "
      "WHERE r.team_id::text = $2 AND ur.user_id::text = $1 AND r.is_admin",
      user_id, team_id);
  int64_t n = 0;
  if (!rows.ok() || !rows->Next() || rows->Scan(n)) return false;
  return n > 0;
}

core::Result<std::vector<int64_t>> PostgresRepository::GetSharedUserDomains(const ctx::Context&,
                                                                            int64_t cloud_user_id) {
  auto rows = db_->GetConnection().Query(
      "SELECT DISTINCT domain_id FROM shared_domains WHERE shared_user_id = $1 OR owner_id = $1 ORDER BY domain_id",
      cloud_user_id);
  if (!rows.ok()) return rows.error();
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t d = 0;
    if (auto e = rows->Scan(d)) return e;
    out.push_back(d);
  }
  return out;
}

core::Error PostgresRepository::CreateSharedDomains(const ctx::Context&, const std::vector<Domain>& domains) {
  if (domains.empty()) return ErrNoDomains;
  std::string sql = "INSERT INTO shared_domains (created_at, updated_at, owner_id, domain_id, shared_user_id) VALUES ";
  std::vector<db::Arg> args;
  for (size_t i = 0; i < domains.size(); i++) {
    sql += core::Sprintf("%s(now(), now(), $%d, $%d, $%d)", i ? ", " : "", 3 * i + 1, 3 * i + 2, 3 * i + 3);
    args.emplace_back(domains[i].OwnerID);
    args.emplace_back(domains[i].DomainID);
    args.emplace_back(domains[i].SharedUserID);
  }
  return db_->GetConnection().ExecArgs(sql, args).error();
}

core::Error PostgresRepository::DeleteSharedDomains(const ctx::Context&, int64_t owner_id,
                                                    std::optional<int64_t> shared_user_id,
                                                    const std::vector<int64_t>& domain_ids) {
  if (domain_ids.empty()) return nullptr;
  std::vector<db::Arg> args{db::Arg(owner_id)};
  std::string sql = core::Sprintf("DELETE FROM shared_domains WHERE owner_id = $1 AND domain_id IN (%s)",
                                  Placeholders(domain_ids.size(), 2));
  for (int64_t d : domain_ids) args.emplace_back(d);
  if (shared_user_id) {
    args.emplace_back(*shared_user_id);
    sql += core::Sprintf(" AND shared_user_id = $%d", args.size());
  }
  return db_->GetConnection().ExecArgs(sql, args).error();
}

core::Error PostgresRepository::CreateUser(const ctx::Context& c, User& user, Team& team, bool is_admin,
                                           bool can_create_reports) {
  User u = user;
  Team t = team;
  auto err = db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    auto one = [&](core::Result<db::Rows> rows, std::string& id) -> core::Error {
      if (!rows.ok()) return rows.error();
      if (!rows->Next()) return core::errors::New("no id returned");
      return rows->Scan(id);
    };
    if (auto e = one(q.Query("INSERT INTO users (created_at, updated_at, name, password, email, cloud_id) "
                             "VALUES (now(), now(), $1, $2, $3, $4) RETURNING id::text",
                             u.Name, u.Password, u.Email, u.CloudID),
                     u.ID))
      return e;
    if (t.ID.empty()) {
      if (auto e = one(q.Query("INSERT INTO teams (created_at, updated_at, name, cloud_id) VALUES (now(), now(), $1, "
                               "$2) RETURNING id::text",
                               t.Name, t.CloudID),
                       t.ID))
        return e;
    } else if (auto e = one(q.Query("INSERT INTO teams (created_at, updated_at, id, name, cloud_id) VALUES (now(), "
                                    "now(), $1::uuid, $2, $3) RETURNING id::text",
                                    t.ID, t.Name, t.CloudID),
                            t.ID)) {
      return e;
    }
    if (auto r = q.Exec("INSERT INTO users_teams (created_at, updated_at, user_id, team_id) VALUES (now(), now(), "
                        "$1::uuid, $2::uuid)",
                        u.ID, t.ID);
        !r.ok())
      return r.error();
    std::string role;
    if (auto e = one(q.Query("INSERT INTO roles (created_at, updated_at, name, team_id, can_create_reports, is_admin) "
                             "VALUES (now(), now(), 'vsaas-user', $1::uuid, $2, $3) RETURNING id::text",
                             t.ID, can_create_reports, is_admin),
                     role))
      return e;
    return q
        .Exec(
            "INSERT INTO users_roles (created_at, updated_at, user_id, role_id, team_id) VALUES (now(), now(), "
            "$1::uuid, $2::uuid, $3::uuid)",
            u.ID, role, t.ID)
        .error();
  });
  if (err) return err;
  user.ID = u.ID;
  team.ID = t.ID;
  return nullptr;
}

core::Error PostgresRepository::DeleteUser(const ctx::Context& c, int64_t team_cloud_id) {
  auto team = GetTeamByCloudID(c, team_cloud_id);
  if (!team.ok()) return team.error();
  // No live team of that id: nothing is there to delete.
  if (!*team) return nullptr;
  auto users = GetUsersByTeamCloudID(c, team_cloud_id);
  if (!users.ok()) return users.error();
  const std::string tid = (*team)->ID;
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    for (const User& u : *users) {
      auto roles = Roles(q.Query(core::Sprintf("SELECT %s FROM roles r JOIN users_roles ur ON ur.role_id = r.id AND "
                                               "ur.team_id = r.team_id WHERE ur.user_id::text = $1 AND "
                                               "ur.deleted_at IS NULL AND r.deleted_at IS NULL",
                                               kRoleColumns),
                                 u.ID));
      if (!roles.ok()) return roles.error();
      for (const Role& r : *roles) {
        if (auto x = q.Exec("UPDATE users_roles SET deleted_at = now() WHERE user_id::text = $1 AND role_id::text = $2 "
                            "AND team_id::text = $3",
                            u.ID, r.ID, r.TeamID);
            !x.ok())
          return x.error();
        if (auto x = q.Exec("UPDATE roles SET deleted_at = now() WHERE id::text = $1", r.ID); !x.ok()) return x.error();
      }
      if (auto x = q.Exec("UPDATE users_teams SET deleted_at = now() WHERE user_id::text = $1 AND team_id::text = $2",
                          u.ID, tid);
          !x.ok())
        return x.error();
      if (auto x =
              q.Exec("UPDATE users SET cloud_id = 0, deleted_at = now(), updated_at = now() WHERE id::text = $1", u.ID);
          !x.ok())
        return x.error();
    }
    // The team's cloud id is freed too, so a deleted customer can come back.
    return q.Exec("UPDATE teams SET deleted_at = now(), cloud_id = 0 WHERE id::text = $1", tid).error();
  });
}

core::Error PostgresRepository::SetRoleRights(const ctx::Context&, const std::string& role_id, bool is_admin,
                                              bool can_create_reports) {
  return db_->GetConnection()
      .Exec("UPDATE roles SET is_admin = $2, can_create_reports = $3, updated_at = now() WHERE id::text = $1", role_id,
            is_admin, can_create_reports)
      .error();
}

// ---- Service ----

core::Result<User> Service::GetUserByID(const ctx::Context& c, const std::string& id) {
  auto u = repo_->GetUserByID(c, id);
  if (!u.ok()) return core::Errorf("failed to fetch user by id: %w", u.error());
  if (!*u) return ErrUserNotFound;
  return **u;
}

core::Result<User> Service::GetUserByCloudID(const ctx::Context& c, int64_t cloud_id) {
  auto u = repo_->GetUserByCloudID(c, cloud_id);
  if (!u.ok()) return core::Errorf("failed to fetch user by cloud id: %w", u.error());
  if (!*u) return ErrUserNotFound;
  return **u;
}

core::Result<Team> Service::GetTeamByID(const ctx::Context& c, const std::string& id) {
  auto t = repo_->GetTeamByID(c, id);
  if (!t.ok()) return core::Errorf("failed to fetch cloud id by team id: %w", t.error());
  return *t;
}

core::Result<Team> Service::GetTeamByCloudID(const ctx::Context& c, int64_t cloud_id) {
  auto t = repo_->GetTeamByCloudID(c, cloud_id);
  if (!t.ok()) return core::Errorf("failed to fetch team by cloud id: %w", t.error());
  if (!*t) return ErrTeamNotFound;
  return **t;
}

core::Result<std::vector<Role>> Service::GetUserRoles(const ctx::Context& c, const std::string& user_id) {
  auto u = repo_->GetUserByID(c, user_id);
  if (!u.ok()) return core::Errorf("failed to fetch user: %w", u.error());
  if (!*u) return ErrUserNotFound;
  auto r = repo_->GetUserRoles(c, user_id);
  if (!r.ok()) return core::Errorf("failed to get user roles: %w", r.error());
  return *r;
}

core::Result<std::vector<Role>> Service::GetUserTeamRoles(const ctx::Context& c, const std::string& user_id,
                                                          const std::string& team_id) {
  auto u = repo_->GetUserByID(c, user_id);
  if (!u.ok()) return core::Errorf("failed to fetch user: %w", u.error());
  if (!*u) return ErrUserNotFound;
  auto r = repo_->GetUserTeamRoles(c, user_id, team_id);
  if (!r.ok()) return core::Errorf("failed to get user roles for team: %w", r.error());
  return *r;
}

core::Result<PostgresRepository::Permission> Service::CanUserCreateReports(const ctx::Context& c,
                                                                           const std::string& user_id,
                                                                           const std::string& team_id) {
  auto u = repo_->GetUserByID(c, user_id);
  if (!u.ok()) return core::Errorf("failed to fetch user: %w", u.error());
  if (!*u) return ErrUserNotFound;
  auto p = repo_->CanUserCreateReports(c, user_id, team_id);
  if (!p.ok())
    return core::Errorf("unable to check user reports creation permission, report creation failed: %w", p.error());
  return *p;
}

bool Service::IsUserAdminAtTeam(const ctx::Context& c, const std::string& user_id, const std::string& team_id) {
  return repo_->IsUserAdminAtTeam(c, user_id, team_id);
}

core::Result<std::map<std::string, std::string>> Service::GetUsersNames(const ctx::Context& c,
                                                                        const std::vector<std::string>& ids) {
  auto users = repo_->GetUsersByIDs(c, ids);
  if (!users.ok()) return users.error();
  std::map<std::string, std::string> out;
  for (const auto& u : *users) out[u.ID] = u.Name;
  return out;
}

core::Result<Service::UserRoleTeam> Service::GetUserRoleAndTeam(const ctx::Context& c, int64_t team_cloud_id) {
  auto users = repo_->GetUsersByTeamCloudID(c, team_cloud_id);
  if (!users.ok()) return core::Errorf("failed to get users by team cloud: %w", users.error());
  if (users->empty()) return ErrUserNotFound;
  auto roles = repo_->GetUserRoles(c, users->front().ID);
  if (!roles.ok()) return roles.error();
  if (roles->empty()) return ErrRoleNotFound;
  return UserRoleTeam{users->front().ID, roles->front().ID, roles->front().TeamID};
}

core::Result<std::vector<int64_t>> Service::GetSharedUserDomains(const ctx::Context& c, int64_t cloud_user_id) {
  auto d = repo_->GetSharedUserDomains(c, cloud_user_id);
  if (!d.ok()) return core::Errorf("failed to fetch shared domains: %w", d.error());
  return *d;
}

core::Error Service::CreateSharedUserDomains(const ctx::Context& c, const std::vector<Domain>& domains) {
  return repo_->CreateSharedDomains(c, domains);
}

core::Error Service::DeleteSharedDomains(const ctx::Context& c, int64_t owner_id, std::optional<int64_t> shared_user_id,
                                         const std::vector<int64_t>& domain_ids) {
  return repo_->DeleteSharedDomains(c, owner_id, shared_user_id, domain_ids);
}

core::Error Service::CreateUser(const ctx::Context& c, User& user, Team& team, bool is_admin, bool can_create_reports) {
  return repo_->CreateUser(c, user, team, is_admin, can_create_reports);
}

core::Error Service::DeleteUser(const ctx::Context& c, int64_t team_cloud_id) {
  return repo_->DeleteUser(c, team_cloud_id);
}

core::Error Service::SetRoleRights(const ctx::Context& c, const std::string& role_id, bool is_admin,
                                   bool can_create_reports) {
  return repo_->SetRoleRights(c, role_id, is_admin, can_create_reports);
}

}  // namespace tarvodata::internal::app::backend::account
