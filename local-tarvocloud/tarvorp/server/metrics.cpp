/*
 * Builds the server's metrics and records connection, proxy and byte counts in them. InitMetrics
 * creates one Registry with its own metric registry and registers each metric there; the methods
 * then only update those handles, so they need a Registry that InitMetrics returned. Counts split
 * by domain, connection key or status look up their labelled series on each call, while the byte
 * counters keep theirs in atomic slots.
 */
#include "local-tarvocloud/tarvorp/server/metrics.h"

namespace local_tarvocloud::tarvorp::server {

namespace {
const char* kAgentsHelp = "Total successfully connected tvr agents";
}

void Registry::ConnAddedToDomain(std::string_view domainID) {
  connsAddID_->WithLabelValues({std::string(domainID)}).Inc();
}

// Lowers the live gauge and files the lifetime in seconds: 90 s lands in the bucket bounded by
// 120. The domain's own count is left to ConnRemovedFromDomain.
void Registry::ConnRemoved(core::Duration lifetime) {
  conns_->Dec();
  lifetime_->Observe(lifetime.Seconds());
}

void Registry::ConnRemovedFromDomain(std::string_view domainID) {
  connsRemovedID_->WithLabelValues({std::string(domainID)}).Inc();
}

void Registry::CountConnProxyHTTPError(std::string_view connKey) {
  proxyErr_->WithLabelValues({std::string(connKey)}).Inc();
}

void Registry::CountConnProxyHTTPErrorReply(std::string_view connKey) {
  proxyErrReply_->WithLabelValues({std::string(connKey)}).Inc();
}

::metrics::Counter& Registry::Op(std::atomic<::metrics::Counter*>& slot, const char* op) {
  auto* c = slot.load(std::memory_order_acquire);
  if (!c) {
    // Threads that find the slot empty together each do this lookup and store what they got,
    // without a lock. The slot keeps a bare address, so bytes_ must outlive its use.
    c = &bytes_->WithLabelValues({op});
    slot.store(c, std::memory_order_release);
  }
  return *c;
}

// Zero or a negative n adds nothing, but still looks up the "read" series, so a first call with 0
// fills the slot.
void Registry::CountReadBytes(int64_t n) {
  if (n > 0)
    Op(read_, "read").Add(static_cast<double>(n));
  else
    Op(read_, "read");
}

void Registry::CountWrittenBytes(int64_t n) {
  if (n > 0)
    Op(written_, "write").Add(static_cast<double>(n));
  else
    Op(written_, "write");
}

void Registry::ObserveTestConnectionResult(std::string_view status, core::Duration d) {
  testConn_->WithLabelValues({std::string(status)}).Observe(d.Seconds());
}

// The first registration that fails ends the function with its error, so a caller never gets a
// partly filled Registry.
core::Result<std::shared_ptr<Registry>> InitMetrics() {
  auto r = std::shared_ptr<Registry>(new Registry());
  r->reg_ = std::make_shared<::metrics::Registry>();
  auto& reg = *r->reg_;
  if (auto e = reg.Register(::metrics::NewRuntimeCollector())) return e;
  r->http_ = TC_TRY(local_tarvocloud::util::metrics::NewHTTPMetrics(reg));
  r->conns_ = TC_TRY(reg.NewGauge({"connected_agents", kAgentsHelp}));
  r->connsTotal_ = TC_TRY(reg.NewGauge({"connected_agents_total", kAgentsHelp}));
  r->connsAddID_ =
      TC_TRY(reg.NewCounterVec({"connected_agents_by_domain", "ID of connected tvr agent"}, {"domain_id"}));
  r->connsRemovedID_ =
      TC_TRY(reg.NewCounterVec({"disconnected_agents_by_domain", "ID of disconnected tvr agent"}, {"domain_id"}));
  r->accepted_ = TC_TRY(reg.NewCounter({"conns_accepted_total", "Total accepted connections"}));
  r->removed_ = TC_TRY(reg.NewCounter({"conns_removed_total", "Total removed connections"}));
  r->proxyErr_ =
      TC_TRY(reg.NewCounterVec({"conn_proxy_http_error_count", "Count of proxy http errors for conn"}, {"conn_key"}));
  r->proxyErrReply_ = TC_TRY(reg.NewCounterVec(
      {"conn_proxy_http_error_reply_count", "Count of proxy http errors replied for conn"}, {"conn_key"}));
  // Bucket bounds are in seconds; lifetimes over an hour fall past the last one.
  r->lifetime_ = TC_TRY(reg.NewHistogram({"conns_lifetime_seconds",
                                          "Duration of time that connection was live",
                                          {0.1, 1, 10, 20, 60, 120, 240, 600, 1200, 3600}}));
  r->testConn_ = TC_TRY(reg.NewHistogramVec(
      {"test_conn_seconds", "Duration of connecting to self tvrserver", ::metrics::DefBuckets()}, {"status"}));
  r->bytes_ = TC_TRY(reg.NewCounterVec({"bytes_total", "count of bytes read or written by tvrserver"}, {"op"}));
  r->inflight_ = TC_TRY(reg.NewGauge({"public_requests_inflight", "currently proxied public requests count"}));
  return r;
}

}  // namespace local_tarvocloud::tarvorp::server
