#include "local-tarvocloud/tarvorp/server/internal.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/server/testing/paced_site.h"
#include "local-tarvocloud/tarvorp/server/testing/silent_store.h"
#include "local-tarvocloud/tarvorp/server/testing/tunnel_fixture.h"
#include "platform/core/scope_exit.h"
#include "platform/http/header.h"
#include "platform/http/shares.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "testing/silent/silent.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

using testsupport::Relay;
namespace mux = lib::mux;

StoredConn Record(std::string domain, std::string key) {
  StoredConn c;
  c.domainInfo.DomainID = std::move(domain);
  c.Key = std::move(key);
  c.publicHost = "tunnel.example";
  c.tvrserverPrefix = "tvr2";
  c.tvrInstanceS2SAddress = "tvr2:8889";
  c.tvrInstanceAddress = "tvr2:8888";
  return c;
}

// A debug logger whose lines go to sink in JSON.
logging::Logger LoggingTo(const std::shared_ptr<logging::MemorySink>& sink) {
  logging::Options lo;
  lo.level = logging::Level::kDebug;
  lo.outputs.push_back({sink, logging::NewJSONFormatter()});
  return logging::Logger(lo);
}

// The lines of sink whose message is msg, in their order.
std::vector<json::Value> LinesOf(const logging::MemorySink& sink, std::string_view msg) {
  std::vector<json::Value> out;
  for (const auto& line : sink.Lines()) {
    json::Value v;
    if (!json::Unmarshal(line, v) && v.Find("msg") && v.Find("msg")->AsString() == msg) out.push_back(v);
  }
  return out;
}

TEST(InternalAPI, DomainConnections) {
  Relay r;
  // Two records of domain 17 held by another server, marked failing at different times.
  ASSERT_FALSE(r.store->SaveConnectionInfo(ctx::Context::Background(), Record("17", "17_1")));
  ASSERT_FALSE(r.store->SaveConnectionInfo(ctx::Context::Background(), Record("17", "17_2")));
  ASSERT_FALSE(r.store->MarkConnInfoAsError(ctx::Context::Background(), Record("17", "17_2")));
  r.clock.Advance(5 * core::Second);
  ASSERT_FALSE(r.store->MarkConnInfoAsError(ctx::Context::Background(), Record("17", "17_1")));

  auto got = r.Internal("GET", "/tvr/api/v1/tvrDomainConnections", {}, R"({"domain_ids":[18,17],"needSort":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  model::TVRDomainConnectionResponse resp;
  ASSERT_FALSE(json::Unmarshal(got.body, resp)) << got.body;
  ASSERT_TRUE(resp.DomainConnections);
  ASSERT_EQ(resp.DomainConnections->size(), 1u) << got.body;
  const auto& d = resp.DomainConnections->at(0);
  EXPECT_EQ(d.ID, "17");
  std::vector<std::string> order;
  for (const auto& c : *d.Connections) order.push_back(c.ConnKey);
  EXPECT_EQ(order, (std::vector<std::string>{"17_0", "17_2", "17_1"}));

  struct Bad {
    const char* name;
    std::string body;
  } bad[] = {{"no body", ""}, {"not JSON", "{"}, {"wrong types", R"({"domain_ids":"17"})"}};
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto reply = r.Internal("GET", "/tvr/api/v1/tvrDomainConnections", {}, b.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "");
  }
  // Nothing known: an empty list, not null.
  EXPECT_EQ(r.Internal("GET", "/tvr/api/v1/tvrDomainConnections", {}, R"({"domain_ids":[99]})").body,
            R"({"domain_connections":[]})");
}

TEST(InternalAPI, FullConnectionsListOwnedDomainsPerConnection) {
  Relay r;
  r.AddAgent();  // a second connection of domain 17, key 17_5
  ASSERT_FALSE(r.store->SaveConnectionInfo(ctx::Context::Background(), Record("18", "18_0")));  // another server's
  auto got = r.Internal("GET", "/tvr/api/v1/fullConnectionsInfo");
  ASSERT_EQ(got.status, 200);
  model::FullConnectionResponse resp;
  ASSERT_FALSE(json::Unmarshal(got.body, resp)) << got.body;
  EXPECT_EQ(*resp.OwnedIDs, (std::vector<std::string>{"17", "17"}));
  size_t records = 0;
  for (const auto& d : *resp.DomainConnections) records += d.Connections ? d.Connections->size() : 0;
  EXPECT_EQ(records, 3u) << got.body;
}

