#include "testing/edge/edge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/net/net.h"
#include "platform/ws/ws.h"
#include "testing/netns/netns.h"

namespace {

using namespace tctest::edge;

// A server of this process on all addresses, its replies 4 KiB each, with the given write
// deadline and a cap of 16 connections.
struct Served {
  explicit Served(core::Duration write_timeout) {
    http::ServerOptions o;
    o.write_timeout = write_timeout;
    o.max_conns = 16;
    server = std::make_unique<http::Server>(
        http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(4096, 'r')); }), o);
    auto l = net::Listen(":0");
    EXPECT_TRUE(l.ok());
    addr = "127.0.0.1:" + (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
    serving = std::thread([this, l = std::make_shared<std::unique_ptr<net::Listener>>(std::move(*l))] {
      (void)server->Serve(std::move(*l));
    });
  }
  ~Served() {
    (void)server->Close();
    serving.join();
  }
  std::unique_ptr<http::Server> server;
  std::string addr;
  std::thread serving;
};

// Slow readers from outside past the cap fill a server that has no write deadline, and one
// that has one lets them go: the peer holds what it says it holds.
TEST(SlowReader, FillsAServerWithoutWriteDeadlineAndIsEndedByOne) {
  TC_OUTSIDE_PEER(peer);
  struct Case {
    core::Duration write_timeout;
    bool answers;
  } cases[] = {{core::Duration(), false}, {core::Second, true}};
  for (const auto& c : cases) {
    Served s(c.write_timeout);
    auto held = Held::Open({{s.addr, ::getpid(), &peer}}, 20, {SlowReader("GET / HTTP/1.1\r\nHost: edge\r\n\r\n", 200)},
                           core::Duration());
    EXPECT_EQ(held->Now().opened, 20) << held->Now().String();
    core::SleepFor(3 * core::Second);
    Answer a = Ask(s.addr, "/", core::Second);
    Seen seen = held->Now();
    EXPECT_EQ(a.status == 200, c.answers) << c.write_timeout.String() << ": " << a.status << " " << seen.String();
    if (c.answers) {
      // Every one ends once its replies stall for the deadline, in turns of the cap.
      for (int i = 0; i < 100 && seen.ended < 20; i++) {
        core::SleepFor(100 * core::Millisecond);
        seen = held->Now();
      }
      EXPECT_EQ(seen.ended, 20) << seen.String();
    } else {
      EXPECT_EQ(seen.ended, 0) << seen.String();
    }
    held.reset();
  }
}

