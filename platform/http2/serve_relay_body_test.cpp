// A request body that an HTTP/2 stream's handler relays through a dialled HTTP/2 call holds no
// connection thread while it trickles in as DATA: the call pulls it from the served stream as
// its frames come, on the loops of both connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/budget.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/shares.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/net/net.h"
#include "testing/edge/h2.h"

namespace http2 {
namespace {

namespace h2 = tctest::edge::h2;
using std::chrono::steady_clock;

std::string Digest(std::string_view body) {
  return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body));
}

// The head of a gRPC-typed POST (its handler starts at once, as the tunnel's gRPC proxy's do)
// from an outside client of its own behind the loopback proxy: its handler runs on the
// handler pool, not on the connection threads the system's own callers take.
std::string Head(int client, std::string_view path = "/relay") {
  return h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") + h2::Literal(":path", path) +
         h2::Literal(":authority", "front") + h2::Literal("content-type", "application/grpc") +
         h2::Literal("x-real-ip", "198.51.100." + std::to_string(client));
}

// The second server: the body whole, answered by its digest; says whether it got it whole.
struct Back {
  std::atomic<int> started{0}, done{0}, whole{0};
  std::shared_ptr<http::Handler> Handler() {
    return NewH2CHandler(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      started++;
      auto body = io::ReadAll(*r.body);
      if (body.ok()) whole++;
      done++;
      (void)w.Write(body.ok() ? Digest(*body) : "error " + body.error().Message());
    }));
  }
};

// The first: each stream's body goes on, as it comes, in a call to the second; its reply comes
// back.
class Front : public http::Handler {
 public:
  explicit Front(Transport& t) : t_(t) {}
  std::atomic<int> started{0}, failed{0};
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    started++;
    auto out = http::Request::New(r.Context(), "POST", "http://back/up", std::move(r.body), r.content_length);
    if (!out.ok()) return http::Error(w, out.error().Message(), 500);
    out->header.Set("Content-Type", "application/grpc");
    out->header.Set("X-Real-Ip", r.header.Get("X-Real-Ip"));
    auto resp = t_.RoundTrip(*out);
    if (!resp.ok()) {
      failed++;
      return http::Error(w, resp.error().Message(), 502);
    }
    auto b = io::ReadAll(*(*resp)->body);
    if (!b.ok()) failed++;
    (void)w.Write(b.ok() ? *b : "error " + b.error().Message());
  }

 private:
  Transport& t_;
};

// The reverse proxy in the front's place.
struct Proxy : http::ReverseProxy {
  std::atomic<int> started{0};
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    started++;
    http::ReverseProxy::ServeHTTP(w, r);
  }
};

// Replies by stream, read until every stream of ids ended (its reply's last DATA, or a reset).
struct Replies {
  std::map<uint32_t, std::string> body;
  std::map<uint32_t, uint32_t> reset;
  core::Error err;
};
Replies ReadReplies(h2::Peer& p, const std::set<uint32_t>& ids, core::Duration limit) {
  Replies r;
  std::set<uint32_t> ended;
  auto f = p.Until(
      [&](const h2::Frame& f) {
        if (!ids.count(f.stream)) return false;
        if (f.type == h2::kData) r.body[f.stream] += f.payload;
        if (f.type == h2::kRstStream && !ended.count(f.stream)) r.reset[f.stream] = f.ErrorCode();
        if ((f.type == h2::kData && (f.flags & h2::kEndStream)) || f.type == h2::kRstStream) ended.insert(f.stream);
        return ended.size() == ids.size();
      },
      limit);
  if (!f.ok()) r.err = f.error();
  return r;
}

// A whole body posted through the front as a gRPC call from client_ip: the reply's body, or
// what failed.
std::string PostWhole(Transport& client, const std::string& body, const std::string& client_ip) {
  auto req = http::Request::New(ctx::Context::Background(), "POST", "http://front/relay",
                                std::make_unique<io::StringReader>(body), static_cast<int64_t>(body.size()));
  if (!req.ok()) return req.error().Message();
  req->header.Set("Content-Type", "application/grpc");
  req->header.Set("X-Real-Ip", client_ip);
  auto resp = client.RoundTrip(*req);
  if (!resp.ok()) return resp.error().Message();
  auto r = io::ReadAll(*(*resp)->body);
  return r.ok() ? *r : r.error().Message();
}

