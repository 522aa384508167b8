/*
 * Creates four counters in a metrics registry that the caller supplies and increments them as
 * events, errors and broker problems are reported. The factory fills every counter before it hands
 * out the Registry, so the methods use them without null checks.
 */
#include "tarvodata/internal/app/backend/metrics/prometheus/prometheus.h"

namespace tarvodata::internal::app::backend::metrics::prometheus {

// Each distinct event type becomes a time series of its own, so the types should come from a
// small, fixed set.
void Registry::RegisterEvent(const std::string& event_type) { eventsTotal_->WithLabelValues({event_type}).Inc(); }
void Registry::RegisterError(const std::string& event_type) { errorEvents_->WithLabelValues({event_type}).Inc(); }
void Registry::RegisterQueueConnectionLoss() { queueConnLosses_->Inc(); }
void Registry::RegisterMessageAckError() { ackErrorsCounter_->Inc(); }
// Serves the whole underlying registry, not just the four counters created here.
std::shared_ptr<http::Handler> Registry::MetricsHandler() const { return ::metrics::Handler(registry_); }

// Each TC_TRY leaves with the error at the first failure, so a half-filled Registry never reaches
// the caller.
core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry) {
  auto r = std::shared_ptr<Registry>(new Registry());
  r->registry_ = registry;
  r->eventsTotal_ = TC_TRY(registry->NewCounterVec(
      {"backend_vsaas_events_processed_total", "Total events processed by vsaas service"}, {"eventType"}));
  r->errorEvents_ = TC_TRY(registry->NewCounterVec(
      {"backend_vsaas_events_processing_errors_total", "Total errors occurred during events processing"},
      {"eventType"}));
  r->queueConnLosses_ = TC_TRY(registry->NewCounter(
      {"backend_vsaas_queue_connection_losses_total", "Total connection losses to messages broker"}));
  r->ackErrorsCounter_ = TC_TRY(registry->NewCounter(
      {"backend_ack_errors_total",
       "Total errors occurred at acknowledgement to messages from broker during events processing by vsaas service"}));
  return r;
}

}  // namespace tarvodata::internal::app::backend::metrics::prometheus
