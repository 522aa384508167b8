#pragma once
// The back end's one entry to the message queue: a publisher per kind of message it sends
// and a subscription per subject it handles, every one in the back end's queue group.
#include <memory>

#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/log/log.h"

namespace local_tarvocloud::util {
class LogMap;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}

namespace local_tarvocloud::service::queue {

// Over a connected queue; decoding failures go to common, handling times to metrics (may be null).
std::shared_ptr<model::QueueService> NewServiceOver(std::unique_ptr<util::queue::Queue> q, logging::Logger common,
                                                    util::metrics::BackendRegistry* metrics);

// Connects as AppName-HostName to the configured server; a failed connection ends the process.
std::shared_ptr<model::QueueService> NewService(util::config::Config& cfg, const util::LogMap& logs,
                                                util::metrics::BackendRegistry* metrics);

}  // namespace local_tarvocloud::service::queue
