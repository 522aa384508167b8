// What one HTTP/2 client can make a server hold, played by hand-written frames against a real
// listener: the HTTP/1.1 server with its defaults, taking over HTTP/2 as the gRPC port does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/core/go.h"
#include "platform/core/scope_exit.h"
#include "platform/http/budget.h"
#include "platform/http/clientaddr.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/shares.h"
#include "platform/http2/conns_test.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/net/reactor.h"
#include "platform/net/tls/tls.h"
#include "testing/edge/edge.h"
#include "testing/edge/h2.h"
#include "testing/edge/threads.h"
#include "testing/tlscert/tlscert.h"

namespace http2 {
namespace {

namespace h2 = tctest::edge::h2;
using std::chrono::steady_clock;

// Handlers the tests hold: "/hold" until released (or its caller goes), "/stubborn" until
// released whatever its caller does, "/big" writes a large body, anything else answers at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0};
  void Release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void Wait(const ctx::Context* c) {
    running++;
    // Registered before the lock is taken and gone after it is let go: the callback takes it.
    std::optional<std::stop_callback<std::function<void()>>> cb;
    if (c)
      cb.emplace(c->StopToken(), std::function<void()>([this] {
                   std::lock_guard g(mu);
                   cv.notify_all();
                 }));
    {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(60), [&] { return open || (c && c->Done()); });
    }
    running--;
  }
};

std::shared_ptr<http::Handler> Handler(Gate& g, std::atomic<int>* write_failed = nullptr) {
  return NewH2CHandler(http::MakeHandler([&g, write_failed](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/hold") {
      w.WriteHeader(200);
      w.Flush();
      auto c = r.Context();
      g.Wait(&c);
    } else if (r.url.path == "/stubborn") {
      g.Wait(nullptr);
    } else if (r.url.path == "/big") {
      // More than the socket buffers of both ends hold.
      std::string chunk(64 << 10, 'b');
      for (int i = 0; i < 1024; i++)
        if (!w.Write(chunk).ok()) {
          if (write_failed) (*write_failed)++;
          return;
        }
    } else if (r.url.path == "/long") {
      // 8 MiB in the pieces a streaming call writes.
      std::string piece(16 << 10, 'l');
      for (int i = 0; i < 512; i++)
        if (!w.Write(piece).ok()) return;
    } else if (r.url.path == "/body") {
      (void)io::ReadAll(*r.body);
    } else {
      (void)w.Write("ok " + r.proto);
    }
  }));
}

bool HasStream(uint32_t id, uint8_t type, const h2::Frame& f) { return f.stream == id && f.type == type; }
bool Answered(uint32_t id, const h2::Frame& f) {
  return f.stream == id && (f.type == h2::kHeaders || f.type == h2::kRstStream);
}

template <typename F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = steady_clock::now() + limit;
  while (!f()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int64_t PeakResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}
// The peak starts again from what is resident now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int Threads() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// A port left with as many connections as its cap that sent the preface alone is full; once
// the limit for the rest of the handshake passes it serves again.
TEST(HTTP2Limits, PrefaceOnlyConnectionsNoLongerFillThePort) {
  tctest::edge::RaiseDescriptorLimit();
  Gate g;
  httptest::Server s(Handler(g));
  const int n = static_cast<int>(http::ServerOptions{}.max_conns);
  auto start = steady_clock::now();
  auto flood = h2::PrefaceOnly::Open(s.Addr(), n, 3 * core::Second);
  ASSERT_TRUE(flood.ok()) << flood.error().Message();
  auto opened = steady_clock::now();
  // Every place of the port is taken meanwhile.
  EXPECT_EQ(tctest::edge::Ask(s.Addr(), "/text").status, 0);
  // The first connections end 10 s after they came, the last ones 10 s after the flood was open.
  std::this_thread::sleep_until(opened + std::chrono::seconds(13));
  auto a = tctest::edge::Ask(s.Addr(), "/text", core::Second);
  EXPECT_EQ(a.status, 200) << a.reply << " after "
                           << std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - start).count()
                           << " s";
  EXPECT_EQ((*flood)->Closed(), static_cast<size_t>(n));
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
}

// A request's reply on stream id of p, or what went wrong.
std::string Serve(h2::Peer& p, uint32_t id, bool send = true) {
  if (send)
    if (auto e = p.SendHeaders(id, h2::RequestFields("/text"))) return e.Message();
  std::string got;
  auto end = p.Until(
      [&](const h2::Frame& f) {
        if (f.stream == id && f.type == h2::kData) got += f.payload;
        return f.stream == id && ((f.flags & h2::kEndStream) || f.type == h2::kRstStream);
      },
      10 * core::Second);
  return end.ok() ? got : end.error().Message();
}

// Long enough for the pool's threads that served the steps before to end: a handler thread
// lingers 5 s, a connection's writer 1 s before it.
constexpr auto kPoolLinger = std::chrono::seconds(30);

// A connection that opens no stream, or has had none for a second, holds no thread: it waits
// for its peer on the process's reactor, which sends the server's SETTINGS and its answers to
// the peer's frames. A stream starts the connection's writer, which goes once the connection
// is quiet again.
TEST(HTTP2Limits, AQuietConnectionHoldsNoThread) {
  Gate g;
  httptest::Server s(Handler(g));
  // The handler threads that served the tests before wait out their linger of 5 s first.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const int baseline = Threads();
  constexpr int kConns = 16;
  std::vector<std::unique_ptr<h2::Peer>> peers;
  for (int i = 0; i < kConns; i++) {
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_TRUE((*p)->Handshake().ok());
    // The acknowledgement of a PING comes from the reader too.
    ASSERT_FALSE((*p)->SendFrame(h2::kPing, 0, 0, "edge-pin"));
    auto ack =
        (*p)->Until([](const h2::Frame& f) { return f.type == h2::kPing && (f.flags & h2::kAck); }, 5 * core::Second);
    ASSERT_TRUE(ack.ok()) << ack.error().Message();
    EXPECT_EQ(ack->payload, "edge-pin");
    peers.push_back(std::move(*p));
  }
  // The threads that took the connections over from HTTP/1.1 went back to the pool.
  EXPECT_TRUE(Eventually([&] { return Threads() <= baseline; }, kPoolLinger)) << Threads() << " threads";

  // Every connection serves a request; once they are quiet again none holds a thread (the
  // writers went back to the pool, whose threads end after their linger), and a writer comes
  // back for the next request.
  for (auto& p : peers) EXPECT_EQ(Serve(*p, 1), "ok HTTP/2.0");
  EXPECT_TRUE(Eventually([&] { return Threads() <= baseline; }, kPoolLinger)) << Threads() << " threads";
  for (auto& p : peers) EXPECT_EQ(Serve(*p, 3), "ok HTTP/2.0");
  for (auto& p : peers) p->Close();
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
  EXPECT_TRUE(Eventually([&] { return Threads() <= baseline; })) << Threads() << " threads";
}

// Connections by every way in (prior knowledge and the upgrade from HTTP/1.1 on the HTTP/1.1
// server, HTTP/2 inside TLS handed to ServeConn) hold no thread while they wait for their
// peers, however many wait; each serves its next request, and once closed nothing of them
// stays counted or watched.
TEST(HTTP2Limits, ManyQuietConnectionsHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  Gate g;
  httptest::Server s(Handler(g));
  auto cert = tctest::tlscert::Certificate::Make({.common_name = "Anonymous"});
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto tl = net::tls::NewListener(*net::Listen("127.0.0.1:0"), {(*cert)->CertFile(), (*cert)->KeyFile(), ""});
  ASSERT_TRUE(tl.ok()) << tl.error().Message();
  std::unique_ptr<net::Listener> tls = std::move(*tl);
  const std::string tls_addr = tls->Addr();
  auto h = Handler(g);
  std::jthread loop([&] {
    // Each on a thread of its own, as a caller that serves on its thread would: ServeConn may
    // keep it for as long as the connection lives.
    std::vector<std::jthread> serving;
    for (;;) {
      auto c = tls->Accept();
      if (!c.ok()) return;
      auto held = std::make_shared<std::unique_ptr<net::Conn>>(std::move(*c));
      serving.emplace_back([held, h] { ServeConn(std::move(*held), "", h); });
    }
  });
  struct Way {
    const char* name;
    int conns;
  } ways[] = {{"prior knowledge", 80}, {"upgrade", 80}, {"TLS", 40}};
  // The handler threads that served the tests before wait out their linger first.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const int baseline = Threads();
  const size_t watched = net::Reactor::Process().Watching();
  std::vector<std::unique_ptr<h2::Peer>> peers;
  for (const auto& w : ways) {
    for (int i = 0; i < w.conns; i++) {
      core::Result<std::unique_ptr<h2::Peer>> p = core::Errorf("none");
      if (w.name == std::string_view("prior knowledge")) {
        p = h2::Peer::Dial(s.Addr());
      } else if (w.name == std::string_view("upgrade")) {
        p = h2::Peer::Upgrade(s.Addr(), "/text");
      } else {
        auto c = net::Dial(tls_addr, 10 * core::Second);
        ASSERT_TRUE(c.ok()) << c.error().Message();
        auto t =
            net::tls::Client(std::move(*c), {.server_name = "Anonymous", .root_pem = (*cert)->PEM(), .alpn = {"h2"}});
        ASSERT_TRUE(t.ok()) << w.name << " " << i << ": " << t.error().Message();
        p = h2::Peer::Over(std::move(*t));
      }
      ASSERT_TRUE(p.ok()) << w.name << " " << i << ": " << p.error().Message();
      auto settings = (*p)->Handshake();
      ASSERT_TRUE(settings.ok()) << w.name << " " << i << ": " << settings.error().Message();
      // The upgrading request is stream 1.
      EXPECT_EQ(Serve(**p, 1, w.name != std::string_view("upgrade")), "ok HTTP/2.0") << w.name << " " << i;
      peers.push_back(std::move(*p));
    }
  }
  ASSERT_EQ(s.server().CountConns(http::ConnState::kHijacked), 160u);
  // Once quiet, what the requests took of the pool goes back; the connections keep nothing.
  EXPECT_TRUE(Eventually([&] { return Threads() <= baseline + 3; }, kPoolLinger))
      << Threads() << " threads for " << peers.size() << " connections, " << baseline << " before";
  for (size_t i = 0; i < peers.size(); i++) EXPECT_EQ(Serve(*peers[i], 3), "ok HTTP/2.0") << "connection " << i;
  for (auto& p : peers) p->Close();
  EXPECT_TRUE(Eventually([&] {
    for (auto st :
         {http::ConnState::kNew, http::ConnState::kActive, http::ConnState::kIdle, http::ConnState::kHijacked})
      if (s.server().CountConns(st) != 0) return false;
    return true;
  }));
  EXPECT_TRUE(Eventually([&] { return net::Reactor::Process().Watching() <= watched; }))
      << net::Reactor::Process().Watching() << " watched, " << watched << " before";
  (void)tls->Close();
}

// A call over a transport, and its reply's body, or what went wrong.
std::string Call(Transport& t, const std::string& path) {
  auto req = http::Request::New("GET", "http://test" + path, "");
  if (!req.ok()) return req.error().Message();
  auto resp = t.RoundTrip(*req);
  if (!resp.ok()) return resp.error().Message();
  auto body = io::ReadAll(*(*resp)->body);
  return body.ok() ? *body : body.error().Message();
}

// Connections the process dials hold no thread either, in clear or inside TLS: they wait for
// their peers on the reactor, however many wait and however long they are quiet, and their
// callers' threads send the calls. They still carry calls after the wait; a peer that closes
// them ends the calls waiting on them with an error, and the next call dials again.
TEST(HTTP2Limits, DialedConnectionsHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  Gate g;
  auto h = Handler(g);
  auto cert = tctest::tlscert::Certificate::Make({.common_name = "Anonymous"});
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto tl = net::tls::NewListener(*net::Listen("127.0.0.1:0"), {(*cert)->CertFile(), (*cert)->KeyFile(), ""});
  ASSERT_TRUE(tl.ok()) << tl.error().Message();
  auto pl = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(pl.ok()) << pl.error().Message();
  std::unique_ptr<net::Listener> listeners[] = {std::move(*pl), std::move(*tl)};
  const std::string addrs[] = {listeners[0]->Addr(), listeners[1]->Addr()};
  // The servers' connections end with their context, which the test ends to close them all.
  std::mutex mu;
  // Plain variables: the accepting loops' lambdas capture them.
  ctx::Context served;
  ctx::CancelFunc end_served;
  std::tie(served, end_served) = ctx::Context::Background().WithCancel();
  std::vector<std::jthread> loops;
  for (auto& l : listeners)
    loops.emplace_back([&, l = l.get()] {
      for (;;) {
        auto c = l->Accept();
        if (!c.ok()) return;
        Options o;
        {
          std::lock_guard g(mu);
          o.base_context = served;
        }
        // Returns at once: a served connection with a descriptor waits on the reactor.
        ServeConn(std::move(*c), "", h, o);
      }
    });
  const std::string root = (*cert)->PEM();
  auto dialer = [&](bool tls) -> Transport::Dialer {
    std::string addr = addrs[tls ? 1 : 0];
    return [addr, tls, root]() -> core::Result<std::unique_ptr<net::Conn>> {
      auto c = TC_TRY(net::Dial(addr, 10 * core::Second));
      if (!tls) return c;
      return net::tls::Client(std::move(c), {.server_name = "Anonymous", .root_pem = root, .alpn = {"h2"}});
    };
  };
  constexpr int kPerWay = 100;
  constexpr int kSlack = 8;
  (void)net::Reactor::Process().Watching();  // its threads are the process's, not the connections'
  // The handler threads that served the tests before wait out their linger first.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const int baseline = Threads();
  std::vector<std::unique_ptr<Transport>> ts;
  for (bool tls : {false, true})
    for (int i = 0; i < kPerWay; i++) {
      ts.push_back(std::make_unique<Transport>(dialer(tls)));
      ASSERT_EQ(Call(*ts.back(), "/text"), "ok HTTP/2.0") << (tls ? "TLS " : "clear ") << i;
    }
  // Once the handlers' threads went back, the connections of both ends hold none while quiet.
  EXPECT_TRUE(Eventually([&] { return Threads() <= baseline + kSlack; }, kPoolLinger))
      << Threads() << " threads for " << ts.size() << " dialed connections, " << baseline << " before";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LE(Threads(), baseline + kSlack) << "after a quiet while";
  for (size_t i = 0; i < ts.size(); i++) {
    EXPECT_EQ(Call(*ts[i], "/text"), "ok HTTP/2.0") << "connection " << i;
    EXPECT_EQ(ts[i]->NumConns(), 1u) << "connection " << i;
  }

  // Calls waiting for their replies, in clear and in TLS, hear of their peers' end (their
  // handlers go on whatever becomes of their callers).
  constexpr int kWaiting = 4;
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 2 * kWaiting; i++) {
    Transport* t = ts[i < kWaiting ? i : kPerWay + i].get();
    waiting.push_back(std::async(std::launch::async, [t] { return Call(*t, "/stubborn"); }));
  }
  EXPECT_TRUE(Eventually([&] { return g.running.load() == 2 * kWaiting; }));
  {
    std::lock_guard l(mu);
    end_served();
    std::tie(served, end_served) = ctx::Context::Background().WithCancel();
  }
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a call never heard of its peer's end";
    EXPECT_NE(w.get(), "") << "a call cut off ended as if whole";
  }
  g.Release();
  EXPECT_TRUE(Eventually([&] {
    for (auto& t : ts)
      if (t->NumConns() != 0) return false;
    return true;
  })) << "connections whose peers closed them are still counted";
  for (size_t i = 0; i < ts.size(); i++) EXPECT_EQ(Call(*ts[i], "/text"), "ok HTTP/2.0") << "redialled " << i;
  EXPECT_TRUE(Eventually([&] { return Threads() <= baseline + kSlack; }, kPoolLinger))
      << Threads() << " threads for " << ts.size() << " redialled connections, " << baseline << " before";

  ts.clear();
  {
    std::lock_guard l(mu);
    end_served();
  }
  for (auto& l : listeners) (void)l->Close();
  loops.clear();
}

