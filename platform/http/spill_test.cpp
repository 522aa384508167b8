// Bodies past what the server reads ahead in memory, read whole by the reactor into a temporary
// file before their handler starts: slow uploads hold no thread, what they hold on disk has a
// budget with a share per client, and nothing is left behind when a body never comes whole.
#include "platform/http/spill.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/core/scope_exit.h"
#include "platform/http/budget.h"
#include "platform/http/engine.h"
#include "platform/http/middleware.h"
#include "platform/http/testutil_test.h"
#include "platform/net/reactor.h"
#include "testing/edge/edge.h"

namespace {

using http_testutil::Fds;
using http_testutil::OpenFds;

constexpr size_t kReadAhead = size_t{1} << 20;

// Waits (up to 2 s) until both budgets hold nothing.
bool BudgetsBack() {
  for (int i = 0; i < 200; i++) {
    if (http::BodyBudget::Spill().Held() == 0 && http::BodyBudget::Process().Held() == 0) return true;
    core::SleepFor(10 * core::Millisecond);
  }
  return false;
}

std::string Head(const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Reads the body whole and answers "intact <size> held <memory> spilled <disk>" when it is
// Pattern(size, seed) for the seed its path names: what the request held in memory when the
// handler started (body_held) and what its client held of the disk budget then.
std::shared_ptr<http::Handler> SpillChecker(std::atomic<int>* served = nullptr) {
  return http::MakeHandler([served](http::ResponseWriter& w, http::Request& r) {
    if (served) (*served)++;
    const int64_t disk = http::BodyBudget::Spill().HeldBy(r.client);
    const int64_t memory = r.body_held;
    auto b = io::ReadAll(*r.body);
    if (!b.ok()) {
      (void)w.Write("broken " + b.error().Message());
      return;
    }
    const auto seed = static_cast<uint32_t>(std::stoul(r.url.path.substr(1)));
    (void)w.Write((*b == http_testutil::Pattern(b->size(), seed) ? "intact " : "mangled ") + std::to_string(b->size()) +
                  " held " + std::to_string(memory) + " spilled " + std::to_string(disk));
  });
}

// Bodies of 4 MB each, trickled well above the floor on their rate for longer than its window,
// from many connections: the reactor writes them to files, so the process's threads stay near
// what they were (and its heap holds no body) while they come, and each, once whole, reaches its
// handler intact.
TEST(SpilledBodies, BodiesOfMegabytesTrickledAboveTheFloorHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  http::ServerOptions o;
  o.max_conns_per_client = 0;    // one listener's share of connections is past the test's
  o.rate_window = core::Second;  // the floor's mechanism, faster than the shipped 10 s
  o.min_rate = 64 << 10;         // the bodies come at about 1.3 MB/s
  httptest::Server s(http_testutil::PatternChecker(), o);
  // From five addresses: 80 MB each, within a client's share of the disk budget (and 20
  // handlers each, within a client's share of the pool).
  constexpr int kConns = 100, kFrom = 5;
  constexpr size_t kBody = 4000000, kPieces = 10;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFrom; i++) bodies.push_back(http_testutil::Pattern(kBody, static_cast<uint32_t>(i)));
  const int before = tctest::edge::Threads(::getpid());
  const auto heap_before = static_cast<int64_t>(mallinfo2().uordblks);
  std::vector<int> fds;
  for (int i = 0; i < kConns; i++) {
    const std::string from = "127.0.0." + std::to_string(30 + i % kFrom);
    int fd = http_testutil::DialFrom(s.Addr(), from.c_str());
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string head = Head("/" + std::to_string(i % kFrom), kBody);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    fds.push_back(fd);
  }
  // Counted while the bodies come, before the last piece makes them whole: 3 s of them.
  int most = 0;
  int64_t heap = 0;
  constexpr size_t kPiece = kBody / kPieces;
  for (size_t piece = 0; piece < kPieces; piece++) {
    if (piece > 0) {
      most = std::max(most, tctest::edge::Threads(::getpid()));
      heap = std::max(heap, static_cast<int64_t>(mallinfo2().uordblks) - heap_before);
    }
    for (int i = 0; i < kConns; i++) {
      const char* at = bodies[static_cast<size_t>(i % kFrom)].data() + piece * kPiece;
      ASSERT_EQ(::send(fds[static_cast<size_t>(i)], at, kPiece, MSG_NOSIGNAL), ssize_t(kPiece)) << "connection " << i;
    }
    if (piece + 1 < kPieces) core::SleepFor(300 * core::Millisecond);
  }
  EXPECT_LT(most, before + 32) << kConns << " bodies of 4 MB coming slowly; " << before << " threads before";
  // The test's own bodies are 20 MB of it, made before the count began.
  EXPECT_LT(heap, int64_t{kConns} * (256 << 10)) << kConns << " bodies coming hold " << (heap >> 10) << " KiB";
  int intact = 0;
  for (int fd : fds) {
    std::string reply = http_testutil::Exchange(fd, "");
    if (reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("intact " + std::to_string(kBody)))
      intact++;
    else
      ADD_FAILURE() << reply.substr(0, 200);
    ::close(fd);
  }
  EXPECT_EQ(intact, kConns);
  EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held() << ", memory "
                             << http::BodyBudget::Process().Held();
}

// A write of a spilled body that the disk holds up (the test holds the first one) holds up
// nothing else: the loop that reads its connection runs what it is handed, other connections
// are answered, and once the write is let go the body reaches its handler intact.
TEST(SpilledBodies, AWriteTheDiskHoldsUpLeavesTheLoopServingOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  http::SpillFile::SetWriteHookForTests([&] {
    std::unique_lock l(mu);
    if (go) return;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  });
  auto release = [&] {
    {
      std::lock_guard l(mu);
      go = true;
    }
    cv.notify_all();
  };
  core::ScopeExit unhook([&] {
    release();
    http::SpillFile::SetWriteHookForTests(nullptr);
  });
  // Bounded, so that a loop held up fails the test rather than hangs it.
  auto wait_for = [&](const bool& what) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return what; });
  };
  httptest::Server s(SpillChecker());
  const size_t size = 2 * kReadAhead;
  int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.61");
  const std::string request = Head("/7", size) + http_testutil::Pattern(size, 7);
  // The server stops reading while the write waits: the body is sent from a thread of its own.
  std::thread sender([&] { (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL); });
  core::ScopeExit stop_sender([&] {
    if (!sender.joinable()) return;
    release();
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
  });
  ASSERT_TRUE(wait_for(held)) << "no write of the body began";
  const int server_end = http_testutil::ServerEnd(fd);
  ASSERT_GE(server_end, 0);

  bool ran = false;
  ASSERT_TRUE(net::Reactor::Process().Soon(server_end, [&](net::Reactor::Wake) {
    {
      std::lock_guard l(mu);
      ran = true;
    }
    cv.notify_all();
  }));
  EXPECT_TRUE(wait_for(ran)) << "the connection's loop waits for the disk";
  // Open at once, the probes' connections have descriptors of their own, spread over the loops.
  std::vector<int> probes;
  for (int i = 0; i < 16; i++) probes.push_back(http_testutil::DialFrom(s.Addr(), "127.0.0.62"));
  for (size_t i = 0; i < probes.size(); i++) {
    std::string reply = http_testutil::Exchange(probes[i], "GET /1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 200") << "probe " << i;
    ::close(probes[i]);
  }

  release();
  sender.join();
  std::string reply = http_testutil::Exchange(fd, "");
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with(fmt::format("intact {} held 0 spilled {}", size, size))) << reply.substr(0, 200);
  EXPECT_TRUE(BudgetsBack());
}

