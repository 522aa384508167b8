// A request body relayed from a served HTTP/1.1 connection through a dialled HTTP/2 call holds
// no connection thread while it trickles in: the call pulls it from the served connection as
// its bytes come, on the loops of both connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/httptest/httptest.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/shares.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace http2 {
namespace {

char Pattern(size_t seed, size_t k) { return static_cast<char>((k * 131 + seed * 7 + (k >> 9)) & 0xff); }
std::string Digest(std::string_view body) {
  return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body));
}

// A chunked body's bytes; what does not parse is kept as it is.
std::string Unchunk(std::string_view s) {
  std::string out;
  for (;;) {
    auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) return std::string(s);
    size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    if (s.size() < eol + 2 + n + 2) return std::string(s);
    out.append(s.substr(eol + 2, n));
    s.remove_prefix(eol + 2 + n + 2);
  }
}

// The second server: the body whole, answered by its digest.
class Back : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto body = io::ReadAll(*r.body);
    (void)w.Write(body.ok() ? Digest(*body) : "error " + body.error().Message());
  }
};

// The first: each request's body goes on, as it comes, in a call to the second; its reply
// comes back.
class Front : public http::Handler {
 public:
  explicit Front(Transport& t) : t_(t) {}
  std::atomic<int> started{0};
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    started++;
    auto out = http::Request::New(r.Context(), "POST", "http://back/up", std::move(r.body), r.content_length);
    if (!out.ok()) return http::Error(w, out.error().Message(), 500);
    // The second server serves the same outside client, on its handler pool.
    out->header.Set("X-Real-Ip", r.header.Get("X-Real-Ip"));
    auto resp = t_.RoundTrip(*out);
    if (!resp.ok()) return http::Error(w, resp.error().Message(), 502);
    auto b = io::ReadAll(*(*resp)->body);
    (void)w.Write(b.ok() ? *b : "error " + b.error().Message());
  }
  // As a relay's route does: the body is handed over as it comes, not read whole first.
  http::BodyRoute RouteBody(const http::Request&) const override { return {.streams = true}; }

 private:
  Transport& t_;
};

// The reverse proxy, on a route that streams its bodies (as the tunnel's relays are).
struct StreamingProxy : http::ReverseProxy {
  std::atomic<int> started{0};
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    started++;
    http::ReverseProxy::ServeHTTP(w, r);
  }
  http::BodyRoute RouteBody(const http::Request&) const override { return {.streams = true}; }
};

