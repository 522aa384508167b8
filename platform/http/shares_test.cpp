// One client's share of what every client of the server shares: connections under a
// listener's cap, requests served at once and the body budget, by the client's address (the
// forwarded one behind a trusted proxy). Past its share a client is refused; others are served.
#include "platform/http/shares.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/http/budget.h"
#include "platform/http/clientaddr.h"
#include "platform/http/engine.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/server.h"
#include "platform/http/testutil_test.h"

namespace {

using http_testutil::DialFrom;
using http_testutil::Exchange;
using http_testutil::Status;

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; i++) {
    if (f()) return true;
    core::SleepFor(10 * core::Millisecond);
  }
  return f();
}

// A GET of path by client behind the test, a trusted proxy on loopback; the reply.
std::string AskFor(const std::string& addr, const std::string& path, const std::string& client) {
  int fd = DialFrom(addr, "127.0.0.1");
  std::string reply =
      Exchange(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\nX-Real-Ip: " + client + "\r\nConnection: close\r\n\r\n");
  ::close(fd);
  return reply;
}

// A handler that takes its connection over, counts itself in taken and holds the connection
// until out, then answers 200 on it.
void HoldTakenOver(http::ResponseWriter& w, std::latch& taken, const std::atomic<bool>& out) {
  auto h = w.Hijack();
  if (!h.ok()) return;
  taken.count_down();
  while (!out) core::SleepFor(5 * core::Millisecond);
  (void)h->conn->Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The process's shares changed for one test and put back after it.
struct Shares {
  Shares() = default;
  ~Shares() {
    auto& s = http::ClientShares::Process();
    s.SetTrustedProxies(http::LoopbackNetworks());
    s.SetRequests(http::ClientShares::kDefaultRequests);
    s.SetConnsPerListener(http::ClientShares::kDefaultConnsPerListener);
    s.SetHandlers(http::HandlerThreadsMax() / 8);
    http::HandlerThreads().SetMaxThreads(http::HandlerThreadsMax());
    http::SetHandlerWait(http::kDefaultHandlerWait);
    http::BodyBudget::Process().SetLimit(was_limit);
    http::BodyBudget::Process().SetClientShare(0);
  }
  // The handler pool held to n threads, with no share per client, once its threads past n
  // have ended.
  void BoundPool(size_t n) {
    http::ClientShares::Process().SetHandlers(0);
    http::HandlerThreads().SetMaxThreads(n);
    ASSERT_TRUE(Eventually([&] { return http::HandlerThreads().Threads() <= n; })) << http::HandlerThreads().Threads();
  }
  int64_t was_limit = http::BodyBudget::Process().Limit();
};

// A client holds at most its share of a listener's connections: the next is answered 503,
// while another address is still served. A trusted proxy, which brings every client's
// connections, is held to no share at accept.
TEST(ClientShares, ConnectionsPerClientPerListener) {
  Shares restore;
  http::ClientShares::Process().SetTrustedProxies({});
  http::ServerOptions o;
  o.max_conns_per_client = 4;
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); }), o);
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 4; i++) held.push_back(DialFrom(s.Addr(), "127.0.0.1"));
  // Until the server has taken the four, a fifth could come first.
  for (int i = 0; i < 100 && s.server().CountConns(http::ConnState::kNew) < 4; i++)
    core::SleepFor(20 * core::Millisecond);
  int past = DialFrom(s.Addr(), "127.0.0.1");
  EXPECT_EQ(Status(Exchange(past, "")), "HTTP/1.1 503");
  ::close(past);
  int other = DialFrom(s.Addr(), "127.0.0.2");
  EXPECT_EQ(Status(Exchange(other, get)), "HTTP/1.1 200");
  ::close(other);
  // The share comes back with a connection that ends.
  ::close(held.back());
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    int again = DialFrom(s.Addr(), "127.0.0.1");
    served = Status(Exchange(again, get)) == "HTTP/1.1 200";
    ::close(again);
    if (!served) core::SleepFor(20 * core::Millisecond);
  }
  EXPECT_TRUE(served);
  // Behind a trusted proxy every client's connection comes from one address.
  http::ClientShares::Process().SetTrustedProxies(http::LoopbackNetworks());
  std::vector<int> proxied;
  for (int i = 0; i < 8; i++) proxied.push_back(DialFrom(s.Addr(), "127.0.0.1"));
  for (int fd : proxied) EXPECT_EQ(Status(Exchange(fd, get)), "HTTP/1.1 200");
  for (int fd : proxied) ::close(fd);
  for (int fd : held) ::close(fd);
}