// The most of ConnThreads' busy threads, sampled until stopped.
struct BusyWatch {
  const size_t before = http::ConnThreads().Busy();
  std::atomic<size_t> most{before};
  std::atomic<bool> on{true};
  std::thread t{[this] {
    const auto end = steady_clock::now() + std::chrono::seconds(60);
    while (on.load() && steady_clock::now() < end) {
      size_t n = http::ConnThreads().Busy();
      size_t m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }};
  void Stop() {
    on = false;
    if (t.joinable()) t.join();
  }
  ~BusyWatch() { Stop(); }
};

// kConns connections of kStreams streams each trickle their bodies (1 KiB every 40 ms, well
// above the floor on a body's rate) through the relay at once: each arrives whole, every relay
// is under way while its body still comes, and the connection threads stay as they were.
template <class Relay>
void RelaySlowBodies(const std::shared_ptr<Relay>& relay, Back& back, int kConns, int kStreams) {
  httptest::Server front(NewH2CHandler(relay));
  constexpr size_t kPiece = 1 << 10, kPieces = 40;
  std::vector<std::unique_ptr<h2::Peer>> peers;
  for (int c = 0; c < kConns; c++) {
    auto p = h2::Peer::Dial(front.Addr());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_TRUE((*p)->Handshake().ok());
    peers.push_back(std::move(*p));
  }
  std::set<uint32_t> ids;
  for (int s = 0; s < kStreams; s++) ids.insert(static_cast<uint32_t>(2 * s + 1));
  BusyWatch watch;
  for (int c = 0; c < kConns; c++) {
    std::string opening;
    for (uint32_t id : ids)
      opening += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders, id, Head(c * kStreams + static_cast<int>(id / 2) + 1));
    ASSERT_FALSE(peers[c]->Send(opening));
  }
  std::vector<std::map<uint32_t, std::string>> sent(kConns);
  int early = -1, back_early = -1;
  for (size_t piece = 0; piece < kPieces; piece++) {
    const bool last = piece == kPieces - 1;
    if (last) {
      early = relay->started.load();
      back_early = back.started.load();
      watch.Stop();
    }
    for (int c = 0; c < kConns; c++) {
      std::string frames;
      for (uint32_t id : ids) {
        std::string data(kPiece, '\0');
        for (size_t k = 0; k < kPiece; k++) data[k] = static_cast<char>((k * 131 + id * 7 + c * 13 + piece) & 0xff);
        sent[c][id] += data;
        frames += h2::EncodeFrame(h2::kData, last ? h2::kEndStream : 0, id, data);
      }
      ASSERT_FALSE(peers[c]->Send(frames));
    }
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  for (int c = 0; c < kConns; c++) {
    Replies r = ReadReplies(*peers[c], ids, 20 * core::Second);
    EXPECT_FALSE(r.err) << r.err.Message() << " on connection " << c;
    for (auto& [id, code] : r.reset) ADD_FAILURE() << "connection " << c << " stream " << id << " reset, code " << code;
    for (auto& [id, body] : sent[c]) EXPECT_EQ(r.body[id], Digest(body)) << "connection " << c << " stream " << id;
  }
  const int bodies = kConns * kStreams;
  // Every relay, and every call it made, was under way while its body still came.
  EXPECT_EQ(early, bodies);
  EXPECT_EQ(back_early, bodies);
  // A thread per relayed body would be that many more of them.
  EXPECT_LT(watch.most.load(), watch.before + 8) << "connection threads before: " << watch.before;
  std::printf("connection threads: %zu before, %zu at most while %d bodies came\n", watch.before, watch.most.load(),
              bodies);
  for (auto& p : peers) p->Close();
}

TEST(ServedBodyRelay, SlowBodiesThroughACallHoldNoConnThreads) {
  Back back;
  httptest::Server b(back.Handler());
  std::string addr = b.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  RelaySlowBodies(std::make_shared<Front>(t), back, 4, 12);
  EXPECT_EQ(back.whole.load(), 48);
}

TEST(ServedBodyRelay, SlowBodiesThroughTheReverseProxyHoldNoConnThreads) {
  Back back;
  httptest::Server b(back.Handler());
  std::string addr = b.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  auto proxy = std::make_shared<Proxy>();
  proxy->Director = [addr](http::Request& out) {
    out.url.scheme = "http";
    out.url.host = addr;
  };
  proxy->Transport = [&t](http::Request& out) { return t.RoundTrip(out); };
  RelaySlowBodies(proxy, back, 2, 12);
  EXPECT_EQ(back.whole.load(), 24);
}

bool Eventually(const std::function<bool()>& f, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A stream the peer resets while its body comes ends the call relaying it: the second
// server's handler fails its read, and the relay returns.
TEST(ServedBodyRelay, AResetMidBodyEndsTheCall) {
  Back back;
  httptest::Server b(back.Handler());
  std::string addr = b.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  auto front_h = std::make_shared<Front>(t);
  httptest::Server front(NewH2CHandler(front_h));
  auto p = h2::Peer::Dial(front.Addr());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Handshake().ok());
  const size_t busy = http::ConnThreads().Busy();
  constexpr int kStreams = 8;
  for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
    ASSERT_FALSE((*p)->SendHeaders(id, Head(70 + static_cast<int>(id / 2)), false));
    ASSERT_FALSE((*p)->SendFrame(h2::kData, 0, id, std::string(4096, 'r')));
  }
  ASSERT_TRUE(Eventually([&] { return back.started.load() == kStreams; })) << back.started.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
    std::string code = {0, 0, 0, static_cast<char>(h2::kCancel)};
    ASSERT_FALSE((*p)->SendFrame(h2::kRstStream, 0, id, code));
  }
  // Every call ended with its stream: the second server's reads failed, well before any limit.
  EXPECT_TRUE(Eventually([&] { return back.done.load() == kStreams; }, std::chrono::seconds(5))) << back.done.load();
  EXPECT_EQ(back.whole.load(), 0);
  EXPECT_TRUE(Eventually([&] { return front_h->failed.load() == kStreams; }, std::chrono::seconds(5)))
      << front_h->failed.load();
  EXPECT_LE(http::ConnThreads().Busy(), busy + 2);
  // The connection serves on.
  ASSERT_FALSE((*p)->SendHeaders(101, Head(90), false));
  ASSERT_FALSE((*p)->SendFrame(h2::kData, h2::kEndStream, 101, "after"));
  Replies r = ReadReplies(**p, {101}, 10 * core::Second);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.body[101], Digest("after"));
}

