#include "local-tarvocloud/tarvorp/server/public.h"

#include <gtest/gtest.h>

#include <future>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/testing/scripted_agent.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

namespace mux = lib::mux;

std::string Token(std::string_view secret, std::string_view claims) {
  auto input = local_tarvocloud::util::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
               local_tarvocloud::util::Base64URLEncode(claims);
  return input + "." + local_tarvocloud::util::Base64URLEncode(*crypto::HMAC(crypto::Hash::kSHA256, secret, input));
}

class AuditQueue : public LoggingQueue {
 public:
  AuditQueue() : LoggingQueue(logging::Logger()) {}
  core::Error PublishAuditMessage(const model::AuditMessage& m) override {
    std::lock_guard l(mu);
    audits.push_back(m);
    return nullptr;
  }
  std::vector<model::AuditMessage> Audits() {
    std::lock_guard l(mu);
    return audits;
  }
  std::mutex mu;
  std::vector<model::AuditMessage> audits;
};

// What the installation saw.
struct SiteSeen {
  std::string uri;
  http::Header header;
};

struct Relay {
  tctest::fakehttp::Server cloud;
  std::shared_ptr<BackendClient> backend = *NewBackendClient(cloud.Addr(), "access", "device", false);
  std::shared_ptr<AuditQueue> queue = std::make_shared<AuditQueue>();
  std::shared_ptr<Registry> registry = *InitMetrics();
  std::unique_ptr<ConnService> svc;
  std::unique_ptr<mux::Listener> listener = std::move(*mux::ListenTCP("127.0.0.1:0"));
  std::unique_ptr<httptest::Server> front;
  testsupport::Agent agent;
  std::mutex mu;
  std::vector<SiteSeen> seen;
  std::atomic<int> domain_lists{0};

  explicit Relay(bool check = false) {
    cloud.AnswerWith([this](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      if (s.path == "/tvc/v1/tvr/domains") {
        domain_lists++;
        return {.body = R"({"domains":[{"id":16,"token":"other"},{"id":17,"token":"domtok"}],"login":"user@x",)"
                        R"("password":"pw"})"};
      }
      return {.body = R"({"resultObject":{"key":"17_0","auth_error":""}})"};
    });
    ConnServiceConfig cfg;
    cfg.publicHost = "tunnel.example";
    cfg.serverName = "tvr1";
    cfg.connCheck = check;
    svc = std::make_unique<ConnService>(cfg, backend, NewInMemoryConnStore(), queue, registry, logging::Logger());
    front = std::make_unique<httptest::Server>(NewPublicHandler(*svc, logging::Logger(), registry,
                                                                NewAuthChecker(backend, logging::Logger()),
                                                                std::make_shared<AuditSender>(true, queue)));
    agent.site = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) { Site(w, r); });
    model::DomainInfoMsg m;
    m.DomainID = "17";
    m.Version = "1.0.0";
    m.SignToken = "sign";
    agent.info_json = json::Marshal(m);
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    agent.Connect(listener->Addr(), {"HelloFromTvrAgent"});
    auto c = accepted.get();
    EXPECT_TRUE(svc->AddConnSafe(std::move(*c), "conn-1").ok());
  }
  ~Relay() {
    front.reset();
    svc.reset();
  }

  void Site(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard l(mu);
      seen.push_back({r.url.RequestURI(), r.header});
    }
    const std::string& p = r.url.path;
    if (p == "/basic") {
      w.Header().Set("WWW-Authenticate", "Basic realm=\"site\"");
      w.WriteHeader(401);
    } else if (p == "/digest") {
      w.Header().Set("WWW-Authenticate", "Digest realm=\"site\"");
      w.WriteHeader(401);
    } else if (p == "/empty") {
      w.Header().Set("WWW-Authenticate", "");
      w.WriteHeader(401);
    } else if (p.rfind("/status/", 0) == 0) {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.WriteHeader(std::stoi(p.substr(8)));
    } else {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Header().Set("Access-Control-Allow-Credentials", "true");
      (void)w.Write("site " + p);
    }
  }
  SiteSeen Last() {
    std::lock_guard l(mu);
    return seen.empty() ? SiteSeen{} : seen.back();
  }
  size_t Seen() {
    std::lock_guard l(mu);
    return seen.size();
  }

  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
  };
  Reply Do(const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {}) {
    http::Client client(http::ClientOptions{.timeout = 10 * core::Second, .follow_redirects = false});
    auto req = *http::Request::New(method, front->URL() + target);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    auto r = client.Do(req);
    if (!r.ok()) return {};
    return {(*r)->status_code, (*r)->header, *io::ReadAll(*(*r)->body)};
  }
};

std::string Access(int64_t user) {
  return Token("access", core::Sprintf(R"({"UserID":%d,"UserName":"u%d@x","Type":"accessToken"})", user, user));
}
std::string Device(int64_t domain) {
  return Token("device", core::Sprintf(R"({"DomainID":%d,"Type":"device"})", domain));
}

