#include "local-tarvocloud/lib/websocketproxy/websocketproxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "local-tarvocloud/lib/mux/relay.h"
#include "local-tarvocloud/lib/mux/testing/io_threads.h"
#include "local-tarvocloud/lib/mux/testing/loop_server.h"
#include "platform/core/strings.h"
#include "platform/http/httptest/httptest.h"
#include "platform/net/net.h"
#include "testing/edge/edge.h"

namespace local_tarvocloud::lib::websocketproxy {
namespace {

// An echo backend that keeps the handshake headers it saw and picks the last subprotocol.
struct Backend {
  std::mutex mu;
  http::Header seen;
  std::string target;
  std::atomic<int> ended{0};
  std::atomic<size_t> flooded{0};
  // What "/raw" received on the wire, frame heads and all, and the closes it saw.
  std::atomic<size_t> raw_bytes{0};
  std::string raw_tail;
  bool refuse = false;
  std::unique_ptr<httptest::Server> srv =
      std::make_unique<httptest::Server>([this](http::ResponseWriter& w, http::Request& r) {
        {
          std::lock_guard l(mu);
          seen = r.header;
          target = r.url.RequestURI();
        }
        if (refuse) {
          w.WriteHeader(403);
          return;
        }
        http::Header reply;
        if (const auto* p = r.header.Values("Sec-Websocket-Protocol"))
          reply.Set("Sec-Websocket-Protocol",
                    std::string(core::strings::TrimSpace(core::strings::Split(p->back(), ",").back())));
        reply.Set("Set-Cookie", "s=1");
        // The origin is the proxy's to check.
        auto c = ws::Upgrade(ws::Upgrader{.CheckOrigin = [](const http::Request&) { return true; }}, w, r, reply);
        if (!c.ok()) return;
        if (r.url.path == "/raw") {
          auto [raw, buffered] = (*c)->Release();
          raw_bytes += buffered.size();
          char buf[64 << 10];
          for (;;) {
            auto n = raw->Read(buf, sizeof buf);
            if (!n.ok() || *n == 0) break;
            raw_bytes += *n;
            std::lock_guard l(mu);
            raw_tail = (raw_tail + std::string(buf, *n)).substr(std::max<size_t>(raw_tail.size() + *n, 16) - 16);
          }
          ended++;
          return;
        }
        if (r.url.path == "/flood") {
          const std::string piece(64 << 10, 'f');
          while (!(*c)->WriteMessage(ws::MessageType::kBinary, piece)) flooded += piece.size();
          ended++;
          return;
        }
        for (;;) {
          auto m = (*c)->ReadMessage();
          if (!m.ok() || (*c)->WriteMessage(m->first, m->second)) break;
        }
        ended++;
      });
};

struct Fixture {
  Backend backend;
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<WebsocketProxy> proxy = std::make_shared<WebsocketProxy>();
  std::unique_ptr<httptest::Server> front;
  std::unique_ptr<lib::mux::testsupport::LoopServer> loop;
  std::string Addr() const { return loop ? loop->Addr() : front->Addr(); }
  explicit Fixture(bool on_loops = false) {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs = {{sink, logging::NewJSONFormatter()}};
    proxy->Logger = logging::Logger(o);
    proxy->Backend = [this](const http::Request& r) -> std::optional<std::string> {
      return "ws://" + backend.srv->Addr() + r.url.RequestURI();
    };
    proxy->Director = [](const http::Request&, http::Header& h) { h.Set("Authorization", "Bearer onsite"); };
    if (!on_loops) {
      front = std::make_unique<httptest::Server>(proxy);
      return;
    }
    loop = std::make_unique<lib::mux::testsupport::LoopServer>(proxy);
    proxy->Dialer = [](const std::string& url, const http::Header& h, ws::HandshakeReply* reply) {
      return ws::DialWith(lib::mux::DialByteNetConn, url, h, reply);
    };
  }
};

class WebsocketProxyOn : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Conns, WebsocketProxyOn, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Loops" : "Sockets"; });

TEST_P(WebsocketProxyOn, RelaysMessagesAndTheNegotiation) {
  Fixture f(GetParam());
  http::Header h;
  h.Add("Sec-WebSocket-Protocol", "v1.proto");
  h.Add("Sec-WebSocket-Protocol", "v2.proto");
  h.Set("Cookie", "c=1");
  h.Set("Authorization", "Bearer cloud");
  h.Set("X-Private", "no");
  ws::HandshakeReply reply;
  auto c = ws::Dial("ws://" + f.Addr() + "/live?x=1", h, &reply);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Subprotocol(), "v2.proto");
  EXPECT_EQ(reply.header.Get("Set-Cookie"), "s=1");
  {
    std::lock_guard l(f.backend.mu);
    EXPECT_EQ(f.backend.target, "/live?x=1");
    EXPECT_EQ(f.backend.seen.Get("Sec-WebSocket-Protocol"), "v1.proto, v2.proto");
    EXPECT_EQ(f.backend.seen.Get("Cookie"), "c=1");
    EXPECT_EQ(f.backend.seen.Get("X-Forwarded-For"), "127.0.0.1");
    EXPECT_EQ(f.backend.seen.Get("X-Forwarded-Proto"), "http");
    EXPECT_EQ(f.backend.seen.Get("Authorization"), "Bearer onsite");  // the director's, not the caller's
    EXPECT_FALSE(f.backend.seen.Has("X-Private"));
  }
  std::string big(4 << 20, 'z');
  big[12345] = 'a';
  for (auto& [type, data] : std::vector<std::pair<ws::MessageType, std::string>>{{ws::MessageType::kText, "hi"},
                                                                                 {ws::MessageType::kBinary, big}}) {
    ASSERT_FALSE((*c)->WriteMessage(type, data));
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->first, type);
    EXPECT_TRUE(m->second == data);
  }
  // The client leaves: the backend's connection ends too.
  (void)(*c)->Close();
  for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), 1);
  for (int i = 0; i < 500 && f.sink->Text().find("\"src\":\"client\"") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(f.sink->Text().find("websocketproxy: error when copying using ReadMessage"), std::string::npos);
  EXPECT_NE(f.sink->Text().find("\"src\":\"client\""), std::string::npos) << f.sink->Text();
}

