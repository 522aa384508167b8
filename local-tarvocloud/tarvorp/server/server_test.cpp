#include "local-tarvocloud/tarvorp/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/lib/mux/testing/io_threads.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/agent/agent.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/conn_store.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/testing/scripted_agent.h"
#include "local-tarvocloud/tarvorp/server/testing/silent_store.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/config/config.h"
#include "platform/core/scope_exit.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/net/net.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/netns/netns.h"
#include "testing/silent/silent.h"
#include "testing/subprocess/subprocess.h"
#include "testing/tlscert/tlscert.h"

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
  EXPECT_EQ(dflt.SessionWindowBudget, int64_t{64} << 20);
  EXPECT_EQ(Read({{"TARVORP_SESSION_WINDOW_BUDGET", " 8388608"}}).SessionWindowBudget, 8388608);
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
      {"session window budget of words",
       {{"TARVORP_PUBLIC_ADDR", "t"}, {"TARVORP_UNSECURED_MODE", "true"}, {"TARVORP_SESSION_WINDOW_BUDGET", "64M"}},
       "TARVORP_SESSION_WINDOW_BUDGET is not a number of bytes"},
      {"session window budget of zero",
       {{"TARVORP_PUBLIC_ADDR", "t"}, {"TARVORP_UNSECURED_MODE", "true"}, {"TARVORP_SESSION_WINDOW_BUDGET", "0"}},
       "TARVORP_SESSION_WINDOW_BUDGET is not a number of bytes"},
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

// The agent port of s on a loopback port, its accept loop on the thread returned (addr empty
// when no port could be had).
std::jthread AcceptOnLoopback(Server& s, std::string& addr) {
  auto l = mux::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  if (!l.ok()) return {};
  addr = (*l)->Addr();
  std::shared_ptr<mux::Listener> shared(std::move(*l));
  return std::jthread([&s, shared] { s.RunAgentConnectionHandlerWithListener(shared); });
}

TEST(TunnelServer, StopClosesTheAgentPortOnce) {
  auto s = MakeServer(Config{});
  std::string addr;
  std::jthread loop = AcceptOnLoopback(*s, addr);
  ASSERT_FALSE(addr.empty());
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
  auto tc = tctest::tlscert::Certificate::Make(
      {.common_name = "localhost", .key = tctest::tlscert::Key::kRSA2048, .days = 1});
  ASSERT_TRUE(tc.ok()) << tc.error().Message();
  const std::string &cert = (*tc)->CertFile(), &key = (*tc)->KeyFile();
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
}

