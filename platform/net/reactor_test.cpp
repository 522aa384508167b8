#include "platform/net/reactor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

// Allocations made to fail, as in a process at its memory limit: on one thread (by its id),
// or on the test's own after a number more of them.
std::atomic<pid_t> g_failing_thread{0};
thread_local int g_allocations_left = -1;  // -1: no limit

// Until its end, every allocation on thread fails.
struct FailingThread {
  explicit FailingThread(pid_t thread) { g_failing_thread = thread; }
  ~FailingThread() { g_failing_thread = 0; }
};

bool AllocationFails() {
  if (g_allocations_left >= 0 && g_allocations_left-- == 0) return true;
  const pid_t t = g_failing_thread.load(std::memory_order_relaxed);
  return t != 0 && t == ::gettid();
}

}  // namespace

// Out of line: inlined, the compiler would see each delete's free meet a new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (AllocationFails()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) a = fds[0], b = fds[1];
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
  // a's sending side full: a watch for room on it waits.
  void FillA() const {
    std::vector<char> junk(64 << 10, 'j');
    while (::send(a, junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
    }
  }
  void DrainB() const {
    std::vector<char> buf(64 << 10);
    while (::recv(b, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
  }
};

bool WaitFor(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 500 && v.load() != want; i++) core::SleepFor(10 * core::Millisecond);
  return v.load() == want;
}

// A relay reads a connection while its write to it waits for room: both watches stand on the
// descriptor at once, and each is called for its own readiness only. The deadline-only
// watches between the two vary where the second one's id falls among the reactor's threads.
TEST(Reactor, ABytesWatchAndARoomWatchOnOneDescriptor) {
  auto& r = net::Reactor::Process();
  for (int gap = 0; gap < 12; gap++) {
    SCOPED_TRACE(gap);
    Pair p;
    ASSERT_GE(p.a, 0);
    p.FillA();
    std::atomic<int> read{0}, room{0}, fillers{0};
    ASSERT_TRUE(r.Watch(p.a, core::Time(), [&](net::Reactor::Wake w) {
      EXPECT_EQ(w, net::Reactor::Wake::kReady);
      read++;
    }));
    for (int i = 0; i < gap; i++) ASSERT_TRUE(r.Watch(-1, core::Now(), [&](net::Reactor::Wake) { fillers++; }));
    ASSERT_TRUE(r.Watch(
        p.a, core::Time(),
        [&](net::Reactor::Wake w) {
          EXPECT_EQ(w, net::Reactor::Wake::kReady);
          room++;
        },
        true));
    // One of each direction: a second watch for bytes is refused.
    EXPECT_FALSE(r.Watch(p.a, core::Time(), [](net::Reactor::Wake) {}));
    ASSERT_EQ(::send(p.b, "x", 1, 0), 1);
    ASSERT_TRUE(WaitFor(read, 1));
    core::SleepFor(30 * core::Millisecond);
    EXPECT_EQ(room.load(), 0) << "the room watch was called with the socket full";
    // The bytes watch is over: another may stand beside the room watch again.
    char c;
    ASSERT_EQ(::recv(p.a, &c, 1, 0), 1);
    std::atomic<int> again{0};
    ASSERT_TRUE(r.Watch(p.a, core::Time(), [&](net::Reactor::Wake) { again++; }));
    p.DrainB();
    ASSERT_TRUE(WaitFor(room, 1));
    EXPECT_EQ(again.load(), 0);
    ASSERT_EQ(::send(p.b, "y", 1, 0), 1);
    ASSERT_TRUE(WaitFor(again, 1));
    EXPECT_TRUE(WaitFor(fillers, gap));
    EXPECT_EQ(read.load(), 1);
    EXPECT_EQ(room.load(), 1);
  }
  EXPECT_EQ(r.Watching(), 0u);
}

// The deadline of one direction's watch ends that watch only.
TEST(Reactor, OneDirectionsDeadlineLeavesTheOther) {
  auto& r = net::Reactor::Process();
  Pair p;
  ASSERT_GE(p.a, 0);
  p.FillA();
  std::atomic<int> read{0}, room{0};
  std::atomic<int> room_why{-1};
  ASSERT_TRUE(r.Watch(p.a, core::Time(), [&](net::Reactor::Wake) { read++; }));
  ASSERT_TRUE(r.Watch(
      p.a, core::Now().Add(50 * core::Millisecond),
      [&](net::Reactor::Wake w) {
        room_why = static_cast<int>(w);
        room++;
      },
      true));
  ASSERT_TRUE(WaitFor(room, 1));
  EXPECT_EQ(room_why.load(), static_cast<int>(net::Reactor::Wake::kDeadline));
  EXPECT_EQ(read.load(), 0);
  ASSERT_EQ(::send(p.b, "x", 1, 0), 1);
  ASSERT_TRUE(WaitFor(read, 1));
  EXPECT_EQ(r.Watching(), 0u);
}

// A hang-up wakes both watches.
TEST(Reactor, AShutdownWakesBothDirections) {
  auto& r = net::Reactor::Process();
  Pair p;
  ASSERT_GE(p.a, 0);
  p.FillA();
  std::atomic<int> woke{0};
  ASSERT_TRUE(r.Watch(p.a, core::Time(), [&](net::Reactor::Wake) { woke++; }));
  ASSERT_TRUE(r.Watch(
      p.a, core::Time(), [&](net::Reactor::Wake) { woke++; }, true));
  core::SleepFor(20 * core::Millisecond);
  EXPECT_EQ(woke.load(), 0);
  ::shutdown(p.a, SHUT_RDWR);
  EXPECT_TRUE(WaitFor(woke, 2));
}

}  // namespace