// Requests served at once count against the forwarded client's share behind a trusted proxy:
// one client past it is answered 503 while another client on the same proxy is served.
TEST(ClientShares, RequestsAtOnceByTheForwardedClient) {
  Shares restore;
  http::ClientShares::Process().SetRequests(2);
  std::latch in(2), out(1);
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/wait") {
      in.count_down();
      out.wait();
    }
    (void)w.Write("ok");
  }));
  auto ask = [&](const std::string& path, const std::string& client) { return AskFor(s.Addr(), path, client); };
  std::thread a([&] { EXPECT_EQ(Status(ask("/wait", "10.0.0.1")), "HTTP/1.1 200"); });
  std::thread b([&] { EXPECT_EQ(Status(ask("/wait", "10.0.0.1")), "HTTP/1.1 200"); });
  in.wait();
  EXPECT_EQ(Status(ask("/", "10.0.0.1")), "HTTP/1.1 503");
  EXPECT_EQ(Status(ask("/", "10.0.0.2")), "HTTP/1.1 200");
  out.count_down();
  a.join();
  b.join();
  EXPECT_EQ(Status(ask("/", "10.0.0.1")), "HTTP/1.1 200") << "the share came back";
  EXPECT_EQ(http::ClientShares::Process().RequestsOf("10.0.0.1"), 0u);
}

// Handlers that wait hold threads of the process's handler pool: a client holds at most its
// share of them (503 past it, while another client is served), and a handler that takes its
// connection over leaves both the pool and the share with its thread.
TEST(ClientShares, HandlersAtOnceByClientAndTakeoversLeaveTheShare) {
  Shares restore;
  http::ClientShares::Process().SetHandlers(2);
  std::latch in(2), taken(2);
  std::atomic<bool> out{false};
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/wait") {
      in.count_down();
      while (!out) core::SleepFor(5 * core::Millisecond);
    } else if (r.url.path == "/take") {
      return HoldTakenOver(w, taken, out);
    }
    (void)w.Write("ok");
  }));
  auto ask = [&](const std::string& path, const std::string& client) { return AskFor(s.Addr(), path, client); };
  std::vector<std::thread> held;
  for (int i = 0; i < 2; i++) held.emplace_back([&] { EXPECT_EQ(Status(ask("/take", "10.0.0.1")), "HTTP/1.1 200"); });
  taken.wait();
  EXPECT_EQ(http::ClientShares::Process().HandlersOf("10.0.0.1"), 0u) << "taken over";
  for (int i = 0; i < 2; i++) held.emplace_back([&] { EXPECT_EQ(Status(ask("/wait", "10.0.0.1")), "HTTP/1.1 200"); });
  in.wait();
  EXPECT_EQ(Status(ask("/", "10.0.0.1")), "HTTP/1.1 503");
  EXPECT_EQ(Status(ask("/", "10.0.0.2")), "HTTP/1.1 200");
  out = true;
  for (auto& t : held) t.join();
  EXPECT_EQ(Status(ask("/", "10.0.0.1")), "HTTP/1.1 200") << "the share came back";
  EXPECT_TRUE(Eventually([] { return http::ClientShares::Process().HandlersOf("10.0.0.1") == 0; }));
}

// The handler pool is bounded: past it a request waits for a thread that is free instead of
// starting one, and is served once one is; connections taken over hold none of its places.
TEST(ClientShares, TheHandlerPoolIsBoundedAndWhatIsPastItWaits) {
  Shares restore;
  constexpr int kBound = 4;
  restore.BoundPool(kBound);
  if (HasFatalFailure()) return;
  std::atomic<int> running{0}, most{0};
  std::atomic<bool> out{false};
  std::latch taken(kBound);
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/take") return HoldTakenOver(w, taken, out);
    int n = ++running;
    for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
    }
    while (!out) core::SleepFor(5 * core::Millisecond);
    running--;
    (void)w.Write("ok");
  }));
  // Clients behind the trusted proxy: the system's own calls would run outside the bound.
  auto ask = [&](const std::string& path, int i) { return AskFor(s.Addr(), path, "10.0.1." + std::to_string(i)); };
  std::vector<std::thread> asked;
  // As many sessions taken over as the pool has threads: they leave it free.
  for (int i = 0; i < kBound; i++) asked.emplace_back([&, i] { EXPECT_EQ(Status(ask("/take", i)), "HTTP/1.1 200"); });
  taken.wait();
  for (int i = 0; i < kBound + 2; i++)
    asked.emplace_back([&, i] { EXPECT_EQ(Status(ask("/wait", i)), "HTTP/1.1 200"); });
  ASSERT_TRUE(Eventually([&] { return running == kBound; })) << running;
  core::SleepFor(200 * core::Millisecond);
  EXPECT_EQ(running, kBound) << "handlers past the pool's bound started";
  EXPECT_LE(http::HandlerThreads().Threads(), static_cast<size_t>(kBound));
  out = true;
  for (auto& t : asked) t.join();
  EXPECT_EQ(most, kBound);
}

