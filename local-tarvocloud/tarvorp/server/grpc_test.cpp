#include "local-tarvocloud/tarvorp/server/grpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "local-tarvocloud/tarvorp/server/testing/bodies.h"
#include "local-tarvocloud/tarvorp/server/testing/paced_site.h"
#include "local-tarvocloud/tarvorp/server/testing/tunnel_fixture.h"
#include "platform/core/scope_exit.h"
#include "platform/http/budget.h"
#include "platform/http/server.h"
#include "platform/http/shares.h"
#include "platform/http2/http2.h"
#include "platform/net/net.h"
#include "testing/edge/h2.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

using testsupport::Access;
using testsupport::BodyCase;
using testsupport::Device;
using testsupport::ProcessThreads;
using testsupport::Relay;
using Flood = testsupport::SilentFlood;
namespace h2 = tctest::edge::h2;

TEST(GRPCPort, ChecksThenForwardsWithTheOnSiteCredentials) {
  Relay r;
  httptest::Server port(
      NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry, NewAuthChecker(r.backend, logging::Logger())));
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::string site_uri, site_auth;
    std::string method = "POST";
  } cases[] = {
      {"no authority", "/pkg.Svc/Call", {}, 502, "Incorrect authority ", "", ""},
      {"another server's name",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr2"}},
       502,
       "Incorrect authority tvr2",
       "",
       ""},
      {"unknown key",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "nokey"}},
       502,
       "Proxy with key nokey not found",
       "",
       ""},
      {"no token",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"device token",
       "/pkg.Svc/Call?x=1",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       200,
       "site /pkg.Svc/Call",
       "/pkg.Svc/Call?x=1",
       ""},
      {"access token",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"Authorization", "Bearer " + Access(7)}},
       200,
       "site /pkg.Svc/Call",
       "/pkg.Svc/Call",
       "Bearer domtok"},
      {"the agent's own routes",
       "/_tarvocloud/domainInfo",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the agent's own routes, dot segments",
       "/pkg/../_tarvocloud/agentMessage",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the agent's own routes, escaped",
       "/%5Ftarvocloud%2FdomainInfo",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the cloud-client API, escaped dot segments",
       "/pkg/%2e%2e/api/v1/%63c/x",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the cloud-client API",
       "/api/v1/cc/x",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"static resource without a token",
       "/x/y/app.js",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Request-Id", "rid-1"}},
       200,
       "site /x/y/app.js",
       "/x/y/app.js",
       "",
       "GET"},
      {"a call to a static path needs a token",
       "/x/y/app.js",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"a blocked user's access token, its domain list kept",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"Authorization", "Bearer " + Access(9)}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"a blocked user's device token",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17, 9)}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
  };
  // User 9 is let in once, so its domain list is kept; then its account is blocked.
  ASSERT_EQ(r.Do("POST", "/pkg.Svc/Call",
                 {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"Authorization", "Bearer " + Access(9)}},
                 "", &port)
                .status,
            200);
  r.blocked_user = 9;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = r.Seen();
    auto got = r.Do(c.method, c.path, c.headers, "", &port);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    if (c.site_uri.empty()) {
      EXPECT_EQ(r.Seen(), before);
      continue;
    }
    auto s = r.Last();
    EXPECT_EQ(s.uri, c.site_uri);
    EXPECT_EQ(s.header.Get("Authorization"), c.site_auth);
    for (const char* h : {"X-Cloud-Authority", "X-Cloud-Connkey", "X-Cloud-Auth"}) EXPECT_FALSE(s.header.Has(h)) << h;
    if (c.headers.count("X-Request-Id"))
      EXPECT_EQ(s.header.Get("X-Request-Id"), "rid-1");
    else
      EXPECT_EQ(s.header.Get("X-Request-Id").size(), 20u);  // a new id
  }
}

// Over HTTP/2 the call waits for the installation's head with its reply parked: the reply that
// follows is the installation's, body, trailers and all, and a call the agent never answers is
// answered 502.
TEST(GRPCPort, AnHTTP2CallIsRelayedWholeOnceItsHeadCame) {
  Relay r;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  std::string addr = port.Addr();
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string reply;
    std::map<std::string, std::string> trailer;
  } cases[] = {
      {"a call", "/pkg.Svc/Call", "", 200, "site /pkg.Svc/Call", {}},
      {"a call with a body", "/echo", "hello", 200, "echo 5 hello", {}},
      {"a reply with trailers", "/trailers", "", 200, "reply", {{"Grpc-Status", "0"}, {"Grpc-Message", "fine"}}},
      {"refused by the checks", "/_tarvocloud/domainInfo", "", 403, "Forbidden", {}},
      {"the agent gone before the head", "/drop/head", "", 502, "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = *http::Request::New("POST", "http://" + addr + c.path, c.body);
    req.header.Set("Content-Type", "application/grpc");
    req.header.Set("X-Cloud-Authority", "tvr1");
    req.header.Set("X-Cloud-Connkey", "17_0");
    req.header.Set("X-Cloud-Auth", Device(17));
    auto resp = h2.RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, c.status);
    auto body = io::ReadAll(*(*resp)->body);
    EXPECT_EQ(body.ok() ? *body : body.error().Message(), c.reply);
    EXPECT_EQ((*resp)->trailer.map().size(), c.trailer.size());
    for (auto& [k, v] : c.trailer) EXPECT_EQ((*resp)->trailer.Get(k), v) << k;
  }
}

// An agent that goes away mid-reply: the caller's stream is reset, not ended.
TEST(GRPCPort, AReplyCutOffByTheAgentResetsTheStream) {
  Relay r;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  std::string addr = port.Addr();
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto req = *http::Request::New("POST", "http://" + addr + "/cut/agent", "");
  req.header.Set("X-Cloud-Authority", "tvr1");
  req.header.Set("X-Cloud-Connkey", "17_0");
  req.header.Set("X-Cloud-Auth", Device(17));
  auto resp = h2.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 200);
  auto body = io::ReadAll(*(*resp)->body);
  EXPECT_FALSE(body.ok()) << "the reply ended as if whole: " << *body;
}