TEST(InternalAPI, HeartbeatMetricsProfilerAndMonitoring) {
  Relay r;
  struct Case {
    const char* target;
    int status;
    const char* body;  // a part of it
  } cases[] = {
      {"/tvc/v1/heartbeat/tvrserver", 200, "OK hostname h1"},
      {"/tvc/v1/heartbeat/tvrserver?hostname=other", 400, "host names not match"},
      {"/tvc/v1/metrics", 200, "\nconnected_agents 1\n"},
      {"/debug/pprof/", 200, "cmdline"},
      {"/debug/pprof/goroutine", 200, "threads: "},
      {"/debug/pprof/profile", 501, "not offered"},
      // Twice: the second stop finds nothing running and still answers.
      {"/tvr/api/v1/stopMonitoring", 200, ""},
      {"/tvr/api/v1/stopMonitoring", 200, ""},
      // Without a monitoring token the start returns at once.
      {"/tvr/api/v1/startMonitoring", 200, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = r.Internal("GET", c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
  }
}

TEST(InternalAPI, CloudClientRelayKeepsItsPathAndStreams) {
  Relay r;
  auto got = r.Internal("POST", "/api/v1/cc/lpr/sync?x=1",
                        {{"X-CloudClient-ConnKey", "17_0"}, {"Authorization", "Bearer c"}}, R"({"a":1})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "site /api/v1/cc/lpr/sync");
  auto seen = r.Last();
  EXPECT_EQ(seen.uri, "/api/v1/cc/lpr/sync?x=1");
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer c");  // nothing is rewritten
  auto unknown = r.Internal("GET", "/api/v1/cc/domain/cameras", {{"X-CloudClient-ConnKey", "nokey"}});
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, "Proxy with key nokey not found");
}

TEST(InternalAPI, RelayWithOnSiteCredentials) {
  Relay r;
  auto got = r.Internal("GET", "/tvr1/17_0/api/x?authToken=t&b=1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "site /api/x");
  auto seen = r.Last();
  EXPECT_EQ(seen.uri, "/api/x?b=1");
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer firsttok");  // the first domain's token
  EXPECT_EQ(r.Internal("GET", "/other/17_0/api/y").status, 200);
  EXPECT_EQ(r.tokenize_calls.load(), 1);  // one back-end call in 60 s
  EXPECT_EQ(r.Internal("GET", "/tvr1/nokey/api/x").body, "Proxy with key nokey not found");
  EXPECT_EQ(r.Internal("GET", "/x").body, "Proxy with key  not found");
}

TEST(InternalAPI, ACredentialFailureIsReusedForFiveSeconds) {
  Relay r;
  r.tokenize_status = 500;
  auto got = r.Internal("GET", "/tvr1/17_0/api/x");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "error: '', status: 500. errorBody: 'no domain'");
  EXPECT_EQ(r.Internal("GET", "/tvr1/17_0/api/x").status, 500);
  EXPECT_EQ(r.tokenize_calls.load(), 1);
  r.tokenize_status = 200;
  r.clock.Advance(5 * core::Second);
  EXPECT_EQ(r.Internal("GET", "/tvr1/17_0/api/x").status, 200);
  EXPECT_EQ(r.tokenize_calls.load(), 2);
}

TEST(InternalAPI, OnlyLoopbackAndAllowedPeers) {
  testsupport::Relay r;
  struct Case {
    const char* peer;
    const char* nets;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"127.0.0.1:4000", "", {}, 200},
      {"127.8.9.10:4000", "", {}, 200},
      {"[::1]:4000", "", {}, 200},
      {"10.1.2.3:4000", "", {}, 403},
      {"10.1.2.3:4000", "192.168.0.0/16, 10.0.0.0/8", {}, 200},
      {"[fd00::5]:4000", "fd00::/8", {}, 200},
      {"172.16.0.1:4000", "10.0.0.0/8", {}, 403},
      // Forwarding headers are anybody's to write.
      {"10.1.2.3:4000", "", {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-Ip", "127.0.0.1"}}, 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.nets);
    InternalDeps d = r.InternalDepsOf();
    d.allowedNets = *ParseAllowedNets(c.nets);
    auto h = NewInternalHandler(std::move(d));
    auto req = *http::Request::New("GET", "http://tvr1:8889/tvc/v1/heartbeat/tvrserver");
    req.remote_addr = c.peer;
    for (auto& [k, v] : c.headers) req.header.Set(k, v);
    http::ResponseRecorder rec;
    h->ServeHTTP(rec, req);
    EXPECT_EQ(rec.code, c.status);
    if (c.status == 403) {
      EXPECT_EQ(rec.body, "");
    }
  }
  EXPECT_FALSE(ParseAllowedNets("10.0.0.0/8, nonsense").ok());
}

// Requests to an installation that takes them and never answers, through the internal port's
// relay and its cloud-client route (with a body the server had whole), more than the handler
// pool and than each client's share of it, hold none of its threads: each waits with no
// handler running, a request from another client to a live installation is answered
// meanwhile, and the process's threads stay as they were.
TEST(InternalAPI, RequestsToASilentInstallationLeaveThePoolFree) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  const size_t threads_before = testsupport::ProcessThreads();
  testsupport::SilentFlood flood;
  flood.Track(r.svc->GetConn("17_5"));
  const bool under_way = flood.Send(r.internal->Addr(), [](int c, int i) {
    const std::string ip = testsupport::SilentFlood::IP(c);
    if (i % 2 == 0) return "GET /tvr1/17_5/api/wait HTTP/1.1\r\nHost: internal\r\nX-Real-Ip: " + ip + "\r\n\r\n";
    return "POST /api/v1/cc/wait HTTP/1.1\r\nHost: internal\r\nX-Cloudclient-Connkey: 17_5\r\nX-Real-Ip: " + ip +
           "\r\nContent-Length: 5\r\n\r\nhello";
  });
  EXPECT_TRUE(under_way) << "requests whose handlers still run or that ended: every one is to wait for its answer; "
                         << flood.why;
  EXPECT_EQ(flood.Open(), size_t{testsupport::SilentFlood::kClients * testsupport::SilentFlood::kCalls});

  auto probe = r.Internal("POST", "/tvr1/17_0/echo", {{"X-Real-Ip", "198.51.100.200"}}, "hello");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "echo 5 hello");

  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  EXPECT_TRUE(flood.EndAll());
  relay.End();
  EXPECT_TRUE(flood.Drained());
}

// A caller that closes its connection while its request waits parked on an installation that
// took it and never answers ends the exchange there too: the installation sees the stream end
// then, not when the relay's idle limit (five minutes) passes, and nothing of it stays open on
// either side.
TEST(InternalAPI, ACallerThatGoesEndsItsExchangeWithASilentInstallation) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  auto tunnel = r.svc->GetConn("17_5");
  ASSERT_TRUE(tunnel);
  const int streams_before = tunnel->session->NumStreams();
  const std::string ip = "198.51.100.77";
  auto caller = net::Dial(r.internal->Addr(), 5 * core::Second);
  ASSERT_TRUE(caller.ok()) << caller.error().Message();
  ASSERT_FALSE((*caller)->Write("GET /tvr1/17_5/api/wait HTTP/1.1\r\nHost: internal\r\nX-Real-Ip: " + ip + "\r\n\r\n"));
  // Parked: the installation holds the request's stream and no handler runs for it.
  auto held = testsupport::HeldParked(relay.silent, ip);
  auto& shares = http::ClientShares::Process();
  ASSERT_TRUE(held) << "not one stream held, or not parked: requests " << shares.RequestsOf(ip) << ", handlers "
                    << shares.HandlersOf(ip);

  caller->reset();
  EXPECT_TRUE(testsupport::EndsSoon(*held)) << "the installation still holds the stream of a caller that went";
  for (int i = 0; i < 400 && shares.RequestsOf(ip) != 0; i++) core::SleepFor(20 * core::Millisecond);
  EXPECT_EQ(shares.RequestsOf(ip), size_t{0});
  // The installation lets its end go too: the tunnel's session holds no stream of the exchange.
  held.reset();
  for (int i = 0; i < 400 && tunnel->session->NumStreams() > streams_before; i++)
    core::SleepFor(20 * core::Millisecond);
  EXPECT_EQ(tunnel->session->NumStreams(), streams_before);
  relay.silent.Disconnect();
  tunnel.reset();
  relay.relay.reset();
}