TEST(TunnelServer, AnAgentRegistersThroughThePortAndHearsTheShutdown) {
  auto s = MakeServer(Config{});
  std::string addr;
  std::jthread loop = AcceptOnLoopback(*s, addr);
  ASSERT_FALSE(addr.empty());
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
    calls_++;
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
  // Calls of Accept so far: the accept loop has dealt with a connection once it asks again.
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Result<std::unique_ptr<mux::ByteConn>>> queue_;
  bool closed_ = false;
  int calls_ = 0;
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

// A socket from a source address of the loopback network (127.0.0.0/8 is all this
// machine's), connected to port on 127.0.0.1; closed when dropped.
struct Raw {
  int fd = -1;
  Raw(const std::string& source, int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  Raw(const Raw&) = delete;
  void Send(std::string_view b) { EXPECT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Whether the tunnel has begun to describe this connection: its first frames came.
  bool Asked(int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // Whether the tunnel ended this connection by then; what it sent before is dropped.
  bool EndedBy(std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) return false;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }
};

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// An agent port (on all addresses unless told), with its accept loop, for the tests below.
struct Port {
  std::unique_ptr<Server> s;
  std::string addr;
  std::jthread loop;
  explicit Port(Config cfg) : Port(MakeServer(std::move(cfg))) {}
  explicit Port(std::unique_ptr<Server> server, const char* listen = ":0") : s(std::move(server)) {
    auto l = mux::ListenTCP(listen);
    EXPECT_TRUE(l.ok());
    addr = (*l)->Addr();
    std::shared_ptr<mux::Listener> shared(std::move(*l));
    loop = std::jthread([this, shared] { s->RunAgentConnectionHandlerWithListener(shared); });
  }
  ~Port() {
    s->StopAgentHandler();
    loop.join();
  }
};

// Connections that said hello and then nothing are being added until their description
// comes, at most so many at once and at most a share of them from one source address; the
// others wait until an adding ends.
TEST(TunnelServer, OnlySoManyAgentConnectionsAreAddedAtOnce) {
  Config cfg;
  cfg.AgentAddsAtOnce = 3;
  cfg.AgentAddsPerAddress = 2;
  Port port(std::move(cfg));
  int p = PortOf(port.addr);
  std::vector<std::unique_ptr<Raw>> a, b;
  for (int i = 0; i < 4; i++) a.push_back(std::make_unique<Raw>("127.0.0.2", p));
  for (int i = 0; i < 2; i++) b.push_back(std::make_unique<Raw>("127.0.0.3", p));
  auto asked = [](std::vector<std::unique_ptr<Raw>>& v, int ms) {
    int n = 0;
    for (auto& r : v) n += r->Asked(ms);
    return n;
  };
  for (auto& r : a) r->Send("HelloFromTvrAgent");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& r : b) r->Send("HelloFromTvrAgent");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Two of the first address, one of the second: all three slots.
  EXPECT_EQ(asked(a, 100), 2) << "one address's share";
  EXPECT_EQ(asked(b, 100), 1) << "the slot left";
  // An adding that ends frees its slot for the longest waiting of an address with room.
  for (auto& r : a)
    if (r->Asked(0)) {
      r.reset();
      break;
    }
  std::erase(a, nullptr);
  EXPECT_EQ(asked(a, 2000), 2) << "the next of the first address";
  EXPECT_EQ(asked(b, 100), 1);
  a.clear();
  b.clear();
  EXPECT_TRUE(
      WaitFor([&] { return port.s->metrics().Expose().find("\nconns_removed_total 6\n") != std::string::npos; }));
}

// An agent from 127.0.0.1 with a tunnel that it can reach, for the tests below: connects
// within limit, or says why not.
std::string AgentConnectsWithin(const Port& port, std::chrono::milliseconds limit) {
  agent::Config ac;
  ac.DomainID = "17";
  ac.AuthToken = "t";
  ac.DefaultPrivateURL = "127.0.0.1:1";
  ac.CloudURL = *url::Parse("http://127.0.0.1:1");
  auto a = agent::Agent::New(ac, logging::Logger());
  if (!a.ok()) return a.error().Message();
  std::promise<void> connected;
  (*a)->OnConnect = [&] { connected.set_value(); };
  auto conn = mux::DialTCP("127.0.0.1:" + std::to_string(PortOf(port.addr)));
  if (!conn.ok()) return conn.error().Message();
  auto serving = std::async(std::launch::async, [&, c = std::move(*conn)]() mutable {
    return (*a)->ServeInConnection(ctx::Context::Background(), std::move(c));
  });
  std::string why;
  if (connected.get_future().wait_for(limit) != std::future_status::ready) why = "not connected in time";
  (*a)->Disconnect("done");
  if (serving.wait_for(std::chrono::seconds(10)) != std::future_status::ready) why += "; still serving";
  return why;
}

// At the shipped limits, from 8 source addresses with the per-address share of the adding
// each: connections whose first bytes are not an agent's hello are ended at once and hold no
// slot, so an agent that comes meanwhile is added at once; connections that say nothing are
// ended at the hello's 5 s limit.
TEST(TunnelServer, WrongHellosEndAtOnceAndSilentOnesAtTheHelloLimit) {
  Config cfg;
  Port port(cfg);
  const int p = PortOf(port.addr);
  std::vector<std::unique_ptr<Raw>> wrong, silent;
  for (int a = 0; a < 8; a++)
    for (int i = 0; i < cfg.AgentAddsPerAddress; i++) {
      wrong.push_back(std::make_unique<Raw>("127.0.2." + std::to_string(10 + a), p));
      silent.push_back(std::make_unique<Raw>("127.0.3." + std::to_string(10 + a), p));
    }
  const auto began = std::chrono::steady_clock::now();
  // As many bytes as a hello, the first of them already no hello's, and then nothing.
  for (auto& r : wrong) r->Send("GET / HTTP/1.1\r\nH");
  int ended = 0;
  for (auto& r : wrong) ended += r->EndedBy(began + std::chrono::milliseconds(1500));
  EXPECT_EQ(ended, static_cast<int>(wrong.size())) << "wrong hellos ended within 1.5 s";
  EXPECT_EQ(AgentConnectsWithin(port, std::chrono::seconds(2)), "") << "an agent beside them";
  ended = 0;
  for (auto& r : silent) ended += !r->EndedBy(began + std::chrono::milliseconds(4000));
  EXPECT_EQ(ended, static_cast<int>(silent.size())) << "silent ones ended before the hello's limit";
  ended = 0;
  for (auto& r : silent) ended += r->EndedBy(began + std::chrono::milliseconds(8000));
  EXPECT_EQ(ended, static_cast<int>(silent.size())) << "silent ones ended by 8 s";
}

// Silent connections from an outside host hold no slot of the adding: their hellos are read
// on the loop within a limit, so 200 of them, renewed as fast as they like, keep no agent
// out.
TEST(TunnelServer, SilentConnectionsKeepNoAgentOut) {
  TC_OUTSIDE_PEER(peer);
  Port port{Config{}};
  std::vector<std::unique_ptr<net::Conn>> silent;
  for (int i = 0; i < 200; i++) {
    auto c = peer.Dial(peer.HostEnd(port.addr));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    silent.push_back(std::move(*c));
  }
  // Let the port take them all in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  agent::Config ac;
  ac.DomainID = "17";
  ac.AuthToken = "t";
  ac.DefaultPrivateURL = "127.0.0.1:1";
  ac.CloudURL = *url::Parse("http://127.0.0.1:1");
  auto a = agent::Agent::New(ac, logging::Logger());
  ASSERT_TRUE(a.ok());
  std::promise<void> connected;
  (*a)->OnConnect = [&] { connected.set_value(); };
  auto began = std::chrono::steady_clock::now();
  auto conn = mux::DialTCP("127.0.0.1:" + std::to_string(PortOf(port.addr)));
  ASSERT_TRUE(conn.ok());
  auto serving = std::async(std::launch::async, [&, c = std::move(*conn)]() mutable {
    return (*a)->ServeInConnection(ctx::Context::Background(), std::move(c));
  });
  auto got = connected.get_future().wait_for(std::chrono::seconds(2));
  EXPECT_EQ(got, std::future_status::ready) << "no agent connected within 2 s beside 200 silent connections";
  RecordProperty(
      "connect_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()));
  (*a)->Disconnect("done");
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  silent.clear();
}

// Below the ephemeral range: a port the system hands out may be some outgoing connection's by
// the time the tunnel binds it.
int FreePort() { return tctest::subprocess::FreePort(); }

// The listening socket of this process on port, or -1.
int ListeningSocket(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening) continue;
    int got = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (got == port) return fd;
  }
  return -1;
}

// The internal and gRPC ports are the tunnel's as much as the public one: losing either
// ends Run with its error (and so the program, which exits on it), the public port closed.
TEST(TunnelServer, LosingTheInternalOrGRPCPortStopsTheTunnel) {
  for (const char* lose : {"internal port", "gRPC port"}) {
    SCOPED_TRACE(lose);
    auto s = MakeServer(Config{});
    int agent = FreePort(), internal = FreePort(), pub = FreePort(), grpc = FreePort();
    auto run = std::async(std::launch::async, [&] { return s->Run(agent, internal, pub, grpc); });
    int port = std::string(lose) == "internal port" ? internal : grpc;
    ASSERT_TRUE(WaitFor([&] { return ListeningSocket(port) >= 0 && ListeningSocket(pub) >= 0; }));
    // As if the socket were taken away: accepting on it fails from now on.
    ASSERT_EQ(::shutdown(ListeningSocket(port), SHUT_RDWR), 0);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the tunnel went on";
    auto e = run.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().rfind(std::string(lose) + " stopped serving", 0), 0u) << e.Message();
    EXPECT_LT(ListeningSocket(pub), 0) << "the public port still listens";
  }
}