// Handlers that hold until let go, one at a time: what starts is noted, by client, in order.
struct Held {
  void Serve(http::ResponseWriter& w, http::Request& r) {
    {
      core::MutexLock l(mu);
      started.push_back(r.header.Get("X-Real-Ip"));
    }
    for (;;) {
      int n = free;
      if (n > 0 && free.compare_exchange_weak(n, n - 1)) break;
      core::SleepFor(2 * core::Millisecond);
    }
    (void)w.Write("ok");
  }
  size_t Started() {
    core::MutexLock l(mu);
    return started.size();
  }
  std::string StartedAt(size_t i) {
    core::MutexLock l(mu);
    return i < started.size() ? started[i] : "";
  }
  core::Mutex mu;
  std::vector<std::string> started TC_GUARDED_BY(mu);
  std::atomic<int> free{0};
};

size_t Waiting() { return http::HandlersWaiting() + http::HandlerThreads().Queued(); }

// Two clients fill the pool and queue more behind it: a client with nothing running starts on
// the next thread that frees, before any of theirs that waited longer.
TEST(ClientShares, ANewClientGoesBeforeTheQueuesOfThoseFillingThePool) {
  Shares restore;
  constexpr int kBound = 4;
  restore.BoundPool(kBound);
  if (HasFatalFailure()) return;
  Held held;
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) { held.Serve(w, r); }));
  std::vector<std::thread> asked;
  auto ask = [&](const std::string& client) {
    asked.emplace_back([&, client] { EXPECT_EQ(Status(AskFor(s.Addr(), "/", client)), "HTTP/1.1 200") << client; });
  };
  for (int i = 0; i < kBound; i++) ask(i % 2 ? "10.0.3.1" : "10.0.3.2");
  ASSERT_TRUE(Eventually([&] { return held.Started() == kBound; })) << held.Started();
  for (int i = 0; i < 6; i++) ask(i % 2 ? "10.0.3.1" : "10.0.3.2");
  ASSERT_TRUE(Eventually([&] { return Waiting() == 6; })) << Waiting();
  ask("10.0.3.3");
  ASSERT_TRUE(Eventually([&] { return Waiting() == 7; })) << Waiting();
  held.free = 1;
  ASSERT_TRUE(Eventually([&] { return held.Started() == kBound + 1; })) << held.Started();
  EXPECT_EQ(held.StartedAt(kBound), "10.0.3.3") << "the next thread went to a client queued ahead";
  held.free = 1 << 20;
  for (auto& t : asked) t.join();
  EXPECT_EQ(held.Started(), static_cast<size_t>(kBound + 7));
}

