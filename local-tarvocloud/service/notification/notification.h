#pragma once
// Notifications of on-site servers' events: the mobile devices registered in a domain, the
// pushes published for the push sender (never beyond the event's domain), and alerts to
// the domain's subscribers as e-mail and SMS (both published for the worker).
#include <memory>

#include "local-tarvocloud/model/site_services.h"
#include "platform/core/clock.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::notification {

// log: the "pushLogs" logger. Alerts older than five minutes by clock are dropped.
std::shared_ptr<model::NotificationService> NewService(model::Services& s, logging::Logger log,
                                                       const core::Clock& clock = core::SystemClock());

}  // namespace local_tarvocloud::service::notification
