#include "platform/core/core.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/core/block_cache.h"
#include "platform/core/mutex.h"
#include "platform/core/token_bucket.h"
#include "platform/core/utf8.h"

namespace core {
namespace {

struct Point {
  int x, y;
  void GoFormat(std::string& out, const FmtSpec& s) const {
    out += s.plus ? Sprintf("{X:%d Y:%d}", x, y) : Sprintf("{%d %d}", x, y);
  }
};

TEST(Sprintf, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<int> ints{1, 2, 3};
  Error nil;
  Case cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", "h\xc3\xa9"), "\"h\xc3\xa9\""},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %x", 255, 255, "hi"), "ff FF 6869"},
      {Sprintf("%.2f %e %g", 3.14159, 1234.5678, 0.0001), "3.14 1.234568e+03 0.0001"},
      {Sprintf("%v %v %v %v", 1e6, 123456.0, 1e-5, 100.0), "1e+06 123456 1e-05 100"},
      {Sprintf("%v", ints), "[1 2 3]"},
      {Sprintf("%v %+v", Point{1, 2}, Point{1, 2}), "{1 2} {X:1 Y:2}"},
      {Sprintf("%+v %+d %+v", 5, 5, std::vector<Point>{{3, 4}}), "5 +5 [{X:3 Y:4}]"},
      {Sprintf("%v", nil), "<nil>"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%c", 0x263A), "\xe2\x98\xba"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errors, WrapIsAs) {
  static const Error sentinel = errors::New("not found");
  Error wrapped = Errorf("load user %d: %w", 7, sentinel);
  EXPECT_EQ(wrapped.Message(), "load user 7: not found");
  EXPECT_TRUE(errors::Is(wrapped, sentinel));
  EXPECT_FALSE(errors::Is(errors::New("not found"), sentinel));
  Error twice = Errorf("outer: %w", wrapped);
  EXPECT_TRUE(errors::Is(twice, sentinel));
  EXPECT_EQ(errors::Unwrap(twice), wrapped);
  Error joined = errors::Join({nullptr, sentinel, errors::New("b")});
  EXPECT_TRUE(errors::Is(joined, sentinel));
  EXPECT_EQ(joined.Message(), "not found\nb");
  EXPECT_FALSE(errors::Join({nullptr}));
  EXPECT_NE(errors::As<WrapError>(twice), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd %d", v);
  return v / 2;
}
Result<int> Quarter(int v) {
  int h = TC_TRY(Half(v));
  return TC_TRY(Half(h));
}

TEST(Result, Try) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd 3");
}

// The release build defines NDEBUG, so this must hold without assert().
TEST(Result, NilErrorIsABrokenInvariant) {
  EXPECT_THROW((void)Result<int>(Error()), PanicError);
  Error nil;
  EXPECT_THROW((void)Result<std::string>(nil), PanicError);
}

TEST(Duration, StringAndParse) {
  EXPECT_EQ(Duration(0).String(), "0s");
  EXPECT_EQ((Hour + 2 * Minute + 3500 * Millisecond).String(), "1h2m3.5s");
  EXPECT_EQ((1500 * Microsecond).String(), "1.5ms");
  EXPECT_EQ(Duration(-1).String(), "-1ns");
  EXPECT_EQ((90 * Second).String(), "1m30s");
  EXPECT_EQ(Duration::Parse("1h30m")->Nanoseconds(), (90 * Minute).Nanoseconds());
  EXPECT_EQ(Duration::Parse("-1.5s")->Nanoseconds(), -1500000000);
  EXPECT_EQ(Duration::Parse("300ms")->Nanoseconds(), 300000000);
  EXPECT_EQ(Duration::Parse("10").error().Message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(Duration::Parse("3x").error().Message(), "time: unknown unit \"x\" in duration \"3x\"");
  EXPECT_FALSE(Duration::Parse(""));
}

TEST(Time, RFC3339) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  Time t = Time::Unix(1700000000, 120000000);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(t.In(3 * 3600).FormatRFC3339Nano(), "2023-11-15T01:13:20.12+03:00");
  auto p = Time::ParseRFC3339("2023-11-15T01:13:20.12+03:00");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Equal(t));
  EXPECT_EQ(p->Offset(), 3 * 3600);
  EXPECT_FALSE(Time::ParseRFC3339("2023-02-30T00:00:00Z"));
  EXPECT_EQ(t.Weekday(), Weekday::Tuesday);
  EXPECT_EQ(Time::Date(2024, 3, 1).AddDate(0, 0, -1).Day(), 29);
  EXPECT_EQ(Time::Date(2024, 12, 31).YearDay(), 366);
}

// A mutex that spins before it sleeps still excludes: through a lock, a lock taken again after
// an unlock, and a condition's wait, with more threads than the machine may have.
TEST(Mutex, BriefExcludesThroughRelocksAndWaits) {
  core::BriefMutex mu;
  std::condition_variable cv;
  // Plain ints: a step outside the lock is a lost update, which the counts show.
  int a = 0, b = 0, turn = 0;
  constexpr int kThreads = 16, kRounds = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        core::MutexLock l(mu);
        int v = a;
        if (i % 64 == 0) std::this_thread::yield();  // a holder that is away a while
        a = v + 1;
        l.unlock();
        l.lock();
        b = b + 1;
        // Every 500th round, threads 0 and 1 hand a turn to each other through the condition.
        if (t < 2 && i % 500 == 0) {
          turn++;
          cv.notify_all();
          cv.wait_for(l, std::chrono::milliseconds(1), [&] { return turn % 2 == t; });
          a = a + 1;
          a = a - 1;
        }
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(a, kThreads * kRounds);
  EXPECT_EQ(b, kThreads * kRounds);
}

TEST(Go, SleepForAndTickerEndOnStop) {
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(SleepFor(10 * Second, src.get_token()));
  std::atomic<int> runs{0};
  {
    auto t = Ticker("tick", Millisecond, [&] { runs++; });
    while (runs == 0) SleepFor(Millisecond);
  }  // must join, not run on
  int after = runs;
  SleepFor(20 * Millisecond);
  EXPECT_EQ(runs, after);
}

TEST(Go, TaskPoolRunsInOrderSurvivesThrowsAndDrainsOnStop) {
  std::vector<int> seen;
  {
    TaskPool p("pool-test", 1);
    p.Post([] { throw std::runtime_error("a job failed"); });
    for (int i = 0; i < 100; i++) p.Post([&seen, i] { seen.push_back(i); });
  }  // every job queued runs before the threads end
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(seen[i], i);
}

// Without a bound, jobs that wait for each other all run at once; with one, the pool keeps
// to it; either way the threads end once idle for the linger and start again after.
TEST(Go, TaskPoolStartsThreadsAsJobsComeAndEndsIdleOnes) {
  for (size_t bound : {TaskPool::kUnbounded, size_t{3}}) {
    SCOPED_TRACE(bound);
    TaskPool p("pool-test", bound, 50 * Millisecond);
    EXPECT_EQ(p.Threads(), 0u);
    p.Post([] { throw std::runtime_error("a job failed"); });
    constexpr int kJobs = 16;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, running = 0, most = 0, done = 0;
    for (int i = 0; i < kJobs; i++)
      p.Post([&] {
        std::unique_lock l(mu);
        started++;
        running++;
        most = std::max(most, running);
        cv.notify_all();
        if (bound == TaskPool::kUnbounded) {
          // Each waits for all to have started: a pool with fewer threads never gets there.
          cv.wait_for(l, std::chrono::seconds(30), [&] { return started == kJobs; });
        } else {
          l.unlock();
          SleepFor(5 * Millisecond);
          l.lock();
        }
        running--;
        done++;
        cv.notify_all();
      });
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return done == kJobs; }));
      if (bound == TaskPool::kUnbounded)
        EXPECT_EQ(most, kJobs);
      else
        EXPECT_LE(most, static_cast<int>(bound));
    }
    for (int i = 0; i < 3000 && p.Threads() > 0; i++) SleepFor(Millisecond);
    EXPECT_EQ(p.Threads(), 0u);
    std::atomic<bool> ran{false};
    p.Post([&] { ran = true; });
    for (int i = 0; i < 3000 && !ran; i++) SleepFor(Millisecond);
    EXPECT_TRUE(ran);
  }
}

