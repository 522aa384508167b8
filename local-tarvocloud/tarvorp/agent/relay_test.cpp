// Long-lived relayed sessions (websockets, RTSP-over-HTTP legs) through the whole tunnel:
// the event-loop front, the tunnel server, a real agent and an installation on the loops.
#include "local-tarvocloud/lib/mux/relay.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>

#include "local-tarvocloud/lib/mux/testing/io_threads.h"
#include "local-tarvocloud/tarvorp/agent/agent.h"
#include "local-tarvocloud/tarvorp/agent/testing/tunnel_server.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/server/public_front.h"
#include "local-tarvocloud/tarvorp/server/server.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/crypto/hash.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/parser.h"
#include "platform/net/net.h"
#include "platform/ws/ws.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::tarvorp::agent {
namespace {

namespace mux = lib::mux;
namespace srv = tarvorp::server;

constexpr size_t kPiece = 64 << 10;

// A body that tells its size and seed in every byte's place.
std::string Body(size_t size, uint64_t seed) {
  std::string b(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + size;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return b;
}

// An installation served from the I/O loops, so that it holds no thread per connection
// either: a websocket echo and an RTSP-over-HTTP echo of what follows the request head,
// each flooding instead when the request line names "flood".
class LoopSite {
 public:
  LoopSite() {
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        auto p = std::make_unique<Peer>();
        p->c = std::move(*c);
        Peer* raw = p.get();
        {
          std::lock_guard l(mu_);
          peers_.push_back(std::move(p));
        }
        ReadHead(raw);
      }
    });
  }
  ~LoopSite() {
    (void)l_->Close();
    accept_ = {};
    std::lock_guard l(mu_);
    // Twice: the second close waits past the completions the first one caused.
    for (auto& p : peers_) mux::CloseConn(*p->c);
    for (auto& p : peers_) mux::CloseConn(*p->c);
  }
  std::string Addr() const { return l_->Addr(); }
  std::atomic<size_t> flooded{0};

 private:
  struct Peer {
    std::unique_ptr<mux::ByteConn> c;
    std::string in, out;
    char buf[16 << 10];
    ws::FrameReader reader{ws::Role::kServer, 0};
  };

  void ReadHead(Peer* p) {
    if (auto end = p->in.find("\r\n\r\n"); end != std::string::npos) return OnHead(p, end);
    mux::AsyncReadSome(*p->c, p->buf, sizeof p->buf, [this, p](core::Error e, size_t n) {
      if (e || n == 0) return;
      p->in.append(p->buf, n);
      ReadHead(p);
    });
  }
  void OnHead(Peer* p, size_t end) {
    std::string head = p->in.substr(0, end), rest = p->in.substr(end + 4);
    std::string line = head.substr(0, head.find("\r\n"));
    // GET .../body/SIZE/SEED: a kept-alive plain reply of that body, the next request
    // (pipelined ones too) read after it.
    if (auto at = line.find("/body/"); line.rfind("GET ", 0) == 0 && at != std::string::npos) {
      size_t size = 0;
      uint64_t seed = 0;
      (void)sscanf(line.c_str() + at, "/body/%zu/%" SCNu64, &size, &seed);
      p->in = rest;
      p->out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
               "\r\n\r\n" + Body(size, seed);
      mux::AsyncWriteAll(*p->c, p->out, [this, p](core::Error e, size_t) {
        if (!e) ReadHead(p);
      });
      return;
    }
    bool flood = line.find("flood") != std::string::npos;
    auto k = head.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) {  // an RTSP-over-HTTP leg
      if (flood) return Flood(p, std::string(kPiece, 'r'));
      p->out = rest;
      return EchoRaw(p);
    }
    k += 19;
    std::string key = head.substr(k, head.find("\r\n", k) - k);
    p->out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             ws::AcceptKey(key) + "\r\n\r\n";
    p->reader.Feed(rest);
    mux::AsyncWriteAll(*p->c, p->out, [this, p, flood](core::Error e, size_t) {
      if (e) return;
      if (flood) return Flood(p, *ws::EncodeFrame(ws::Role::kServer, ws::kOpBinary, std::string(kPiece, 'f')));
      EchoWs(p);
    });
  }
  void EchoRaw(Peer* p) {
    auto next = [this, p] {
      mux::AsyncReadSome(*p->c, p->buf, sizeof p->buf, [this, p](core::Error e, size_t n) {
        if (e || n == 0) return;
        p->out.assign(p->buf, n);
        EchoRaw(p);
      });
    };
    if (p->out.empty()) return next();
    mux::AsyncWriteAll(*p->c, p->out, [next](core::Error e, size_t) {
      if (!e) next();
    });
  }
  void EchoWs(Peer* p) {
    using Kind = ws::FrameReader::Event::Kind;
    auto ev = p->reader.Next();
    if (ev.kind == Kind::kEnd) return;
    if (ev.kind == Kind::kNeedMore) {
      mux::AsyncReadSome(*p->c, p->buf, sizeof p->buf, [this, p](core::Error e, size_t n) {
        if (e || n == 0) return;
        p->reader.Feed(std::string_view(p->buf, n));
        EchoWs(p);
      });
      return;
    }
    int op = ev.kind == Kind::kPing ? ws::kOpPong : ev.type == ws::MessageType::kText ? ws::kOpText : ws::kOpBinary;
    p->out = *ws::EncodeFrame(ws::Role::kServer, op, ev.data);
    mux::AsyncWriteAll(*p->c, p->out, [this, p](core::Error e, size_t) {
      if (!e) EchoWs(p);
    });
  }
  void Flood(Peer* p, std::string piece) {
    p->out = std::move(piece);
    mux::AsyncWriteAll(*p->c, p->out, [this, p](core::Error e, size_t) {
      if (e) return;
      flooded += p->out.size();
      Flood(p, std::move(p->out));
    });
  }

  std::unique_ptr<mux::Listener> l_ = std::move(*mux::ListenTCP("127.0.0.1:0"));
  std::jthread accept_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

