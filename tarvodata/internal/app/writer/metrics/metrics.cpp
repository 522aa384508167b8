/*
 * Counts the writer's events and failures and times its batch flushes, all in one metrics registry
 * supplied by the caller. The factory creates the collectors and stores them in the object; the
 * Register methods then only update them, and the handler is built over that same registry.
 */
#include "tarvodata/internal/app/writer/metrics/metrics.h"

namespace tarvodata::internal::app::writer::metrics {

void Registry::RegisterEvent() { eventsTotal_->Inc(); }
void Registry::RegisterError() { errorEvents_->Inc(); }
void Registry::RegisterQueueConnectionLoss() { queueConnLosses_->Inc(); }
void Registry::RegisterMessageAckError() { errorAck_->Inc(); }
void Registry::RegisterBatchProcessingDuration(const core::Error& err, core::Duration d) {
  // The outcome becomes the status label, so slow failures don't distort the timings of successful
  // flushes.
  batchProcessingDurationSec_->WithLabelValues({err ? "error" : "ok"}).Observe(d.Seconds());
}
std::shared_ptr<http::Handler> Registry::MetricsHandler() const { return ::metrics::Handler(registry_); }

core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry) {
  auto r = std::shared_ptr<Registry>(new Registry());
  r->registry_ = registry;
  // TC_TRY returns the error at the first collector that can't be created, so callers never
  // receive a Registry with null collectors.
  r->eventsTotal_ =
      TC_TRY(registry->NewCounter({"writer_events_processed_total", "Total events written to ClickHouse"}));
  r->errorEvents_ = TC_TRY(registry->NewCounter(
      {"writer_events_processing_errors_total", "Total errors occurred during events processing"}));
  r->queueConnLosses_ = TC_TRY(
      registry->NewCounter({"writer_queue_connection_losses_total", "Total connection losses to messages broker"}));
  r->errorAck_ = TC_TRY(registry->NewCounter(
      {"writer_ack_errors_total", "Total errors occurred at acknowledgement to messages from broker"}));
  // Bucket bounds are in seconds: a successful 30 ms flush is observed as 0.03 under "ok" and
  // first counted in the 0.05 bucket.
  r->batchProcessingDurationSec_ =
      TC_TRY(registry->NewHistogramVec({"writer_batch_flush_duration_seconds",
                                        "Duration of events batch flushing to DB",
                                        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}},
                                       {"status"}));
  return r;
}

}  // namespace tarvodata::internal::app::writer::metrics
