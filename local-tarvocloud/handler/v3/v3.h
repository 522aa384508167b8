#pragma once
// The backend API of the cloud ("/api/v3/tvc-backend"): its operations and token checks
// bound to the cloud's services and mounted on the engine's route group. The handlers are
// written here; the API they fill is generated into handler/backend.
#include "platform/http/engine.h"

namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::handler::backend::restapi {
class BackendAPI;
}

namespace local_tarvocloud::handler::v3 {

// Loads the embedded description (a broken one ends the process), binds and configures the
// API over services and registers it on group for every method under "/*action". With vsaas
// set, POST of the domain collection is refused with 405 and no body. services outlive the
// group's engine.
void AddClientRoutes(http::RouterGroup& group, model::Services& services, bool vsaas);

// Fills every handler slot, the three token checks and the spreadsheet producer; each
// operation reaches services, which outlive the API.
backend::restapi::BackendAPI& bindApi(backend::restapi::BackendAPI& api, model::Services& services);

}  // namespace local_tarvocloud::handler::v3
