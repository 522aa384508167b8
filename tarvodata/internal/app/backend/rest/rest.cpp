/*
 * Serves the stored API description and assembles the back office's handler: common routes are
 * bound, Init builds the route table, and a router forwards requests under kBasePath into the API
 * object.
 */
#include "tarvodata/internal/app/backend/rest/rest.h"

#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/restapi/restapi.h"

namespace tarvodata_backend_api {
core::AssetDir Files();
}

namespace tarvodata::internal::app::backend::rest {

namespace ops = restapi;
namespace rapi = pkg::restapi;

std::string_view Description() { return *tarvodata_backend_api::Files().Find("swagger.json"); }

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<ops::TarvoDataBackendAPI> api) {
  // Must run before Init, which builds the routes from the slots as they stand.
  rapi::BindCommonRoutes(*api, std::move(metrics), Description());
  api->Init();
  // The lambda holds its own shared_ptr, so the API object lives as long as the router.
  auto router = openapi::httpapi::NewHandler(
      std::string(kBasePath), [api](openapi::ResponseSink& w, openapi::ServerRequest& r) { api->ServeHTTP(w, r); });
  return pkg::middleware::Wrap(std::move(router), std::move(registry));
}

}  // namespace tarvodata::internal::app::backend::rest
