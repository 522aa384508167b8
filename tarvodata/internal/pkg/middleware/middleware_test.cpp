/*
 * Drives requests through the middleware in memory, with no socket: a request is built by hand,
 * served into a recorder, and the recorder's status, headers and body are checked. App holds the
 * stack most tests use, a registry, the request metrics made in it and the wrapped handler, and
 * reads counts back from that same registry. The remaining tests call the responder, the profiler
 * handler and the loopback guard directly, without the wrap. The recovery test also routes the log
 * into memory to read the line an abort leaves.
 */
#include "tarvodata/internal/pkg/middleware/middleware.h"

#include <gtest/gtest.h>

#include "platform/http/httptest/httptest.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/profiler/profiler.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "tarvodata/internal/pkg/restapi/restapi.h"

namespace tarvodata::internal::pkg::middleware {
namespace {

// Each App makes its own registry, so its counts start from nothing and no other test's requests
// show up in them.
struct App {
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<prometheus::MetricsRegistry> requests;
  std::shared_ptr<http::Handler> handler;

  // Without a router the app serves the common routes below its name: App("writer") answers under
  // "/api/v1/tvd-writer". EXPECT is used because a constructor cannot hold googletest's fatal
  // ASSERT checks.
  explicit App(const std::string& name, std::shared_ptr<http::Handler> router = nullptr) {
    auto r = prometheus::NewMetricsRegistry(registry, name);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    requests = *r;
    if (!router)
      router = restapi::NewCommonRoutesHandler("/api/v1/tvd-" + name, requests->Handler(), "{\"swagger\":\"2.0\"}");
    // The wrap gets the same metrics object whose handler serves the metrics route; with another
    // one, that route would not show the requests counted here.
    handler = Wrap(router, requests);
  }
  httptest::Recorder Get(const std::string& target, ctx::Context c = {}) {
    http::Request r;
    r.method = "GET";
    auto u = url::Parse(target);
    EXPECT_TRUE(u.ok());
    r.url = *u;
    r.SetContext(c);
    httptest::Recorder w;
    handler->ServeHTTP(w, r);
    return w;
  }
  // Reads one number for a metric and a status. A counter's sample has no suffix, while a
  // histogram is read through its "_count" sample, so buckets and sums are passed over and the
  // result is the number of observations.
  double Count(const std::string& name, const std::string& status) {
    for (const auto& f : registry->Gather())
      if (f.name == name)
        for (const auto& s : f.samples)
          if (s.suffix.empty() || s.suffix == "_count")
            for (const auto& [k, v] : s.labels)
              if (k == "status" && v == status) return s.value;
    // Zero covers an unknown metric as well as a status not yet seen, so expecting 0 does not
    // prove that the metric exists.
    return 0;
  }
};

TEST(CommonRoutes, VersionHeartbeatMetricsDescription) {
  App app("writer");
  auto v = app.Get("/api/v1/tvd-writer/");
  EXPECT_EQ(v.code, 200);
  EXPECT_EQ(v.sent_header.Get("Content-Type"), "application/json");
  EXPECT_EQ(v.body, R"({"branch":"undefined","build":"dev","planKey":"local","revision":"undefined"})");
  auto h = app.Get("/api/v1/tvd-writer/heartbeat");
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "");
  auto s = app.Get("/api/v1/tvd-writer/openapi-spec");
  EXPECT_EQ(s.code, 200);
  EXPECT_EQ(s.body, "{\"swagger\":\"2.0\"}");
  auto m = app.Get("/api/v1/tvd-writer/metrics");
  EXPECT_EQ(m.code, 200);
  // The three are the version, heartbeat and description requests above. The metrics request is
  // still being answered when its body is written, so it is not among them.
  EXPECT_NE(m.body.find("writer_http_requests_total{status=\"200\"} 3"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("# HELP writer_http_requests_total Total requests served"), std::string::npos);
  EXPECT_NE(m.body.find("writer_http_request_duration_seconds_bucket{status=\"200\",le=\"0.005\"}"), std::string::npos);
  EXPECT_NE(m.body.find("writer_process_resident_memory_bytes"), std::string::npos);
  EXPECT_NE(m.body.find("writer_process_start_time_seconds"), std::string::npos);
  // The leading newline pins the name to the start of a line: this metric carries no "writer_"
  // prefix, unlike the ones above.
  EXPECT_NE(m.body.find("\nruntime_threads"), std::string::npos);
}

// Shows that plain handler functions can answer an operation through the reply sink, with the
// recorder underneath receiving status, type and body.
TEST(Responder, AnswersAnOperationThroughTheReplySink) {
  http::Request r;
  httptest::Recorder w;
  openapi::httpapi::Response sink(w);
  restapi::NewResponderFromHandlerFunc(r, restapi::AppVersionHandlerFunc).WriteResponse(sink, "application/json");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"branch":"undefined","build":"dev","planKey":"local","revision":"undefined"})");
  httptest::Recorder h;
  openapi::httpapi::Response hsink(h);
  restapi::NewResponderFromHandler(r, http::MakeHandler(restapi::HealthCheckHandlerFunc)).WriteResponse(hsink, "");
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "");
}

