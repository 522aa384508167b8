#include "local-tarvocloud/tarvorp/util/proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "local-tarvocloud/lib/mux/testing/io_threads.h"
#include "local-tarvocloud/lib/mux/testing/loop_server.h"
#include "platform/http/httptest/httptest.h"
#include "platform/net/tls/tls.h"
#include "testing/edge/edge.h"
#include "testing/tlscert/tlscert.h"

namespace local_tarvocloud::tarvorp::util {
namespace {

struct OnSite {
  std::string login, password, token;
};

http::Request Req(std::string target, std::map<std::string, std::string> headers = {}, OnSite site = {}) {
  auto r = *http::Request::New("GET", "http://public.example" + target);
  for (auto& [k, v] : headers) r.header.Set(k, v);
  r.SetContext(WithOnSiteValues(r.Context(), site.login, site.password, site.token));
  return r;
}

TEST(Directors, ReplacePath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/srv/key/a/b.html", "/a/b.html"},
               {"/srv/key", "/"},
               {"/srv/key/", "/"},
               {"/srv", "/"},
               {"/", "/"},
               {"/srv/key/a//b/", "/a//b/"},
               {"/srv/key/a%2Fb/%41", "/a%2Fb/%41"}};
  for (auto& c : cases) EXPECT_EQ(ReplacePath(c.in), c.out) << c.in;
}

// The agent routes on the decoded path and answers an uncleaned one with a redirect; the
// relay refuses everything that decodes and cleans to one of its routes.
TEST(Directors, AgentControlPaths) {
  struct Case {
    const char* escaped;
    bool control;
  } cases[] = {
      {"/_tarvocloud/domainInfo", true},
      {"/_tarvocloud", true},
      {"/_tarvocloud/", true},
      {"/%5Ftarvocloud/domainInfo", true},
      {"/%5ftarvocloud%2Fdisconnect", true},
      {"/x%2F..%2F_tarvocloud", true},
      {"_tarvocloud/agentMessage", true},
      {"/api/v1/cc", true},
      {"/api/v1/%63c/x", true},
      {"/api%2Fv1%2Fcc", true},
      {"/api/v1/cc%2F..%2Fcc/x", true},
      {"/bad%zz", true},
      {"/_tarvocloudx", false},
      {"/api/v1/ccx", false},
      {"/%255Ftarvocloud/domainInfo", false},
      {"/_TARVOCLOUD/domainInfo", false},
      {"/app/_tarvocloud", false},
      {"/", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsAgentControlPath(c.escaped), c.control) << c.escaped;
}

TEST(Directors, HTTP) {
  const std::string basic = "Basic " + std::string("b25zaXRlOnB3");  // "onsite:pw"
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    OnSite site;
    const char* authorization;  // null: none
  } cases[] = {
      {"cloud token becomes the on-site token",
       {{"Authorization", "Bearer cloud"}},
       {"onsite", "pw", "tok"},
       "Bearer tok"},
      {"else the on-site login", {{"Authorization", "Bearer cloud"}}, {"onsite", "pw", ""}, basic.c_str()},
      {"no header, on-site login", {}, {"onsite", "pw", ""}, basic.c_str()},
      {"a login alone is nothing", {{"Authorization", "Bearer cloud"}}, {"onsite", "", ""}, nullptr},
      {"the caller's Basic stays", {{"Authorization", "Basic dXNlcjpw"}}, {"onsite", "pw", "tok"}, "Basic dXNlcjpw"},
      {"the caller's Digest stays", {{"Authorization", "Digest x=1"}}, {"", "", "tok"}, "Digest x=1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    for (const char* h : {"Connection", "X-Real-Ip", "X-Forwarded-For", "Access-Control-Allow-Origin", "X-Cloud-Auth"})
      headers[h] = "v";
    headers["X-Kept"] = "k";
    auto r = Req("/tvr1/17_0/api/x?b=2&authToken=secret&a=1&authToken=again", headers, c.site);
    r.host = "public.example";
    HTTPDirector(r);
    EXPECT_EQ(r.url.scheme, "http");
    EXPECT_EQ(r.url.host, kPlaceholderHost);
    EXPECT_EQ(r.url.RequestURI(), "/api/x?a=1&b=2");
    EXPECT_EQ(r.host, "public.example");
    for (const char* h : {"Connection", "X-Real-Ip", "X-Forwarded-For", "Access-Control-Allow-Origin", "X-Cloud-Auth"})
      EXPECT_FALSE(r.header.Has(h)) << h;
    EXPECT_EQ(r.header.Get("X-Kept"), "k");
    if (c.authorization)
      EXPECT_EQ(r.header.Get("Authorization"), c.authorization);
    else
      EXPECT_FALSE(r.header.Has("Authorization"));
  }
  // The rest of the path goes on as it was escaped; the RTSP legs likewise.
  auto esc = Req("/tvr1/17_0/a%2Fb/%41%20?authToken=x&y=1");
  HTTPDirector(esc);
  EXPECT_EQ(esc.url.RequestURI(), "/a%2Fb/%41%20?y=1");
  EXPECT_EQ(esc.url.path, "/a/b/A ");
  auto rtsp = Req("/tvr1/17_0/a%2Fb");
  ASSERT_FALSE(RTSPDirector(rtsp));
  EXPECT_EQ(rtsp.url.RequestURI(), "/a%2Fb");
}

TEST(Directors, GRPCAndCloudClient) {
  auto r = Req("/pkg.Svc/Call?x=1",
               {{"Authorization", "Basic dXNlcjpw"},
                {"X-Cloud-Connkey", "17_0"},
                {"X-Cloud-Authority", "a"},
                {"x-real-ip", "1"},
                {"Grpc-Timeout", "1S"}},
               {"", "", "tok"});
  NBLDirector(r);
  EXPECT_EQ(r.url.host, kPlaceholderHost);
  EXPECT_EQ(r.url.RequestURI(), "/pkg.Svc/Call?x=1");
  EXPECT_EQ(r.header.Get("Authorization"), "Bearer tok");  // replaced, unlike the relay
  for (const char* h : {"X-Cloud-Connkey", "X-Cloud-Authority", "X-Real-Ip"}) EXPECT_FALSE(r.header.Has(h)) << h;
  EXPECT_EQ(r.header.Get("Grpc-Timeout"), "1S");

  auto cc = Req("/tvr1/17_0/api/v1/cc/lpr/lists?authToken=x", {{"Authorization", "Bearer cloud"}});
  CCDirector(cc);
  EXPECT_EQ(cc.url.host, kPlaceholderHost);
  EXPECT_EQ(cc.url.RequestURI(), "/tvr1/17_0/api/v1/cc/lpr/lists?authToken=x");
  EXPECT_EQ(cc.header.Get("Authorization"), "Bearer cloud");
}

TEST(Directors, Websocket) {
  struct Case {
    const char* path;
    std::optional<std::string> url;
  } cases[] = {{"/srv/key/live", "ws://tvr.agent/live"},
               {"/srv/key/a/b", "ws://tvr.agent/a/b"},
               {"/srv/key/", "ws://tvr.agent/"},
               {"/srv/key/%255F/a%2Fb", "ws://tvr.agent/%255F/a%2Fb"},
               {"/srv/key", std::nullopt},
               {"/x", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(WebsocketBackendURL(c.path), c.url) << c.path;
  http::Header h;
  WSDirector(Req("/", {}, {"l", "p", ""}), h);
  EXPECT_EQ(h.Get("Authorization"), "Basic bDpw");
  http::Header none;
  WSDirector(Req("/", {}, {"l", "", ""}), none);
  EXPECT_FALSE(none.Has("Authorization"));
}

TEST(RequestTests, WebsocketAndRTSP) {
  struct Case {
    std::map<std::string, std::string> headers;
    bool ws, rtsp;
  } cases[] = {
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}, true, false},
      {{{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, false, false},
      {{{"Connection", "Upgrade"}}, false, false},
      {{{"Content-Type", "application/x-rtsp-tunnelled"}}, false, true},
      {{{"Content-Type", "text/plain, application/x-rtsp-tunnelled"}}, false, true},
      {{{"Content-Type", "application/x-rtsp-tunnelled; x=1"}}, false, false},
      {{{"Content-Type", "application/x-rtsp-tunnelled; x=1"}, {"X-Sessioncookie", "c"}}, false, true},
  };
  for (auto& c : cases) {
    auto r = Req("/", c.headers);
    EXPECT_EQ(IsWebSocketRequest(r), c.ws) << ::testing::PrintToString(c.headers);
    EXPECT_EQ(IsRTSPOverHTTPRequest(r), c.rtsp) << ::testing::PrintToString(c.headers);
  }
}

TEST(ErrorReplies, StatusAndText) {
  http::ResponseRecorder a, b, c, d;
  auto r = Req("/x");
  r.url.host = "";
  ResponseRequestNotAuthenticated(a, r);
  ResponseProxyNotFound(b, "nokey");
  ResponseIncorrectAuthority(c, "");
  ResponseInternalServerError(d, core::errors::New("size <= 0"));
  EXPECT_EQ(a.code, 401);
  EXPECT_EQ(a.body, "User not authorized to have access to this url ");
  EXPECT_EQ(b.code, 502);
  EXPECT_EQ(b.body, "Proxy with key nokey not found");
  EXPECT_EQ(c.body, "Incorrect authority ");
  EXPECT_EQ(d.code, 500);
  EXPECT_EQ(d.body, "size <= 0");
}

// A TCP peer that records everything it is sent and answers with a fixed text.
struct Recorder {
  std::unique_ptr<net::Listener> l = std::move(*net::Listen("127.0.0.1:0"));
  std::promise<std::string> got;
  std::jthread t;
  // Records until the marker arrived.
  explicit Recorder(std::string until, std::string answer = "") {
    t = std::jthread([this, until, answer] {
      auto c = l->Accept();
      if (!c.ok()) return;
      std::string in;
      char buf[4096];
      if (!answer.empty()) (void)(*c)->Write(answer);
      while (in.find(until) == std::string::npos) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        in.append(buf, *n);
      }
      got.set_value(in);
      (void)(*c)->Close();
    });
  }
};

std::string Exchange(const std::string& addr, const std::string& send, bool wait_close = true) {
  auto c = net::Dial(addr);
  if (!c.ok()) return "";
  (void)(*c)->SetReadTimeout(10 * core::Second);
  if ((*c)->Write(send)) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
    if (!wait_close) break;
  }
  return out;
}

// The proxy before the server over plain connections, whose legs are spliced on the reactor, or
// over connections of the I/O loops, whose legs are spliced on the loops; the server lets RTSP legs'
// bodies stream, as the tunnel's public server does.
struct Front {
  std::unique_ptr<httptest::Server> tasks;
  std::unique_ptr<lib::mux::testsupport::LoopServer> loops;
  Front(RTSPProxy& p, bool on_loops) {
    std::shared_ptr<http::Handler> h(&p, [](http::Handler*) {});
    http::ServerOptions o;
    o.streamed_body = IsRTSPOverHTTP;
    if (on_loops)
      loops = std::make_unique<lib::mux::testsupport::LoopServer>(h, o);
    else
      tasks = std::make_unique<httptest::Server>(h, o);
  }
  std::string Addr() const { return loops ? loops->Addr() : tasks->Addr(); }
};

RTSPProxy::Dialer DialerTo(const std::string& addr, bool on_loops) {
  return [addr, on_loops](std::string_view, std::string_view) {
    return on_loops ? lib::mux::DialByteNetConn(addr, 5 * core::Second) : net::Dial(addr);
  };
}

class RTSPProxyOn : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Conns, RTSPProxyOn, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Loops" : "Sockets"; });

TEST_P(RTSPProxyOn, SplicesTheRewrittenHeadThenTheBytes) {
  const std::string body = "DESCRIBE rtsp://cam/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  // The head as rewritten, then the bytes the client sent with it.
  Recorder target("CSeq: 1\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nRTSP/1.0 200 OK\r\n");
  RTSPProxy p(DialerTo(target.l->Addr(), GetParam()), logging::Logger(), RTSPDirector);
  Front front(p, GetParam());
  std::string got_back = Exchange(front.Addr(),
                                  "POST /tvr1/17_0/stream/1?authToken=t&q=1 HTTP/1.1\r\nHost: pub.example\r\n"
                                  "X-Sessioncookie: abc\r\nX-Cloud-Auth: t\r\nAuthorization: Bearer t\r\n"
                                  "Content-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n" +
                                      body,
                                  false);
  EXPECT_EQ(got_back.rfind("HTTP/1.0 200 OK", 0), 0u) << got_back;
  auto f = target.got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string sent = f.get();
  EXPECT_EQ(sent.rfind("POST /stream/1?q=1 HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nx-sessioncookie: abc\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nHost: pub.example\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("X-Cloud-Auth"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Authorization"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), body);
}

TEST_P(RTSPProxyOn, OrderOfHeadAndEarlyBytesAndTheEndOfEitherSideEndsBoth) {
  const std::string early = "early bytes|";
  Recorder target(std::string(200, 'L'));
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs = {{sink, logging::NewJSONFormatter()}};
  RTSPProxy p(DialerTo(target.l->Addr(), GetParam()), logging::Logger(o), RTSPDirector);
  Front front(p, GetParam());
  auto c = net::Dial(front.Addr());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Write("POST /s/k/x HTTP/1.1\r\nHost: h\r\nx-sessioncookie: c\r\n\r\n" + early));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE((*c)->Write(std::string(200, 'L')));
  auto f = target.got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string sent = f.get();
  auto head_end = sent.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(sent.substr(head_end + 4, early.size()), early);
  EXPECT_EQ(sent.rfind("POST /x HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(sent.substr(head_end + 4), early + std::string(200, 'L'));
  // The target has closed its end: the client's is closed too, and an ordinary end is no fault.
  ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
  char buf[16];
  auto n = (*c)->Read(buf, sizeof buf);
  EXPECT_TRUE(!n.ok() ? !core::errors::Is(n.error(), net::ErrTimeout) : *n == 0);
  EXPECT_EQ(sink->Text().find("rtsp proxy:"), std::string::npos) << sink->Text();
}

// A target that reads what comes (or floods the leg) and tells when its connection ended.
struct LegTarget {
  std::unique_ptr<net::Listener> l = std::move(*net::Listen("127.0.0.1:0"));
  std::atomic<size_t> got{0}, flooded{0};
  std::atomic<bool> ended{false};
  std::jthread t;
  explicit LegTarget(bool flood) {
    t = std::jthread([this, flood] {
      auto c = l->Accept();
      if (!c.ok()) return;
      if (flood) {
        const std::string piece(64 << 10, 'f');
        while (!(*c)->Write(piece)) flooded += piece.size();
      } else {
        char buf[4096];
        for (;;) {
          auto n = (*c)->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          got += *n;
        }
      }
      ended = true;
    });
  }
  bool WaitEnded() {
    for (int i = 0; i < 1000 && !ended; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended;
  }
};

constexpr std::string_view kLegHead = "POST /s/k/x HTTP/1.1\r\nHost: h\r\nx-sessioncookie: c\r\n\r\n";

// A leg on which nothing moves either way for the idle limit ends; one whose client keeps
// sending lives on, though its target never answers (as on an RTSP POST leg).
TEST_P(RTSPProxyOn, AQuietLegEndsAndABusyOneLivesOn) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "quiet");
    LegTarget target(false);
    RTSPProxy p(DialerTo(target.l->Addr(), GetParam()), logging::Logger(), RTSPDirector);
    p.IdleLimit = 400 * core::Millisecond;
    Front front(p, GetParam());
    auto c = net::Dial(front.Addr());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write(kLegHead));
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
      if (busy && (*c)->Write("rtsp")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (busy) {
      EXPECT_FALSE(target.ended) << "a leg that carries bytes was ended";
      (void)(*c)->Close();
      EXPECT_TRUE(target.WaitEnded());
      EXPECT_GT(target.got.load(), kLegHead.size() + 60);
    } else {
      EXPECT_TRUE(target.WaitEnded()) << "the quiet leg still holds its target";
      ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
      char buf[16];
      auto n = (*c)->Read(buf, sizeof buf);
      EXPECT_TRUE(!n.ok() ? !core::errors::Is(n.error(), net::ErrTimeout) : *n == 0);
    }
  }
}

// A client that takes nothing of what its target floods ends the leg once a write to it
// has waited the write limit.
TEST_P(RTSPProxyOn, AClientThatTakesNothingEndsTheLeg) {
  LegTarget target(true);
  RTSPProxy p(DialerTo(target.l->Addr(), GetParam()), logging::Logger(), RTSPDirector);
  p.WriteTimeout = 500 * core::Millisecond;
  Front front(p, GetParam());
  auto c = net::Dial(front.Addr());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Write(kLegHead));
  EXPECT_TRUE(target.WaitEnded()) << "the target is still held after " << target.flooded << " bytes";
}

