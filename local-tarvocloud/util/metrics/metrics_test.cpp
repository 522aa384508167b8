/*
 * Drives the metrics through a BackendRegistry and checks the exposition text that comes out. The
 * first test calls the recorders and compares series lines with their values; the second shows
 * that two registries share nothing and that one registry refuses the same name twice.
 */
#include "local-tarvocloud/util/metrics/metrics.h"

#include <gtest/gtest.h>

namespace um = local_tarvocloud::util::metrics;

namespace {
// The added newline fixes the end of the value: "bytes_sent_total 12" does not match a line ending
// in 120.
bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }
}  // namespace

TEST(BackendMetrics, CountsLandInTheirSeries) {
  auto r = um::InitBackendMetrics();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& reg = **r;
  std::string before = reg.Registry()->Expose();
  // A labelled family shows up with its first series, while the plain counter stands at 0 from the
  // start.
  EXPECT_EQ(before.find("push_request_total"), std::string::npos);
  EXPECT_EQ(before.find("http_requests_total"), std::string::npos);
  EXPECT_TRUE(Has(before, "user_sessions_total 0"));

  reg.CountRequest("GET", 404);
  reg.CountRequest("POST", 404);
  reg.MeasureBytesSentTotal(0);
  reg.MeasureBytesSentTotal(-5);
  reg.MeasureBytesSentTotal(120);
  // 30 ms lies between the bounds 0.025 and 0.05, so the lower bucket stays 0 and the upper counts
  // 1.
  reg.MeasureRequestDuration("GET", 200, 30 * core::Millisecond);
  // 10 and 2, then one deletion: 9 active, 3 deleted.
  reg.SetInitialDomainCount(10, 2);
  reg.CountDomainDeleted();
  reg.CountSyncSecurity(1, 2, 3);
  reg.MeasureSyncSecurityDuration(core::errors::New("x"), core::Second);
  reg.MeasureEventHandlingDuration("domain.created", 2 * core::Second);
  reg.CountPushSent("android");
  std::string t = reg.Registry()->Expose();
  EXPECT_TRUE(Has(t, "http_requests_total{status=\"404\"} 2"));
  EXPECT_TRUE(Has(t, "bytes_sent_total 120"));
  EXPECT_TRUE(Has(t, "http_request_duration_seconds_bucket{status=\"200\",le=\"0.05\"} 1"));
  EXPECT_TRUE(Has(t, "http_request_duration_seconds_bucket{status=\"200\",le=\"0.025\"} 0"));
  EXPECT_TRUE(Has(t, "domains_total{status=\"active\"} 9"));
  EXPECT_TRUE(Has(t, "domains_total{status=\"deleted\"} 3"));
  EXPECT_TRUE(Has(t, "security_sync_total{type=\"userRoles\"} 2"));
  EXPECT_TRUE(Has(t, "sync_security_duration_seconds_count{status=\"error\"} 1"));
  EXPECT_TRUE(Has(t, "events_process_duration_seconds_sum{channel=\"domain.created\"} 2"));
  EXPECT_TRUE(Has(t, "push_request_total{os=\"android\"} 1"));
  // No push error was counted, so the family is still absent.
  EXPECT_EQ(t.find("push_errors_total"), std::string::npos);
  EXPECT_TRUE(Has(t, "# HELP http_requests_total Total requests served by server"));
}

TEST(BackendMetrics, RegistriesAreIndependentAndNamesUnique) {
  auto a = um::InitBackendMetrics(), b = um::InitBackendMetrics();
  ASSERT_TRUE(a.ok() && b.ok());
  (*a)->CountRequest("GET", 200);
  EXPECT_EQ((*b)->Registry()->Expose().find("http_requests_total"), std::string::npos);
  // The same names on a's registry: the first family already fails, hence the message for the sent
  // counter.
  auto again = um::NewPushMetrics(*(*a)->Registry());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "register push request total: duplicate metrics collector registration attempted");
}