// A probe of the self-monitoring that is greeted at once (or, for a cloud that never answers,
// not at all) and holds its connection until it is let go, as a tunnel agent does.
struct HeldProbes {
  bool greeted = true;
  std::atomic<int> running{0}, ended{0};
  class Probe : public ProbeAgent {
   public:
    explicit Probe(std::shared_ptr<HeldProbes> p) : p_(std::move(p)) {}
    core::Error RunConnectionToServerOnce(const ctx::Context& c, std::function<void()> on_connect) override {
      p_->running++;
      if (p_->greeted) on_connect();
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return gone_ || c.Done(); });
      p_->ended++;
      return nullptr;
    }
    void Disconnect(const std::string&) override {
      std::lock_guard l(mu_);
      gone_ = true;
      cv_.notify_all();
    }
    void Clean() override {}

   private:
    std::shared_ptr<HeldProbes> p_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool gone_ = false;
  };
};

// The monitoring that Run starts reads the server's parts: a server destroyed while a probe
// runs has ended it by the time its destructor returns, and does not wait out the probe's own
// limit (30 s) for it, greeted or not.
class MonitoringAtTheEnd : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Probes, MonitoringAtTheEnd, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Greeted" : "NeverGreeted"; });

TEST_P(MonitoringAtTheEnd, ADestroyedServerLeavesNoMonitoringRunning) {
  auto probes = std::make_shared<HeldProbes>();
  probes->greeted = GetParam();
  Config cfg;
  cfg.TVRPublicHost = "t";
  cfg.UnsecuredMode = true;
  cfg.MonDomainAuthToken =
      "eyJhbGciOiJIUzI1NiJ9." + local_tarvocloud::util::Base64URLEncode(R"({"DomainID":42,"exp":1})") + ".c2ln";
  auto backend = NewBackendClient(cfg.TarvoCloudAddr, cfg.JWTSecret, cfg.DeviceTokenSecret, cfg.UnsecuredMode);
  ASSERT_TRUE(backend.ok());
  auto registry = InitMetrics();
  ASSERT_TRUE(registry.ok());
  auto queue = NewQueue(cfg.Log, cfg.QueueURL, cfg.StanClusterID, cfg.DockerID);
  auto s = std::make_unique<Server>(cfg, *backend, NewInMemoryConnStore(), queue, *registry,
                                    [probes](const ProbeAgentConfig&, const logging::Logger&) {
                                      return std::make_unique<HeldProbes::Probe>(probes);
                                    });
  int agent = FreePort(), internal = FreePort(), pub = FreePort(), grpc = FreePort();
  auto run = std::async(std::launch::async, [&] { return s->Run(agent, internal, pub, grpc); });
  // The first probe comes one monitoring period (5 seconds) after the start.
  for (int i = 0; i < 3000 && probes->running.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(probes->running.load(), 0) << "no probe started";
  ASSERT_TRUE(WaitFor([&] { return ListeningSocket(internal) >= 0; }));
  ASSERT_EQ(::shutdown(ListeningSocket(internal), SHUT_RDWR), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (void)run.get();
  auto gone = std::async(std::launch::async, [&] { s.reset(); });
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop waited out the probe";
  EXPECT_EQ(probes->ended.load(), probes->running.load()) << "a probe outlived its server";
}

// An agent's connection that, once frozen, reads nothing more from the tunnel, as a hung
// process would: the tunnel's bytes pile up unread and nothing comes back.
class Freezing : public mux::ByteConn {
 public:
  Freezing(std::unique_ptr<mux::ByteConn> c, std::shared_ptr<std::atomic<bool>> frozen)
      : c_(std::move(c)), frozen_(std::move(frozen)) {}
  mux::Strand& strand() override { return c_->strand(); }
  void ReadSome(char* p, size_t n, Done done) override {
    if (*frozen_) {
      parked_ = std::move(done);  // until the connection is closed
      return;
    }
    c_->ReadSome(p, n, std::move(done));
  }
  void Write(std::vector<std::string_view> bufs, Done done) override { c_->Write(std::move(bufs), std::move(done)); }
  void Close() override {
    c_->Close();
    if (auto d = std::move(parked_)) c_->strand().Post([d = std::move(d)] { d(mux::ErrEOF, 0); });
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<mux::ByteConn> c_;
  std::shared_ptr<std::atomic<bool>> frozen_;
  Done parked_;
};

// Agents that never answer the stop message, in each way an agent can fail to, hold the
// stop for the one limit of all of them together, not for each agent's own exchange limit
// in turn; the agents that do answer are each told.
TEST(TunnelServer, StopIsNotHeldByAgentsThatNeverAnswer) {
  Port port(MakeServer(Config{}), "127.0.0.1:0");
  auto& s = port.s;
  const std::string& addr = port.addr;
  enum class Kind { kAnswers, kHearsButNeverAnswers, kTakesNoStream, kReadsNothing };
  struct Case {
    const char* domain;
    Kind kind;
  } cases[] = {
      {"17", Kind::kAnswers},       {"18", Kind::kHearsButNeverAnswers},
      {"19", Kind::kTakesNoStream}, {"20", Kind::kReadsNothing},
      {"21", Kind::kAnswers},
  };
  std::vector<std::unique_ptr<testsupport::Agent>> agents;
  std::vector<std::shared_ptr<std::atomic<bool>>> frozen;
  for (auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto a = std::make_unique<testsupport::Agent>();
    model::DomainInfoMsg m;
    m.DomainID = c.domain;
    m.Version = "1.0.0";
    a->info_json = json::Marshal(m);
    auto f = std::make_shared<std::atomic<bool>>(false);
    a->wrap = [f](std::unique_ptr<mux::ByteConn> bc) -> std::unique_ptr<mux::ByteConn> {
      return std::make_unique<Freezing>(std::move(bc), f);
    };
    a->Connect(addr, {"HelloFromTvrAgent"});
    // Without a back end every agent of domain d is kept as "conn" and d.
    ASSERT_TRUE(a->WaitMessage(std::string("Agent connected with key conn") + c.domain));
    agents.push_back(std::move(a));
    frozen.push_back(f);
  }
  ASSERT_EQ(s->conns().GetAllConns().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    switch (cases[i].kind) {
      case Kind::kAnswers:
        break;
      case Kind::kHearsButNeverAnswers:
        agents[i]->Mute();
        break;
      case Kind::kTakesNoStream:
        agents[i]->StopAccepting();
        break;
      case Kind::kReadsNothing:
        *frozen[i] = true;
        break;
    }
  }
  auto start = std::chrono::steady_clock::now();
  s->StopAgentHandler();
  auto took = std::chrono::steady_clock::now() - start;
  // The limit is 10 s for all of them; the margin is for a loaded machine. Told one after
  // another, each silent agent would hold the stop for its own exchange limit of 30 s.
  EXPECT_LT(took, std::chrono::seconds(25))
      << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].domain);
    if (cases[i].kind == Kind::kAnswers || cases[i].kind == Kind::kHearsButNeverAnswers) {
      EXPECT_TRUE(agents[i]->WaitMessage("server shutdown"));
    }
    EXPECT_EQ(s->conns().GetConn(std::string("conn") + cases[i].domain), nullptr);
  }
  EXPECT_NE(s->metrics().Expose().find("\nconns_removed_total 5\n"), std::string::npos);
}