// A target that reads the leg's head, floods the leg with a known pattern of bytes, then ends
// its connection (with nothing unread, which would reset it and lose what is on the way).
struct FloodTarget {
  static constexpr size_t kTotal = size_t{128} << 20;
  std::unique_ptr<net::Listener> l = std::move(*net::Listen("127.0.0.1:0"));
  std::atomic<size_t> sent{0};
  std::jthread t{[this] {
    auto c = l->Accept();
    if (!c.ok()) return;
    std::string in;
    char head[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(head, sizeof head);
      if (!n.ok() || *n == 0) return;
      in.append(head, *n);
    }
    std::string piece(64 << 10, '\0');
    for (size_t off = 0; off < kTotal; off += piece.size()) {
      for (size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<char>((off + i) % 251);
      if ((*c)->Write(piece)) return;
      sent += piece.size();
    }
    (void)(*c)->Close();
  }};
};

// Over c, a new leg to target: the flood is held back while c reads nothing, then arrives
// whole and in order once it reads. end_may_cut: c's end may come as a failed read (a TLS
// stream's without its alert).
void HeldBackThenWhole(net::Conn& c, FloodTarget& target, bool end_may_cut) {
  ASSERT_FALSE(c.Write(kLegHead));
  size_t last = 0;
  int still = 0;
  for (int i = 0; i < 100 && still < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t now = target.sent.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_EQ(still, 3) << "the target was never held back: " << last << " bytes";
  EXPECT_LT(last, FloodTarget::kTotal / 2);
  ASSERT_FALSE(c.SetReadTimeout(10 * core::Second));
  std::vector<char> buf(256 << 10);
  size_t got = 0;
  bool in_order = true;
  for (;;) {
    auto n = c.Read(buf.data(), buf.size());
    if (!end_may_cut) {
      ASSERT_TRUE(n.ok()) << "after " << got << " bytes: " << n.error().Message();
    }
    if (!n.ok() || *n == 0) break;
    for (size_t i = 0; i < *n && in_order; i++) in_order = buf[i] == static_cast<char>((got + i) % 251);
    got += *n;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(got, FloodTarget::kTotal);
}

// A client that reads nothing holds the target back, the leg's buffers bounded by what the
// sockets hold and one read of the relay; once it reads, every byte arrives, in order, and
// the target's end ends the client's connection.
void FloodToAClientThatStopsReading(bool front_on_loops, bool dial_on_loops) {
  FloodTarget target;
  RTSPProxy p(DialerTo(target.l->Addr(), dial_on_loops), logging::Logger(), RTSPDirector);
  Front front(p, front_on_loops);
  auto c = net::Dial(front.Addr());
  ASSERT_TRUE(c.ok());
  HeldBackThenWhole(**c, target, false);
}

TEST_P(RTSPProxyOn, AFloodToAClientThatStopsReadingIsHeldBackThenArrivesWhole) {
  FloodToAClientThatStopsReading(GetParam(), GetParam());
}

// A leg between a plain socket and a connection of the I/O loops, either way round: each
// side is driven by its own kind of thread.
TEST(RTSPProxy, AFloodBetweenASocketAndALoopConnectionArrivesWhole) {
  for (bool front_on_loops : {false, true}) {
    SCOPED_TRACE(front_on_loops ? "client on the loops" : "target on the loops");
    FloodToAClientThatStopsReading(front_on_loops, !front_on_loops);
  }
}

// A leg whose client came over TLS: the served session's records are read and sealed on the
// reactor, the flood to a client that stops reading is held back and then arrives whole, and
// what the client sends reaches the target.
TEST(RTSPProxy, ALegOverServedTLSIsSplicedWhole) {
  auto cert = tctest::tlscert::Certificate::Make({.common_name = "localhost", .alt_names = "IP:127.0.0.1"});
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto tl = net::tls::NewListener(*net::Listen("127.0.0.1:0"), {(*cert)->CertFile(), (*cert)->KeyFile(), ""});
  ASSERT_TRUE(tl.ok()) << tl.error().Message();
  const std::string addr = (*tl)->Addr();
  FloodTarget target;
  RTSPProxy p(DialerTo(target.l->Addr(), false), logging::Logger(), RTSPDirector);
  http::ServerOptions o;
  o.streamed_body = IsRTSPOverHTTP;
  http::Server srv(std::shared_ptr<http::Handler>(&p, [](http::Handler*) {}), o);
  std::jthread serving([&, l = std::move(*tl)]() mutable { (void)srv.Serve(std::move(l)); });
  auto raw = net::Dial(addr);
  ASSERT_TRUE(raw.ok());
  auto c = net::tls::Client(std::move(*raw), {.server_name = "127.0.0.1", .root_pem = (*cert)->PEM()});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  HeldBackThenWhole(**c, target, true);
  (void)srv.Close();
}

// A target that holds no thread a leg: one thread reads each leg's head, answers "ok" and
// keeps the connection for the test.
struct QuietTarget {
  std::unique_ptr<net::Listener> l = std::move(*net::Listen("127.0.0.1:0"));
  std::mutex mu;
  std::vector<std::unique_ptr<net::Conn>> conns;
  std::jthread t{[this] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        in.append(buf, *n);
      }
      // Counted before it answers: a leg its client saw answered is one Count sees.
      net::Conn* conn = c->get();
      {
        std::lock_guard g(mu);
        conns.push_back(std::move(*c));
      }
      (void)conn->Write("ok");
    }
  }};
  ~QuietTarget() { (void)l->Close(); }
  size_t Count() {
    std::lock_guard g(mu);
    return conns.size();
  }
};