// kBodies bodies trickled through the relay at once: each arrives whole, and the connection
// threads stay as they were while they come.
template <class Relay>
void RelaySlowBodies(const std::shared_ptr<Relay>& relay, int kBodies) {
  httptest::Server front(relay);

  // Chunked bodies, and bodies of a declared length past what the server reads whole before
  // its handler starts (their first MiB at once): both reach the handler as they come.
  constexpr size_t kPiece = 1 << 10, kPieces = 40;
  constexpr size_t kAtOnce = 1 << 20;
  std::atomic<int> early{-1};
  // Busy ones: idle threads that earlier work left lingering would take a job each.
  const size_t before = http::ConnThreads().Busy();
  std::atomic<size_t> most{before};
  // Looked at while every body trickles: from the first body's last piece on, the second
  // server's handlers start.
  std::atomic<bool> sending{true};
  std::thread watch([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sending.load() && std::chrono::steady_clock::now() < end) {
      size_t n = http::ConnThreads().Busy();
      size_t m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::vector<std::string> got(kBodies), want(kBodies);
  std::vector<std::thread> clients;
  for (int i = 0; i < kBodies; i++)
    clients.emplace_back([&, i] {
      const bool chunked = i % 2 == 0;
      const size_t at_once = chunked ? 0 : kAtOnce;
      const size_t size = at_once + kPiece * kPieces;
      std::string body(size, '\0');
      for (size_t k = 0; k < size; k++) body[k] = Pattern(i, k);
      want[i] = Digest(body);
      auto c = net::Dial(front.Addr(), 5 * core::Second);
      if (!c.ok()) return;
      // Each from a client of its own behind the loopback proxy: outside clients, whose
      // handlers run on the handler pool, not the connection threads the system's own take.
      std::string head =
          "POST /relay HTTP/1.1\r\nHost: front\r\nConnection: close\r\nX-Real-Ip: 198.51.100." + std::to_string(i + 1) +
          "\r\n" +
          (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(size) + "\r\n\r\n");
      if ((*c)->Write(head)) return;
      if (at_once && (*c)->Write(std::string_view(body).substr(0, at_once))) return;
      auto piece = [&](std::string_view p) -> std::string {
        if (!chunked) return std::string(p);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", p.size());
        return len + std::string(p) + "\r\n";
      };
      // About 25 KiB/s each: well above the floor on a body's rate, yet it takes the body about
      // two seconds to arrive.
      for (size_t k = 0; k < kPieces; k++) {
        if (k == kPieces - 1 && sending.exchange(false)) early = relay->started.load();
        if ((*c)->Write(piece(std::string_view(body).substr(at_once + k * kPiece, kPiece)))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      if (chunked && (*c)->Write("0\r\n\r\n")) return;
      std::string reply;
      char buf[4096];
      for (;;) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        reply.append(buf, *n);
      }
      auto at = reply.find("\r\n\r\n");
      got[i] = at == std::string::npos ? reply : reply.substr(at + 4);
      if (at != std::string::npos && reply.substr(0, at).find("Transfer-Encoding: chunked") != std::string::npos)
        got[i] = Unchunk(got[i]);
    });
  for (auto& c : clients) c.join();

  sending = false;
  watch.join();
  for (int i = 0; i < kBodies; i++) EXPECT_EQ(got[i], want[i]) << "body " << i;
  // Every relay was under way while its body still came.
  EXPECT_EQ(early.load(), kBodies);
  // A thread per relayed body would be kBodies more of them.
  EXPECT_LT(most.load(), before + 8) << "connection threads before: " << before;
  std::printf("connection threads: %zu before, %zu at most while %d bodies came\n", before, most.load(), kBodies);
}

TEST(RelayBody, SlowBodiesThroughACallHoldNoConnThreads) {
  httptest::Server back(NewH2CHandler(std::make_shared<Back>()));
  std::string addr = back.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  RelaySlowBodies(std::make_shared<Front>(t), 48);
}

TEST(RelayBody, SlowBodiesThroughTheReverseProxyHoldNoConnThreads) {
  httptest::Server back(NewH2CHandler(std::make_shared<Back>()));
  std::string addr = back.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  auto proxy = std::make_shared<StreamingProxy>();
  proxy->Director = [addr](http::Request& out) {
    out.url.scheme = "http";
    out.url.host = addr;
  };
  proxy->Transport = [&t](http::Request& out) { return t.RoundTrip(out); };
  RelaySlowBodies(proxy, 24);
}

// Sends head and then the pieces of body, as a client of its own behind the loopback proxy;
// returns the reply (all of it, to the close) once reply is true.
struct RawClient {
  std::unique_ptr<net::Conn> c;
  explicit RawClient(const std::string& addr, const std::string& path, int client, int64_t length) {
    auto d = net::Dial(addr, 5 * core::Second);
    if (!d.ok()) return;
    c = std::move(*d);
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\nX-Real-Ip: 198.51.100." +
                       std::to_string(client) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    if (c->Write(head)) c.reset();
  }
  bool Send(std::string_view p) { return c && !c->Write(p); }
  std::string Reply() {
    std::string reply;
    char buf[4096];
    while (c) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      reply.append(buf, *n);
    }
    return reply;
  }
};

// A relayed body that stops keeps the floor on its rate: the server ends it (408) and the call
// with it, though no thread waited on the body's reads.
TEST(RelayBody, StalledBodyFailsItsFloorAndTheCall) {
  std::atomic<int> back_done{0};
  std::atomic<bool> back_whole{false};
  httptest::Server back(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    auto body = io::ReadAll(*r.body);
    back_whole = body.ok();
    back_done++;
    (void)w.Write("done");
  })));
  std::string addr = back.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  http::ServerOptions o;
  o.min_rate = 1024;
  o.rate_window = core::Second;
  httptest::Server front(std::make_shared<Front>(t), o);

  const size_t before = http::ConnThreads().Busy();
  RawClient cl(front.Addr(), "/relay", 7, (2 << 20));
  ASSERT_TRUE(cl.Send(std::string((1 << 20) + 4096, 'x')));
  const auto began = std::chrono::steady_clock::now();
  std::string reply = cl.Reply();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_NE(reply.find(" 408 "), std::string::npos) << reply.substr(0, 200);
  // The floor's window and a few seconds, not the per-read limit's minute.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_LE(http::ConnThreads().Busy(), before + 2);
  // The second server's stream was reset: its handler, if it started, did not get the body whole.
  for (int i = 0; i < 200 && back_done.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(back_whole.load());
}

// A call answered before its body ended leaves the served connection to its server: the
// relay's handler returns while the call may still watch for the body's next bytes, and the
// server reads (or drops) the rest itself.
TEST(RelayBody, CallAnsweredBeforeItsBodyEnded) {
  struct Early : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      // What came at once, and not the rest: the call's windows stay open for more.
      std::string buf(64 << 10, '\0');
      for (size_t got = 0; got < (1 << 20) + 1024;) {
        auto n = r.body->Read(buf.data(), buf.size());
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      (void)w.Write("early");
    }
    http::BodyRoute RouteBody(const http::Request&) const override { return {.streams = true}; }
  };
  httptest::Server back(NewH2CHandler(std::make_shared<Early>()));
  std::string addr = back.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  httptest::Server front(std::make_shared<Front>(t));
  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; i++)
    clients.emplace_back([&, i] {
      const size_t most = (1 << 20) + 1024 + 64 * 1024;
      RawClient cl(front.Addr(), "/relay", 20 + i, static_cast<int64_t>(most));
      if (!cl.Send(std::string((1 << 20) + 1024, 'y'))) return;
      // The rest trickles on while the reply comes; the server may close before it is sent.
      std::thread more([&] {
        for (int k = 0; k < 64; k++) {
          if (!cl.Send(std::string(1024, 'z'))) return;
          // Some pause long enough for the relay to answer while the call waits for more.
          std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 300 : 20));
        }
      });
      std::string reply = cl.Reply();
      more.join();
      if (reply.find("early") != std::string::npos)
        answered++;
      else if (i == 0)
        ADD_FAILURE() << "reply: " << reply.substr(0, 300);
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kClients);
  // The server still serves a relay whole after those.
  RawClient cl(front.Addr(), "/relay", 99, 5);
  ASSERT_TRUE(cl.Send("hello"));
  EXPECT_NE(cl.Reply().find("early"), std::string::npos);
}

}  // namespace
}  // namespace http2

