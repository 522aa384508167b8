#pragma once
// The tunnel's own metrics registry: run-time figures, the HTTP request metrics of its
// ports and the figures of agent connections, proxied traffic and the self-test probe.
#include <atomic>
#include <memory>
#include <string_view>

#include "local-tarvocloud/tarvorp/util/util.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/core/core.h"
#include "platform/metrics/metrics.h"

namespace local_tarvocloud::tarvorp::server {

class Metrics : public util::RWMetrics {
 public:
  virtual void ConnAdded() = 0;
  virtual void ConnAddedToDomain(std::string_view domainID) = 0;
  virtual void ConnRemoved(core::Duration lifetime) = 0;
  virtual void ConnRemovedFromDomain(std::string_view domainID) = 0;
  virtual void CountAcceptedConnection() = 0;
  virtual void CountConnProxyHTTPError(std::string_view connKey) = 0;
  virtual void CountConnProxyHTTPErrorReply(std::string_view connKey) = 0;
  virtual void CountRemovedConnection() = 0;
  virtual void FinishServingPublicRequest() = 0;
  // status is "ok" or "error".
  virtual void ObserveTestConnectionResult(std::string_view status, core::Duration d) = 0;
  virtual void SetConnsTotal(int n) = 0;
  virtual void StartServingPublicRequest() = 0;
};

class Registry final : public local_tarvocloud::util::metrics::HTTPMetrics, public Metrics {
 public:
  void CountRequest(std::string_view method, int status) override { http_->CountRequest(method, status); }
  void MeasureBytesSentTotal(int64_t bytes) override { http_->MeasureBytesSentTotal(bytes); }
  void MeasureRequestDuration(std::string_view method, int status, core::Duration d) override {
    http_->MeasureRequestDuration(method, status, d);
  }

  void ConnAdded() override { conns_->Inc(); }
  void ConnAddedToDomain(std::string_view domainID) override;
  void ConnRemoved(core::Duration lifetime) override;
  void ConnRemovedFromDomain(std::string_view domainID) override;
  void CountAcceptedConnection() override { accepted_->Inc(); }
  void CountConnProxyHTTPError(std::string_view connKey) override;
  void CountConnProxyHTTPErrorReply(std::string_view connKey) override;
  void CountReadBytes(int64_t n) override;
  void CountRemovedConnection() override { removed_->Inc(); }
  void CountWrittenBytes(int64_t n) override;
  void FinishServingPublicRequest() override { inflight_->Dec(); }
  void ObserveTestConnectionResult(std::string_view status, core::Duration d) override;
  void SetConnsTotal(int n) override { connsTotal_->Set(n); }
  void StartServingPublicRequest() override { inflight_->Inc(); }

  std::shared_ptr<::metrics::Registry> promRegistry() const { return reg_; }
  // The text exposition.
  std::string Expose() const { return reg_->Expose(); }

 private:
  friend core::Result<std::shared_ptr<Registry>> InitMetrics();
  ::metrics::Counter& Op(std::atomic<::metrics::Counter*>& slot, const char* op);

  std::shared_ptr<::metrics::Registry> reg_;
  std::shared_ptr<local_tarvocloud::util::metrics::HTTPMetrics> http_;
  std::shared_ptr<::metrics::Gauge> conns_, connsTotal_, inflight_;
  std::shared_ptr<::metrics::CounterVec> connsAddID_, connsRemovedID_, proxyErr_, proxyErrReply_, bytes_;
  std::shared_ptr<::metrics::Counter> accepted_, removed_;
  std::shared_ptr<::metrics::Histogram> lifetime_;
  std::shared_ptr<::metrics::HistogramVec> testConn_;
  // The two byte-counter series, looked up once (on first use, so a fresh registry shows none).
  std::atomic<::metrics::Counter*> read_{nullptr}, written_{nullptr};
};

core::Result<std::shared_ptr<Registry>> InitMetrics();

}  // namespace local_tarvocloud::tarvorp::server
