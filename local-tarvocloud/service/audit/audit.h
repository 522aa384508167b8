#pragma once
// The audit trail of user actions for the analytics program, sent only in audit mode.
#include <memory>

#include "local-tarvocloud/model/site_services.h"

namespace local_tarvocloud::service::audit {

// Stateless: configuration and queue come from the context's locator.
std::shared_ptr<model::AuditService> NewService();

}  // namespace local_tarvocloud::service::audit