// At the edges: a body of the read-ahead's size is held in memory, one a byte longer and one of
// the spill limit go to a file, and one a byte longer still to its handler as it comes; all
// arrive intact, and the files are gone after.
TEST(SpilledBodies, BodiesAtTheEdgesArriveIntact) {
  httptest::Server s(SpillChecker());
  const size_t limit = static_cast<size_t>(http::ServerOptions().spill_limit);
  struct Case {
    size_t size;
    int64_t held, spilled;
  } cases[] = {{kReadAhead, int64_t{1} << 20, 0},
               {kReadAhead + 1, 0, static_cast<int64_t>(kReadAhead) + 1},
               {limit, 0, static_cast<int64_t>(limit)},
               {limit + 1, 0, 0}};
  const Fds before = OpenFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto conn = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->SetReadTimeout(20 * core::Second));
    ASSERT_FALSE((*conn)->SetWriteTimeout(20 * core::Second));
    ASSERT_FALSE((*conn)->Write(Head("/3", c.size) + http_testutil::Pattern(c.size, 3)));
    auto reply = io::ReadAll(**conn);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 ")) << reply->substr(0, 200);
    EXPECT_TRUE(reply->ends_with(fmt::format("intact {} held {} spilled {}", c.size, c.held, c.spilled)))
        << reply->substr(0, 200);
  }
  EXPECT_TRUE(BudgetsBack());
  EXPECT_EQ(OpenFds().files, before.files);
}

