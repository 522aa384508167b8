/*
 * Registers the back end's metric families on a registry and turns events into changes of their
 * series. The New functions build an object and fill its public pointers; the count and measure
 * methods follow those pointers unchecked, so an object is usable only once its function has
 * succeeded. InitBackendMetrics runs them on a fresh registry and joins the results. Durations are
 * recorded in seconds.
 */
#include "local-tarvocloud/util/metrics/metrics.h"

#include <array>
#include <atomic>

namespace local_tarvocloud::util::metrics {

namespace {

// A vector's series by status, each looked up once: every request counts under its status,
// and the lookup by label values takes a list of strings.
template <class M>
class byStatus {
 public:
  // The slot index is the status alone, so one byStatus belongs to one vector: called with a
  // second vector, it would hand back the first one's series.
  M& Get(::metrics::detail::Vec<M>& v, int status) {
    // Statuses from 0 to 599 have a slot; -1 or 600 is looked up anew on each call.
    if (status < 0 || static_cast<size_t>(status) >= at_.size()) return v.WithLabelValues({std::to_string(status)});
    M* m = at_[static_cast<size_t>(status)].load(std::memory_order_acquire);
    if (!m) {
      // The vector keeps its series while it lives; two threads here find the same one.
      m = &v.WithLabelValues({std::to_string(status)});
      // Release here pairs with the acquire above: a thread that sees the pointer also sees the
      // series behind it fully built.
      at_[static_cast<size_t>(status)].store(m, std::memory_order_release);
    }
    return *m;
  }

 private:
  std::array<std::atomic<M*>, 600> at_{};
};

// The method argument is dropped: a GET and a POST that end in 404 count in the same series.
class httpMetrics : public HTTPMetrics {
 public:
  void CountRequest(std::string_view, int status) override { requests_.Get(*requestsTotal, status).Inc(); }
  void MeasureBytesSentTotal(int64_t bytes) override {
    // A counter only goes up, and the request logger passes -1 for a reply with nothing written.
    if (bytes > 0) bytesSentTotal->Add(static_cast<double>(bytes));
  }
  void MeasureRequestDuration(std::string_view, int status, core::Duration d) override {
    durations_.Get(*requestDurationSeconds, status).Observe(d.Seconds());
  }

  std::shared_ptr<::metrics::CounterVec> requestsTotal;
  std::shared_ptr<::metrics::HistogramVec> requestDurationSeconds;
  std::shared_ptr<::metrics::Counter> bytesSentTotal;

 private:
  byStatus<::metrics::Counter> requests_;
  byStatus<::metrics::Histogram> durations_;
};

// Looks its series up on each call, without a cache; an os not seen before starts a new series.
class pushMetrics : public PushMetrics {
 public:
  void CountPushErrors(std::string_view os) override { requestErrorTotal->WithLabelValues({std::string(os)}).Inc(); }
  void CountPushSent(std::string_view os) override { requestTotal->WithLabelValues({std::string(os)}).Inc(); }

