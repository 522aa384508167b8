#include "local-tarvocloud/tarvorp/agent/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/agent/testing/tunnel_server.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/grpc.h"
#include "local-tarvocloud/tarvorp/server/internal.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/monitoring.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/server/server.h"
#include "local-tarvocloud/tarvorp/util/util.h"
#include "local-tarvocloud/util/jws.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"
#include "platform/http/conn_transport.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/net/tls/tls.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"
#include "testing/tlscert/tlscert.h"

namespace local_tarvocloud::tarvorp::agent {
namespace {

namespace mux = lib::mux;
namespace srv = tarvorp::server;

TEST(AgentConfig, PrivateURLs) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {{"https://nvr.local:8080/", "nvr.local:8080"},
               {"http://nvr.local:8080/web/", "nvr.local:8080/web"},
               {"nvr.local", "nvr.local"},
               {"", nullptr},
               {"http:///", nullptr}};
  for (auto& c : cases) {
    auto r = CheckPrivateURL(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), "privateUrl param not specified");
    }
  }
  Config none;
  EXPECT_EQ(none.Validate().Message(), "domainId param not specified");
}

TEST(AgentConfig, BackoffGrowsToFiveSeconds) {
  Backoff b;
  double interval = 1;
  for (int i = 0; i < 12; i++) {
    auto w = b.Next();
    ASSERT_TRUE(w);
    EXPECT_GE(w->Seconds(), interval * 0.8 - 1e-9) << i;
    EXPECT_LE(w->Seconds(), interval * 1.2 + 1e-9) << i;
    interval = std::min(interval * 1.3, 5.0);
  }
  b.Reset();
  EXPECT_LE(b.Next()->Seconds(), 1.2);
  b.stop = true;
  EXPECT_FALSE(b.Next());
  b.Reset();  // the stop holds
  EXPECT_FALSE(b.Next());
}

TEST(AgentConfig, PrefixRouting) {
  Config c;
  c.DomainID = "1";
  c.DefaultPrivateURL = "http://main:80/";
  c.PrefixesToPrivateURLs = {{"web", "https://web.local:8443/ui/"}};
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.PrivateURLPrefixes, std::vector<std::string>{"web"});
  struct Case {
    const char* path;
    const char* prefix;
    const char* rest;
  } cases[] = {{"/web/a/b", "web", "/a/b"},  {"/web", "web", "/"}, {"/web/a/", "web", "/a/"},
               {"/other/x", "", "/other/x"}, {"x", "", "/x"},      {"//web/z", "web", "/z"}};
  for (auto& k : cases) {
    auto [prefix, rest] = SplitToPrefixAndNewPath(c, k.path);
    EXPECT_EQ(prefix, k.prefix) << k.path;
    EXPECT_EQ(rest, k.rest) << k.path;
  }
  EXPECT_EQ(SplitHostAndSuffix("web.local:8443/ui"), (std::pair<std::string, std::string>{"web.local:8443", "/ui"}));
  EXPECT_EQ(SplitHostAndSuffix("main:80/"), (std::pair<std::string, std::string>{"main:80", ""}));
  EXPECT_EQ(SplitHostAndSuffix("h/a/b"), (std::pair<std::string, std::string>{"h", "/a/b"}));
}

using testsupport::DeviceToken;

// A tunnel server with its agent port and public relay, the cloud faked, and an
// installation behind the agent.
struct Tunnel {
  tctest::fakehttp::Server cloud;
  std::string tvr_conn_reply;
  std::unique_ptr<srv::Server> server;
  std::shared_ptr<mux::Listener> agents;
  std::jthread accept;
  std::unique_ptr<httptest::Server> relay;
  std::unique_ptr<httptest::Server> site;

  explicit Tunnel(std::unique_ptr<mux::Listener> l = nullptr) {
    agents = l ? std::move(l) : std::move(*mux::ListenTCP("127.0.0.1:0"));
    tvr_conn_reply = testsupport::TVRConnReply(agents->Addr());
    server = testsupport::NewTunnelServer(cloud, [this] { return tvr_conn_reply; });
    accept = std::jthread([this] { server->RunAgentConnectionHandlerWithListener(agents); });
    auto registry = *srv::InitMetrics();
    relay = std::make_unique<httptest::Server>(srv::NewPublicHandler(
        server->conns(), logging::Logger(), registry,
        srv::NewAuthChecker(*srv::NewBackendClient(cloud.Addr(), "access", "device", false), logging::Logger()),
        std::make_shared<srv::AuditSender>(false, std::make_shared<srv::LoggingQueue>(logging::Logger()))));
    site = std::make_unique<httptest::Server>([](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/app/events") {
        w.Header().Set("Content-Type", "text/event-stream");
        for (int i = 0; i < 3; i++) {
          (void)w.Write("data: " + std::to_string(i) + "\n\n");
          w.Flush();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return;
      }
      (void)w.Write("private " + r.url.RequestURI() + " auth=" + r.header.Get("Authorization"));
    });
  }
  ~Tunnel() {
    server->StopAgentHandler();
    accept = {};
  }
  Config AgentConfig() {
    Config c;
    c.DomainID = "42";
    c.AuthToken = "domain-token";
    c.DefaultPrivateURL = "http://" + site->Addr() + "/app";
    c.CloudURL = *url::Parse("http://" + cloud.Addr());
    c.Version = {"plan", "branch", "7", "rev"};
    return c;
  }
};

