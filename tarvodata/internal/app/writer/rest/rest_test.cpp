// The writer's API over loopback HTTP: its four common routes without a caller check, its
// counters on its metrics, the compact description, and nothing else.
#include "tarvodata/internal/app/writer/rest/rest.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/writer/metrics/metrics.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::internal::app::writer::rest {
namespace {

TEST(WriterAPI, CommonRoutesOnlyWithTheWritersCounters) {
  auto registry = std::make_shared<::metrics::Registry>();
  auto own = metrics::NewPrometheusMetricsRegistry(registry);
  ASSERT_TRUE(own.ok());
  auto requests = pkg::prometheus::NewMetricsRegistry(registry, "writer");
  ASSERT_TRUE(requests.ok());
  auto api = std::make_shared<restapi::TarvoDataWriterAPI>(std::string(Description()));
  auto handler = NewHandler(*requests, (*requests)->Handler(), api);
  httptest::Server server(handler);
  http::Client client;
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
  EXPECT_NE(version.second.find("\"planKey\""), std::string::npos) << version.second;
  auto spec = get(b + "/openapi-spec");
  EXPECT_EQ(spec.first, 200);
  EXPECT_EQ(spec.second, *json::Compact(Description()) + "\n");
  auto counters = get(b + "/metrics");
  EXPECT_EQ(counters.first, 200);
  EXPECT_NE(counters.second.find("writer_events_processed_total 0"), std::string::npos) << counters.second;
  EXPECT_NE(counters.second.find("writer_queue_connection_losses_total 0"), std::string::npos);
  // Requests are counted under the app's namespace.
  EXPECT_NE(counters.second.find("writer_http_requests_total"), std::string::npos) << counters.second;
  // The description names its base path; its metrics operation has no id.
  EXPECT_NE(spec.second.find("\"basePath\":\"/api/v1/tvd-writer\""), std::string::npos);
  EXPECT_EQ(get(b + "/tasks").first, 404);
  EXPECT_EQ(get("/api/v1/tvd-dictionary/heartbeat").first, 404);
}

}  // namespace
}  // namespace tarvodata::internal::app::writer::rest