  std::shared_ptr<::metrics::CounterVec> requestTotal;
  std::shared_ptr<::metrics::CounterVec> requestErrorTotal;
};

const char* Status(const core::Error& err) { return err ? "error" : "ok"; }

}  // namespace

void BackendMetrics::CountUserSessionCreated() { userSessionTotal->Inc(); }

// Adds to the gauges instead of overwriting them, so a second call counts its domains on top of
// the first's.
void BackendMetrics::SetInitialDomainCount(int64_t active, int64_t deleted) {
  domainsTotal->WithLabelValues({"active"}).Add(static_cast<double>(active));
  domainsTotal->WithLabelValues({"deleted"}).Add(static_cast<double>(deleted));
}

void BackendMetrics::CountDomainCreated() { domainsTotal->WithLabelValues({"active"}).Inc(); }

// Moves one domain between the two gauges: 10 active and 2 deleted become 9 and 3. The updates are
// separate, so a scrape in between can see 10 and 3.
void BackendMetrics::CountDomainDeleted() {
  domainsTotal->WithLabelValues({"deleted"}).Inc();
  domainsTotal->WithLabelValues({"active"}).Dec();
}

// The amounts are batches added to running totals, under the same type labels as in
// CountSyncSecurityError.
void BackendMetrics::CountSyncSecurity(int64_t roles, int64_t user_roles, int64_t users) {
  syncSecurityOKTotal->WithLabelValues({"roles"}).Add(static_cast<double>(roles));
  syncSecurityOKTotal->WithLabelValues({"userRoles"}).Add(static_cast<double>(user_roles));
  syncSecurityOKTotal->WithLabelValues({"users"}).Add(static_cast<double>(users));
}

void BackendMetrics::CountSyncSecurityError(int64_t roles, int64_t user_roles, int64_t users) {
  syncSecurityErrorTotal->WithLabelValues({"roles"}).Add(static_cast<double>(roles));
  syncSecurityErrorTotal->WithLabelValues({"userRoles"}).Add(static_cast<double>(user_roles));
  syncSecurityErrorTotal->WithLabelValues({"users"}).Add(static_cast<double>(users));
}

void BackendMetrics::MeasureEventHandlingDuration(std::string_view channel, core::Duration d) {
  queueEventProcessSeconds->WithLabelValues({std::string(channel)}).Observe(d.Seconds());
}

// The error only picks the label, which keeps the family to two series whatever the error says.
void BackendMetrics::MeasureSyncSecurityDuration(const core::Error& err, core::Duration d) {
  syncSecurityProcessSeconds->WithLabelValues({Status(err)}).Observe(d.Seconds());
}

void BackendMetrics::MeasureSyncFaceDuration(const core::Error& err, core::Duration d) {
  syncFacesProcessSeconds->WithLabelValues({Status(err)}).Observe(d.Seconds());
}

// The first registration that fails ends the function with its error. Families registered before
// it stay in r, so a repeat on the same registry meets its own names as duplicates.
core::Result<std::shared_ptr<HTTPMetrics>> NewHTTPMetrics(::metrics::Registry& r) {
  auto m = std::make_shared<httpMetrics>();
  m->requestsTotal = TC_TRY(r.NewCounterVec({"http_requests_total", "Total requests served by server"}, {"status"}));
  m->requestDurationSeconds = TC_TRY(r.NewHistogramVec(
      {"http_request_duration_seconds", "Duration of serving api calls", ::metrics::DefBuckets()}, {"status"}));
  m->bytesSentTotal = TC_TRY(r.NewCounter({"bytes_sent_total", "Total bytes sent to clients"}));
  return std::shared_ptr<HTTPMetrics>(m);
}

core::Result<std::shared_ptr<PushMetrics>> NewPushMetrics(::metrics::Registry& r) {
  auto m = std::make_shared<pushMetrics>();
  auto sent = r.NewCounterVec({"push_request_total", "Total push request created"}, {"os"});
  // Wrapped by hand instead of with TC_TRY, so that the message tells which of the two families
  // failed.
  if (!sent.ok()) return core::Errorf("register push request total: %w", sent.error());
  m->requestTotal = *sent;
  auto errs = r.NewCounterVec({"push_errors_total", "Total errors push request created"}, {"os"});
  if (!errs.ok()) return core::Errorf("register errors push request total: %w", errs.error());
  m->requestErrorTotal = *errs;
  return std::shared_ptr<PushMetrics>(m);
}

core::Result<std::shared_ptr<BackendMetrics>> NewBackendMetrics(::metrics::Registry& r) {
  auto m = std::make_shared<BackendMetrics>();
  auto b = ::metrics::DefBuckets();
  m->userSessionTotal = TC_TRY(r.NewCounter({"user_sessions_total", "Total user sessions created"}));
  m->domainsTotal = TC_TRY(r.NewGaugeVec({"domains_total", "Total domains count"}, {"status"}));
  m->syncSecurityOKTotal =
      TC_TRY(r.NewCounterVec({"security_sync_total", "Total sync security objects count"}, {"type"}));
  m->syncSecurityErrorTotal =
      TC_TRY(r.NewCounterVec({"security_sync_errors_total", "Total sync security errors count"}, {"type"}));
  m->queueEventProcessSeconds = TC_TRY(
      r.NewHistogramVec({"events_process_duration_seconds", "Total time to process event from queue", b}, {"channel"}));
  m->syncSecurityProcessSeconds = TC_TRY(
      r.NewHistogramVec({"sync_security_duration_seconds", "Total time taken by sync security method", b}, {"status"}));
  m->syncFacesProcessSeconds =
      TC_TRY(r.NewHistogramVec({"sync_face_duration_seconds", "Total time for faces synchronization", b}, {"status"}));
  return m;
}

core::Result<std::shared_ptr<BackendRegistry>> InitBackendMetrics() {
  // A registry per call lets several sets live side by side under the same names.
  auto reg = std::make_shared<::metrics::Registry>();
  TC_CHECK(reg->Register(::metrics::NewRuntimeCollector()));
  auto h = TC_TRY(NewHTTPMetrics(*reg));
  auto p = TC_TRY(NewPushMetrics(*reg));
  auto b = TC_TRY(NewBackendMetrics(*reg));
  return std::make_shared<BackendRegistry>(h, b, p, reg);
}

}  // namespace local_tarvocloud::util::metrics
