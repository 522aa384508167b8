/*
 * Forwards account reads to the account service and reshapes some results for callers that need a
 * bare id, a pair or a list of ids. In three of the look-ups a missing user or team becomes an
 * empty value while other errors pass on unchanged, so callers must test for the empty value as
 * well as for an error.
 */
#include "tarvodata/internal/app/backend/client/client.h"

namespace tarvodata::internal::app::backend::client {

core::Result<std::string> AccountClient::GetUserByCloudID(const ctx::Context& c, int64_t cloud_id) {
  auto u = s_->GetUserByCloudID(c, cloud_id);
  if (!u.ok()) {
    if (u.error() == account::ErrUserNotFound) return std::string();
    return u.error();
  }
  return u->ID;
}

core::Result<int64_t> AccountClient::GetUserByID(const ctx::Context& c, const std::string& id) {
  auto u = s_->GetUserByID(c, id);
  if (!u.ok()) {
    // A result of 0 does not prove the user is missing: the account store's user columns read an
    // unset cloud_id as 0 too.
    if (u.error() == account::ErrUserNotFound) return int64_t{0};
    return u.error();
  }
  return u->CloudID;
}

// Unlike the look-up by cloud id, this one passes the service's error on as it is; a missing team
// is not turned into an empty one here.
core::Result<account::Team> AccountClient::GetTeamByID(const ctx::Context& c, const std::string& id) {
  return s_->GetTeamByID(c, id);
}

core::Result<std::pair<std::string, std::string>> AccountClient::GetTeamByCloudID(const ctx::Context& c,
                                                                                  int64_t cloud_id) {
  auto t = s_->GetTeamByCloudID(c, cloud_id);
  if (!t.ok()) {
    if (t.error() == account::ErrTeamNotFound) return std::pair<std::string, std::string>{};
    return t.error();
  }
  return std::pair{t->ID, t->Name};
}

core::Result<std::vector<int64_t>> AccountClient::GetSharedUserDomains(const ctx::Context& c, int64_t cloud_user_id) {
  return s_->GetSharedUserDomains(c, cloud_user_id);
}

core::Result<account::PostgresRepository::Permission> AccountClient::CanUserCreateReports(const ctx::Context& c,
                                                                                          const std::string& user_id,
                                                                                          const std::string& team_id) {
  return s_->CanUserCreateReports(c, user_id, team_id);
}

bool AccountClient::IsUserAdminAtTeam(const ctx::Context& c, const std::string& user_id, const std::string& team_id) {
  // The answer is a plain bool, so no error reaches the caller from here.
  return s_->IsUserAdminAtTeam(c, user_id, team_id);
}

core::Result<std::vector<std::string>> AccountClient::GetUserRoles(const ctx::Context& c, const std::string& user_id,
                                                                   const std::string& team_id) {
  // Limited to one team in spite of the method's name. The ids keep the service's order, and no
  // roles give an empty list.
  auto roles = s_->GetUserTeamRoles(c, user_id, team_id);
  if (!roles.ok()) return roles.error();
  std::vector<std::string> ids;
  for (const auto& r : *roles) ids.push_back(r.ID);
  return ids;
}

core::Result<std::map<std::string, std::string>> AccountClient::GetUsersNames(const ctx::Context& c,
                                                                              const std::vector<std::string>& ids) {
  return s_->GetUsersNames(c, ids);
}

}  // namespace tarvodata::internal::app::backend::client
