/*
 * Reads and changes accounts in two layers. PostgresRepository picks where a store statement runs:
 * single statements go to the pool's connection, while creating and deleting a customer run inside
 * a transaction. Service sits on top, turns an absent record into one of the shared error values,
 * and wraps most lookup failures with a message that keeps the cause. The context is handed down
 * through both layers, but only the transactions use it.
 */
#include "tarvodata/internal/app/backend/account/account.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/account/store.h"

namespace tarvodata::internal::app::backend::account {

const core::Error ErrUserNotFound = core::errors::New("user not found");
const core::Error ErrTeamNotFound = core::errors::New("user not found");
const core::Error ErrRoleNotFound = core::errors::New("role not found");
const core::Error ErrNoDomains = core::errors::New("empty slice found");

core::Result<std::optional<User>> PostgresRepository::GetUserByID(const ctx::Context&, const std::string& id) {
  return store::getUserByID(db_->GetConnection(), id);
}

core::Result<std::optional<User>> PostgresRepository::GetUserByCloudID(const ctx::Context&, int64_t cloud_id) {
  return store::getUserByCloudID(db_->GetConnection(), cloud_id);
}

core::Result<std::vector<User>> PostgresRepository::GetUsersByTeamCloudID(const ctx::Context&, int64_t team_cloud_id) {
  return store::getUsersByTeamCloudID(db_->GetConnection(), team_cloud_id);
}

core::Result<std::vector<User>> PostgresRepository::GetUsersByIDs(const ctx::Context&,
                                                                  const std::vector<std::string>& ids) {
  return store::getUsersByIDs(db_->GetConnection(), ids);
}

// Unlike the other single lookups, this one turns an empty answer into an error.
// Service::GetTeamByID therefore reports a missing team the same way as a failed query, and not as
// ErrTeamNotFound.
core::Result<Team> PostgresRepository::GetTeamByID(const ctx::Context&, const std::string& id) {
  auto t = TC_TRY(store::getTeamByID(db_->GetConnection(), id));
  if (!t) return core::errors::New("record not found");
  return *t;
}

core::Result<std::optional<Team>> PostgresRepository::GetTeamByCloudID(const ctx::Context&, int64_t cloud_id) {
  return store::getTeamByCloudID(db_->GetConnection(), cloud_id);
}

core::Result<std::vector<Role>> PostgresRepository::GetUserRoles(const ctx::Context&, const std::string& user_id) {
  return store::getUserRoles(db_->GetConnection(), user_id);
}

core::Result<std::vector<Role>> PostgresRepository::GetUserTeamRoles(const ctx::Context&, const std::string& user_id,
                                                                     const std::string& team_id) {
  return store::getUserTeamRoles(db_->GetConnection(), user_id, team_id);
}

// A user without a role in the team is no error: the answer then has an empty RoleID and no right.
core::Result<PostgresRepository::Permission> PostgresRepository::CanUserCreateReports(const ctx::Context&,
                                                                                      const std::string& user_id,
                                                                                      const std::string& team_id) {
  return store::getReportPermission(db_->GetConnection(), user_id, team_id);
}

// The plain bool folds three cases into false: a failed query, no role in the team, and a role
// without the admin right.
bool PostgresRepository::IsUserAdminAtTeam(const ctx::Context&, const std::string& user_id,
                                           const std::string& team_id) {
  // A failed look-up grants nothing.
  auto admin = store::isUserAdminAtTeam(db_->GetConnection(), user_id, team_id);
  return admin.ok() && *admin;
}

core::Result<std::vector<int64_t>> PostgresRepository::GetSharedUserDomains(const ctx::Context&,
                                                                            int64_t cloud_user_id) {
  return store::getSharedUserDomains(db_->GetConnection(), cloud_user_id);
}

// Needs no transaction of its own, because the whole list goes into one INSERT that either
// succeeds or fails as a whole.
core::Error PostgresRepository::CreateSharedDomains(const ctx::Context&, const std::vector<Domain>& domains) {
  return store::createSharedDomains(db_->GetConnection(), domains);
}

// Without shared_user_id the domains are taken back from everyone the owner shared them with. An
// empty domain_ids deletes nothing and is no error.
core::Error PostgresRepository::DeleteSharedDomains(const ctx::Context&, int64_t owner_id,
                                                    std::optional<int64_t> shared_user_id,
                                                    const std::vector<int64_t>& domain_ids) {
  return store::deleteSharedDomains(db_->GetConnection(), owner_id, shared_user_id, domain_ids);
}

// On success the new ids are written to the caller's user and team; on failure both are left as
// they were. An ID already set on the user is not used, while one set on the team is kept as the
// team's id.
core::Error PostgresRepository::CreateUser(const ctx::Context& c, User& user, Team& team, bool is_admin,
                                           bool can_create_reports) {
  // The inserts write ids into these copies, so a transaction that fails half-way leaves no id of
  // a row that does not exist in the caller's objects.
  User u = user;
  Team t = team;
  // The order matters: the first two inserts fill in u.ID and t.ID, the link needs both, and the
  // binding also needs the role id made just before it. The first error leaves the closure and
  // fails the transaction.
  auto err = db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    TC_CHECK(store::insertUser(q, u));
    TC_CHECK(store::insertTeam(q, t));
    TC_CHECK(store::insertUserTeam(q, u.ID, t.ID));
    std::string role = TC_TRY(store::insertTeamRole(q, t.ID, is_admin, can_create_reports));
    return store::insertUserRole(q, u.ID, role, t.ID);
  });
  if (err) return err;
  user.ID = u.ID;
  team.ID = t.ID;
  return nullptr;
}