// A request that waits for a thread past its deadline is answered 503 without its handler
// running, and what it held goes back: its client's requests, and the body read with its head.
TEST(ClientShares, AHandlerWaitingPastItsDeadlineIsAnswered503) {
  Shares restore;
  constexpr int kBound = 2;
  restore.BoundPool(kBound);
  if (HasFatalFailure()) return;
  http::SetHandlerWait(300 * core::Millisecond);
  Held held;
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) { held.Serve(w, r); }));
  std::vector<std::thread> asked;
  for (int i = 0; i < kBound; i++)
    asked.emplace_back(
        [&, i] { EXPECT_EQ(Status(AskFor(s.Addr(), "/", "10.0.4." + std::to_string(i))), "HTTP/1.1 200"); });
  ASSERT_TRUE(Eventually([&] { return held.Started() == kBound; })) << held.Started();
  // Its handlers are let go past the deadline, so a request still waiting then is served.
  std::atomic<bool> answered{false};
  std::thread let_go([&] {
    for (int i = 0; i < 300 && !answered; i++) core::SleepFor(10 * core::Millisecond);
    held.free = 1 << 20;
  });
  int fd = DialFrom(s.Addr(), "127.0.0.1");
  const core::Time asked_at = core::Now();
  std::string reply = Exchange(fd,
                               "POST /late HTTP/1.1\r\nHost: h\r\nX-Real-Ip: 10.0.4.9\r\nContent-Length: 5\r\n"
                               "Connection: close\r\n\r\nhello");
  ::close(fd);
  const core::Duration waited = core::Now().Sub(asked_at);
  answered = true;
  EXPECT_EQ(Status(reply), "HTTP/1.1 503") << reply;
  EXPECT_LT(waited.Seconds(), 2.5) << "answered only once a thread was free";
  EXPECT_EQ(held.Started(), static_cast<size_t>(kBound)) << "the late request's handler ran";
  EXPECT_EQ(http::ClientShares::Process().RequestsOf("10.0.4.9"), 0u);
  EXPECT_TRUE(Eventually([] { return http::BodyBudget::Process().HeldBy("10.0.4.9") == 0; }))
      << http::BodyBudget::Process().HeldBy("10.0.4.9");
  let_go.join();
  for (auto& t : asked) t.join();
  EXPECT_EQ(Waiting(), 0u);
}

// Many clients asking at once through a small pool, each also taking a connection over: every
// request is served, nothing is left waiting, and the places all come back (a count of running
// handlers that leaked would hold the next request until its deadline).
TEST(ClientShares, ManyClientsThroughASmallPoolAreAllServed) {
  Shares restore;
  constexpr int kBound = 3, kClients = 8, kEach = 12;
  restore.BoundPool(kBound);
  if (HasFatalFailure()) return;
  std::latch taken(kClients);
  std::atomic<bool> out{false};
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/take") return HoldTakenOver(w, taken, out);
    core::SleepFor(core::Millisecond);
    (void)w.Write("ok");
  }));
  std::vector<std::thread> asked, held;
  std::atomic<int> served{0};
  for (int c = 0; c < kClients; c++) {
    const std::string client = "10.0.5." + std::to_string(c);
    held.emplace_back([&, client] { EXPECT_EQ(Status(AskFor(s.Addr(), "/take", client)), "HTTP/1.1 200"); });
    asked.emplace_back([&, client] {
      for (int i = 0; i < kEach; i++)
        if (Status(AskFor(s.Addr(), "/", client)) == "HTTP/1.1 200") served++;
    });
  }
  for (auto& t : asked) t.join();
  taken.wait();
  out = true;
  for (auto& t : held) t.join();
  EXPECT_EQ(served, kClients * kEach);
  EXPECT_TRUE(Eventually([] { return http::HandlersWaiting() == 0; })) << http::HandlersWaiting();
  const core::Time at = core::Now();
  EXPECT_EQ(Status(AskFor(s.Addr(), "/", "10.0.5.99")), "HTTP/1.1 200");
  EXPECT_LT(core::Now().Sub(at).Seconds(), 5.0) << "the next request waited for a place";
}

// Handlers that fill the pool and each wait on a call of the system's own to the same server
// (a trusted proxy naming no client) do not wait for themselves: that call is served outside
// the pool's bound.
TEST(ClientShares, TheSystemsOwnCallsAreServedPastAFullPool) {
  Shares restore;
  constexpr int kBound = 2;
  restore.BoundPool(kBound);
  if (HasFatalFailure()) return;
  std::string addr;
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/inner") {
      (void)w.Write("inner");
      return;
    }
    int fd = DialFrom(addr, "127.0.0.1");
    std::string reply = Exchange(fd, "GET /inner HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ::close(fd);
    (void)w.Write(reply.ends_with("inner") ? "inner" : "no answer");
  }));
  addr = s.Addr();
  std::vector<std::thread> asked;
  std::vector<std::string> got(kBound + 1);
  for (int i = 0; i <= kBound; i++)
    asked.emplace_back([&, i] { got[i] = AskFor(addr, "/outer", "10.0.2." + std::to_string(i)); });
  for (auto& t : asked) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(Status(g), "HTTP/1.1 200");
    EXPECT_TRUE(g.ends_with("inner")) << g;
  }
}

