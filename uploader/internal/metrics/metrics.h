#pragma once
#include <memory>

#include "uploader/metrics.h"

namespace uploader::internal::metrics {

// A registry of its own (not a process-wide one) with the runtime figures, the three HTTP
// metrics and the three file metrics.
core::Result<std::unique_ptr<MetricsRegistry>> InitUploaderMetrics();

}  // namespace uploader::internal::metrics
