/*
 * Declares a small front over shared counters: the reporting methods take at most an event type,
 * and the handler exposes the registry that holds the counters. Instances come from the factory
 * function, which is a friend because it sets the private members directly.
 */
#pragma once
// The back office's own counters: customer events processed and failed by type, lost queue
// connections and failed acknowledgements.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/http/request.h"
#include "platform/metrics/metrics.h"

namespace tarvodata::internal::app::backend::metrics::prometheus {

class Registry {
 public:
  void RegisterEvent(const std::string& event_type);
  void RegisterError(const std::string& event_type);
  void RegisterQueueConnectionLoss();
  void RegisterMessageAckError();
  std::shared_ptr<http::Handler> MetricsHandler() const;

 private:
  friend core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(
      std::shared_ptr<::metrics::Registry> registry);
  std::shared_ptr<::metrics::Registry> registry_;
  // Null in a Registry that was not made by the factory; the reporting methods dereference them
  // unchecked.
  std::shared_ptr<::metrics::CounterVec> eventsTotal_, errorEvents_;
  std::shared_ptr<::metrics::Counter> queueConnLosses_, ackErrorsCounter_;
};

core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry);

}  // namespace tarvodata::internal::app::backend::metrics::prometheus
