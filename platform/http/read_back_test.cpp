// What a spilled body's or reply's reader holds in memory while it reads the file back: a piece
// at a time, each leased of the process's budget for bodies in the client's share while it
// waits to be taken, so that many read-backs at once hold no memory the budget does not see.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/scope_exit.h"
#include "platform/core/strings.h"
#include "platform/http/budget.h"
#include "platform/http/shares.h"
#include "platform/http/spill.h"
#include "platform/http/testutil_test.h"
#include "platform/io/io.h"

namespace {

using http_testutil::Within;

constexpr size_t kMiB = size_t{1} << 20;
constexpr int64_t kPiece = static_cast<int64_t>(http::kSpillPiece);

// A body whole in its file, counted against client's share of the disk budget.
std::shared_ptr<http::SpillFile> SpilledFile(const std::string& client, const std::string& body) {
  auto f = std::make_shared<http::SpillFile>(client);
  if (!f->Lease(static_cast<int64_t>(body.size()))) return nullptr;
  if (f->Open("")) return nullptr;
  if (f->Append(body.data(), body.size())) return nullptr;
  return f;
}

// Counts the wakes a reader was promised.
struct Wakes {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard l(mu);
      n++;
      cv.notify_all();
    };
  }
  int Seen() {
    std::lock_guard l(mu);
    return n;
  }
  bool WaitPast(int seen) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return n > seen; });
  }
};

