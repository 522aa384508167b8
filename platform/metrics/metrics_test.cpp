/*
 * Checks the metrics library through its public interface: number formatting, the exact exposition
 * text, escaping and bucket edges, a scrape over a real HTTP round trip, and the process figures.
 * Most tests fill a registry of their own, so names taken in one do not clash with another. Fixed
 * metrics are compared with literal text, while process figures vary from run to run and are
 * checked against ranges.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"

TEST(Metrics, FormatFloatAsGo) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {{0, "0"},           {1, "1"},           {0.005, "0.005"}, {2.5, "2.5"},
               {10, "10"},         {123456, "123456"}, {1e6, "1e+06"},   {1234567, "1.234567e+06"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-3.25, "-3.25"}, {1.0 / 0.0, "+Inf"}};
  for (const auto& c : cases) EXPECT_EQ(metrics::FormatFloat(c.v), c.want) << c.v;
}

TEST(Metrics, Exposition) {
  metrics::Registry r;
  auto req = r.NewCounterVec({"http_requests_total", "Total requests served by server"}, {"status"});
  auto bytes = r.NewCounter({"bytes_sent_total", "Total bytes sent to clients"});
  // The empty bucket list selects the default bounds, which is why the expected text has eleven
  // finite buckets.
  auto dur = r.NewHistogramVec({"http_request_duration_seconds", "Duration of serving api calls", {}}, {"status"});
  auto domains = r.NewGaugeVec({"domains_total", "Total domains count"}, {"status"});
  // Gets no label values, so it has no series and must not appear in the output at all, not even
  // with its HELP and TYPE lines.
  auto unused = r.NewCounterVec({"push_request_total", "Total push request created"}, {"os"});
  ASSERT_TRUE(req.ok() && bytes.ok() && dur.ok() && domains.ok() && unused.ok());
  (*req)->WithLabelValues({"404"}).Inc();
  (*req)->WithLabelValues({"404"}).Inc();
  (*req)->WithLabelValues({"200"}).Inc();
  (*bytes)->Add(1500);
  (*dur)->WithLabelValues({"200"}).Observe(0.03);
  (*domains)->WithLabelValues({"active"}).Add(10);
  (*domains)->WithLabelValues({"active"}).Dec();
  // Families come in name order, not in order of registration, and status 200 precedes 404
  // although 404 was used first. The observation 0.03 lies above 0.025, so the cumulative counts
  // turn to 1 at le="0.05" and stay there.
  std::string want =
      "# HELP bytes_sent_total Total bytes sent to clients\n"
      "# TYPE bytes_sent_total counter\n"
      "bytes_sent_total 1500\n"
      "# HELP domains_total Total domains count\n"
      "# TYPE domains_total gauge\n"
      "domains_total{status=\"active\"} 9\n"
      "# HELP http_request_duration_seconds Duration of serving api calls\n"
      "# TYPE http_request_duration_seconds histogram\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"0.005\"} 0\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"0.01\"} 0\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"0.025\"} 0\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"0.05\"} 1\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"0.1\"} 1\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"0.25\"} 1\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"0.5\"} 1\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"1\"} 1\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"2.5\"} 1\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"5\"} 1\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"10\"} 1\n"
      "http_request_duration_seconds_bucket{status=\"200\",le=\"+Inf\"} 1\n"
      "http_request_duration_seconds_sum{status=\"200\"} 0.03\n"
      "http_request_duration_seconds_count{status=\"200\"} 1\n"
      "# HELP http_requests_total Total requests served by server\n"
      "# TYPE http_requests_total counter\n"
      "http_requests_total{status=\"200\"} 1\n"
      "http_requests_total{status=\"404\"} 2\n";
  EXPECT_EQ(r.Expose(), want);
  // The name alone decides: a different help text does not make it a new metric.
  EXPECT_EQ(r.NewCounter({"bytes_sent_total", "again"}).error(), metrics::ErrDuplicate);
  // The blank makes the name invalid, so this fails before registration.
  EXPECT_FALSE(r.NewCounter({"bad name", ""}).ok());
  // The vector has one label name, so two values panic instead of creating a series.
  EXPECT_THROW((*req)->WithLabelValues({"a", "b"}), core::PanicError);
}

TEST(Metrics, LabelEscapingAndBucketEdges) {
  metrics::Registry r;
  auto h = r.NewHistogram({"h", "help with \\ and\nnewline", {1, 2}});
  auto c = r.NewCounterVec({"c", "x"}, {"l"});
  ASSERT_TRUE(h.ok() && c.ok());
  (*h)->Observe(1);  // a bound is inclusive
  (*h)->Observe(3);
  (*c)->WithLabelValues({"a\"b\\c\nd"}).Inc();
  auto text = r.Expose();
  // Backslash and newline are escaped in the help text. The C++ literal doubles each backslash
  // once more.
  EXPECT_NE(text.find("# HELP h help with \\\\ and\\nnewline\n"), std::string::npos);
  // With bounds 1 and 2, the value 1 counts in both buckets and 3 in +Inf alone, giving 1, 1, 2
  // and a sum of 4.
  EXPECT_NE(text.find("h_bucket{le=\"1\"} 1\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 4\nh_count 2\n"),
            std::string::npos);
  // In a label value the double quote is escaped too.
  EXPECT_NE(text.find("c{l=\"a\\\"b\\\\c\\nd\"} 1"), std::string::npos);
}

TEST(Metrics, ServedOverHTTP) {
  auto r = std::make_shared<metrics::Registry>();
  // Register returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(r->Register(metrics::NewRuntimeCollector()));
  httptest::Server s(metrics::Handler(r));
  http::Client c;
  auto resp = c.Get(s.URL() + "/metrics");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto body = io::ReadAll(*(*resp)->body);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("# TYPE runtime_threads gauge\n"), std::string::npos);
  // The client asked for gzip by itself and got it decoded.
  EXPECT_EQ((*resp)->header.Get("Content-Encoding"), "");
}

TEST(Metrics, ProcessFigures) {
  metrics::Registry r;
  ASSERT_FALSE(r.Register(metrics::NewProcessCollector()));
  // The prefix changes all the names, so a second process collector fits beside the first.
  ASSERT_FALSE(r.Register(metrics::NewProcessCollector("app")));
  EXPECT_TRUE(r.Register(metrics::NewProcessCollector()));  // the same names twice
  std::map<std::string, double> v;
  // Each of these families has a single sample. A name missing from the result would read as 0
  // from the map and fail the checks that need a positive value.
  for (const auto& f : r.Gather())
    if (!f.samples.empty()) v[f.name] = f.samples[0].value;
  double now = static_cast<double>(core::Now().Unix());
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  // Resident pages are part of the address space, so the virtual size cannot be the smaller. This
  // also catches a mix-up of pages and bytes.
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GE(v["process_max_fds"], v["process_open_fds"]);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  // Started before now, and not long before: the test binary's own start.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  // Ten minutes of leeway for the test run, yet narrow enough to expose a wrong boot time or tick
  // conversion.
  EXPECT_GT(v["process_start_time_seconds"], now - 600);
  EXPECT_EQ(v["app_process_open_fds"] > 0, true);
}