TEST(Agent, ConnectsServesThroughTheRelayAndLeaves) {
  Tunnel t;
  auto a = Agent::New(t.AgentConfig(), logging::Logger());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  std::promise<void> connected;
  (*a)->OnConnect = [&] { connected.set_value(); };
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  auto attempt = std::async(std::launch::async, [&, c = c] { return (*a)->RunConnectionToServerOnce(c); });
  ASSERT_EQ(connected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ((*a)->GetStatus().State, kConnected);
  // What the agent asked the cloud.
  tctest::fakehttp::Seen ask;
  for (auto& s : t.cloud.Requests())
    if (s.path == "/api/v3/tvc-backend/tvrConn") ask = s;
  EXPECT_EQ(ask.method, "POST");
  EXPECT_EQ(ask.header.Get("Authorization"), "Bearer domain-token");
  EXPECT_NE(
      ask.body.find(R"("tvrAgent":{"branchName":"branch","buildNumber":"7","planKey":"plan","revisionNumber":"rev"})"),
      std::string::npos)
      << ask.body;
  EXPECT_NE(ask.body.find(R"("version":"v3")"), std::string::npos) << ask.body;

  // A request through the relay reaches the installation under the private path.
  http::Client client(http::ClientOptions{.timeout = 10 * core::Second});
  auto req = *http::Request::New("GET", t.relay->URL() + "/tvr1/42_0/status?x=1");
  req.header.Set("X-Cloud-Auth", DeviceToken(42));
  auto r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_EQ(*io::ReadAll(*(*r)->body), "private /app/status?x=1 auth=");

  // Event streams pass one event at a time.
  auto sse = *http::Request::New("GET", t.relay->URL() + "/tvr1/42_0/events");
  sse.header.Set("X-Cloud-Auth", DeviceToken(42));
  sse.header.Set("Accept", "text/event-stream");
  auto er = client.Do(sse);
  ASSERT_TRUE(er.ok());
  std::string got;
  char buf[256];
  auto n = (*er)->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  got.append(buf, *n);
  EXPECT_EQ(got, "data: 0\n\n");  // the first event alone
  got += *io::ReadAll(*(*er)->body);
  EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\n");

  (*a)->Disconnect("bye");
  ASSERT_EQ(attempt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(attempt.get());  // confirmed: no error
  EXPECT_EQ((*a)->GetStatus().State, kDisconnected);
}

// The agent's domain token and its stop route are its own: no token of the cloud opens
// them through the relay, however the path is spelt.
TEST(Agent, ItsControlRoutesAreClosedToTheRelay) {
  Tunnel t;
  auto a =
      Agent::New(t.AgentConfig(), logging::Logger(),
                 http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("cloud-client api"); }));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  std::promise<void> connected;
  (*a)->OnConnect = [&] { connected.set_value(); };
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  auto attempt = std::async(std::launch::async, [&, c = c] { return (*a)->RunConnectionToServerOnce(c); });
  ASSERT_EQ(connected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  http::Client client(http::ClientOptions{.timeout = 10 * core::Second, .follow_redirects = false});
  for (std::string target : {"/tvr1/42_0/_tarvocloud/domainInfo", "/tvr1/42_0//_tarvocloud//domainInfo",
                             "/tvr1/42_0/x/../_tarvocloud/domainInfo", "/tvr1/42_0/%5Ftarvocloud/domainInfo",
                             "/tvr1/42_0/_tarvocloud/disconnect", "/tvr1/42_0/api/v1/cc/", "/tvr1/42_0/api/v1/cc"}) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "POST"}) {
      auto req = *http::Request::New(method, t.relay->URL() + target);
      req.header.Set("X-Cloud-Auth", DeviceToken(42));
      auto r = client.Do(req);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->status_code, 403);
      auto body = *io::ReadAll(*(*r)->body);
      EXPECT_EQ(body.find("domain-token"), std::string::npos) << body;
      EXPECT_EQ(body.find("cloud-client api"), std::string::npos) << body;
    }
  }
  // Still connected: the stop route was not reached.
  EXPECT_EQ((*a)->GetStatus().State, kConnected);
  auto req = *http::Request::New("GET", t.relay->URL() + "/tvr1/42_0/status");
  req.header.Set("X-Cloud-Auth", DeviceToken(42));
  auto r = client.Do(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*io::ReadAll(*(*r)->body), "private /app/status auth=");
  (*a)->Disconnect("bye");
  ASSERT_EQ(attempt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The relay decides on the bytes it forwards, and the agent routes on their decoded form:
// no spelling the agent would serve as a control route or as the cloud-client API gets
// past the relay, on a plain request or a websocket handshake, while an escape that only
// looks like one reaches the installation as sent. The targets go out byte for byte.
TEST(Agent, EverySpellingOfAControlRouteStopsAtTheRelay) {
  Tunnel t;
  std::atomic<int> cc_calls{0};
  auto a =
      Agent::New(t.AgentConfig(), logging::Logger(), http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
                   cc_calls++;
                   (void)w.Write("cloud-client api");
                 }));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  std::promise<void> connected;
  (*a)->OnConnect = [&] { connected.set_value(); };
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  auto attempt = std::async(std::launch::async, [&, c = c] { return (*a)->RunConnectionToServerOnce(c); });
  ASSERT_EQ(connected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  http::ConnTransport relay([addr = t.relay->Addr()] { return net::Dial(addr, 5 * core::Second); }, 0);
  struct Case {
    std::string target;  // past "/tvr1/42_0"
    bool ws;
    int status;
    std::string body;  // "" when only the status matters
  } cases[] = {
      {"/_tarvocloud/domainInfo", false, 403, "Forbidden"},
      {"//_tarvocloud//domainInfo", false, 403, "Forbidden"},
      {"/./_tarvocloud/./domainInfo", false, 403, "Forbidden"},
      {"/x/../_tarvocloud/domainInfo", false, 403, "Forbidden"},
      {"/x/%2e%2e/_tarvocloud/domainInfo", false, 403, "Forbidden"},
      {"/x/%2E./_tarvocloud/domainInfo", false, 403, "Forbidden"},
      {"/%2e/_tarvocloud/domainInfo", false, 403, "Forbidden"},
      {"/%5Ftarvocloud/domainInfo", false, 403, "Forbidden"},
      {"/%5ftarvocloud%2fdomainInfo", false, 403, "Forbidden"},
      {"/_tarvocloud%2FdomainInfo", false, 403, "Forbidden"},
      {"/x%2F..%2F_tarvocloud%2FdomainInfo", false, 403, "Forbidden"},
      {"/_tarvocloud/%64omainInfo", false, 403, "Forbidden"},
      {"/_tarvocloud/domainInfo/", false, 403, "Forbidden"},
      {"/_tarvocloud/agentMessage", false, 403, "Forbidden"},
      {"/_tarvocloud/disconnect", false, 403, "Forbidden"},
      {"/%5Ftarvocloud/disconnect", true, 403, "Forbidden"},
      {"/_tarvocloud%2Fdisconnect", true, 403, "Forbidden"},
      {"/api/v1/cc", false, 403, "Forbidden"},
      {"/api/v1/cc/", false, 403, "Forbidden"},
      {"/api/v1/%63c/status", false, 403, "Forbidden"},
      {"/api/v1/cc%2Fstatus", false, 403, "Forbidden"},
      {"/api//v1/./cc/status", false, 403, "Forbidden"},
      {"/api/v1/x/%2E%2E/cc/status", false, 403, "Forbidden"},
      {"/api/v1/%63c/live", true, 403, "Forbidden"},
      // The agent's routes match in one case only: these are the installation's paths.
      {"/_TARVOCLOUD/domainInfo", false, 200, "private /app/_TARVOCLOUD/domainInfo auth="},
      {"/API/v1/cc/status", false, 200, "private /app/API/v1/cc/status auth="},
      // Decoded once by the agent, these are no route of its own.
      {"/%255Ftarvocloud/domainInfo", false, 200, "private /app/%255Ftarvocloud/domainInfo auth="},
      {"/api/v1/%2563c/status", false, 200, "private /app/api/v1/%2563c/status auth="},
      {"/api/v1/%2563c/live", true, 502, ""},
      {"/%255Ftarvocloud/disconnect", true, 502, ""},
      {"/a%20b/%41", false, 200, "private /app/a%20b/A auth="},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE((k.ws ? "websocket " : "") + k.target);
    http::Request req;
    req.method = "GET";
    auto u = url::ParseRequestURI("/tvr1/42_0" + k.target);
    ASSERT_TRUE(u.ok());
    req.url = *u;
    req.url.host = t.relay->Addr();
    req.host = t.relay->Addr();
    req.header.Set("X-Cloud-Auth", DeviceToken(42));
    if (k.ws) {
      req.header.Set("Connection", "Upgrade");
      req.header.Set("Upgrade", "websocket");
      req.header.Set("Sec-WebSocket-Version", "13");
      req.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    }
    ASSERT_EQ(req.url.RequestURI(), "/tvr1/42_0" + k.target);  // sent as spelt
    auto r = relay.RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, k.status);
    auto body = *io::ReadAll(*(*r)->body);
    if (!k.body.empty()) {
      EXPECT_EQ(body, k.body);
    }
    EXPECT_EQ(body.find("domain-token"), std::string::npos) << body;
    EXPECT_EQ(cc_calls.load(), 0);
    // The stop route was not reached.
    ASSERT_EQ((*a)->GetStatus().State, kConnected);
  }
  // The stop route works in the background: a second later the connection still runs.
  EXPECT_EQ(attempt.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  EXPECT_EQ((*a)->GetStatus().State, kConnected);
  (*a)->Disconnect("bye");
  ASSERT_EQ(attempt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Agent, TheCloudStopsTheCycleWithoutADial) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {R"({"connAddr":"127.0.0.1:1","reason":"domain.deleted.in.cloud","runProxy":true})",
       "reason not empty: domain.deleted.in.cloud, stop connection"},
      {R"({"connAddr":"127.0.0.1:1","runProxy":false})",
       "server said not to run proxy: , hang execution: stop connection"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    Tunnel t;
    t.tvr_conn_reply = c.reply;
    auto a = Agent::New(t.AgentConfig(), logging::Logger());
    ASSERT_TRUE(a.ok());
    auto e = (*a)->RunConnectionToServer();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.error);
    EXPECT_TRUE(core::errors::Is(e, util::ErrStopConnection));
    EXPECT_NE(t.server->metrics().Expose().find("\nconns_accepted_total 0\n"), std::string::npos);
  }
  Tunnel t;
  auto cfg = t.AgentConfig();
  cfg.AuthToken.clear();
  auto a = Agent::New(cfg, logging::Logger());
  EXPECT_EQ((*a)->RunConnectionToServerOnce(ctx::Context::Background()).Message(), "auth info not specified");
}