// A connection whose streams' handlers run holds no thread of its own beside them: its reads
// wait on the reactor and its writes go from the threads that have frames to send, so many
// connections, each with a handler that waits, hold the handlers' threads and nothing more;
// once the handlers go on, their replies come.
TEST(HTTP2Limits, ConnectionsWhoseHandlersRunHoldOnlyTheHandlersThreads) {
  tctest::edge::RaiseDescriptorLimit();
  Gate g;
  httptest::Server s(Handler(g));
  // The handler threads that served the tests before wait out their linger first.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const int baseline = Threads();
  constexpr int kConns = 300;
  std::vector<std::unique_ptr<h2::Peer>> peers;
  for (int i = 0; i < kConns; i++) {
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().Message();
    ASSERT_TRUE((*p)->Handshake().ok()) << i;
    ASSERT_FALSE((*p)->SendHeaders(1, h2::RequestFields("/hold"))) << i;
    // The handler sends its head before it waits.
    auto head = (*p)->Until([](const h2::Frame& f) { return HasStream(1, h2::kHeaders, f); }, 10 * core::Second);
    ASSERT_TRUE(head.ok()) << i << ": " << head.error().Message();
    peers.push_back(std::move(*p));
  }
  ASSERT_TRUE(Eventually([&] { return g.running == kConns; })) << g.running;
  // The threads that took the connections over from HTTP/1.1 go back to the pool; what stays
  // is a thread for each handler, and a few the server had anyway.
  constexpr int kSlack = 16;
  const bool flat = Eventually([&] { return Threads() <= baseline + kConns + kSlack; }, kPoolLinger);
  const int held = Threads() - baseline;
  RecordProperty("threads_over_baseline", std::to_string(held));
  EXPECT_TRUE(flat) << held << " threads over the baseline for " << kConns << " connections whose handlers wait";
  EXPECT_EQ(g.running, kConns);
  g.Release();
  for (int i = 0; i < kConns; i++) {
    auto end = peers[i]->Until([](const h2::Frame& f) { return f.stream == 1 && (f.flags & h2::kEndStream); },
                               10 * core::Second);
    EXPECT_TRUE(end.ok()) << "connection " << i << ": " << end.error().Message();
  }
  for (auto& p : peers) p->Close();
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
}

using http2_testutil::ForwardingConn;
using http2_testutil::NoFdConn;

// A TCP connection whose socket takes at most `take` bytes of each write that must not wait,
// and nothing of its first `none` such writes, while it shows room all along: as a TLS session
// whose record the socket took only part of, or a connection that cannot tell its room.
class ChokedConn : public ForwardingConn {
 public:
  ChokedConn(std::unique_ptr<net::Conn> inner, size_t take, int none = 0)
      : ForwardingConn(std::move(inner)), take_(take), none_(none) {}
  int PollFd() const override { return in_->PollFd(); }
  bool HasBuffered() const override { return in_->HasBuffered(); }
  core::Result<size_t> ReadNow(char* p, size_t n) override { return in_->ReadNow(p, n); }
  core::Result<size_t> WriteNow(std::string_view p) override {
    taken_calls_++;
    if (none_ > 0) {
      none_--;
      return in_->WriteNow({});
    }
    return in_->WriteNow(p.substr(0, std::min(p.size(), take_)));
  }
  core::Duration WriteWaitLeft() override { return in_->WriteWaitLeft(); }
  void WriteWaited(core::Duration d) override { in_->WriteWaited(d); }
  static inline std::atomic<int> taken_calls_{0};

 private:
  size_t take_;
  int none_;
};

// Frames the socket does not take at once, on a connection waiting on the reactor, go out from
// the writer after the part it took, before anything that comes later, each whole: the
// acknowledgements of a burst of PINGs arrive in order, then the reply to the request sent after
// them, however little (nothing, or parts of frames) the socket took.
TEST(HTTP2Limits, WhatTheSocketDoesNotTakeGoesOutWholeAndInOrder) {
  struct Case {
    const char* name;
    size_t take;
    int none = 0;
  } cases[] = {
      {"nothing for a dozen looks", size_t{1} << 30, 12}, {"five bytes at a time", 5}, {"everything", size_t{1} << 30}};
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Gate g;
  auto h = Handler(g);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChokedConn::taken_calls_ = 0;
    std::jthread serve([&] {
      auto conn = (*l)->Accept();
      if (conn.ok()) ServeConn(std::make_unique<ChokedConn>(std::move(*conn), c.take, c.none), "", h);
    });
    auto p = h2::Peer::Dial((*l)->Addr());
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    // No stream yet: no writer runs, and the answers go out from the reactor.
    constexpr int kPings = 50;
    std::string burst;
    for (int i = 0; i < kPings; i++) burst += h2::EncodeFrame(h2::kPing, 0, 0, core::Sprintf("ping%04d", i));
    ASSERT_FALSE(peer.Send(burst));
    std::vector<std::string> acks;
    std::string reply;
    bool reply_before_acks = false;
    const auto take = [&](const h2::Frame& f) {
      if (f.type == h2::kPing && (f.flags & h2::kAck)) acks.push_back(f.payload);
      if (f.stream == 1) {
        if (acks.size() < kPings) reply_before_acks = true;
        if (f.type == h2::kData) reply += f.payload;
      }
    };
    auto settings = peer.Next(10 * core::Second);
    ASSERT_TRUE(settings.ok()) << settings.error().Message();
    EXPECT_TRUE(settings->type == h2::kSettings && !(settings->flags & h2::kAck)) << "the server's SETTINGS come first";
    // A request while what the socket did not take may still be on its way.
    ASSERT_FALSE(peer.SendHeaders(1, h2::RequestFields("/text")));
    auto end = peer.Until(
        [&](const h2::Frame& f) {
          take(f);
          return f.stream == 1 && (f.flags & h2::kEndStream);
        },
        10 * core::Second);
    ASSERT_TRUE(end.ok()) << end.error().Message() << " with " << acks.size() << " acknowledgements";
    EXPECT_FALSE(reply_before_acks);
    ASSERT_EQ(acks.size(), static_cast<size_t>(kPings));
    for (int i = 0; i < kPings; i++) EXPECT_EQ(acks[i], core::Sprintf("ping%04d", i));
    EXPECT_EQ(reply, "ok HTTP/2.0");
    EXPECT_GT(ChokedConn::taken_calls_, 0) << "nothing went out without waiting";
    peer.Close();
  }
  (void)(*l)->Close();
}

// Connections whose sockets show room and take nothing of what the server sends (each with a
// reply stalled at a shut window, so there is always something to send) hold no thread while
// they wait: their looks at the socket wait on the reactor's timers, not on a writer's thread.
// Their writes still count as waiting, so each ends at the write limit.
TEST(HTTP2Limits, ConnectionsShowingRoomTheyDoNotTakeHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::atomic<int> served{0};
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    served++;
    (void)w.Write("ok");
  });
  constexpr int kLimitSeconds = 4;
  constexpr auto kWriteLimit = kLimitSeconds * core::Second;
  std::jthread accepting([&] {
    for (;;) {
      auto conn = (*l)->Accept();
      if (!conn.ok()) return;
      ServeConn(std::make_unique<ChokedConn>(std::move(*conn), 0), "", h, {.write_timeout = kWriteLimit});
    }
  });
  // Beside the handlers' pool, whose threads linger after the handlers returned.
  const auto threads = [] { return Threads() - static_cast<int>(http::HandlerThreads().Threads()); };
  (void)net::Reactor::Process().Watching();
  const int baseline = threads();
  constexpr int kConns = 64;
  std::vector<std::unique_ptr<h2::Peer>> peers;
  const auto opened = steady_clock::now();
  for (int i = 0; i < kConns; i++) {
    auto p = h2::Peer::Dial((*l)->Addr(), false);
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().Message();
    // SETTINGS_INITIAL_WINDOW_SIZE 0: the reply's body waits for a window that never opens.
    ASSERT_FALSE((*p)->Send(std::string(h2::kPreface) +
                            h2::EncodeFrame(h2::kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6))));
    ASSERT_FALSE((*p)->SendHeaders(1, h2::RequestFields("/text")));
    peers.push_back(std::move(*p));
  }
  ASSERT_TRUE(Eventually([&] { return served.load() == kConns; })) << served.load();
  // Each connection has looked at its socket many times by now.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int held = threads() - baseline;
  RecordProperty("threads_over_baseline", std::to_string(held));
  // Threads of the tests before may still be ending meanwhile: far fewer than a thread each.
  EXPECT_LE(held, kConns / 8) << held << " threads over the baseline for " << kConns
                              << " connections that take nothing";
  for (int i = 0; i < kConns; i++) {
    // Nothing reaches the peer; the connection ends once its writes waited the limit.
    const auto last = opened + std::chrono::seconds(kLimitSeconds + 8);
    core::Result<h2::Frame> f = core::Errorf("none");
    do f = peers[i]->Next(core::Duration(std::max<int64_t>((last - steady_clock::now()).count(), 1)));
    while (f.ok() && steady_clock::now() < last);
    const auto took = steady_clock::now() - opened;
    EXPECT_LT(took, std::chrono::seconds(kLimitSeconds + 8)) << "connection " << i << ": " << f.error().Message();
    EXPECT_GT(took, std::chrono::seconds(kLimitSeconds) - std::chrono::milliseconds(500))
        << "connection " << i << " ended early";
  }
  (void)(*l)->Close();
}

// A hand-written server's side of one client connection: the client's preface read, then
// empty SETTINGS (the default windows); null when the client sent anything else or went.
std::unique_ptr<h2::Peer> AcceptWithDefaultSettings(net::Listener& l) {
  auto conn = l.Accept();
  if (!conn.ok()) return nullptr;
  std::string preface(h2::kPreface.size(), '\0');
  for (size_t got = 0; got < preface.size();) {
    auto n = (*conn)->Read(preface.data() + got, preface.size() - got);
    if (!n.ok() || *n == 0) return nullptr;
    got += *n;
  }
  if (preface != h2::kPreface) return nullptr;
  auto p = h2::Peer::Over(std::move(*conn), "", false);
  if (!p.ok() || (*p)->SendFrame(h2::kSettings, 0, 0, "")) return nullptr;
  return std::move(*p);
}