std::string ReadN(net::Conn& c, size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    auto r = c.Read(buf, std::min(sizeof buf, n - got.size()));
    if (!r.ok() || *r == 0) break;
    got.append(buf, *r);
  }
  return got;
}

// Live legs over plain sockets wait on the reactor: hundreds of them hold no thread, where a
// copy task each way and the handler's own would hold three a leg. Each still carries bytes
// both ways, and the client's close of each ends its target connection.
TEST(RTSPProxy, OverSocketsHundredsOfLiveLegsHoldNoThread) {
  QuietTarget target;
  RTSPProxy p(DialerTo(target.l->Addr(), false), logging::Logger(), RTSPDirector);
  Front front(p, false);
  auto open = [&]() -> std::unique_ptr<net::Conn> {
    auto c = net::Dial(front.Addr());
    if (!c.ok() || (*c)->Write(kLegHead)) {
      ADD_FAILURE() << "no leg";
      return nullptr;
    }
    (void)(*c)->SetReadTimeout(10 * core::Second);
    if (std::string got = ReadN(**c, 2); got != "ok") {
      ADD_FAILURE() << "the target's answer: " << got;
      return nullptr;
    }
    return std::move(*c);
  };
  auto warm = open();
  ASSERT_TRUE(warm);
  // What the first set-up started settles first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int before = tctest::edge::Threads(::getpid());
  constexpr int kLegs = 500;
  std::vector<std::unique_ptr<net::Conn>> live;
  for (int i = 0; i < kLegs; i++) {
    live.push_back(open());
    ASSERT_TRUE(live.back()) << i;
  }
  // The server's handler pool may keep a few threads from the set-ups.
  constexpr int kBound = 40;
  const int grown = tctest::edge::SettledThreads(::getpid(), before + kBound) - before;
  RecordProperty("threads_grown", grown);
  EXPECT_LE(grown, kBound) << "threads before " << before << ", legs " << kLegs;
  ASSERT_EQ(target.Count(), size_t{kLegs + 1});
  for (auto& c : live) ASSERT_FALSE(c->Write("up"));
  for (int i = 0; i < kLegs; i++) {
    net::Conn& t = *target.conns[i + 1];
    (void)t.SetReadTimeout(10 * core::Second);
    EXPECT_EQ(ReadN(t, 2), "up") << i;
  }
  for (auto& c : live) (void)c->Close();
  for (int i = 0; i < kLegs; i++) {
    char buf[16];
    auto n = target.conns[i + 1]->Read(buf, sizeof buf);
    EXPECT_TRUE(!n.ok() ? !core::errors::Is(n.error(), net::ErrTimeout) : *n == 0) << i << ": the target was kept";
  }
}