// A client that closes in the middle of its body: a spilled one reaches no handler, and its
// file, its descriptors and what it held of the disk budget are gone; a body read ahead in
// memory gives back what it held too.
TEST(SpilledBodies, ABodyCutShortLeavesNothingBehind) {
  std::atomic<int> served{0};
  httptest::Server s(SpillChecker(&served));
  // What the process opens once, on its first exchange, is open before the count.
  std::string warm = http_testutil::Raw(s.Addr(), Head("/1", 10) + http_testutil::Pattern(10, 1));
  EXPECT_TRUE(warm.ends_with("intact 10 held 0 spilled 0")) << warm;
  served = 0;
  // The warm exchange's connection (and what earlier tests closed) may still be going: the
  // count starts once the server holds none and it stays the same a while.
  for (int i = 0;
       i < 200 && s.server().CountConns(http::ConnState::kActive) + s.server().CountConns(http::ConnState::kIdle) +
                          s.server().CountConns(http::ConnState::kNew) >
                      0;
       i++)
    core::SleepFor(10 * core::Millisecond);
  Fds before = OpenFds();
  for (int i = 0; i < 200; i++) {
    core::SleepFor(20 * core::Millisecond);
    const Fds again = OpenFds();
    if (again.all == before.all && again.files == before.files) break;
    before = again;
  }
  for (size_t declared : {size_t{8} << 20, size_t{512} << 10}) {
    SCOPED_TRACE(declared);
    const bool spills = declared > kReadAhead;
    auto conn = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->Write(Head("/1", declared) + http_testutil::Pattern(declared / 2, 1)));
    // Held while it comes: a file for the spilled one, in memory the other.
    bool holding = false;
    for (int i = 0; i < 200 && !holding; i++) {
      holding = spills ? OpenFds().files == before.files + 1 && http::BodyBudget::Spill().Held() > 0
                       : http::BodyBudget::Process().Held() >= static_cast<int64_t>(declared / 2);
      if (!holding) core::SleepFor(10 * core::Millisecond);
    }
    EXPECT_TRUE(holding);
    conn->reset();
    EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held() << ", memory "
                               << http::BodyBudget::Process().Held();
    Fds after = OpenFds();
    for (int i = 0; i < 200 && after.all != before.all; i++) {
      core::SleepFor(10 * core::Millisecond);
      after = OpenFds();
    }
    EXPECT_EQ(after.all, before.all);
    EXPECT_EQ(after.files, before.files);
    // A body read ahead in memory goes to its handler, whose read meets the end.
    if (spills) {
      EXPECT_EQ(served.load(), 0);
    }
  }
}

// One client's bodies on disk fill its share of the disk budget: its next body is refused 503
// from its head (read as it came, it would hold a handler's thread for as long as its client
// took), while another client's is spilled and served whole.
TEST(SpilledBodies, ABodyPastTheClientsDiskShareIsRefused) {
  std::atomic<int> started{0};
  httptest::Server s(SpillChecker(&started));
  auto& disk = http::BodyBudget::Spill();
  const size_t limit = static_cast<size_t>(http::ServerOptions().spill_limit);
  ASSERT_EQ(disk.ClientShare(), 2 * static_cast<int64_t>(limit)) << "the shipped share holds two of the largest";
  // Two bodies of the spill limit, begun and left coming.
  std::vector<int> holders;
  for (int i = 0; i < 2; i++) {
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.41");
    const std::string start = Head("/1", limit) + http_testutil::Pattern(4096, 1);
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    holders.push_back(fd);
  }
  for (int i = 0; i < 200 && disk.Held() < 2 * static_cast<int64_t>(limit); i++) core::SleepFor(10 * core::Millisecond);
  ASSERT_EQ(disk.Held(), 2 * static_cast<int64_t>(limit));
  const std::string body = Head("/2", 2 * kReadAhead) + http_testutil::Pattern(2 * kReadAhead, 2);
  // The head alone: the refusal comes before the client sends a byte of the body.
  int past = http_testutil::DialFrom(s.Addr(), "127.0.0.41");
  std::string reply = http_testutil::Exchange(past, Head("/2", 2 * kReadAhead));
  ::close(past);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 200);
  // The same for a chunked one, at its first bytes past the read-ahead: it declares nothing to
  // lease, and its client has no room left for a piece of it.
  past = http_testutil::DialFrom(s.Addr(), "127.0.0.41");
  const std::string chunked = "POST /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}\r\n", 4 * kReadAhead) + http_testutil::Pattern(kReadAhead / 4, 2);
  reply = http_testutil::Exchange(past, chunked);
  ::close(past);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 200);
  EXPECT_EQ(started.load(), 0) << "no handler started for a body past its client's share";
  int other = http_testutil::DialFrom(s.Addr(), "127.0.0.42");
  reply = http_testutil::Exchange(other, body);
  ::close(other);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 200);
  EXPECT_TRUE(
      reply.ends_with("intact " + std::to_string(2 * kReadAhead) + " held 0 spilled " + std::to_string(2 * kReadAhead)))
      << reply.substr(0, 200);
  for (int fd : holders) ::close(fd);
  EXPECT_TRUE(BudgetsBack());
}

