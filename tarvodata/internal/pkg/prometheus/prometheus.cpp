#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::internal::pkg::prometheus {

namespace {

std::string Status(int code) { return std::to_string(code); }

}  // namespace

void MetricsRegistry::RegisterRequest(int status) { requestsTotal->WithLabelValues({Status(status)}).Inc(); }

void MetricsRegistry::RegisterRequestDuration(int status, core::Duration d) {
  requestsDurationSec->WithLabelValues({Status(status)}).Observe(d.Seconds());
}

std::shared_ptr<http::Handler> MetricsRegistry::Handler() const { return metrics::Handler(registry); }

core::Result<std::shared_ptr<MetricsRegistry>> NewMetricsRegistry(std::shared_ptr<metrics::Registry> registry,
                                                                  const std::string& ns) {
  auto m = std::make_shared<MetricsRegistry>();
  m->registry = registry;
  m->requestsTotal =
      TC_TRY(registry->NewCounterVec({ns + "_http_requests_total", "Total requests served"}, {"status"}));
  m->requestsDurationSec = TC_TRY(registry->NewHistogramVec(
      {ns + "_http_request_duration_seconds", "Duration of serving api calls", metrics::DefBuckets()}, {"status"}));
  TC_CHECK(registry->Register(metrics::NewProcessCollector(ns)));
  TC_CHECK(registry->Register(metrics::NewRuntimeCollector()));
  return m;
}

}  // namespace tarvodata::internal::pkg::prometheus
