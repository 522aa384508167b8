#pragma once
// The dashboard routes: the catalogue with search and paging, the caller's dashboards, and
// taking catalogue dashboards by fork, clone or install.
#include <memory>
#include <string>
#include <vector>

#include "tarvodata/internal/app/backend/dashboard/dashboard.h"

namespace tarvodata::internal::app::backend::rest::restapi {
class TarvoDataBackendAPI;
}  // namespace tarvodata::internal::app::backend::rest::restapi
namespace tarvodata::internal::app::backend::rest::models {
struct Dashboard;
struct DashboardList;
struct DashboardInfoList;
}  // namespace tarvodata::internal::app::backend::rest::models

namespace tarvodata::internal::app::backend::rest::dashboard {

void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<backend::dashboard::Service> s);

// "owner" tells whether the caller owns the dashboard.
models::Dashboard convertDashboardToDashboardResponse(const std::string& user_id,
                                                      const backend::dashboard::Dashboard& d);
models::DashboardList convertDashboardsToDashboardsListResponse(const std::string& user_id,
                                                                const std::vector<backend::dashboard::Dashboard>& l);
models::DashboardInfoList convertDashboardToDashboardInfoListResponse(
    const std::vector<backend::dashboard::Dashboard>& l);

}  // namespace tarvodata::internal::app::backend::rest::dashboard