// Work handed back to a connection's loop runs on the thread that reads it, whatever else is
// watched in between, so what the reads made is let go where it was made.
TEST(Reactor, SoonRunsOnTheThreadThatWatchesTheDescriptor) {
  auto& r = net::Reactor::Process();
  for (int gap = 0; gap < 12; gap++) {
    SCOPED_TRACE(gap);
    Pair p;
    ASSERT_GE(p.a, 0);
    std::atomic<int> calls{0};
    std::thread::id reader, soon;
    ASSERT_TRUE(r.Watch(p.a, core::Time(), [&](net::Reactor::Wake) {
      reader = std::this_thread::get_id();
      calls++;
    }));
    for (int i = 0; i < gap; i++) ASSERT_TRUE(r.Watch(-1, core::Now(), [](net::Reactor::Wake) {}));
    ASSERT_TRUE(r.Soon(p.a, [&](net::Reactor::Wake w) {
      EXPECT_EQ(w, net::Reactor::Wake::kDeadline);
      soon = std::this_thread::get_id();
      calls++;
    }));
    ASSERT_EQ(::send(p.b, "x", 1, 0), 1);
    ASSERT_TRUE(WaitFor(calls, 2));
    EXPECT_EQ(reader, soon);
  }
}

namespace {

// A watch ended before its call (a body's reader let go while it waited) is never called, its
// deadline with it, and leaves its direction free while the other one's watch stands.
TEST(Reactor, UnwatchEndsOneDirectionWithoutItsCall) {
  auto& r = net::Reactor::Process();
  Pair p;
  ASSERT_GE(p.a, 0);
  p.FillA();
  std::atomic<int> gone{0}, room{0}, again{0};
  ASSERT_TRUE(r.Watch(p.a, core::Now().Add(50 * core::Millisecond), [&](net::Reactor::Wake) { gone++; }));
  ASSERT_TRUE(r.Watch(
      p.a, core::Time(), [&](net::Reactor::Wake) { room++; }, true));
  // Taken while it waits: a second watch for bytes is refused.
  EXPECT_FALSE(r.Watch(p.a, core::Time(), [](net::Reactor::Wake) {}));
  EXPECT_TRUE(r.Unwatch(p.a));
  EXPECT_FALSE(r.Unwatch(p.a));
  ASSERT_TRUE(r.Watch(p.a, core::Time(), [&](net::Reactor::Wake w) {
    EXPECT_EQ(w, net::Reactor::Wake::kReady);
    again++;
  }));
  ASSERT_EQ(::send(p.b, "x", 1, 0), 1);
  EXPECT_TRUE(WaitFor(again, 1));
  // Past the first watch's deadline: it was not called.
  core::SleepFor(100 * core::Millisecond);
  EXPECT_EQ(gone.load(), 0);
  EXPECT_EQ(room.load(), 0);
  // The room watch still stands, and is called once there is room.
  p.DrainB();
  EXPECT_TRUE(WaitFor(room, 1));
}

}  // namespace

namespace {

// As WaitFor, looking more often: for tests whose every step waits for a call.
bool WaitSoon(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 50000 && v.load() != want; i++) core::SleepFor(100 * core::Microsecond);
  return v.load() == want;
}