// A body whose file cannot be made goes to its handler as it comes; one whose file cannot take
// its bytes is refused 503 once it has come and reaches no handler.
TEST(SpilledBodies, ABodyWithoutAFileIsReadAsItComesAndOneWhoseFileFailsIsRefused) {
  std::atomic<int> served{0};
  {
    http::ServerOptions o;
    o.spill_dir = "/nonexistent-spill-dir";
    httptest::Server s(SpillChecker(&served), o);
    const size_t size = 2 * kReadAhead;
    std::string reply = http_testutil::Raw(s.Addr(), Head("/1", size) + http_testutil::Pattern(size, 1));
    EXPECT_TRUE(reply.ends_with("intact " + std::to_string(size) + " held 0 spilled 0")) << reply.substr(0, 200);
    EXPECT_EQ(served.load(), 1);
    reply = http_testutil::Raw(s.Addr(), Head("/1", kReadAhead) + http_testutil::Pattern(kReadAhead, 1));
    EXPECT_TRUE(reply.ends_with("intact " + std::to_string(kReadAhead) + " held 1048576 spilled 0"))
        << reply.substr(0, 200);
  }
  EXPECT_TRUE(BudgetsBack());
  {
    // Files of the process may grow to 2 MiB: the file of a 3 MiB body fails its writes.
    served = 0;
    httptest::Server s(SpillChecker(&served));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* was = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 2 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const size_t size = 3 * kReadAhead;
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.51");
    // The refusal comes once the body has all gone: the peer sends it whole, then reads.
    std::string reply = http_testutil::Exchange(fd, Head("/1", size) + http_testutil::Pattern(size, 1));
    ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, was);
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 503") << reply.substr(0, 200);
    EXPECT_EQ(served.load(), 0);
  }
  EXPECT_TRUE(BudgetsBack());
}

// A handler whose routes speak for their bodies from the head: "/stream/<seed>" reads its body
// as it comes, "/capped/<seed>" takes at most 2 MiB (a longer declared one is refused 413
// unread, as a generated operation does), the others say nothing. It counts the handlers that
// started and reads the rest whole, as SpillChecker does.
class Routed : public http::Handler {
 public:
  static constexpr int64_t kCap = int64_t{2} << 20;
  std::atomic<int> started{0};
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    started++;
    if (r.url.path.starts_with("/capped/") && r.content_length > kCap) {
      w.WriteHeader(413);
      (void)w.Write("too large");
      return;
    }
    auto b = io::ReadAll(*r.body);
    if (!b.ok()) {
      (void)w.Write("broken " + b.error().Message());
      return;
    }
    const auto seed = static_cast<uint32_t>(std::stoul(r.url.path.substr(r.url.path.rfind('/') + 1)));
    (void)w.Write((*b == http_testutil::Pattern(b->size(), seed) ? "intact " : "mangled ") + std::to_string(b->size()));
  }
  http::BodyRoute RouteBody(const http::Request& r) const override {
    http::BodyRoute route;
    if (r.url.path.starts_with("/stream/")) route.streams = true;
    if (r.url.path.starts_with("/capped/")) route.cap = kCap;
    return route;
  }
};

