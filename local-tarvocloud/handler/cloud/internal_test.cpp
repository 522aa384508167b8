// The internal groups (server-to-server, the uploader's authentication, profiling and the
// trusted tokens) answer only callers inside the internal networks: the TCP peer itself
// and, when a proxy forwarded the request, the client it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local-tarvocloud/handler/cloud/testing/engine.h"

namespace local_tarvocloud::handler::cloud::testing {
namespace {

struct Route {
  std::string method, path, body;
  int refused;  // the status of a caller from outside, always without a body
};
const std::vector<Route> kInternalRoutes = {
    {"GET", "/tvc/v1/heartbeat/backend", "", 403},
    {"POST", "/api/v1/uploader/auth", "{}", 403},
    {"GET", "/debug/pprof/heap", "", 403},
    {"GET", "/api/v1/trusted/tokens?customer_id=c1", "", 401},
};

// Every internal group is on: the test mode serves the trusted tokens, profiling is enabled.
EngineOptions AllGroups(std::map<std::string, std::string> more = {}) {
  more.emplace("APP_MODE", "test");
  more.emplace("APP_PROFILING_ROUTES", "true");
  return {.env = std::move(more)};
}

class InsideNetworks : public WebTest {
  EngineOptions WebOptions() override { return AllGroups(); }
};

// Loopback is not internal here: the test's own peer is outside.
class OutsideNetworks : public WebTest {
  EngineOptions WebOptions() override { return AllGroups({{"TARVOCLOUD_INTERNAL_NETWORKS", "10.0.0.0/8"}}); }
};

int64_t Users(v3::testing::Engine& e) {
  int64_t n = -1;
  EXPECT_FALSE(e.DB().QueryRow("SELECT count(*) FROM users").Scan(n));
  return n;
}

TEST_F(OutsideNetworks, APeerOutsideIsRefusedWhateverItForwards) {
  const std::vector<Headers> forwarded = {
      {}, {{"X-Real-Ip", "10.1.1.1"}}, {{"X-Forwarded-For", "10.1.1.1"}}, {{"X-Forwarded-For", "127.0.0.1"}}};
  int64_t before = Users(E());
  for (const auto& route : kInternalRoutes) {
    for (const auto& h : forwarded) {
      auto r = Raw(route.method, route.path, route.body, h);
      std::string where = route.path + (h.empty() ? "" : " " + h.begin()->first + ": " + h.begin()->second);
      EXPECT_EQ(r.status, route.refused) << where << ": " << r.body;
      EXPECT_EQ(r.body, "") << where;
    }
  }
  EXPECT_EQ(Users(E()), before) << "a refused caller creates nobody";
  EXPECT_EQ(Raw("GET", "/api/v1/about").status, 200) << "the client API is for everybody";
}

TEST_F(InsideNetworks, AForwardedClientMustBeInsideToo) {
  struct Case {
    Headers headers;
    bool inside;
  };
  const std::vector<Case> callers = {
      {{}, true},
      {{{"X-Real-Ip", "127.0.0.9"}}, true},
      {{{"X-Forwarded-For", "127.0.0.9"}}, true},
      {{{"X-Real-Ip", "203.0.113.7"}}, false},
      {{{"X-Forwarded-For", "203.0.113.7"}}, false},
      {{{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, false},
      {{{"X-Real-Ip", "127.0.0.1"}, {"X-Forwarded-For", "198.51.100.4"}}, false},
  };
  for (const auto& route : kInternalRoutes) {
    for (const auto& c : callers) {
      auto r = Raw(route.method, route.path, route.body, c.headers);
      std::string where = route.path + (c.headers.empty() ? "" : " " + c.headers.rbegin()->second);
      if (c.inside) {
        // Served: each group answers in its own way, never with the guard's bodiless refusal.
        EXPECT_FALSE(r.status == route.refused && r.body.empty()) << where << ": " << r.status;
      } else {
        EXPECT_EQ(r.status, route.refused) << where << ": " << r.body;
        EXPECT_EQ(r.body, "") << where;
      }
    }
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::cloud::testing
