#pragma once
// The client API ("/api/v1"): its middleware and every route of its table, all hand-written
// (the generated backend API is handler/backend, its handlers handler/v3).
#include "platform/http/engine.h"

namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::handler::rest {

// Builds the middleware and registers the routes of every area on group (the "/api/v1"
// group). Routes that exist only outside VSaaS mode are left out when VSAAS_MODE is on.
void AddClientRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg);

}  // namespace local_tarvocloud::handler::rest
