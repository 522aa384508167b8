#include "local-tarvocloud/tarvorp/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/testing/scripted_agent.h"
#include "platform/config/config.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/net/net.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

namespace mux = lib::mux;

Config Read(std::map<std::string, std::string> vars) { return ReadEnv(::config::MapEnv(std::move(vars))); }

TEST(TunnelConfig, NamesAndAddresses) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* instance;
    const char* s2s;
    const char* pub;
  } cases[] = {
      {"host name stands in",
       {{"HOSTNAME", "hostA"}, {"TARVORP_DOMAIN_CONN_REDIS_ADDR", "r:6379"}},
       "hostA",
       "hostA:8889",
       "hostA:8888"},
      {"both empty", {{"TARVORP_DOMAIN_CONN_REDIS_ADDR", "r:6379"}}, "", ":8889", ":8888"},
      {"server name wins",
       {{"HOSTNAME", "h"}, {"TARVORP_SERVER_NAME", "tvr1"}, {"TARVORP_DOMAIN_CONN_REDIS_ADDR", "r"}},
       "tvr1",
       "tvr1:8889",
       "tvr1:8888"},
      {"no Redis, no back-end address", {{"HOSTNAME", "hostA"}}, "hostA", "", "hostA:8888"},
      {"no Redis, the back end's address",
       {{"HOSTNAME", "hostA"}, {"TARVOCLOUD_TVR_SERVER_ADDR", " tvr:8889 "}},
       "hostA",
       "tvr:8889",
       "hostA:8888"},
      {"the ports follow their settings",
       {{"HOSTNAME", "h"},
        {"TARVORP_DOMAIN_CONN_REDIS_ADDR", "r"},
        {"TARVORP_INTERNAL_PORT", " 18889 "},
        {"TARVORP_PUBLIC_PORT", "18888"}},
       "h",
       "h:18889",
       "h:18888"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Read(c.env);
    EXPECT_EQ(cfg.TVRInstanceName, c.instance);
    EXPECT_EQ(cfg.TVRInstanceS2SAddress, c.s2s);
    EXPECT_EQ(cfg.TVRInstanceAddress, c.pub);
    EXPECT_EQ(cfg.ServiceName, "tarvorp");
  }
}

TEST(TunnelConfig, ListenPorts) {
  auto dflt = Read({});
  EXPECT_EQ(std::vector<int>({dflt.AgentPort, dflt.InternalPort, dflt.PublicPort, dflt.GRPCPort}),
            std::vector<int>({8080, 8889, 8888, 8890}));
  auto set = Read({{"TARVORP_AGENT_PORT", "1"},
                   {"TARVORP_INTERNAL_PORT", "65535"},
                   {"TARVORP_PUBLIC_PORT", "4000"},
                   {"TARVORP_GRPC_PORT", " 4001"}});
  EXPECT_EQ(std::vector<int>({set.AgentPort, set.InternalPort, set.PublicPort, set.GRPCPort}),
            std::vector<int>({1, 65535, 4000, 4001}));
}

TEST(TunnelConfig, FlagsAndLevels) {
  struct Case {
    const char* value;
    bool on;
  } flags[] = {{" TRUE ", true}, {"true", true}, {"1", false}, {"yes", false}, {"", false}};
  for (auto& f : flags) {
    SCOPED_TRACE(f.value);
    EXPECT_EQ(Read({{"TARVORP_CONN_CHECK_ENABLE", f.value}}).ConnCheckEnable, f.on);
    EXPECT_EQ(Read({{"TARVOCLOUD_AUDIT_MODE", f.value}}).AuditMode, f.on);
  }
  struct Level {
    const char* name;
    logging::Level want;
  } levels[] = {
      {"", logging::Level::kWarning}, {"verbose", logging::Level::kWarning}, {"DEBUG", logging::Level::kDebug}};
  for (auto& l : levels) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(InitLogs(Read({{"TVRSERVER_LOG_LEVEL", l.name}})).GetLevel(), l.want);
  }
}