TEST(PublicRelay, RoutesAndRefusals) {
  Relay r;
  struct Case {
    const char* name;
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;       // exact reply body
    std::string site_uri;   // what the installation saw; "" when nothing reached it
    std::string site_auth;  // its Authorization header
  } cases[] = {
      {"liveness", "GET", "/api/v1/about", {}, 200, "OK!!!", "", ""},
      {"liveness is GET only", "POST", "/api/v1/about", {}, 502, "Proxy with key v1 not found", "", ""},
      {"unknown key", "GET", "/tvr1/nokey/x", {}, 502, "Proxy with key nokey not found", "", ""},
      {"no key at all", "GET", "/x", {}, 502, "Proxy with key  not found", "", ""},
      {"no token", "GET", "/tvr1/17_0/api/x", {}, 401, "User not authorized to have access to this url ", "", ""},
      {"static resource without a token",
       "GET",
       "/tvr1/17_0/app/main.js",
       {{"Authorization", "Bearer cloud"}},
       200,
       "site /app/main.js",
       "/app/main.js",
       ""},
      {"query token with the Bearer prefix",
       "GET",
       "/tvr1/17_0/api/x?authToken=Bearer%20" + Access(7),
       {},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"device token of another domain",
       "GET",
       "/tvr1/17_0/api/x",
       {{"X-Cloud-Auth", Device(18)}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"device token of the domain",
       "GET",
       "/tvr1/17_0/api/x",
       {{"Authorization", "Bearer " + Device(17)}},
       200,
       "site /api/x",
       "/api/x",
       ""},
      {"access token, on-site token added, query rewritten",
       "GET",
       "/tvr1/17_0/api/x?b=2&authToken=" + Access(7) + "&a=1",
       {},
       200,
       "site /api/x",
       "/api/x?a=1&b=2",
       "Bearer domtok"},
      {"any first segment",
       "GET",
       "/elsewhere/17_0/api/y",
       {{"X-Cloud-Auth", Access(7)}},
       200,
       "site /api/y",
       "/api/y",
       "Bearer domtok"},
      {"the key header wins",
       "GET",
       "/tvr1/nokey/api/z",
       {{"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       200,
       "site /api/z",
       "/api/z",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = r.Seen();
    auto got = r.Do(c.method, c.target, c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    if (c.site_uri.empty()) {
      EXPECT_EQ(r.Seen(), before);
      continue;
    }
    auto s = r.Last();
    EXPECT_EQ(s.uri, c.site_uri);
    EXPECT_EQ(s.header.Get("Authorization"), c.site_auth);
    EXPECT_FALSE(s.header.Has("X-Cloud-Auth"));
    EXPECT_FALSE(s.header.Get("X-Request-Id").empty());
    EXPECT_EQ(s.header.Get("X-Forwarded-For"), "127.0.0.1");
    // The installation's CORS headers are the cloud's business.
    EXPECT_FALSE(got.header.Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(got.header.Has("Access-Control-Allow-Credentials"));
  }
  // One domain-list call for user 7 in the whole table.
  EXPECT_EQ(r.domain_lists.load(), 1);
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/api/x", {{"X-Cloud-Auth", Access(8)}}).status, 200);
  EXPECT_EQ(r.domain_lists.load(), 2);
}

TEST(PublicRelay, ChallengesOfTheInstallation) {
  Relay r;
  struct Case {
    const char* path;
    const char* challenge;  // null: removed
  } cases[] = {{"/basic", nullptr}, {"/digest", "Digest realm=\"site\""}, {"/empty", nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = r.Do("GET", std::string("/tvr1/17_0") + c.path, {{"X-Cloud-Auth", Device(17)}});
    EXPECT_EQ(got.status, 401);
    if (c.challenge)
      EXPECT_EQ(got.header.Get("WWW-Authenticate"), c.challenge);
    else
      EXPECT_FALSE(got.header.Has("WWW-Authenticate"));
  }
}

TEST(PublicRelay, OneAuditRecordForThePlainWebClient) {
  Relay r;
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/WebClient/", {{"X-Cloud-Auth", Access(7)}}).status, 200);
  auto audits = r.queue->Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Key, "audit.webclient.start.success");
  EXPECT_EQ(audits[0].Params.UserID, 7);
  EXPECT_EQ(audits[0].Params.Email, "u7@x");
  EXPECT_EQ(audits[0].Params.DomainID, 17);
  // Not for other paths, nor for a refused request.
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/webclientx", {{"X-Cloud-Auth", Access(7)}}).status, 200);
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/WebClient/").status, 401);
  EXPECT_EQ(r.queue->Audits().size(), 1u);
}

TEST(PublicRelay, ConnectionCheck) {
  Relay r(true);
  r.svc->RunConnProxyErrHandler();
  auto marked = [&] {
    auto t = r.registry->Expose();
    auto count = [&](const std::string& name) {
      std::string series = name + "{conn_key=\"17_0\"} ";
      auto at = t.find(series);
      if (at == std::string::npos) return std::string("0");
      return t.substr(at + series.size(), t.find('\n', at) - at - series.size());
    };
    return count("conn_proxy_http_error_count") + "/" + count("conn_proxy_http_error_reply_count");
  };
  struct Step {
    int status;
    const char* want;
  } steps[] = {{503, "1/0"}, {503, "1/1"}, {500, "1/2"}, {511, "1/3"}, {512, "1/3"}, {599, "1/3"}, {200, "1/3"}};
  for (auto& s : steps) {
    SCOPED_TRACE(s.status);
    EXPECT_EQ(r.Do("GET", "/tvr1/17_0/status/" + std::to_string(s.status), {{"X-Cloud-Auth", Device(17)}}).status,
              s.status);
    std::string got;
    for (int i = 0; i < 200 && (got = marked()) != s.want; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(got, s.want) << r.registry->Expose();
  }
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