// Relayed replies the server pulls from the installation as they come are logged once each,
// where they end: one of unknown length with all its bytes, one whose body fails as well.
TEST(InternalAPI, APulledRelayedReplyIsLoggedOnceWithItsSizeWhereItEnds) {
  Relay r;
  auto sink = std::make_shared<logging::MemorySink>();
  httptest::Server internal(NewInternalHandler(r.InternalDepsOf(LoggingTo(sink))));
  auto served = [&] { return LinesOf(*sink, "Request served"); };
  auto waitServed = [&](size_t n) {
    for (int i = 0; i < 400 && served().size() < n; i++) core::SleepFor(20 * core::Millisecond);
    return served();
  };

  constexpr size_t kSize = 300000;
  auto got = r.Do("GET", "/tvr1/17_0/pattern/" + std::to_string(kSize) + "/chunked", {}, "", &internal);
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.body.size(), kSize);
  auto lines = waitServed(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Find("status")->AsFloat(), 200);
  EXPECT_EQ(lines[0].Find("bytes")->AsFloat(), static_cast<double>(kSize));
  EXPECT_EQ(lines[0].Find("path")->AsString(), "/tvr1/17_0/pattern/300000/chunked");

  // The installation's chunked reply ends with its stream after 4 + 10 bytes of its body.
  auto cut = net::Dial(internal.Addr(), 5 * core::Second);
  ASSERT_TRUE(cut.ok());
  ASSERT_FALSE((*cut)->Write("GET /tvr1/17_0/cut/chunk HTTP/1.1\r\nHost: internal\r\n\r\n"));
  (void)(*cut)->SetReadTimeout(10 * core::Second);
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = (*cut)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_EQ(reply.find("0\r\n\r\n"), std::string::npos) << "finished as if whole: " << reply;
  lines = waitServed(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Find("path")->AsString(), "/tvr1/17_0/cut/chunk");
  EXPECT_EQ(lines[1].Find("bytes")->AsFloat(), 14);
}

