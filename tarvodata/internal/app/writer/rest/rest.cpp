/*
 * Assembles the writer's HTTP handler from the API object, a metrics handler and the stored
 * description.
 */
#include "tarvodata/internal/app/writer/rest/rest.h"

#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata_writer_api {
core::AssetDir Files();
}

namespace tarvodata::internal::app::writer::rest {

// The lookup result is dereferenced directly, so swagger.json must exist among the assets.
std::string_view Description() { return *tarvodata_writer_api::Files().Find("swagger.json"); }

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<restapi::TarvoDataWriterAPI> api) {
  // Wrapping the finished router puts the common routes behind the middleware too.
  return pkg::middleware::Wrap(pkg::restapi::RouterWithCommonRoutes(api, std::move(metrics), Description()),
                               std::move(registry));
}

}  // namespace tarvodata::internal::app::writer::rest
