#pragma once
// The scheduler's own metrics: the jobs its cron runner holds and lost queue connections.
#include <memory>

#include "platform/core/core.h"
#include "platform/metrics/metrics.h"

namespace tarvodata::internal::app::scheduler::metrics::prometheus {

class Registry {
 public:
  void SetScheduledJobs(int64_t n);
  void RegisterQueueConnectionLoss();

 private:
  friend core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(
      std::shared_ptr<::metrics::Registry> registry);
  std::shared_ptr<::metrics::Gauge> scheduledJobs_;
  std::shared_ptr<::metrics::Counter> queueConnLosses_;
};

core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry);

}  // namespace tarvodata::internal::app::scheduler::metrics::prometheus