// A cloud client's reply the server pulls from the installation as it comes is logged where it
// ends, once, with all its bytes.
TEST(InternalAPI, ACloudClientReplyIsLoggedWithItsSizeWhereItEnds) {
  Relay r;
  auto sink = std::make_shared<logging::MemorySink>();
  httptest::Server internal(NewInternalHandler(r.InternalDepsOf(LoggingTo(sink))));
  auto served = [&] { return LinesOf(*sink, "Served cloudclient request"); };
  constexpr size_t kSize = 300000;
  const std::string path = "/api/v1/cc/pattern/" + std::to_string(kSize) + "/chunked";
  auto got = r.Do("GET", path, {{"X-Cloudclient-Connkey", "17_0"}}, "", &internal);
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.body.size(), kSize);
  for (int i = 0; i < 400 && served().empty(); i++) core::SleepFor(20 * core::Millisecond);
  auto lines = served();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Find("status")->AsFloat(), 200);
  EXPECT_EQ(lines[0].Find("path")->AsString(), path);
  EXPECT_EQ(lines[0].Find("connKey")->AsString(), "17_0");
  ASSERT_TRUE(lines[0].Find("bytes")) << sink->Text();
  EXPECT_EQ(lines[0].Find("bytes")->AsFloat(), static_cast<double>(kSize));
}

