#include "local-tarvocloud/handler/v3/v3.h"

#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/util/general.h"
#include "platform/core/panic.h"

namespace local_tarvocloud::handler::v3 {

namespace {

// Set once before the engine serves, read only afterwards.
std::shared_ptr<model::Services>& Slot() {
  static auto* s = new std::shared_ptr<model::Services>();
  return *s;
}

}  // namespace

void SetServices(std::shared_ptr<model::Services> services) { Slot() = std::move(services); }

model::Services& Services() {
  auto& s = Slot();
  if (!s) core::Panic("the backend API has no service locator");
  return *s;
}

void AddClientRoutes(http::RouterGroup& group, bool vsaas) {
  (void)util::ValidateSpec(restapi::DescriptionJSON, restapi::FlatDescriptionJSON);
  // The API object lives as long as the process: the route below keeps it.
  auto api = std::make_shared<restapi::BackendAPI>(std::string(restapi::DescriptionJSON));
  bindApi(*api);
  std::shared_ptr<http::Handler> handler = restapi::configureAPI(*api, {.vsaas = vsaas});
  group.Any("/*action", {[api, handler](http::Context& c) { handler->ServeHTTP(c.Writer(), c.Request()); }});
}

}  // namespace local_tarvocloud::handler::v3
