#pragma once
// The trusted-token API ("/api/v1/trusted"): user tokens of a VSaaS customer for a caller
// the deployment trusts.
#include "platform/http/engine.h"

namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::util::config {
class Config;
}
namespace local_tarvocloud::handler::trusted::restapi {
class TrustedTokenAPI;
}

namespace local_tarvocloud::handler::trusted {

// Registers every method under "/*action" of group.
void AddRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg);

// Fills the token operation's and the description's slots over services, which outlive the
// API.
restapi::TrustedTokenAPI& bindApi(restapi::TrustedTokenAPI& api, model::Services& services);

}  // namespace local_tarvocloud::handler::trusted