using testsupport::DeviceToken;

// The tunnel server with its event-loop front and a connected agent before the site.
struct LoopTunnel {
  LoopSite site;
  testsupport::AgentTunnel t{site.Addr()};
  std::string& front_addr = t.front_addr;

  core::Result<std::unique_ptr<ws::Conn>> Websocket(const std::string& path) {
    http::Header h;
    h.Set("X-Cloud-Auth", DeviceToken(42));
    return ws::Dial("ws://" + front_addr + "/tvr1/42_0" + path, h);
  }
  // The client's POST leg of an RTSP-over-HTTP session: its head is written, its body is
  // the connection.
  core::Result<std::unique_ptr<net::Conn>> RTSPLeg(const std::string& path, int cookie) {
    auto c = TC_TRY(net::Dial(front_addr, 5 * core::Second));
    TC_CHECK(c->SetReadTimeout(10 * core::Second));
    TC_CHECK(c->Write("POST /tvr1/42_0" + path + " HTTP/1.1\r\nHost: " + front_addr +
                      "\r\nX-Cloud-Auth: " + DeviceToken(42) + "\r\nx-sessioncookie: s" + std::to_string(cookie) +
                      "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n"));
    return c;
  }
};

// Reads exactly n bytes; fewer when the connection ends or fails.
std::string ReadN(net::Conn& c, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto r = c.Read(got.data() + have, n - have);
    if (!r.ok() || *r == 0) break;
    have += *r;
  }
  got.resize(have);
  return got;
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(LoopRelay, LiveWebsocketsAndRTSPLegsHoldNoThreadEitherSide) {
  LoopTunnel t;
  // Once through both kinds, so the pools that serve any number of them are there.
  {
    auto w = t.Websocket("/live");
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE((*w)->WriteMessage(ws::MessageType::kText, "warm"));
    ASSERT_TRUE((*w)->ReadMessage().ok());
    auto r = t.RTSPLeg("/rtsp", 0);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE((*r)->Write("warm"));
    EXPECT_EQ(ReadN(**r, 4), "warm");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = Threads();
  constexpr int kEach = 50;
  std::vector<std::unique_ptr<ws::Conn>> sockets;
  std::vector<std::unique_ptr<net::Conn>> legs;
  for (int i = 0; i < kEach; i++) {
    auto w = t.Websocket("/live");
    ASSERT_TRUE(w.ok()) << i << ": " << w.error().Message();
    sockets.push_back(std::move(*w));
    auto r = t.RTSPLeg("/rtsp", i + 1);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    legs.push_back(std::move(*r));
  }
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < kEach; i++) {
      std::string text = "message " + std::to_string(i) + "/" + std::to_string(round);
      ASSERT_FALSE(sockets[i]->WriteMessage(ws::MessageType::kText, text));
      ASSERT_FALSE(legs[i]->Write(text));
    }
    for (int i = 0; i < kEach; i++) {
      std::string text = "message " + std::to_string(i) + "/" + std::to_string(round);
      auto m = sockets[i]->ReadMessage();
      ASSERT_TRUE(m.ok()) << i << ": " << m.error().Message();
      EXPECT_EQ(m->second, text);
      EXPECT_EQ(ReadN(*legs[i], text.size()), text);
    }
  }
  // Set-up threads end with their handshakes; a thread held per session (six each, three on
  // either side, with copy tasks) would stay.
  constexpr int kBound = kEach / 2;
  int now = Threads();
  for (int i = 0; i < 300 && now - before > kBound; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = Threads();
  }
  EXPECT_LE(now - before, kBound) << "threads before " << before << ", with " << 2 * kEach << " live sessions " << now;
  // Ending them leaves the installation's ends closed too.
  for (auto& s : sockets) (void)s->Close();
  for (auto& l : legs) (void)l->Close();
}