// Every agent's NBL connection is an HTTP/2 client over a stream of its session: once open it
// waits for the agent holding no thread, so many agents that each made a call and stay
// connected cost the process no more threads than a few do.
TEST(GRPCPort, AgentsWithAnOpenNBLConnectionHoldNoThread) {
  constexpr int kAgents = 50, kFirst = 5;
  Relay r;
  // One key an agent, in the order they register (the first has its own already).
  std::vector<std::string> keys;
  for (int i = 0; i < kAgents; i++) keys.push_back("17_" + std::to_string(i));
  r.keys = keys;
  for (int i = 1; i < kAgents; i++) r.AddAgent();
  if (HasFatalFailure()) return;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  std::string addr = port.Addr();
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  const std::string token = Device(17);
  auto call = [&](int agent) {
    SCOPED_TRACE(keys[agent]);
    auto req = *http::Request::New("POST", "http://" + addr + "/pkg.Svc/Call", "");
    req.header.Set("Content-Type", "application/grpc");
    req.header.Set("X-Cloud-Authority", "tvr1");
    req.header.Set("X-Cloud-Connkey", keys[agent]);
    req.header.Set("X-Cloud-Auth", token);
    auto resp = h2.RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    auto body = io::ReadAll(*(*resp)->body);
    EXPECT_EQ(body.ok() ? *body : body.error().Message(), "site /pkg.Svc/Call");
  };
  // The first calls start what every call shares (the pools' threads among them).
  for (int i = 0; i < kFirst; i++) call(i);
  if (HasFatalFailure()) return;
  const size_t threads_before = ProcessThreads();
  for (int i = kFirst; i < kAgents; i++) call(i);
  if (HasFatalFailure()) return;
  for (auto& k : keys) {
    auto c = r.svc->GetConn(k);
    ASSERT_TRUE(c) << k;
    EXPECT_EQ(c->nblTr->NumConns(), 1u) << k << ": every agent's NBL connection stays open";
  }
  // A pool thread a call started may linger a while before it leaves.
  constexpr size_t kSlack = 16;
  size_t threads = ProcessThreads();
  for (int i = 0; i < 300 && threads > threads_before + kSlack; i++) {
    core::SleepFor(50 * core::Millisecond);
    threads = ProcessThreads();
  }
  EXPECT_LE(threads, threads_before + kSlack)
      << "before: " << threads_before << ", with " << kAgents - kFirst << " more NBL connections open";
}

// The call as it went to the agent is logged, its on-site authorization masked: over HTTP/1.1
// and over HTTP/2, whose call waits for its head parked.
TEST(GRPCPort, AFailedCallLogsTheOutgoingRequestMasked) {
  for (bool over_h2 : {false, true}) {
    SCOPED_TRACE(over_h2 ? "HTTP/2" : "HTTP/1.1");
    auto sink = std::make_shared<logging::MemorySink>();
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink, logging::NewJSONFormatter()});
    Relay r(false, 5 * core::Minute, logging::Logger(o));
    httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                   NewAuthChecker(r.backend, logging::Logger()))));
    const std::string target = "/drop/head?authToken=" + testsupport::Access(7);
    int status = 0;
    if (over_h2) {
      std::string addr = port.Addr();
      http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
      auto req = *http::Request::New("POST", "http://" + addr + target, "");
      req.header.Set("X-Cloud-Authority", "tvr1");
      req.header.Set("X-Cloud-Connkey", "17_0");
      auto resp = h2.RoundTrip(req);
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      status = (*resp)->status_code;
    } else {
      status = r.Do("POST", target, {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}}, "", &port).status;
    }
    EXPECT_EQ(status, 502);
    std::string line;
    for (auto& l : sink->Lines())
      if (l.find("failed proxying") != std::string::npos) line = l;
    ASSERT_FALSE(line.empty()) << sink->Text();
    EXPECT_NE(line.find("POST /drop/head"), std::string::npos) << line;
    EXPECT_NE(line.find("Authorization: ***"), std::string::npos)
        << "the on-site authorization the director set: " << line;
    EXPECT_EQ(line.find("domtok"), std::string::npos) << line;
    EXPECT_EQ(line.find(testsupport::Access(7)), std::string::npos) << line;
    EXPECT_EQ(line.find("X-Cloud-Authority"), std::string::npos) << "the request as it went out: " << line;
    // At error level on the tunnel's own logger, the dump its only field.
    EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"dump\":"), std::string::npos) << line;
    for (const char* key : {"error", "connId", "xRequestId", "domainId", "key", "logTag"})
      EXPECT_EQ(line.find(std::string("\"") + key + "\":"), std::string::npos) << key << " in " << line;
  }
}

// A call's HEADERS block for the silent installation's domain agent 17_5, from client ip behind
// the loopback proxy.
std::string CallHeaders(const std::string& token, const std::string& ip) {
  return h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") + h2::Literal(":path", "/pkg.Svc/Call") +
         h2::Literal(":authority", "tunnel") + h2::Literal("content-type", "application/grpc") +
         h2::Literal("te", "trailers") + h2::Literal("x-cloud-authority", "tvr1") +
         h2::Literal("x-cloud-connkey", "17_5") + h2::Literal("x-cloud-auth", token) + h2::Literal("x-real-ip", ip);
}

// A call from another client to the live installation 17_0 is answered.
void ExpectProbeAnswered(const std::string& addr, const std::string& token) {
  http2::Transport probe([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto req = *http::Request::New("POST", "http://" + addr + "/pkg.Svc/Call", "");
  req.header.Set("Content-Type", "application/grpc");
  req.header.Set("X-Cloud-Authority", "tvr1");
  req.header.Set("X-Cloud-Connkey", "17_0");
  req.header.Set("X-Cloud-Auth", token);
  req.header.Set("X-Real-Ip", "198.51.100.200");
  auto resp = probe.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 200);
  auto body = io::ReadAll(*(*resp)->body);
  EXPECT_EQ(body.ok() ? *body : body.error().Message(), "site /pkg.Svc/Call");
}

// The flood's clients over HTTP/2: one connection each, past its handshake.
void DialClients(const std::string& addr, std::vector<std::unique_ptr<h2::Peer>>& peers) {
  for (int c = 0; c < Flood::kClients; c++) {
    auto p = h2::Peer::Dial(addr);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_TRUE((*p)->Handshake().ok());
    peers.push_back(std::move(*p));
  }
}

// One round of the flood over HTTP/2: each client's calls sent to sent + kRound - 1, header
// blocks that end their streams, sent at once on its connection.
void SendCalls(std::vector<std::unique_ptr<h2::Peer>>& peers, const std::string& token, int sent) {
  for (int c = 0; c < Flood::kClients; c++) {
    std::string frames;
    for (int i = sent; i < sent + Flood::kRound; i++) {
      std::string block = CallHeaders(token, Flood::IP(c));
      frames +=
          h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, static_cast<uint32_t>(2 * i + 1), block);
    }
    ASSERT_FALSE(peers[c]->Send(frames));
  }
}