// Calls whose request bodies are in memory already (a string's reader) hold no thread while
// the peer's windows keep their bodies back: the connection takes each body's next bytes as the
// windows and the socket let them out. Once the windows open, every body arrives whole.
TEST(HTTP2Limits, CallsWhoseBodiesAreInMemoryHoldNoThreadAtAShutWindow) {
  tctest::edge::RaiseDescriptorLimit();
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  constexpr int kCalls = 64;
  constexpr size_t kBody = 1 << 20;  // far past the default windows of 64 KiB
  // A hand-written server: its SETTINGS keep the default windows, every request is answered
  // with a head alone, and no window is opened.
  std::vector<std::unique_ptr<h2::Peer>> servers(kCalls);
  std::atomic<int> heads{0};
  std::jthread serving([&] {
    for (int i = 0; i < kCalls; i++) {
      auto p = AcceptWithDefaultSettings(**l);
      if (!p) return;
      if (!p->Until([](const h2::Frame& f) { return f.type == h2::kHeaders && f.stream == 1; }, 10 * core::Second).ok())
        return;
      if (p->SendHeaders(1, "\x88", false)) return;  // :status 200
      servers[i] = std::move(p);
      heads++;
    }
  });
  const std::string addr = (*l)->Addr();
  (void)net::Reactor::Process().Watching();
  const int baseline = Threads();
  std::vector<std::unique_ptr<Transport>> ts;
  std::vector<std::unique_ptr<http::Response>> replies;
  for (int i = 0; i < kCalls; i++) {
    ts.push_back(std::make_unique<Transport>([addr] { return net::Dial(addr, 10 * core::Second); }));
    auto req = http::Request::New("POST", "http://test/upload", std::string(kBody, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(req.ok());
    auto resp = ts.back()->RoundTrip(*req);
    ASSERT_TRUE(resp.ok()) << i << ": " << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    replies.push_back(std::move(*resp));
  }
  serving.join();
  ASSERT_EQ(heads.load(), kCalls);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int held = Threads() - baseline;
  RecordProperty("threads_over_baseline", std::to_string(held));
  EXPECT_LE(held, kCalls / 8) << held << " threads over the baseline for " << kCalls << " calls whose bodies wait";
  // The windows open: each body comes whole, and ends its stream.
  for (int i = 0; i < kCalls; i++) {
    auto& p = *servers[i];
    ASSERT_FALSE(p.Send(h2::EncodeFrame(h2::kWindowUpdate, 0, 0, std::string("\x7f\x00\x00\x00", 4)) +
                        h2::EncodeFrame(h2::kWindowUpdate, 0, 1, std::string("\x7f\x00\x00\x00", 4))));
    std::string body;
    bool bad = false;
    auto end = p.Until(
        [&](const h2::Frame& f) {
          if (f.type == h2::kData && f.stream == 1) {
            for (char c : f.payload) bad |= c != static_cast<char>('a' + i % 26);
            body.append(f.payload.size(), '.');
          }
          return f.stream == 1 && (f.flags & h2::kEndStream);
        },
        10 * core::Second);
    ASSERT_TRUE(end.ok()) << "call " << i << ": " << end.error().Message() << " after " << body.size();
    EXPECT_EQ(body.size(), kBody) << "call " << i;
    EXPECT_FALSE(bad) << "call " << i;
  }
  replies.clear();
  ts.clear();
  for (auto& p : servers) p->Close();
  (void)(*l)->Close();
}

// An in-memory body holds no thread, yet keeps the write limit a thread's wait would: a server
// that opens no window past the first 64 KiB and answers nothing gets the stream reset
// (CANCEL) once it took none of the body for the limit, and the call fails then rather than
// waiting as long as its caller (here: for ever).
TEST(HTTP2Limits, ACallWhoseBodyIsInMemoryEndsAtAWindowShutForTheWriteLimit) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const auto limit = std::chrono::seconds(1);   // the transport's write_timeout below
  const auto bound = std::chrono::seconds(10);  // the server's wait below
  std::atomic<uint32_t> code{UINT32_MAX};
  std::atomic<size_t> taken{0};
  std::jthread serving([&] {
    auto p = AcceptWithDefaultSettings(**l);
    if (!p) return;
    // Read on (a full socket is not what is tested) until the reset, or past the bound; the
    // connection then goes, which frees a call still waiting.
    auto rst = p->Until(
        [&](const h2::Frame& f) {
          if (f.type == h2::kData && f.stream == 1) taken += f.payload.size();
          return f.type == h2::kRstStream && f.stream == 1;
        },
        10 * core::Second);
    if (rst.ok()) code = rst->ErrorCode();
    p->Close();
  });
  Options o;
  o.write_timeout = core::Second;
  const std::string addr = (*l)->Addr();
  Transport t([addr] { return net::Dial(addr, 10 * core::Second); }, o);
  auto req = http::Request::New("POST", "http://test/upload", std::string(1 << 20, 'x'));
  ASSERT_TRUE(req.ok());
  const auto began = steady_clock::now();
  auto call = std::async(std::launch::async, [&] {
    auto resp = t.RoundTrip(*req);
    return std::make_pair(resp.ok() ? std::string() : resp.error().Message(), steady_clock::now() - began);
  });
  const bool ended = call.wait_for(bound) == std::future_status::ready;
  serving.join();
  auto [err, took] = call.get();
  ASSERT_TRUE(ended) << "the call still waited " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
                     << " s after it began, its body at a window shut for a write limit of "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() << " ms";
  EXPECT_FALSE(err.empty()) << "the call succeeded";
  EXPECT_EQ(code.load(), h2::kCancel);
  EXPECT_EQ(taken.load(), 65535u);  // the first window's worth, and nothing past it
  // Not before the limit: the peer took nothing for that long.
  EXPECT_GE(took, limit - std::chrono::milliseconds(50));
  RecordProperty("ended_after_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  (void)(*l)->Close();
}

// A connection that waits on the reactor keeps its limits: one whose handler still runs is sent
// a PING halfway through the idle limit and, left unanswered, ends with a GOAWAY at the limit;
// one with nothing open gets no PING and ends the same way, its GOAWAY sent from the reactor
// (its writer has gone by then). Neither ends before its limit.
TEST(HTTP2Limits, AParkedConnectionIsPingedAndEndedAtTheIdleLimit) {
  struct Case {
    const char* name;
    const char* path;  // a stream left open, or none
    bool pinged;
  } cases[] = {{"a handler that still runs", "/hold", true}, {"nothing open", nullptr, false}};
  const auto idle = std::chrono::seconds(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    Options o;
    o.idle_timeout = 3 * core::Second;
    httptest::Server s(NewH2CHandler(Handler(g), o));
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    ASSERT_TRUE(peer.Handshake().ok());
    // Taken before the peer's last frame goes: the server's limit runs from after it.
    auto last = steady_clock::now();
    ASSERT_EQ(Serve(peer, 1), "ok HTTP/2.0");
    if (c.path) {
      last = steady_clock::now();
      ASSERT_FALSE(peer.SendHeaders(3, h2::RequestFields(c.path)));
    }
    std::optional<steady_clock::duration> ping, goaway;
    bool closed = false;
    // Frames are read without an answer to anything.
    while (steady_clock::now() - last < 4 * idle) {
      auto f = peer.Next(core::Second);
      if (!f.ok()) {
        if (core::errors::Is(f.error(), net::ErrTimeout)) continue;
        closed = true;
        break;
      }
      if (f->type == h2::kPing && !(f->flags & h2::kAck) && !ping) ping = steady_clock::now() - last;
      if (f->type == h2::kGoAway) {
        goaway = steady_clock::now() - last;
        EXPECT_EQ(f->ErrorCode(), h2::kNoError);
      }
    }
    const auto secs = [](std::optional<steady_clock::duration> d) {
      return d ? std::chrono::duration<double>(*d).count() : -1.0;
    };
    EXPECT_TRUE(closed);
    ASSERT_TRUE(goaway) << "no GOAWAY";
    EXPECT_GE(*goaway, idle) << secs(goaway) << " s";
    EXPECT_EQ(ping.has_value(), c.pinged) << secs(ping) << " s";
    if (ping) {
      EXPECT_GE(*ping, idle / 2) << secs(ping) << " s";
      EXPECT_LT(*ping, *goaway) << secs(ping) << " s, GOAWAY at " << secs(goaway) << " s";
    }
    // The handler's context ended with the connection.
    EXPECT_TRUE(Eventually([&] { return g.running == 0; }));
    EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
  }
}

// The server's Close ends the HTTP/2 connections that wait on the reactor at once, and so does
// its destructor, which returns once they are gone; Shutdown does not wait for them, as for any
// connection taken over.
TEST(HTTP2Limits, ClosingTheServerEndsParkedConnections) {
  enum class End { kClose, kShutdownThenClose, kDestroy };
  struct Case {
    const char* name;
    End end;
  } cases[] = {{"Close", End::kClose},
               {"Shutdown, then Close", End::kShutdownThenClose},
               {"the server's destructor", End::kDestroy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    std::optional<httptest::Server> s(std::in_place, Handler(g));
    std::vector<std::unique_ptr<h2::Peer>> peers;
    for (int i = 0; i < 10; i++) {
      const bool upgrade = i % 2;
      auto p = upgrade ? h2::Peer::Upgrade(s->Addr(), "/text") : h2::Peer::Dial(s->Addr());
      ASSERT_TRUE(p.ok()) << p.error().Message();
      ASSERT_TRUE((*p)->Handshake().ok());
      ASSERT_EQ(Serve(**p, 1, !upgrade), "ok HTTP/2.0");
      peers.push_back(std::move(*p));
    }
    // Their writers leave after a second without work: the connections wait on the reactor alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(s->server().CountConns(http::ConnState::kHijacked), peers.size());
    switch (c.end) {
      case End::kShutdownThenClose:
        EXPECT_FALSE(s->server().Shutdown(10 * core::Second));
        [[fallthrough]];
      case End::kClose:
        EXPECT_FALSE(s->server().Close());
        break;
      case End::kDestroy:
        s.reset();
        break;
    }
    for (size_t i = 0; i < peers.size(); i++) {
      auto f = peers[i]->Until([](const h2::Frame&) { return false; }, 10 * core::Second);
      ASSERT_FALSE(f.ok());
      EXPECT_FALSE(core::errors::Is(f.error(), net::ErrTimeout)) << "connection " << i << " still open";
    }
    if (s) {
      EXPECT_TRUE(Eventually([&] { return s->server().CountConns(http::ConnState::kHijacked) == 0; }));
    }
  }
}

// A running handler's context ends at once when its connection ends, and when the context the
// connection was served under ends while its socket stays open: every stream's, on each of
// several connections. (The streams' contexts hang off the connection's one callback there.)
TEST(HTTP2Limits, EndingAConnectionOrItsContextEndsEveryRunningHandlersContext) {
  Gate g;
  auto h = Handler(g);
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::mutex mu;
  ctx::Context served;
  ctx::CancelFunc end_served;
  std::tie(served, end_served) = ctx::Context::Background().WithCancel();
  std::jthread loop([&, l = l->get()] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      Options o;
      {
        std::lock_guard g(mu);
        o.base_context = served;
      }
      ServeConn(std::move(*c), "", h, o);
    }
  });
  const std::string addr = (*l)->Addr();
  constexpr int kConns = 3, kStreams = 6;
  auto open = [&](std::vector<std::unique_ptr<h2::Peer>>& peers) {
    for (int i = 0; i < kConns; i++) {
      auto p = h2::Peer::Dial(addr);
      ASSERT_TRUE(p.ok()) << p.error().Message();
      ASSERT_TRUE((*p)->Handshake().ok());
      for (int k = 0; k < kStreams; k++) ASSERT_FALSE((*p)->SendHeaders(1 + 2 * k, h2::RequestFields("/hold")));
      peers.push_back(std::move(*p));
    }
  };
  // Handlers that see their context end return within this; the gate holds them for 60 s.
  constexpr auto kPrompt = std::chrono::seconds(3);

  std::vector<std::unique_ptr<h2::Peer>> peers;
  open(peers);
  ASSERT_TRUE(Eventually([&] { return g.running == kConns * kStreams; })) << g.running;
  {
    std::lock_guard lk(mu);
    end_served();
  }
  EXPECT_TRUE(Eventually([&] { return g.running == 0; }, kPrompt))
      << g.running << " handlers still running after their connections' context ended";

  {
    std::lock_guard lk(mu);
    std::tie(served, end_served) = ctx::Context::Background().WithCancel();
  }
  peers.clear();
  open(peers);
  ASSERT_TRUE(Eventually([&] { return g.running == kConns * kStreams; })) << g.running;
  for (auto& p : peers) p->Close();
  EXPECT_TRUE(Eventually([&] { return g.running == 0; }, kPrompt))
      << g.running << " handlers still running after their connections ended";

  g.Release();
  (void)(*l)->Close();
  loop.join();
  end_served();
}

// Each limit of a quiet connection, shortened: how the connection ends and what still holds it.
TEST(HTTP2Limits, QuietConnectionsEndWithGoAwayWhileAnsweringPeersStay) {
  struct Case {
    const char* name;
    bool handshake;     // the client sends its SETTINGS
    const char* path;   // a stream left open, or none
    bool answer_pings;  // the client's stack acknowledges PINGs
    bool ends;
  } cases[] = {
      {"preface without SETTINGS", false, nullptr, false, true},
      {"no frame after the handshake", true, nullptr, false, true},
      {"an open stream, PINGs unanswered", true, "/hold", false, true},
      {"an open stream, PINGs answered", true, "/hold", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    Options o;
    o.preface_timeout = core::Second;
    o.idle_timeout = 2 * core::Second;
    httptest::Server s(NewH2CHandler(Handler(g), o));
    auto p = h2::Peer::Dial(s.Addr(), false);
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    ASSERT_FALSE(peer.Send(h2::kPreface));
    auto settings = peer.Next(5 * core::Second);  // the server's own SETTINGS come first
    ASSERT_TRUE(settings.ok() && settings->type == h2::kSettings);
    if (c.handshake) {
      ASSERT_FALSE(peer.SendFrame(h2::kSettings, 0, 0, ""));
    }
    if (c.path) {
      ASSERT_FALSE(peer.SendHeaders(1, h2::RequestFields(c.path)));
    }
    auto begin = steady_clock::now();
    bool goaway = false, closed = false;
    int pings = 0;
    // Past three idle limits for the peer that stays.
    while (steady_clock::now() - begin < std::chrono::seconds(7)) {
      auto f = peer.Next(core::Second);
      if (!f.ok()) {
        if (core::errors::Is(f.error(), net::ErrTimeout)) continue;
        closed = true;
        break;
      }
      if (f->type == h2::kGoAway) {
        goaway = true;
        EXPECT_EQ(f->ErrorCode(), h2::kNoError);
      }
      if (f->type == h2::kPing && !(f->flags & h2::kAck)) {
        pings++;
        if (c.answer_pings) {
          ASSERT_FALSE(peer.SendFrame(h2::kPing, h2::kAck, 0, f->payload));
        }
      }
    }
    EXPECT_EQ(goaway, c.ends);
    EXPECT_EQ(closed, c.ends);
    if (c.path) {
      EXPECT_GE(pings, 1);
    }
    if (!c.ends) {
      // The stream still works: its handler goes on to the end.
      g.Release();
      EXPECT_TRUE(
          peer.Until([](const h2::Frame& f) { return f.stream == 1 && (f.flags & h2::kEndStream); }, 5 * core::Second)
              .ok());
    }
    peer.Close();
    g.Release();
    EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
  }
}

// A small header block that names one large field of the table over and over decodes to
// megabytes; the stream is reset once its fields pass the limit, the rest of the block is
// decoded and dropped, and the connection serves on.
TEST(HTTP2Limits, HeaderFloodResetsTheStreamWithMemoryFlat) {
  Gate g;
  httptest::Server s(Handler(g));
  ResetPeak();
  int64_t before = PeakResidentBytes();
  // Each flooded stream would hold its handler, and with it its fields.
  auto flood = h2::FloodHeaders(s.Addr(), 8, "/hold");
  int64_t grew = PeakResidentBytes() - before;
  ASSERT_FALSE(flood.err) << flood.err.Message();
  EXPECT_EQ(flood.codes, std::vector<uint32_t>(8, h2::kEnhanceYourCalm));
  EXPECT_TRUE(flood.served_after);
  // Each stream's block decodes to 64 MiB.
  EXPECT_LT(grew, 32 << 20) << "grew by " << (grew >> 20) << " MiB";
  g.Release();
}

// Fields as HTTP/2 counts them: name, value and 32 bytes each, pseudo-fields and trailers
// included; the limit itself still passes.
TEST(HTTP2Limits, HeaderListLimitInRequestsTrailersAndReplies) {
  Gate g;
  httptest::Server s(Handler(g));
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok());
  auto& peer = **p;
  ASSERT_TRUE(peer.Handshake().ok());
  const std::string value(1000, 'v');
  // ":method" GET, ":scheme" http, ":path" /body, ":authority" edge.
  const size_t base = (7 + 3 + 32) + (7 + 4 + 32) + (5 + 5 + 32) + (10 + 4 + 32);
  const size_t field = 3 + value.size() + 32;
  const size_t fits = ((64 << 10) - base) / field;
  auto block = [&](size_t copies, bool pseudo) {
    std::string b = pseudo ? h2::RequestFields("/body") : "";
    if (!pseudo) copies++;  // a trailer has no pseudo-fields: one more copy makes up for them
    b += h2::LiteralIndexed("x-f", value);
    for (size_t i = 1; i < copies; i++) b += h2::Indexed(h2::kFirstDynamic);
    return b;
  };
  struct Case {
    const char* name;
    size_t copies;
    bool trailer;
    uint32_t reset;  // 0: answered
  } cases[] = {
      {"a head at the limit", fits, false, 0},
      {"a head one field past it", fits + 1, false, h2::kEnhanceYourCalm},
      {"a trailer past it", 70, true, h2::kEnhanceYourCalm},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trailer) {
      ASSERT_FALSE(peer.SendHeaders(id, h2::RequestFields("/body"), false));
      ASSERT_FALSE(peer.SendFrame(h2::kData, 0, id, "body"));
      ASSERT_FALSE(peer.SendHeaders(id, block(c.copies, false)));
    } else {
      ASSERT_FALSE(peer.SendHeaders(id, block(c.copies, true)));
    }
    auto f = peer.Until([id](const h2::Frame& f) { return Answered(id, f); }, 10 * core::Second);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(f->type == h2::kRstStream ? f->ErrorCode() : 0, c.reset);
    id += 2;
  }

  // The client's side: a reply head past the client's limit fails its call alone.
  auto big = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/big-head") w.Header().Set("X-Big", std::string(2000, 'h'));
    (void)w.Write("fine");
  });
  httptest::Server bs(NewH2CHandler(big));
  std::string addr = bs.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); }, Options{.max_header_list_bytes = 1024});
  auto call = [&](const char* path) -> core::Result<std::string> {
    auto req = TC_TRY(http::Request::New("GET", std::string("http://test") + path, ""));
    auto resp = TC_TRY(t.RoundTrip(req));
    return io::ReadAll(*resp->body);
  };
  EXPECT_FALSE(call("/big-head").ok());
  auto small = call("/small");
  ASSERT_TRUE(small.ok()) << small.error().Message();
  EXPECT_EQ(*small, "fine");
  EXPECT_EQ(t.NumConns(), 1u);
}

