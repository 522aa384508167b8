#pragma once
// The supplier's own counters: events and pushes received, failures, failed acknowledgements
// of audit messages and lost queue connections.
#include <memory>

#include "platform/core/core.h"
#include "platform/metrics/metrics.h"

namespace tarvodata::internal::app::supplier::metrics::prometheus {

class Registry {
 public:
  void RegisterEvents(int64_t n);
  void RegisterEventsDTO();
  void RegisterError();
  void RegisterMessageAckError();
  void RegisterQueueConnectionLoss();

 private:
  friend core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(
      std::shared_ptr<::metrics::Registry> registry);
  std::shared_ptr<::metrics::Counter> eventsCounter_, dtoCounter_, errorsCounter_, ackErrorsCounter_,
      queueConnLossesCounter_;
};

core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry);

}  // namespace tarvodata::internal::app::supplier::metrics::prometheus