TEST(Metrics, StatusesAsTheyWereAnswered) {
  App app("query");
  (void)app.Get("/api/v1/tvd-query/heartbeat");
  // The path lies outside the app's prefix. The 404 comes from the router inside the wrap, so it
  // is counted like any other answer.
  EXPECT_EQ(app.Get("/nowhere").code, 404);
  EXPECT_EQ(app.Count("query_http_requests_total", "200"), 1);
  EXPECT_EQ(app.Count("query_http_requests_total", "404"), 1);
  EXPECT_EQ(app.Count("query_http_request_duration_seconds", "404"), 1);
  // A handler that writes a body without a status counts as 200.
  App plain("dictionary", http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); }));
  (void)plain.Get("/x");
  EXPECT_EQ(plain.Count("dictionary_http_requests_total", "200"), 1);
  // Registries of two apps share nothing.
  EXPECT_EQ(app.Count("dictionary_http_requests_total", "200"), 0);
  EXPECT_EQ(plain.Count("query_http_requests_total", "200"), 0);
}

// The clash belongs to the registry and not to the process: the same name is accepted again in a
// fresh registry.
TEST(Metrics, SameNamespaceTwiceInOneRegistryIsRefused) {
  auto r = std::make_shared<metrics::Registry>();
  ASSERT_TRUE(prometheus::NewMetricsRegistry(r, "backend").ok());
  EXPECT_FALSE(prometheus::NewMetricsRegistry(r, "backend").ok());
  EXPECT_TRUE(prometheus::NewMetricsRegistry(std::make_shared<metrics::Registry>(), "backend").ok());
}

TEST(Recovery, AnAbortIsAnswered500LoggedAndNotCounted) {
  auto out = std::make_shared<logging::MemorySink>();
  // App takes no logger, so the sink has to be installed here, before the request runs, for the
  // line to land in it.
  logger::Init("info", {}, out);
  App app("supplier", http::MakeHandler([](http::ResponseWriter&, http::Request&) { core::Panic("nil map"); }));
  auto w = app.Get("/api/v1/data/events?x=1");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "");
  auto lines = out->Lines();
  // Fatal on purpose, as the checks below index lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"request processing failed with panic\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"error\":\"nil map\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"method\":\"GET\""), std::string::npos);
  // The logged URL keeps its query string, not just the path.
  EXPECT_NE(lines[0].find("\"url\":\"/api/v1/data/events?x=1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"stack\":\""), std::string::npos);
  // The caller sees 500, yet the aborted request leaves no count under that status.
  EXPECT_EQ(app.Count("supplier_http_requests_total", "500"), 0);
  // A status already sent stays.
  App late("backend", http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
             // The status goes out before the throw, so recovery can no longer turn it into 500.
             // This case also covers a standard exception, where the one above uses core::Panic.
             w.WriteHeader(202);
             throw std::runtime_error("late");
           }));
  EXPECT_EQ(late.Get("/").code, 202);
}