// Replies that come slowly (a piece every 200 ms, held open until the test lets them end), through
// the internal port's relay of the agent's routes and its cloud-client route, more than the handler
// pool, to callers that read none of them meanwhile: no exchange holds a thread of the pool while
// its reply streams, a request from another client is answered meanwhile, the process's threads
// stay as they were, and each reply arrives byte for byte. A relayed reply with no type of its own
// goes out with the one its first bytes tell, as a copied one would, whether they came with its
// head or come a byte a tick, held by no thread while they do.
struct SlowReplyCase {
  const char* name;
  testsupport::PacedOptions o;
  friend void PrintTo(const SlowReplyCase& c, std::ostream* os) { *os << c.name; }
};

class SlowRelayedReplies : public ::testing::TestWithParam<SlowReplyCase> {};

INSTANTIATE_TEST_SUITE_P(
    InternalAPI, SlowRelayedReplies,
    ::testing::Values(SlowReplyCase{"TypedAndChunked", {.type = "application/octet-stream", .grpc = false}},
                      SlowReplyCase{"UntypedByLength", {.type = "", .grpc = false, .first = 600, .length = 4000}},
                      SlowReplyCase{"UntypedByLengthItsFirstBytesTrickling",
                                    {.type = "", .grpc = false, .length = 4000, .piece = 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SlowRelayedReplies, HoldNoThreadWhileTheyStream) {
  testsupport::PacedRelay pr(GetParam().o);
  auto& site = pr.site;
  auto& r = pr.r;
  if (HasFatalFailure()) return;
  const bool typed = !GetParam().o.type.empty();
  testsupport::ExpectSlowRepliesHoldNoThread(
      site, r.internal->Addr(),
      [&] {
        auto got = r.Internal("POST", "/tvr1/17_0/echo", {{"X-Real-Ip", "198.51.100.200"}}, "hello");
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "echo 5 hello");
      },
      [](int c, int i) {
        const std::string ip = testsupport::SilentFlood::IP(c);
        const std::string tail = "stream/" + std::to_string(c) + "/" + std::to_string(i);
        if (i % 2 == 0)
          return std::pair{"/" + tail, "GET /tvr1/17_5/" + tail +
                                           " HTTP/1.1\r\nHost: internal\r\nConnection: close\r\nX-Real-Ip: " + ip +
                                           "\r\n\r\n"};
        return std::pair{"/api/v1/cc/" + tail, "POST /api/v1/cc/" + tail +
                                                   " HTTP/1.1\r\nHost: internal\r\nConnection: close\r\n"
                                                   "X-Cloudclient-Connkey: 17_5\r\nX-Real-Ip: " +
                                                   ip + "\r\nContent-Length: 5\r\n\r\nhello"};
      },
      [&](const std::string& path, const std::string& head, const std::string& sent) {
        if (typed) return head.find("\r\nContent-Type: application/octet-stream\r\n") != std::string::npos;
        // The agent's routes are relayed without flushing: the server types such a reply by its
        // first bytes, pulled or copied.
        if (path.starts_with("/api/v1/cc/")) return true;
        return head.find("\r\nContent-Type: " + http::DetectContentType(sent) + "\r\n") != std::string::npos &&
               head.find("\r\nContent-Length: 4000\r\n") != std::string::npos;
      });
}

// The port's reads of the records, on a store that took their connections and never answers
// (a hung Redis, the pool's own limit here 30 s), end with the server's close: the stop waits
// for no store.
TEST(InternalAPI, ReadsOnAStoreThatStoppedAnsweringHoldNoStop) {
  tctest::silent::Server silent;
  auto store = testsupport::SilentRedisStore(silent);
  ASSERT_TRUE(store);
  Relay r;
  InternalDeps d = r.InternalDepsOf();
  d.store = store;
  auto internal = std::make_unique<httptest::Server>(NewInternalHandler(std::move(d)));
  const std::string body = R"({"domain_ids":[17]})";
  const std::string asks[] = {
      "GET /tvr/api/v1/fullConnectionsInfo HTTP/1.1\r\nHost: internal\r\n\r\n",
      "GET /tvr/api/v1/tvrDomainConnections HTTP/1.1\r\nHost: internal\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
  };
  std::vector<std::unique_ptr<net::Conn>> callers;
  for (const auto& ask : asks) {
    auto c = net::Dial(internal->Addr(), 5 * core::Second);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE((*c)->Write(ask));
    callers.push_back(std::move(*c));
  }
  for (int i = 0; i < 500 && silent.SentBy("KEYS") < 2; i++) core::SleepFor(20 * core::Millisecond);
  ASSERT_EQ(silent.SentBy("KEYS"), 2) << silent.Received().size() << " connections";
  auto start = std::chrono::steady_clock::now();
  internal.reset();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The store would hold them 30 s; the margin is for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(15)) << "the close took " << took.count() << " ms";
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server

namespace local_tarvocloud::tarvorp::server {
namespace {

// A caller trickling a domain list declared past what the server reads whole first (its spill
// limit), a byte a second, holds no thread of the handler pool while it does: the route refuses
// it 413 from its head, and a chunked one past it once the server has read it that far. A list
// of 2 MiB sent at once, read whole first (spilled), is still answered from what it says.
TEST(InternalAPI, ATrickledDomainListPastTheSpillLimitHoldsNoPoolThread) {
  Relay r;
  const size_t busy_before = http::HandlerThreads().Busy();
  auto conn = net::Dial(r.internal->Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE((*conn)->SetReadTimeout(30 * core::Second));
  // Forwarded for a client of its own: a handler of the pool, not the system's own caller's.
  ASSERT_FALSE(
      (*conn)->Write("GET /tvr/api/v1/tvrDomainConnections HTTP/1.1\r\nHost: internal\r\nX-Real-Ip: 198.51.100.7\r\n"
                     "Connection: close\r\nContent-Length: 104857600\r\n\r\n{"));
  size_t most_busy = 0;
  for (int i = 0; i < 3; i++) {
    core::SleepFor(core::Second);
    most_busy = std::max(most_busy, http::HandlerThreads().Busy());
    (void)(*conn)->Write(" ");
  }
  EXPECT_EQ(most_busy, busy_before) << "a pool thread waited for the trickled body";
  (void)(*conn)->CloseWrite();
  auto reply = io::ReadAll(**conn);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 413") << reply->substr(0, 300);

  // Chunked, past the same bound at full speed and then trickled: the server hands it over once
  // its file holds more than the cap, as one declared that long, and the route refuses it then.
  auto chunked = net::Dial(r.internal->Addr(), 5 * core::Second);
  ASSERT_TRUE(chunked.ok()) << chunked.error().Message();
  ASSERT_FALSE((*chunked)->SetReadTimeout(30 * core::Second));
  ASSERT_FALSE(
      (*chunked)->Write("GET /tvr/api/v1/tvrDomainConnections HTTP/1.1\r\nHost: internal\r\nX-Real-Ip: 198.51.100.7\r\n"
                        "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string piece = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  for (int i = 0; i < 65; i++) ASSERT_FALSE((*chunked)->Write(piece));
  most_busy = 0;
  for (int i = 0; i < 3; i++) {
    core::SleepFor(core::Second);
    most_busy = std::max(most_busy, http::HandlerThreads().Busy());
    (void)(*chunked)->Write("1\r\n \r\n");
  }
  EXPECT_EQ(most_busy, busy_before) << "a pool thread waited for the trickled rest of the chunked body";
  (void)(*chunked)->Write("0\r\n\r\n");
  auto refused = io::ReadAll(**chunked);
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  EXPECT_EQ(refused->substr(0, 12), "HTTP/1.1 413") << refused->substr(0, 300);

  const std::string list = R"({"domain_ids":[17]})" + std::string(size_t{2} << 20, ' ');
  auto got = r.Internal("GET", "/tvr/api/v1/tvrDomainConnections", {{"X-Real-Ip", "198.51.100.8"}}, list);
  ASSERT_EQ(got.status, 200) << got.body;
  model::TVRDomainConnectionResponse resp;
  ASSERT_FALSE(json::Unmarshal(got.body, resp)) << got.body;
  ASSERT_TRUE(resp.DomainConnections);
  ASSERT_EQ(resp.DomainConnections->size(), 1u) << got.body;
  EXPECT_EQ(resp.DomainConnections->at(0).ID, "17");
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
