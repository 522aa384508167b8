#pragma once
// The request metrics of one app, named after the app, in the app's own registry (which also
// gets the process figures under the app's name and the runtime figures).
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/http/request.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"

namespace tarvodata::internal::pkg::prometheus {

class MetricsRegistry final : public middleware::RequestMetricsRegistry {
 public:
  void RegisterRequest(int status) override;
  void RegisterRequestDuration(int status, core::Duration d) override;
  // The registry in the text exposition format.
  std::shared_ptr<http::Handler> Handler() const;

  std::shared_ptr<metrics::Registry> registry;
  std::shared_ptr<metrics::CounterVec> requestsTotal;
  std::shared_ptr<metrics::HistogramVec> requestsDurationSec;
};

// Registers, in this order, <ns>_http_requests_total, <ns>_http_request_duration_seconds,
// the process collector (<ns>_process_...) and the runtime collector. A clash (the same
// namespace twice in one registry) is an error; the start-up treats it as fatal.
core::Result<std::shared_ptr<MetricsRegistry>> NewMetricsRegistry(std::shared_ptr<metrics::Registry> registry,
                                                                  const std::string& ns);

}  // namespace tarvodata::internal::pkg::prometheus