// Rounds of starts from a few clients through a pool of two, each round more than the pool
// holds at once, the round's last start racing the ends of the ones before it: every handler
// starts within the round (a waiter queued as the last running one ends and left waiting would
// stand until its deadline), no more than the pool's bound ever run at once, and nothing is
// left counted (the next rounds would find the pool full, or run past its bound). Some take
// their threads out of the pool, as a handler taking its connection over does.
TEST(ClientShares, StartsRacingTheirEndsAreNeverLeftWaiting) {
  Shares restore;
  constexpr int kBound = 2, kStarters = 5, kRounds = 20000;
  restore.BoundPool(kBound);
  if (HasFatalFailure()) return;
  http::SetHandlerWait(20 * core::Second);
  const std::vector<std::shared_ptr<http::HandlerClient>> clients = {
      http::HandlerClientOf("10.0.9.1"), http::HandlerClientOf("10.0.9.2"), http::HandlerClientOf("10.0.9.3")};
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, late = 0;
  std::atomic<int> running{0}, most{0};
  auto finish = [&](bool was_late) {
    std::lock_guard l(mu);
    done++;
    late += was_late;
    cv.notify_all();
  };
  std::atomic<int> round{-1}, stuck_round{-1};
  std::atomic<bool> stop{false};
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; t++)
    starters.emplace_back([&, t] {
      for (int seen = -1;;) {
        round.wait(seen);  // no spinning: a busy machine would starve the rounds' own threads
        if (stop) return;
        const int r = round.load();
        seen = r;
        const bool leaves = (r + t) % 7 == 0;
        const int spin = (r * 31 + t * 17) % 64;
        http::HandlerJob job{[&, leaves, spin] {
                               int n = ++running;
                               for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
                               }
                               for (int i = 0; i < spin * 10; i++) asm volatile("" ::: "memory");
                               --running;
                               if (leaves) http::LeaveHandlerThreads();
                               finish(false);
                             },
                             [&] { finish(true); }, [&] { finish(true); }};
        bool ok = t % 2 ? http::StartHandler(clients[static_cast<size_t>(t) % clients.size()], std::move(job))
                        : http::StartHandler("10.0.9." + std::to_string(1 + t % 3), std::move(job));
        if (!ok) finish(true);
      }
    });
  int r = 0;
  for (; r < kRounds; r++) {
    {
      std::lock_guard l(mu);
      done = 0;
    }
    round = r;
    round.notify_all();
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return done == kStarters; })) {
      stuck_round = r;
      break;
    }
    if (late > 0) break;
  }
  stop = true;
  round = -2;
  round.notify_all();
  for (auto& t : starters) t.join();
  EXPECT_EQ(stuck_round.load(), -1) << "a handler of round " << stuck_round << " was left waiting";
  {
    std::lock_guard l(mu);
    EXPECT_EQ(late, 0) << "handlers answered as late or lost, by round " << r;
  }
  EXPECT_LE(most.load(), kBound) << "more handlers ran at once than the pool holds";
  EXPECT_EQ(r, kRounds);
  // The counts all came back: the bound's worth start at once, and one more waits.
  std::atomic<int> held{0};
  std::atomic<bool> out{false};
  for (int i = 0; i < kBound; i++)
    ASSERT_TRUE(http::StartHandler("10.0.9.9", {[&] {
                                                  held++;
                                                  while (!out) core::SleepFor(core::Millisecond);
                                                },
                                                [] {}, [] {}}));
  EXPECT_TRUE(Eventually([&] { return held == kBound; })) << held;
  std::atomic<bool> last{false};
  ASSERT_TRUE(http::StartHandler("10.0.9.8", {[&] { last = true; }, [] {}, [] {}}));
  EXPECT_EQ(http::HandlersWaiting(), 1u);
  EXPECT_FALSE(last);
  out = true;
  EXPECT_TRUE(Eventually([&] { return last.load(); }));
  EXPECT_TRUE(Eventually([] { return http::HandlersWaiting() == 0; })) << http::HandlersWaiting();
}