// A message never waits to be whole: the start of a frame far larger than any buffer
// reaches the backend while its sender has not sent the rest.
TEST_P(WebsocketProxyOn, AMessageIsPassedOnAsItArrives) {
  Fixture f(GetParam());
  auto c = ws::Dial("ws://" + f.Addr() + "/raw", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  net::Conn& raw = (*c)->Underlying();
  // One frame claiming 32 MiB, of which 4 MiB are sent.
  std::string head = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; i--) head.push_back(static_cast<char>(((uint64_t{32} << 20) >> (8 * i)) & 0xff));
  head += std::string(4, '\0');  // a mask of zeros
  ASSERT_FALSE(raw.Write(head));
  const std::string piece(64 << 10, 'g');
  for (int i = 0; i < 64; i++) ASSERT_FALSE(raw.Write(piece));
  for (int i = 0; i < 1000 && f.backend.raw_bytes < (size_t{4} << 20); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(f.backend.raw_bytes.load(), size_t{4} << 20) << "the relay held the message back";
}

// A session in which nothing moves either way for the idle limit is closed with 1001 on
// both sides.
TEST_P(WebsocketProxyOn, AnIdleSessionIsClosedAsGoingAway) {
  Fixture f(GetParam());
  f.proxy->IdleLimit = 300 * core::Millisecond;
  auto c = ws::Dial("ws://" + f.Addr() + "/raw", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (void)(*c)->Underlying().SetReadTimeout(10 * core::Second);
  auto m = (*c)->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "websocket: close 1001 (going away)");
  for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), 1);
  std::lock_guard l(f.backend.mu);
  // The backend's close frame is masked: its head, mask and two bytes of code close the wire.
  ASSERT_GE(f.backend.raw_tail.size(), 8u);
  std::string tail = f.backend.raw_tail.substr(f.backend.raw_tail.size() - 8);
  EXPECT_EQ(tail.substr(0, 2), std::string("\x88\x82", 2));
  EXPECT_EQ(static_cast<char>(tail[6] ^ tail[2]), '\x03');
  EXPECT_EQ(static_cast<char>(tail[7] ^ tail[3]), '\xe9');
}