// Reply heads are awaited for all connections at once: a server that keeps some waiting for
// ever costs the opening one limit, not one per connection, and the others' heads are read.
TEST(Held, AwaitsTheHeadsOfAllConnectionsAtOnce) {
  TC_OUTSIDE_PEER(peer);
  auto l = net::Listen(":0");
  ASSERT_TRUE(l.ok());
  const std::string addr = "127.0.0.1:" + (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
  std::vector<std::unique_ptr<net::Conn>> kept;
  std::thread server([&] {
    for (int i = 0; i < 20; i++) {
      auto c = (*l)->Accept();
      if (!c.ok()) return;
      char buf[256];
      auto n = (*c)->Read(buf, sizeof buf);
      if (n.ok() && std::string_view(buf, *n).find("/answered") != std::string_view::npos)
        (void)(*c)->Write("HTTP/1.1 204 No Content\r\n\r\n");
      kept.push_back(std::move(*c));
    }
  });
  core::Time start = core::Now();
  auto held = Held::Open({{addr, 0, &peer}}, 20,
                         {{.bytes = "GET /answered HTTP/1.1\r\n\r\n", .read_head = true},
                          {.bytes = "GET /silent HTTP/1.1\r\n\r\n", .read_head = true}},
                         core::Duration());
  core::Duration took = core::Now().Sub(start);
  server.join();
  Seen seen = held->Now();
  EXPECT_EQ(seen.opened, 20) << seen.String();
  EXPECT_EQ(seen.statuses, (std::map<int, int>{{204, 10}})) << seen.String();
  EXPECT_EQ(seen.ended, 0) << seen.String();
  // One head limit of 10 s, not ten of them in turn.
  EXPECT_LT(took.Nanoseconds(), (40 * core::Second).Nanoseconds()) << took.String();
}

// A server of the test's own that takes the bytes and counts them; once it has limit of them it
// answers or stops reading (and holds the connection), or closes.
struct Sink {
  enum class Then { kAnswer, kStopReading, kClose };
  Sink(int64_t limit, Then then) {
    auto l = net::Listen(":0");
    EXPECT_TRUE(l.ok());
    listener = std::move(*l);
    addr = "127.0.0.1:" + listener->Addr().substr(listener->Addr().rfind(':') + 1);
    serving = std::thread([this, limit, then] {
      auto c = listener->Accept();
      if (!c.ok()) return;
      char buf[65536];
      while (got < limit) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
        if (first.size() < 128) first.append(buf, std::min<size_t>(*n, 128 - first.size()));
        got += static_cast<int64_t>(*n);
      }
      if (then == Then::kAnswer) (void)(*c)->Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      if (then != Then::kClose) {
        while (!stop) core::SleepFor(10 * core::Millisecond);
      }
      (void)(*c)->Close();
    });
  }
  ~Sink() {
    stop = true;
    (void)listener->Close();
    serving.join();
  }
  std::unique_ptr<net::Listener> listener;
  std::string addr, first;
  std::atomic<int64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread serving;
};

TEST(Flood, StopsAtTheAnswerOrTheEndAndNeverCallsAStallAnEnd) {
  TC_OUTSIDE_PEER(peer);
  const std::string head = "POST /x HTTP/1.1\r\nHost: edge";
  struct Case {
    Sink::Then then;
    int status;
    int ended;
  } cases[] = {{Sink::Then::kAnswer, 400, 0}, {Sink::Then::kClose, 0, 1}, {Sink::Then::kStopReading, 0, 0}};
  for (const auto& c : cases) {
    Sink sink(8 << 20, c.then);
    Seen seen = Flood({sink.addr, 0, &peer}, EndlessChunks(head), 1, int64_t{256} << 20);
    EXPECT_EQ(seen.status(), c.status) << seen.String();
    EXPECT_EQ(seen.ended, c.ended) << seen.String();
    EXPECT_EQ(seen.opened, 1);
    EXPECT_GE(seen.sent, int64_t{8} << 20) << seen.String();
    EXPECT_LT(seen.sent, int64_t{256} << 20) << seen.String();
    EXPECT_EQ(sink.first.substr(0, head.size()), head);
    EXPECT_NE(sink.first.find("chunked\r\n\r\n10000\r\nzzz"), std::string::npos) << sink.first;
  }
}

// The fragment after the upgrade claims more than a relay of 1 MiB takes at once and less than
// a reader of 64 MiB messages refuses, and its payload follows at once.
TEST(WebsocketGiantFragment, ClaimsBetweenTheReadLimits) {
  Endless e = WebsocketGiantFragment("GET /ws HTTP/1.1\r\nHost: edge");
  EXPECT_TRUE(e.read_head);
  EXPECT_NE(e.opening.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
  ws::FrameReader r(ws::Role::kServer, 1 << 20);
  r.Feed(e.after_head + e.filler);
  auto ev = r.Next();
  EXPECT_EQ(ev.kind, ws::FrameReader::Event::Kind::kEnd);
  EXPECT_NE(ev.err.Message().find("read limit"), std::string::npos) << ev.err.Message();
  ws::FrameReader whole(ws::Role::kServer, ws::Conn::kDefaultReadLimit);
  whole.Feed(e.after_head + e.filler);
  EXPECT_EQ(whole.Next().kind, ws::FrameReader::Event::Kind::kNeedMore);
}

}  // namespace
