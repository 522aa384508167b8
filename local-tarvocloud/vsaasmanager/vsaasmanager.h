#pragma once
// The cloud's client of the VSaaS manager.
#include <string>

#include "local-tarvocloud/vsaasmanager/handlers/client/client.h"
#include "local-tarvocloud/vsaasmanager/handlers/client/client_admin.h"
#include "local-tarvocloud/vsaasmanager/handlers/client/client_camera.h"
#include "local-tarvocloud/vsaasmanager/handlers/client/client_description.h"
#include "local-tarvocloud/vsaasmanager/handlers/client/client_domain.h"

namespace local_tarvocloud::vsaasmanager {

using APIDescriptionOfVsaasManagerByTarvoSoft = handlers::client::APIDescriptionOfVsaasManagerByTarvoSoft;

// A client of the manager at addr (host and optional port, taken as given) whose requests
// each end after limit and never follow redirects. Sends nothing; an empty or unusable
// address shows when a request is made.
APIDescriptionOfVsaasManagerByTarvoSoft NewClient(const std::string& addr, core::Duration limit);

}  // namespace local_tarvocloud::vsaasmanager