// The idle limit counts frames, not bytes: a client that sends a byte of a frame's head now
// and then, each well within the limit, has its session closed at the limit all the same;
// one whose frames come within the limit keeps it.
TEST_P(WebsocketProxyOn, ASessionHeardFromOnlyInBytesOfAFrameIsIdle) {
  Fixture f(GetParam());
  f.proxy->IdleLimit = 500 * core::Millisecond;
  {
    auto c = ws::Dial("ws://" + f.Addr() + "/", {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    for (int i = 0; i < 10; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ASSERT_FALSE((*c)->WriteMessage(ws::MessageType::kText, "tick"));
      auto m = (*c)->ReadMessage();
      ASSERT_TRUE(m.ok()) << "after " << i << " frames: " << m.error().Message();
    }
  }
  auto c = ws::Dial("ws://" + f.Addr() + "/raw", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  net::Conn& raw = (*c)->Underlying();
  // The head of one frame claiming 32 MiB, with a mask of zeros: 14 bytes, 150 ms apart.
  std::string head = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; i--) head.push_back(static_cast<char>(((uint64_t{32} << 20) >> (8 * i)) & 0xff));
  head += std::string(4, '\0');
  std::atomic<bool> stop{false};
  std::jthread trickle([&] {
    for (char ch : head) {
      if (stop || raw.Write(std::string_view(&ch, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  (void)raw.SetReadTimeout(10 * core::Second);
  const core::Time start = core::Now();
  auto m = (*c)->ReadMessage();
  const core::Duration took = core::Now().Sub(start);
  stop = true;
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "websocket: close 1001 (going away)");
  EXPECT_LT(took.Milliseconds(), 1500) << "the trickle kept the session for " << took.String();
}

// A client that takes nothing while the backend floods ends the session once a write to
// it has waited the write limit; the backend is let go.
TEST_P(WebsocketProxyOn, AClientThatTakesNothingIsLetGo) {
  Fixture f(GetParam());
  f.proxy->WriteTimeout = 500 * core::Millisecond;
  auto c = ws::Dial("ws://" + f.Addr() + "/flood", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  for (int i = 0; i < 1000 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), 1) << "the backend is still held after " << f.backend.flooded << " bytes";
}

// Reads exactly n bytes of the raw connection; fewer when it ends.
std::string ReadRaw(net::Conn& c, size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    auto r = c.Read(buf, std::min(sizeof buf, n - got.size()));
    if (!r.ok() || *r == 0) break;
    got.append(buf, *r);
  }
  return got;
}

TEST_P(WebsocketProxyOn, PingsAreAnsweredAndACloseIsEchoedOnce) {
  Fixture f(GetParam());
  auto c = ws::Dial("ws://" + f.Addr() + "/live", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  net::Conn& raw = (*c)->Underlying();
  // A ping, cut in two writes: answered by the relay itself, the message after it relayed.
  std::string ping = *ws::EncodeFrame(ws::Role::kClient, ws::kOpPing, "hi");
  ASSERT_FALSE(raw.Write(ping.substr(0, 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(raw.Write(ping.substr(3)));
  EXPECT_EQ(ReadRaw(raw, 4), std::string("\x8a\x02hi", 4));
  ASSERT_FALSE((*c)->WriteMessage(ws::MessageType::kText, "after the ping"));
  auto m = (*c)->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->second, "after the ping");
  // A close: echoed once, then the connection ends; the backend's ends without a close.
  ASSERT_FALSE(raw.Write(*ws::EncodeFrame(ws::Role::kClient, ws::kOpClose, ws::ClosePayload(1000))));
  EXPECT_EQ(ReadRaw(raw, 64), std::string("\x88\x02\x03\xe8", 4));
  for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), 1);
  // Each direction logs its own end, the client's first.
  for (int i = 0; i < 500 && f.sink->Text().find("\"src\":\"backend\"") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string text = f.sink->Text();
  auto client_line = text.find("\"src\":\"client\"");
  ASSERT_NE(client_line, std::string::npos) << text;
  EXPECT_NE(text.find("\"src\":\"backend\""), std::string::npos) << text;
  EXPECT_LT(client_line, text.find("\"src\":\"backend\""));
  EXPECT_NE(text.find("websocket: close 1000 (normal)"), std::string::npos) << text;
  EXPECT_NE(text.find("websocketproxy: error when copying using ReadMessage"), std::string::npos);
}

// A close the client may not send (one byte, or a code kept off the wire) is not echoed
// back as it came: the relay answers a protocol fault, and the session ends.
TEST_P(WebsocketProxyOn, AMalformedCloseIsAnsweredAsAProtocolFault) {
  for (std::string payload : {std::string("\x03"), ws::ClosePayload(1006), ws::ClosePayload(999)}) {
    SCOPED_TRACE(payload.size());
    Fixture f(GetParam());
    auto c = ws::Dial("ws://" + f.Addr() + "/live", {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    net::Conn& raw = (*c)->Underlying();
    ASSERT_FALSE(raw.Write(*ws::EncodeFrame(ws::Role::kClient, ws::kOpClose, payload)));
    EXPECT_EQ(ReadRaw(raw, 64), std::string("\x88\x02\x03\xea", 4));
    for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(f.backend.ended.load(), 1);
  }
}

// A client that reads nothing while the backend floods: the relay takes one message at a
// time, so the backend is soon held back and what is on the way stays bounded.
TEST_P(WebsocketProxyOn, AClientThatStopsReadingHoldsTheBackendBack) {
  Fixture f(GetParam());
  auto c = ws::Dial("ws://" + f.Addr() + "/flood", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  size_t last = 0;
  int still = 0;
  for (int i = 0; i < 100 && still < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t now = f.backend.flooded.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_EQ(still, 3) << "the backend was never held back: " << last << " bytes";
  // Socket buffers on two connections and one message in the relay, far from everything.
  EXPECT_LT(last, size_t{64} << 20);
  // It still flows once the client reads.
  auto m = (*c)->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->second.size(), size_t{64} << 10);
}

// Sessions cut off at every stage of a write, both ways at once: each lets go of both of
// its connections (the backend's end is counted), none hangs on a write left outstanding.
TEST_P(WebsocketProxyOn, SessionsCutOffMidFlightAllEnd) {
  Fixture f(GetParam());
  constexpr int kRounds = 24;
  const std::string pings = [] {
    std::string p;
    for (int i = 0; i < 200; i++) p += *ws::EncodeFrame(ws::Role::kClient, ws::kOpPing, std::string(125, 'p'));
    return p;
  }();
  for (int i = 0; i < kRounds; i++) {
    SCOPED_TRACE(i);
    auto c = ws::Dial("ws://" + f.Addr() + (i % 2 ? "/flood" : "/live"), {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    net::Conn& raw = (*c)->Underlying();
    switch (i % 4) {
      case 0:  // gone at once
        break;
      case 1:  // pongs pile up unread beside the flood
        (void)raw.Write(pings);
        break;
      case 2:  // a close, and gone before its echo
        (void)raw.Write(*ws::EncodeFrame(ws::Role::kClient, ws::kOpClose, ws::ClosePayload(1000)));
        break;
      case 3:  // a message, and gone before its echo
        (void)raw.Write(*ws::EncodeFrame(ws::Role::kClient, ws::kOpBinary, std::string(100000, 'm')));
        break;
    }
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)(*c)->Close();
  }
  for (int i = 0; i < 1000 && f.backend.ended < kRounds; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), kRounds);
}

// Live sessions on the loops hold no thread of the relay: only the test's echo backend
// keeps one per session.
TEST(WebsocketProxy, OnTheLoopsALiveSessionHoldsNoThread) {
  Fixture f(true);
  {
    auto warm = ws::Dial("ws://" + f.Addr() + "/live", {});
    ASSERT_TRUE(warm.ok());
    ASSERT_FALSE((*warm)->WriteMessage(ws::MessageType::kText, "warm"));
    ASSERT_TRUE((*warm)->ReadMessage().ok());
  }
  for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int before = tctest::edge::Threads(::getpid());
  constexpr int kSessions = 40;
  std::vector<std::unique_ptr<ws::Conn>> live;
  for (int i = 0; i < kSessions; i++) {
    auto c = ws::Dial("ws://" + f.Addr() + "/live", {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    live.push_back(std::move(*c));
  }
  for (auto& c : live) {
    ASSERT_FALSE(c->WriteMessage(ws::MessageType::kBinary, "m"));
    auto m = c->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
  }
  // One a session is the backend's; copy tasks would add three more each.
  constexpr int kBound = kSessions + kSessions / 4;
  int grown = tctest::edge::SettledThreads(::getpid(), before + kBound) - before;
  EXPECT_LE(grown, kBound) << "threads before " << before;
  for (auto& c : live) (void)c->Close();
}

// A session between a client on a plain socket and a backend dialled on the I/O loops: each
// side is driven by its own kind of thread, messages large and small pass both ways, and the
// client's close ends the backend's session.
TEST(WebsocketProxy, ASessionBetweenASocketAndALoopConnection) {
  Fixture f(false);
  f.proxy->Dialer = [](const std::string& url, const http::Header& h, ws::HandshakeReply* reply) {
    return ws::DialWith(lib::mux::DialByteNetConn, url, h, reply);
  };
  auto c = ws::Dial("ws://" + f.Addr() + "/live", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::string big(4 << 20, 'z');
  big[12345] = 'a';
  for (const std::string& data : {std::string("hi"), big}) {
    ASSERT_FALSE((*c)->WriteMessage(ws::MessageType::kBinary, data));
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_TRUE(m->second == data);
  }
  (void)(*c)->Underlying().Close();
  for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), 1);
}

// The server that served a session counts its connection as taken over while the session
// lives, and no longer once the client has ended it.
TEST(WebsocketProxy, TheServerCountsALiveSessionAsTakenOver) {
  Fixture f(false);
  auto taken = [&] { return f.front->server().CountConns(http::ConnState::kHijacked); };
  auto c = ws::Dial("ws://" + f.Addr() + "/live", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->WriteMessage(ws::MessageType::kText, "hi"));
  ASSERT_TRUE((*c)->ReadMessage().ok());
  EXPECT_EQ(taken(), 1u);
  (void)(*c)->Underlying().Close();
  for (int i = 0; i < 500 && taken() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(taken(), 0u);
}

// A backend that holds no thread a session: one thread completes each handshake, greets the
// client with "hello" and keeps the connection for the test to read from and close.
struct QuietBackend {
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
      auto k = in.find("Sec-WebSocket-Key: ");
      if (k == std::string::npos) continue;
      k += 19;
      (void)(*c)->Write(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          ws::AcceptKey(in.substr(k, in.find("\r\n", k) - k)) + "\r\n\r\n" +
          *ws::EncodeFrame(ws::Role::kServer, ws::kOpText, "hello"));
      std::lock_guard g(mu);
      conns.push_back(std::move(*c));
    }
  }};
  ~QuietBackend() { (void)l->Close(); }
  std::string Addr() const { return l->Addr(); }
  size_t Count() {
    std::lock_guard g(mu);
    return conns.size();
  }
};

// Live sessions over plain sockets wait on the reactor: hundreds of them hold no thread, where
// a copy task each way and the handler's own would hold three a session. Each still carries
// bytes both ways, and the client's close of each ends its backend connection.
TEST(WebsocketProxy, OverSocketsHundredsOfLiveSessionsHoldNoThread) {
  Fixture f(false);
  QuietBackend quiet;
  f.proxy->Backend = [&](const http::Request&) -> std::optional<std::string> { return "ws://" + quiet.Addr() + "/"; };
  auto open = [&]() -> std::unique_ptr<ws::Conn> {
    auto c = ws::Dial("ws://" + f.Addr() + "/", {});
    if (!c.ok()) {
      ADD_FAILURE() << c.error().Message();
      return nullptr;
    }
    (void)(*c)->Underlying().SetReadTimeout(10 * core::Second);
    auto m = (*c)->ReadMessage();
    if (!m.ok() || m->second != "hello") {
      ADD_FAILURE() << (m.ok() ? m->second : m.error().Message());
      return nullptr;
    }
    return std::move(*c);
  };
  auto warm = open();
  ASSERT_TRUE(warm);
  // What the first set-up started settles first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int before = tctest::edge::Threads(::getpid());
  constexpr int kSessions = 500;
  std::vector<std::unique_ptr<ws::Conn>> live;
  for (int i = 0; i < kSessions; i++) {
    live.push_back(open());
    ASSERT_TRUE(live.back()) << i;
  }
  // The server's handler pool may keep a few threads from the handshakes.
  constexpr int kBound = 40;
  const int grown = tctest::edge::SettledThreads(::getpid(), before + kBound) - before;
  RecordProperty("threads_grown", grown);
  EXPECT_LE(grown, kBound) << "threads before " << before << ", sessions " << kSessions;
  ASSERT_EQ(quiet.Count(), size_t{kSessions + 1});
  for (int i = 0; i < kSessions; i++) ASSERT_FALSE(live[i]->WriteMessage(ws::MessageType::kText, "up"));
  // The backend reads each client's message as the relay masked it: a head of two, a mask of four.
  for (int i = 0; i < kSessions; i++) {
    net::Conn& b = *quiet.conns[i + 1];
    (void)b.SetReadTimeout(10 * core::Second);
    std::string got = ReadRaw(b, 8);
    ASSERT_EQ(got.size(), 8u) << i;
    EXPECT_EQ(got.substr(0, 2), std::string("\x81\x82", 2)) << i;
    EXPECT_EQ(std::string({static_cast<char>(got[6] ^ got[2]), static_cast<char>(got[7] ^ got[3])}), "up") << i;
  }
  for (auto& c : live) (void)c->Underlying().Close();
  // The client's end ends the backend's: its next read finds the end (after the relay's close
  // frame, if any), not the read limit.
  for (int i = 0; i < kSessions; i++) {
    net::Conn& b = *quiet.conns[i + 1];
    char buf[256];
    core::Error err;
    for (;;) {
      auto n = b.Read(buf, sizeof buf);
      if (!n.ok()) err = n.error();
      if (!n.ok() || *n == 0) break;
    }
    EXPECT_FALSE(err && core::errors::Is(err, net::ErrTimeout)) << i << ": the backend connection was kept";
  }
}

TEST(WebsocketProxy, ForwardedForTable) {
  Fixture f;
  f.backend.refuse = true;  // only the handshake headers matter here
  struct Case {
    const char* remote;
    const char* prior;  // null: none
    const char* want;   // null: no header at all
  } cases[] = {{"10.0.0.9:5000", nullptr, "10.0.0.9"},
               {"10.0.0.9:5000", "1.2.3.4", "1.2.3.4, 10.0.0.9"},
               {"10.0.0.9", "1.2.3.4", nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto r = *http::Request::New("GET", "http://front/x");
    r.remote_addr = c.remote;
    if (c.prior) r.header.Set("X-Forwarded-For", c.prior);
    http::ResponseRecorder rec;
    f.proxy->ServeHTTP(rec, r);
    EXPECT_EQ(rec.code, 502);  // the refused backend
    EXPECT_EQ(rec.body, "");
    std::lock_guard l(f.backend.mu);
    if (c.want)
      EXPECT_EQ(f.backend.seen.Get("X-Forwarded-For"), c.want);
    else
      EXPECT_FALSE(f.backend.seen.Has("X-Forwarded-For"));
  }
}

TEST_P(WebsocketProxyOn, ForeignOriginRefusedAndTheBackendLetGo) {
  Fixture f(GetParam());
  http::Header h;
  h.Set("Origin", "http://elsewhere.example");
  ws::HandshakeReply reply;
  auto c = ws::Dial("ws://" + f.Addr() + "/live", h, &reply);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(reply.status, 403);
  for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), 1);
  EXPECT_NE(f.sink->Text().find("websocketproxy: couldn't upgrade"), std::string::npos);
}

// A backend whose handshake reply carries a value that would split the client's 101 head:
// the client gets 502 and nothing of the value, the backend is let go.
TEST_P(WebsocketProxyOn, ABackendReplyValueThatSplitsTheHeadIsRefused) {
  Fixture f(GetParam());
  auto l = std::move(*net::Listen("127.0.0.1:0"));
  std::atomic<bool> backend_ended{false};
  std::jthread backend([&] {
    auto c = l->Accept();
    if (!c.ok()) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      in.append(buf, *n);
    }
    auto k = in.find("Sec-WebSocket-Key: ") + 19;
    std::string key = in.substr(k, in.find("\r\n", k) - k);
    (void)(*c)->Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws::AcceptKey(key) + "\r\nSet-Cookie: s=1\nX-Injected: yes\r\n\r\n");
    (void)(*c)->SetReadTimeout(10 * core::Second);
    while (true) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
    backend_ended = true;
  });
  f.proxy->Backend = [&](const http::Request&) -> std::optional<std::string> { return "ws://" + l->Addr() + "/"; };
  auto conn = net::Dial(f.Addr());
  ASSERT_TRUE(conn.ok());
  (void)(*conn)->SetReadTimeout(10 * core::Second);
  ASSERT_FALSE(
      (*conn)->Write("GET /live HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::string more = ReadRaw(**conn, 1);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 502 ", 0), 0u) << got;
  EXPECT_EQ(got.find("X-Injected"), std::string::npos) << got;
  for (int i = 0; i < 500 && !backend_ended; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(backend_ended);
  (void)l->Close();
}

TEST(WebsocketProxy, MissingBackend) {
  WebsocketProxy p;
  p.Logger = logging::Logger();
  auto r = *http::Request::New("GET", "http://front/x");
  http::ResponseRecorder none;
  p.ServeHTTP(none, r);
  EXPECT_EQ(none.code, 500);
  EXPECT_EQ(none.body, "internal server error (code: 1)");
  p.Backend = [](const http::Request&) { return std::optional<std::string>(); };
  http::ResponseRecorder nil;
  p.ServeHTTP(nil, r);
  EXPECT_EQ(nil.body, "internal server error (code: 2)");
}

}  // namespace
}  // namespace local_tarvocloud::lib::websocketproxy