// A client that reads nothing while the installation floods: each relay keeps one
// message or one read chunk in flight a direction, so the site is soon held back.
TEST(LoopRelay, AClientThatStopsReadingHoldsTheSiteBack) {
  struct Case {
    const char* name;
    bool websocket;
  } cases[] = {{"websocket", true}, {"rtsp", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopTunnel t;
    std::unique_ptr<ws::Conn> w;
    std::unique_ptr<net::Conn> leg;
    if (c.websocket) {
      auto r = t.Websocket("/flood");
      ASSERT_TRUE(r.ok()) << r.error().Message();
      w = std::move(*r);
    } else {
      auto r = t.RTSPLeg("/flood", 1);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      leg = std::move(*r);
    }
    size_t last = 0;
    int still = 0;
    for (int i = 0; i < 100 && still < 3; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      size_t now = t.site.flooded.load();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    EXPECT_EQ(still, 3) << "the site was never held back: " << last << " bytes";
    // Socket buffers and stream windows on the way, one piece in each relay.
    EXPECT_LT(last, size_t{96} << 20);
    EXPECT_GT(last, 0u);
    // It flows again once the client reads.
    if (w) {
      auto m = w->ReadMessage();
      ASSERT_TRUE(m.ok()) << m.error().Message();
      EXPECT_EQ(m->second, std::string(kPiece, 'f'));
    } else {
      EXPECT_EQ(ReadN(*leg, kPiece), std::string(kPiece, 'r'));
    }
  }
}

// Exchanges pipelined on one client connection are answered in order, every body byte for
// byte, while another stream of the same session is held back by a client that stops
// reading and a third connection keeps the agent's connection busy with large replies.
TEST(LoopRelay, PipelinedExchangesKeepOrderAndBytesBesideASlowStream) {
  LoopTunnel t;
  auto held = t.RTSPLeg("/flood", 1);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  auto get = [](size_t size, uint64_t seed) {
    return "GET /tvr1/42_0/body/" + std::to_string(size) + "/" + std::to_string(seed) +
           " HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + DeviceToken(42) + "\r\n\r\n";
  };
  // Reads one reply off c (bytes past it stay in buf); its body, or what came of it.
  auto next = [](net::Conn& c, std::string& buf, int* status) {
    http::detail::ResponseParser p(1 << 20);
    std::string body;
    char tmp[16384];
    for (;;) {
      size_t used = 0;
      std::string why;
      if (!buf.empty()) {
        auto st = p.Put(buf, &used, &why);
        if (st == http::detail::ResponseParser::Status::kError) {
          ADD_FAILURE() << why;
          return body;
        }
        for (auto piece : p.Body()) body.append(piece);
        buf.erase(0, used);
        if (p.HeaderDone() && p.Done()) break;
        if (used > 0) continue;
      }
      auto n = c.Read(tmp, sizeof tmp);
      if (!n.ok() || *n == 0) {
        ADD_FAILURE() << "the connection ended inside a reply";
        return body;
      }
      buf.append(tmp, *n);
    }
    *status = p.Head().status;
    return body;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> big_bad{0};
  std::jthread busy([&] {
    auto c = net::Dial(t.front_addr, 5 * core::Second);
    if (!c.ok()) return big_bad++, void();
    (void)(*c)->SetReadTimeout(10 * core::Second);
    std::string buf;
    for (uint64_t i = 0; !stop; i++) {
      if ((*c)->Write(get(3 << 20, 1000 + i))) return big_bad++, void();
      int status = 0;
      if (next(**c, buf, &status) != Body(3 << 20, 1000 + i) || status != 200) return big_bad++, void();
    }
  });
  auto c = net::Dial(t.front_addr, 5 * core::Second);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
  const size_t sizes[] = {0, 1, 90, 1000, 4000, 16383, 16384, 16385, 40000, 300000, 7, 2048};
  std::string buf;
  for (int round = 0; round < 8; round++) {
    std::string all;
    std::vector<std::pair<size_t, uint64_t>> asked;
    for (int k = 0; k < 24; k++) {
      size_t size = sizes[(k * 5 + round) % std::size(sizes)];
      uint64_t seed = uint64_t(round) * 100 + uint64_t(k);
      asked.emplace_back(size, seed);
      all += get(size, seed);
    }
    ASSERT_FALSE((*c)->Write(all));
    for (auto [size, seed] : asked) {
      SCOPED_TRACE(core::Sprintf("round %d, body %d seed %d", round, size, seed));
      int status = 0;
      std::string body = next(**c, buf, &status);
      ASSERT_EQ(status, 200);
      ASSERT_EQ(body.size(), size);
      ASSERT_TRUE(body == Body(size, seed)) << "the body's bytes differ";
    }
  }
  EXPECT_TRUE(buf.empty());
  stop = true;
  busy = {};
  EXPECT_EQ(big_bad.load(), 0);
  // The held stream still flows once its client reads.
  EXPECT_EQ(ReadN(**held, kPiece), std::string(kPiece, 'r'));
}

// Through the tunnel and a real agent, bodies larger than a read, chunked, or sent apart
// from their head go out on the stream kept from the exchange before: the session holds no
// more streams after them than before.
TEST(LoopRelay, BodiesOfAnySizeAndFramingTakeTheKeptStream) {
  httptest::Server site([](http::ResponseWriter& w, http::Request& r) {
    auto body = io::ReadAll(*r.body);
    (void)w.Write(core::Sprintf("%d %s", r.content_length, body.ok() ? *body : std::string("<read failed>")));
  });
  testsupport::AgentTunnel t(site.Addr());
  auto conn = t.server->conns().GetConn("42_0");
  ASSERT_TRUE(conn);
  auto c = net::Dial(t.front_addr, 5 * core::Second);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
  std::string buf;
  auto next = [&](int* status) {
    http::detail::ResponseParser p(1 << 20);
    std::string body;
    char tmp[16384];
    for (;;) {
      size_t used = 0;
      std::string why;
      if (!buf.empty()) {
        if (p.Put(buf, &used, &why) == http::detail::ResponseParser::Status::kError) return "<" + why + ">";
        for (auto piece : p.Body()) body.append(piece);
        buf.erase(0, used);
        if (p.HeaderDone() && p.Done()) break;
        if (used > 0) continue;
      }
      auto n = (*c)->Read(tmp, sizeof tmp);
      if (!n.ok() || *n == 0) return std::string("<the connection ended inside a reply>");
      buf.append(tmp, *n);
    }
    *status = p.Head().status;
    return body;
  };
  const std::string head = "POST /tvr1/42_0/echo HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + DeviceToken(42) + "\r\n";
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  const std::string big = Body(64 << 10, 7), late(700, 'l');
  struct Kind {
    const char* name;
    std::function<void()> send;
    std::string want;
  };
  auto send = [&](std::string_view s) { ASSERT_FALSE((*c)->Write(s)); };
  std::vector<Kind> kinds = {
      {"64 KiB", [&] { send(head + "Content-Length: 65536\r\n\r\n" + big); }, "65536 " + big},
      {"chunked in pieces",
       [&] {
         send(head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
         pause();
         send("4\r\ndefg\r\n");
         pause();
         send("0\r\n\r\n");
       },
       "-1 abcdefg"},
      {"body after its head",
       [&] {
         send(head + "Content-Length: 700\r\n\r\n");
         pause();
         send(late);
       },
       "700 " + late},
  };
  int status = 0;
  send("GET /tvr1/42_0/warm HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + DeviceToken(42) + "\r\n\r\n");
  (void)next(&status);
  ASSERT_EQ(status, 200);
  const int streams = conn->session->NumStreams();
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    for (int i = 0; i < 10; i++) {
      k.send();
      std::string got = next(&status);
      ASSERT_EQ(status, 200) << i;
      ASSERT_TRUE(got == k.want) << i << ": " << got.substr(0, 80);
    }
    EXPECT_EQ(conn->session->NumStreams(), streams);
  }
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::agent