// The limit is advertised, and streams past it are refused while the connection serves on. A
// stream the peer reset whose handler still runs keeps its place: resetting and opening again
// gains no thread. A peer that opens more than the limit it has acknowledged breaks the
// protocol, and its connection ends.
TEST(HTTP2Limits, StreamsPastTheLimitAreRefused) {
  struct Case {
    const char* name;
    const char* path;
    bool acknowledged;  // the peer acknowledged the server's SETTINGS before opening streams
    bool reset_all;     // the peer resets its streams before it opens one more
    uint8_t refusal;    // the frame that answers one stream more
    uint32_t code;
  } cases[] = {
      {"before the peer acknowledged the limit", "/hold", false, false, h2::kRstStream, h2::kRefusedStream},
      {"reset streams whose handlers still run", "/stubborn", true, true, h2::kRstStream, h2::kRefusedStream},
      {"past the acknowledged limit", "/hold", true, false, h2::kGoAway, h2::kProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    httptest::Server s(Handler(g));
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    auto settings = peer.Next(5 * core::Second);
    ASSERT_TRUE(settings.ok() && settings->type == h2::kSettings);
    EXPECT_EQ(settings->Setting(h2::kMaxConcurrentStreams), 100u);
    EXPECT_EQ(settings->Setting(h2::kMaxHeaderListSize), 64u << 10);
    if (c.acknowledged) {
      ASSERT_FALSE(peer.SendFrame(h2::kSettings, h2::kAck, 0, ""));
      // A PING's answer comes after the acknowledgement was taken.
      ASSERT_FALSE(peer.SendFrame(h2::kPing, 0, 0, std::string(8, 'p')));
      ASSERT_TRUE(
          peer.Until([](const h2::Frame& f) { return f.type == h2::kPing && (f.flags & h2::kAck); }, 5 * core::Second)
              .ok());
    }
    std::string opening;
    uint32_t id = 1;
    for (int i = 0; i < 100; i++, id += 2)
      opening += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, h2::RequestFields(c.path));
    if (c.reset_all)
      for (uint32_t r = 1; r < id; r += 2)
        opening += h2::EncodeFrame(h2::kRstStream, 0, r, std::string("\0\0\0\x08", 4));
    uint32_t past = id;
    // All at once, as a peer that does not wait for answers sends them.
    opening += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, past, h2::RequestFields(c.path));
    ASSERT_FALSE(peer.Send(opening));
    auto f = peer.Until([past](const h2::Frame& f) { return Answered(past, f) || f.type == h2::kGoAway; },
                        10 * core::Second);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(f->type, c.refusal);
    EXPECT_EQ(f->ErrorCode(), c.code);
    if (c.refusal == h2::kGoAway) {
      // The connection ends and takes its streams with it.
      EXPECT_TRUE(Eventually([&] { return g.running == 0; }));
      EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
      continue;
    }
    EXPECT_TRUE(Eventually([&] { return g.running == 100; })) << g.running;
    g.Release();
    ASSERT_TRUE(Eventually([&] { return g.running == 0; }));
    // The places are free again.
    uint32_t next = past + 2;
    ASSERT_FALSE(peer.SendHeaders(next, h2::RequestFields("/text")));
    auto r = peer.Until([next](const h2::Frame& f) { return Answered(next, f) || f.type == h2::kGoAway; },
                        10 * core::Second);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->type, h2::kHeaders);
  }
}

// A reply the peer takes nothing of: its stream when the window stays shut, the whole
// connection when the socket is not read.
TEST(HTTP2Limits, WritesThatMakeNoProgressEnd) {
  struct Case {
    const char* name;
    bool open_windows;  // the peer grants windows of 2 GiB, then reads nothing
  } cases[] = {{"the window never opens", false}, {"the socket is never read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    std::atomic<int> failed{0};
    Options o;
    o.write_timeout = core::Second;
    // Replies kept in memory alone: past it their writers wait for the peer, as here (a reply
    // spilled to a file lets its handler return; HTTP2Spill plays that).
    o.spill_limit = 0;
    httptest::Server s(NewH2CHandler(Handler(g, &failed), o));
    auto p = h2::Peer::Dial(s.Addr(), false);
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    std::string settings;
    if (c.open_windows) settings = std::string("\x00\x04\x7f\xff\xff\xff", 6);  // INITIAL_WINDOW_SIZE
    ASSERT_FALSE(peer.Send(std::string(h2::kPreface) + h2::EncodeFrame(h2::kSettings, 0, 0, settings)));
    if (c.open_windows) {
      ASSERT_FALSE(peer.SendFrame(h2::kWindowUpdate, 0, 0, std::string("\x7f\xff\x00\x00", 4)));
    }
    ASSERT_TRUE(peer.Handshake().ok());
    ASSERT_FALSE(peer.SendHeaders(1, h2::RequestFields("/big")));
    // The handler's write fails once nothing moved for the limit.
    EXPECT_TRUE(Eventually([&] { return failed == 1; }));
    if (c.open_windows) {
      EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
    } else {
      // The stream alone is reset; the connection answers the next one.
      auto f = peer.Until([](const h2::Frame& f) { return HasStream(1, h2::kRstStream, f); }, 10 * core::Second);
      ASSERT_TRUE(f.ok()) << f.error().Message();
      EXPECT_EQ(f->ErrorCode(), h2::kCancel);
      ASSERT_FALSE(peer.SendHeaders(3, h2::RequestFields("/text")));
      auto r = peer.Until([](const h2::Frame& f) { return Answered(3, f); }, 10 * core::Second);
      ASSERT_TRUE(r.ok() && r->type == h2::kHeaders);
    }
  }
}

// A reply the kernel took whole, whose peer then takes none of it: once the connection waits
// for its peer again (after a PING) with the reply still queued in the kernel, that wait keeps
// the floor on the writes' rate, so the connection ends after a window or two rather than at
// the idle limit. A peer that reads its reply keeps the connection.
TEST(HTTP2Limits, AReplyLeftInTheKernelKeepsTheWritesFloorWhileTheConnectionWaits) {
  struct Case {
    const char* name;
    bool reads;
  } cases[] = {{"the peer takes nothing", false}, {"the peer reads its reply", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerOptions so;
    so.min_rate = 1024;
    so.rate_window = core::Second;
    httptest::Server s(NewH2CHandler(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
                         (void)w.Write(std::string(512 << 10, 'k'));
                       })),
                       so);
    auto p = h2::Peer::Dial(s.Addr(), false);
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    // Windows as wide as they go: the flow control holds nothing back.
    ASSERT_FALSE(peer.Send(std::string(h2::kPreface) +
                           h2::EncodeFrame(h2::kSettings, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6)) +
                           h2::EncodeFrame(h2::kWindowUpdate, 0, 0, std::string("\x7f\xff\x00\x00", 4))));
    ASSERT_TRUE(peer.Handshake().ok());
    ASSERT_FALSE(peer.SendHeaders(1, h2::RequestFields("/reply")));
    if (c.reads) {
      auto f =
          peer.Until([](const h2::Frame& f) { return f.stream == 1 && (f.flags & h2::kEndStream); }, 10 * core::Second);
      ASSERT_TRUE(f.ok()) << f.error().Message();
    } else {
      // The reply has gone into the kernel by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ASSERT_FALSE(peer.SendFrame(h2::kPing, 0, 0, "edge-pin"));
    // Past the first window and the one that should have brought its bytes, and more.
    const bool ended =
        Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }, std::chrono::seconds(8));
    EXPECT_EQ(ended, !c.reads);
  }
}

// Up to the answer to a PING sent now, stream 1 has nothing more but the reset that tells the
// peer to stop sending (NO_ERROR), and no GOAWAY comes.
void ExpectOnlyTheResetOnStream1(h2::Peer& peer) {
  auto after = h2::FramesBeforePong(peer, 1);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  for (const auto& f : *after) {
    EXPECT_TRUE(f.type == h2::kRstStream && f.ErrorCode() == h2::kNoError)
        << "frame type " << int(f.type) << " on stream " << f.stream;
  }
}

// A handler that waits for a request body gives up on it once, after its first rate window,
// a window brings less than the minimum rate: a trickle or a silence is answered 408, the
// stream ended, about two windows after the HEADERS while the handler had sent no reply head,
// and the handler's read fails as a timeout (its own reply then goes nowhere); a body that
// keeps the rate is read to its end however long it takes, and so is one whose handler has
// begun its reply (a two-way call whose request side is quiet or trickles), which is never
// answered a second time. The calls are gRPC's, whose handlers start with their heads.
TEST(HTTP2Limits, ARequestBodyBelowTheMinimumRateIsAnswered408) {
  struct Case {
    const char* name;
    size_t piece;  // sent every 100 ms
    bool ended;
    bool reply_first = false;
    // The reply's head goes with a first part of its body.
    bool part_first = false;
  } cases[] = {
      {"16 bytes each 100 ms", 16, true},
      {"silence after the HEADERS", 0, true},
      {"1 KiB each 100 ms", 1024, false},
      {"silence once the reply began", 0, false, true},
      {"16 bytes each 100 ms once the reply began", 16, false, true},
      {"16 bytes each 100 ms once part of the reply went", 16, false, true, true},
  };
  auto& shares = http::ClientShares::Process();
  const std::string key = http::PeerKey("127.0.0.1:1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.body_rate_window = core::Second;
    o.min_body_rate = 1024;
    std::mutex mu;
    std::optional<core::Result<std::string>> read;
    const size_t places = shares.RequestsOf(key);
    httptest::Server s(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                       if (c.reply_first) {
                                         w.WriteHeader(200);
                                         if (c.part_first) (void)w.Write("part");
                                         w.Flush();
                                       }
                                       auto body = io::ReadAll(*r.body);
                                       {
                                         std::lock_guard l(mu);
                                         read = body;
                                       }
                                       (void)w.Write("done");
                                     }),
                                     o));
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    ASSERT_TRUE(peer.Handshake().ok());
    std::string post = h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") +
                       h2::Literal(":path", "/upload") + h2::Literal(":authority", "edge") +
                       h2::Literal("content-type", "application/grpc");
    ASSERT_FALSE(peer.SendHeaders(1, post, false));
    const auto start = steady_clock::now();
    std::optional<steady_clock::duration> ended_after;
    std::optional<h2::Frame> end;
    int heads = 0;
    // What ends the stream from the server's side: a head that ends it, or a reset.
    auto ends = [&](const h2::Frame& f) {
      if (HasStream(1, h2::kHeaders, f)) heads++;
      return f.stream == 1 && ((f.type == h2::kHeaders && (f.flags & h2::kEndStream)) || f.type == h2::kRstStream);
    };
    size_t sent = 0;
    // 4 s of body, then its end.
    while (steady_clock::now() - start < std::chrono::seconds(4)) {
      if (c.piece) {
        ASSERT_FALSE(peer.SendFrame(h2::kData, 0, 1, std::string(c.piece, 'b')));
        sent += c.piece;
      }
      auto f = peer.Until(ends, 100 * core::Millisecond);
      if (f.ok()) {
        ended_after = steady_clock::now() - start;
        end = *f;
        break;
      }
    }
    if (!c.ended) {
      ASSERT_FALSE(ended_after) << "ended after " << std::chrono::duration<double>(*ended_after).count()
                                << " s, frame type " << int(end->type);
      ASSERT_FALSE(peer.SendFrame(h2::kData, h2::kEndStream, 1, ""));
      auto f = peer.Until(
          [&](const h2::Frame& f) {
            if (c.reply_first && HasStream(1, h2::kHeaders, f)) heads++;
            return c.reply_first ? f.stream == 1 && (f.type == h2::kData || f.type == h2::kRstStream) : Answered(1, f);
          },
          10 * core::Second);
      ASSERT_TRUE(f.ok() && f->type == (c.reply_first ? h2::kData : h2::kHeaders));
      // The reply's one head, whatever came of the body meanwhile.
      if (c.reply_first) {
        EXPECT_EQ(heads, 1);
      }
      std::lock_guard l(mu);
      ASSERT_TRUE(read && read->ok());
      EXPECT_EQ((*read)->size(), sent);
      continue;
    }
    ASSERT_TRUE(ended_after) << "never ended";
    EXPECT_EQ(end->type, h2::kHeaders) << "reset, code " << end->ErrorCode();
    EXPECT_TRUE(h2::HasLiteralStatus(*end, "408"));
    EXPECT_EQ(heads, 1);
    EXPECT_GE(*ended_after, std::chrono::milliseconds(1800));
    EXPECT_LT(*ended_after, std::chrono::milliseconds(3500));
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return read.has_value();
    }));
    {
      std::lock_guard l(mu);
      ASSERT_FALSE(read->ok());
      EXPECT_TRUE(core::errors::Is(read->error(), net::ErrTimeout)) << read->error().Message();
    }
    // The handler's "done" went nowhere: once its stream is let go, by the answer to a PING sent
    // after that, stream 1 had nothing more but the reset that tells the peer to stop sending.
    EXPECT_TRUE(Eventually([&] { return shares.RequestsOf(key) == places; })) << shares.RequestsOf(key);
    ExpectOnlyTheResetOnStream1(peer);
    if (HasFatalFailure()) return;
  }
}

// A handler that parks its reply and reads its request body as it comes, as the tunnel's relays
// do while an installation has not answered: on a thread of its own, or pulled with no thread
// as it wakes its reader (io::Reader::ReadOrWake). A body read whole resumes the reply with its
// size; else the test resumes it, or the failed read does at once (resume_on_fail), while the
// stream's end may still be on its way to the peer.
class ParkedReader {
 public:
  enum class Reads { kThread, kPulled };
  ParkedReader(Reads reads, bool resume_on_fail) : reads_(reads), resume_on_fail_(resume_on_fail) {}
  ~ParkedReader() {
    for (auto& t : threads_) t.join();
  }

