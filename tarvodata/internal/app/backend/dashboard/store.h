#pragma once
// The statements on the tables "dashboards", "users_dashboards" (a user's links) and
// "dashboards_downloads". A dashboard is live while it has no delete time. The look-up of one
// dashboard gives none, and no error, when no live row matches; a list that finds nothing is
// empty.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvodata/internal/app/backend/dashboard/dashboard.h"

namespace db {
class Queryer;
}

namespace tarvodata::internal::app::backend::dashboard::store {

core::Result<std::optional<Dashboard>> getDashboardByID(db::Queryer& q, const std::string& id);
// A page of the live predefined and public dashboards, newest first.
core::Result<Page> getPredefinedDashboards(db::Queryer& q, int64_t page, int64_t rows_per_page);
// The same matching the full-text search in lang's configuration, best first.
core::Result<Page> findPublicDashboards(db::Queryer& q, const std::string& query, const std::string& lang, int64_t page,
                                        int64_t rows_per_page);
// The live dashboards the user has links to, each fork with its source's revision.
core::Result<std::vector<Dashboard>> getDashboardsForUser(db::Queryer& q, const std::string& user_id);
// The row and its search vector, then the link of linked_user to it when given; sets d's ID.
core::Error insertDashboard(db::Queryer& q, Dashboard& d, const std::optional<std::string>& linked_user);
core::Error insertLink(db::Queryer& q, const std::string& user_id, const std::string& dashboard_id);
core::Error insertDownload(db::Queryer& q, const std::string& dashboard_id, const std::string& user_id);
// Every field and the search vector, found by the id.
core::Error updateDashboard(db::Queryer& q, const Dashboard& d);
core::Error deleteLink(db::Queryer& q, const std::string& user_id, const std::string& dashboard_id);
// The links left to a dashboard.
core::Result<int64_t> countLinks(db::Queryer& q, const std::string& dashboard_id);
core::Error markDashboardDeleted(db::Queryer& q, const std::string& id);

}  // namespace tarvodata::internal::app::backend::dashboard::store
