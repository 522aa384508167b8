#pragma once
// The component-test engine of the whole web API: the real engine of GetAPI (global
// middleware, every group in its order) on a loopback port of its own, over the real
// services on the test's PostgreSQL database and the shared Redis and streaming stand-in,
// built by the backend API's test engine (v3::testing), whose doubles and helpers it keeps.
//
//   class Domains : public cloud::testing::WebTest {};
//   TEST_F(Domains, ...) {
//     auto u = E().CreateUser();
//     auto r = Api("GET", "/domains", "", {{"Authorization", E().AccessToken(u)}});
//     EXPECT_EQ(r.status, 200) << r.body;
//   }
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/model/records.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::cloud::testing {

using v3::testing::EngineOptions;
using v3::testing::MessageKey;
using v3::testing::Recorder;
using v3::testing::Reply;
using Headers = std::map<std::string, std::string>;

// What serves the whole web API over the engine's services; more routes, when given, are
// added to its engine before it serves (probes of middleware in tests).
using ExtraRoutes = std::function<void(http::Engine&, v3::testing::Engine&)>;
v3::testing::ServeFn WebAPI(ExtraRoutes extra = nullptr);

class WebTest : public v3::testing::EngineTest {
 protected:
  // The settings of the test; the web API is served whatever serve says. The rate limits
  // are high unless the test sets them: the shared Redis holds every test's windows.
  virtual EngineOptions WebOptions() { return {}; }
  // Routes a test adds to the engine beside the API's (E() is not set yet: use e).
  virtual void AddTestRoutes(http::Engine& engine, v3::testing::Engine& e) { (void)engine, (void)e; }
  EngineOptions Options() final {
    EngineOptions o = WebOptions();
    o.env.try_emplace("TARVOCLOUD_RATE_LIMIT_LIMIT", "1000");
    o.env.try_emplace("TARVOCLOUD_RATE_LIMIT_BURST", "1000");
    o.serve = WebAPI([this](http::Engine& engine, v3::testing::Engine& e) { AddTestRoutes(engine, e); });
    return o;
  }

  // A request below "/api/v1".
  Reply Api(const std::string& method, const std::string& path, const std::string& body = "",
            const Headers& headers = {}) {
    return E().DoRaw(method, "/api/v1" + path, body, headers);
  }
  // A request to the path as it is.
  Reply Raw(const std::string& method, const std::string& path, const std::string& body = "",
            const Headers& headers = {}) {
    return E().DoRaw(method, path, body, headers);
  }
  // {"Authorization": "Bearer <a fresh access token of u>"}.
  Headers Auth(const model::User& u) { return {{"Authorization", E().AccessToken(u)}}; }

  // A new session of u: its access and refresh tokens (without "Bearer ").
  model::OAuthTokens Tokens(const model::User& u, const std::string& client_id = "");

  // Gives the domain a secret, as the key agreement of an on-site server leaves it, and
  // returns it (the key of the domain's request signatures).
  std::string SetDomainSecret(const model::Domain& d, std::string secret = "");
  // The headers of an on-site server's request signed with the domain's secret: the domain
  // id and HMAC-SHA256 over the body followed by the request target (path and query).
  Headers Signed(const model::Domain& d, const std::string& secret, const std::string& body, const std::string& target);
  // The lines of the request log ("Request served") and of the recovery ("panic recovered").
  std::vector<json::Value> LogEntries(const std::string& msg);
};

}  // namespace local_tarvocloud::handler::cloud::testing