// A call the second server answers before the body ended: the relay answers the peer while
// the body still comes, and the connection serves its next stream whole.
TEST(ServedBodyRelay, ABodyAnsweredBeforeItsEnd) {
  std::atomic<int> answered{0};
  httptest::Server b(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/whole") {
      auto body = io::ReadAll(*r.body);
      (void)w.Write(body.ok() ? Digest(*body) : "error");
      return;
    }
    // What came first, and not the rest.
    std::string buf(4096, '\0');
    size_t got = 0;
    while (got < 2048) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    answered++;
    (void)w.Write("early " + std::to_string(got));
  })));
  std::string addr = b.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  auto proxy = std::make_shared<Proxy>();
  proxy->Director = [addr](http::Request& out) {
    out.url.scheme = "http";
    out.url.host = addr;
  };
  proxy->Transport = [&t](http::Request& out) { return t.RoundTrip(out); };
  httptest::Server front(NewH2CHandler(proxy));
  auto p = h2::Peer::Dial(front.Addr());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Handshake().ok());
  const size_t busy = http::ConnThreads().Busy();
  constexpr int kStreams = 8;
  std::set<uint32_t> ids;
  for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
    ids.insert(id);
    ASSERT_FALSE((*p)->SendHeaders(id, Head(110 + static_cast<int>(id / 2), "/early"), false));
    ASSERT_FALSE((*p)->SendFrame(h2::kData, 0, id, std::string(2048, 'e')));
  }
  // Answered while the rest has yet to come.
  Replies r = ReadReplies(**p, ids, 10 * core::Second);
  EXPECT_FALSE(r.err) << r.err.Message();
  for (uint32_t id : ids) {
    EXPECT_EQ(r.body[id], "early 2048") << "stream " << id;
    // The reply ended the stream; its rest is not wanted.
    if (r.reset.count(id)) {
      EXPECT_EQ(r.reset[id], h2::kNoError) << "stream " << id;
    }
  }
  EXPECT_EQ(answered.load(), kStreams);
  // What the peer still sends of those bodies is dropped; the next stream arrives whole.
  for (uint32_t id : ids) (void)(*p)->SendFrame(h2::kData, h2::kEndStream, id, std::string(1024, 'l'));
  std::string body(64 << 10, 'w');
  ASSERT_FALSE((*p)->SendHeaders(201, Head(130, "/whole"), false));
  // In frames of the size every peer takes.
  for (size_t at = 0; at < body.size(); at += 16 << 10)
    ASSERT_FALSE((*p)->SendFrame(h2::kData, at + (16 << 10) >= body.size() ? h2::kEndStream : 0, 201,
                                 body.substr(at, 16 << 10)));
  Replies last = ReadReplies(**p, {201}, 10 * core::Second);
  EXPECT_FALSE(last.err);
  EXPECT_EQ(last.body[201], Digest(body));
  EXPECT_LE(http::ConnThreads().Busy(), busy + 2);
}

