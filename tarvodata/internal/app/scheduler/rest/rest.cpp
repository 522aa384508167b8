/*
 * Builds the scheduler's HTTP handler from the API object: the common routes get the metrics
 * handler and the stored description, and the request middleware wraps the router.
 */
#include "tarvodata/internal/app/scheduler/rest/rest.h"

#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/pkg/restapi/restapi.h"
#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata_scheduler_api {
core::AssetDir Files();
}

namespace tarvodata::internal::app::scheduler::rest {

// "swagger.json" must be among the files, because the lookup's result is dereferenced directly.
std::string_view Description() { return *tarvodata_scheduler_api::Files().Find("swagger.json"); }

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<restapi::TarvoDataSchedulerAPI> api) {
  // The middleware is outermost, so a request reaches it before any route.
  return pkg::middleware::Wrap(pkg::restapi::RouterWithCommonRoutes(api, std::move(metrics), Description()),
                               std::move(registry));
}

}  // namespace tarvodata::internal::app::scheduler::rest