// The server that served a leg counts its connection as taken over while the leg lives, and
// no longer once either side has ended it.
TEST(RTSPProxy, TheServerCountsALiveLegAsTakenOver) {
  QuietTarget target;
  RTSPProxy p(DialerTo(target.l->Addr(), false), logging::Logger(), RTSPDirector);
  Front front(p, false);
  auto taken = [&] { return front.tasks->server().CountConns(http::ConnState::kHijacked); };
  auto c = net::Dial(front.Addr());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Write(kLegHead));
  (void)(*c)->SetReadTimeout(10 * core::Second);
  ASSERT_EQ(ReadN(**c, 2), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(taken(), 1u);
  (void)(*c)->Close();
  for (int i = 0; i < 500 && taken() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(taken(), 0u);
}

// The dialer's text (an address, the session's own error) stays in the log; the client gets
// a fixed one.
TEST(RTSPProxy, DialFailureAndShortPath) {
  RTSPProxy p(
      [](std::string_view, std::string_view) -> core::Result<std::unique_ptr<net::Conn>> {
        return core::errors::New("session 10.0.0.7:4000 shut down");
      },
      logging::Logger(), RTSPDirector);
  httptest::Server front(std::shared_ptr<http::Handler>(&p, [](http::Handler*) {}));
  EXPECT_EQ(Exchange(front.Addr(), "GET /s/k/x HTTP/1.1\r\nHost: h\r\nx-sessioncookie: c\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 11\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
            "bad gateway");
  // Nothing past the key: closed without a reply.
  EXPECT_EQ(Exchange(front.Addr(), "GET /s/k HTTP/1.1\r\nHost: h\r\nx-sessioncookie: c\r\n\r\n"), "");
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::util
