#pragma once
// The scheduler's API as one HTTP handler: the four common routes bound (the caller check is
// bound by the app first), the route table built, and the middleware chain around it.
#include <memory>
#include <string_view>

#include "platform/http/request.h"
#include "tarvodata/internal/app/scheduler/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"

namespace tarvodata::internal::app::scheduler::rest {

inline constexpr std::string_view kBasePath = "/api/v1/tvd-scheduler";

// The stored description.
std::string_view Description();

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<restapi::TarvoDataSchedulerAPI> api);

}  // namespace tarvodata::internal::app::scheduler::rest