// A client that holds its share of the body budget with a body half sent is refused the next
// body (503 before it is read), while another client's body of the same size is read.
TEST(ClientShares, OneClientHoldsAtMostItsShareOfTheBodyBudget) {
  Shares restore;
  http::BodyBudget::Process().SetLimit(1 << 20);  // an eighth each: 128 KiB
  std::latch holding(1), release(1);
  auto e = std::make_shared<http::Engine>();
  e->Use(http::BodyLimit(16 << 20, false));
  e->POST("/read", {[&](http::Context& c) {
            auto b = io::ReadAll(*c.Request().body);
            c.String(b.ok() ? 200 : 500, b.ok() ? "read " + std::to_string(b->size()) : b.error().Message());
          }});
  httptest::Server s(e);
  const std::string body(100 << 10, 'b');
  auto post = [&](const std::string& client, size_t declared) {
    return "POST /read HTTP/1.1\r\nHost: h\r\nX-Real-Ip: " + client +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  };
  // All but the last byte of a body: the server holds the rest while it waits for it.
  int half = DialFrom(s.Addr(), "127.0.0.1");
  std::string first = post("10.0.0.1", body.size() + 1) + body;
  ASSERT_EQ(::send(half, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
  for (int i = 0; i < 200 && http::BodyBudget::Process().HeldBy("10.0.0.1") < int64_t(body.size()); i++)
    core::SleepFor(10 * core::Millisecond);
  ASSERT_EQ(http::BodyBudget::Process().HeldBy("10.0.0.1"), int64_t(body.size()));
  int again = DialFrom(s.Addr(), "127.0.0.1");
  EXPECT_EQ(Status(Exchange(again, post("10.0.0.1", body.size()) + body)), "HTTP/1.1 503");
  ::close(again);
  int other = DialFrom(s.Addr(), "127.0.0.1");
  std::string reply = Exchange(other, post("10.0.0.2", body.size()) + body);
  EXPECT_NE(reply.find("read " + std::to_string(body.size())), std::string::npos) << reply;
  ::close(other);
  ::close(half);
  for (int i = 0; i < 200 && http::BodyBudget::Process().Held() != 0; i++) core::SleepFor(10 * core::Millisecond);
  EXPECT_EQ(http::BodyBudget::Process().Held(), 0);
}

// The budget's own account of a share: what a client takes counts against it and against the
// whole, and a client at its share leaves the whole's room to others.
TEST(ClientShares, TheBudgetCountsEachClientsShare) {
  http::BodyBudget b(800);  // shares of 100
  EXPECT_EQ(b.ClientShare(), 100);
  http::BodyLease a1(b, "a"), a2(b, "a"), c(b, "c"), anyone(b);
  EXPECT_TRUE(a1.Grow(60));
  EXPECT_FALSE(a2.Grow(41)) << "past a's share";
  EXPECT_TRUE(a2.Grow(40));
  EXPECT_FALSE(b.Fits(1, "a"));
  EXPECT_TRUE(b.Fits(100, "c"));
  EXPECT_TRUE(c.Grow(100));
  EXPECT_TRUE(anyone.Grow(600)) << "a lease of no client has no share";
  EXPECT_FALSE(b.Fits(1));
  a1.Release();
  EXPECT_EQ(b.HeldBy("a"), 40);
  EXPECT_EQ(b.Held(), 740);
  b.SetClientShare(-1);
  EXPECT_TRUE(b.Fits(60, "a"));
}

// Heads still being read hold what is past their first 16 KiB under the body budget, in their
// client's share: a client that opens many connections with large heads it never ends is
// refused past its share (503), while another client's large head is still read and served.
TEST(ClientShares, HeadsBeingReadCountAgainstTheClientsShare) {
  Shares restore;
  http::ClientShares::Process().SetTrustedProxies({});
  http::BodyBudget::Process().SetLimit(8 << 20);  // an eighth each: 1 MiB
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("ok " + std::to_string(r.header.Get("X-Pad").size()));
  }));
  // A head of 400 KiB, less its blank line.
  const std::string pad(400 << 10, 'p');
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Pad: " + pad + "\r\n";
  std::vector<int> held;
  std::string refused;
  for (int i = 0; i < 4 && refused.empty(); i++) {
    int fd = DialFrom(s.Addr(), "127.0.0.2");
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    held.push_back(fd);
    // Until the server has read it all, the next would not meet the share.
    for (int k = 0;
         k < 200 && http::BodyBudget::Process().HeldBy("127.0.0.2") < int64_t(i + 1) * (384 << 10) && refused.empty();
         k++) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 10) > 0) refused = Exchange(fd, "");
    }
  }
  EXPECT_EQ(Status(refused), "HTTP/1.1 503") << "heads past the client's share are refused";
  EXPECT_LE(http::BodyBudget::Process().HeldBy("127.0.0.2"), int64_t{1} << 20);
  int other = DialFrom(s.Addr(), "127.0.0.3");
  std::string reply = Exchange(other, head + "\r\n");
  EXPECT_EQ(Status(reply), "HTTP/1.1 200") << reply.substr(0, 200);
  EXPECT_NE(reply.find("ok " + std::to_string(pad.size())), std::string::npos);
  ::close(other);
  for (int fd : held) ::close(fd);
  for (int i = 0; i < 200 && http::BodyBudget::Process().Held() != 0; i++) core::SleepFor(10 * core::Millisecond);
  EXPECT_EQ(http::BodyBudget::Process().Held(), 0) << "the leases went with their connections";
}

