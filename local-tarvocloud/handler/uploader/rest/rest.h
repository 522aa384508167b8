#pragma once
// The upload routes of the client API, on the "/api/v1" group.
#include "platform/http/engine.h"

namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::handler::uploader::rest {

void AddClientRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg);

}  // namespace local_tarvocloud::handler::uploader::rest
