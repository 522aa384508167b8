/*
 * Counts HTTP requests, bytes sent, files handled and thumbnail times as Prometheus collectors,
 * and hands out the HTTP handler that exposes them. InitUploaderMetrics creates one object and
 * runs Init, which registers the collectors; only then is it returned as a MetricsRegistry. The
 * request and file interfaces it gives out are that same object, so everything recorded through
 * them ends up in one registry.
 */
#include "uploader/internal/metrics/metrics.h"

#include "platform/metrics/metrics.h"

namespace uploader::internal::metrics {

namespace {

namespace pm = ::metrics;

// The collector pointers are null until Init fills them, so nothing may be recorded on an instance
// whose Init has not succeeded. The references returned by the getters live only as long as this
// object.
class PrometheusMetricsRegistry : public MetricsRegistry, public HTTPMetrics, public FileMetrics {
 public:
  core::Error Init() {
    TC_CHECK(reg_->Register(pm::NewProcessCollector()));
    TC_CHECK(reg_->Register(pm::NewRuntimeCollector()));
    requests_total_ =
        TC_TRY(reg_->NewCounterVec({"http_requests_total", "Total requests served by uploader"}, {"status"}));
    request_duration_ = TC_TRY(
        reg_->NewHistogramVec({"http_request_duration_seconds", "Duration of serving api calls", {}}, {"status"}));
    bytes_sent_ = TC_TRY(reg_->NewCounter({"bytes_sent_total", "Total bytes sent to clients"}));
    file_bytes_ = TC_TRY(reg_->NewCounterVec(
        {"total_processed_file_bytes", "Total processed file bytes uploaded/downloaded by uploader"},
        {"mode", "entityType"}));
    files_ = TC_TRY(reg_->NewCounterVec(
        {"total_processed_files", "Total processed files uploaded/downloaded by uploader"}, {"mode", "entityType"}));
    thumb_time_ = TC_TRY(reg_->NewHistogramVec({"thumbnail_time", "Thumbnail time", {}}, {"mimetype"}));
    handler_ = pm::Handler(reg_);
    return nullptr;
  }

  FileMetrics& GetFileMetrics() override { return *this; }
  HTTPMetrics& GetHTTPMetrics() override { return *this; }
  std::shared_ptr<http::Handler> MetricsHandler() override { return handler_; }

  void CountRequest(int status) override { requests_total_->WithLabelValues({std::to_string(status)}).Inc(); }
  // A Prometheus counter may only grow, so zero and negative amounts are dropped here.
  void MeasureBytesSentTotal(int64_t bytes) override {
    if (bytes > 0) bytes_sent_->Add(static_cast<double>(bytes));
  }
  // The first argument is ignored: durations are split by status alone, so a 200 lands in the
  // series "200" whatever was called.
  void MeasureRequestDuration(const std::string&, int status, core::Duration d) override {
    request_duration_->WithLabelValues({std::to_string(status)}).ObserveDuration(d);
  }
  // Label values are matched by position to {"mode", "entityType"} from Init; swapping them would
  // still compile but would mislabel the series.
  void CountFile(const std::string& mode, const std::string& label) override {
    files_->WithLabelValues({mode, label}).Inc();
  }
  void MeasureTotalProcessedFilesBytes(const std::string& mode, int64_t bytes, const std::string& label) override {
    if (bytes > 0) file_bytes_->WithLabelValues({mode, label}).Add(static_cast<double>(bytes));
  }
  void RecordThumbnailTime(core::Duration d, const std::string& label) override {
    thumb_time_->WithLabelValues({label}).ObserveDuration(d);
  }

 private:
  std::shared_ptr<pm::Registry> reg_ = std::make_shared<pm::Registry>();
  std::shared_ptr<pm::CounterVec> requests_total_, file_bytes_, files_;
  std::shared_ptr<pm::HistogramVec> request_duration_, thumb_time_;
  std::shared_ptr<pm::Counter> bytes_sent_;
  std::shared_ptr<http::Handler> handler_;
};

}  // namespace

core::Result<std::unique_ptr<MetricsRegistry>> InitUploaderMetrics() {
  auto r = std::make_unique<PrometheusMetricsRegistry>();
  TC_CHECK(r->Init());
  return std::unique_ptr<MetricsRegistry>(std::move(r));
}

}  // namespace uploader::internal::metrics