// Finds the team and its users by cloud id first and then deletes by internal id, because the
// deletion itself sets the cloud ids to 0.
core::Error PostgresRepository::DeleteUser(const ctx::Context& c, int64_t team_cloud_id) {
  auto team = GetTeamByCloudID(c, team_cloud_id);
  if (!team.ok()) return team.error();
  // No live team of that id: nothing is there to delete.
  if (!*team) return nullptr;
  auto users = GetUsersByTeamCloudID(c, team_cloud_id);
  if (!users.ok()) return users.error();
  const std::string tid = (*team)->ID;
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    // The users go before the team, and an error on any of them ends the transaction before the
    // team is touched. A team without users skips the loop and is still deleted.
    for (const User& u : *users) TC_CHECK(store::deleteTeamUser(q, u.ID, tid));
    // The team's cloud id is freed too, so a deleted customer can come back.
    return store::deleteTeam(q, tid);
  });
}

// A role id that matches no row is no error, as the store does not look at the number of rows
// changed.
core::Error PostgresRepository::SetRoleRights(const ctx::Context&, const std::string& role_id, bool is_admin,
                                              bool can_create_reports) {
  return store::setRoleRights(db_->GetConnection(), role_id, is_admin, can_create_reports);
}

// ---- Service ----

core::Result<User> Service::GetUserByID(const ctx::Context& c, const std::string& id) {
  auto u = repo_->GetUserByID(c, id);
  if (!u.ok()) return core::Errorf("failed to fetch user by id: %w", u.error());
  // The shared value is returned without a wrap, since callers compare it directly. A failed query
  // comes back wrapped instead, so the two can be told apart.
  if (!*u) return ErrUserNotFound;
  // The first star opens the result and the second the optional, so both checks above must stay in
  // front of this line.
  return **u;
}

core::Result<User> Service::GetUserByCloudID(const ctx::Context& c, int64_t cloud_id) {
  auto u = repo_->GetUserByCloudID(c, cloud_id);
  if (!u.ok()) return core::Errorf("failed to fetch user by cloud id: %w", u.error());
  if (!*u) return ErrUserNotFound;
  return **u;
}

// No check for an empty answer is needed, because the repository already gives an error for a
// missing team.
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

// Looks the user up first, so that an unknown user gives ErrUserNotFound and a known user without
// roles gives an empty list. The role query alone would answer both with an empty list.
core::Result<std::vector<Role>> Service::GetUserRoles(const ctx::Context& c, const std::string& user_id) {
  auto u = repo_->GetUserByID(c, user_id);
  if (!u.ok()) return core::Errorf("failed to fetch user: %w", u.error());
  if (!*u) return ErrUserNotFound;
  auto r = repo_->GetUserRoles(c, user_id);
  if (!r.ok()) return core::Errorf("failed to get user roles: %w", r.error());
  return *r;
}

