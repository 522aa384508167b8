// What a spilled body's or reply's reader holds in memory while it reads the file back: a piece
// at a time, each leased of the process's budget for bodies in the client's share while it
// waits to be taken, so that many read-backs at once hold no memory the budget does not see.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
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

// Reads r to its end as a loop does (ReadOrWake), waiting for each wake it is promised; each
// runs after every read that got bytes.
core::Result<std::string> ReadWoken(io::Reader& r, Wakes& w, size_t most = SIZE_MAX,
                                    const std::function<void()>& each = nullptr) {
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
    if (each) each();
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

// A piece read back past the client's share of the body budget, with no room left even for the
// least piece, is refused: the read fails as a body past the budget does, while the piece of
// another body of the client's already read is taken whole; once that is taken the client has
// room again, and a new read-back goes on.
TEST(SpilledReadBack, AReadBackPastTheClientsShareFailsAsPastTheBudget) {
  auto& memory = http::BodyBudget::Process();
  memory.SetClientShare(kPiece + static_cast<int64_t>(http::kLeastSpillPiece) / 2);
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

// With room in the client's share for less than a whole piece but more than the least one, a
// body read back goes on in smaller pieces, each within the share, and comes whole.
TEST(SpilledReadBack, AReadBackWithRoomForLessThanAPieceGoesOnInSmallerPieces) {
  auto& memory = http::BodyBudget::Process();
  constexpr int64_t kRoom = 20 << 10;
  static_assert(kRoom > static_cast<int64_t>(http::kLeastSpillPiece) && kRoom < kPiece);
  memory.SetClientShare(kPiece + kRoom);
  core::ScopeExit restore([&] { memory.SetClientShare(0); });
  const std::string client = "10.9.0.3";
  ASSERT_TRUE(Within(5 * core::Second, [&] { return memory.HeldBy(client) == 0; }));
  const size_t size = 2 * http::kSpillPiece + 77;
  const std::string first = http_testutil::Pattern(size, 23), second = http_testutil::Pattern(size, 24);
  auto a = http::NewSpilledBody(SpilledFile(client, first));
  auto b = http::NewSpilledBody(SpilledFile(client, second));
  Wakes wa, wb;
  // a holds a whole piece, leaving kRoom.
  auto head = ReadWoken(*a, wa, 1000);
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(memory.HeldBy(client), kPiece);
  int64_t peak = 0;
  auto whole = ReadWoken(*b, wb, SIZE_MAX, [&] { peak = std::max(peak, memory.HeldBy(client)); });
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_TRUE(*whole == second) << "got " << whole->size() << " bytes, not the body";
  RecordProperty("peak_held", std::to_string(peak));
  EXPECT_LE(peak, memory.ClientShare());
  EXPECT_GT(peak, kPiece) << "no piece of the second body was counted";
  auto rest = ReadWoken(*a, wa);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_TRUE(*head + *rest == first);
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

// Asks s for "/big/16/<seed>" from `from` on a socket with a small receive buffer, and reads the
// reply whole (bounded: a reply that stops fails the test); look runs after every read. Once the
// handler returns the reply must mostly wait in its file.
void ReadSpilledReply(httptest::Server& s, std::atomic<int>& done, const char* from, uint32_t seed,
                      const std::function<void()>& look) {
  const int fd = http_testutil::DialFrom(s.Addr(), from, 4096);
  core::ScopeExit close([&] { ::close(fd); });
  constexpr size_t kSize = 16 * kMiB;
  const std::string ask = "GET /big/16/" + std::to_string(seed) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  ASSERT_TRUE(Within(10 * core::Second, [&] { return done.load() == 1; })) << "the handler did not return";
  EXPECT_GT(http::BodyBudget::Spill().Held(), int64_t{4} << 20) << "the reply is not in its file";
  const std::string want = http_testutil::Pattern(kSize, seed);
  std::string got;
  size_t whole = SIZE_MAX;
  const core::Time until = core::Now().Add(60 * core::Second);
  char buf[64 << 10];
  while (got.size() < whole && core::Now().Before(until)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, whole - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    look();
    if (whole == SIZE_MAX)
      if (size_t at = got.find("\r\n\r\n"); at != std::string::npos) whole = at + 4 + kSize;
  }
  ASSERT_NE(whole, SIZE_MAX) << "no head came";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, got.find("\r\n"));
  ASSERT_EQ(got.size(), whole) << "the reply stopped short";
  EXPECT_TRUE(got.substr(whole - kSize) == want) << "the reply is not what the handler wrote";
}

// An HTTP/1.1 reply kept in its file for a slow client whose share of the body budget is spent
// (by its other bodies): the reply never waits for room, it goes on a least piece at a time taken
// past the share, and comes whole, byte for byte; what the client holds past its share meanwhile
// is never more than that one piece, and the budgets end where they began.
TEST(SpilledReadBack, AnHTTP1ReplyPastTheClientsShareComesWholeALeastPieceAtATime) {
  auto& memory = http::BodyBudget::Process();
  std::atomic<int> done{0};
  httptest::Server s(BigReplies(done));
  const std::string key = http::PeerKey("127.0.0.91:1");
  ASSERT_TRUE(Within(5 * core::Second, [&] { return memory.HeldBy(key) == 0; }));
  const int64_t before = memory.Held();
  // What the client's other bodies hold: all its share.
  const int64_t others = memory.ClientShare();
  ASSERT_TRUE(memory.Take(others, key));
  bool given = false;
  core::ScopeExit give([&] {
    if (!given) memory.Give(others, key);
  });
  int64_t past = 0;
  ReadSpilledReply(s, done, "127.0.0.91", 7, [&] { past = std::max(past, memory.HeldBy(key) - others); });
  RecordProperty("most_past_the_share", std::to_string(past));
  EXPECT_LE(past, static_cast<int64_t>(http::kLeastSpillPiece)) << "more than one least piece past the share";
  memory.Give(others, key);
  given = true;
  EXPECT_TRUE(Within(5 * core::Second, [&] { return memory.Held() == before && memory.HeldBy(key) == 0; }))
      << memory.Held() - before;
  EXPECT_TRUE(Within(5 * core::Second, [] { return http::BodyBudget::Spill().Held() == 0; }));
}

// The same with the process's whole budget spent (bytes taken anyway, as a stream's first window
// is): the reply still comes whole, and what the process holds past its limit meanwhile is never
// more than the reply's one least piece.
TEST(SpilledReadBack, AnHTTP1ReplyPastTheProcesssBudgetComesWholeALeastPieceAtATime) {
  auto& memory = http::BodyBudget::Process();
  std::atomic<int> done{0};
  httptest::Server s(BigReplies(done));
  const std::string key = http::PeerKey("127.0.0.92:1");
  ASSERT_TRUE(Within(5 * core::Second, [&] { return memory.HeldBy(key) == 0; }));
  const int64_t before = memory.Held();
  ASSERT_GT(memory.Limit(), before);
  const int64_t rest = memory.Limit() - before;
  memory.TakeAnyway(rest);
  bool given = false;
  core::ScopeExit give([&] {
    if (!given) memory.Give(rest);
  });
  // Only the total is looked at: a take refused by the total counts in the client's share for a
  // moment before it is given back.
  int64_t past = 0;
  ReadSpilledReply(s, done, "127.0.0.92", 8, [&] { past = std::max(past, memory.Held() - memory.Limit()); });
  RecordProperty("most_past_the_limit", std::to_string(past));
  EXPECT_LE(past, static_cast<int64_t>(http::kLeastSpillPiece)) << "more than one least piece past the limit";
  memory.Give(rest);
  given = true;
  EXPECT_TRUE(Within(5 * core::Second, [&] { return memory.Held() == before && memory.HeldBy(key) == 0; }))
      << memory.Held() - before;
  EXPECT_TRUE(Within(5 * core::Second, [] { return http::BodyBudget::Spill().Held() == 0; }));
}

}  // namespace
