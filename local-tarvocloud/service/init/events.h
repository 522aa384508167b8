#pragma once
// The back end's queue handlers and its one periodic job. The handlers reach every service
// through the locator; connection pushes of on-site servers pass two process-wide token
// buckets, so a flapping installation cannot flood its users' phones.
#include <thread>

#include "local-tarvocloud/model/services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::service::init {

struct StartupError;

// Subscribes every handler in order; false with *failed set (the handler's label and the
// error) at the first subscription that fails, the earlier ones staying.
bool SubscribeToEvents(model::Services& s, util::config::Config& cfg, const core::Clock& clock, StartupError* failed);

// Every 12 hours by clock (the first pass 12 hours on): forced password changes, then the
// blocking of inactive users, each failure only logged. Stops when the thread is stopped.
std::jthread StartSecurityPolicesTracker(model::Services& s, const core::Clock& clock);

}  // namespace local_tarvocloud::service::init