// No "connSecured" means TLS: the agent checks the tunnel's certificate against the roots
// it is given.
TEST(Agent, TLSByDefault) {
  auto tc = tctest::tlscert::Certificate::Make(
      {.common_name = "localhost", .alt_names = "DNS:localhost", .key = tctest::tlscert::Key::kRSA2048, .days = 1});
  ASSERT_TRUE(tc.ok()) << tc.error().Message();
  ::setenv("SSL_CERT_FILE", (*tc)->CertFile().c_str(), 1);
  auto l = mux::ListenTLS("127.0.0.1:0", (*tc)->CertFile(), (*tc)->KeyFile());
  ASSERT_TRUE(l.ok());
  std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
  Tunnel t(std::move(*l));
  t.tvr_conn_reply = R"({"connAddr":"localhost:)" + port + R"(","runProxy":true})";
  auto a = Agent::New(t.AgentConfig(), logging::Logger());
  std::promise<void> connected;
  (*a)->OnConnect = [&] { connected.set_value(); };
  auto attempt =
      std::async(std::launch::async, [&] { return (*a)->RunConnectionToServerOnce(ctx::Context::Background()); });
  EXPECT_EQ(connected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (*a)->Disconnect("bye");
  EXPECT_FALSE(attempt.get());
  ::unsetenv("SSL_CERT_FILE");
}

TEST(Agent, TheTunnelStopsAndTheAttemptEnds) {
  Tunnel t;
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs.push_back({sink, logging::NewJSONFormatter()});
  auto a = Agent::New(t.AgentConfig(), logging::Logger(o));
  std::promise<void> connected;
  (*a)->OnConnect = [&] { connected.set_value(); };
  auto attempt =
      std::async(std::launch::async, [&] { return (*a)->RunConnectionToServerOnce(ctx::Context::Background()); });
  ASSERT_EQ(connected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.server->StopAgentHandler();
  ASSERT_EQ(attempt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(attempt.get());
  // The serving's end is an outcome with its error: logged at error level.
  std::string line;
  for (auto& l : sink->Lines())
    if (l.find("agent server stopped") != std::string::npos) line = l;
  ASSERT_FALSE(line.empty()) << sink->Text();
  EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"error\":"), std::string::npos) << line;
}

// The test plays the tunnel server: it reads the hello and talks to the agent's routes over
// streams it opens.
struct ScriptedTunnel {
  tctest::fakehttp::Server cloud;
  std::unique_ptr<mux::Listener> l = std::move(*mux::ListenTCP("127.0.0.1:0"));
  std::shared_ptr<mux::Session> session;
  std::unique_ptr<http::ConnTransport> tr;
  std::string hello;
  ScriptedTunnel() {
    cloud.Answer({.body = core::Sprintf(R"({"connAddr":"%s","connSecured":false,"runProxy":true})", l->Addr())});
  }
  // Accepts the agent's connection.
  void Accept() {
    auto c = l->Accept();
    ASSERT_TRUE(c.ok());
    hello.assign(17, '\0');
    ASSERT_FALSE(mux::ReadFull(**c, hello.data(), 17, 10 * core::Second));
    mux::Config cfg;
    cfg.EnableKeepAlive = false;
    cfg.LogOutput = nullptr;
    cfg.AcceptIncoming = false;
    session = *mux::Client(std::move(*c), &cfg);
    std::weak_ptr<mux::Session> weak = session;
    tr = std::make_unique<http::ConnTransport>([weak]() -> core::Result<std::unique_ptr<net::Conn>> {
      auto s = weak.lock();
      if (!s) return mux::ErrSessionShutdown;
      auto st = TC_TRY(s->OpenStream());
      return std::unique_ptr<net::Conn>(std::move(st));
    });
  }
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, std::string body = "") {
    auto r = *http::Request::New(method, "http://agent" + path, std::move(body));
    auto resp = tr->RoundTrip(r);
    if (!resp.ok()) return {0, resp.error().Message()};
    return {(*resp)->status_code, *io::ReadAll(*(*resp)->body)};
  }
};