// Bodies read ahead on the reactor hold what has come of them in their client's share of the
// budget: past it the next is refused 503 before its body is read, while another client's body is
// read and served; all of it goes back with the connections.
TEST(ClientShares, BodiesReadAheadCountAgainstTheClientsShare) {
  Shares restore;
  http::ClientShares::Process().SetTrustedProxies({});
  http::BodyBudget::Process().SetLimit(8 << 20);  // an eighth each: 1 MiB
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    auto b = io::ReadAll(*r.body);
    (void)w.Write("ok " + std::to_string(b.ok() ? b->size() : 0));
  }));
  constexpr size_t kBody = 60 << 10, kSent = 50 << 10;
  const std::string head =
      "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string part = head + std::string(kSent, 'b');
  std::vector<int> held;
  std::string refused;
  for (int i = 0; i < 24 && refused.empty(); i++) {
    int fd = DialFrom(s.Addr(), "127.0.0.2");
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    held.push_back(fd);
    for (int k = 0; k < 200 && http::BodyBudget::Process().HeldBy("127.0.0.2") < int64_t(i + 1) * int64_t(kSent) &&
                    refused.empty();
         k++) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 10) > 0) refused = Exchange(fd, "");
    }
  }
  EXPECT_EQ(Status(refused), "HTTP/1.1 503") << "bodies past the client's share are refused";
  EXPECT_LE(http::BodyBudget::Process().HeldBy("127.0.0.2"), int64_t{1} << 20);
  int other = DialFrom(s.Addr(), "127.0.0.3");
  std::string reply = Exchange(other, head + std::string(kBody, 'b'));
  EXPECT_EQ(Status(reply), "HTTP/1.1 200") << reply.substr(0, 200);
  EXPECT_NE(reply.find("ok " + std::to_string(kBody)), std::string::npos) << reply.substr(0, 200);
  ::close(other);
  for (int fd : held) ::close(fd);
  for (int i = 0; i < 200 && http::BodyBudget::Process().Held() != 0; i++) core::SleepFor(10 * core::Millisecond);
  EXPECT_EQ(http::BodyBudget::Process().Held(), 0) << "the leases went with their connections";
}

