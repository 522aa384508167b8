#include "platform/ws/ws.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/core/strings.h"
#include "platform/http/httptest/httptest.h"

namespace ws {
namespace {

// Echoes every message; the reply header names the second offered subprotocol.
std::unique_ptr<httptest::Server> EchoServer() {
  return std::make_unique<httptest::Server>([](http::ResponseWriter& w, http::Request& r) {
    http::Header reply;
    if (const auto* p = r.header.Values("Sec-Websocket-Protocol"))
      reply.Set("Sec-Websocket-Protocol",
                std::string(core::strings::TrimSpace(core::strings::Split(p->front(), ",").back())));
    auto c = Upgrade(Upgrader{}, w, r, reply);
    if (!c.ok()) return;
    for (;;) {
      auto m = (*c)->ReadMessage();
      if (!m.ok()) return;
      if ((*c)->WriteMessage(m->first, m->second)) return;
    }
  });
}

TEST(Websocket, EchoesWholeMessagesOfBothTypes) {
  auto srv = EchoServer();
  http::Header h;
  h.Add("Sec-WebSocket-Protocol", "one");
  h.Add("Sec-WebSocket-Protocol", "two");
  HandshakeReply reply;
  auto c = Dial("ws://" + srv->Addr() + "/echo?x=1", h, &reply);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(reply.status, 101);
  EXPECT_EQ((*c)->Subprotocol(), "two");
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  struct Case {
    MessageType type;
    std::string data;
  } cases[] = {{MessageType::kText, "hello"},
               {MessageType::kBinary, std::string("\0\1\2", 3)},
               {MessageType::kText, ""},
               {MessageType::kBinary, std::string(200, 'x')},
               {MessageType::kBinary, big}};
  for (auto& m : cases) {
    ASSERT_FALSE((*c)->WriteMessage(m.type, m.data));
    auto got = (*c)->ReadMessage();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->first, m.type);
    EXPECT_EQ(got->second.size(), m.data.size());
    EXPECT_TRUE(got->second == m.data);
  }
  ASSERT_FALSE((*c)->WriteClose(1000, ""));
  auto end = (*c)->ReadMessage();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Message(), "websocket: close 1000 (normal)");
}

// A reader and a writer at once on each end: nothing is lost or torn.
TEST(Websocket, OneReaderAndOneWriterAtOnce) {
  auto srv = EchoServer();
  auto c = Dial("ws://" + srv->Addr() + "/", {});
  ASSERT_TRUE(c.ok());
  constexpr int kN = 2000;
  std::jthread writer([&] {
    for (int i = 0; i < kN; i++) ASSERT_FALSE((*c)->WriteMessage(MessageType::kText, std::to_string(i)));
  });
  for (int i = 0; i < kN; i++) {
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->second, std::to_string(i));
  }
}

TEST(Websocket, AMessageOverTheLimitEndsReading) {
  auto srv = EchoServer();
  auto c = Dial("ws://" + srv->Addr() + "/", {});
  ASSERT_TRUE(c.ok());
  (*c)->SetReadLimit(1000);
  ASSERT_FALSE((*c)->WriteMessage(MessageType::kBinary, std::string(1000, 'a')));
  EXPECT_TRUE((*c)->ReadMessage().ok());
  ASSERT_FALSE((*c)->WriteMessage(MessageType::kBinary, std::string(1001, 'a')));
  auto m = (*c)->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "websocket: read limit exceeded");
}

TEST(Websocket, UpgradeRefusals) {
  httptest::Server srv([](http::ResponseWriter& w, http::Request& r) { (void)Upgrade(Upgrader{}, w, r, {}); });
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"not GET",
       "POST / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"no upgrade", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"old version",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"foreign origin",
       "GET / HTTP/1.1\r\nHost: h\r\nOrigin: http://evil.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"same origin",
       "GET / HTTP/1.1\r\nHost: H\r\nOrigin: http://h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = net::Dial(srv.Addr());
    ASSERT_TRUE(conn.ok());
    (void)(*conn)->SetReadTimeout(5 * core::Second);
    ASSERT_FALSE((*conn)->Write(c.request));
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got;
    if (std::string(c.status_line).find("101") == std::string::npos) {
      EXPECT_NE(got.find("Sec-Websocket-Version: 13\r\n"), std::string::npos) << got;
    } else {
      // The accept value of the RFC's own example key.
      EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << got;
    }
  }
}

TEST(Websocket, AServerThatDoesNotUpgradeIsABadHandshake) {
  httptest::Server srv([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("X-Why", "no");
    w.WriteHeader(403);
  });
  HandshakeReply reply;
  auto c = Dial("ws://" + srv.Addr() + "/", {}, &reply);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "websocket: bad handshake");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.header.Get("X-Why"), "no");
}

// A peer that takes the connection and never answers the handshake fails the dial in time;
// once the handshake is done the connection waits as long as its messages take.
TEST(Websocket, TheHandshakeHasATimeLimitAndOnlyTheHandshake) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::jthread silent([&] {
    auto c = (*l)->Accept();
    if (c.ok()) core::SleepFor(core::Second);
  });
  auto raw = net::Dial((*l)->Addr(), core::Second);
  ASSERT_TRUE(raw.ok());
  auto u = url::Parse("ws://" + (*l)->Addr() + "/");
  ASSERT_TRUE(u.ok());
  core::Time start = core::Now();
  auto c = Client(std::move(*raw), *u, {}, nullptr, 200 * core::Millisecond);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(core::errors::Is(c.error(), net::ErrTimeout)) << c.error().Message();
  EXPECT_LT(core::Now().Sub(start), core::Second + 500 * core::Millisecond);

  httptest::Server late([](http::ResponseWriter& w, http::Request& r) {
    auto c = Upgrade(Upgrader{}, w, r, {});
    if (!c.ok()) return;
    core::SleepFor(400 * core::Millisecond);
    (void)(*c)->WriteMessage(MessageType::kText, "late");
    (void)(*c)->ReadMessage();
  });
  auto conn = net::Dial(late.Addr(), core::Second);
  ASSERT_TRUE(conn.ok());
  auto lu = url::Parse("ws://" + late.Addr() + "/");
  ASSERT_TRUE(lu.ok());
  auto ws = Client(std::move(*conn), *lu, {}, nullptr, 100 * core::Millisecond);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  auto m = (*ws)->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->second, "late");
}

}  // namespace
}  // namespace ws
