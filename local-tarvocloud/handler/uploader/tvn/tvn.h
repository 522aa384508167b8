#pragma once
// The upload routes of the on-site servers: under "/tvn/api/v2" and "/domain/:domainId/".
#include "platform/http/engine.h"

namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::handler::uploader::tvn {

void AddRoutes(http::Engine& engine, model::Services& services, util::config::Config& cfg);

}  // namespace local_tarvocloud::handler::uploader::tvn
