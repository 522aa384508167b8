#pragma once
// The report routes of the back-office API: signed-in users' reports, presets and filters, and
// the three "/secured" routes through which the report exporter reads a user's reports.
#include <memory>

#include "tarvodata/internal/app/backend/report/report.h"

namespace tarvodata::internal::app::backend::rest::restapi {
class TarvoDataBackendAPI;
}  // namespace tarvodata::internal::app::backend::rest::restapi

namespace tarvodata::internal::app::backend::rest::report {

// Stores the fourteen report operations into the API's slots.
void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<backend::report::Service> s);

}  // namespace tarvodata::internal::app::backend::rest::report
