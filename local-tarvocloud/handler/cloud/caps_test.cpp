// What the web API's hand-written routes tell the server of their bodies from the head, as
// MountAPI mounts them: each route that caps its body says the same cap, so a body declared
// past it is answered at once, never read whole (or spilled to disk) first. Over a container
// without a database: the routes are only asked, and the refusals come before any service is.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "local-tarvocloud/handler/cloud/cloud.h"
#include "local-tarvocloud/service/container/container.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/config/config.h"
#include "platform/http/budget.h"
#include "platform/http/httptest/httptest.h"
#include "platform/json/json.h"
#include "platform/net/net.h"

namespace local_tarvocloud::handler::cloud {
namespace {

constexpr int64_t kRawCap = int64_t{8} << 20;  // the test's TARVOCLOUD_MAX_UPLOAD_BODY_SIZE

class Caps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg =
        util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                   {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                   {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                   {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                   {"TARVOCLOUD_APP_MODE", "test"},
                                                   {"APP_MODE", "test"},
                                                   {"TARVOCLOUD_MAX_UPLOAD_BODY_SIZE", std::to_string(kRawCap)}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    services_.config = *cfg;
    ASSERT_EQ(services_.config->App().MaxUploadBodySize, kRawCap);
    static auto registry = util::metrics::InitBackendMetrics();
    ASSERT_TRUE(registry.ok()) << registry.error().Message();
    mounted_ = MountAPI(services_, *services_.config, logs_, *registry);
  }

  // The cap the mounted engine tells the server of a request with this head.
  int64_t CapOf(const std::string& method, const std::string& target) {
    http::Request r;
    r.method = method;
    r.url = *url::ParseRequestURI(target);
    r.host = "cloud.example";
    r.content_length = int64_t{10} << 20;
    r.header.Set("Content-Type", "application/json");
    r.header.Set("Content-Length", std::to_string(r.content_length));
    return mounted_.engine->RouteBody(r).cap;
  }

  service::container::ServicesContainer services_;
  util::LogMap logs_;
  Mounted mounted_;
};

// Every hand-written route that caps its body, by the mounting code, and a few that do not.
TEST_F(Caps, HandWrittenRoutesTellTheirCaps) {
  ASSERT_EQ(services_.config->App().Mode, "test") << "the SAML sign-in is mounted in the test mode only";
  constexpr int64_t kOpen = 64 << 10, kDecoded = 16 << 20;
  struct Row {
    const char* method;
    const char* target;
    int64_t cap;
  } rows[] = {
      // Sign-ins, sign-ups and code checks of the client API, and its echo.
      {"POST", "/api/v1/users/login", kOpen},
      {"POST", "/api/v1/auth/introspect", kOpen},
      {"POST", "/api/v1/users/loginBySAML", kOpen},
      {"POST", "/api/v1/users/vkLogin", kOpen},
      {"POST", "/api/v1/users/fbLogin", kOpen},
      {"POST", "/api/v1/users/googleLogin", kOpen},
      {"POST", "/api/v1/users", kOpen},
      {"POST", "/api/v1/users/emailConfirmation", kOpen},
      {"POST", "/api/v1/users/passwordRecovery", kOpen},
      {"POST", "/api/v1/users/recoveryConfirmation", kOpen},
      {"PUT", "/api/v1/test", kOpen},
      {"POST", "/api/v1/test", kOpen},
      {"GET", "/api/v1/test", kOpen},
      // The on-site server's sign-up by a user's code.
      {"POST", "/tvn/api/v2/domains", kOpen},
      {"POST", "/tvn/api/v2/domainsJwt", kOpen},
      // Decoded bodies behind a token, or of the system's own callers.
      {"GET", "/api/v1/about", kDecoded},
      {"POST", "/api/v1/auth/tokens", kDecoded},
      {"GET", "/api/v1/domains", kDecoded},
      {"PATCH", "/api/v1/domains/7", kDecoded},
      {"PUT", "/api/v1/roles", kDecoded},
      {"PATCH", "/api/v1/users/7", kDecoded},
      {"POST", "/api/v1/faceLists", kDecoded},
      {"POST", "/api/v1/nodes/7/backups/commands", kDecoded},
      {"POST", "/api/v1/mailjetEvents", kDecoded},
      {"POST", "/api/v1/uploader/auth", kDecoded},
      {"POST", "/tvc/v1/vsaas", kDecoded},
      {"POST", "/tvc/v1/faces/previews", kDecoded},
      {"POST", "/domain/7/simpleSendmail", kDecoded},
      // The older commit's form, within the engine's bound on every body (here the decoded one's).
      {"POST", "/domain/7/mmexport/partial_upload_commit", kDecoded},
      // The on-site server's signed routes, at their signature check's bound.
      {"DELETE", "/tvn/api/v2/domains", kDecoded},
      {"POST", "/tvn/api/v2/events", kDecoded},
      {"POST", "/tvn/api/v2/syncDomainStatus", kDecoded},
      {"GET", "/tvn/api/v2/authToken", kDecoded},
      {"POST", "/tvn/api/v2/mmexport/partial_upload_commit", kDecoded},
      // Raw bodies, at TARVOCLOUD_MAX_UPLOAD_BODY_SIZE.
      {"POST", "/api/v1/domains/7/backups/files", kRawCap},
      {"PUT", "/api/v1/userData/k", kRawCap},
      {"POST", "/api/v1/faceLists/7/faces", kRawCap},
      {"POST", "/api/v1/faceLists/7/faces/bulk", kRawCap},
      {"POST", "/tvn/api/v2/backup", kRawCap},
      {"POST", "/tvn/api/v2/mmexport", kRawCap},
      {"PUT", "/tvn/api/v2/mmexport/partial_upload", kRawCap},
      {"POST", "/domain/7/mmexport", kRawCap},
      {"PUT", "/domain/7/mmexport/partial_upload", kRawCap},
      // A generated operation speaks for itself, as before.
      {"POST", "/api/v3/tvc-backend/users/login", kOpen},
      // Routes without a cap of their own say none.
      {"GET", "/tvc/v1/heartbeat/backend", 0},
      {"POST", "/api/v1/nowhere", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(CapOf(row.method, row.target), row.cap) << row.method << " " << row.target;
}

// Through the server: a sign-in declaring 10 MiB, its head alone sent, is answered at once
// with the reply a body that runs past the cap gets once read (sent chunked, so no length
// tells of it first), and nothing of it is taken of the disk budget.
TEST_F(Caps, ASignInDeclaredPastItsCapIsAnsweredAtOnceAsOneReadPastIt) {
  httptest::Server s(mounted_.handler);
  auto exchange = [&](const std::string& request) {
    auto c = net::Dial(s.Addr(), core::Second);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return std::string();
    EXPECT_FALSE((*c)->SetReadTimeout(3 * core::Second));
    EXPECT_FALSE((*c)->Write(request));
    // Read as far as the reply's end (its Content-Length): a kept-alive connection then waits
    // a while for the body it would drain.
    std::string out;
    char buf[4096];
    for (;;) {
      if (size_t end = out.find("\r\n\r\n"); end != std::string::npos) {
        size_t at = out.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end &&
            out.size() >= end + 4 + std::stoul(out.substr(at + 18, out.find("\r\n", at + 2) - at - 18)))
          break;
      }
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  };
  auto body_of = [](const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
  };
  for (const std::string path : {"/api/v1/users/login", "/tvn/api/v2/domains"}) {
    SCOPED_TRACE(path);
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: cloud.example\r\nContent-Type: application/json\r\n";
    const core::Time start = core::Now();
    std::string early = exchange(head + "Content-Length: 10485760\r\n\r\n");
    EXPECT_LT(core::Now().Sub(start).Nanoseconds(), (2 * core::Second).Nanoseconds()) << "waited for the body";
    EXPECT_EQ(http::BodyBudget::Spill().Held(), 0);
    EXPECT_EQ(early.substr(0, 12), "HTTP/1.1 413") << early.substr(0, 300);
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(body_of(early), v)) << early.substr(0, 300);
    const json::Value* key = v.IsObject() ? v.Find("messageKey") : nullptr;
    EXPECT_TRUE(key && key->IsString() && key->AsString() == "request.body.too.large") << early.substr(0, 300);

    // 128 KiB in chunks: past the cap, read by the route and refused there.
    std::string chunked = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 2; i++) chunked += "10000\r\n" + std::string(64 << 10, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    std::string late = exchange(chunked);
    EXPECT_EQ(late.substr(0, 12), "HTTP/1.1 413") << late.substr(0, 300);
    EXPECT_EQ(body_of(early), body_of(late));
    // The chunked one was on disk up to the cap; its file goes once its connection ends.
    for (int i = 0; i < 200 && http::BodyBudget::Spill().Held() != 0; i++) core::SleepFor(10 * core::Millisecond);
    EXPECT_EQ(http::BodyBudget::Spill().Held(), 0);
  }
}

// Through the server: a signed route's body declared at 20 MiB (past the signature check's
// bound, within what would be spilled), its head alone sent, is
// answered at once with the signature check's refusal, and nothing of it is taken of the disk
// budget meanwhile. A head without its signature is still told so first.
TEST_F(Caps, ASignedBodyDeclaredPastItsBoundIsAnsweredAtOnceUnspilled) {
  httptest::Server s(mounted_.handler);
  struct Case {
    std::string what, target, headers, status, key;
  } cases[] = {
      {"signed", "POST /tvn/api/v2/events", "X-TarvoCloud-DomainId: 7\r\nX-TarvoCloud-Sign: x\r\n", "HTTP/1.1 413",
       "request.body.too.large"},
      {"signed, the token's route", "GET /tvn/api/v2/authToken", "X-TarvoCloud-DomainId: 7\r\nX-TarvoCloud-Sign: x\r\n",
       "HTTP/1.1 413", "request.body.too.large"},
      {"unsigned", "POST /tvn/api/v2/syncDomainStatus", "X-TarvoCloud-DomainId: 7\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE((*conn)->SetReadTimeout(5 * core::Second));
    const std::string head = c.target + " HTTP/1.1\r\nHost: cloud.example\r\nContent-Type: application/json\r\n" +
                             c.headers + "Content-Length: 20971520\r\n\r\n";
    const core::Time start = core::Now();
    ASSERT_FALSE((*conn)->Write(head));
    int64_t most_on_disk = 0;
    std::string out;
    char buf[4096];
    for (;;) {
      // As far as the reply's end (its Content-Length).
      if (size_t end = out.find("\r\n\r\n"); end != std::string::npos) {
        size_t at = out.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end &&
            out.size() >= end + 4 + std::stoul(out.substr(at + 18, out.find("\r\n", at + 2) - at - 18)))
          break;
      }
      most_on_disk = std::max(most_on_disk, http::BodyBudget::Spill().Held());
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    most_on_disk = std::max(most_on_disk, http::BodyBudget::Spill().Held());
    EXPECT_LT(core::Now().Sub(start).Nanoseconds(), (2 * core::Second).Nanoseconds()) << "waited for the body";
    EXPECT_EQ(most_on_disk, 0) << "the refused body was taken of the disk budget";
    if (c.status.empty()) {
      // The missing signature's own refusal, as before: not the body's.
      EXPECT_EQ(out.substr(0, 10), "HTTP/1.1 4") << out.substr(0, 300);
      EXPECT_NE(out.substr(0, 12), "HTTP/1.1 413") << out.substr(0, 300);
      EXPECT_EQ(out.find("request.body.too.large"), std::string::npos) << out.substr(0, 300);
      continue;
    }
    EXPECT_EQ(out.substr(0, 12), c.status) << out.substr(0, 300);
    size_t at = out.find("\r\n\r\n");
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(at == std::string::npos ? std::string() : out.substr(at + 4), v))
        << out.substr(0, 300);
    const json::Value* key = v.IsObject() ? v.Find("messageKey") : nullptr;
    EXPECT_TRUE(key && key->IsString() && key->AsString() == c.key) << out.substr(0, 300);
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::cloud
