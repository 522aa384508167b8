#pragma once
// Notifications of on-site servers' events. Alerts reach the domain's subscribers as
// e-mail and SMS (both published for the worker); the push side is not served yet.
#include <memory>

#include "local-tarvocloud/model/site_services.h"
#include "platform/core/clock.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::notification {

// log: the "pushLogs" logger. Alerts older than five minutes by clock are dropped.
std::shared_ptr<model::NotificationService> NewService(model::Services& s, logging::Logger log,
                                                       const core::Clock& clock = core::SystemClock());

}  // namespace local_tarvocloud::service::notification