// Calls to an installation that takes them and never answers, more than the handler pool and
// than each client's share of it, hold none of its threads: a call from another client to a
// live installation is answered meanwhile, and the process's threads stay as they were.
TEST(GRPCPort, CallsToASilentInstallationLeaveThePoolFree) {
  Relay r;
  testsupport::Agent silent;
  r.AddSilentAgent(silent);
  if (HasFatalFailure()) return;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  ASSERT_GT(size_t{Flood::kClients * Flood::kCalls}, http::HandlerThreadsMax());
  ASSERT_GT(size_t{Flood::kCalls}, http::ClientShares::Process().Handlers());
  const size_t threads_before = ProcessThreads();
  const std::string token = Device(17);
  std::vector<std::unique_ptr<h2::Peer>> peers;
  DialClients(port.Addr(), peers);
  if (HasFatalFailure()) return;
  // The calls go in rounds well within each client's share of the pool, a round once the last
  // one's checks are done, so none is refused for running its checks beside too many of its own.
  // Each is from an outside client behind the loopback proxy, whose handlers the pool runs.
  Flood flood;
  const bool under_way = flood.Rounds([&](int sent) { SendCalls(peers, token, sent); });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(under_way) << "calls whose handlers still run or that ended: every call is to wait for its answer; "
                         << flood.why;
  EXPECT_EQ(flood.Open(), size_t{Flood::kClients * Flood::kCalls});

  ExpectProbeAnswered(port.Addr(), token);

  // None waits for the installation.
  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  for (auto& p : peers) p->Close();
}

// Calls over HTTP/1.1 to an installation that takes them and never answers, more than the
// handler pool and than each client's share of it, each with the body that framed_body frames
// (its framing fields, the blank line and the body): the calls wait parked, holding no thread of
// the pool, a call (with a body) from another client is answered meanwhile, and the process's
// threads stay as they were.
void SilentHTTP1Calls(const std::string& framed_body) {
  Relay r;
  testsupport::Agent silent;
  r.AddSilentAgent(silent);
  if (::testing::Test::HasFatalFailure()) return;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  ASSERT_GT(size_t{Flood::kClients * Flood::kCalls}, http::HandlerThreadsMax());
  ASSERT_GT(size_t{Flood::kCalls}, http::ClientShares::Process().Handlers());
  const size_t threads_before = ProcessThreads();
  const std::string token = Device(17);
  // One connection a call, each from an outside client behind the loopback proxy, in rounds
  // well within each client's share, a round once the last one's checks are done: every call
  // counted as proxied (from its checks on) and no handler running, so none is between taking
  // its request's place and its handler's.
  Flood flood;
  const bool under_way = flood.Send(
      port.Addr(),
      [&](int c, int) {
        return "POST /pkg.Svc/Call HTTP/1.1\r\nHost: tunnel\r\nContent-Type: application/grpc\r\n"
               "X-Cloud-Authority: tvr1\r\nX-Cloud-Connkey: 17_5\r\nX-Cloud-Auth: " +
               token + "\r\nX-Real-Ip: " + Flood::IP(c) + "\r\n" + framed_body;
      },
      [&](size_t each) {
        return r.registry->Expose().find("public_requests_inflight " + std::to_string(Flood::kClients * each) + "\n") !=
               std::string::npos;
      });
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(under_way) << "calls whose handlers still run or that ended: every call is to wait for its answer; "
                         << flood.why;
  EXPECT_EQ(flood.Open(), size_t{Flood::kClients * Flood::kCalls});

  auto probe = r.Do("POST", "/echo",
                    {{"X-Cloud-Authority", "tvr1"},
                     {"X-Cloud-Connkey", "17_0"},
                     {"X-Cloud-Auth", token},
                     {"X-Real-Ip", "198.51.100.200"}},
                    "hello", &port);
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "echo 5 hello");

  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  // The callers going away end their calls: their places in the shares go back.
  EXPECT_TRUE(flood.EndAll());
}

// The same over HTTP/1.1, on the same port, each call with a body the server had whole in
// memory.
TEST(GRPCPort, HTTP1CallsToASilentInstallationLeaveThePoolFree) { SilentHTTP1Calls("Content-Length: 5\r\n\r\nhello"); }