// The domains' online and offline events, in the order published.
class EventLog : public Queue {
 public:
  core::Error PublishDomainWentOnline(const ctx::Context&, const model::DomainInfoMsg& info) override {
    return Add("online " + info.DomainID);
  }
  core::Error PublishDomainWentOffline(const ctx::Context&, const model::DomainInfoMsg& info) override {
    return Add("offline " + info.DomainID);
  }
  core::Error PublishAuditMessage(const model::AuditMessage&) override { return nullptr; }
  core::Error Disconnect() override { return nullptr; }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  core::Error Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    return nullptr;
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A server of the stop tests, over the store and the event log (and the metrics, when given)
// they look into afterwards; without a back end given, every agent is accepted.
std::unique_ptr<Server> MakeWatchedServer(Config cfg, std::shared_ptr<ConnStore> store,
                                          std::shared_ptr<EventLog> events,
                                          std::shared_ptr<Registry> registry = nullptr,
                                          std::shared_ptr<BackendClient> backend = nullptr) {
  cfg.TVRPublicHost = "t";
  cfg.UnsecuredMode = true;
  if (!backend) {
    auto unsecured = NewBackendClient("", "", "", true);
    EXPECT_TRUE(unsecured.ok());
    backend = *unsecured;
  }
  if (!registry) {
    auto r = InitMetrics();
    EXPECT_TRUE(r.ok());
    registry = *r;
  }
  return std::make_unique<Server>(std::move(cfg), std::move(backend), std::move(store), std::move(events),
                                  std::move(registry));
}

void ExpectNoRecordsLeft(ConnStore& store) {
  auto records = store.GetAllConnectionInfos(ctx::Context::Background());
  ASSERT_TRUE(records.ok());
  EXPECT_TRUE(!*records || (*records)->empty()) << (*records)->size() << " records left in the store";
}

// Stops s once agent a's adding waits (waiting() holds), then lets it go (release()), and checks
// what the stop owes the adding it ended: the stop and the server's destruction within 9 s
// (under the stop's one limit), the agent told "server shutdown" and closed, never connected,
// its connection counted removed, nothing published, and nothing stored (in store, when it
// can be read).
void ExpectTheStopEndsTheAdding(std::unique_ptr<Server> s, testsupport::Agent& a, const std::function<bool()>& waiting,
                                const std::function<void()>& release, Registry& registry, ConnStore* store,
                                EventLog& events) {
  std::string addr;
  std::jthread loop = AcceptOnLoopback(*s, addr);
  ASSERT_FALSE(addr.empty());
  a.Connect(addr, {"HelloFromTvrAgent"});
  ASSERT_TRUE(WaitFor(waiting)) << "the adding never came to its wait";
  auto start = std::chrono::steady_clock::now();
  s->StopAgentHandler();
  loop.join();
  s.reset();
  auto took = std::chrono::steady_clock::now() - start;
  release();
  EXPECT_LT(took, std::chrono::seconds(9))
      << "the stop and the destruction took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  EXPECT_TRUE(a.WaitMessage("server shutdown"));
  EXPECT_TRUE(a.WaitClosed(10 * core::Second)) << "the agent's connection is still open";
  for (auto& m : a.Messages()) EXPECT_EQ(m.find("Agent connected"), std::string::npos) << m;
  auto t = registry.Expose();
  EXPECT_NE(t.find("\nconns_removed_total 1\n"), std::string::npos);
  EXPECT_NE(t.find("\nconnected_agents 0\n"), std::string::npos);
  if (store) ExpectNoRecordsLeft(*store);
  EXPECT_TRUE(events.Events().empty());
}

// An agent's self-description for domain.
std::string Described(const char* domain) {
  model::DomainInfoMsg m;
  m.DomainID = domain;
  m.Version = "1.0.0";
  return json::Marshal(m);
}

// A store whose saving waits until let go, as one that does not answer would, wrapped
// around the one kept.
class HeldStore : public ConnStore {
 public:
  explicit HeldStore(std::shared_ptr<ConnStore> s) : s_(std::move(s)) {}
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Saving() {
    std::lock_guard l(mu_);
    return saving_;
  }
  core::Error DeleteConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return s_->DeleteConnectionInfo(cx, c);
  }
  core::Error DeleteSavedConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return s_->DeleteSavedConnectionInfo(cx, c);
  }
  core::Error ExtendConnectionInfoTTL(const ctx::Context& cx, const StoredConn& c) override {
    return s_->ExtendConnectionInfoTTL(cx, c);
  }
  core::Result<DomainConnections> GetAllConnectionInfos(const ctx::Context& cx) override {
    return s_->GetAllConnectionInfos(cx);
  }
  core::Result<DomainConnections> GetConnectionInfosByIDs(const ctx::Context& cx, const std::vector<std::string>& ids,
                                                          bool sortByErrorTime) override {
    return s_->GetConnectionInfosByIDs(cx, ids, sortByErrorTime);
  }
  core::Error MarkConnInfoAsError(const ctx::Context& cx, const StoredConn& c) override {
    return s_->MarkConnInfoAsError(cx, c);
  }
  // The context is not heeded: a store whose call cannot be cut short.
  core::Error SaveConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    {
      std::unique_lock l(mu_);
      saving_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    return s_->SaveConnectionInfo(cx, c);
  }

 private:
  std::shared_ptr<ConnStore> s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool saving_ = false, released_ = false;
};

