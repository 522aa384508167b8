/*
 * Registers the scheduler's gauge and counter with the shared registry and updates them through
 * one record that holds both.
 */
#include "tarvodata/internal/app/scheduler/metrics/prometheus/prometheus.h"

namespace tarvodata::internal::app::scheduler::metrics::prometheus {

// Replaces the gauge's value, so callers pass the current total and not a change.
void Registry::SetScheduledJobs(int64_t n) { scheduledJobs_->Set(static_cast<double>(n)); }
void Registry::RegisterQueueConnectionLoss() { queueConnLosses_->Inc(); }

core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry) {
  auto r = std::shared_ptr<Registry>(new Registry());
  // A failed registration returns its error at once, so no caller gets a half-filled record.
  r->scheduledJobs_ = TC_TRY(registry->NewGauge({"scheduler_scheduled_jobs", "Number of scheduled report jobs"}));
  r->queueConnLosses_ = TC_TRY(
      registry->NewCounter({"scheduler_queue_connection_losses_total", "Total connection losses to messages broker"}));
  return r;
}

}  // namespace tarvodata::internal::app::scheduler::metrics::prometheus
