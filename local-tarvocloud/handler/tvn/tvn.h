#pragma once
// The on-site server API: "/tvn/api/v2" and the older "/domain/" group, on the engine.
#include "platform/http/engine.h"

namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::handler::tvn {

void AddRoutes(http::Engine& engine, model::Services& services, util::config::Config& cfg);

}  // namespace local_tarvocloud::handler::tvn
