// The public port as an outside client plays it, through the event-loop front, the tunnel
// server, the real agent and an installation that records every byte it receives.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "local-tarvocloud/tarvorp/agent/testing/tunnel_server.h"
#include "local-tarvocloud/tarvorp/server/public_front.h"
#include "platform/net/net.h"
#include "platform/ws/ws.h"
#include "testing/netns/netns.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

using agent::testsupport::DeviceToken;

// An installation that keeps everything it was sent. A websocket handshake is answered and
// its messages echoed; any other connection gets its bytes echoed back as they come, after a
// plain reply to a head that is no RTSP-over-HTTP leg.
class RecordingSite {
 public:
  RecordingSite() {
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        std::shared_ptr<net::Conn> sc(std::move(*c));
        std::lock_guard g(mu_);
        conns_.push_back(sc);
        peers_.emplace_back([this, sc] { Serve(sc); });
      }
    });
  }
  ~RecordingSite() {
    (void)l_->Close();
    accept_ = {};
    std::vector<std::jthread> peers;
    {
      std::lock_guard g(mu_);
      for (auto& c : conns_) (void)c->Close();
      peers = std::move(peers_);
    }
  }
  std::string Addr() const { return l_->Addr(); }
  std::string Got() {
    std::lock_guard g(mu_);
    return got_;
  }
  // Waits until what arrived holds text.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 500; i++) {
      if (Got().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  void Record(std::string_view b) {
    std::lock_guard g(mu_);
    got_.append(b);
  }
  void Serve(std::shared_ptr<net::Conn> c) {
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      Record(std::string_view(buf, *n));
      in.append(buf, *n);
    }
    std::string head = in.substr(0, end), rest = in.substr(end + 4);
    if (auto k = head.find("Sec-WebSocket-Key: "); k != std::string::npos) {
      k += 19;
      std::string key = head.substr(k, head.find("\r\n", k) - k);
      if (c->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   ws::AcceptKey(key) + "\r\n\r\n"))
        return;
      // Frames the relay passes on are recorded as they are read.
      struct Tap : net::Conn {
        std::shared_ptr<net::Conn> c;
        RecordingSite* site;
        core::Result<size_t> Read(char* p, size_t n) override {
          auto r = c->Read(p, n);
          if (r.ok()) site->Record(std::string_view(p, *r));
          return r;
        }
        core::Error Write(std::string_view p) override { return c->Write(p); }
        core::Error Close() override { return c->Close(); }
        std::string LocalAddr() const override { return c->LocalAddr(); }
        std::string RemoteAddr() const override { return c->RemoteAddr(); }
        core::Error SetReadTimeout(core::Duration d) override { return c->SetReadTimeout(d); }
        core::Error SetWriteTimeout(core::Duration d) override { return c->SetWriteTimeout(d); }
      };
      auto tap = std::make_unique<Tap>();
      tap->c = c;
      tap->site = this;
      ws::Conn w(std::move(tap), ws::Role::kServer, rest);
      for (;;) {
        auto m = w.ReadMessage();
        if (!m.ok() || w.WriteMessage(m->first, "echo " + m->second)) return;
      }
    }
    bool leg = head.find("x-sessioncookie") != std::string::npos;
    if (!leg && c->Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsite")) return;
    if (leg && !rest.empty() && c->Write(rest)) return;
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      Record(std::string_view(buf, *n));
      if (leg && c->Write(std::string_view(buf, *n))) return;
    }
  }

  std::unique_ptr<net::Listener> l_ = std::move(*net::Listen("127.0.0.1:0"));
  std::jthread accept_;
  std::mutex mu_;
  std::string got_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::jthread> peers_;
};

// The tunnel server, its event-loop front on every address and the real agent of
// installation 42 before the site; clients come from the outside peer.
struct Tunnel {
  const tctest::netns::Peer& peer;
  RecordingSite site;
  agent::testsupport::AgentTunnel t;
  // The front as the peer reaches it.
  std::string front_addr;

  explicit Tunnel(const tctest::netns::Peer& p, PublicFrontOptions o = {})
      : peer(p), t(site.Addr(), std::move(o), "0.0.0.0:0"), front_addr(peer.HostEnd(t.front_addr)) {}

