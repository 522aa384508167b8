#pragma once
// Hosted sites of managed domains: their records, the status machine every change goes
// through, and the commands to the hosting manager that follow each change.
#include <memory>

#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::customer {

// One per process: the machine inside is shared by every caller.
std::shared_ptr<model::CustomerService> NewCustomerService(const core::Clock& clock = core::SystemClock());

}  // namespace local_tarvocloud::service::customer