// TryPost runs what it is given; when no thread is free and the system refuses another, it
// says so and lets go of what the job holds. The refusal is made in a child that runs as an
// unprivileged user with no room for another task of that user.
TEST(Go, TryPostReportsTheThreadsItCannotHave) {
  {
    TaskPool p("pool-test", TaskPool::kUnbounded);
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; i++) ASSERT_TRUE(p.TryPost([&] { ran++; }));
    for (int w = 0; w < 30000 && ran < 5; w++) SleepFor(Millisecond);
    EXPECT_EQ(ran, 5);
  }

  if (::getuid() != 0) {
    if (std::getenv("CI")) FAIL() << "refusing a thread needs a user to switch to: run as root";
    GTEST_SKIP() << "refusing a thread needs a user to switch to";
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none{1, 1};
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
    TaskPool q("pool-test", TaskPool::kUnbounded);
    auto held = std::make_shared<int>(0);
    bool posted = q.TryPost([held] {});
    if (posted) ::_exit(4);
    if (held.use_count() != 1) ::_exit(5);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// A job that leaves its pool keeps its thread but no longer counts against the bound: what
// waited behind it runs while it goes on. A bound raised later starts threads for what waits;
// one lowered later ends the idle threads past it.
TEST(Go, AJobThatLeavesItsPoolFreesItsPlaceUnderTheBound) {
  // Idle threads linger past the test's end, unless a lowered bound ends them.
  TaskPool p("pool-test", 2, 30 * Second);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, ran = 0;
  bool release = false;
  auto job = [&](bool leave) {
    return [&, leave] {
      if (leave) TaskPool::Leave();
      std::unique_lock l(mu);
      running++;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
      running--;
      ran++;
      cv.notify_all();
    };
  };
  auto until = [&](auto pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), pred);
  };
  p.Post(job(false));
  p.Post(job(true));
  ASSERT_TRUE(until([&] { return running == 2; }));
  EXPECT_EQ(p.Threads(), 1u) << "the one that left is not counted";
  // A place is free: the next job runs beside both, and the one after waits for a thread.
  p.Post(job(false));
  ASSERT_TRUE(until([&] { return running == 3; }));
  p.Post(job(false));
  SleepFor(100 * Millisecond);
  {
    std::unique_lock l(mu);
    EXPECT_EQ(running, 3) << "past the bound";
  }
  EXPECT_EQ(p.Queued(), 1u);
  p.SetMaxThreads(3);
  ASSERT_TRUE(until([&] { return running == 4; })) << "a raised bound starts a thread for it";
  EXPECT_EQ(p.Queued(), 0u);
  {
    std::unique_lock l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(until([&] { return ran == 4; }));
  p.SetMaxThreads(1);
  for (int i = 0; i < 3000 && p.Threads() > 1; i++) SleepFor(Millisecond);
  EXPECT_LE(p.Threads(), 1u);
  // Outside a pool it does nothing.
  TaskPool::Leave();
}