namespace http2 {
namespace {

// One reply of a kept-alive connection, by its Content-Length; empty when the connection ended
// first.
std::string ReadReply(net::Conn& c, std::string& held) {
  char buf[4096];
  for (;;) {
    if (auto at = held.find("\r\n\r\n"); at != std::string::npos) {
      auto cl = held.find("Content-Length: ");
      if (cl == std::string::npos || cl > at) return "";
      const size_t len = std::stoul(held.substr(cl + 16));
      if (held.size() >= at + 4 + len) {
        std::string reply = held.substr(0, at + 4 + len);
        held.erase(0, at + 4 + len);
        return reply;
      }
    }
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return "";
    held.append(buf, *n);
  }
}

// A relay answered while its call still waited for the body's next bytes: once the rest has
// come (and been dropped), the connection serves its next request, its descriptor free for
// the server's own waits again.
TEST(RelayBody, KeptAliveAfterAnAnswerBeforeTheBodyEnded) {
  struct Early : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      std::string buf(4096, '\0');
      size_t got = 0;
      while (got < (1 << 20) + 2048) {
        auto n = r.body->Read(buf.data(), buf.size());
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      (void)w.Write("early " + std::to_string(got));
    }
    http::BodyRoute RouteBody(const http::Request&) const override { return {.streams = true}; }
  };
  httptest::Server back(NewH2CHandler(std::make_shared<Early>()));
  std::string addr = back.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  httptest::Server front(std::make_shared<Front>(t));
  constexpr int kClients = 8;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++)
    clients.emplace_back([&, i] {
      auto c = net::Dial(front.Addr(), 5 * core::Second);
      if (!c.ok()) return;
      const std::string ip = "198.51.100." + std::to_string(40 + i);
      // Past what the servers read whole before their handlers start, so both stream it.
      const size_t first_part = (1 << 20) + 2048, rest_part = 1024;
      std::string first = "POST /relay HTTP/1.1\r\nHost: front\r\nX-Real-Ip: " + ip +
                          "\r\nContent-Length: " + std::to_string(first_part + rest_part) + "\r\n\r\n" +
                          std::string(first_part, 'a');
      if ((*c)->Write(first)) return;
      std::string held;
      // Answered while the rest has yet to come.
      std::string r1 = ReadReply(**c, held);
      if (r1.find("early " + std::to_string(first_part)) == std::string::npos) {
        ADD_FAILURE() << "first: " << r1 << " held: " << held;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string rest(rest_part, 'b');
      std::string second =
          "POST /relay HTTP/1.1\r\nHost: front\r\nX-Real-Ip: " + ip + "\r\nContent-Length: 5\r\n\r\nhello";
      if ((*c)->Write(rest + second)) return;
      std::string r2 = ReadReply(**c, held);
      if (r2.find("early 5") != std::string::npos)
        served++;
      else
        ADD_FAILURE() << "second: " << r2;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(served.load(), kClients);
}

}  // namespace
}  // namespace http2

namespace http2 {
namespace {

// A relayed body that asks to continue is told to as the call takes it over, and then arrives
// whole.
TEST(RelayBody, BodyAskingToContinueIsToldAndRelayed) {
  httptest::Server back(NewH2CHandler(std::make_shared<Back>()));
  std::string addr = back.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  httptest::Server front(std::make_shared<Front>(t));
  auto c = net::Dial(front.Addr(), 5 * core::Second);
  ASSERT_TRUE(c.ok());
  std::string body((1 << 20) + 4096, '\0');
  for (size_t k = 0; k < body.size(); k++) body[k] = Pattern(3, k);
  ASSERT_FALSE(
      (*c)->Write("POST /relay HTTP/1.1\r\nHost: front\r\nConnection: close\r\nX-Real-Ip: 198.51.100.60\r\n"
                  "Expect: 100-continue\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n"));
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    reply.append(buf, *n);
  }
  ASSERT_EQ(reply.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << reply;
  reply.erase(0, std::strlen("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_FALSE((*c)->Write(body));
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    reply.append(buf, *n);
  }
  auto at = reply.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << reply;
  EXPECT_EQ(reply.substr(at + 4), Digest(body));
}

}  // namespace
}  // namespace http2
