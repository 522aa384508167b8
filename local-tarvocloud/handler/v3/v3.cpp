#include "local-tarvocloud/handler/v3/v3.h"

#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/util/general.h"

namespace local_tarvocloud::handler::v3 {

void AddClientRoutes(http::RouterGroup& group, model::Services& services, bool vsaas) {
  util::ValidateSpec(restapi::DescriptionJSON, restapi::FlatDescriptionJSON);
  // The API object lives as long as the process: the route below keeps it.
  auto api = std::make_shared<restapi::BackendAPI>(std::string(restapi::DescriptionJSON));
  bindApi(*api, services);
  std::shared_ptr<http::Handler> handler = restapi::configureAPI(*api, {.vsaas = vsaas});
  // The API's operations speak for their bodies (their caps) before the server reads one.
  group.Any("/*action", {[api, handler](http::Context& c) { handler->ServeHTTP(c.Writer(), c.Request()); }}, handler);
}

}  // namespace local_tarvocloud::handler::v3