// Which bodies past the read-ahead are read whole before their handler starts is the route's
// say, through the middleware in front of it: one it streams and one declared past its cap
// reach their handler while they come (the second refused before a byte is sent); one within
// the cap and one whose route says nothing are on disk, their handler not started, until whole.
TEST(SpilledBodies, TheRouteSaysWhichBodiesAreReadWholeFirst) {
  auto routed = std::make_shared<Routed>();
  httptest::Server s(
      http::Chain(routed, {http::NewMetricsMiddleware([](const http::Request&, int, int64_t, core::Duration) {})}));
  auto& disk = http::BodyBudget::Spill();
  struct Case {
    std::string path;
    size_t size;
    bool whole_first;
    std::string reply;
  } cases[] = {
      {"/stream/1", 3 * kReadAhead, false, "intact 3145728"},
      {"/capped/2", 3 * kReadAhead, false, "too large"},
      {"/capped/3", 2 * kReadAhead, true, "intact 2097152"},
      {"/plain/4", 3 * kReadAhead, true, "intact 3145728"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    routed->started = 0;
    const uint32_t seed = static_cast<uint32_t>(c.path.back() - '0');
    const std::string body = http_testutil::Pattern(c.size, seed);
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.61");
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string start = Head(c.path, c.size) + (c.path.starts_with("/capped/2") ? "" : body.substr(0, 256 << 10));
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    if (c.whole_first) {
      // Its length is taken of the disk budget at its head; its handler waits for the rest.
      for (int i = 0; i < 500 && disk.Held() < static_cast<int64_t>(c.size); i++)
        core::SleepFor(10 * core::Millisecond);
      EXPECT_EQ(disk.Held(), static_cast<int64_t>(c.size));
      core::SleepFor(100 * core::Millisecond);
      EXPECT_EQ(routed->started.load(), 0) << "a handler started on a body not yet whole";
    } else {
      for (int i = 0; i < 500 && routed->started.load() == 0; i++) core::SleepFor(10 * core::Millisecond);
      EXPECT_EQ(routed->started.load(), 1) << "the handler waited for a body its route reads as it comes";
      EXPECT_EQ(disk.Held(), 0);
    }
    std::string reply;
    if (c.path.starts_with("/capped/2")) {
      // The server lingers for a body that never comes: the reply is read as far as its end.
      char buf[4096];
      while (!reply.ends_with("too large")) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 413") << reply.substr(0, 200);
    } else {
      reply = http_testutil::Exchange(fd, body.substr(256 << 10));
      EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 200") << reply.substr(0, 200);
    }
    EXPECT_TRUE(reply.ends_with(c.reply)) << reply.substr(0, 200);
    EXPECT_EQ(routed->started.load(), 1);
    ::close(fd);
    EXPECT_TRUE(BudgetsBack());
  }
}

std::string Chunk(std::string_view data) { return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n"; }

// A chunked body is read whole first too, through its file: its handler starts once the last
// chunk has come, and it arrives intact. One that runs past its route's cap reaches its handler
// once the file holds more than the cap, as one declared that long (refused in the route's own
// words), without the rest of it being sent; the files and budgets are let go.
TEST(SpilledBodies, AChunkedBodyIsReadWholeFirstUpToItsRoutesCap) {
  auto routed = std::make_shared<Routed>();
  httptest::Server s(routed);
  auto& disk = http::BodyBudget::Spill();
  const Fds before = OpenFds();
  for (const std::string path : {"/plain/6", "/capped/7"}) {
    SCOPED_TRACE(path);
    routed->started = 0;
    const bool capped = path.starts_with("/capped/");
    const size_t size = 3 * kReadAhead;
    const std::string body = http_testutil::Pattern(size, static_cast<uint32_t>(path.back() - '0'));
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.62");
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // All but the last 256 KiB, in chunks of 64 KiB: past the cap of the capped route.
    std::string start =
        "POST " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    const size_t held_back = 256 << 10;
    for (size_t at = 0; at < size - held_back; at += 64 << 10)
      start += Chunk(std::string_view(body).substr(at, 64 << 10));
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    if (capped) {
      std::string reply;
      char buf[4096];
      while (!reply.ends_with("too large")) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 413") << reply.substr(0, 200);
      EXPECT_TRUE(reply.ends_with("too large")) << reply.substr(0, 200);
      EXPECT_EQ(routed->started.load(), 1);
      EXPECT_TRUE(BudgetsBack());
      continue;
    } else {
      for (int i = 0; i < 500 && disk.Held() < static_cast<int64_t>(size - held_back); i++)
        core::SleepFor(10 * core::Millisecond);
      EXPECT_GE(disk.Held(), static_cast<int64_t>(size - held_back));
      core::SleepFor(100 * core::Millisecond);
      EXPECT_EQ(routed->started.load(), 0) << "a handler started on a chunked body not yet whole";
    }
    std::string rest;
    for (size_t at = size - held_back; at < size; at += 64 << 10)
      rest += Chunk(std::string_view(body).substr(at, 64 << 10));
    rest += "0\r\n\r\n";
    std::string reply = http_testutil::Exchange(fd, rest);
    ::close(fd);
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 200") << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("intact " + std::to_string(size))) << reply.substr(0, 200);
    EXPECT_EQ(routed->started.load(), 1);
    EXPECT_TRUE(BudgetsBack());
  }
  Fds after = OpenFds();
  for (int i = 0; i < 200 && after.files != before.files; i++) {
    core::SleepFor(10 * core::Millisecond);
    after = OpenFds();
  }
  EXPECT_EQ(after.files, before.files);
}

// Http_testutil::Pattern's bytes, made a piece at a time: a body past the spill limit is sent
// and checked without the test holding it whole.
class PatternStream {
 public:
  explicit PatternStream(uint32_t seed) : x_(seed * 2654435761u + 1) {}
  std::string Next(size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>((x_ = x_ * 1103515245u + 12345u) >> 16);
    return out;
  }

 private:
  uint32_t x_;
};

// A route that states a cap past the spill limit (a raw upload cap an operator raised): its
// handler counts its starts and checks the body against the pattern its path's seed makes, a
// piece at a time.
class LargeCapRoute : public http::Handler {
 public:
  static constexpr int64_t kCap = int64_t{96} << 20;
  std::atomic<int> started{0};
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    started++;
    PatternStream want(static_cast<uint32_t>(std::stoul(r.url.path.substr(r.url.path.rfind('/') + 1))));
    std::string buf(64 << 10, '\0');
    int64_t size = 0;
    bool intact = true;
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n.ok()) {
        (void)w.Write("broken " + n.error().Message());
        return;
      }
      if (*n == 0) break;
      intact = intact && std::string_view(buf.data(), *n) == want.Next(*n);
      size += static_cast<int64_t>(*n);
    }
    (void)w.Write((intact ? "intact " : "mangled ") + std::to_string(size));
  }
  http::BodyRoute RouteBody(const http::Request&) const override { return {.cap = kCap}; }
};