// Only the user is checked beforehand. An unknown team simply matches no role and gives an empty
// list.
core::Result<std::vector<Role>> Service::GetUserTeamRoles(const ctx::Context& c, const std::string& user_id,
                                                          const std::string& team_id) {
  auto u = repo_->GetUserByID(c, user_id);
  if (!u.ok()) return core::Errorf("failed to fetch user: %w", u.error());
  if (!*u) return ErrUserNotFound;
  auto r = repo_->GetUserTeamRoles(c, user_id, team_id);
  if (!r.ok()) return core::Errorf("failed to get user roles for team: %w", r.error());
  return *r;
}

// An unknown user is an error, but a known user with no role in the team gets a Permission with an
// empty RoleID, so callers can tell "no role" from "role without the right".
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

// Does not look the user up first: an unknown user has no admin role and gets false.
bool Service::IsUserAdminAtTeam(const ctx::Context& c, const std::string& user_id, const std::string& team_id) {
  return repo_->IsUserAdminAtTeam(c, user_id, team_id);
}

// Ids without a live user are left out of the map, so callers must expect missing keys. Asking for
// one known and one unknown id gives a single entry.
core::Result<std::map<std::string, std::string>> Service::GetUsersNames(const ctx::Context& c,
                                                                        const std::vector<std::string>& ids) {
  auto users = repo_->GetUsersByIDs(c, ids);
  if (!users.ok()) return users.error();
  std::map<std::string, std::string> out;
  for (const auto& u : *users) out[u.ID] = u.Name;
  return out;
}

// Takes the first user of the team and the first role of that user. The store sorts both lists by
// creation time, so these are the oldest ones. The TeamID in the answer is read from the role.
core::Result<Service::UserRoleTeam> Service::GetUserRoleAndTeam(const ctx::Context& c, int64_t team_cloud_id) {
  auto users = repo_->GetUsersByTeamCloudID(c, team_cloud_id);
  if (!users.ok()) return core::Errorf("failed to get users by team cloud: %w", users.error());
  if (users->empty()) return ErrUserNotFound;
  auto roles = repo_->GetUserRoles(c, users->front().ID);
  if (!roles.ok()) return roles.error();
  // A user without any live role has nothing to fill RoleID and TeamID with, hence an error of its
  // own.
  if (roles->empty()) return ErrRoleNotFound;
  return UserRoleTeam{users->front().ID, roles->front().ID, roles->front().TeamID};
}

core::Result<std::vector<int64_t>> Service::GetSharedUserDomains(const ctx::Context& c, int64_t cloud_user_id) {
  auto d = repo_->GetSharedUserDomains(c, cloud_user_id);
  if (!d.ok()) return core::Errorf("failed to fetch shared domains: %w", d.error());
  return *d;
}

// An empty list comes back as ErrNoDomains from the store, unwrapped, so it can be compared.
core::Error Service::CreateSharedUserDomains(const ctx::Context& c, const std::vector<Domain>& domains) {
  return repo_->CreateSharedDomains(c, domains);
}

core::Error Service::DeleteSharedDomains(const ctx::Context& c, int64_t owner_id, std::optional<int64_t> shared_user_id,
                                         const std::vector<int64_t>& domain_ids) {
  return repo_->DeleteSharedDomains(c, owner_id, shared_user_id, domain_ids);
}

// As in the repository, user and team receive their new ids only on success.
core::Error Service::CreateUser(const ctx::Context& c, User& user, Team& team, bool is_admin, bool can_create_reports) {
  return repo_->CreateUser(c, user, team, is_admin, can_create_reports);
}

// Succeeds when no live team has this cloud id, so a repeated deletion does no harm.
core::Error Service::DeleteUser(const ctx::Context& c, int64_t team_cloud_id) {
  return repo_->DeleteUser(c, team_cloud_id);
}

core::Error Service::SetRoleRights(const ctx::Context& c, const std::string& role_id, bool is_admin,
                                   bool can_create_reports) {
  return repo_->SetRoleRights(c, role_id, is_admin, can_create_reports);
}

}  // namespace tarvodata::internal::app::backend::account