  // The options of its server: its bodies come to it as they come, as a tunnel's legs do.
  static Options Streamed() {
    Options o;
    o.body_rate_window = core::Second;
    o.streamed_body = [](const http::Header&) { return true; };
    return o;
  }
  std::shared_ptr<http::Handler> Handler(const Options& o) {
    return NewH2CHandler(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
                           if (r.url.path == "/big") return Big(w);
                           if (r.url.path != "/parked") {
                             (void)w.Write("ok");
                             return;
                           }
                           auto resume = w.Park();
                           if (!resume) return http::Error(w, "not parked", 500);
                           std::shared_ptr<io::Reader> body = std::move(r.body);
                           {
                             std::lock_guard l(mu_);
                             resume_ = std::move(resume);
                             cv_.notify_all();
                             if (reads_ == Reads::kThread)
                               threads_.emplace_back([this, body] {
                                 auto b = io::ReadAll(*body);
                                 Ended(b.ok() ? nullptr : b.error(), b.ok() ? b->size() : 0);
                               });
                           }
                           if (reads_ == Reads::kPulled) std::make_shared<Pull>(this, body)->Step();
                         }),
                         o);
  }
  bool WaitParked() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return resume_ != nullptr; });
  }
  // How the body's read ended (null: read whole), once it did within the limit.
  std::optional<core::Error> ReadEnd(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return end_.has_value(); });
    return end_;
  }
  // Resumes the reply unless it was already: its head, flushed, then a write.
  void Resume() {
    http::ResponseWriter::Resume resume;
    {
      std::lock_guard l(mu_);
      resume = std::exchange(resume_, nullptr);
    }
    if (resume) resume([this](http::ResponseWriter& w) { Late(w, "late"); });
  }
  // "/big" was written whole (within the limit): what its peer does not take waits in the
  // connection's socket, its queue and its file.
  bool WaitBig() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return big_done_; });
  }
  static constexpr size_t kBig = 16 << 20;
  // What the resumed reply's write got, once it ran within the limit.
  std::optional<core::Result<size_t>> LateWrite() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return late_.has_value(); });
    return late_;
  }

 private:
  // Pulls the body with no thread: each step reads what has come, and the wake runs the next.
  struct Pull : std::enable_shared_from_this<Pull> {
    Pull(ParkedReader* p, std::shared_ptr<io::Reader> b) : owner(p), body(std::move(b)) {}
    void Step() {
      char buf[4096];
      for (;;) {
        auto n = body->ReadOrWake(buf, sizeof buf, [self = shared_from_this()] { self->Step(); });
        if (!n.ok() && core::errors::Is(n.error(), io::ErrNotReady)) return;
        if (!n.ok() || *n == 0) {
          body.reset();
          return owner->Ended(n.ok() ? nullptr : n.error(), got);
        }
        got += *n;
      }
    }
    ParkedReader* owner;
    std::shared_ptr<io::Reader> body;
    size_t got = 0;
  };
  void Ended(core::Error err, size_t got) {
    http::ResponseWriter::Resume resume;
    {
      std::lock_guard l(mu_);
      end_ = err;
      cv_.notify_all();
      if (!err || resume_on_fail_) resume = std::exchange(resume_, nullptr);
    }
    if (resume) resume([this, got](http::ResponseWriter& w) { Late(w, std::to_string(got)); });
  }
  // Far more than the sockets of both ends hold while the peer reads nothing.
  void Big(http::ResponseWriter& w) {
    const std::string chunk(64 << 10, 'g');
    for (size_t sent = 0; sent < kBig; sent += chunk.size())
      if (!w.Write(chunk).ok()) break;
    std::lock_guard l(mu_);
    big_done_ = true;
    cv_.notify_all();
  }
  void Late(http::ResponseWriter& w, const std::string& body) {
    w.WriteHeader(200);
    w.Flush();
    auto n = w.Write(body);
    std::lock_guard l(mu_);
    late_ = n;
    cv_.notify_all();
  }

  const Reads reads_;
  const bool resume_on_fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  http::ResponseWriter::Resume resume_;
  std::optional<core::Error> end_;
  std::optional<core::Result<size_t>> late_;
  bool big_done_ = false;
  std::vector<std::thread> threads_;
};

// A request body of 16 bytes every 100 ms, far below a floor of 1 KiB a second, until stopped.
class TricklingBody : public io::Reader {
 public:
  explicit TricklingBody(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (*stop_) return size_t{0};
    size_t k = std::min<size_t>(n, 16);
    std::memset(p, 't', k);
    return k;
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Where the parked tests serve: the HTTP/2 port's connections on the reactor, or one read on a
// thread of its own, as a tunnel's streams are.
struct ParkedServer {
  ParkedServer(const std::shared_ptr<http::Handler>& h, const Options& o, bool own_thread) : s(h), addr(s.Addr()) {
    if (!own_thread) return;
    l = std::move(*net::Listen("127.0.0.1:0"));
    addr = l->Addr();
    serve.emplace([this, h, o] {
      auto conn = l->Accept();
      if (conn.ok()) ServeConn(std::make_unique<NoFdConn>(std::move(*conn)), "", h, o);
    });
  }
  ~ParkedServer() {
    if (l) (void)l->Close();
  }
  httptest::Server s;
  std::string addr;
  std::unique_ptr<net::Listener> l;
  std::optional<std::jthread> serve;
};

// A handler that parked its reply and reads its body as it comes has sent nothing on its
// stream: a body that trickles below the floor is answered 408 and the stream ends, while
// another stream of the connection is served; the handler's read fails as a timeout, and once
// its reply is resumed (its writes failing) what the stream held is given back.
TEST(HTTP2Limits, AParkedReplyWhoseBodyTricklesIsAnswered408) {
  struct Case {
    const char* name;
    ParkedReader::Reads reads;
    bool own_thread;
  } cases[] = {
      {"read on a thread", ParkedReader::Reads::kThread, false},
      {"pulled as it comes", ParkedReader::Reads::kPulled, false},
      {"read on a thread, the connection on one of its own", ParkedReader::Reads::kThread, true},
      {"pulled as it comes, the connection on a thread of its own", ParkedReader::Reads::kPulled, true},
  };
  auto& budget = http::BodyBudget::Process();
  auto& shares = http::ClientShares::Process();
  const std::string key = http::PeerKey("127.0.0.1:1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Options o = ParkedReader::Streamed();
    ParkedReader pr(c.reads, false);
    ParkedServer ps(pr.Handler(o), o, c.own_thread);
    // A connection on a thread of its own is served until its handlers returned, a parked one
    // once resumed.
    core::ScopeExit resume_left([&] { pr.Resume(); });
    ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
    const int64_t held = budget.Held();
    const size_t places = shares.RequestsOf(key);
    const std::string addr = ps.addr;
    Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto req = http::Request::New(ctx::Context::Background(), "POST", "http://edge/parked",
                                  std::make_unique<TricklingBody>(stop), -1);
    ASSERT_TRUE(req.ok());
    const auto start = steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return t.RoundTrip(*req); });
    ASSERT_TRUE(pr.WaitParked());
    // Another stream of the same connection, served while the first is parked and trickles.
    auto other = http::Request::New("GET", "http://edge/other", "");
    ASSERT_TRUE(other.ok());
    auto o2 = t.RoundTrip(*other);
    ASSERT_TRUE(o2.ok()) << o2.error().Message();
    auto ob = io::ReadAll(*(*o2)->body);
    EXPECT_EQ(ob.ok() ? *ob : ob.error().Message(), "ok");
    auto resp = first.get();
    const auto took = steady_clock::now() - start;
    *stop = true;
    if (resp.ok()) {
      EXPECT_EQ((*resp)->status_code, 408);
      auto b = io::ReadAll(*(*resp)->body);
      EXPECT_EQ(b.ok() ? *b : b.error().Message(), "");
    } else {
      ADD_FAILURE() << "no reply: " << resp.error().Message();
    }
    // Past the first window and the one that should have brought its bytes.
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    auto end = pr.ReadEnd();
    ASSERT_TRUE(end.has_value()) << "the body's read never ended";
    ASSERT_TRUE(*end) << "the body was read whole";
    EXPECT_TRUE(core::errors::Is(*end, net::ErrTimeout)) << end->Message();
    pr.Resume();
    auto late = pr.LateWrite();
    ASSERT_TRUE(late.has_value()) << "the resumed reply never ran";
    EXPECT_FALSE(late->ok());
    EXPECT_TRUE(Eventually([&] { return budget.Held() == held; })) << budget.Held() - held;
    EXPECT_TRUE(Eventually([&] { return shares.RequestsOf(key) == places; })) << shares.RequestsOf(key);
    EXPECT_EQ(t.NumConns(), 1u);
  }
}

// A parked reply resumed after its stream was answered 408 sends nothing more on the stream,
// whether it resumes once the peer had the 408 or at once from the read that failed, the 408
// still on its way (behind a socket the peer does not read, among them): its head goes
// nowhere, its writes fail, and the connection serves on.
TEST(HTTP2Limits, AParkedReplyResumedAfterThe408SendsNothingMore) {
  struct Case {
    const char* name;
    ParkedReader::Reads reads;
    bool resume_on_fail;
    bool own_thread;
    bool full_socket = false;
  } cases[] = {
      {"resumed by the failed read, the 408 behind a full socket", ParkedReader::Reads::kThread, true, false, true},
      {"resumed by the failed pull, the 408 behind a full socket", ParkedReader::Reads::kPulled, true, false, true},
      {"resumed once the peer had the 408", ParkedReader::Reads::kThread, false, false},
      {"resumed by the failed read", ParkedReader::Reads::kThread, true, false},
      {"resumed by the failed pull", ParkedReader::Reads::kPulled, true, false},
      {"resumed by the failed read, the connection on a thread of its own", ParkedReader::Reads::kThread, true, true},
      {"resumed by the failed pull, the connection on a thread of its own", ParkedReader::Reads::kPulled, true, true},
  };
  auto& budget = http::BodyBudget::Process();
  auto& shares = http::ClientShares::Process();
  const std::string key = http::PeerKey("127.0.0.1:1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Options o = ParkedReader::Streamed();
    ParkedReader pr(c.reads, c.resume_on_fail);
    ParkedServer ps(pr.Handler(o), o, c.own_thread);
    // A connection on a thread of its own is served until its handlers returned, a parked one
    // once resumed.
    core::ScopeExit resume_left([&] { pr.Resume(); });
    ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
    const int64_t held = budget.Held();
    const size_t places = shares.RequestsOf(key);
    auto p = h2::Peer::Dial(ps.addr);
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    ASSERT_TRUE(peer.Handshake().ok());
    ASSERT_FALSE(peer.SendHeaders(1,
                                  h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") +
                                      h2::Literal(":path", "/parked") + h2::Literal(":authority", "edge"),
                                  false));
    ASSERT_FALSE(peer.SendFrame(h2::kData, 0, 1, "first"));
    ASSERT_TRUE(pr.WaitParked());
    if (c.full_socket) {
      // A reply the peer's windows let out whole and the peer does not read, well within the
      // floor's first window: the connection's socket stays full, and what the server sends
      // after it waits.
      const std::string open(std::string("\x7f\xff\x00\x00", 4));
      ASSERT_FALSE(
          peer.Send(h2::EncodeFrame(h2::kWindowUpdate, 0, 0, open) +
                    h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 3, h2::RequestFields("/big")) +
                    h2::EncodeFrame(h2::kWindowUpdate, 0, 3, open)));
      ASSERT_TRUE(pr.WaitBig());
      // Resumed while its 408 waits to go.
      auto late = pr.LateWrite();
      ASSERT_TRUE(late.has_value()) << "the resumed reply never ran";
      EXPECT_FALSE(late->ok()) << "the resumed reply wrote on a stream answered already";
    }
    std::vector<h2::Frame> on1;
    size_t big = 0;
    auto end = peer.Until(
        [&](const h2::Frame& f) {
          if (f.stream == 1) on1.push_back(f);
          if (HasStream(3, h2::kData, f)) big += f.payload.size();
          return f.stream == 1 && ((f.type == h2::kHeaders && (f.flags & h2::kEndStream)) || f.type == h2::kRstStream);
        },
        30 * core::Second);
    ASSERT_TRUE(end.ok()) << end.error().Message();
    EXPECT_EQ(end->type, h2::kHeaders) << "reset, code " << end->ErrorCode();
    EXPECT_TRUE(h2::HasLiteralStatus(*end, "408"));
    EXPECT_EQ(on1.size(), 1u) << "frames on the stream before its end";
    if (!c.resume_on_fail) pr.Resume();
    auto late = pr.LateWrite();
    ASSERT_TRUE(late.has_value()) << "the resumed reply never ran";
    EXPECT_FALSE(late->ok());
    if (c.full_socket) {
      auto rest = peer.Until(
          [&](const h2::Frame& f) {
            if (f.stream == 1) on1.push_back(f);
            if (HasStream(3, h2::kData, f)) big += f.payload.size();
            return f.stream == 3 && ((f.flags & h2::kEndStream) || f.type == h2::kRstStream);
          },
          30 * core::Second);
      ASSERT_TRUE(rest.ok()) << rest.error().Message();
      EXPECT_EQ(big, ParkedReader::kBig);
    }
    // Once the stream is let go, by the answer to a PING sent after that, stream 1 had nothing
    // more but the reset that tells the peer to stop sending, and the connection goes on.
    EXPECT_TRUE(Eventually([&] { return shares.RequestsOf(key) == places; })) << shares.RequestsOf(key);
    ExpectOnlyTheResetOnStream1(peer);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(peer.SendHeaders(5, h2::RequestFields("/other"), true));
    std::string body;
    auto next = peer.Until(
        [&](const h2::Frame& f) {
          if (HasStream(5, h2::kData, f)) body += f.payload;
          return f.stream == 5 && ((f.flags & h2::kEndStream) || f.type == h2::kRstStream);
        },
        10 * core::Second);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_NE(next->type, h2::kRstStream);
    EXPECT_EQ(body, "ok");
    EXPECT_TRUE(Eventually([&] { return budget.Held() == held; })) << budget.Held() - held;
    peer.Close();
  }
}

// What one connection queues for its peer, across all its streams.
constexpr int64_t kConnBudget = 1 << 20;

