#pragma once
// The server-to-server API ("/tvc/v1") for the system's own services and the operator's,
// and the upload service's authorization callback on the "/api/v1" group.
#include <memory>

#include "platform/http/engine.h"

namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::util::config {
class Config;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}

namespace local_tarvocloud::handler::s2s {

// Every route of tvc (the "/tvc/v1" group) and of api_v1 serves internal callers only.
void AddRoutes(http::RouterGroup& tvc, http::RouterGroup& api_v1, model::Services& services, util::config::Config& cfg,
               std::shared_ptr<util::metrics::BackendRegistry> registry);

}  // namespace local_tarvocloud::handler::s2s