// Reads r to its end as a loop does (ReadOrWake), waiting for each wake it is promised.
core::Result<std::string> ReadWoken(io::Reader& r, Wakes& w, size_t most = SIZE_MAX) {
  std::string got;
  char buf[16 << 10];
  while (got.size() < most) {
    const int seen = w.Seen();
    auto n = r.ReadOrWake(buf, std::min(sizeof buf, most - got.size()), w.Fn());
    if (!n.ok() && core::errors::Is(n.error(), io::ErrNotReady)) {
      if (!w.WaitPast(seen)) return core::errors::New("no wake came");
      continue;
    }
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// The disk held as a slow one would: every read of a spilled file waits until the test lets them
// go (bounded, so that a read held here fails the test rather than hangs it).
struct HeldReads {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool go = false;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  HeldReads() {
    http::SpillFile::SetReadHookForTests([st = st] {
      std::unique_lock l(st->mu);
      st->entered++;
      st->cv.notify_all();
      st->cv.wait_for(l, std::chrono::seconds(60), [&] { return st->go; });
    });
  }
  ~HeldReads() {
    Release();
    http::SpillFile::SetReadHookForTests(nullptr);
  }
  bool WaitEntered(int n) {
    std::unique_lock l(st->mu);
    return st->cv.wait_for(l, std::chrono::seconds(20), [&] { return st->entered >= n; });
  }
  void Release() {
    {
      std::lock_guard l(st->mu);
      st->go = true;
    }
    st->cv.notify_all();
  }
};

// Many spilled bodies read back at once while the disk holds their reads: each piece on its way
// is leased of the body budget in its client's share from the moment its read is asked for, and
// stays leased once read until it is taken; a reader that takes its pieces, or goes with one
// untaken, gives its lease back, and the budget ends where it began. Every byte comes in order.
TEST(SpilledReadBack, ManyReadBacksAtOnceAreLeasedUntilTheirPiecesAreTaken) {
  auto& memory = http::BodyBudget::Process();
  const std::string client = "10.9.0.1";
  ASSERT_TRUE(Within(5 * core::Second, [&] { return memory.HeldBy(client) == 0; }));
  const int64_t before = memory.Held();
  constexpr int kReaders = 12;
  const size_t size = 3 * http::kSpillPiece + 1000;
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<io::Reader>> readers;
  std::vector<std::unique_ptr<Wakes>> wakes;
  for (int i = 0; i < kReaders; i++) {
    bodies.push_back(http_testutil::Pattern(size, static_cast<uint32_t>(i + 1)));
    auto f = SpilledFile(client, bodies.back());
    ASSERT_TRUE(f);
    readers.push_back(http::NewSpilledBody(std::move(f)));
    wakes.push_back(std::make_unique<Wakes>());
  }
  {
    HeldReads disk;
    char buf[16 << 10];
    for (int i = 0; i < kReaders; i++) {
      auto n = readers[i]->ReadOrWake(buf, sizeof buf, wakes[i]->Fn());
      ASSERT_FALSE(n.ok()) << "read " << i << " came while the disk was held";
      ASSERT_TRUE(core::errors::Is(n.error(), io::ErrNotReady)) << n.error().Message();
    }
    // Those the spill threads took are held, the others wait for them: all are leased.
    ASSERT_TRUE(disk.WaitEntered(1));
    RecordProperty("held_while_reading", std::to_string(memory.Held() - before));
    EXPECT_EQ(memory.HeldBy(client), kReaders * kPiece);
    EXPECT_GE(memory.Held() - before, kReaders * kPiece);
    disk.Release();
    for (int i = 0; i < kReaders; i++) ASSERT_TRUE(wakes[i]->WaitPast(0)) << "reader " << i << " was not woken";
  }
  // Read, not taken yet.
  EXPECT_EQ(memory.HeldBy(client), kReaders * kPiece);
  for (int i = 0; i < kReaders / 2; i++) {
    auto got = ReadWoken(*readers[i], *wakes[i]);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(*got == bodies[i]) << "reader " << i << " got " << got->size() << " bytes, not its body";
  }
  EXPECT_EQ(memory.HeldBy(client), kReaders / 2 * kPiece);
  // The others take a little of their first piece and go with the rest of it.
  for (int i = kReaders / 2; i < kReaders; i++) {
    auto got = ReadWoken(*readers[i], *wakes[i], 1000);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, bodies[i].substr(0, 1000));
  }
  readers.clear();
  EXPECT_EQ(memory.HeldBy(client), 0);
  EXPECT_TRUE(Within(5 * core::Second, [&] { return memory.Held() == before; })) << memory.Held() - before;
}

// A piece read back past the client's share of the body budget is refused: the read fails as a
// body past the budget does, while the piece of another body of the client's already read is
// taken whole; once that is taken the client has room again, and a new read-back goes on.
TEST(SpilledReadBack, AReadBackPastTheClientsShareFailsAsPastTheBudget) {
  auto& memory = http::BodyBudget::Process();
  memory.SetClientShare(kPiece + kPiece / 2);
  core::ScopeExit restore([&] { memory.SetClientShare(0); });
  const std::string client = "10.9.0.2";
  ASSERT_TRUE(Within(5 * core::Second, [&] { return memory.HeldBy(client) == 0; }));
  const size_t size = 2 * http::kSpillPiece + 77;
  const std::string first = http_testutil::Pattern(size, 21), second = http_testutil::Pattern(size, 22);
  auto a = http::NewSpilledBody(SpilledFile(client, first));
  auto b = http::NewSpilledBody(SpilledFile(client, second));
  Wakes wa, wb;
  auto head = ReadWoken(*a, wa, 1000);
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(memory.HeldBy(client), kPiece);
  char buf[1000];
  auto refused = b->ReadOrWake(buf, sizeof buf, wb.Fn());
  ASSERT_FALSE(refused.ok()) << "a piece past the client's share was read";
  EXPECT_TRUE(refused.error() == http::ErrBodyBudget) << refused.error().Message();
  EXPECT_EQ(memory.HeldBy(client), kPiece);
  auto rest = ReadWoken(*a, wa);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_TRUE(*head + *rest == first);
  EXPECT_EQ(memory.HeldBy(client), 0);
  auto c = http::NewSpilledBody(SpilledFile(client, second));
  Wakes wc;
  auto whole = ReadWoken(*c, wc);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_TRUE(*whole == second);
  EXPECT_EQ(memory.HeldBy(client), 0);
}

// "/big/<MiB>/<seed>" writes Pattern(MiB, seed) under its Content-Length; counts the handlers done.
std::shared_ptr<http::Handler> BigReplies(std::atomic<int>& done) {
  return http::MakeHandler([&done](http::ResponseWriter& w, http::Request& r) {
    auto parts = core::strings::Split(r.url.path, "/");  // "", "big", size, seed
    const size_t size = std::stoul(std::string(parts.at(2))) * kMiB;
    const std::string body = http_testutil::Pattern(size, static_cast<uint32_t>(std::stoul(std::string(parts.at(3)))));
    w.Header().Set("Content-Length", std::to_string(size));
    for (size_t at = 0; at < size; at += kMiB) (void)w.Write(std::string_view(body).substr(at, kMiB));
    done++;
  });
}

// What comes on fd within d, up to most bytes.
std::string ReadFor(int fd, core::Duration d, size_t most = SIZE_MAX) {
  std::string got;
  const core::Time until = core::Now().Add(d);
  char buf[64 << 10];
  while (got.size() < most) {
    const int64_t left = until.Sub(core::Now()).Nanoseconds() / 1000000;
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, most - got.size()), 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// An HTTP/1.1 reply kept in its file for a slow client whose share of the body budget is spent
// (by its other bodies): the next piece read back from the file waits for room, as a write waits
// for its peer, rather than being held past the budget; once the client has room the reply goes
// on and comes whole, byte for byte, and the budgets end where they began.
TEST(SpilledReadBack, AnHTTP1ReplysNextPieceWaitsForRoomInTheClientsShare) {
  auto& memory = http::BodyBudget::Process();
  std::atomic<int> done{0};
  httptest::Server s(BigReplies(done));
  const std::string key = http::PeerKey("127.0.0.91:1");
  ASSERT_TRUE(Within(5 * core::Second, [&] { return memory.HeldBy(key) == 0; }));
  const int64_t before = memory.Held();
  // What the client's other bodies hold: all its share but a little, for the request's head.
  const int64_t others = memory.ClientShare() - (8 << 10);
  ASSERT_TRUE(memory.Take(others, key));
  bool given = false;
  core::ScopeExit give([&] {
    if (!given) memory.Give(others, key);
  });
  const int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.91", 4096);
  constexpr size_t kSize = 16 * kMiB;
  const std::string ask = "GET /big/16/7 HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  ASSERT_TRUE(Within(10 * core::Second, [&] { return done.load() == 1; })) << "the handler did not return";
  const auto on_disk = static_cast<size_t>(http::BodyBudget::Spill().Held());
  EXPECT_GT(on_disk, 4 * kMiB) << "the reply is not in its file";
  // The client reads all it is sent meanwhile: what the sockets and memory held of the reply,
  // none of its file.
  std::string got = ReadFor(fd, core::Second);
  RecordProperty("sent_while_spent", std::to_string(got.size()));
  RecordProperty("on_disk", std::to_string(on_disk));
  EXPECT_LT(got.size() + on_disk / 2, kSize) << "the reply's file was read back past the client's share";
  EXPECT_LE(memory.HeldBy(key), memory.ClientShare());
  memory.Give(others, key);
  given = true;
  const std::string want = http_testutil::Pattern(kSize, 7);
  const size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << "no head came";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, at);
  const size_t whole = at + 4 + want.size();
  while (got.size() < whole) {
    std::string more = ReadFor(fd, 5 * core::Second, whole - got.size());
    if (more.empty()) break;
    got += more;
  }
  ::close(fd);
  ASSERT_EQ(got.size(), whole) << "the reply stopped short";
  EXPECT_TRUE(got.substr(at + 4) == want) << "the reply is not what the handler wrote";
  EXPECT_TRUE(Within(5 * core::Second, [&] { return memory.Held() == before && memory.HeldBy(key) == 0; }))
      << memory.Held() - before;
  EXPECT_TRUE(Within(5 * core::Second, [] { return http::BodyBudget::Spill().Held() == 0; }));
}

// The same reply whose next piece finds no room in the client's share for the write limit: the
// reply ends there, as one its peer takes nothing of does (the connection goes, the client never
// taking a cut reply for a whole), and its file and leases go back.
TEST(SpilledReadBack, AnHTTP1ReplyWaitingForRoomEndsAtTheWriteLimit) {
  auto& memory = http::BodyBudget::Process();
  std::atomic<int> done{0};
  http::ServerOptions o;
  o.write_timeout = core::Second;
  httptest::Server s(BigReplies(done), o);
  const std::string key = http::PeerKey("127.0.0.92:1");
  ASSERT_TRUE(Within(5 * core::Second, [&] { return memory.HeldBy(key) == 0; }));
  const int64_t others = memory.ClientShare() - (8 << 10);
  ASSERT_TRUE(memory.Take(others, key));
  core::ScopeExit give([&] { memory.Give(others, key); });
  const int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.92", 4096);
  const std::string ask = "GET /big/16/8 HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  ASSERT_TRUE(Within(10 * core::Second, [&] { return done.load() == 1; })) << "the handler did not return";
  // Read until the server ends the connection (bounded: a reply left waiting fails the test).
  size_t got = 0;
  bool ended = false;
  const core::Time until = core::Now().Add(20 * core::Second);
  char buf[64 << 10];
  while (!ended && core::Now().Before(until)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      ended = true;
    else
      got += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the reply still waits, " << got << " bytes of it came";
  EXPECT_LT(got, 16 * kMiB) << "the reply came whole past the client's share";
  EXPECT_TRUE(Within(5 * core::Second, [] { return http::BodyBudget::Spill().Held() == 0; }));
  EXPECT_TRUE(Within(5 * core::Second, [&] { return memory.HeldBy(key) == others; })) << memory.HeldBy(key) - others;
}

}  // namespace
