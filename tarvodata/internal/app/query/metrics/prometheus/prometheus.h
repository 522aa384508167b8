#pragma once
// The query app's own histograms: how long field-value, heat-map and query requests took,
// by outcome ("ok" or "error").
#include <memory>

#include "platform/core/core.h"
#include "platform/metrics/metrics.h"

namespace tarvodata::internal::app::query::metrics::prometheus {

class Registry {
 public:
  void RegisterFieldsRequestDuration(const core::Error& err, core::Duration d);
  void RegisterHeatMapRequestDuration(const core::Error& err, core::Duration d);
  void RegisterExecQueryRequestDuration(const core::Error& err, core::Duration d);

 private:
  friend core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(
      std::shared_ptr<::metrics::Registry> registry);
  std::shared_ptr<::metrics::Registry> registry_;
  std::shared_ptr<::metrics::HistogramVec> fieldsRequestsDurationSec_, heatmapRequestsDurationSec_,
      execQueryRequestsDurationSec_;
};

// A name already taken on the registry is refused.
core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry);

}  // namespace tarvodata::internal::app::query::metrics::prometheus