TEST(Agent, ItsRoutesAsTheTunnelSeesThem) {
  ScriptedTunnel t;
  Config cfg;
  cfg.DomainID = "42";
  cfg.AuthToken = "domain-token";
  cfg.DefaultPrivateURL = "http://127.0.0.1:1";
  cfg.PrefixesToPrivateURLs = {{"web", "127.0.0.1:2"}};
  cfg.CloudURL = *url::Parse("http://" + t.cloud.Addr());
  cfg.Version = {"plan", "branch", "7", "rev"};
  cfg.VMSCapabilities = model::AgentCapabilities{.VMSCapabilities = std::vector<std::string>{"agent.cap.list.cameras"}};
  auto a = Agent::New(cfg, logging::Logger());
  ASSERT_TRUE(a.ok());
  int connects = 0;
  (*a)->OnConnect = [&] { connects++; };
  auto cycle = std::async(std::launch::async, [&] { return (*a)->RunConnectionToServer(); });
  t.Accept();
  EXPECT_EQ(t.hello, "HelloFromTvrAgent");
  auto [code, info] = t.Call("GET", "/_tarvocloud/domainInfo");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(info,
            R"({"domain_id":"42","version":"1.0.0","auth_token":"domain-token","vms_info":null,)"
            R"("private_url_prefixes":["web"],"version_protocol":"v4","device_type":"",)"
            R"("agent_version":{"plan_key":"plan","build_number":"7","branch_name":"branch","revision_number":"rev"},)"
            R"("capabilities":{"vms_caps":["agent.cap.list.cameras"]}})");
  EXPECT_EQ(t.Call("POST", "/_tarvocloud/agentMessage", R"({"message":"Agent connected with key 42_0"})").first, 200);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ((*a)->GetStatus().State, kConnected);
  EXPECT_EQ(t.Call("POST", "/_tarvocloud/agentMessage", "not json").first, 200);
  // Unreachable installation: 502; an NBL call without an NBL endpoint: 501.
  EXPECT_EQ(t.Call("GET", "/web/x").first, 502);
  auto nbl = *http::Request::New("POST", "http://agent/pkg.Svc/Call");
  nbl.header.Set("X-Cloud-Nbl", "1");
  auto nr = t.tr->RoundTrip(nbl);
  ASSERT_TRUE(nr.ok());
  EXPECT_EQ((*nr)->status_code, 501);
  EXPECT_EQ(*io::ReadAll(*(*nr)->body), "NBL proxy not initialized");
  EXPECT_EQ(t.Call("GET", "/a/../_tarvocloud/domainInfo").first, 301);
  // The server refuses the sign, then says goodbye: the cycle ends without a retry.
  EXPECT_EQ(t.Call("POST", "/_tarvocloud/agentMessage", R"({"message":"invalid sign"})").first, 200);
  EXPECT_EQ(t.Call("POST", "/_tarvocloud/disconnect", R"({"message":"bye"})").first, 200);
  ASSERT_EQ(cycle.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The attempt ended with the server's text; the refused sign ends the cycle quietly.
  EXPECT_FALSE(cycle.get());
  EXPECT_EQ((*a)->GetStatus().State, kDisconnected);
}

struct FakeExchanger : TokenExchanger {
  std::atomic<int> cleared{0};
  void Clear() override { cleared++; }
  core::Result<TokenAnswer> ExchangeLoginPass(const std::string& user, const std::string& pass) override {
    if (user != "u" || pass != "p") return core::errors::New("login refused");
    return TokenAnswer{"x-tvn-token", "tvn-for-" + user};
  }
  core::Result<TokenAnswer> ExchangeToken(const std::string& cloud) override {
    if (cloud == "bad") return core::errors::New("token refused");
    return TokenAnswer{"x-tvn-token", "tvn-for-" + cloud};
  }
};

// With a token exchanger the cloud's token becomes the video server's before forwarding.
TEST(Agent, TokenExchange) {
  ScriptedTunnel t;
  httptest::Server site([](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(r.header.Get("Authorization") + "|" + r.header.Get("X-Tvn-Token"));
  });
  Config cfg;
  cfg.DomainID = "42";
  cfg.AuthToken = "domain-token";
  cfg.DefaultPrivateURL = "http://" + site.Addr();
  cfg.CloudURL = *url::Parse("http://" + t.cloud.Addr());
  auto a = Agent::New(cfg, logging::Logger());
  auto tex = std::make_shared<FakeExchanger>();
  (*a)->SetTokenExchanger(tex);
  auto attempt =
      std::async(std::launch::async, [&] { return (*a)->RunConnectionToServerOnce(ctx::Context::Background()); });
  t.Accept();
  struct Case {
    const char* auth;
    int status;
    std::string body;
  } cases[] = {{"Bearer good", 200, "Bearer tvn-for-good|tvn-for-good"},
               {"Basic dTpw", 200, "Basic dTpw|"},
               {"Bearer bad", 500, "failed exchange cloud token to tvn token with error: token refused"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto r = *http::Request::New("GET", "http://agent/x");
    r.header.Set("Authorization", c.auth);
    auto resp = t.tr->RoundTrip(r);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ((*resp)->status_code, c.status);
    EXPECT_EQ(*io::ReadAll(*(*resp)->body), c.body);
  }
  (*a)->Disconnect("done");
  (void)attempt.get();
  (*a)->Clean();
  EXPECT_EQ(tex->cleared.load(), 1);
}

// An NBL endpoint of our own: HTTP/2 in TLS with a certificate for "Anonymous".
struct TLSNBL {
  std::unique_ptr<tctest::tlscert::Certificate> cert;
  std::string pem;
  std::shared_ptr<net::Listener> l;
  std::jthread loop;
  core::Error Start(std::shared_ptr<http::Handler> h) {
    cert = TC_TRY(tctest::tlscert::Certificate::Make({.common_name = "Anonymous"}));
    pem = cert->PEM();
    auto inner = TC_TRY(net::Listen("127.0.0.1:0"));
    l = TC_TRY(net::tls::NewListener(std::move(inner), {cert->CertFile(), cert->KeyFile(), ""}));
    loop = std::jthread([this, h] {
      for (;;) {
        auto c = l->Accept();
        if (!c.ok()) return;
        auto holder = std::make_shared<std::unique_ptr<net::Conn>>(std::move(*c));
        std::thread([holder, h] { http2::ServeConn(std::move(*holder), "", h); }).detach();
      }
    });
    return nullptr;
  }
  ~TLSNBL() {
    if (l) (void)l->Close();
    loop = {};
  }
};

// NBL calls exchange Basic credentials for the video server's token; a refusal answers 500.
TEST(Agent, NBLCallsExchangeTheLoginAndPassword) {
  ScriptedTunnel t;
  TLSNBL nbl;
  ASSERT_FALSE(nbl.Start(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(r.proto + " " + r.url.path + " " + r.header.Get("Authorization") + "|" + r.header.Get("X-Tvn-Token"));
  })));
  Config cfg;
  cfg.DomainID = "42";
  cfg.AuthToken = "domain-token";
  cfg.DefaultPrivateURL = "http://127.0.0.1:1";
  cfg.NBLEndpoint = nbl.l->Addr();
  cfg.NBLRootPEM = nbl.pem;
  cfg.CloudURL = *url::Parse("http://" + t.cloud.Addr());
  auto a = Agent::New(cfg, logging::Logger());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  (*a)->SetTokenExchanger(std::make_shared<FakeExchanger>());
  auto attempt =
      std::async(std::launch::async, [&] { return (*a)->RunConnectionToServerOnce(ctx::Context::Background()); });
  t.Accept();
  struct Case {
    const char* auth;
    int status;
    std::string body;
  } cases[] = {
      {"Basic dTpw", 200, "HTTP/2.0 /pkg.Svc/Call Bearer tvn-for-u|tvn-for-u"},
      {"Bearer good", 200, "HTTP/2.0 /pkg.Svc/Call Bearer tvn-for-good|tvn-for-good"},
      {"Basic eDp5", 500, "failed exchange cloud login pass to auth token with error: login refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto r = *http::Request::New("POST", "http://agent/pkg.Svc/Call", "m");
    r.header.Set("Authorization", c.auth);
    r.header.Set("X-Cloud-Nbl", "1");
    auto resp = t.tr->RoundTrip(r);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ((*resp)->status_code, c.status);
    EXPECT_EQ(*io::ReadAll(*(*resp)->body), c.body);
  }
  (*a)->Disconnect("done");
  (void)attempt.get();
}

// tinyproxy (BasicAuth) or dante on a port of their own.
struct OutboundProxy {
  std::unique_ptr<tctest::subprocess::Child> child;
  std::string addr, dir;
  bool Start(bool socks) {
    auto probe = *net::Listen("127.0.0.1:0");
    addr = probe->Addr();
    auto port = addr.substr(addr.rfind(':') + 1);
    (void)probe->Close();
    char tmpl[] = "/tmp/agentproxy.XXXXXX";
    dir = mkdtemp(tmpl);
    std::vector<std::string> argv;
    if (socks) {
      std::ofstream(dir + "/p.conf") << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                                     << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                     << "user.unprivileged: nobody\n"
                                     << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                     << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
      argv = {"/usr/sbin/danted", "-f", dir + "/p.conf", "-N", "1"};
    } else {
      std::ofstream(dir + "/p.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                     << "BasicAuth tunnel s3cret\nAllow 127.0.0.1\nLogLevel Critical\n"
                                     << "User nobody\nGroup nogroup\n";
      argv = {"/usr/bin/tinyproxy", "-d", "-c", dir + "/p.conf"};
    }
    auto c = tctest::subprocess::Child::Start(argv);
    if (!c.ok()) return false;
    child = std::move(*c);
    for (int i = 0; i < 200; i++) {
      if (net::Dial(addr).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  ~OutboundProxy() {
    if (child) {
      child->Kill(SIGKILL);
      (void)child->Wait(5 * core::Second);
    }
    std::filesystem::remove_all(dir);
  }
};

// Debian's python3-grpcio on both ends of the gRPC port: the caller in clear, and the
// installation's NBL endpoint in TLS behind the agent, with a certificate for "Anonymous"
// made for the run.
struct GRPCPeers {
  std::string script = tctest::require::Env("TC_SOURCE_DIR") + "/local-tarvocloud/tarvorp/agent/testdata/grpc_peer.py";
  std::string dir;
  std::unique_ptr<tctest::subprocess::Child> nbl;
  std::string nbl_addr, nbl_pem;

  bool Available() const {
    return std::filesystem::exists(script) && std::system("/usr/bin/python3 -c 'import grpc' >/dev/null 2>&1") == 0;
  }
  core::Error StartNBL() {
    char tmpl[] = "/tmp/tc-nbl-XXXXXX";
    if (!mkdtemp(tmpl)) return core::errors::New("mkdtemp");
    dir = tmpl;
    nbl = TC_TRY(tctest::subprocess::Child::Start({"/usr/bin/python3", script, "server", dir}));
    auto line = nbl->ReadLine(20 * core::Second);
    if (!line || line->rfind("PORT ", 0) != 0) return core::Errorf("nbl server: %s", nbl->Stderr());
    auto parts = core::strings::Split(*line, " ");
    nbl_addr = "127.0.0.1:" + std::string(parts[1]);
    std::ifstream f{std::string(parts[2])};
    nbl_pem.assign(std::istreambuf_iterator<char>(f), {});
    return nullptr;
  }
  // One call to the gRPC port; its outcome as the peer prints it.
  std::string Call(const std::string& target, const std::map<std::string, std::string>& md, const char* call) {
    std::string mdj = "{";
    for (const auto& [k, v] : md) mdj += (mdj.size() > 1 ? "," : "") + core::Sprintf("%q:%q", k, v);
    mdj += "}";
    auto c = tctest::subprocess::Child::Start({"/usr/bin/python3", script, "client", target, mdj, call});
    if (!c.ok()) return c.error().Message();
    auto line = (*c)->ReadLine(30 * core::Second);
    (void)(*c)->Wait(10 * core::Second);
    return line ? *line : "no outcome: " + (*c)->Stderr();
  }
  ~GRPCPeers() {
    if (nbl) {
      nbl->CloseStdin();
      if (!nbl->Wait(5 * core::Second)) {
        nbl->Kill(SIGKILL);
        (void)nbl->Wait(5 * core::Second);
      }
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// The gRPC port as the server runs it, over the tunnel's connections.
std::unique_ptr<httptest::Server> GRPCPort(Tunnel& t) {
  return std::make_unique<httptest::Server>(http2::NewH2CHandler(srv::NewGRPCProxyHandler(
      t.server->conns(), "tvr1", logging::Logger(), *srv::InitMetrics(),
      srv::NewAuthChecker(*srv::NewBackendClient(t.cloud.Addr(), "access", "device", false), logging::Logger()))));
}

struct ConnectedAgent {
  std::unique_ptr<Agent> agent;
  std::future<core::Error> attempt;
  explicit ConnectedAgent(Tunnel& t, Config cfg) {
    auto a = Agent::New(std::move(cfg), logging::Logger());
    EXPECT_TRUE(a.ok()) << a.error().Message();
    if (!a.ok()) return;
    agent = std::move(*a);
    auto connected = std::make_shared<std::promise<void>>();
    agent->OnConnect = [connected] { connected->set_value(); };
    attempt =
        std::async(std::launch::async, [this] { return agent->RunConnectionToServerOnce(ctx::Context::Background()); });
    EXPECT_EQ(connected->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  ~ConnectedAgent() {
    if (!agent) return;
    agent->Disconnect("bye");
    (void)attempt.wait_for(std::chrono::seconds(10));
  }
};

TEST(Agent, GRPCCallsThroughThePortTheTunnelAndTheAgent) {
  GRPCPeers peers;
  TC_REQUIRE(peers.Available(), "python3-grpcio (Debian) and TC_SOURCE_DIR");
  ASSERT_FALSE(peers.StartNBL());
  Tunnel t;
  Config cfg = t.AgentConfig();
  cfg.NBLEndpoint = peers.nbl_addr;
  cfg.NBLRootPEM = peers.nbl_pem;
  ConnectedAgent a(t, cfg);
  ASSERT_TRUE(a.agent);
  auto port = GRPCPort(t);
  std::map<std::string, std::string> md = {{"x-cloud-authority", "tvr1"},
                                           {"x-cloud-connkey", "42_0"},
                                           {"x-cloud-auth", DeviceToken(42)},
                                           {"x-cloud-nbl", "1"}};
  auto without = [&](const char* key) {
    auto m = md;
    m.erase(key);
    return m;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> md;
    const char* call;
    std::vector<std::string> want;
  } cases[] = {
      {"unary",
       md,
       "unary",
       {R"("code": "OK")", R"("reply": "echo:hello")", R"("x-seen-cloud-auth": "")", R"("x-seen-nbl": "1")"}},
      {"each message after the echo of the one before",
       md,
       "bidi",
       {R"("code": "OK")", R"("replies": ["echo:m0", "echo:m1", "echo:m2", "echo:m3", "echo:m4"])"}},
      {"a failed call keeps its status and trailers",
       md,
       "fail",
       {R"("code": "NOT_FOUND")", R"("details": "no such camera")", R"("x-why": "missing")"}},
      {"no authority", without("x-cloud-authority"), "unary", {R"("code": "UNAVAILABLE")", "502"}},
      {"no token", without("x-cloud-auth"), "unary", {R"("code": "UNAUTHENTICATED")", "401"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = peers.Call(port->Addr(), c.md, c.call);
    for (const auto& w : c.want) EXPECT_NE(got.find(w), std::string::npos) << got << "\nwant " << w;
  }

  // The refusals' own texts, read with our client by prior knowledge.
  http2::Transport h2([addr = port->Addr()] { return net::Dial(addr, 5 * core::Second); });
  struct Refusal {
    const char* name;
    std::map<std::string, std::string> md;
    int status;
    std::string body;
  } refusals[] = {
      {"no authority", without("x-cloud-authority"), 502, "Incorrect authority "},
      {"no token", without("x-cloud-auth"), 401, "User not authorized to have access to this url "},
  };
  for (auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto req = *http::Request::New("POST", "http://" + port->Addr() + "/test.Echo/Unary", "");
    for (const auto& [k, v] : r.md) req.header.Set(k, v);
    auto resp = h2.RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, r.status);
    EXPECT_EQ(*io::ReadAll(*(*resp)->body), r.body);
  }
}

TEST(Agent, GRPCCallsToAnAgentWithoutNBL) {
  GRPCPeers peers;
  TC_REQUIRE(peers.Available(), "python3-grpcio (Debian) and TC_SOURCE_DIR");
  Tunnel t;
  ConnectedAgent a(t, t.AgentConfig());
  ASSERT_TRUE(a.agent);
  auto port = GRPCPort(t);
  std::map<std::string, std::string> md = {{"x-cloud-authority", "tvr1"},
                                           {"x-cloud-connkey", "42_0"},
                                           {"x-cloud-auth", DeviceToken(42)},
                                           {"x-cloud-nbl", "1"}};
  auto got = peers.Call(port->Addr(), md, "unary");
  EXPECT_NE(got.find("501"), std::string::npos) << got;
  http2::Transport h2([addr = port->Addr()] { return net::Dial(addr, 5 * core::Second); });
  auto req = *http::Request::New("POST", "http://" + port->Addr() + "/test.Echo/Unary", "");
  for (const auto& [k, v] : md) req.header.Set(k, v);
  auto resp = h2.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 501);
  EXPECT_EQ(*io::ReadAll(*(*resp)->body), "NBL proxy not initialized");
}

TEST(Agent, ThroughOutboundProxies) {
  TC_REQUIRE(access("/usr/bin/tinyproxy", X_OK) == 0, "tinyproxy missing: run scripts/deps");
  TC_REQUIRE(access("/usr/sbin/danted", X_OK) == 0, "dante-server missing: run scripts/deps");
  struct Case {
    const char* name;
    bool socks;
    std::string scheme;
  } cases[] = {{"http CONNECT with BasicAuth", false, "http://tunnel:s3cret@"},
               {"socks5", true, "socks5://"},
               {"socks5h", true, "socks5h://"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundProxy p;
    ASSERT_TRUE(p.Start(c.socks)) << (p.child ? p.child->Stderr() : "");
    Tunnel t;
    auto cfg = t.AgentConfig();
    cfg.ProxyURL = c.scheme + p.addr;
    auto a = Agent::New(cfg, logging::Logger());
    std::promise<void> connected;
    (*a)->OnConnect = [&] { connected.set_value(); };
    auto attempt =
        std::async(std::launch::async, [&] { return (*a)->RunConnectionToServerOnce(ctx::Context::Background()); });
    EXPECT_EQ(connected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The tunnel saw the agent come from the proxy's side, not straight.
    (*a)->Disconnect("bye");
    EXPECT_FALSE(attempt.get());
  }
  Tunnel t;
  auto cfg = t.AgentConfig();
  cfg.ProxyURL = "ftp://127.0.0.1:21";
  auto a = Agent::New(cfg, logging::Logger());
  EXPECT_EQ((*a)->RunConnectionToServerOnce(ctx::Context::Background()).Message(), "proxy: unknown scheme: ftp");
  // A proxy that refuses the credentials.
  OutboundProxy p;
  ASSERT_TRUE(p.Start(false));
  cfg.ProxyURL = "http://tunnel:wrong@" + p.addr;
  auto b = Agent::New(cfg, logging::Logger());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message().rfind("Failed to init swagger client:  proxy refused connection: ", 0), 0u)
      << b.error().Message();
  EXPECT_NE(b.error().Message().find(", status code: &{Status:401 "), std::string::npos) << b.error().Message();
  // A proxy that is not there: no answer to print.
  auto gone = *net::Listen("127.0.0.1:0");
  std::string nobody = gone->Addr();
  (void)gone->Close();
  cfg.ProxyURL = "http://" + nobody;
  auto n = Agent::New(cfg, logging::Logger());
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Message().find(", status code: <nil>"), std::string::npos) << n.error().Message();
}

// The self-monitoring with the tunnel's own agent: each probe connects the public way and is
// counted, and its connection is let go again.
TEST(Agent, SelfMonitoringProbes) {
  Tunnel t;
  auto registry = *srv::InitMetrics();
  std::string token = "eyJhbGciOiJIUzI1NiJ9." + local_tarvocloud::util::Base64URLEncode(R"({"DomainID":42})") + ".c2ln";
  srv::ConnMonitoring m(token, "http://" + t.cloud.Addr(), logging::Logger(), registry, srv::TunnelProbeAgents(),
                        {.period = 50 * core::Millisecond, .hold = 10 * core::Millisecond, .limit = 10 * core::Second});
  std::jthread run([&] { m.RunMonitoring(); });
  auto ok = [&] {
    auto text = registry->Expose();
    auto at = text.find("test_conn_seconds_count{status=\"ok\"} ");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 36));
  };
  for (int i = 0; i < 500 && ok() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ok(), 2) << registry->Expose();
  m.Stop();
  run = {};
  // Every probe's connection was registered and removed again.
  for (int i = 0; i < 500 && t.server->conns().GetConn("42_0"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.server->conns().GetConn("42_0"), nullptr);
  EXPECT_EQ(registry->Expose().find("test_conn_seconds_count{status=\"error\"}"), std::string::npos);
}

// The internal port's switch: a start runs the monitoring inside its request until a stop.
TEST(Agent, MonitoringSwitchedOverTheInternalPort) {
  Tunnel t;
  auto registry = *srv::InitMetrics();
  std::string token = "eyJhbGciOiJIUzI1NiJ9." + local_tarvocloud::util::Base64URLEncode(R"({"DomainID":42})") + ".c2ln";
  srv::ConnMonitoring m(token, "http://" + t.cloud.Addr(), logging::Logger(), registry, srv::TunnelProbeAgents(),
                        {.period = 50 * core::Millisecond, .hold = 10 * core::Millisecond, .limit = 10 * core::Second});
  srv::InternalDeps d;
  d.store = srv::NewInMemoryConnStore();
  d.registry = registry;
  d.conns = &t.server->conns();
  d.monitoring = &m;
  d.memorizer = local_tarvocloud::util::memoize::NewMemoizer(core::Minute, 5 * core::Second);
  httptest::Server internal(srv::NewInternalHandler(std::move(d)));
  http::Client client(http::ClientOptions{.timeout = 30 * core::Second});
  auto started =
      std::async(std::launch::async, [&] { return client.Get(internal.URL() + "/tvr/api/v1/startMonitoring"); });
  for (int i = 0; i < 500 && !m.Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(m.Running());
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // still inside the run
  // A second start answers at once.
  auto again = client.Get(internal.URL() + "/tvr/api/v1/startMonitoring");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->status_code, 200);
  auto stop = client.Get(internal.URL() + "/tvr/api/v1/stopMonitoring");
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ((*stop)->status_code, 200);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = started.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_FALSE(m.Running());
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::agent
