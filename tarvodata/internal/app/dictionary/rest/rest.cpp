/*
 * Serves the embedded API description and puts the dictionary's HTTP handler together from its API
 * object, the common routes and the shared middleware.
 */
#include "tarvodata/internal/app/dictionary/rest/rest.h"

#include "platform/json/json.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/pkg/restapi/restapi.h"
#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata_dictionary_api {
core::AssetDir Files();
}

namespace tarvodata::internal::app::dictionary::rest {

namespace ops = restapi;
namespace rapi = pkg::restapi;

// The result of Find is dereferenced directly, so swagger.json has to be among the embedded
// assets.
std::string_view Description() { return *tarvodata_dictionary_api::Files().Find("swagger.json"); }

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<ops::TarvoDataDictionaryAPI> api) {
  // The chain goes around the finished router, so requests for the common routes pass through it
  // too.
  return pkg::middleware::Wrap(pkg::restapi::RouterWithCommonRoutes(api, std::move(metrics), Description()),
                               std::move(registry));
}

}  // namespace tarvodata::internal::app::dictionary::rest