// The server is not destroyed under an adding still in flight, which refers to it: here one
// whose store does not answer, a call the stop does not cut short.
TEST(TunnelServer, IsDestroyedOnlyOnceItsAddsInFlightEnd) {
  auto store = std::make_shared<HeldStore>(NewInMemoryConnStore());
  core::ScopeExit release([&] { store->Release(); });
  auto s = MakeWatchedServer(Config{}, store, std::make_shared<EventLog>());
  std::string addr;
  std::jthread loop = AcceptOnLoopback(*s, addr);
  ASSERT_FALSE(addr.empty());
  testsupport::Agent a;
  a.info_json = Described("17");
  a.Connect(addr, {"HelloFromTvrAgent"});
  ASSERT_TRUE(WaitFor([&] { return store->Saving(); })) << "the adding never came to the store";
  s->StopAgentHandler();
  loop.join();
  std::atomic<bool> gone = false;
  std::jthread destroy([&] {
    s.reset();
    gone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(gone) << "destroyed under an add in flight";
  store->Release();
  destroy.join();
  EXPECT_TRUE(gone);
}

// An agent whose adding is under way when the stop begins (its self-description held back
// until the stop is waiting on the agents it told) is refused once its adding completes:
// told "server shutdown", never "Agent connected", and closed; nothing of it is left live,
// stored, counted as connected or published, and the stop is not held by it.
TEST(TunnelServer, AnAddingThatCompletesAfterTheStopBeganIsRefused) {
  Config cfg;
  cfg.TvrserverConnectedAgentsMetric = true;
  auto store = NewInMemoryConnStore();
  auto events = std::make_shared<EventLog>();
  Port port(MakeWatchedServer(cfg, store, events), "127.0.0.1:0");
  auto& s = port.s;
  const std::string& addr = port.addr;
  s->UpdateSendDomainWentOnlineMsgDelay(core::Millisecond);
  // Registered and online before the stop; it hears the stop but never answers, so the
  // stop waits for it to its limit.
  testsupport::Agent live;
  live.info_json = Described("17");
  live.Connect(addr, {"HelloFromTvrAgent"});
  // Without a back end every agent of domain d is kept as "conn" and d.
  ASSERT_TRUE(live.WaitMessage("Agent connected with key conn17"));
  ASSERT_TRUE(WaitFor([&] {
    auto ev = events->Events();
    return std::count(ev.begin(), ev.end(), "online 17") == 1;
  }));
  live.Mute();
  std::atomic<bool> asked = false, released = false;
  testsupport::Agent late;
  late.info_json = Described("18");
  late.before_description = [&] {
    asked = true;
    for (int i = 0; i < 3000 && !released; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  late.Connect(addr, {"HelloFromTvrAgent"});
  ASSERT_TRUE(WaitFor([&] { return asked.load(); })) << "the late agent was never asked for its description";
  auto start = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [&] {
    s->StopAgentHandler();
    return std::chrono::steady_clock::now() - start;
  });
  // The live agent is told once the stop has taken its snapshot.
  EXPECT_TRUE(live.WaitMessage("server shutdown"));
  released = true;
  EXPECT_TRUE(late.WaitMessage("server shutdown")) << "the late agent was not told of the stop";
  EXPECT_TRUE(late.WaitClosed(10 * core::Second)) << "the late agent's connection is still open";
  auto took = stop.get();
  // The limit is 10 s; the margin is for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(25))
      << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (auto& m : late.Messages()) EXPECT_EQ(m.find("Agent connected"), std::string::npos) << m;
  // Both are counted out once the late one's adding has ended.
  EXPECT_TRUE(WaitFor([&] { return s->metrics().Expose().find("\nconns_removed_total 2\n") != std::string::npos; }));
  EXPECT_TRUE(s->conns().GetAllConns().empty());
  EXPECT_TRUE(s->conns().GetConn("conn18") == nullptr) << "the late agent is live";
  ExpectNoRecordsLeft(*store);
  auto t = s->metrics().Expose();
  EXPECT_NE(t.find("\nconnected_agents 0\n"), std::string::npos);
  EXPECT_NE(t.find("\nconnected_agents_total 0\n"), std::string::npos);
  EXPECT_EQ(t.find("domain_id=\"18\""), std::string::npos) << "the late domain was counted";
  auto ev = events->Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "offline 17"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "online 18"), 0);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "offline 18"), 0);
}

