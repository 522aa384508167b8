/*
 * Creates three duration histograms on a shared metrics registry and records request times in
 * them. The record methods dereference pointers that only the factory fills in, so a usable object
 * comes from the factory alone.
 */
#include "tarvodata/internal/app/query/metrics/prometheus/prometheus.h"

namespace tarvodata::internal::app::query::metrics::prometheus {

namespace {
// An empty error gives the status "ok" and a set one "error", so each histogram has at most two
// series however varied the messages are.
void observe(::metrics::HistogramVec& h, const core::Error& err, core::Duration d) {
  h.WithLabelValues({err ? "error" : "ok"}).ObserveDuration(d);
}
}  // namespace

void Registry::RegisterFieldsRequestDuration(const core::Error& err, core::Duration d) {
  observe(*fieldsRequestsDurationSec_, err, d);
}
void Registry::RegisterHeatMapRequestDuration(const core::Error& err, core::Duration d) {
  observe(*heatmapRequestsDurationSec_, err, d);
}
void Registry::RegisterExecQueryRequestDuration(const core::Error& err, core::Duration d) {
  observe(*execQueryRequestsDurationSec_, err, d);
}

core::Result<std::shared_ptr<Registry>> NewPrometheusMetricsRegistry(std::shared_ptr<::metrics::Registry> registry) {
  auto r = std::shared_ptr<Registry>(new Registry());
  r->registry_ = registry;
  // TC_TRY leaves at the first refusal, so the caller gets all three histograms or an error.
  r->fieldsRequestsDurationSec_ = TC_TRY(registry->NewHistogramVec(
      {"query_events_fields_requests_duration_sec", "Duration of events fields requests processing"}, {"status"}));
  r->heatmapRequestsDurationSec_ = TC_TRY(registry->NewHistogramVec(
      {"query_heatmap_requests_duration_sec", "Duration of heat map requests processing"}, {"status"}));
  r->execQueryRequestsDurationSec_ = TC_TRY(registry->NewHistogramVec(
      {"query_exec_query_duration_sec", "Duration of queries execution requests processing"}, {"status"}));
  return r;
}

}  // namespace tarvodata::internal::app::query::metrics::prometheus
