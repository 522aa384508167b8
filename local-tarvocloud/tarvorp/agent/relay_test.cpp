// Long-lived relayed sessions (websockets, RTSP-over-HTTP legs) through the whole tunnel:
// the event-loop front, the tunnel server, a real agent and an installation on the loops.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "local-tarvocloud/lib/mux/relay.h"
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
#include "platform/net/net.h"
#include "platform/ws/ws.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::tarvorp::agent {
namespace {

namespace mux = lib::mux;
namespace srv = tarvorp::server;

constexpr size_t kPiece = 64 << 10;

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
    mux::AsyncReadSome(*p->c, p->buf, sizeof p->buf, [this, p](core::Error e, size_t n) {
      if (e || n == 0) return;
      p->in.append(p->buf, n);
      auto end = p->in.find("\r\n\r\n");
      if (end == std::string::npos) return ReadHead(p);
      std::string head = p->in.substr(0, end), rest = p->in.substr(end + 4);
      bool flood = head.substr(0, head.find("\r\n")).find("flood") != std::string::npos;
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

}  // namespace
}  // namespace local_tarvocloud::tarvorp::agent