// A peer that sets every stream's window to 0, opens as many streams as it may and asks each
// for a long reply; the connection's window stays wide open for stream `open` alone when it
// is set, which the peer opens last, once the others have filled what they may.
struct ZeroWindows {
  std::unique_ptr<h2::Peer> peer;
  uint32_t open = 0;
  core::Error Start(const std::string& addr, int stalled, bool with_open, std::string_view path = "/big") {
    auto p = h2::Peer::Dial(addr, false);
    if (!p.ok()) return p.error();
    peer = std::move(*p);
    // SETTINGS_INITIAL_WINDOW_SIZE 0, and the connection's window as far as it goes.
    TC_CHECK(peer->Send(std::string(h2::kPreface) +
                        h2::EncodeFrame(h2::kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)) +
                        h2::EncodeFrame(h2::kWindowUpdate, 0, 0, std::string("\x7f\xff\x00\x00", 4))));
    (void)TC_TRY(peer->Handshake());
    std::string opening;
    uint32_t id = 1;
    for (int i = 0; i < stalled; i++, id += 2)
      opening += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, h2::RequestFields(path));
    TC_CHECK(peer->Send(opening));
    if (with_open) open = id;
    return nullptr;
  }
};

// Polls what the process queues until it stays put for half a second (at most 20 s); the most
// seen on the way.
int64_t QueuedOnceSettled(int64_t baseline) {
  int64_t most = 0, last = -1;
  auto still_since = steady_clock::now(), end = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < end) {
    int64_t now = QueuedBytes() - baseline;
    most = std::max(most, now);
    if (now != last) {
      last = now;
      still_since = steady_clock::now();
    } else if (now > 0 && steady_clock::now() - still_since > std::chrono::milliseconds(500)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return most;
}

// A hundred streams whose windows never open, each asking for 64 MiB: the connection queues
// at most its budget, not a hundred streams' worth.
TEST(HTTP2Limits, StreamsAtAShutWindowQueueAtMostTheConnectionsBudget) {
  Gate g;
  std::atomic<int> failed{0};
  httptest::Server s(Handler(g, &failed));
  ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
  ZeroWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), 100, false));
  int64_t most = QueuedOnceSettled(0);
  RecordProperty("queued_bytes", std::to_string(most));
  EXPECT_LE(most, kConnBudget);
  // Every stream took what it may: its own share at least.
  EXPECT_GE(most, kConnBudget / 2);
  EXPECT_EQ(failed, 0);
  z.peer->Close();
  // What they held goes with them.
  EXPECT_TRUE(Eventually([] { return QueuedBytes() == 0; })) << QueuedBytes();
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
}

// The streams stalled at a shut window hold what they may of the budget; on the same
// connection a stream whose window is open still gets its whole reply, long before the write
// limit would end the others.
TEST(HTTP2Limits, AnOpenStreamGetsItsReplyWhileOthersStallOnTheSameConnection) {
  Gate g;
  httptest::Server s(Handler(g));
  ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
  ZeroWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), 99, true));
  // The stalled ones have taken all they can before the open one asks.
  EXPECT_GE(QueuedOnceSettled(0), kConnBudget / 2);
  auto begin = steady_clock::now();
  ASSERT_FALSE(z.peer->SendHeaders(z.open, h2::RequestFields("/long")));
  ASSERT_FALSE(z.peer->SendFrame(h2::kWindowUpdate, 0, z.open, std::string("\x7f\xff\xff\xff", 4)));
  int64_t got = 0;
  auto f = z.peer->Until(
      [&](const h2::Frame& f) {
        if (f.stream != z.open) return false;
        if (f.type == h2::kData) got += static_cast<int64_t>(f.payload.size());
        return f.type == h2::kRstStream || (f.type == h2::kData && (f.flags & h2::kEndStream));
      },
      40 * core::Second);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - begin).count();
  RecordProperty("took_ms", std::to_string(took));
  ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << got << " bytes after " << took << " ms";
  EXPECT_EQ(f->type, h2::kData);
  EXPECT_EQ(got, int64_t{8} << 20);
  // Well before the 60 s write limit that ends the stalled ones (a loaded machine takes
  // a second or two).
  EXPECT_LT(took, 20000);
  EXPECT_LE(QueuedBytes(), kConnBudget);
  z.peer->Close();
  EXPECT_TRUE(Eventually([] { return QueuedBytes() == 0; })) << QueuedBytes();
}

// The process's budget for bodies held in memory, lowered for one test and put back after it.
// Every stream here is one client's, so by default no client's share stands in the way of
// the process's limit; share 0 is the default share, an eighth of the limit.
struct SmallBodyBudget {
  int64_t was = http::BodyBudget::Process().Limit();
  explicit SmallBodyBudget(int64_t limit, int64_t share = -1) {
    http::BodyBudget::Process().SetLimit(limit);
    http::BodyBudget::Process().SetClientShare(share);
  }
  ~SmallBodyBudget() {
    http::BodyBudget::Process().SetLimit(was);
    http::BodyBudget::Process().SetClientShare(0);
  }
};

// Streams whose windows stay shut end at the write limit, those waiting for the connection's
// budget as much as those waiting for their own room, and those that find no room in the
// process's budget for bodies or in their client's share of it (while the process has room);
// each gives back what it held, and the connection serves on.
TEST(HTTP2Limits, StalledStreamsEndAtTheWriteLimit) {
  struct Case {
    const char* name;
    int streams;
    int64_t process_budget;  // 0: the process's own
    int64_t client_share;    // less than zero: none
  } cases[] = {{"the connection's budget", 100, 0, -1},
               {"the process's budget", 4, 128 << 10, -1},
               {"the client's share", 2, 8 << 20, 48 << 10}};
  struct Restore {
    ~Restore() {
      http::ClientShares::Process().SetTrustedProxies(http::LoopbackNetworks());
      http::ClientShares::Process().SetHandlers(http::HandlerThreadsMax() / 8);
    }
  } restore;
  // The test's peer is a client, not a proxy: its streams count against its own share, of
  // bodies; its stalled handlers, more than a client's share of the pool, all have to run.
  http::ClientShares::Process().SetTrustedProxies({});
  http::ClientShares::Process().SetHandlers(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SmallBodyBudget> small;
    if (c.process_budget) small.emplace(c.process_budget, c.client_share);
    Gate g;
    std::atomic<int> failed{0};
    Options o;
    o.write_timeout = core::Second;
    // Replies kept in memory alone: past it their writers wait for the peer, as here (a reply
    // spilled to a file lets its handler return; HTTP2Spill plays that).
    o.spill_limit = 0;
    httptest::Server s(NewH2CHandler(Handler(g, &failed), o));
    ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
    const int64_t held = http::BodyBudget::Process().Held();
    ZeroWindows z;
    ASSERT_FALSE(z.Start(s.Addr(), c.streams, false));
    std::set<uint32_t> reset;
    auto f = z.peer->Until(
        [&](const h2::Frame& f) {
          if (f.type == h2::kRstStream) {
            EXPECT_EQ(f.ErrorCode(), h2::kCancel) << f.stream;
            reset.insert(f.stream);
          }
          return reset.size() == static_cast<size_t>(c.streams);
        },
        30 * core::Second);
    ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << reset.size() << " streams reset";
    EXPECT_TRUE(Eventually([&] { return failed == c.streams; })) << failed;
    EXPECT_TRUE(Eventually([] { return QueuedBytes() == 0; })) << QueuedBytes();
    EXPECT_TRUE(Eventually([&] { return http::BodyBudget::Process().Held() == held; }));
    const uint32_t next = 2 * c.streams + 1;
    ASSERT_FALSE(z.peer->SendHeaders(next, h2::RequestFields("/text")));
    auto r = z.peer->Until([next](const h2::Frame& f) { return Answered(next, f); }, 10 * core::Second);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->type, h2::kHeaders);
  }
}

// What the handlers write at once to a reply ("/big").
constexpr int64_t kPiece = 64 << 10;

// The answer to a stream opened now on a connection of its own.
core::Result<h2::Frame> AnswerToANewStream(const std::string& addr, std::string_view path) {
  auto p = h2::Peer::Dial(addr);
  if (!p.ok()) return p.error();
  auto& peer = **p;
  (void)TC_TRY(peer.Handshake());
  if (auto e = peer.SendHeaders(1, h2::RequestFields(path))) return e;
  return peer.Until([](const h2::Frame& f) { return Answered(1, f); }, 10 * core::Second);
}

// Streams at shut windows, on any number of connections, queue no more than the process's
// budget for bodies; once it is spent a new stream is refused before its handler runs, on their
// connection and on any other, and what was queued goes back when the peer goes.
TEST(HTTP2Limits, PastTheProcessBudgetNewStreamsAreRefused) {
  constexpr int64_t kBudget = 256 << 10;
  SmallBodyBudget small(kBudget);
  Gate g;
  std::atomic<int> failed{0};
  httptest::Server s(Handler(g, &failed));
  ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
  const int64_t held = http::BodyBudget::Process().Held();
  // Eight streams would queue the connection's whole budget, four times the process's.
  ZeroWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), 8, false));
  int64_t most = QueuedOnceSettled(0);
  RecordProperty("queued_bytes", std::to_string(most));
  EXPECT_LE(most, kBudget + kPiece);
  EXPECT_LE(http::BodyBudget::Process().Held() - held, kBudget + kPiece);
  auto other = AnswerToANewStream(s.Addr(), "/text");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_EQ(other->type, h2::kRstStream);
  EXPECT_EQ(other->ErrorCode(), h2::kRefusedStream);
  ASSERT_FALSE(z.peer->SendHeaders(17, h2::RequestFields("/text")));
  auto same = z.peer->Until([](const h2::Frame& f) { return Answered(17, f); }, 10 * core::Second);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->type, h2::kRstStream);
  EXPECT_EQ(same->ErrorCode(), h2::kRefusedStream);
  EXPECT_EQ(failed, 0);
  z.peer->Close();
  EXPECT_TRUE(Eventually([] { return QueuedBytes() == 0; })) << QueuedBytes();
  EXPECT_TRUE(Eventually([&] { return http::BodyBudget::Process().Held() == held; }))
      << http::BodyBudget::Process().Held() - held;
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
}

// Streams opened together count against the process's budget before their handlers write: a
// peer that opens them all at once starts no more handlers than the budget has room for (each
// stream holds its even share of its connection's budget), and the rest are refused.
TEST(HTTP2Limits, StreamsOpenedTogetherAreCountedBeforeTheirHandlersWrite) {
  constexpr int64_t kBudget = 64 << 10;
  // A stream's even share: half the connection's budget over its 100 streams.
  constexpr int64_t kShare = kConnBudget / 2 / 100;
  SmallBodyBudget small(kBudget);
  Gate g;
  httptest::Server s(Handler(g));
  const int64_t held = http::BodyBudget::Process().Held();
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok());
  auto& peer = **p;
  ASSERT_TRUE(peer.Handshake().ok());
  std::string opening;
  for (uint32_t id = 1; id < 200; id += 2)
    opening += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, h2::RequestFields("/stubborn"));
  ASSERT_FALSE(peer.Send(opening));
  int refused = 0;
  (void)peer.Until(
      [&](const h2::Frame& f) {
        if (f.type == h2::kRstStream && f.ErrorCode() == h2::kRefusedStream) refused++;
        return refused + g.running >= 100;
      },
      10 * core::Second);
  // Those let in have all started by now (a loaded machine may take a moment).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RecordProperty("handlers", std::to_string(g.running.load()));
  EXPECT_LE(g.running, kBudget / kShare);
  EXPECT_GE(refused, 100 - kBudget / kShare);
  g.Release();
  EXPECT_TRUE(Eventually([&] { return g.running == 0; }));
  peer.Close();
  EXPECT_TRUE(Eventually([&] { return http::BodyBudget::Process().Held() == held; }))
      << http::BodyBudget::Process().Held() - held;
}

// Once the peer opens its windows the queued bytes leave: the writers that waited for room in
// the process's budget write their replies to the end, and new streams are served again.
TEST(HTTP2Limits, OnceQueuedBytesLeaveNewStreamsAreServedAgain) {
  constexpr int64_t kBudget = 128 << 10;
  SmallBodyBudget small(kBudget);
  Gate g;
  httptest::Server s(Handler(g));
  ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
  constexpr int kStalled = 4;
  ZeroWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), kStalled, false, "/long"));
  EXPECT_LE(QueuedOnceSettled(0), kBudget + kPiece);
  auto refused = AnswerToANewStream(s.Addr(), "/text");
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  ASSERT_EQ(refused->type, h2::kRstStream) << "served while the budget is spent";
  std::string open;
  for (uint32_t id = 1; id < 2 * kStalled; id += 2)
    open += h2::EncodeFrame(h2::kWindowUpdate, 0, id, std::string("\x7f\xff\xff\xff", 4));
  ASSERT_FALSE(z.peer->Send(open));
  std::map<uint32_t, int64_t> got;
  int ended = 0;
  auto f = z.peer->Until(
      [&](const h2::Frame& f) {
        if (f.type == h2::kRstStream) return true;
        if (f.type != h2::kData) return false;
        got[f.stream] += static_cast<int64_t>(f.payload.size());
        if (f.flags & h2::kEndStream) ended++;
        return ended == kStalled;
      },
      40 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << ended << " replies complete";
  EXPECT_EQ(f->type, h2::kData) << "stream " << f->stream << " reset, code " << f->ErrorCode();
  for (uint32_t id = 1; id < 2 * kStalled; id += 2) EXPECT_EQ(got[id], int64_t{8} << 20) << "stream " << id;
  EXPECT_TRUE(Eventually([] { return QueuedBytes() == 0; })) << QueuedBytes();
  auto served = AnswerToANewStream(s.Addr(), "/text");
  ASSERT_TRUE(served.ok()) << served.error().Message();
  EXPECT_EQ(served->type, h2::kHeaders);
  ASSERT_FALSE(z.peer->SendHeaders(2 * kStalled + 1, h2::RequestFields("/text")));
  auto same = z.peer->Until([](const h2::Frame& f) { return Answered(2 * kStalled + 1, f); }, 10 * core::Second);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->type, h2::kHeaders);
}

// In a child of its own: once the address space is full no thread can start, as when the
// process has run out of threads. Exits 0 when every step went as it should.
void StreamWithoutThread() {
  ::alarm(30);  // a connection left counting a lost handler would be waited for forever
  {
    Gate g;
    httptest::Server s(Handler(g));
    int baseline = Threads();
    auto p = h2::Peer::Dial(s.Addr());
    if (!p.ok()) std::_Exit(10);
    auto& peer = **p;
    if (!peer.Handshake().ok()) std::_Exit(11);
    // The connection waits on the reactor, whose threads run before the limit; the thread that
    // took it over from HTTP/1.1 leaves the pool first, so its first stream finds none for its
    // writer.
    if (!Eventually([&] { return Threads() <= baseline; })) std::_Exit(12);
    tctest::edge::NoThreads full;
    if (!full.ok()) std::_Exit(14);
    if (peer.SendHeaders(1, h2::RequestFields("/text"))) std::_Exit(15);
    auto f = peer.Until([](const h2::Frame& f) { return Answered(1, f) || f.type == h2::kGoAway; }, 10 * core::Second);
    if (!full.Release()) std::_Exit(16);
    if (!f.ok()) {
      std::fprintf(stderr, "no answer to the stream: %s\n", f.error().Message().c_str());
      std::_Exit(17);
    }
    if (f->type != h2::kRstStream || f->ErrorCode() != h2::kRefusedStream) {
      std::fprintf(stderr, "frame %d code %u\n", f->type, f->ErrorCode());
      std::_Exit(18);
    }
    // The same connection serves the next stream once threads can start.
    if (peer.SendHeaders(3, h2::RequestFields("/text"))) std::_Exit(19);
    auto r = peer.Until([](const h2::Frame& f) { return Answered(3, f); }, 10 * core::Second);
    if (!r.ok() || r->type != h2::kHeaders) std::_Exit(20);
    peer.Close();
    // Nothing of the connection stays: its threads end and the server forgets it.
    if (!Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; })) std::_Exit(21);
    if (!Eventually([&] { return Threads() <= baseline; })) {
      std::fprintf(stderr, "threads %d, baseline %d\n", Threads(), baseline);
      std::_Exit(22);
    }
  }  // the server's destructor waits for every thread it counted
  std::_Exit(0);
}

