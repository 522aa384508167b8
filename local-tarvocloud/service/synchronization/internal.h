#pragma once
// Shared by the sources of the synchronization service only.
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::synchronization::internal {

// The "commonLogs" logger, or one that writes nowhere when the map has none.
inline logging::Logger Common(model::Services& s) {
  const logging::Logger* l = s.LogMap().CommonLogs();
  return l ? *l : logging::Logger(logging::Options{});
}

}  // namespace local_tarvocloud::service::synchronization::internal
