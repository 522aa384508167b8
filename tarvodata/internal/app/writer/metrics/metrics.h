#pragma once
// The writer's own metrics: messages received and undecodable, lost queue connections,
// failed acknowledgements and the duration of each flush that reached the storage.
#include <memory>

#include "platform/core/core.h"
#include "platform/http/request.h"
#include "platform/metrics/metrics.h"

namespace tarvodata::internal::app::writer::metrics {

class Registry {
 public:
  void RegisterEvent();
  void RegisterError();
  void RegisterQueueConnectionLoss();
  void RegisterMessageAckError();
  void RegisterBatchProcessingDuration(const core::Error& err, core::Duration d);
  std::shared_ptr<http::Handler> MetricsHandler() const;

 private:
  friend core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(
      std::shared_ptr<::metrics::Registry> registry);
  std::shared_ptr<::metrics::Registry> registry_;
  std::shared_ptr<::metrics::Counter> eventsTotal_, errorEvents_, queueConnLosses_, errorAck_;
  std::shared_ptr<::metrics::HistogramVec> batchProcessingDurationSec_;
};

core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry);

}  // namespace tarvodata::internal::app::writer::metrics