// The same with chunked bodies, which the server reads whole into its file first: they go on
// with the parked calls from there.
TEST(GRPCPort, HTTP1CallsWithChunkedBodiesToASilentInstallationLeaveThePoolFree) {
  SilentHTTP1Calls("Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
}

// The same with bodies past what the server reads ahead in memory, spilled whole to its file;
// once the calls and the installation are gone, so is what their files held.
TEST(GRPCPort, HTTP1CallsWithSpilledBodiesToASilentInstallationLeaveThePoolFree) {
  const size_t size = (size_t{1} << 20) + 1;
  SilentHTTP1Calls("Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x'));
  int64_t held = http::BodyBudget::Spill().Held();
  for (int i = 0; i < 400 && held != 0; i++) {
    core::SleepFor(50 * core::Millisecond);
    held = http::BodyBudget::Spill().Held();
  }
  EXPECT_EQ(held, 0);
}

// A reply body that never brings a byte, pulled by its server's loop: the installation answers
// the head and then nothing, holding no thread of its own either.
class NeverBody : public io::Reader {
 public:
  core::Result<size_t> Read(char*, size_t) override { return io::ErrNotReady; }
  bool Wakes() override { return true; }
  core::Result<size_t> ReadOrWake(char*, size_t, std::function<void()>) override { return io::ErrNotReady; }
};

// The inflight calls the registry shows.
std::string Inflight(const Registry& reg) {
  std::string t = reg.Expose();
  constexpr std::string_view kLine = "\npublic_requests_inflight ";
  auto at = t.find(kLine);
  if (at == std::string::npos) return "none";
  at += kLine.size();
  return t.substr(at, t.find('\n', at) - at);
}

// Calls whose installation answers the head and then nothing, more than the handler pool and
// than each client's share of it, hold none of its threads once their heads went out: a call
// from another client is answered meanwhile, the process's threads stay as they were, and each
// call is counted as served until its caller ends it.
TEST(GRPCPort, CallsWhoseBodyNeverComesLeaveThePoolFree) {
  Relay r;
  // The second agent of the domain, 17_5: its installation answers every call's head at once.
  testsupport::Agent heads;
  heads.site = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/grpc");
    w.WriteHeader(200);
    std::unique_ptr<io::Reader> never = std::make_unique<NeverBody>();
    ASSERT_TRUE(w.PullFrom(never, -1));
  });
  r.AddSecondAgent(heads, "conn-heads");
  if (HasFatalFailure()) return;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  ASSERT_GT(size_t{Flood::kClients * Flood::kCalls}, http::HandlerThreadsMax());
  ASSERT_GT(size_t{Flood::kCalls}, http::ClientShares::Process().Handlers());
  const size_t threads_before = ProcessThreads();
  const std::string token = Device(17);
  std::vector<std::unique_ptr<h2::Peer>> peers;
  DialClients(port.Addr(), peers);
  if (HasFatalFailure()) return;
  // In rounds within each client's share, as for the silent installation; a round once every
  // call of the last one has its head, and the handlers that wrote them have returned.
  std::vector<int> heads_of(Flood::kClients, 0);
  Flood flood;
  const bool under_way = flood.Rounds([&](int sent) {
    SendCalls(peers, token, sent);
    if (::testing::Test::HasFatalFailure()) return;
    bool all_heads = true;
    std::string why;
    for (int c = 0; c < Flood::kClients; c++) {
      auto f = peers[c]->Until(
          [&](const h2::Frame& f) {
            if (f.type == h2::kRstStream) return true;
            if (f.type == h2::kHeaders && f.stream % 2 == 1) heads_of[c]++;
            return heads_of[c] == sent + Flood::kRound;
          },
          20 * core::Second);
      if (!f.ok() || f->type == h2::kRstStream) {
        all_heads = false;
        why = "client " + std::to_string(c) + " after " + std::to_string(heads_of[c]) +
              " heads: " + (f.ok() ? "reset, code " + std::to_string(f->ErrorCode()) : f.error().Message());
      }
    }
    ASSERT_TRUE(all_heads) << "a call got no head, or was refused: every call is to have its head; " << why;
  });
  if (HasFatalFailure()) return;
  // No handler runs for them, and each is still the call of its client and counted as served.
  EXPECT_TRUE(under_way) << "calls whose handlers still run once their heads went out, or that ended: " << flood.why;
  EXPECT_EQ(Inflight(*r.registry), std::to_string(Flood::kClients * Flood::kCalls));

  ExpectProbeAnswered(port.Addr(), token);

  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);

  // The callers leave: their calls end, and are counted so.
  for (auto& p : peers) p->Close();
  std::string inflight = Inflight(*r.registry);
  for (int i = 0; i < 400 && inflight != "0"; i++) {
    core::SleepFor(50 * core::Millisecond);
    inflight = Inflight(*r.registry);
  }
  EXPECT_EQ(inflight, "0");
}