TEST(HTTP2Limits, NoThreadForAStreamRefusesItAndLeavesNothingCounted) {
  tctest::edge::ExpectCleanExitWithoutThreads(StreamWithoutThread);
}

// Every client behind a trusted proxy comes on the proxy's connections: each stream counts
// against the shares of the client the proxy names (its streams at once, and its handlers at
// once, each holding a thread of the process's handler pool), so one client past a share is
// refused (REFUSED_STREAM) while another on the same connection is served.
TEST(HTTP2Limits, StreamsFromATrustedProxyCountAgainstTheForwardedClient) {
  auto& shares = http::ClientShares::Process();
  struct Restore {
    ~Restore() {
      http::ClientShares::Process().SetRequests(http::ClientShares::kDefaultRequests);
      http::ClientShares::Process().SetHandlers(http::HandlerThreadsMax() / 8);
    }
  } restore;
  ASSERT_TRUE(shares.Trusted("127.0.0.1"));  // the test's peer is the proxy
  struct Case {
    const char* name;
    void (http::ClientShares::*set)(size_t);
    size_t (http::ClientShares::*held)(const std::string&) const;
  } cases[] = {{"streams", &http::ClientShares::SetRequests, &http::ClientShares::RequestsOf},
               {"handlers", &http::ClientShares::SetHandlers, &http::ClientShares::HandlersOf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (shares.*c.set)(2);
    Gate g;
    httptest::Server s(Handler(g));
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    auto from = [](std::string_view path, std::string_view client) {
      return h2::RequestFields(path) + h2::Literal("x-real-ip", client);
    };
    auto answer = [&peer](uint32_t id) {
      auto f =
          peer.Until([id](const h2::Frame& f) { return Answered(id, f) || f.type == h2::kGoAway; }, 10 * core::Second);
      EXPECT_TRUE(f.ok()) << f.error().Message();
      return f.ok() ? *f : h2::Frame{};
    };
    ASSERT_FALSE(peer.SendHeaders(1, from("/hold", "10.0.0.1")));
    ASSERT_FALSE(peer.SendHeaders(3, from("/hold", "10.0.0.1")));
    ASSERT_TRUE(Eventually([&] { return g.running == 2; })) << g.running;
    EXPECT_EQ((shares.*c.held)("10.0.0.1"), 2u);
    ASSERT_FALSE(peer.SendHeaders(5, from("/text", "10.0.0.1")));
    auto past = answer(5);
    EXPECT_EQ(past.type, h2::kRstStream);
    EXPECT_EQ(past.ErrorCode(), h2::kRefusedStream);
    ASSERT_FALSE(peer.SendHeaders(7, from("/text", "10.0.0.2")));
    EXPECT_EQ(answer(7).type, h2::kHeaders) << "another client of the proxy";
    g.Release();
    ASSERT_TRUE(Eventually(
        [&] { return g.running == 0 && shares.RequestsOf("10.0.0.1") == 0 && shares.HandlersOf("10.0.0.1") == 0; }));
    ASSERT_FALSE(peer.SendHeaders(9, from("/text", "10.0.0.1")));
    EXPECT_EQ(answer(9).type, h2::kHeaders) << "the share came back";
    (shares.*c.set)(c.set == &http::ClientShares::SetRequests ? http::ClientShares::kDefaultRequests
                                                              : http::HandlerThreadsMax() / 8);
  }
}

// Streams that fill the handler pool do not hold up a stream of the system's own (from the
// trusted proxy, naming no client): it is served outside the pool's bound, as the handlers
// that fill it may be waiting on it.
TEST(HTTP2Limits, TheSystemsOwnStreamIsServedPastAFullPool) {
  constexpr size_t kBound = 2;
  struct Restore {
    ~Restore() {
      http::ClientShares::Process().SetHandlers(http::HandlerThreadsMax() / 8);
      http::HandlerThreads().SetMaxThreads(http::HandlerThreadsMax());
    }
  } restore;
  ASSERT_TRUE(http::ClientShares::Process().Trusted("127.0.0.1"));  // the test's peer is the proxy
  http::ClientShares::Process().SetHandlers(0);
  http::HandlerThreads().SetMaxThreads(kBound);
  ASSERT_TRUE(Eventually([&] { return http::HandlerThreads().Threads() <= kBound; }));
  Gate g;
  httptest::Server s(Handler(g));
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok());
  auto& peer = **p;
  ASSERT_FALSE(peer.SendHeaders(1, h2::RequestFields("/hold") + h2::Literal("x-real-ip", "10.0.3.1")));
  ASSERT_FALSE(peer.SendHeaders(3, h2::RequestFields("/hold") + h2::Literal("x-real-ip", "10.0.3.2")));
  ASSERT_TRUE(Eventually([&] { return g.running == 2; })) << g.running;
  ASSERT_FALSE(peer.SendHeaders(5, h2::RequestFields("/text")));
  auto f = peer.Until([](const h2::Frame& f) { return Answered(5, f) || f.type == h2::kGoAway; }, 10 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->type, h2::kHeaders);
  g.Release();
}

// Two clients behind the proxy fill the handler pool with streams and queue more: a stream of
// a client with nothing running starts on the next thread that frees, before theirs.
TEST(HTTP2Limits, ANewClientsStreamGoesBeforeTheQueuesOfThoseFillingThePool) {
  constexpr size_t kBound = 4;
  struct Restore {
    ~Restore() {
      http::ClientShares::Process().SetHandlers(http::HandlerThreadsMax() / 8);
      http::HandlerThreads().SetMaxThreads(http::HandlerThreadsMax());
    }
  } restore;
  ASSERT_TRUE(http::ClientShares::Process().Trusted("127.0.0.1"));  // the test's peer is the proxy
  http::ClientShares::Process().SetHandlers(0);
  http::HandlerThreads().SetMaxThreads(kBound);
  ASSERT_TRUE(Eventually([&] { return http::HandlerThreads().Threads() <= kBound; }));
  std::mutex mu;
  std::vector<std::string> started;
  std::atomic<int> free{0};
  auto count = [&] {
    std::lock_guard l(mu);
    return started.size();
  };
  httptest::Server s(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard l(mu);
      started.push_back(r.header.Get("X-Real-Ip"));
    }
    for (;;) {
      int n = free;
      if (n > 0 && free.compare_exchange_weak(n, n - 1)) break;
      core::SleepFor(2 * core::Millisecond);
    }
    (void)w.Write("ok");
  })));
  // Handlers still held when the test stops short are let go before the server ends.
  struct LetGo {
    std::atomic<int>& free;
    ~LetGo() { free = 1 << 20; }
  } let_go{free};
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok());
  auto& peer = **p;
  auto waiting = [] { return http::HandlersWaiting() + http::HandlerThreads().Queued(); };
  uint32_t id = 1;
  auto ask = [&](const std::string& client) {
    EXPECT_FALSE(peer.SendHeaders(id, h2::RequestFields("/") + h2::Literal("x-real-ip", client)));
    id += 2;
  };
  for (size_t i = 0; i < kBound; i++) ask(i % 2 ? "10.0.6.1" : "10.0.6.2");
  ASSERT_TRUE(Eventually([&] { return count() == kBound; })) << count();
  for (int i = 0; i < 6; i++) ask(i % 2 ? "10.0.6.1" : "10.0.6.2");
  ASSERT_TRUE(Eventually([&] { return waiting() == 6; })) << waiting();
  ask("10.0.6.3");
  ASSERT_TRUE(Eventually([&] { return waiting() == 7; })) << waiting();
  free = 1;
  ASSERT_TRUE(Eventually([&] { return count() == kBound + 1; })) << count();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(started[kBound], "10.0.6.3") << "the next thread went to a client queued ahead";
  }
  free = 1 << 20;
  EXPECT_TRUE(Eventually([&] { return count() == kBound + 7 && waiting() == 0; })) << count();
  peer.Close();
}

// A stream that waits for a thread of a full pool past its deadline is refused without its
// handler running, and its place among its client's requests goes back.
TEST(HTTP2Limits, AStreamWaitingPastItsDeadlineIsRefused) {
  constexpr size_t kBound = 2;
  struct Restore {
    ~Restore() {
      http::ClientShares::Process().SetHandlers(http::HandlerThreadsMax() / 8);
      http::HandlerThreads().SetMaxThreads(http::HandlerThreadsMax());
      http::SetHandlerWait(http::kDefaultHandlerWait);
    }
  } restore;
  ASSERT_TRUE(http::ClientShares::Process().Trusted("127.0.0.1"));  // the test's peer is the proxy
  http::ClientShares::Process().SetHandlers(0);
  http::HandlerThreads().SetMaxThreads(kBound);
  ASSERT_TRUE(Eventually([&] { return http::HandlerThreads().Threads() <= kBound; }));
  http::SetHandlerWait(300 * core::Millisecond);
  Gate g;
  httptest::Server s(Handler(g));
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok());
  auto& peer = **p;
  ASSERT_FALSE(peer.SendHeaders(1, h2::RequestFields("/hold") + h2::Literal("x-real-ip", "10.0.3.1")));
  ASSERT_FALSE(peer.SendHeaders(3, h2::RequestFields("/hold") + h2::Literal("x-real-ip", "10.0.3.2")));
  ASSERT_TRUE(Eventually([&] { return g.running == 2; })) << g.running;
  // The pool is let go past the deadline, so a stream still waiting then is served.
  std::atomic<bool> answered{false};
  std::thread let_go([&] {
    for (int i = 0; i < 300 && !answered; i++) core::SleepFor(10 * core::Millisecond);
    g.Release();
  });
  const core::Time asked = core::Now();
  EXPECT_FALSE(peer.SendHeaders(5, h2::RequestFields("/text") + h2::Literal("x-real-ip", "10.0.3.9")));
  auto f = peer.Until([](const h2::Frame& f) { return Answered(5, f) || f.type == h2::kGoAway; }, 10 * core::Second);
  const core::Duration waited = core::Now().Sub(asked);
  answered = true;
  EXPECT_TRUE(f.ok()) << f.error().Message();
  if (f.ok()) {
    EXPECT_EQ(f->type, h2::kRstStream) << "the late stream's handler ran";
    EXPECT_EQ(f->ErrorCode(), h2::kRefusedStream);
  }
  EXPECT_LT(waited.Seconds(), 2.5) << "answered only once a thread was free";
  EXPECT_TRUE(Eventually([] { return http::ClientShares::Process().RequestsOf("10.0.3.9") == 0; }));
  let_go.join();
}

// The bodies of a trusted proxy's streams count against the share of the budget of the client
// the proxy names, from the bytes that came before the head was whole on: one client behind the
// proxy cannot spend what the others' bodies need, and all of it goes back when they end.
TEST(HTTP2Limits, BodiesFromATrustedProxyCountAgainstTheForwardedClientsBudget) {
  auto& budget = http::BodyBudget::Process();
  ASSERT_TRUE(http::ClientShares::Process().Trusted("127.0.0.1"));  // the test's peer is the proxy
  SmallBodyBudget small(8 << 20, 0);
  Gate g;
  httptest::Server s(Handler(g));
  ASSERT_TRUE(Eventually([&] { return budget.Held() == 0; })) << budget.Held();
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok());
  auto& peer = **p;
  constexpr size_t kSent = 32 << 10;  // within the stream's first window
  ASSERT_FALSE(peer.SendHeaders(1, h2::RequestFields("/hold") + h2::Literal("x-real-ip", "10.0.0.1"), false));
  for (size_t sent = 0; sent < kSent; sent += 16 << 10)  // frames of the least maximum size
    ASSERT_FALSE(peer.SendFrame(h2::kData, 0, 1, std::string(16 << 10, 'b')));
  const auto held_by_the_client = [&] {
    EXPECT_TRUE(Eventually([&] { return budget.HeldBy("10.0.0.1") >= static_cast<int64_t>(kSent); }))
        << budget.HeldBy("10.0.0.1");
    EXPECT_EQ(budget.HeldBy("127.0.0.1"), 0) << "the proxy's own share";
    EXPECT_EQ(budget.HeldBy("10.0.0.2"), 0);
  };
  // Held by the reader while the body comes, then by the handler that has not read it.
  held_by_the_client();
  EXPECT_EQ(g.running, 0) << "the handler started before its body was whole";
  ASSERT_FALSE(peer.SendFrame(h2::kData, h2::kEndStream, 1, ""));
  ASSERT_TRUE(Eventually([&] { return g.running == 1; })) << g.running;
  held_by_the_client();
  g.Release();
  peer.Close();
  EXPECT_TRUE(Eventually([&] { return budget.Held() == 0 && budget.HeldBy("10.0.0.1") == 0; }))
      << budget.Held() << " held, " << budget.HeldBy("10.0.0.1") << " by the client";
}

// A POST of path whose head leaves the stream open for its body; type names its content.
std::string Post(std::string_view path, std::string_view type = {}) {
  std::string f = h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") + h2::Literal(":path", path) +
                  h2::Literal(":authority", "edge");
  if (!type.empty()) f += h2::Literal("content-type", type);
  return f;
}

// What the digest handler answers of a body it read whole: its size and hash.
std::string Digest(std::string_view body) {
  return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body));
}

// Reads the request body whole and answers its digest; counts the handlers that started.
std::shared_ptr<http::Handler> DigestHandler(std::atomic<int>& ran, const Options& o = {}) {
  return NewH2CHandler(http::MakeHandler([&ran](http::ResponseWriter& w, http::Request& r) {
                         ran++;
                         auto body = io::ReadAll(*r.body);
                         (void)w.Write(body.ok() ? Digest(*body) : "error " + body.error().Message());
                       }),
                       o);
}

