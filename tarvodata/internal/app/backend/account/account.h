#pragma once
// The back office's mirror of the cloud's customers: users and teams keyed by the cloud's ids,
// one role a team with the two rights the program knows, and the domains cloud users share.
// Rows are deleted softly (deleted_at) except shared domains, which are removed.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::app::backend::account {

struct User {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string Email;
  int64_t CloudID = 0;
};

struct Team {
  std::string ID;
  std::string Name;
  int64_t CloudID = 0;
};

struct Role {
  std::string ID;
  std::string Name;
  std::string TeamID;
  bool CanCreateReports = false;
  bool IsAdmin = false;
};

struct Domain {
  int64_t OwnerID = 0;
  int64_t DomainID = 0;
  int64_t SharedUserID = 0;
};

// Both read "user not found"; callers tell them apart by identity.
extern const core::Error ErrUserNotFound;
extern const core::Error ErrTeamNotFound;
extern const core::Error ErrRoleNotFound;
// Sharing an empty list of domains.
extern const core::Error ErrNoDomains;

// The store's statements (store.h) on the program's pool; a customer is made and deleted in
// one transaction. Lookups of one record answer none (no error) when nothing matches.
class PostgresRepository {
 public:
  explicit PostgresRepository(std::shared_ptr<pkg::postgres::Postgres> db) : db_(std::move(db)) {}
  core::Error Migrate();

  core::Result<std::optional<User>> GetUserByID(const ctx::Context& c, const std::string& id);
  core::Result<std::optional<User>> GetUserByCloudID(const ctx::Context& c, int64_t cloud_id);
  core::Result<std::vector<User>> GetUsersByTeamCloudID(const ctx::Context& c, int64_t team_cloud_id);
  core::Result<std::vector<User>> GetUsersByIDs(const ctx::Context& c, const std::vector<std::string>& ids);
  // A missing team is an error here.
  core::Result<Team> GetTeamByID(const ctx::Context& c, const std::string& id);
  core::Result<std::optional<Team>> GetTeamByCloudID(const ctx::Context& c, int64_t cloud_id);
  core::Result<std::vector<Role>> GetUserRoles(const ctx::Context& c, const std::string& user_id);
  core::Result<std::vector<Role>> GetUserTeamRoles(const ctx::Context& c, const std::string& user_id,
                                                   const std::string& team_id);
  struct Permission {
    std::string RoleID;
    bool CanCreateReports = false;
  };
  core::Result<Permission> CanUserCreateReports(const ctx::Context& c, const std::string& user_id,
                                                const std::string& team_id);
  bool IsUserAdminAtTeam(const ctx::Context& c, const std::string& user_id, const std::string& team_id);
  core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context& c, int64_t cloud_user_id);
  core::Error CreateSharedDomains(const ctx::Context& c, const std::vector<Domain>& domains);
  core::Error DeleteSharedDomains(const ctx::Context& c, int64_t owner_id, std::optional<int64_t> shared_user_id,
                                  const std::vector<int64_t>& domain_ids);
  // One transaction: the user, a new team, their link, the "vsaas-user" role and its binding.
  core::Error CreateUser(const ctx::Context& c, User& user, Team& team, bool is_admin, bool can_create_reports);
  // The team with all its users; the users' cloud ids are set to 0 (free again), the team's too.
  core::Error DeleteUser(const ctx::Context& c, int64_t team_cloud_id);
  core::Error SetRoleRights(const ctx::Context& c, const std::string& role_id, bool is_admin, bool can_create_reports);

 private:
  std::shared_ptr<pkg::postgres::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<PostgresRepository> repo) : repo_(std::move(repo)) {}
  core::Result<User> GetUserByID(const ctx::Context& c, const std::string& id);
  core::Result<User> GetUserByCloudID(const ctx::Context& c, int64_t cloud_id);
  core::Result<Team> GetTeamByID(const ctx::Context& c, const std::string& id);
  core::Result<Team> GetTeamByCloudID(const ctx::Context& c, int64_t cloud_id);
  core::Result<std::vector<Role>> GetUserRoles(const ctx::Context& c, const std::string& user_id);
  core::Result<std::vector<Role>> GetUserTeamRoles(const ctx::Context& c, const std::string& user_id,
                                                   const std::string& team_id);
  core::Result<PostgresRepository::Permission> CanUserCreateReports(const ctx::Context& c, const std::string& user_id,
                                                                    const std::string& team_id);
  bool IsUserAdminAtTeam(const ctx::Context& c, const std::string& user_id, const std::string& team_id);
  core::Result<std::map<std::string, std::string>> GetUsersNames(const ctx::Context& c,
                                                                 const std::vector<std::string>& ids);
  struct UserRoleTeam {
    std::string UserID, RoleID, TeamID;
  };
  core::Result<UserRoleTeam> GetUserRoleAndTeam(const ctx::Context& c, int64_t team_cloud_id);
  core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context& c, int64_t cloud_user_id);
  core::Error CreateSharedUserDomains(const ctx::Context& c, const std::vector<Domain>& domains);
  core::Error DeleteSharedDomains(const ctx::Context& c, int64_t owner_id, std::optional<int64_t> shared_user_id,
                                  const std::vector<int64_t>& domain_ids);
  core::Error CreateUser(const ctx::Context& c, User& user, Team& team, bool is_admin, bool can_create_reports);
  core::Error DeleteUser(const ctx::Context& c, int64_t team_cloud_id);
  core::Error SetRoleRights(const ctx::Context& c, const std::string& role_id, bool is_admin, bool can_create_reports);

 private:
  std::shared_ptr<PostgresRepository> repo_;
};

}  // namespace tarvodata::internal::app::backend::account
