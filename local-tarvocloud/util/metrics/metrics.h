/*
 * Splits the metrics into two interfaces, for HTTP and for pushes, and one concrete class for the
 * rest; BackendRegistry joins the three and passes each recording call on to the part that owns
 * the series. It implements both interfaces, so the one object can be handed to code that knows
 * only HTTPMetrics or PushMetrics, such as the request logger. InitBackendMetrics builds the
 * whole; the New functions build one part on a registry the caller brings.
 */
#pragma once
// The back end's Prometheus metrics: HTTP traffic, pushes, sessions, domains,
// security synchronization and queue handling, on registries of their own.
#include <memory>
#include <string_view>

#include "platform/core/core.h"
#include "platform/http/request.h"
#include "platform/metrics/metrics.h"

namespace local_tarvocloud::util::metrics {

class HTTPMetrics {
 public:
  virtual ~HTTPMetrics() = default;
  // The object from NewHTTPMetrics labels by status alone and leaves method out.
  virtual void CountRequest(std::string_view method, int status) = 0;
  // Counts of 0 or less are ignored.
  virtual void MeasureBytesSentTotal(int64_t bytes) = 0;
  virtual void MeasureRequestDuration(std::string_view method, int status, core::Duration d) = 0;
};

class PushMetrics {
 public:
  virtual ~PushMetrics() = default;
  virtual void CountPushErrors(std::string_view os) = 0;
  virtual void CountPushSent(std::string_view os) = 0;
};

// The pointers are public so that NewBackendMetrics can fill them. They are null until then and
// the methods do not check, so a default-built object must not be used.
class BackendMetrics {
 public:
  void CountUserSessionCreated();
  void SetInitialDomainCount(int64_t active, int64_t deleted);
  void CountDomainCreated();
  void CountDomainDeleted();
  void CountSyncSecurity(int64_t roles, int64_t user_roles, int64_t users);
  void CountSyncSecurityError(int64_t roles, int64_t user_roles, int64_t users);
  void MeasureEventHandlingDuration(std::string_view channel, core::Duration d);
  void MeasureSyncSecurityDuration(const core::Error& err, core::Duration d);
  void MeasureSyncFaceDuration(const core::Error& err, core::Duration d);

  std::shared_ptr<::metrics::Counter> userSessionTotal;
  std::shared_ptr<::metrics::GaugeVec> domainsTotal;
  std::shared_ptr<::metrics::CounterVec> syncSecurityOKTotal;
  std::shared_ptr<::metrics::CounterVec> syncSecurityErrorTotal;
  std::shared_ptr<::metrics::HistogramVec> queueEventProcessSeconds;
  std::shared_ptr<::metrics::HistogramVec> syncSecurityProcessSeconds;
  std::shared_ptr<::metrics::HistogramVec> syncFacesProcessSeconds;
};

// The leading :: matters: inside this namespace plain metrics:: would mean
// local_tarvocloud::util::metrics. Each function registers fixed names, so a second call on the
// same registry returns a duplicate registration error.
core::Result<std::shared_ptr<HTTPMetrics>> NewHTTPMetrics(::metrics::Registry& r);
core::Result<std::shared_ptr<PushMetrics>> NewPushMetrics(::metrics::Registry& r);
core::Result<std::shared_ptr<BackendMetrics>> NewBackendMetrics(::metrics::Registry& r);

class BackendRegistry : public HTTPMetrics, public PushMetrics {
 public:
  // None of the three parts may be null: the forwarding methods follow them unchecked.
  BackendRegistry(std::shared_ptr<HTTPMetrics> h, std::shared_ptr<BackendMetrics> b, std::shared_ptr<PushMetrics> p,
                  std::shared_ptr<::metrics::Registry> r)
      : http_(std::move(h)), backend_(std::move(b)), push_(std::move(p)), promRegistry(std::move(r)) {}

  void CountRequest(std::string_view method, int status) override { http_->CountRequest(method, status); }
  void MeasureBytesSentTotal(int64_t bytes) override { http_->MeasureBytesSentTotal(bytes); }
  void MeasureRequestDuration(std::string_view m, int s, core::Duration d) override {
    http_->MeasureRequestDuration(m, s, d);
  }
  void CountPushErrors(std::string_view os) override { push_->CountPushErrors(os); }
  void CountPushSent(std::string_view os) override { push_->CountPushSent(os); }
  // The reference is good as long as this object, or another owner of the part, lives.
  BackendMetrics& Backend() { return *backend_; }
  void CountUserSessionCreated() { backend_->CountUserSessionCreated(); }
  void SetInitialDomainCount(int64_t a, int64_t d) { backend_->SetInitialDomainCount(a, d); }
  void CountDomainCreated() { backend_->CountDomainCreated(); }
  void CountDomainDeleted() { backend_->CountDomainDeleted(); }
  void CountSyncSecurity(int64_t r, int64_t ur, int64_t u) { backend_->CountSyncSecurity(r, ur, u); }
  void CountSyncSecurityError(int64_t r, int64_t ur, int64_t u) { backend_->CountSyncSecurityError(r, ur, u); }
  void MeasureEventHandlingDuration(std::string_view ch, core::Duration d) {
    backend_->MeasureEventHandlingDuration(ch, d);
  }
  void MeasureSyncSecurityDuration(const core::Error& e, core::Duration d) {
    backend_->MeasureSyncSecurityDuration(e, d);
  }
  void MeasureSyncFaceDuration(const core::Error& e, core::Duration d) { backend_->MeasureSyncFaceDuration(e, d); }

  // Serves the registry in the exposition format.
  std::shared_ptr<http::Handler> Handler() const { return ::metrics::Handler(promRegistry); }
  // For registering further collectors or reading the text with Expose; new names must differ from
  // those already taken.
  const std::shared_ptr<::metrics::Registry>& Registry() const { return promRegistry; }

 private:
  std::shared_ptr<HTTPMetrics> http_;
  std::shared_ptr<BackendMetrics> backend_;
  std::shared_ptr<PushMetrics> push_;
  // What Handler serves; the parts hold pointers to their series and do not refer to the registry
  // themselves.
  std::shared_ptr<::metrics::Registry> promRegistry;
};

// Each call builds a separate registry with the runtime collector in it; an error from any step is
// returned in place of the object.
core::Result<std::shared_ptr<BackendRegistry>> InitBackendMetrics();

}  // namespace local_tarvocloud::util::metrics