// A job goes to the idle thread that went idle last, whose stack is still warm, not to the one
// that has been idle longest; the others are left to linger out.
TEST(Go, TaskPoolGivesAJobToTheThreadIdleLast) {
  TaskPool p("pool-test", 3, 30 * Second);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> ids(3);
  int in = 0, released = 0, done = 0;
  for (int i = 0; i < 3; i++)
    p.Post([&, i] {
      std::unique_lock l(mu);
      ids[i] = std::this_thread::get_id();
      in++;
      cv.notify_all();
      // All three hold a thread at once, then go idle one after another.
      cv.wait_for(l, std::chrono::seconds(30), [&] { return released > i && in == 3; });
      done++;
      cv.notify_all();
    });
  auto until = [&](auto pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), pred);
  };
  ASSERT_TRUE(until([&] { return in == 3; }));
  for (int i = 0; i < 3; i++) {
    {
      std::unique_lock l(mu);
      released = i + 1;
      cv.notify_all();
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return done == i + 1; }));
    }
    SleepFor(20 * Millisecond);  // past its look for a next job: asleep
  }
  ASSERT_EQ(p.Threads(), 3u);
  std::atomic<bool> ran{false};
  std::thread::id took;
  p.Post([&] {
    took = std::this_thread::get_id();
    ran = true;
  });
  for (int i = 0; i < 30000 && !ran; i++) SleepFor(Millisecond);
  ASSERT_TRUE(ran);
  // The thread of the job released last went idle last.
  std::vector<std::thread::id> first;
  {
    std::unique_lock l(mu);
    first = ids;
  }
  EXPECT_NE(first[0], first[2]);
  EXPECT_EQ(took, first[2]) << "another idle thread took it";
  EXPECT_EQ(p.Threads(), 3u);
}