// A relayed body that stops keeps the floor on its rate though no thread waits on its reads:
// within the floor's window and a little the stream is answered 408 (the relay has sent no
// reply head) and ends, and the call is cut with it: the second server never gets the body
// whole.
TEST(ServedBodyRelay, AStalledBodyFailsItsFloorAndTheCall) {
  Back back;
  httptest::Server b(back.Handler());
  std::string addr = b.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  Options o;
  o.min_body_rate = 1024;
  o.body_rate_window = core::Second;
  auto front_h = std::make_shared<Front>(t);
  httptest::Server front(NewH2CHandler(front_h, o));
  auto p = h2::Peer::Dial(front.Addr());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Handshake().ok());
  const size_t busy = http::ConnThreads().Busy();
  const auto began = steady_clock::now();
  ASSERT_FALSE((*p)->SendHeaders(1, Head(150), false));
  ASSERT_FALSE((*p)->SendFrame(h2::kData, 0, 1, std::string(1500, 's')));
  auto f = (*p)->Until(
      [](const h2::Frame& f) {
        return f.stream == 1 && ((f.type == h2::kHeaders && (f.flags & h2::kEndStream)) || f.type == h2::kRstStream);
      },
      10 * core::Second);
  const auto took = steady_clock::now() - began;
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->type, h2::kHeaders) << "reset, code " << f->ErrorCode();
  EXPECT_TRUE(h2::HasLiteralStatus(*f, "408"));
  // Two windows of the floor and its look, not a write or idle limit's minutes.
  EXPECT_GE(took, std::chrono::milliseconds(1800));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_TRUE(Eventually([&] { return back.done.load() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(back.whole.load(), 0);
  EXPECT_LE(http::ConnThreads().Busy(), busy + 2);
}

// A relayed body larger than every window whose second server reads it slowly: the windows of
// the served stream open as the call takes its bytes, so the body arrives whole, and what the
// servers hold of it meanwhile stays within their windows, not the body's size.
TEST(ServedBodyRelay, ASlowReaderBehindTheCallHoldsOnlyTheWindows) {
  std::atomic<int> done{0};
  httptest::Server b(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    std::string body, buf(16 << 10, '\0');
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      body.append(buf.data(), *n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done++;
    (void)w.Write(Digest(body));
  })));
  std::string addr = b.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  httptest::Server front(NewH2CHandler(std::make_shared<Front>(t)));
  std::string faddr = front.Addr();
  Transport client([faddr] { return net::Dial(faddr, 5 * core::Second); });
  std::string body(8 << 20, '\0');
  for (size_t k = 0; k < body.size(); k++) body[k] = static_cast<char>((k * 131 + (k >> 11)) & 0xff);
  const int64_t held_before = http::BodyBudget::Process().Held();
  std::atomic<int64_t> most{held_before};
  std::atomic<bool> on{true};
  std::thread watch([&] {
    while (on.load()) {
      int64_t n = http::BodyBudget::Process().Held();
      if (n > most.load()) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string got = PostWhole(client, body, "198.51.100.160");
  on = false;
  watch.join();
  EXPECT_EQ(got, Digest(body));
  EXPECT_EQ(done.load(), 1);
  // Each server's stream holds at most its window (1 MiB) of the body; 8 MiB went through.
  EXPECT_LT(most.load() - held_before, int64_t{3} << 20)
      << "held at most " << most.load() << ", before " << held_before;
  std::printf("bodies held at most %lld bytes over %lld while %zu relayed\n",
              static_cast<long long>(most.load() - held_before), static_cast<long long>(held_before), body.size());
}

// The floor on a body's rate judges the peer, not the servers behind it: a body whose windows
// were shut because the second server stopped reading for longer than the floor's windows is
// not ended once the reading goes on, and arrives whole.
TEST(ServedBodyRelay, ABodyHeldBackByShutWindowsKeepsItsFloor) {
  std::atomic<int> done{0};
  httptest::Server b(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    std::string body, buf(16 << 10, '\0');
    bool paused = false;
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n.ok()) {
        body = "error " + n.error().Message();
        break;
      }
      if (*n == 0) break;
      body.append(buf.data(), *n);
      // Busy elsewhere for three of the front's floor windows: every window behind it shuts.
      if (!paused && body.size() >= (64 << 10)) {
        paused = true;
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
    }
    done++;
    (void)w.Write(body.rfind("error ", 0) == 0 ? body : Digest(body));
  })));
  std::string addr = b.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  Options o;
  o.min_body_rate = 1024;
  o.body_rate_window = core::Second;
  httptest::Server front(NewH2CHandler(std::make_shared<Front>(t), o));
  std::string faddr = front.Addr();
  Transport client([faddr] { return net::Dial(faddr, 5 * core::Second); });
  std::string body(4 << 20, '\0');
  for (size_t k = 0; k < body.size(); k++) body[k] = static_cast<char>((k * 131 + (k >> 11)) & 0xff);
  std::string got = PostWhole(client, body, "198.51.100.170");
  EXPECT_EQ(got, Digest(body));
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace http2