// Calls whose installation answers the head at once and then a message every 200 ms, holding
// the reply open until the test lets it end, more than the handler pool, and callers that read
// none of it meanwhile: once the heads went out no call holds a thread of the pool while its
// messages stream, a call from another client is answered meanwhile, the process's threads stay
// as they were, and each reply arrives byte for byte, over HTTP/2 with its status in its trailer.
class SlowCallReplies : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(GRPCPort, SlowCallReplies, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HTTP2" : "HTTP1"; });

TEST_P(SlowCallReplies, HoldNoThreadWhileTheyStream) {
  const bool over_h2 = GetParam();
  testsupport::PacedRelay pr;
  auto& site = pr.site;
  auto& r = pr.r;
  if (HasFatalFailure()) return;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  const std::string addr = port.Addr();
  const std::string token = Device(17);
  // What every call shares is started first (the pools' threads among them).
  ExpectProbeAnswered(addr, token);
  if (HasFatalFailure()) return;
  const size_t threads_before = ProcessThreads();
  const size_t calls = Flood::kClients * Flood::kCalls;
  ASSERT_GT(calls, http::HandlerThreadsMax());
  auto path = [](int c, int i) { return "/pkg.Svc/Stream/" + std::to_string(c) + "/" + std::to_string(i); };

  // Over HTTP/2 one client for each outside client, each call of it back once its head came;
  // over HTTP/1.1 a connection a call, in rounds within each client's share.
  std::vector<std::unique_ptr<http2::Transport>> clients;
  std::map<std::string, std::unique_ptr<http::Response>> replies;
  testsupport::PacedCallers callers;
  if (over_h2) {
    for (int c = 0; c < Flood::kClients; c++)
      clients.push_back(std::make_unique<http2::Transport>([addr]() { return net::Dial(addr, 5 * core::Second); }));
    for (int i = 0; i < Flood::kCalls; i++) {
      for (int c = 0; c < Flood::kClients; c++) {
        auto req = *http::Request::New("POST", "http://" + addr + path(c, i), "hello");
        req.header.Set("Content-Type", "application/grpc");
        req.header.Set("Te", "trailers");
        req.header.Set("X-Cloud-Authority", "tvr1");
        req.header.Set("X-Cloud-Connkey", "17_5");
        req.header.Set("X-Cloud-Auth", token);
        req.header.Set("X-Real-Ip", Flood::IP(c));
        auto resp = clients[c]->RoundTrip(req);
        ASSERT_TRUE(resp.ok()) << path(c, i) << ": " << resp.error().Message();
        ASSERT_EQ((*resp)->status_code, 200) << path(c, i);
        replies[path(c, i)] = std::move(*resp);
      }
    }
  } else {
    callers.Send(addr, site, [&](int c, int i) {
      return std::pair{path(c, i), "POST " + path(c, i) +
                                       " HTTP/1.1\r\nHost: tunnel\r\nConnection: close\r\n"
                                       "Content-Type: application/grpc\r\nX-Cloud-Authority: tvr1\r\n"
                                       "X-Cloud-Connkey: 17_5\r\nX-Cloud-Auth: " +
                                       token + "\r\nX-Real-Ip: " + Flood::IP(c) + "\r\nContent-Length: 5\r\n\r\nhello"};
    });
    if (HasFatalFailure()) return;
  }
  // Every reply under way: a few messages of each taken by the installation's server, so
  // relayed through the tunnel as far as the caller's windows and buffers let them.
  int taken = 0;
  for (int i = 0; i < 500 && (taken = site.Taken(calls)) < 3; i++) core::SleepFor(20 * core::Millisecond);
  ASSERT_GE(taken, 3) << "replies begun: " << site.Replies() << " of " << calls;
  EXPECT_EQ(Inflight(*r.registry), std::to_string(calls)) << "every call is served until its reply ends";
  ExpectProbeAnswered(addr, token);
  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  // And they still stream: another tick's messages are taken.
  const int later = taken;
  for (int i = 0; i < 500 && (taken = site.Taken(calls)) == later; i++) core::SleepFor(20 * core::Millisecond);
  EXPECT_GT(taken, later) << "the replies stopped streaming";

  site.Release();
  if (over_h2) {
    for (auto& [p, resp] : replies) {
      SCOPED_TRACE(p);
      auto body = io::ReadAll(*resp->body);
      ASSERT_TRUE(body.ok()) << body.error().Message();
      const std::string sent = site.Sent(p);
      EXPECT_EQ(body->size(), sent.size());
      EXPECT_TRUE(*body == sent) << "the reply differs from what the installation sent";
      EXPECT_EQ(resp->trailer.Get("Grpc-Status"), "0");
      EXPECT_EQ(resp->trailer.Get("Grpc-Message"), "done");
      if (HasFailure()) break;
    }
  } else {
    callers.ExpectAsSent(site);
  }
  for (int i = 0; i < 400 && Inflight(*r.registry) != "0"; i++) core::SleepFor(20 * core::Millisecond);
  EXPECT_EQ(Inflight(*r.registry), "0");
}

// What the kernel says of the server's end of connections to port: its timers among them.
std::string ServerSockets(const std::string& port) {
  std::string out;
  std::string cmd = "ss -tnoH state established '( sport = :" + port + " )' 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A caller that vanished without a word (a dropped network, a machine switched off) is found
// by TCP keep-alive, however quiet its call was.
TEST(GRPCPort, ItsConnectionsKeepTCPAlive) {
  Relay r;
  auto l = ListenGRPC("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::string addr = (*l)->Addr();
  http::Server srv(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                            NewAuthChecker(r.backend, logging::Logger()))));
  std::jthread serve([&] { (void)srv.Serve(std::move(*l)); });
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto req = *http::Request::New("POST", "http://" + addr + "/pkg.Svc/Call", "");
  auto resp = h2.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 502);  // no authority: the call still kept its connection open
  // The kernel shows one timer a socket: the keep-alive one once what was sent is acknowledged.
  std::string sockets;
  for (int i = 0; i < 100; i++) {
    sockets = ServerSockets(addr.substr(addr.rfind(':') + 1));
    if (sockets.find("timer:(keepalive") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(sockets.find("timer:(keepalive"), std::string::npos) << sockets;
  (void)srv.Close();
}

// The frames an HTTP/2 client sends on an installation's stream, read in turn.
struct FramesOn {
  lib::mux::Stream& s;
  std::string in;
  size_t off = h2::kPreface.size();
  // The next frame that matches, read until one does or the stream ends; nullopt when none did
  // within a bound far short of the relay's idle limit.
  std::optional<h2::Frame> Next(const std::function<bool(const h2::Frame&)>& match) {
    s.SetReadDeadline(core::Now().Add(20 * core::Second));
    char buf[4096];
    for (;;) {
      while (in.size() >= off + 9) {
        const auto* b = reinterpret_cast<const unsigned char*>(in.data() + off);
        const size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
        if (in.size() < off + 9 + len) break;
        h2::Frame f;
        f.type = b[3];
        f.flags = b[4];
        f.stream = ((uint32_t{b[5]} & 0x7f) << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8];
        f.payload = in.substr(off + 9, len);
        off += 9 + len;
        if (match(f)) return f;
      }
      auto n = s.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return std::nullopt;
      in.append(buf, *n);
    }
  }
};

// A caller that resets its call (its body still coming) while it waits parked on an installation
// that took it and never answers ends the call there too: the installation is told the stream was cancelled then, not
// when the relay's idle limit passes, and the call is counted as proxied no more.
TEST(GRPCPort, ACallerThatResetsItsCallEndsItWithASilentInstallation) {
  Relay r;
  testsupport::Agent silent;
  r.AddSilentAgent(silent);
  if (HasFatalFailure()) return;
  silent.HoldStreams();
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  const std::string ip = "198.51.100.78";
  auto p = h2::Peer::Dial(port.Addr());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE((*p)->Handshake().ok());
  ASSERT_FALSE((*p)->SendHeaders(1, CallHeaders(Device(17), ip), false));
  ASSERT_FALSE((*p)->SendFrame(h2::kData, 0, 1, std::string("\0\0\0\0\x05hello", 10)));
  auto& shares = http::ClientShares::Process();
  auto inflight = [&](int n) {
    return r.registry->Expose().find("public_requests_inflight " + std::to_string(n) + "\n") != std::string::npos;
  };
  std::vector<std::unique_ptr<lib::mux::Stream>> held;
  for (int i = 0; i < 500 && (held.empty() || shares.HandlersOf(ip) != 0 || shares.RequestsOf(ip) != 1 || !inflight(1));
       i++) {
    for (auto& s : silent.TakeHeld()) held.push_back(std::move(s));
    if (held.empty()) core::SleepFor(20 * core::Millisecond);
  }
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(shares.RequestsOf(ip), size_t{1});
  ASSERT_TRUE(inflight(1));
  FramesOn frames{*held[0]};
  auto call = frames.Next([](const h2::Frame& f) { return f.type == h2::kHeaders; });
  ASSERT_TRUE(call) << "the call never reached the installation";

  const std::string cancel("\0\0\0\x08", 4);
  ASSERT_FALSE((*p)->SendFrame(h2::kRstStream, 0, 1, cancel));
  auto reset = frames.Next([&](const h2::Frame& f) { return f.type == h2::kRstStream && f.stream == call->stream; });
  EXPECT_TRUE(reset) << "the installation was never told the call ended";
  for (int i = 0; i < 400 && (shares.RequestsOf(ip) != 0 || !inflight(0)); i++) core::SleepFor(20 * core::Millisecond);
  EXPECT_EQ(shares.RequestsOf(ip), size_t{0});
  EXPECT_TRUE(inflight(0)) << r.registry->Expose();
  (*p)->Close();
}

// A gRPC call's request body: the start of a message (its prefix says 10 bytes, 5 come), then
// nothing until the test lets go.
class StalledMessage : public io::Reader {
 public:
  core::Result<size_t> Read(char* p, size_t n) override {
    if (off_ < kStart.size()) {
      const size_t k = std::min(n, kStart.size() - off_);
      std::memcpy(p, kStart.data() + off_, k);
      off_ += k;
      return k;
    }
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(90), [&] { return released_; });
    return core::errors::New("the caller gave up");
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  static constexpr std::string_view kStart{"\0\0\0\0\x0ahello", 10};

 private:
  size_t off_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A gRPC call whose request body stalls while the installation waits for the rest of it, at the
// port's shipped limits: the port answers 408 once the body falls below its floor on the rate,
// the reply parked meanwhile. A gRPC client sees a failed call: a head of 408 that ends the
// stream, with no gRPC status in its head or trailers that it could take as OK, no body, and no
// second head after it (the relay's own answer to the call it then gives up goes nowhere); the
// installation is told the call ended, and the call is counted proxied no more. One caller
// speaks frames by hand, the other is an HTTP/2 client with its own view of the reply.
TEST(GRPCPort, ACallWhoseBodyStallsIsAFailedCallForItsClient) {
  testsupport::SilentRelay sr;
  auto& r = sr.r;
  if (HasFatalFailure()) return;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  const std::string addr = port.Addr(), token = Device(17);
  const std::string framed_ip = "198.51.100.81", client_ip = "198.51.100.82";
  auto& shares = http::ClientShares::Process();
  auto inflight = [&](int n) {
    return r.registry->Expose().find("public_requests_inflight " + std::to_string(n) + "\n") != std::string::npos;
  };

  auto p = h2::Peer::Dial(addr);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto& peer = **p;
  ASSERT_TRUE(peer.Handshake().ok());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(peer.SendHeaders(1, CallHeaders(token, framed_ip), false));
  ASSERT_FALSE(peer.SendFrame(h2::kData, 0, 1, StalledMessage::kStart));

  http2::Transport client([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto body = std::make_unique<StalledMessage>();
  auto* stalled = body.get();
  core::ScopeExit release([stalled] { stalled->Release(); });
  auto req =
      *http::Request::New(ctx::Context::Background(), "POST", "http://" + addr + "/pkg.Svc/Call", std::move(body), -1);
  req.header.Set("Content-Type", "application/grpc");
  req.header.Set("Te", "trailers");
  req.header.Set("X-Cloud-Authority", "tvr1");
  req.header.Set("X-Cloud-Connkey", "17_5");
  req.header.Set("X-Cloud-Auth", token);
  req.header.Set("X-Real-Ip", client_ip);
  auto reply = std::async(std::launch::async, [&] { return client.RoundTrip(req); });

  // Both calls reach the installation and wait there parked, holding no handler.
  std::vector<std::unique_ptr<lib::mux::Stream>> held;
  auto parked = [&] {
    return !held.empty() && shares.RequestsOf(framed_ip) == 1 && shares.RequestsOf(client_ip) == 1 &&
           shares.HandlersOf(framed_ip) == 0 && shares.HandlersOf(client_ip) == 0 && inflight(2);
  };
  for (int i = 0; i < 500 && !parked(); i++) {
    for (auto& s : sr.silent.TakeHeld()) held.push_back(std::move(s));
    core::SleepFor(20 * core::Millisecond);
  }
  ASSERT_TRUE(parked()) << held.size() << " streams held; " << r.registry->Expose();

  // Well past the two rate windows the floor takes before it judges the body.
  auto end = peer.Until(
      [](const h2::Frame& f) { return f.stream == 1 && (f.type == h2::kHeaders || f.type == h2::kRstStream); },
      60 * core::Second);
  ASSERT_TRUE(end.ok()) << "no answer to the stalled call: " << end.error().Message();
  RecordProperty(
      "answered_after_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  ASSERT_EQ(end->type, h2::kHeaders) << "reset, code " << end->ErrorCode();
  EXPECT_TRUE(end->flags & h2::kEndStream) << "the 408 left the stream open for more";
  EXPECT_TRUE(h2::HasLiteralStatus(*end, "408"));
  auto after = h2::FramesBeforePong(peer, 1);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  for (const auto& f : *after)
    EXPECT_TRUE(f.type == h2::kRstStream && f.ErrorCode() == h2::kNoError)
        << "frame type " << int(f.type) << " on the answered stream";

  ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the client got no head";
  auto resp = reply.get();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 408);
  EXPECT_FALSE((*resp)->header.Has("Grpc-Status")) << (*resp)->header.Get("Grpc-Status");
  EXPECT_NE((*resp)->header.Get("Content-Type").rfind("application/grpc", 0), 0u) << "a reply that looks like gRPC's";
  auto got = io::ReadAll(*(*resp)->body);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "");
  EXPECT_TRUE((*resp)->trailer.map().empty()) << (*resp)->trailer.Get("Grpc-Status");

  // Each call the installation took is reset there.
  std::set<uint32_t> calls, resets;
  for (auto& s : held) {
    FramesOn frames{*s};
    std::set<uint32_t> here;
    (void)frames.Next([&](const h2::Frame& f) {
      if (f.type == h2::kHeaders) {
        calls.insert(f.stream);
        here.insert(f.stream);
      }
      if (f.type == h2::kRstStream) resets.insert(f.stream);
      return !here.empty() && std::includes(resets.begin(), resets.end(), here.begin(), here.end());
    });
  }
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(resets, calls) << "the installation was never told a call ended";
  for (int i = 0; i < 400 && (shares.RequestsOf(framed_ip) + shares.RequestsOf(client_ip) != 0 || !inflight(0)); i++)
    core::SleepFor(20 * core::Millisecond);
  EXPECT_EQ(shares.RequestsOf(framed_ip), size_t{0});
  EXPECT_EQ(shares.RequestsOf(client_ip), size_t{0});
  EXPECT_TRUE(inflight(0)) << r.registry->Expose();
  peer.Close();
}

// The head of an HTTP/1.1 call of client's to path, on the installation of agent key, to its last
// field's line end.
std::string HTTP1CallHead(const std::string& path, const std::string& key, const std::string& client) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: tunnel\r\nContent-Type: application/grpc\r\nX-Cloud-Authority: tvr1\r\n"
         "X-Cloud-Connkey: " +
         key + "\r\nX-Cloud-Auth: " + Device(17) + "\r\nX-Real-Ip: " + client + "\r\n";
}

// A body declared this long is not read whole before the port's handler starts: the handler gets
// it as it comes.
size_t PastTheSpillLimit() { return static_cast<size_t>(http::ServerOptions{}.spill_limit) + (1 << 20); }

// An HTTP/1.1 body still coming when the port's handler starts; asks: the caller asks to continue.
struct ComingBody {
  BodyCase body;
  bool asks;
};

void PrintTo(const ComingBody& c, std::ostream* os) { *os << c.body.name; }

class HTTP1BodiesStillComing : public ::testing::TestWithParam<ComingBody> {};

INSTANTIATE_TEST_SUITE_P(GRPCPort, HTTP1BodiesStillComing,
                         ::testing::Values(ComingBody{{"ByLength", PastTheSpillLimit(), false}, false},
                                           ComingBody{{"ByLengthAskingToContinue", PastTheSpillLimit(), false}, true},
                                           // Handed to the port's handler once its file holds the
                                           // spill limit, the rest still coming.
                                           ComingBody{{"Chunked", PastTheSpillLimit(), true}, false}),
                         [](const auto& info) { return std::string(info.param.body.name); });

// Such a body reaches a live installation byte for byte and framed as it came, the caller gets the
// installation's reply, and while the caller still sends it no handler runs for the call.
TEST_P(HTTP1BodiesStillComing, ReachALiveInstallationWholeWithNoThread) {
  Relay r;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  const ComingBody& c = GetParam();
  const std::string client = "198.51.100.81";
  auto conn = net::Dial(port.Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE((*conn)->SetReadTimeout(60 * core::Second));
  const size_t seen = r.Seen();
  // The body is made as it is sent, a piece at a time.
  const std::string head = HTTP1CallHead("/echo/held", "17_0", client) + "Connection: close\r\n" +
                           (c.body.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                           : "Content-Length: " + std::to_string(c.body.size) + "\r\n");
  if (c.asks) {
    testsupport::AskToContinue(**conn, head);
    if (HasFatalFailure()) return;
  } else {
    ASSERT_FALSE((*conn)->Write(head + "\r\n"));
  }
  // All but its last bytes, which the caller holds back until the call is seen waiting.
  const size_t held_back = 64 << 10;
  ASSERT_FALSE(testsupport::SendPattern(**conn, c.body.chunked, 0, c.body.size - held_back));
  for (int i = 0; i < 500 && r.Seen() == seen; i++) core::SleepFor(20 * core::Millisecond);
  ASSERT_EQ(r.Seen(), seen + 1) << "the call never reached the installation";
  auto& shares = http::ClientShares::Process();
  EXPECT_TRUE(testsupport::ParkedFor(client))
      << "requests " << shares.RequestsOf(client) << ", handlers " << shares.HandlersOf(client)
      << ": a handler runs while the caller still sends its body";
  ASSERT_FALSE(testsupport::SendPattern(**conn, c.body.chunked, c.body.size - held_back, c.body.size));
  if (c.body.chunked) {
    ASSERT_FALSE((*conn)->Write("0\r\n\r\n"));
  }

  ASSERT_NO_FATAL_FAILURE(testsupport::ExpectHeldPatternEcho(r, c.body));
  r.ReleaseStalls();
  testsupport::ExpectPatternEchoReply(**conn, c.body);
}

// Many HTTP/1.1 calls whose bodies still come when the port's handler starts (declared past the
// spill limit, every other one asking to continue), each trickled above the server's floor to an
// installation that never reads past its windows nor answers, more than the handler pool and than
// each client's share of it: none holds a thread, a call with a body from another client to the
// live installation is answered meanwhile, and the process's threads stay as they were.
TEST(GRPCPort, HTTP1BodiesTrickledToASilentInstallationLeaveThePoolFree) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  auto port = std::make_unique<httptest::Server>(http2::NewH2CHandler(NewGRPCProxyHandler(
      *r.svc, "tvr1", logging::Logger(), r.registry, NewAuthChecker(r.backend, logging::Logger()))));
  const size_t threads_before = ProcessThreads();
  testsupport::Trickler trickle;
  Flood flood;
  flood.proxies.push_back(r.svc->GetConn("17_5")->nblProxy);
  EXPECT_GT(size_t{Flood::kClients * Flood::kCalls}, http::HandlerThreadsMax());
  EXPECT_GT(size_t{Flood::kCalls}, http::ClientShares::Process().Handlers());
  const bool under_way = flood.Rounds(
      [&](int sent) {
        for (int c = 0; c < Flood::kClients; c++) {
          for (int i = sent; i < sent + Flood::kRound; i++) {
            auto conn = net::Dial(port->Addr(), 5 * core::Second);
            ASSERT_TRUE(conn.ok()) << conn.error().Message();
            ASSERT_FALSE((*conn)->Write(HTTP1CallHead("/pkg.Svc/Call", "17_5", Flood::IP(c)) +
                                        "Content-Length: " + std::to_string(int64_t{100} << 20) + "\r\n" +
                                        (i % 2 ? "Expect: 100-continue\r\n" : "") + "\r\n" + std::string(700, 'x')));
            trickle.Add(conn->get());
            flood.calls.push_back(std::move(*conn));
          }
        }
      },
      [&](size_t each) {
        return r.registry->Expose().find("public_requests_inflight " + std::to_string(Flood::kClients * each) + "\n") !=
               std::string::npos;
      });
  EXPECT_TRUE(under_way) << "calls whose handlers still run or that ended: every one is to go on sending; "
                         << flood.why;
  EXPECT_EQ(flood.Open(), size_t{Flood::kClients * Flood::kCalls});

  auto probe = r.Do("POST", "/echo",
                    {{"X-Cloud-Authority", "tvr1"},
                     {"X-Cloud-Connkey", "17_0"},
                     {"X-Cloud-Auth", Device(17)},
                     {"X-Real-Ip", "198.51.100.200"}},
                    "hello", port.get());
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "echo 5 hello");

  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  trickle.Stop();
  // The callers leave: their calls end with them though their bodies wait on windows the
  // installation never opens, the agent still connected.
  EXPECT_TRUE(flood.EndAll());
  relay.End();
  port.reset();
  EXPECT_TRUE(flood.Drained());
}

// A caller that leaves (closes its connection) while its call's body waits on the installation's
// window, which the silent installation never opens, ends the call then: the installation is told
// the stream was cancelled, and the call gives back its place, its client's share and its count,
// with the installation still connected.
void ExpectACallerThatLeavesWhileItsBodyWaitsOnTheWindowToEndTheCall(bool http2_caller) {
  testsupport::SilentRelay relay;
  if (::testing::Test::HasFatalFailure()) return;
  Relay& r = relay.r;
  auto port = std::make_unique<httptest::Server>(http2::NewH2CHandler(NewGRPCProxyHandler(
      *r.svc, "tvr1", logging::Logger(), r.registry, NewAuthChecker(r.backend, logging::Logger()))));
  const size_t threads_before = ProcessThreads();
  const std::string client = http2_caller ? "198.51.100.84" : "198.51.100.83";
  // Past the installation's window. Over HTTP/1.1 no more than the port's socket takes past what
  // the call reads, so that the caller's close reaches the port behind it.
  const std::string body(http2_caller ? 256 << 10 : 65535 + 16384, 'x');
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<h2::Peer> peer;
  if (http2_caller) {
    auto p = h2::Peer::Dial(port->Addr());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peer = std::move(*p);
    ASSERT_TRUE(peer->Handshake().ok());
    ASSERT_FALSE(peer->SendHeaders(1, CallHeaders(Device(17), client), false));
    for (size_t off = 0; off < body.size(); off += 16384)
      ASSERT_FALSE(peer->SendFrame(h2::kData, 0, 1, std::string_view(body).substr(off, 16384)));
  } else {
    auto c = net::Dial(port->Addr(), 5 * core::Second);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conn = std::move(*c);
    ASSERT_FALSE(conn->Write(HTTP1CallHead("/pkg.Svc/Call", "17_5", client) +
                             "Content-Length: " + std::to_string(PastTheSpillLimit()) + "\r\n\r\n" + body));
  }
  auto stream = testsupport::HeldParked(relay.silent, client);
  ASSERT_TRUE(stream) << "no stream held, or a handler runs while the caller still sends its body";
  FramesOn frames{*stream};
  auto call = frames.Next([](const h2::Frame& f) { return f.type == h2::kHeaders; });
  ASSERT_TRUE(call) << "the call never reached the installation";
  // The installation's first window is all it takes of the body: the rest waits on it.
  size_t data = 0;
  auto full = frames.Next([&](const h2::Frame& f) {
    if (f.type == h2::kData && f.stream == call->stream) data += f.payload.size();
    return data >= 65535;
  });
  ASSERT_TRUE(full) << "the body never filled the installation's window: " << data;

  if (peer)
    peer->Close();
  else
    conn.reset();
  auto reset = frames.Next([&](const h2::Frame& f) { return f.type == h2::kRstStream && f.stream == call->stream; });
  EXPECT_TRUE(reset) << "the installation was never told the call of a caller gone ended";
  EXPECT_TRUE(testsupport::LeftFor(r, client)) << "the call outlives its caller: " << r.registry->Expose();
  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  stream.reset();
  port.reset();
  relay.End();
}

TEST(GRPCPort, AnHTTP1CallerThatLeavesWhileItsBodyWaitsOnTheWindowEndsTheCall) {
  ExpectACallerThatLeavesWhileItsBodyWaitsOnTheWindowToEndTheCall(false);
}

TEST(GRPCPort, AnHTTP2CallerThatLeavesWhileItsBodyWaitsOnTheWindowEndsTheCall) {
  ExpectACallerThatLeavesWhileItsBodyWaitsOnTheWindowToEndTheCall(true);
}

// A caller that stops sending a body still coming when the port's handler starts is answered as
// the server's floor says, with 408, and the installation is told the call ended (its stream reset
// on the agent's connection, which goes on).
TEST(GRPCPort, AnHTTP1BodyTheCallerStopsSendingIsAnswered408) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  auto port = std::make_unique<httptest::Server>(http2::NewH2CHandler(NewGRPCProxyHandler(
      *r.svc, "tvr1", logging::Logger(), r.registry, NewAuthChecker(r.backend, logging::Logger()))));
  const std::string client = "198.51.100.82";
  auto conn = net::Dial(port->Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE((*conn)->Write(HTTP1CallHead("/pkg.Svc/Call", "17_5", client) + "Content-Length: " +
                              std::to_string(PastTheSpillLimit()) + "\r\n\r\n" + std::string(1000, 'x')));
  auto stream = testsupport::HeldParked(relay.silent, client);
  ASSERT_TRUE(stream) << "no stream held, or a handler runs while the caller still sends its body";
  FramesOn frames{*stream};
  auto call = frames.Next([](const h2::Frame& f) { return f.type == h2::kHeaders; });
  ASSERT_TRUE(call) << "the call never reached the installation";
  ASSERT_FALSE((*conn)->SetReadTimeout(60 * core::Second));
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
  auto reset = frames.Next([&](const h2::Frame& f) { return f.type == h2::kRstStream && f.stream == call->stream; });
  EXPECT_TRUE(reset) << "the installation was never told the call ended";
  stream.reset();
  conn->reset();
  port.reset();
  relay.End();
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
