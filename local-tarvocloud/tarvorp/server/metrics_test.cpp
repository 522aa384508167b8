#include "local-tarvocloud/tarvorp/server/metrics.h"

#include <gtest/gtest.h>

namespace local_tarvocloud::tarvorp::server {
namespace {

bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(TunnelMetrics, AFreshScrape) {
  auto r = *InitMetrics();
  auto t = r->Expose();
  for (auto line :
       {"connected_agents 0", "connected_agents_total 0", "conns_accepted_total 0", "conns_removed_total 0",
        "public_requests_inflight 0", "conns_lifetime_seconds_count 0", "bytes_sent_total 0",
        "# HELP connected_agents Total successfully connected tvr agents", "# TYPE conns_lifetime_seconds histogram"})
    EXPECT_TRUE(Has(t, line)) << line << "\n" << t;
  for (auto name : {"connected_agents_by_domain", "disconnected_agents_by_domain", "bytes_total{", "test_conn_seconds_",
                    "conn_proxy_http_error_count{", "process_"})
    EXPECT_EQ(t.find(name), std::string::npos) << name;
}

TEST(TunnelMetrics, OperationsMoveTheirSeries) {
  auto r = *InitMetrics();
  // An agent refused before registration.
  r->CountAcceptedConnection();
  r->CountRemovedConnection();
  auto t = r->Expose();
  EXPECT_TRUE(Has(t, "conns_accepted_total 1"));
  EXPECT_TRUE(Has(t, "conns_removed_total 1"));
  EXPECT_TRUE(Has(t, "connected_agents 0"));
  EXPECT_TRUE(Has(t, "conns_lifetime_seconds_count 0"));
  // A registered one that lived 15 seconds.
  r->ConnAdded();
  r->SetConnsTotal(1);
  r->ConnAddedToDomain("17");
  EXPECT_TRUE(Has(r->Expose(), "connected_agents 1"));
  r->ConnRemoved(15 * core::Second);
  r->SetConnsTotal(0);
  r->ConnRemovedFromDomain("17");
  r->CountReadBytes(10);
  r->CountReadBytes(0);
  r->CountWrittenBytes(5);
  r->ObserveTestConnectionResult("error", 300 * core::Millisecond);
  r->CountConnProxyHTTPError("k1");
  r->StartServingPublicRequest();
  t = r->Expose();
  for (auto line : {"connected_agents 0", "connected_agents_total 0", "connected_agents_by_domain{domain_id=\"17\"} 1",
                    "disconnected_agents_by_domain{domain_id=\"17\"} 1", "conns_lifetime_seconds_bucket{le=\"10\"} 0",
                    "conns_lifetime_seconds_bucket{le=\"20\"} 1", "bytes_total{op=\"read\"} 10",
                    "bytes_total{op=\"write\"} 5", "test_conn_seconds_bucket{status=\"error\",le=\"0.25\"} 0",
                    "test_conn_seconds_bucket{status=\"error\",le=\"0.5\"} 1",
                    "conn_proxy_http_error_count{conn_key=\"k1\"} 1", "public_requests_inflight 1"})
    EXPECT_TRUE(Has(t, line)) << line << "\n" << t;
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