// Idle threads asleep are woken one after another for a burst of jobs: jobs that wait for each
// other all get a thread, and no thread is started while idle ones can take them.
TEST(Go, TaskPoolWakesEveryIdleThreadABurstNeeds) {
  constexpr int kJobs = 8;
  TaskPool p("pool-test", kJobs, 30 * Second);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, done = 0;
  auto burst = [&] {
    for (int i = 0; i < kJobs; i++)
      p.Post([&] {
        std::unique_lock l(mu);
        started++;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(30), [&] { return started == kJobs; });
        done++;
        cv.notify_all();
      });
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return done == kJobs; });
  };
  ASSERT_TRUE(burst());
  EXPECT_EQ(p.Threads(), static_cast<size_t>(kJobs));
  for (int round = 0; round < 20; round++) {
    SleepFor(5 * Millisecond);  // every thread asleep again
    {
      std::unique_lock l(mu);
      started = done = 0;
    }
    ASSERT_TRUE(burst()) << "round " << round;
    EXPECT_EQ(p.Threads(), static_cast<size_t>(kJobs));
  }
}

TEST(Go, TaskPoolMayBeLetGoByItsOwnJob) {
  auto p = std::make_shared<TaskPool>("pool-test", 2);
  std::atomic<bool> ran{false};
  auto* raw = p.get();
  raw->Post([p = std::move(p), &ran]() mutable {
    p.reset();  // the last owner: the pool stops from its own thread without joining it
    ran = true;
  });
  while (!ran) SleepFor(Millisecond);
}

}  // namespace
}  // namespace core

namespace core {
namespace {
TEST(UTF8, CleanAndDecode) {
  EXPECT_EQ(utf8::Clean("a\xff"
                        "b"),
            "ab");
  EXPECT_EQ(utf8::Clean("ok \xef\xbf\xbd"), "ok \xef\xbf\xbd");  // an encoded U+FFFD stays
  EXPECT_EQ(utf8::Clean("\xc0\xaf\xed\xa0\x80x"), "x");          // overlong form and surrogate
  size_t n;
  EXPECT_EQ(utf8::DecodeRune("\xe2\x98\xba", 0, &n), 0x263A);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(utf8::DecodeRune("\xe2\x98", 0, &n), -1);
  EXPECT_EQ(n, 1u);
}
}  // namespace
}  // namespace core

namespace core {
namespace {
class HandClock : public Clock {
 public:
  Time now = Time::Date(2026, 1, 1);
  Time Now() const override { return now; }
  bool Sleep(Duration, std::stop_token) const override { return true; }
};

TEST(TokenBucket, StartsFullRefillsAtItsRateAndNeverAboveBurst) {
  HandClock clock;
  TokenBucket b(1.0 / 60, 5, clock);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(b.TryTake()) << i;
  EXPECT_FALSE(b.TryTake()) << "the sixth of a burst";
  clock.now = clock.now.Add(59 * Second);
  EXPECT_FALSE(b.TryTake()) << "a token takes a minute";
  clock.now = clock.now.Add(1 * Second);
  EXPECT_TRUE(b.TryTake());
  EXPECT_FALSE(b.TryTake());
  clock.now = clock.now.Add(24 * Hour);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(b.TryTake()) << i;
  EXPECT_FALSE(b.TryTake()) << "a long pause refills only up to the burst";
  clock.now = clock.now.Add(-10 * Minute);
  EXPECT_FALSE(b.TryTake()) << "a clock set back gives nothing";
}
}  // namespace
}  // namespace core

// A string's room comes back from the cache: an empty string still reports its inline bytes
// as capacity, which must not pass for room of its own.
TEST(KeptBuffers, StringRoomComesBack) {
  using kept = core::KeptBuffers<std::string, struct keptStringsTestTag, 4>;
  std::string a;
  a.reserve(1000);
  const char* room = a.data();
  kept::Put(a, 4096);
  EXPECT_EQ(a.capacity(), std::string().capacity());
  std::string b;
  kept::Take(b);
  EXPECT_GE(b.capacity(), 1000u);
  EXPECT_EQ(b.data(), room);
  // Nothing but inline bytes is not kept: the next taker gets nothing from it.
  std::string empty;
  kept::Put(empty, 4096);
  std::string c;
  kept::Take(c);
  EXPECT_EQ(c.capacity(), std::string().capacity());
}

// A string that holds a few bytes in place has no room of its own, so it takes kept room:
// what it held must stay in it (a reply's first small piece, gathered before the next).
TEST(KeptBuffers, TakingRoomKeepsWhatAStringHeldInPlace) {
  using kept = core::KeptBuffers<std::string, struct keptStringsHeldTag, 4>;
  std::string big;
  big.reserve(1000);
  big = "left over";
  kept::Put(big, 4096);
  std::string s = "hello";
  kept::Take(s);
  EXPECT_EQ(s, "hello");
  EXPECT_GE(s.capacity(), 1000u);
}