  core::Result<std::unique_ptr<ws::Conn>> Websocket(const std::string& path, const http::Header& h) {
    return ws::DialWith(peer.Dial(), "ws://" + front_addr + path, h);
  }
  std::unique_ptr<net::Conn> Raw() {
    auto c = peer.Dial(front_addr);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    (void)(*c)->SetReadTimeout(10 * core::Second);
    return std::move(*c);
  }
};

// What came back within a second or until the connection ended.
std::string ReadAvailable(net::Conn& c) {
  std::string got;
  char buf[4096];
  (void)c.SetReadTimeout(core::Second);
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return got;
    got.append(buf, *n);
  }
}

int CountOf(const std::string& s, std::string_view what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// A static suffix lets only a plain read pass without a token: a takeover (RTSP over HTTP,
// a websocket) would carry whatever follows it on the connection to the installation.
TEST(PublicEdge, ATakeoverOfAStaticPathNeedsAToken) {
  TC_OUTSIDE_PEER(peer);
  Tunnel t(peer);
  const std::string follow = "GET /tvr1/42_0/smuggled/api HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"RTSP-over-HTTP POST by its cookie", "POST /tvr1/42_0/a.js HTTP/1.1\r\nHost: x\r\nx-sessioncookie: 1\r\n\r\n"},
      {"RTSP-over-HTTP GET by its cookie", "GET /tvr1/42_0/b.css HTTP/1.1\r\nHost: x\r\nx-sessioncookie: 1\r\n\r\n"},
      {"RTSP-over-HTTP by its content type",
       "POST /tvr1/42_0/c.png HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n"},
      {"websocket upgrade",
       "GET /tvr1/42_0/live.js HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
      {"a body to a static path", "POST /tvr1/42_0/d.js HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = t.Raw();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write(c.head + follow));
    std::string got = ReadAvailable(*conn);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
    EXPECT_NE(got.find("User not authorized to have access to this url "), std::string::npos) << got;
    EXPECT_EQ(got.find("101 Switching"), std::string::npos) << got;
  }
  // The installation hears only what passed the relay: a plain read after all of them.
  auto conn = t.Raw();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write("GET /tvr1/42_0/marker.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(ReadAvailable(*conn).starts_with("HTTP/1.1 200 ")) << "a plain read still passes";
  ASSERT_TRUE(t.site.WaitFor("marker.js"));
  std::string seen = t.site.Got();
  EXPECT_EQ(CountOf(seen, "HTTP/1.1\r\n"), 1) << seen;
  EXPECT_EQ(seen.find("smuggled"), std::string::npos) << seen;
}

TEST(PublicEdge, ATakeoverOfAStaticPathWithATokenStillWorks) {
  TC_OUTSIDE_PEER(peer);
  Tunnel t(peer);
  {
    SCOPED_TRACE("RTSP-over-HTTP leg");
    auto conn = t.Raw();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write("POST /tvr1/42_0/a.js HTTP/1.1\r\nHost: x\r\nX-Cloud-Auth: " + DeviceToken(42) +
                             "\r\nx-sessioncookie: 1\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nfirst"));
    ASSERT_TRUE(t.site.WaitFor("first"));
    EXPECT_NE(t.site.Got().find("POST /a.js HTTP/1.1\r\n"), std::string::npos) << t.site.Got();
    ASSERT_FALSE(conn->Write("second"));
    ASSERT_TRUE(t.site.WaitFor("second"));
    char buf[64];
    std::string echoed;
    while (echoed.size() < 11) {
      auto n = conn->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok() && *n > 0);
      echoed.append(buf, *n);
    }
    EXPECT_EQ(echoed, "firstsecond");
  }
  {
    SCOPED_TRACE("websocket");
    http::Header h;
    h.Set("X-Cloud-Auth", DeviceToken(42));
    auto w = t.Websocket("/tvr1/42_0/live.js", h);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE((*w)->WriteMessage(ws::MessageType::kText, "hello"));
    auto m = (*w)->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->second, "echo hello");
  }
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
