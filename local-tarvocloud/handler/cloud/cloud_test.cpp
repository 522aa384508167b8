// The engine as the composition root builds it: the global chain (request id, request log,
// metrics, panic recovery), the groups by setting and the guard of the internal routes.
#include <gtest/gtest.h>

#include <sstream>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/rest/middleware.h"

namespace local_tarvocloud::handler::cloud::testing {
namespace {

std::string Field(const json::Value& v, const std::string& key) {
  const json::Value* f = v.Find(key);
  if (!f) return "<none>";
  if (f->IsString()) return f->AsString();
  return json::Marshal(*f);
}

class Chain : public WebTest {
 protected:
  void AddTestRoutes(http::Engine& engine, v3::testing::Engine& e) override {
    mw_ = rest::NewMiddleware(e.Services(), e.Config());
    engine.GET("/probe/panic", {[](http::Context&) { core::Panic("handler broke"); }});
    // The domain check stands ahead of the handler that writes the 200, so an ok reply shows that
    // the user may reach the domain in the path.
    engine.GET("/probe/user/:domainId",
               mw_.User({mw_.CheckUserHaveAccessToDomainInPath, [](rest::TVCContext& c) { c.String(200, "ok"); }}));
  }
  // The "Request served" entries of one path.
  std::vector<json::Value> Served(const std::string& path) {
    // The path must match exactly: an entry for "/api/v1/about/" does not count for
    // "/api/v1/about".
    std::vector<json::Value> out;
    for (auto& v : LogEntries("Request served"))
      if (Field(v, "path") == path) out.push_back(v);
    return out;
  }
  // The value of a counter line of the exposition that contains every part.
  double Metric(const std::vector<std::string>& parts) {
    // Reading the page is itself a request through the chain, so each call can move the counters
    // it reports; compare with a lower bound, not an exact figure.
    auto r = Raw("GET", "/tvc/v1/metrics");
    EXPECT_EQ(r.status, 200);
    std::istringstream in(r.body);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      bool all = true;
      // Parts are matched as plain substrings. The brace that ends "http_requests_total{" keeps
      // out metrics whose names merely start alike. The first matching line wins; lines are not
      // summed.
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      // The value follows the last blank: a line that ends in status="200"} 7 gives 7.
      if (all) return std::stod(line.substr(line.rfind(' ') + 1));
    }
    // No match counts as 0, so a counter that has not appeared yet can still serve as a baseline.
    return 0;
  }
  rest::Middleware mw_;
};

TEST_F(Chain, RequestIDs) {
  auto r = Raw("GET", "/api/v1/about", "", {{"X-Request-Id", "abc"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("X-Request-Id"), "abc");
  r = Raw("GET", "/api/v1/about");
  EXPECT_EQ(r.header.Get("X-Request-Id").size(), 20u) << r.header.Get("X-Request-Id");
  std::string fresh = r.header.Get("X-Request-Id");
  EXPECT_NE(fresh, Raw("GET", "/api/v1/about").header.Get("X-Request-Id"));

  // The log line carries the same id, and the user and domain the checks stored.
  auto u = E().CreateUser();
  auto d = E().CreateDomain(u);
  std::string path = "/probe/user/" + std::to_string(d.ID);
  r = Raw("GET", path, "", {{"X-Request-Id", "req-42"}, {"Authorization", E().AccessToken(u)}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto served = Served(path);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(Field(served[0], "xRequestId"), "req-42");
  EXPECT_EQ(Field(served[0], "userId"), std::to_string(u.ID));
  EXPECT_EQ(Field(served[0], "domainId"), std::to_string(d.ID));
  EXPECT_EQ(Field(served[0], "status"), "200");
  EXPECT_EQ(Field(served[0], "method"), "GET");
  EXPECT_EQ(Field(served[0], "level"), "debug");
}

TEST_F(Chain, SkipListRedirectsAndUnknownRoutes) {
  double about_before = Metric({"http_requests_total{", "status=\"200\""});
  struct Case {
    std::string path;
    int status;
    size_t logged;
  } cases[] = {
      {"/api/v1/about", 200, 0},
      {"/tvc/v1/heartbeat/backend", 200, 0},
      {"/api/v1/about/", 301, 1},
      {"/nothing", 404, 1},
  };
  // The first two paths are the skip list that MountAPI gives the request logger. The form with
  // the trailing slash is not on it, so its redirect is logged, under the path as it was asked
  // for.
  for (const auto& c : cases) {
    auto r = Raw("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(Served(c.path).size(), c.logged) << c.path;
    if (c.status == 301) {
      EXPECT_EQ(r.header.Get("Location"), "/api/v1/about");
    }
  }
  EXPECT_EQ(Served("/nothing")[0].Find("status")->AsInt(), 404);
  // Skipped or not, every request is counted (the metrics reads in between count too).
  EXPECT_GE(Metric({"http_requests_total{", "status=\"200\""}) - about_before, 3);
  EXPECT_GE(Metric({"http_requests_total{", "status=\"404\""}), 1);
  EXPECT_GE(Metric({"http_requests_total{", "status=\"301\""}), 1);
}

TEST_F(Chain, APanicIsABodiless500) {
  auto r = Raw("GET", "/probe/panic", "", {{"Authorization", "Bearer secret-token"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  auto panics = LogEntries("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(Field(panics[0], "err").find("handler broke"), std::string::npos);
  EXPECT_EQ(Field(panics[0], "request").find("secret-token"), std::string::npos) << "credentials masked";
  EXPECT_NE(Field(panics[0], "stack"), "<none>");
  // The logged 500 shows the order of the chain: the recovery runs inside the logger and has
  // turned the panic into a reply by the time the entry is written.
  auto served = Served("/probe/panic");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].Find("status")->AsInt(), 500);
  // The server goes on.
  EXPECT_EQ(Raw("GET", "/api/v1/about").status, 200);
}

TEST_F(Chain, ServerToServerRoutesServeInternalCallersOnly) {
  struct Case {
    std::string path;
    Headers headers;
    int status;
  } cases[] = {
      {"/tvc/v1/heartbeat/backend", {}, 200},
      {"/tvc/v1/heartbeat/backend", {{"X-Real-Ip", "127.0.0.5"}}, 200},
      {"/tvc/v1/heartbeat/backend", {{"X-Real-Ip", "203.0.113.7"}}, 403},
      {"/tvc/v1/metrics", {{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, 403},
      {"/tvc/v1/metrics", {{"X-Forwarded-For", "198.51.100.1"}}, 403},
      {"/debug/pprof/heap", {}, 404},  // profiling is off
      {"/api/v1/trusted/tokens", {}, 404},
  };
  // Raw connects from loopback, which counts as inside here, so a bare request is served. A
  // forwarding header from that peer is believed: an outside address in it gets 403, even when a
  // loopback hop follows it.
  for (const auto& c : cases) {
    auto r = Raw("GET", c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "") << c.path;
    }
  }
  // An inside caller passes the guard and is then turned down by the route itself, hence a 400
  // with a text rather than the empty 403.
  auto r = Raw("GET", "/tvc/v1/heartbeat/backend?hostname=elsewhere");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "host names not match");
}

// Loopback is not internal here: the test's own peer is refused.
class OtherNetworks : public WebTest {
  EngineOptions WebOptions() override { return {.env = {{"TARVOCLOUD_INTERNAL_NETWORKS", "10.0.0.0/8"}}}; }
};

TEST_F(OtherNetworks, ThePeerItselfMustBeInternal) {
  for (std::string path : {"/tvc/v1/heartbeat/backend", "/tvc/v1/metrics"}) {
    // The header names an inside address, but the peer is not in the configured networks, which
    // MountAPI also hands to SetTrustedProxies, so the header cannot lift the refusal.
    auto r = Raw("GET", path, "", {{"X-Real-Ip", "10.1.1.1"}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(Raw("GET", "/api/v1/about").status, 200) << "the client API is for everybody";
}

class Profiling : public WebTest {
  EngineOptions WebOptions() override { return {.env = {{"APP_PROFILING_ROUTES", "true"}}}; }
};

TEST_F(Profiling, EveryMethodGetsTheSnapshotFromInside) {
  for (std::string m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    // addProfilingRoutes registers each method and rewrites it to GET before the profiler sees it,
    // so a POST gets the same page as a GET.
    auto r = Raw(m, "/debug/pprof/heap");
    EXPECT_EQ(r.status, 200) << m << ": " << r.body;
    EXPECT_NE(r.body.find("Vm"), std::string::npos) << m << ": " << r.body;
  }
  EXPECT_EQ(Raw("GET", "/debug/pprof/").status, 200);
  EXPECT_EQ(Raw("GET", "/debug/pprof/goroutine").status, 200);
  auto r = Raw("GET", "/debug/pprof/heap", "", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
}

// The trusted group exists for the mode spelt exactly "test" or in VSaaS mode.
struct ModeCase {
  std::string mode, vsaas;
  bool trusted;
};
class Modes : public WebTest, public ::testing::WithParamInterface<ModeCase> {
  EngineOptions WebOptions() override {
    return {.env = {{"APP_MODE", GetParam().mode}, {"VSAAS_MODE", GetParam().vsaas}}};
  }
};

TEST_P(Modes, TrustedGroupBySetting) {
  auto r = Raw("GET", "/api/v1/trusted/tokens");
  if (GetParam().trusted) {
    // The group may refuse this bare request in its own way, so the test asks only that the reply
    // is not the engine's text for an unknown route.
    EXPECT_NE(r.body, "404 page not found") << r.status;
  } else {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
}

// "Test" shows that case counts, and the empty mode with VSaaS on shows that either setting is
// enough by itself.
INSTANTIATE_TEST_SUITE_P(Settings, Modes,
                         ::testing::Values(ModeCase{"test", "false", true}, ModeCase{"Test", "false", false},
                                           ModeCase{"", "true", true}, ModeCase{"production", "false", false}));

}  // namespace
}  // namespace local_tarvocloud::handler::cloud::testing
