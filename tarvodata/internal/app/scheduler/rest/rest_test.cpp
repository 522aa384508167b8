// The scheduler's API over loopback HTTP: its four common routes, the scheduled-jobs gauge on
// its metrics, the compact description, and nothing else.
#include "tarvodata/internal/app/scheduler/rest/rest.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/scheduler/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::internal::app::scheduler::rest {
namespace {

TEST(SchedulerAPI, CommonRoutesOnlyWithTheJobGauge) {
  auto registry = std::make_shared<::metrics::Registry>();
  // Both sets of metrics go into the same registry, which is why the scheduler's gauge can be read
  // through the handler of the request metrics below.
  auto own = metrics::prometheus::NewPrometheusMetricsRegistry(registry);
  ASSERT_TRUE(own.ok());
  (*own)->SetScheduledJobs(0);
  auto requests = pkg::prometheus::NewMetricsRegistry(registry, "scheduler");
  ASSERT_TRUE(requests.ok());
  auto api = std::make_shared<restapi::TarvoDataSchedulerAPI>(std::string(Description()));
  auto handler = NewHandler(*requests, (*requests)->Handler(), api);
  httptest::Server server(handler);
  http::Client client;
  // A request that gets no answer yields status 0 and an empty body, so the comparisons below fail
  // without touching a missing response.
  auto get = [&](const std::string& path) -> std::pair<int, std::string> {
    auto req = http::Request::New("GET", server.URL() + path);
    EXPECT_TRUE(req.ok());
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {0, ""};
    return {(*resp)->status_code, *io::ReadAll(*(*resp)->body)};
  };
  const std::string b(kBasePath);
  EXPECT_EQ(get(b + "/heartbeat"), (std::pair<int, std::string>{200, ""}));
  auto version = get(b + "/");
  EXPECT_EQ(version.first, 200);
  // Only the key is looked for, so the test does not depend on the version's values.
  EXPECT_NE(version.second.find("\"planKey\""), std::string::npos) << version.second;
  auto spec = get(b + "/openapi-spec");
  EXPECT_EQ(spec.first, 200);
  // The route serves the description without its layout whitespace and with one newline at the
  // end, so the stored text is compacted before comparing.
  EXPECT_EQ(spec.second, *json::Compact(Description()) + "\n");
  auto counters = get(b + "/metrics");
  EXPECT_EQ(counters.first, 200);
  EXPECT_NE(counters.second.find("scheduler_scheduled_jobs 0"), std::string::npos) << counters.second;
  // Nothing has incremented the counter: it is exported as 0 from its registration on.
  EXPECT_NE(counters.second.find("scheduler_queue_connection_losses_total 0"), std::string::npos);
  EXPECT_EQ(get(b + "/tasks").first, 404);
  // The route exists only under this app's base path, so the same heartbeat under another one is
  // not found.
  EXPECT_EQ(get("/api/v1/tvd-dictionary/heartbeat").first, 404);
}

}  // namespace
}  // namespace tarvodata::internal::app::scheduler::rest