// The tunnel's log lines, kept. A line holding both texts of a hold waits (20 s at most)
// until the hold is let go, by the test or by a line holding both texts of its end: so a
// test stops a thread at a step it logs until another thread has logged another.
class HeldLog : public logging::Sink {
 public:
  core::Error Write(std::string_view line) override {
    std::unique_lock l(mu_);
    lines_.emplace_back(line);
    for (auto& h : holds_)
      if (Has(line, h->until)) h->released = true;
    cv_.notify_all();
    for (auto& h : holds_) {
      if (h->released || !Has(line, h->what)) continue;
      if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return h->released; })) overdue_ = true;
    }
    return nullptr;
  }
  using Texts = std::pair<std::string, std::string>;
  // From now on; `until` empty: only Release lets it go.
  size_t Hold(Texts what, Texts until = {}) {
    std::lock_guard l(mu_);
    holds_.push_back(std::make_unique<H>(H{std::move(what), std::move(until)}));
    return holds_.size() - 1;
  }
  void Release(size_t i) {
    std::lock_guard l(mu_);
    holds_[i]->released = true;
    cv_.notify_all();
  }
  bool WaitLine(const Texts& t) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return Has(line, t); });
    });
  }
  bool Logged(const std::string& text) {
    std::lock_guard l(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  // Whether a hold ran out of time: the thread it held went on unordered.
  bool Overdue() {
    std::lock_guard l(mu_);
    return overdue_;
  }

 private:
  struct H {
    Texts what, until;
    bool released = false;
  };
  static bool Has(std::string_view line, const Texts& t) {
    return !t.first.empty() && line.find(t.first) != std::string_view::npos &&
           line.find(t.second) != std::string_view::npos;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::unique_ptr<H>> holds_;
  bool overdue_ = false;
};

// Per domain: at most one online and one offline event, the online one never alone and
// never after the offline one.
void ExpectPairedEvents(const std::vector<std::string>& ev, const std::string& domain) {
  SCOPED_TRACE("domain " + domain + ", events " + ::testing::PrintToString(ev));
  auto on = std::find(ev.begin(), ev.end(), "online " + domain) - ev.begin();
  auto off = std::find(ev.begin(), ev.end(), "offline " + domain) - ev.begin();
  EXPECT_LE(std::count(ev.begin(), ev.end(), "online " + domain), 1);
  EXPECT_LE(std::count(ev.begin(), ev.end(), "offline " + domain), 1);
  if (on != std::ssize(ev)) {
    EXPECT_NE(off, std::ssize(ev)) << "online with no offline event";
    EXPECT_LT(on, off) << "offline before online";
  }
}

// A registered connection that the stop removes before its adding's last step: the adding
// reports the stop, and the connection owes no offline event, so the stop does not wait
// for one and nothing is left pending; its events stay paired (here: none).
TEST(TunnelServer, AConnectionRemovedByTheStopBeforeItsAddingEndedOwesNoOfflineEvent) {
  auto log = std::make_shared<HeldLog>();
  Config cfg;
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs = {logging::Output{log, logging::NewJSONFormatter()}};
  cfg.Log = logging::Logger(o);
  auto store = NewInMemoryConnStore();
  auto events = std::make_shared<EventLog>();
  testsupport::Agent early, held;
  auto s = MakeWatchedServer(cfg, store, events);
  s->UpdateSendDomainWentOnlineMsgDelay(core::Millisecond);
  auto l = mux::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Each adding on a thread of its own, so that the test knows when it has ended.
  auto add = [&](testsupport::Agent& a, const char* domain) {
    a.info_json = Described(domain);
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    a.Connect((*l)->Addr(), {"HelloFromTvrAgent"});
    auto c = std::make_shared<core::Result<std::unique_ptr<mux::ByteConn>>>(accepted.get());
    EXPECT_TRUE(c->ok());
    return std::async(std::launch::async,
                      [&s, c, domain] { return s->AddConn(std::move(**c), std::string("add-") + domain); });
  };
  // Without a back end every agent of domain d is kept as "conn" and d; the stop removes
  // them in the order of their keys.
  auto e = add(early, "18").get();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  ASSERT_TRUE(WaitFor([&] {
    auto ev = events->Events();
    return std::count(ev.begin(), ev.end(), "online 18") == 1;
  }));
  // The held agent's adding stops right after its "Agent connected" message, until the
  // stop has removed it; the stop then stops at the early one's removal until the held
  // adding has ended, so that it waits for the offline events with that adding over.
  log->Hold({"\"msg\":\"message to agent sent\"", "\"key\":\"conn17\""},
            {"\"msg\":\"Removed connection from pool\"", "\"key\":\"conn17\""});
  size_t stopHeld = log->Hold({"\"msg\":\"Removed connection from pool\"", "\"key\":\"conn18\""});
  auto adding = add(held, "17");
  ASSERT_TRUE(held.WaitMessage("Agent connected with key conn17"));
  ASSERT_TRUE(log->WaitLine({"\"msg\":\"message to agent sent\"", "\"key\":\"conn17\""}));
  auto stop = std::async(std::launch::async, [&] { s->StopAgentHandler(); });
  ASSERT_EQ(adding.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = adding.get();
  log->Release(stopHeld);
  stop.get();
  EXPECT_FALSE(log->Overdue()) << "a held step ran out of time";
  EXPECT_FALSE(r.ok()) << "the adding reported a connection that the stop had removed";
  EXPECT_TRUE(held.WaitMessage("server shutdown"));
  EXPECT_TRUE(early.WaitMessage("server shutdown"));
  EXPECT_FALSE(log->Logged("offline events still pending at stop")) << "the stop waited for an offline event";
  EXPECT_TRUE(s->conns().WaitOfflineEvents(core::Duration(0))) << "an offline event is still counted pending";
  EXPECT_TRUE(s->conns().GetAllConns().empty());
  ExpectNoRecordsLeft(*store);
  auto t = s->metrics().Expose();
  EXPECT_NE(t.find("\nconnected_agents 0\n"), std::string::npos);
  EXPECT_NE(t.find("\nconns_removed_total 2\n"), std::string::npos);
  // Whatever the online timer of the held one would have done meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto ev = events->Events();
  ExpectPairedEvents(ev, "17");
  ExpectPairedEvents(ev, "18");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "offline 18"), 1);
}

// An online event that is still being published when the stop removes its connection goes
// out before the connection's offline event, never after it.
TEST(TunnelServer, AnOnlineEventUnderWayAtTheStopPrecedesTheOfflineOne) {
  // The online events wait at a gate (20 s at most) that the test opens.
  class Gated : public EventLog {
   public:
    core::Error PublishDomainWentOnline(const ctx::Context& c, const model::DomainInfoMsg& info) override {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(20), [&] { return open_; });
      l.unlock();
      return EventLog::PublishDomainWentOnline(c, info);
    }
    bool WaitEntered() {
      std::unique_lock l(mu_);
      return cv_.wait_for(l, std::chrono::seconds(10), [&] { return entered_; });
    }
    void Open() {
      std::lock_guard l(mu_);
      open_ = true;
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
  };
  auto events = std::make_shared<Gated>();
  testsupport::Agent a;
  a.info_json = Described("17");
  auto s = MakeWatchedServer(Config{}, NewInMemoryConnStore(), events);
  s->UpdateSendDomainWentOnlineMsgDelay(core::Millisecond);
  std::string addr;
  std::jthread loop = AcceptOnLoopback(*s, addr);
  ASSERT_FALSE(addr.empty());
  a.Connect(addr, {"HelloFromTvrAgent"});
  ASSERT_TRUE(a.WaitMessage("Agent connected with key conn17"));
  ASSERT_TRUE(events->WaitEntered()) << "no online event was begun";
  auto stop = std::async(std::launch::async, [&] { s->StopAgentHandler(); });
  EXPECT_TRUE(a.WaitMessage("server shutdown"));
  // Time for an offline event to overtake the online one, were it free to.
  for (int i = 0; i < 100; i++) {
    auto ev = events->Events();
    if (std::count(ev.begin(), ev.end(), "offline 17")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  events->Open();
  stop.get();
  auto ev = events->Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "online 17"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "offline 17"), 1);
  ExpectPairedEvents(ev, "17");
  loop.join();
}

// An agent that never sends its self-description is ended by the stop with the live ones:
// told "server shutdown" and closed, with nothing stored, counted or published; neither the
// stop nor the server's destruction waits for its adding's limit of 30 s.
TEST(TunnelServer, TheStopEndsAnAddingThatWaitsForItsSelfDescription) {
  auto store = NewInMemoryConnStore();
  auto events = std::make_shared<EventLog>();
  auto registry = InitMetrics();
  ASSERT_TRUE(registry.ok());
  std::atomic<bool> asked = false, released = false;
  testsupport::Agent a;
  a.info_json = Described("17");
  a.before_description = [&] {
    asked = true;
    for (int i = 0; i < 6000 && !released; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // The stop's one limit is 10 s; the adding's own is 30 s.
  ExpectTheStopEndsTheAdding(
      MakeWatchedServer(Config{}, store, events, *registry), a, [&] { return asked.load(); }, [&] { released = true; },
      **registry, store.get(), *events);
}

// An agent whose adding waits for a back end that does not answer its check is ended by the
// stop: the check is cut short, the agent told "server shutdown" and closed, nothing stored,
// counted or published; neither the stop nor the server's destruction waits for the back
// end (here 30 s, the client's own limit being 60 s).
TEST(TunnelServer, TheStopEndsAnAddingThatWaitsForTheBackEndsCheck) {
  std::atomic<bool> released = false;
  tctest::fakehttp::Server cloud;
  std::atomic<int> checks = 0;
  cloud.AnswerWith([&](const tctest::fakehttp::Seen&) -> tctest::fakehttp::Reply {
    checks++;
    for (int i = 0; i < 3000 && !released; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {.body = R"({"resultObject":{"key":"17_0","auth_error":""}})"};
  });
  // Before the fake back end goes, its answer is let go.
  core::ScopeExit release([&] { released = true; });
  auto backend = NewBackendClient(cloud.Addr(), "s", "d", false);
  ASSERT_TRUE(backend.ok());
  auto store = NewInMemoryConnStore();
  auto events = std::make_shared<EventLog>();
  auto registry = InitMetrics();
  ASSERT_TRUE(registry.ok());
  testsupport::Agent a;
  model::DomainInfoMsg m;
  m.DomainID = "17";
  m.Version = "1.0.0";
  m.SignToken = "sign-1";
  a.info_json = json::Marshal(m);
  // The stop's one limit is 10 s, and this agent answers at once.
  ExpectTheStopEndsTheAdding(
      MakeWatchedServer(Config{}, store, events, *registry, *backend), a, [&] { return checks.load() == 1; },
      [&] { released = true; }, **registry, store.get(), *events);
  EXPECT_EQ(checks.load(), 1);
}

// An agent whose adding waits for a store that does not answer its save (a Redis that takes
// connections and never replies, the pool's own limit here 30 s) is ended by the stop: the
// save is cut short, the agent told "server shutdown" and closed, nothing counted or
// published, and the removal of a record the save may have written is still asked for, on
// another connection; neither the stop nor the server's destruction waits for the store.
TEST(TunnelServer, TheStopEndsAnAddingThatWaitsForTheStoresSave) {
  tctest::silent::Server store;
  auto records = testsupport::SilentRedisStore(store);
  ASSERT_TRUE(records);
  auto events = std::make_shared<EventLog>();
  auto registry = InitMetrics();
  ASSERT_TRUE(registry.ok());
  testsupport::Agent a;
  a.info_json = Described("17");
  // What the silent store holds cannot be read; the connections it took tell what was asked.
  ExpectTheStopEndsTheAdding(
      MakeWatchedServer(Config{}, records, events, *registry), a, [&] { return store.SentBy("SET") == 1; },
      [&] { store.CloseAll(); }, **registry, nullptr, *events);
  EXPECT_EQ(store.SentBy("tvrDomain:17:"), 2) << store.Received().size() << " connections";
}

// A store that answers its saves, and once held never answers a removal: each waits for its
// context's end (at most 20 s, so a run without a limit still ends).
class RemovalsHeld : public ConnStore {
 public:
  explicit RemovalsHeld(std::shared_ptr<ConnStore> in) : in_(std::move(in)) {}
  core::Error DeleteConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    if (held) {
      asked++;
      for (int i = 0; i < 2000 && !cx.Done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return cx.Err() ? cx.Err() : core::errors::New("held");
    }
    return in_->DeleteConnectionInfo(cx, c);
  }
  core::Error DeleteSavedConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return in_->DeleteSavedConnectionInfo(cx, c);
  }
  core::Error ExtendConnectionInfoTTL(const ctx::Context& cx, const StoredConn& c) override {
    return in_->ExtendConnectionInfoTTL(cx, c);
  }
  core::Result<DomainConnections> GetAllConnectionInfos(const ctx::Context& cx) override {
    return in_->GetAllConnectionInfos(cx);
  }
  core::Result<DomainConnections> GetConnectionInfosByIDs(const ctx::Context& cx, const std::vector<std::string>& ids,
                                                          bool sortByErrorTime) override {
    return in_->GetConnectionInfosByIDs(cx, ids, sortByErrorTime);
  }
  core::Error MarkConnInfoAsError(const ctx::Context& cx, const StoredConn& c) override {
    return in_->MarkConnInfoAsError(cx, c);
  }
  core::Error SaveConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return in_->SaveConnectionInfo(cx, c);
  }
  std::atomic<bool> held = false;
  std::atomic<int> asked = 0;

 private:
  std::shared_ptr<ConnStore> in_;
};

// Registered agents whose records the store no longer removes (a Redis that stopped
// answering): the stop asks for every removal, and all of them together hold the stop and the
// destruction no longer than one limit. One after another, each would wait for the store's own.
TEST(TunnelServer, AStoreThatStopsAnsweringHoldsTheStopOnce) {
  auto store = std::make_shared<RemovalsHeld>(NewInMemoryConnStore());
  auto events = std::make_shared<EventLog>();
  auto s = MakeWatchedServer(Config{}, store, events);
  std::string addr;
  std::jthread loop = AcceptOnLoopback(*s, addr);
  ASSERT_FALSE(addr.empty());
  const char* domains[] = {"17", "18", "19"};
  std::vector<std::unique_ptr<testsupport::Agent>> agents;
  for (const char* d : domains) {
    auto a = std::make_unique<testsupport::Agent>();
    a->info_json = Described(d);
    a->Connect(addr, {"HelloFromTvrAgent"});
    ASSERT_TRUE(a->WaitMessage(std::string("Agent connected with key conn") + d));
    agents.push_back(std::move(a));
  }
  store->held = true;
  auto start = std::chrono::steady_clock::now();
  s->StopAgentHandler();
  loop.join();
  s.reset();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(store->asked.load(), static_cast<int>(std::size(domains)));
  // Its limit is a second for all of them; the margin is for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(15))
      << "the stop and the destruction took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  for (auto& a : agents) EXPECT_TRUE(a->WaitMessage("server shutdown"));
}

// Connections whose hello is still coming are ended by the stop, not waited for to the end
// of their limit (5 s): the stop and the destruction end at once, each connection closed and
// counted out.
TEST(TunnelServer, TheStopEndsHellosBeingRead) {
  auto store = NewInMemoryConnStore();
  auto events = std::make_shared<EventLog>();
  auto registry = InitMetrics();
  ASSERT_TRUE(registry.ok());
  auto s = MakeWatchedServer(Config{}, store, events, *registry);
  std::string addr;
  std::jthread loop = AcceptOnLoopback(*s, addr);
  ASSERT_FALSE(addr.empty());
  int port = PortOf(addr);
  Raw silent("127.0.0.1", port), half("127.0.0.2", port);
  half.Send("HelloFrom");
  ASSERT_TRUE(WaitFor([&] { return (*registry)->Expose().find("\nconns_accepted_total 2\n") != std::string::npos; }))
      << (*registry)->Expose();
  auto start = std::chrono::steady_clock::now();
  s->StopAgentHandler();
  loop.join();
  s.reset();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2))
      << "the stop and the destruction took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  EXPECT_TRUE(silent.EndedBy(soon));
  EXPECT_TRUE(half.EndedBy(soon));
  EXPECT_NE((*registry)->Expose().find("\nconns_removed_total 2\n"), std::string::npos) << (*registry)->Expose();
  ExpectNoRecordsLeft(*store);
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
