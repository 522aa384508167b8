/*
 * Creates the supplier's five counters in the metrics registry it is given and bumps them as
 * events come in or something fails. The counter pointers start out null and the factory fills all
 * five before it hands the object out, which is why the Register methods use them unchecked.
 */
#include "tarvodata/internal/app/supplier/metrics/prometheus/prometheus.h"

namespace tarvodata::internal::app::supplier::metrics::prometheus {

// Takes a whole batch at once: n = 50 raises the total by 50, while the other four methods step by
// one a call.
void Registry::RegisterEvents(int64_t n) { eventsCounter_->Add(static_cast<double>(n)); }
void Registry::RegisterEventsDTO() { dtoCounter_->Inc(); }
void Registry::RegisterError() { errorsCounter_->Inc(); }
void Registry::RegisterMessageAckError() { ackErrorsCounter_->Inc(); }
void Registry::RegisterQueueConnectionLoss() { queueConnLossesCounter_->Inc(); }

core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry) {
  auto r = std::shared_ptr<Registry>(new Registry());
  r->eventsCounter_ =
      TC_TRY(registry->NewCounter({"supplier_events_processed_total", "Total events processed by service"}));
  r->dtoCounter_ = TC_TRY(registry->NewCounter({"supplier_dto_total", "Total containers with events processed"}));
  r->errorsCounter_ = TC_TRY(
      registry->NewCounter({"supplier_errors_total", "Total errors occurred during events processing by service"}));
  r->ackErrorsCounter_ =
      TC_TRY(registry->NewCounter({"supplier_ack_errors_total",
                                   "Total errors occurred at acknowledgement to messages from broker during events "
                                   "processing by service"}));
  r->queueConnLossesCounter_ = TC_TRY(registry->NewCounter(
      {"supplier_queue_connection_losses_total", "Total connection losses to messages broker by service"}));
  return r;
}

}  // namespace tarvodata::internal::app::supplier::metrics::prometheus