// A body past the spill limit (64 MiB) and within its route's larger cap, declared or chunked,
// is still read whole into its file before its handler starts: with more than the spill limit
// come and the rest held back, the handler has not started; the rest sent, it gets it intact.
TEST(SpilledBodies, ABodyPastTheSpillLimitWithinItsRoutesCapIsReadWholeFirst) {
  auto route = std::make_shared<LargeCapRoute>();
  httptest::Server s(route);
  auto& disk = http::BodyBudget::Spill();
  const size_t size = size_t{72} << 20, first = size_t{68} << 20, piece = size_t{1} << 20;
  for (const std::string path : {"/declared/8", "/chunked/9"}) {
    SCOPED_TRACE(path);
    route->started = 0;
    const bool chunked = path.starts_with("/chunked/");
    PatternStream bytes(static_cast<uint32_t>(path.back() - '0'));
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.63");
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto send = [&](const std::string& data) {
      return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
    };
    auto framed = [&](size_t n) { return chunked ? Chunk(bytes.Next(n)) : bytes.Next(n); };
    ASSERT_TRUE(send(chunked ? "POST " + path +
                                   " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                             : Head(path, size)));
    for (size_t at = 0; at < first; at += piece) ASSERT_TRUE(send(framed(piece)));
    for (int i = 0; i < 1000 && disk.Held() < static_cast<int64_t>(first); i++) core::SleepFor(10 * core::Millisecond);
    EXPECT_GE(disk.Held(), static_cast<int64_t>(first));
    core::SleepFor(200 * core::Millisecond);
    EXPECT_EQ(route->started.load(), 0) << "a handler started on a body not yet whole";
    std::string rest;
    for (size_t at = first; at < size; at += piece) rest += framed(piece);
    if (chunked) rest += "0\r\n\r\n";
    std::string reply = http_testutil::Exchange(fd, rest);
    ::close(fd);
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 200") << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("intact " + std::to_string(size))) << reply.substr(0, 200);
    EXPECT_EQ(route->started.load(), 1);
    EXPECT_TRUE(BudgetsBack());
  }
}

// Engine routes that cap their bodies in a step of their chain (CapBody, BodyLimit) tell the
// server that cap from the head: a sign-in declaring 10 MiB, its head alone sent, is answered
// 413 in its route's words at once, with nothing of it on disk (it is never read whole first),
// and the connection ends as after any reply that left its body unread. A body within the cap
// is read and served as before.
TEST(SpilledBodies, ABodyDeclaredPastItsEngineRoutesCapIsRefusedAtOnceUnspilled) {
  constexpr int64_t kCap = 64 << 10;
  std::atomic<int> started{0};
  auto engine = std::make_shared<http::Engine>();
  auto read_all = [](http::Context& c) {
    auto b = io::ReadAll(*c.Request().body);
    if (!b.ok()) return c.String(413, "read " + b.error().Message());
    c.String(200, "read " + std::to_string(b->size()));
  };
  engine->POST("/signin", {http::CapBody(kCap,
                                         [&started](http::Context& c, int64_t cap) {
                                           started++;
                                           if (c.Request().content_length > cap) {
                                             c.String(413, "sign-in too large");
                                             c.Abort();
                                           }
                                         }),
                           read_all});
  engine->POST("/echo", {[&started](http::Context&) { started++; }, http::BodyLimit(kCap), read_all});
  httptest::Server s(engine);
  auto& disk = http::BodyBudget::Spill();
  struct Case {
    std::string path, reply;
  } cases[] = {{"/signin", "sign-in too large"}, {"/echo", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    started = 0;
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.63");
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string head = Head(c.path, size_t{10} << 20);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    // At once: well within the read timeout above, and nothing of the body ever sent. A body
    // read whole first would have its length taken of the disk budget by now.
    const core::Time start = core::Now();
    int64_t most_on_disk = 0;
    for (int i = 0; i < 30; i++) {
      most_on_disk = std::max(most_on_disk, disk.Held());
      core::SleepFor(10 * core::Millisecond);
    }
    std::string reply;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;  // the server half-closes after the reply, then lingers for the body
      reply.append(buf, static_cast<size_t>(n));
    }
    const core::Duration took = core::Now().Sub(start);
    EXPECT_LT(took.Nanoseconds(), (2 * core::Second).Nanoseconds()) << "the reply waited for the body";
    most_on_disk = std::max(most_on_disk, disk.Held());
    EXPECT_EQ(most_on_disk, 0) << "the refused body was taken of the disk budget";
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 413") << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with(c.reply)) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(started.load(), 1);
    // What the peer sends now is dropped by the lingering server, never served.
    const std::string more(64 << 10, 'x');
    (void)::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
    ::close(fd);
    EXPECT_TRUE(BudgetsBack());
    // Within the cap the route reads its body whole, as before.
    started = 0;
    std::string ok = http_testutil::Raw(s.Addr(), Head(c.path, kCap) + std::string(kCap, 'b'));
    EXPECT_EQ(http_testutil::Status(ok), "HTTP/1.1 200") << ok.substr(0, 200);
    EXPECT_TRUE(ok.ends_with("read " + std::to_string(kCap))) << ok.substr(0, 200);
    EXPECT_EQ(started.load(), 1);
  }
  EXPECT_EQ(disk.Held(), 0);
}

// Reads from fd until it has n bytes (or the peer ends, or its receive timeout passes).
std::string RecvN(int fd, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Bodies that ask to continue, in memory and spilled, trickled well above the floor after the
// 100, from many connections: the reactor answers the 100 and reads them whole, so no handler
// runs (and the process's threads stay near what they were) while they come; once whole, each
// reaches its handler intact, with no second 100 before its reply.
TEST(SpilledBodies, BodiesAskingToContinueTrickledSlowlyHoldNoThread) {
  std::atomic<int> served{0};
  httptest::Server s(SpillChecker(&served));
  constexpr int kConns = 32, kFrom = 4;
  constexpr size_t kPieces = 6;
  auto size_of = [](int i) { return i % 2 == 0 ? size_t{256} << 10 : size_t{3} << 20; };
  std::vector<std::string> bodies;
  for (int i = 0; i < kConns; i++) bodies.push_back(http_testutil::Pattern(size_of(i), static_cast<uint32_t>(i)));
  const int before = tctest::edge::Threads(::getpid());
  std::vector<int> fds;
  for (int i = 0; i < kConns; i++) {
    const std::string from = "127.0.0." + std::to_string(70 + i % kFrom);
    int fd = http_testutil::DialFrom(s.Addr(), from.c_str());
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string head = "POST /" + std::to_string(i) +
                             " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: " +
                             std::to_string(size_of(i)) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    fds.push_back(fd);
  }
  for (int i = 0; i < kConns; i++) {
    const std::string got = RecvN(fds[static_cast<size_t>(i)], kContinue.size());
    ASSERT_EQ(got, kContinue) << "connection " << i;
  }
  int most = 0, running = 0;
  for (size_t piece = 0; piece < kPieces; piece++) {
    for (int i = 0; i < kConns; i++) {
      const std::string& b = bodies[static_cast<size_t>(i)];
      const size_t step = b.size() / kPieces, at = piece * step;
      const size_t len = piece + 1 == kPieces ? b.size() - at : step;
      ASSERT_EQ(::send(fds[static_cast<size_t>(i)], b.data() + at, len, MSG_NOSIGNAL), ssize_t(len));
    }
    if (piece + 1 == kPieces) break;
    core::SleepFor(250 * core::Millisecond);
    most = std::max(most, tctest::edge::Threads(::getpid()));
    running = std::max(running, served.load());
  }
  EXPECT_EQ(running, 0) << "handlers ran while their bodies came";
  EXPECT_LT(most, before + 16) << kConns << " bodies coming slowly after a 100; " << before << " threads before";
  int intact = 0;
  for (int i = 0; i < kConns; i++) {
    const int fd = fds[static_cast<size_t>(i)];
    std::string reply = http_testutil::Exchange(fd, "");
    if (reply.starts_with("HTTP/1.1 200 ") && reply.find("100 Continue") == std::string::npos &&
        reply.find("intact " + std::to_string(size_of(i)) + " ") != std::string::npos)
      intact++;
    else
      ADD_FAILURE() << reply.substr(0, 200);
    ::close(fd);
  }
  EXPECT_EQ(intact, kConns);
  EXPECT_EQ(served.load(), kConns);
  EXPECT_TRUE(BudgetsBack());
}

// Of an engine route that caps its body: a head asking to continue within the cap is told 100
// by the reactor, and the handler starts only once the body has come; one declared past the cap
// (in memory's range or the disk's) is answered 413 in the route's words at once, without a 100
// and unspilled; another expectation is answered 417, as before.
TEST(SpilledBodies, AContinueGoesOutOnlyForABodyTheRouteTakes) {
  constexpr int64_t kCap = 64 << 10;
  std::atomic<int> checked{0}, ran{0};
  auto engine = std::make_shared<http::Engine>();
  engine->POST("/signin", {http::CapBody(kCap,
                                         [&checked](http::Context& c, int64_t cap) {
                                           checked++;
                                           if (c.Request().content_length > cap) {
                                             c.String(413, "sign-in too large");
                                             c.Abort();
                                           }
                                         }),
                           [&ran](http::Context& c) {
                             ran++;
                             auto b = io::ReadAll(*c.Request().body);
                             if (!b.ok()) return c.String(400, "read " + b.error().Message());
                             c.String(200, "read " + std::to_string(b->size()));
                           }});
  httptest::Server s(engine);
  auto& disk = http::BodyBudget::Spill();
  auto head = [](size_t length, std::string_view expect = "100-continue") {
    return "POST /signin HTTP/1.1\r\nHost: h\r\nConnection: close\r\nExpect: " + std::string(expect) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto dial = [&] {
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.64");
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  // Within the cap: the 100 first, the handler not yet started, then the reply once the body came.
  {
    int fd = dial();
    const std::string h = head(kCap);
    ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), ssize_t(h.size()));
    EXPECT_EQ(RecvN(fd, kContinue.size()), kContinue);
    core::SleepFor(200 * core::Millisecond);
    EXPECT_EQ(ran.load(), 0) << "the handler started before the body came";
    EXPECT_EQ(checked.load(), 0);
    const std::string reply = http_testutil::Exchange(fd, std::string(kCap, 'b'));
    ::close(fd);
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 200") << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("read " + std::to_string(kCap))) << reply.substr(0, 200);
    EXPECT_EQ(ran.load(), 1);
  }
  for (size_t length : {size_t{256} << 10, size_t{10} << 20}) {
    SCOPED_TRACE(length);
    checked = ran = 0;
    int fd = dial();
    const std::string h = head(length);
    const core::Time start = core::Now();
    ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), ssize_t(h.size()));
    int64_t most_on_disk = 0;
    std::string reply;
    char buf[4096];
    while (!reply.ends_with("sign-in too large")) {
      most_on_disk = std::max(most_on_disk, disk.Held());
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_LT(core::Now().Sub(start).Nanoseconds(), (2 * core::Second).Nanoseconds()) << "the reply waited";
    EXPECT_EQ(most_on_disk, 0);
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 413") << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("sign-in too large")) << reply.substr(0, 200);
    EXPECT_EQ(checked.load(), 1);
    EXPECT_EQ(ran.load(), 0);
  }
  {
    int fd = dial();
    const std::string reply = http_testutil::Exchange(fd, head(16, "something-else"));
    ::close(fd);
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 417") << reply.substr(0, 200);
  }
  EXPECT_TRUE(BudgetsBack());
}

// A chunked body that runs past its engine route's cap is read no further once its file holds
// more than the cap: the route refuses it in its own words as one declared that long, at once,
// while its peer still has the rest to send; the handler after the cap's step never runs, and
// nothing is left on disk. One within the cap is served whole.
TEST(SpilledBodies, AChunkedBodyPastItsRoutesCapIsRefusedWithoutItsHandler) {
  constexpr int64_t kCap = 256 << 10;
  std::atomic<int> ran{0};
  auto engine = std::make_shared<http::Engine>();
  engine->POST("/upload", {http::CapBody(kCap,
                                         [](http::Context& c, int64_t cap) {
                                           if (c.Request().content_length > cap) {
                                             c.String(413, "upload too large");
                                             c.Abort();
                                           }
                                         }),
                           [&ran](http::Context& c) {
                             ran++;
                             auto b = io::ReadAll(*c.Request().body);
                             if (!b.ok()) return c.String(400, "read " + b.error().Message());
                             c.String(200, "read " + std::to_string(b->size()));
                           }});
  httptest::Server s(engine);
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 << 10, 'c');
  {
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.65");
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Twice the cap, and the body goes on: no last chunk.
    std::string start = head;
    for (int i = 0; i < 8; i++) start += Chunk(piece);
    const core::Time began = core::Now();
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    std::string reply;
    char buf[4096];
    while (!reply.ends_with("upload too large")) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_LT(core::Now().Sub(began).Nanoseconds(), (2 * core::Second).Nanoseconds()) << "the reply waited";
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 413") << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("upload too large")) << reply.substr(0, 200);
    EXPECT_EQ(ran.load(), 0) << "the handler ran on a body past its route's cap";
    ::close(fd);
    EXPECT_TRUE(BudgetsBack());
  }
  std::string whole = head;
  for (int i = 0; i < 2; i++) whole += Chunk(piece);
  whole += "0\r\n\r\n";
  const std::string ok = http_testutil::Raw(s.Addr(), whole);
  EXPECT_EQ(http_testutil::Status(ok), "HTTP/1.1 200") << ok.substr(0, 200);
  EXPECT_TRUE(ok.ends_with("read " + std::to_string(2 * piece.size()))) << ok.substr(0, 200);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(BudgetsBack());
}

// What the engine tells the server of a route's body: the least cap its chain's CapBody steps
// state, on the route they are in only, no more than the cap of a handler it serves through.
TEST(SpilledBodies, AnEngineRouteSaysTheLeastCapOfItsChain) {
  class Capped : public http::Handler {
   public:
    void ServeHTTP(http::ResponseWriter&, http::Request&) override {}
    http::BodyRoute RouteBody(const http::Request&) const override { return {.cap = 1 << 20, .streams = false}; }
  };
  auto none = [](http::Context&, int64_t) {};
  http::Engine e;
  e.POST("/two", {http::CapBody(8 << 20, none), http::BodyLimit(16 << 10), [](http::Context&) {}});
  e.POST("/lenient", {http::BodyLimit(16 << 10, false)});
  e.PUT("/two", {[](http::Context&) {}});
  http::RouterGroup g = e.Group("/g", {http::CapBody(4 << 10, none)});
  g.POST("/in", {[](http::Context&) {}});
  e.Handle("POST", "/api", {http::CapBody(2 << 20, none)}, std::make_shared<Capped>());
  e.Handle("POST", "/api2", {http::CapBody(512 << 10, none)}, std::make_shared<Capped>());
  struct Case {
    std::string method, target;
    int64_t cap;
  } cases[] = {{"POST", "/two", 16 << 10}, {"POST", "/lenient", 0},   {"PUT", "/two", 0},
               {"POST", "/g/in", 4 << 10}, {"POST", "/api", 1 << 20}, {"POST", "/api2", 512 << 10},
               {"POST", "/nowhere", 0}};
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.url = *url::ParseRequestURI(c.target);
    r.content_length = 10 << 20;
    EXPECT_EQ(e.RouteBody(r).cap, c.cap) << c.method << " " << c.target;
  }
}

}  // namespace