// Many streams whose bodies trickle in (above the floor on their rate) hold no thread while
// the bodies come: the connections' readers hold them and no handler starts before its body is
// whole. Then each handler gets its body intact.
TEST(HTTP2Limits, TricklingBodiesHoldNoThreadUntilWhole) {
  constexpr int kConns = 4, kStreams = 50, kPieces = 30;
  constexpr size_t kPieceBytes = 512;  // every 100 ms: five times the floor
  Options o;
  o.body_rate_window = core::Second;  // the floor judges the trickle from its second second on
  std::atomic<int> ran{0};
  httptest::Server s(DigestHandler(ran, o));
  // The handler threads that served the tests before wait out their linger of 5 s first.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const int baseline = Threads();
  std::vector<std::unique_ptr<h2::Peer>> peers;
  for (int i = 0; i < kConns; i++) {
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_TRUE((*p)->Handshake().ok());
    peers.push_back(std::move(*p));
  }
  // The threads that took the connections over from HTTP/1.1 went back to the pool.
  ASSERT_TRUE(Eventually([&] { return Threads() <= baseline; }, kPoolLinger))
      << Threads() << " threads, " << baseline << " before";
  for (auto& p : peers) {
    std::string opening;
    for (uint32_t id = 1; id < 2 * kStreams; id += 2)
      opening += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders, id, Post("/upload"));
    ASSERT_FALSE(p->Send(opening));
  }
  std::vector<std::map<uint32_t, std::string>> sent(kConns);
  int most = 0;
  for (int piece = 0; piece < kPieces; piece++) {
    // Measured before each piece goes: the last one completes the bodies.
    if (piece > 0) most = std::max(most, Threads());
    const uint8_t flags = piece == kPieces - 1 ? h2::kEndStream : 0;
    if (flags) {
      EXPECT_EQ(ran, 0) << "handlers started before their bodies were whole";
    }
    for (int c = 0; c < kConns; c++) {
      std::string frames;
      for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
        std::string data(kPieceBytes, static_cast<char>('a' + (c * 7 + id + piece) % 26));
        sent[c][id] += data;
        frames += h2::EncodeFrame(h2::kData, flags, id, data);
      }
      ASSERT_FALSE(peers[c]->Send(frames));
    }
    if (!flags) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RecordProperty("threads_over_baseline", std::to_string(most - baseline));
  EXPECT_LE(most, baseline + 3) << most << " threads while " << kConns * kStreams << " bodies came, " << baseline
                                << " before";
  for (int c = 0; c < kConns; c++) {
    std::map<uint32_t, std::string> got;
    std::set<uint32_t> ended;
    auto f = peers[c]->Until(
        [&](const h2::Frame& f) {
          if (f.type == h2::kData) got[f.stream] += f.payload;
          if (f.type == h2::kRstStream) ADD_FAILURE() << "stream " << f.stream << " reset, code " << f.ErrorCode();
          if ((f.type == h2::kData && (f.flags & h2::kEndStream)) || f.type == h2::kRstStream) ended.insert(f.stream);
          return ended.size() == static_cast<size_t>(kStreams);
        },
        20 * core::Second);
    ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << ended.size() << " replies on connection " << c;
    for (auto& [id, body] : sent[c]) EXPECT_EQ(got[id], Digest(body)) << "connection " << c << " stream " << id;
  }
  EXPECT_EQ(ran, kConns * kStreams);
  for (auto& p : peers) p->Close();
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
}

// A request body that sends its first piece, then nothing until let go.
class StallingBody : public io::Reader {
 public:
  explicit StallingBody(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    if (!sent_) {
      sent_ = true;
      size_t k = std::min<size_t>(n, 4 << 10);
      std::memset(p, 's', k);
      return k;
    }
    g_->Wait(nullptr);
    return size_t{0};
  }

 private:
  std::shared_ptr<Gate> g_;
  bool sent_ = false;
};

// A body that stops coming before its handler started is answered 408 about two rate windows
// after its HEADERS, its handler never starting, and what it held (its lease of the budget, its
// place among its client's requests) is given back; the connection serves on. The same on a
// connection read on a thread of its own, as a tunnel's streams are.
TEST(HTTP2Limits, ABodyThatStopsBeforeItsHandlerIsAnswered408) {
  struct Case {
    const char* name;
    bool tunnel;
  } cases[] = {{"waiting on the reactor", false}, {"read on a thread of its own", true}};
  auto& budget = http::BodyBudget::Process();
  auto& shares = http::ClientShares::Process();
  const std::string key = http::PeerKey("127.0.0.1:1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.body_rate_window = core::Second;
    std::atomic<int> ran{0};
    auto h = DigestHandler(ran, o);
    httptest::Server s(h);
    std::string addr = s.Addr();
    std::unique_ptr<net::Listener> l;
    std::optional<std::jthread> serve;
    if (c.tunnel) {
      l = std::move(*net::Listen("127.0.0.1:0"));
      addr = l->Addr();
      serve.emplace([&l, h, o] {
        auto conn = l->Accept();
        if (conn.ok()) ServeConn(std::make_unique<NoFdConn>(std::move(*conn)), "", h, o);
      });
    }
    ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
    const int64_t held = budget.Held();
    const size_t places = shares.RequestsOf(key);
    Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
    auto g = std::make_shared<Gate>();
    auto req = http::Request::New(ctx::Context::Background(), "POST", "http://edge/upload",
                                  std::make_unique<StallingBody>(g), -1);
    ASSERT_TRUE(req.ok());
    const auto start = steady_clock::now();
    auto resp = t.RoundTrip(*req);
    const auto took = steady_clock::now() - start;
    g->Release();
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 408);
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    (void)io::ReadAll(*(*resp)->body);
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(Eventually([&] { return budget.Held() == held; })) << budget.Held() - held;
    EXPECT_TRUE(Eventually([&] { return shares.RequestsOf(key) == places; })) << shares.RequestsOf(key);
    // The connection serves on.
    auto next = http::Request::New("POST", "http://edge/again", "whole");
    ASSERT_TRUE(next.ok());
    auto r = t.RoundTrip(*next);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto b = io::ReadAll(*(*r)->body);
    EXPECT_EQ(b.ok() ? *b : b.error().Message(), Digest("whole"));
    EXPECT_EQ(t.NumConns(), 1u);
    if (l) (void)l->Close();
  }
}

// While a body waits before its handler starts, its client's place is taken: a client past
// its share of requests is refused at the HEADERS and holds nothing; once the bodies end, the
// places come back. A reset stream, a closed connection and a closed server give back what
// they held.
TEST(HTTP2Limits, BodiesWaitingForTheirHandlersHoldTheirClientsPlaces) {
  auto& shares = http::ClientShares::Process();
  auto& budget = http::BodyBudget::Process();
  struct Restore {
    ~Restore() { http::ClientShares::Process().SetRequests(http::ClientShares::kDefaultRequests); }
  } restore;
  shares.SetRequests(2);
  std::atomic<int> ran{0};
  httptest::Server s(DigestHandler(ran));
  ASSERT_TRUE(Eventually([] { return QueuedBytes() == 0; }));
  const int64_t held = budget.Held();
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok());
  auto& peer = **p;
  ASSERT_TRUE(peer.Handshake().ok());
  auto from = [](std::string_view client) { return Post("/upload") + h2::Literal("x-real-ip", client); };
  ASSERT_FALSE(peer.SendHeaders(1, from("10.0.0.9"), false));
  ASSERT_FALSE(peer.SendHeaders(3, from("10.0.0.9"), false));
  ASSERT_FALSE(peer.SendFrame(h2::kData, 0, 1, std::string(8 << 10, 'x')));
  ASSERT_FALSE(peer.SendFrame(h2::kData, 0, 3, std::string(8 << 10, 'y')));
  ASSERT_FALSE(peer.SendHeaders(5, from("10.0.0.9"), false));
  auto past = peer.Until([](const h2::Frame& f) { return Answered(5, f); }, 10 * core::Second);
  ASSERT_TRUE(past.ok()) << past.error().Message();
  EXPECT_EQ(past->type, h2::kRstStream);
  EXPECT_EQ(past->ErrorCode(), h2::kRefusedStream);
  EXPECT_EQ(shares.RequestsOf("10.0.0.9"), 2u);
  EXPECT_GE(budget.HeldBy("10.0.0.9"), int64_t{16} << 10);
  // One body ends and its handler answers; the other's stream is reset by its client.
  ASSERT_FALSE(peer.SendFrame(h2::kData, h2::kEndStream, 1, "!"));
  std::string got;
  auto f = peer.Until(
      [&](const h2::Frame& f) {
        if (f.stream == 1 && f.type == h2::kData) got += f.payload;
        return f.stream == 1 && ((f.flags & h2::kEndStream) || f.type == h2::kRstStream);
      },
      10 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(got, Digest(std::string(8 << 10, 'x') + "!"));
  ASSERT_FALSE(peer.SendFrame(h2::kRstStream, 0, 3, std::string("\0\0\0\x08", 4)));
  EXPECT_TRUE(Eventually([&] { return shares.RequestsOf("10.0.0.9") == 0; })) << shares.RequestsOf("10.0.0.9");
  EXPECT_TRUE(Eventually([&] { return budget.HeldBy("10.0.0.9") == 0; })) << budget.HeldBy("10.0.0.9");
  EXPECT_EQ(ran, 1);
  // A body still coming when its connection closes.
  ASSERT_FALSE(peer.SendHeaders(7, from("10.0.0.9"), false));
  ASSERT_FALSE(peer.SendFrame(h2::kData, 0, 7, std::string(8 << 10, 'z')));
  EXPECT_TRUE(Eventually([&] { return budget.HeldBy("10.0.0.9") >= int64_t{8} << 10; }));
  peer.Close();
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
  EXPECT_TRUE(Eventually([&] { return shares.RequestsOf("10.0.0.9") == 0 && budget.Held() == held; }))
      << shares.RequestsOf("10.0.0.9") << " places, " << budget.Held() - held << " bytes";
  // Bodies still coming when the server closes.
  auto q = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE((*q)->Handshake().ok());
  for (uint32_t id : {1u, 3u}) {
    ASSERT_FALSE((*q)->SendHeaders(id, from("10.0.0.9"), false));
    ASSERT_FALSE((*q)->SendFrame(h2::kData, 0, id, std::string(8 << 10, 'w')));
  }
  EXPECT_TRUE(Eventually([&] { return budget.HeldBy("10.0.0.9") >= int64_t{16} << 10; }));
  EXPECT_EQ(shares.RequestsOf("10.0.0.9"), 2u);
  EXPECT_FALSE(s.server().Close());
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
  EXPECT_TRUE(Eventually([&] { return shares.RequestsOf("10.0.0.9") == 0 && budget.Held() == held; }))
      << shares.RequestsOf("10.0.0.9") << " places, " << budget.Held() - held << " bytes";
  EXPECT_EQ(ran, 1);
}

// A gRPC call's handler starts with its head (every message waits for the answer to the one
// before): it sees the first message while the stream stays open. Any other body is the
// handler's once whole.
TEST(HTTP2Limits, AGRPCCallsHandlerStartsBeforeItsBodyEnds) {
  struct Case {
    const char* type;
    bool at_once;
  } cases[] = {{"application/grpc", true},
               {"application/grpc+proto", true},
               {"application/grpc;charset=utf-8", true},
               {"application/grpcx", false},
               {"application/json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::mutex mu;
    std::string first;
    std::atomic<bool> started{false};
    httptest::Server s(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      started = true;
      char buf[5];
      size_t have = 0;
      core::Error err;
      while (have < sizeof buf && !err) {
        auto n = r.body->Read(buf + have, sizeof buf - have);
        if (!n.ok())
          err = n.error();
        else if (*n == 0)
          err = io::ErrUnexpectedEOF;
        else
          have += *n;
      }
      {
        std::lock_guard l(mu);
        first = err ? err.Message() : std::string(buf, sizeof buf);
      }
      (void)w.Write(std::string_view(buf, have));
      w.Flush();
      (void)io::ReadAll(*r.body);
    })));
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok());
    auto& peer = **p;
    ASSERT_TRUE(peer.Handshake().ok());
    ASSERT_FALSE(peer.SendHeaders(1, Post("/call", c.type), false));
    const std::string message("\0\0\0\0\0", 5);  // a gRPC message of no bytes
    ASSERT_FALSE(peer.SendFrame(h2::kData, 0, 1, message));
    if (c.at_once) {
      auto f =
          peer.Until([](const h2::Frame& f) { return HasStream(1, h2::kData, f) || HasStream(1, h2::kRstStream, f); },
                     10 * core::Second);
      ASSERT_TRUE(f.ok()) << f.error().Message();
      EXPECT_EQ(f->type, h2::kData);
      EXPECT_EQ(f->payload, message);
      std::lock_guard l(mu);
      EXPECT_EQ(first, message);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(started) << "the handler started before its body was whole";
    }
    ASSERT_FALSE(peer.SendFrame(h2::kData, h2::kEndStream, 1, ""));
    auto end =
        peer.Until([](const h2::Frame& f) { return f.stream == 1 && (f.flags & h2::kEndStream); }, 10 * core::Second);
    ASSERT_TRUE(end.ok()) << end.error().Message();
    EXPECT_TRUE(started);
    std::lock_guard l(mu);
    EXPECT_EQ(first, message);
  }
}

// Bodies larger than a stream may hold before its handler starts, more of them at once than
// the connection's window holds, reach their handlers whole: each handler starts once its body
// holds its part and reads the rest as it comes.
TEST(HTTP2Limits, BodiesLargerThanTheWindowArriveWhole) {
  struct Case {
    const char* name;
    int calls;
    size_t bytes;
  } cases[] = {{"one body of three windows", 1, size_t{3} << 20},
               {"24 bodies of two windows at once", 24, size_t{2} << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    httptest::Server s(DigestHandler(ran));
    const std::string addr = s.Addr();
    Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
    std::vector<std::future<std::string>> calls;
    std::vector<std::string> bodies;
    for (int i = 0; i < c.calls; i++) {
      std::string body(c.bytes, '\0');
      for (size_t k = 0; k < body.size(); k++) body[k] = static_cast<char>((k * 131 + static_cast<size_t>(i)) >> 7);
      bodies.push_back(body);
    }
    for (int i = 0; i < c.calls; i++)
      calls.push_back(std::async(std::launch::async, [&t, body = bodies[i]]() -> std::string {
        auto req = http::Request::New("POST", "http://edge/upload", body);
        if (!req.ok()) return req.error().Message();
        auto resp = t.RoundTrip(*req);
        if (!resp.ok()) return resp.error().Message();
        auto b = io::ReadAll(*(*resp)->body);
        return b.ok() ? *b : b.error().Message();
      }));
    for (int i = 0; i < c.calls; i++) {
      ASSERT_EQ(calls[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << "call " << i << " stalled";
      EXPECT_EQ(calls[i].get(), Digest(bodies[i])) << "call " << i;
    }
    EXPECT_EQ(t.NumConns(), 1u);
  }
}

}  // namespace
}  // namespace http2