// Bodies of a megabyte are read ahead as the small ones are: a client whose bodies being read
// pass its share of the process's budget (the shipped eighth) is refused 503 for the rest, while
// another client's body is read and served; the bodies held each reach their handler intact
// once whole, and the leases go back.
TEST(ClientShares, MegabyteBodiesReadAheadCountAgainstTheClientsShare) {
  Shares restore;
  http::ClientShares::Process().SetTrustedProxies({});
  auto& budget = http::BodyBudget::Process();
  ASSERT_GT(budget.ClientShare(), 0);
  httptest::Server s(http_testutil::PatternChecker());
  constexpr size_t kBody = 1000000;
  const std::string body = http_testutil::Pattern(kBody, 1);
  const std::string head =
      "POST /1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string part = head + body.substr(0, kBody - 1);  // all but the last byte
  const int past = static_cast<int>(budget.ClientShare() / int64_t{kBody}) + 8;
  ASSERT_LE(past, static_cast<int>(http::ClientShares::kDefaultConnsPerListener));
  std::vector<int> held;
  int refused = 0;
  for (int i = 0; i < past; i++) {
    int fd = DialFrom(s.Addr(), "127.0.0.2");
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);  // a refused one may be reset meanwhile
    held.push_back(fd);
  }
  // Those refused are answered at once; the others wait, held whole but their last byte.
  auto all_held = [&] { return budget.HeldBy("127.0.0.2") == int64_t(held.size()) * int64_t(kBody - 1); };
  for (core::Time end = core::Now().Add(10 * core::Second); !all_held() && core::Now().Before(end);) {
    std::vector<pollfd> pfs;
    for (int fd : held) pfs.push_back({fd, POLLIN, 0});
    if (::poll(pfs.data(), pfs.size(), 100) <= 0) continue;
    for (size_t i = pfs.size(); i-- > 0;) {
      if (!pfs[i].revents) continue;
      std::string reply = Exchange(held[i], "");
      EXPECT_EQ(Status(reply), "HTTP/1.1 503") << reply.substr(0, 200);
      refused++;
      ::close(held[i]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  EXPECT_GT(refused, 0) << "bodies past the client's share are refused";
  EXPECT_LE(budget.HeldBy("127.0.0.2"), budget.ClientShare());
  EXPECT_TRUE(all_held()) << budget.HeldBy("127.0.0.2") << " held for " << held.size() << " bodies";
  int other = DialFrom(s.Addr(), "127.0.0.3");
  std::string reply = Exchange(other, head + body);
  EXPECT_EQ(Status(reply), "HTTP/1.1 200") << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("intact " + std::to_string(kBody))) << reply.substr(0, 200);
  ::close(other);
  int intact = 0;
  for (int fd : held) {
    std::string last = Exchange(fd, body.substr(kBody - 1));
    intact += Status(last) == "HTTP/1.1 200" && last.ends_with("intact " + std::to_string(kBody));
    ::close(fd);
  }
  EXPECT_EQ(intact, int(held.size()));
  for (int i = 0; i < 200 && budget.Held() != 0; i++) core::SleepFor(10 * core::Millisecond);
  EXPECT_EQ(budget.Held(), 0) << "the leases went with their requests";
}

// The longest body the program takes whole raises, on disk and in memory alike, the limit and
// each client's share where they hold less, and lowers nothing: an explicit larger share stays,
// a budget turned off stays off.
TEST(ClientShares, TheLargestWholeBodyFitsEveryBudgetItsRouteCounts) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    const char* name;
    int64_t memory_limit, memory_share, cap;
    int64_t want_limit, want_share, want_disk_limit, want_disk_share;
  };
  const Case cases[] = {
      {"the shipped cap changes nothing", http::BodyBudget::kDefaultLimit, 0, 64 * kMiB,
       http::BodyBudget::kDefaultLimit, 64 * kMiB, http::BodyBudget::kDefaultSpillLimit, 128 * kMiB},
      {"a raised cap raises both shares", http::BodyBudget::kDefaultLimit, 0, 160 * kMiB,
       http::BodyBudget::kDefaultLimit, 160 * kMiB, http::BodyBudget::kDefaultSpillLimit, 160 * kMiB},
      {"past a budget, its limit too", http::BodyBudget::kDefaultLimit, 0, 2048 * kMiB, 2048 * kMiB, 2048 * kMiB,
       2048 * kMiB, 2048 * kMiB},
      {"a larger share set by hand stays", http::BodyBudget::kDefaultLimit, 300 * kMiB, 160 * kMiB,
       http::BodyBudget::kDefaultLimit, 300 * kMiB, http::BodyBudget::kDefaultSpillLimit, 160 * kMiB},
      {"no share stays none", http::BodyBudget::kDefaultLimit, -1, 160 * kMiB, http::BodyBudget::kDefaultLimit, -1,
       http::BodyBudget::kDefaultSpillLimit, 160 * kMiB},
      {"a budget turned off stays off", 0, 0, 160 * kMiB, 0, -1, http::BodyBudget::kDefaultSpillLimit, 160 * kMiB},
  };
  http::BodyBudget &memory = http::BodyBudget::Process(), &disk = http::BodyBudget::Spill();
  struct Restore {
    ~Restore() {
      for (http::BodyBudget* b : {&http::BodyBudget::Process(), &http::BodyBudget::Spill()}) b->SetClientShare(0);
      http::BodyBudget::Process().SetLimit(http::BodyBudget::kDefaultLimit);
      http::BodyBudget::Spill().SetLimit(http::BodyBudget::kDefaultSpillLimit);
    }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory.SetLimit(c.memory_limit);
    memory.SetClientShare(c.memory_share);
    disk.SetLimit(http::BodyBudget::kDefaultSpillLimit);
    disk.SetClientShare(0);
    http::SetLargestWholeBody(c.cap);
    EXPECT_EQ(memory.Limit(), c.want_limit);
    EXPECT_EQ(memory.ClientShare(), c.want_share);
    EXPECT_EQ(disk.Limit(), c.want_disk_limit);
    EXPECT_EQ(disk.ClientShare(), c.want_disk_share);
  }
}

}  // namespace
