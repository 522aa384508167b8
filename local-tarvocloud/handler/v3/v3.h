#pragma once
// The backend API of the cloud ("/api/v3/tvc-backend"): its operations and token checks
// bound to the cloud's services and mounted on the engine's route group.
#include <memory>

#include "platform/http/engine.h"

namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::handler::backend::restapi {
class BackendAPI;
}

namespace local_tarvocloud::handler::v3 {

// The locator every operation and token check uses; set once, before serving begins.
void SetServices(std::shared_ptr<model::Services> services);

// Loads the embedded description (a broken one ends the process), binds and configures the
// API and registers it on group for every method under "/*action". With vsaas set, POST of
// the domain collection is refused with 405 and no body.
void AddClientRoutes(http::RouterGroup& group, bool vsaas);

// Fills every handler slot, the three token checks and the spreadsheet producer.
backend::restapi::BackendAPI& bindApi(backend::restapi::BackendAPI& api);

}  // namespace local_tarvocloud::handler::v3
