#pragma once
// The worker's queue connection ("jobrunner-<host>") and its four subscriptions.
#include <memory>

#include "local-tarvocloud/main/jobrunner/model/model.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/log/log.h"

namespace local_tarvocloud::main::jobrunner::queue {

std::unique_ptr<model::QueueService> NewServiceOver(std::unique_ptr<util::queue::Queue> q, logging::Logger common,
                                                    util::metrics::BackendRegistry* metrics);
// Connects as AppName-HostName; a failed connection ends the process.
std::unique_ptr<model::QueueService> NewService(const config::Config& cfg, const util::LogMap& logs,
                                                util::metrics::BackendRegistry* metrics);

}  // namespace local_tarvocloud::main::jobrunner::queue
