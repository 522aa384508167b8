#pragma once
// The in-process adapter through which the other back-office services read accounts: the
// not-found errors of lookups by cloud id turn into empty answers.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvodata/internal/app/backend/account/account.h"

namespace tarvodata::internal::app::backend::client {

class AccountClient {
 public:
  explicit AccountClient(std::shared_ptr<account::Service> s) : s_(std::move(s)) {}
  // The local user id; "" when the cloud user has none.
  core::Result<std::string> GetUserByCloudID(const ctx::Context& c, int64_t cloud_id);
  // The user's cloud id; 0 when there is no such user.
  core::Result<int64_t> GetUserByID(const ctx::Context& c, const std::string& id);
  core::Result<account::Team> GetTeamByID(const ctx::Context& c, const std::string& id);
  // The team's id and name; two empty texts when there is no such team.
  core::Result<std::pair<std::string, std::string>> GetTeamByCloudID(const ctx::Context& c, int64_t cloud_id);
  core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context& c, int64_t cloud_user_id);
  core::Result<account::PostgresRepository::Permission> CanUserCreateReports(const ctx::Context& c,
                                                                             const std::string& user_id,
                                                                             const std::string& team_id);
  bool IsUserAdminAtTeam(const ctx::Context& c, const std::string& user_id, const std::string& team_id);
  core::Result<std::vector<std::string>> GetUserRoles(const ctx::Context& c, const std::string& user_id,
                                                      const std::string& team_id);
  core::Result<std::map<std::string, std::string>> GetUsersNames(const ctx::Context& c,
                                                                 const std::vector<std::string>& ids);

 private:
  std::shared_ptr<account::Service> s_;
};

}  // namespace tarvodata::internal::app::backend::client