TEST(TunnelConfig, LogFileInTheDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("tvrlog-" + core::NewUUID().substr(0, 8));
  std::filesystem::create_directories(dir);
  auto cfg = Read({{"TVRSERVER_LOG_DIR", dir.string()}, {"HOSTNAME", "h1"}});
  InitLogs(cfg).Warn("written");
  std::ifstream f(dir / "tvrserver-h1.log");
  std::string line;
  std::getline(f, line);
  EXPECT_NE(line.find("\"msg\":\"written\""), std::string::npos) << line;
  std::filesystem::remove_all(dir);
}

TEST(TunnelConfig, Validation) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* error;  // prefix; null: valid
  } cases[] = {
      {"no public address",
       {{"TARVORP_PUBLIC_ADDR", "  "}, {"TARVORP_TARVOCLOUD_ADDR", "c:8000"}},
       "publicAddr not specified"},
      {"no back end", {{"TARVORP_PUBLIC_ADDR", "t"}}, "cloud addr and jwtsecret not specified"},
      {"no back end, unsecured on purpose",
       {{"TARVORP_PUBLIC_ADDR", "t"}, {"TARVORP_UNSECURED_MODE", "true"}},
       nullptr},
      {"a secret alone", {{"TARVORP_PUBLIC_ADDR", "t"}, {"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "s"}}, nullptr},
      {"Redis unreachable",
       {{"TARVORP_PUBLIC_ADDR", "t"},
        {"TARVORP_TARVOCLOUD_ADDR", "c"},
        {"TARVORP_DOMAIN_CONN_REDIS_ADDR", "127.0.0.1:1"}},
       "unable to connect to redis"},
      {"agent port of words",
       {{"TARVORP_PUBLIC_ADDR", "t"}, {"TARVORP_UNSECURED_MODE", "true"}, {"TARVORP_AGENT_PORT", "http"}},
       "TARVORP_AGENT_PORT is not a port number"},
      {"internal port zero",
       {{"TARVORP_PUBLIC_ADDR", "t"}, {"TARVORP_UNSECURED_MODE", "true"}, {"TARVORP_INTERNAL_PORT", "0"}},
       "TARVORP_INTERNAL_PORT is not a port number"},
      {"public port beyond the range",
       {{"TARVORP_PUBLIC_ADDR", "t"}, {"TARVORP_UNSECURED_MODE", "true"}, {"TARVORP_PUBLIC_PORT", "65536"}},
       "TARVORP_PUBLIC_PORT is not a port number"},
      {"negative gRPC port",
       {{"TARVORP_PUBLIC_ADDR", "t"}, {"TARVORP_UNSECURED_MODE", "true"}, {"TARVORP_GRPC_PORT", "-1"}},
       "TARVORP_GRPC_PORT is not a port number"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Read(c.env);
    auto e = Validate(cfg);
    if (!c.error) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message().rfind(c.error, 0), 0u) << e.Message();
    }
  }
}

std::unique_ptr<Server> MakeServer(Config cfg) {
  cfg.TVRPublicHost = "t";
  cfg.UnsecuredMode = true;
  auto s = NewTVRServer(std::move(cfg));
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(TunnelServer, PublicRequestsServedIntoMemory) {
  auto s = MakeServer(Config{});
  http::Request r;
  r.url = *url::Parse("/tvr1/17_0/api/v1/about");
  auto resp = s->ServePublicRequest(r);
  // No agent holds the key.
  EXPECT_EQ(resp.status_code, 502);
  EXPECT_EQ(resp.status, "502 Bad Gateway");
  EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
  std::string want = "Proxy with key 17_0 not found";
  EXPECT_EQ(resp.content_length, static_cast<int64_t>(want.size()));
  std::string body(64, '\0');
  auto n = resp.body->Read(body.data(), body.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(body.substr(0, *n), want);
  http::Request about;
  about.url = *url::Parse("/api/v1/about");
  EXPECT_EQ(s->ServePublicRequest(about).status_code, 200);
}

// Every port is had before any is served: one that is taken is the error.
TEST(TunnelServer, RunFailsOnATakenPort) {
  auto taken = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string a = (*taken)->Addr();
  int port = std::stoi(a.substr(a.rfind(':') + 1));
  struct Case {
    const char* name;
    int agent, internal, pub, grpc;
    const char* error;
  } cases[] = {
      {"agent", port, 0, 0, 0, "Err listen :"},
      {"internal", 0, port, 0, 0, "address already in use"},
      {"gRPC", 0, 0, 0, port, "address already in use"},
      {"public", 0, 0, port, 0, "address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeServer(Config{});
    auto e = s->Run(c.agent, c.internal, c.pub, c.grpc);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
  }
}

TEST(TunnelServer, KeyWithoutCertificateFails) {
  Config cfg;
  cfg.TLSKey = "/nonexistent.key";
  auto s = MakeServer(cfg);
  auto e = s->RunAgentConnectionHandler("127.0.0.1:0");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("parse certificate"), std::string::npos) << e.Message();
}

TEST(TunnelServer, StopClosesTheAgentPortOnce) {
  auto s = MakeServer(Config{});
  auto l = mux::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto addr = (*l)->Addr();
  std::shared_ptr<mux::Listener> shared(std::move(*l));
  std::jthread loop([&] { s->RunAgentConnectionHandlerWithListener(shared); });
  // An accepted connection is counted before its hello.
  auto c = mux::DialTCP(addr);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 200 && s->metrics().Expose().find("\nconns_accepted_total 1\n") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(s->metrics().Expose().find("\nconns_accepted_total 1\n"), std::string::npos);
  s->StopAgentHandler();
  loop.join();
  EXPECT_FALSE(mux::DialTCP(addr).ok());
  s->StopAgentHandler();  // nothing more happens
}

TEST(TunnelServer, TLSAgentPort) {
  auto dir = std::filesystem::temp_directory_path() / ("tvrtls-" + core::NewUUID().substr(0, 8));
  std::filesystem::create_directories(dir);
  auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key + " -out " +
                    cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  Config cfg;
  cfg.TLSCert = cert;
  cfg.TLSKey = key;
  auto s = MakeServer(cfg);
  auto l = mux::ListenTLS("127.0.0.1:0", cert, key);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto addr = (*l)->Addr();
  std::shared_ptr<mux::Listener> shared(std::move(*l));
  std::jthread loop([&] { s->RunAgentConnectionHandlerWithListener(shared); });
  // A stock TLS client sends the hello; the tunnel answers with its first request.
  auto child = tctest::subprocess::Child::Start(
      {"/bin/sh", "-c",
       "(printf HelloFromTvrAgent; sleep 5) | openssl s_client -quiet -connect " + addr + " 2>/dev/null"});
  ASSERT_TRUE(child.ok());
  bool saw = false;
  for (int i = 0; i < 20 && !saw; i++) {
    auto line = (*child)->ReadLine(5 * core::Second);
    if (!line) break;
    saw = line->find("GET /_tarvocloud/domainInfo HTTP/1.1") != std::string::npos;
  }
  EXPECT_TRUE(saw);
  (*child)->Kill(SIGKILL);
  (void)(*child)->Wait(5 * core::Second);
  s->StopAgentHandler();
  loop.join();
  std::filesystem::remove_all(dir);
}

TEST(TunnelServer, AnAgentRegistersThroughThePortAndHearsTheShutdown) {
  auto s = MakeServer(Config{});
  auto l = mux::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto addr = (*l)->Addr();
  std::shared_ptr<mux::Listener> shared(std::move(*l));
  std::jthread loop([&] { s->RunAgentConnectionHandlerWithListener(shared); });
  testsupport::Agent a;
  model::DomainInfoMsg m;
  m.DomainID = "17";
  m.Version = "1.0.0";
  a.info_json = json::Marshal(m);
  a.Connect(addr, {"HelloFromTvrAgent"});
  // Without a back end every agent of domain 17 is kept as "conn17".
  EXPECT_TRUE(a.WaitMessage("Agent connected with key conn17"));
  EXPECT_NE(s->conns().GetConn("conn17"), nullptr);
  auto t = s->metrics().Expose();
  EXPECT_NE(t.find("bytes_total{op=\"read\"}"), std::string::npos);
  s->StopAgentHandler();
  EXPECT_TRUE(a.WaitMessage("server shutdown"));
  EXPECT_EQ(s->conns().GetConn("conn17"), nullptr);
  loop.join();
}

// A listener the test feeds: accepted connections and failures, in turn.
class FedListener : public mux::Listener {
 public:
  void Push(core::Result<std::unique_ptr<mux::ByteConn>> c) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(c));
    cv_.notify_all();
  }
  core::Result<std::unique_ptr<mux::ByteConn>> Accept() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return net::ErrClosed;
    accepts_++;
    auto c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  core::Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return nullptr;
  }
  std::string Addr() const override { return "fed"; }
  int Accepts() {
    std::lock_guard l(mu_);
    return accepts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Result<std::unique_ptr<mux::ByteConn>>> queue_;
  bool closed_ = false;
  int accepts_ = 0;
};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(TunnelServer, TheAgentPortOutlivesRunningOutOfDescriptors) {
  auto s = MakeServer(Config{});
  auto fed = std::make_shared<FedListener>();
  std::jthread loop([&] { s->RunAgentConnectionHandlerWithListener(fed); });
  for (int e : {EMFILE, ENFILE, EMFILE}) fed->Push(core::errors::New(net::ErrnoText(e)));
  // Then an agent: it is still taken and registered.
  auto real = *mux::ListenTCP("127.0.0.1:0");
  testsupport::Agent a;
  model::DomainInfoMsg m;
  m.DomainID = "17";
  m.Version = "1.0.0";
  a.info_json = json::Marshal(m);
  auto accepted = std::async(std::launch::async, [&] { return real->Accept(); });
  a.Connect(real->Addr(), {"HelloFromTvrAgent"});
  fed->Push(accepted.get());
  EXPECT_TRUE(a.WaitMessage("Agent connected with key conn17"));
  EXPECT_EQ(fed->Accepts(), 4);
  s->StopAgentHandler();
  loop.join();
}

TEST(TunnelServer, OnlySoManyAgentConnectionsAreAddedAtOnce) {
  Config cfg;
  cfg.AgentAddsAtOnce = 2;
  auto s = MakeServer(std::move(cfg));
  auto fed = std::make_shared<FedListener>();
  std::jthread loop([&] { s->RunAgentConnectionHandlerWithListener(fed); });
  // Five connections that never say hello.
  std::vector<std::unique_ptr<mux::ByteConn>> peers;
  for (int i = 0; i < 5; i++) {
    auto [mine, theirs] = mux::Pipe();
    peers.push_back(std::move(mine));
    fed->Push(std::move(theirs));
  }
  ASSERT_TRUE(WaitFor([&] { return fed->Accepts() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fed->Accepts(), 2) << "the others wait until an adding ends";
  // One gives up: its slot goes to the next.
  mux::CloseConn(*peers[0]);
  EXPECT_TRUE(WaitFor([&] { return fed->Accepts() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fed->Accepts(), 3);
  for (auto& p : peers) mux::CloseConn(*p);
  EXPECT_TRUE(WaitFor([&] { return s->metrics().Expose().find("\nconns_removed_total 5\n") != std::string::npos; }));
  s->StopAgentHandler();
  loop.join();
}

TEST(TunnelServer, IsDestroyedOnlyOnceItsAddsInFlightEnd) {
  auto s = MakeServer(Config{});
  auto fed = std::make_shared<FedListener>();
  std::jthread loop([&] { s->RunAgentConnectionHandlerWithListener(fed); });
  auto [mine, theirs] = mux::Pipe();
  fed->Push(std::move(theirs));
  ASSERT_TRUE(WaitFor([&] { return fed->Accepts() == 1; }));
  s->StopAgentHandler();
  loop.join();
  // The add of the silent connection still runs and refers to the server.
  std::atomic<bool> gone = false;
  std::jthread destroy([&] {
    s.reset();
    gone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(gone) << "destroyed under an add in flight";
  mux::CloseConn(*mine);
  destroy.join();
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