// Connections park again after every read and end while others start: a descriptor's fired
// registration is kept for its next watch, and its number, closed, comes back as another
// connection's. Every watch is called once, for its own descriptor's readiness, whether it
// follows a fired one on the same descriptor (bytes again, or room), or comes on a number a
// closed descriptor had.
TEST(Reactor, WatchesAgainAndReusedNumbersAcrossThreads) {
  auto& r = net::Reactor::Process();
  constexpr int kThreads = 8, kConns = 150, kParks = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      for (int c = 0; c < kConns && failures.load() == 0; c++) {
        Pair p;
        if (p.a < 0) {
          failures++;
          return;
        }
        for (int k = 0; k < kParks; k++) {
          std::atomic<int> called{0}, wrong{0};
          if (!r.Watch(p.a, core::Time(), [&](net::Reactor::Wake w) {
                if (w != net::Reactor::Wake::kReady) wrong++;
                char b[8];
                if (::recv(p.a, b, sizeof b, MSG_DONTWAIT) != 1) wrong++;
                called++;
              })) {
            failures++;
            return;
          }
          if (called.load() != 0 || ::send(p.b, "x", 1, 0) != 1 || !WaitSoon(called, 1) || wrong.load() != 0) {
            failures++;
            return;
          }
        }
        // Room on the descriptor whose bytes watch just fired.
        std::atomic<int> room{0};
        if (!r.Watch(
                p.a, core::Time(), [&](net::Reactor::Wake) { room++; }, true) ||
            !WaitSoon(room, 1)) {
          failures++;
          return;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Nothing is left watched: a late call would find its frame gone.
  core::SleepFor(20 * core::Millisecond);
}

}  // namespace

namespace {

// The reactor's thread makes nothing while it hands out calls: a process out of memory keeps
// its loop, and every watch that comes due is called, though several at once give back more
// of what they held than the loop kept room for before.
TEST(Reactor, ItsThreadGoesOnWhileNoAllocationSucceeds) {
  auto* r = new net::Reactor(1);  // never freed, as the process's own: a thread may outlive a test
  std::atomic<pid_t> loop{0};
  ASSERT_TRUE(r->Soon(-1, [&](net::Reactor::Wake) { loop = ::gettid(); }));
  for (int i = 0; i < 500 && loop.load() == 0; i++) core::SleepFor(10 * core::Millisecond);
  ASSERT_NE(loop.load(), 0);
  FailingThread failing(loop.load());
  constexpr int kAtOnce = 8;
  std::atomic<int> due{0};
  const core::Time at = core::Now().Add(20 * core::Millisecond);
  for (int i = 0; i < kAtOnce; i++) ASSERT_TRUE(r->Watch(-1, at, [&](net::Reactor::Wake) { due++; }));
  Pair p;
  ASSERT_GE(p.a, 0);
  std::atomic<int> bytes{0};
  EXPECT_TRUE(WaitFor(due, kAtOnce));
  ASSERT_TRUE(r->Watch(p.a, core::Time(), [&](net::Reactor::Wake) { bytes++; }));
  ASSERT_EQ(::send(p.b, "x", 1, 0), 1);
  EXPECT_TRUE(WaitFor(bytes, 1));
}

// Whichever of its allocations fails, a watch is not made and nothing of it stays: the
// descriptor's direction is free for the next watch, which is called, and the one on its
// other direction goes on. Each try has a reactor of its own, which has made nothing yet that
// the watch could reuse in place of the allocation that fails.
TEST(Reactor, AWatchThatRunsOutOfMemoryLeavesNothing) {
  for (bool other_first : {false, true}) {
    SCOPED_TRACE(other_first ? "a watch for room stands" : "the descriptor's first watch");
    bool made = false;
    for (int n = 0; n < 16 && !made; n++) {
      SCOPED_TRACE(n);
      auto* r = new net::Reactor(1);  // never freed, as the process's own
      Pair p;
      ASSERT_GE(p.a, 0);
      p.FillA();
      std::atomic<int> room{0}, stray{0}, bytes{0};
      if (other_first) {
        ASSERT_TRUE(r->Watch(
            p.a, core::Time(), [&](net::Reactor::Wake) { room++; }, true));
      }
      const size_t before = r->Watching();
      bool threw = false;
      g_allocations_left = n;
      try {
        made = r->Watch(p.a, core::Now().Add(60 * core::Minute), [&](net::Reactor::Wake) { stray++; });
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      g_allocations_left = -1;
      if (threw) {
        EXPECT_EQ(r->Watching(), before);
      } else {
        ASSERT_TRUE(made);
        ASSERT_TRUE(r->Unwatch(p.a));
      }
      ASSERT_TRUE(r->Watch(p.a, core::Time(), [&](net::Reactor::Wake) { bytes++; }));
      ASSERT_EQ(::send(p.b, "x", 1, 0), 1);
      EXPECT_TRUE(WaitFor(bytes, 1));
      EXPECT_EQ(stray.load(), 0);
      if (other_first) {
        p.DrainB();
        EXPECT_TRUE(WaitFor(room, 1));
      }
    }
    EXPECT_TRUE(made);
  }
}

}  // namespace