TEST(RequestID, NewUUIDOrTheOneTheContextHolds) {
  std::string seen;
  App app("scheduler",
          http::MakeHandler([&](http::ResponseWriter&, http::Request& r) { seen = RequestID(r.Context()); }));
  (void)app.Get("/");
  EXPECT_EQ(seen.size(), 36u);
  // A UUID's text is 32 hex digits and 4 hyphens, 36 characters. Index 14 follows 8 digits, a
  // hyphen, 4 digits and a hyphen, and holds the version: 4, a random UUID.
  EXPECT_EQ(seen[14], '4');
  // Copied because the next request overwrites seen.
  std::string first = seen;
  (void)app.Get("/");
  EXPECT_NE(seen, first);
  // The value is no UUID, which shows that an ID already in the context is used as it stands.
  ctx::Context c = ctx::Context().WithValue(kRequestIDKey, std::string("given-id"));
  (void)app.Get("/", c);
  EXPECT_EQ(seen, "given-id");
}

TEST(Profiler, IndexOwnFiguresAndWhatIsNotOffered) {
  auto h = profiler::Handler();
  auto get = [&](const std::string& path) {
    http::Request r;
    r.url = *url::Parse(path);
    httptest::Recorder w;
    h->ServeHTTP(w, r);
    return w;
  };
  auto index = get("/secured/debug/pprof/");
  EXPECT_EQ(index.code, 200);
  EXPECT_NE(index.body.find("heap"), std::string::npos);
  auto cmd = get("/secured/debug/pprof/cmdline");
  EXPECT_EQ(cmd.code, 200);
  // Relies on the test program's command line containing "test" somewhere.
  EXPECT_NE(cmd.body.find("test"), std::string::npos);
  auto heap = get("/secured/debug/pprof/heap?debug=1");
  EXPECT_NE(heap.body.find("VmRSS"), std::string::npos);
  auto threads = get("/secured/debug/pprof/goroutine");
  // rfind with position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(threads.body.rfind("threads: ", 0), 0u);
  // A CPU profile is a known name that is not offered, hence 501; an unknown name, or a path
  // without the "/secured" part, gives 404.
  EXPECT_EQ(get("/secured/debug/pprof/profile?seconds=1").code, 501);
  EXPECT_EQ(get("/secured/debug/pprof/nosuch").code, 404);
  EXPECT_EQ(get("/debug/pprof/").code, 404);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::middleware

namespace tarvodata::internal::pkg::middleware {
namespace {

TEST(LoopbackOnly, PeersOfSecuredRoutes) {
  // Peers are written as "host:port", with IPv6 hosts in brackets. All of 127.x.x.x counts as
  // loopback, as do ::1 and an IPv4 loopback address mapped into IPv6; malformed and empty peers
  // are refused.
  struct Case {
    std::string peer;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:5000", true},
                                         {"127.10.20.30:1", true},
                                         {"[::1]:8706", true},
                                         {"[::ffff:127.0.0.1]:80", true},
                                         {"10.0.0.1:5000", false},
                                         {"128.0.0.1:1", false},
                                         {"127.0.0:1", false},
                                         {"127.0.0.1.5:1", false},
                                         {"[::2]:1", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(IsLoopbackPeer(c.peer), c.loopback);
  }
  bool reached = false;
  auto guard =
      NewLoopbackOnlyMiddleware("/api/v1/x/secured/", http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
                                  reached = true;
                                  w.WriteHeader(200);
                                }));
  for (auto [path, peer, code] :
       std::vector<std::tuple<std::string, std::string, int>>{{"/api/v1/x/secured/events/tables", "10.1.1.1:9", 401},
                                                              {"/api/v1/x/secured/events/tables", "127.0.0.1:9", 200},
                                                              {"/api/v1/x/events/tables", "10.1.1.1:9", 200}}) {
    SCOPED_TRACE(path + " " + peer);
    // Cleared for each case, or the second case's true would carry over into the next.
    reached = false;
    http::Request r;
    r.method = "GET";
    r.url = *url::Parse(path);
    r.remote_addr = peer;
    httptest::Recorder w;
    guard->ServeHTTP(w, r);
    EXPECT_EQ(w.code, code);
    // Checked apart from the status: a guard that answered 401 but still ran the handler would
    // fail here.
    EXPECT_EQ(reached, code == 200);
  }
}

}  // namespace
}  // namespace tarvodata::internal::pkg::middleware
