#pragma once
// The outside device registry as the services ask it: which device a tunnel device domain is.
#include <memory>
#include <string>

#include "local-tarvocloud/model/domain_services.h"

namespace local_tarvocloud::service::deviceregistry {

// Plain HTTP to the registry at host:port under "/api/v1/deviceregistry".
std::shared_ptr<model::DeviceRegistryService> NewDeviceRegistryService(const std::string& address);

}  // namespace local_tarvocloud::service::deviceregistry
