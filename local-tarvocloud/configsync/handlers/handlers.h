#pragma once
// The REST handlers of the synchronizer: each turns its bound parameters into one service or
// store call, converts the mirror's records into the API's models and picks a reply. They
// keep no state; failures go through the cloud's error conversion.
#include <memory>

namespace local_tarvocloud::configsync::service {
class Service;
}
namespace local_tarvocloud::configsync::rest::restapi {
class ConfigurationSynchronizerAPI;
}

namespace local_tarvocloud::configsync::handlers {

// Fills the API object's 13 handler slots, one source per tag, and its two token checks over
// services; call before the API object is configured.
void bindApi(rest::restapi::ConfigurationSynchronizerAPI& api, std::shared_ptr<service::Service> services);

}  // namespace local_tarvocloud::configsync::handlers
