// Strands and connections placed on a given strand's loop.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/lib/mux/mux.h"
#include "platform/net/net.h"

// Asio's operation blocks come from aligned_alloc; those the counting thread asks for are
// counted.
namespace {
thread_local bool t_count_blocks = false;
thread_local int64_t t_blocks = 0;
}  // namespace
extern "C" void* aligned_alloc(size_t align, size_t n) noexcept {
  if (t_count_blocks) t_blocks++;
  return memalign(align, n);
}

namespace local_tarvocloud::lib::mux {
namespace {

std::thread::id ThreadOf(Strand& s) {
  std::promise<std::thread::id> p;
  s.Post([&p] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

TEST(Placement, AStrandBesideAnotherRunsOnItsThread) {
  std::set<std::thread::id> loops;
  std::vector<std::unique_ptr<Strand>> keep;
  for (int i = 0; i < 16; i++) {
    SCOPED_TRACE(i);
    auto near = NewStrand();
    auto beside = NewStrandBeside(*near);
    auto t = ThreadOf(*near);
    loops.insert(t);
    EXPECT_EQ(ThreadOf(*beside), t);
    // Two strands all the same: one never runs inside the other's job.
    std::promise<bool> inside;
    near->Post([&] { inside.set_value(beside->InThisThread()); });
    EXPECT_FALSE(inside.get_future().get());
    keep.push_back(std::move(near));
    keep.push_back(std::move(beside));
  }
  // New strands spread over the loops, so the checks above tell beside from anywhere.
  EXPECT_GT(loops.size(), 1u);
}

TEST(Placement, AConnectionDialledBesideAStrandCompletesOnItsThread) {
  auto l = *ListenTCP("127.0.0.1:0");
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    auto near = NewStrand();
    auto want = ThreadOf(*near);
    auto c = DialTCPBeside(*near, l->Addr(), 5 * core::Second);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto peer = accepted.get();
    ASSERT_TRUE(peer.ok());
    accepted = std::async(std::launch::async, [&] { return l->Accept(); });
    EXPECT_EQ(ThreadOf((*c)->strand()), want);
    // A read's completion, and so every hand-off from it to near, stays on that thread.
    char buf[4];
    std::promise<std::pair<std::thread::id, size_t>> read;
    (*c)->strand().Post([&] {
      (*c)->ReadSome(buf, sizeof buf, [&](core::Error e, size_t n) {
        EXPECT_FALSE(e);
        read.set_value({std::this_thread::get_id(), n});
      });
    });
    ASSERT_FALSE(WriteAll(**peer, "ping", 5 * core::Second));
    auto [thread, n] = read.get_future().get();
    EXPECT_EQ(thread, want);
    EXPECT_EQ(std::string(buf, n), std::string("ping").substr(0, n));
    CloseConn(**c);
    CloseConn(**peer);
  }
  (void)l->Close();
  (void)accepted.get();
  // Failures read as DialTCP's.
  auto near = NewStrand();
  auto bad = DialTCPBeside(*near, "no-such-host.invalid:80", 5 * core::Second);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("dial tcp no-such-host.invalid:80"), std::string::npos) << bad.error().Message();
}

// How many of n new strands run on thread t.
int LandOn(std::thread::id t, int n) {
  int on = 0;
  for (int i = 0; i < n; i++) {
    auto s = NewStrand();
    on += ThreadOf(*s) == t;
  }
  return on;
}

TEST(Placement, NewStrandsKeepOffALoopThatCarriesSessions) {
  auto a = NewStrand();
  auto t = ThreadOf(*a);
  std::vector<std::unique_ptr<LoopHold>> holds;
  // More than any other loop can hold here, whatever else this process runs.
  for (int i = 0; i < 1000; i++) holds.push_back(HoldLoop(*a));
  EXPECT_EQ(LandOn(t, 32), 0);
  holds.clear();
  EXPECT_GT(LandOn(t, 32), 0);
}

// A loop whose thread is kept busy (a connection in full flow, say) gets no new strands
// while others idle, and gets them again once it has been quiet for a while.
TEST(Placement, NewStrandsKeepOffABusyLoop) {
  std::set<std::thread::id> loops;
  for (int i = 0; i < 64; i++) {
    auto s = NewStrand();
    loops.insert(ThreadOf(*s));
  }
  ASSERT_GT(loops.size(), 1u);
  // As many as there are loops: in turn, one of them would land on each.
  const int n = static_cast<int>(loops.size());
  auto a = NewStrand();
  auto t = ThreadOf(*a);
  // Busy is the CPU time the loop's thread got in the last sample (20 ms or more). On a
  // machine other work keeps loaded the spinning thread may be kept off its core for much
  // of one; such a round tells nothing, so it goes again, and only rounds in which the
  // spinner was never off its core for more than 5 ms count.
  constexpr auto kMaxGap = std::chrono::milliseconds(5);
  int counted = 0;
  for (int round = 0; round < 10 && counted < 2; round++) {
    std::atomic<bool> stop{false}, started{false};
    std::chrono::steady_clock::duration gap{};
    std::promise<void> spun;
    a->Post([&] {
      // Ends by itself, so a strand wrongly placed here only waits, never hangs the test.
      auto last = std::chrono::steady_clock::now(), end = last + std::chrono::seconds(2);
      started = true;
      while (!stop.load() && last < end) {
        auto now = std::chrono::steady_clock::now();
        gap = std::max(gap, now - last);
        last = now;
      }
      spun.set_value();
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int landed = LandOn(t, n);
    stop = true;
    spun.get_future().wait();
    auto gap_ms = std::chrono::duration<double, std::milli>(gap).count();
    RecordProperty("gap_ms_" + std::to_string(round), std::to_string(gap_ms));
    if (gap > kMaxGap) continue;
    counted++;
    EXPECT_EQ(landed, 0) << "the spinning loop was off its core " << gap_ms << " ms at most";
  }
  if (counted == 0) GTEST_SKIP() << "the spinning loop was kept off its core for long in every round";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(LandOn(t, 32), 0);
}

// The loops left share new strands evenly: none takes the turn of the one kept off.
TEST(Placement, TheFreerLoopsShareNewStrandsEvenly) {
  std::set<std::thread::id> all;
  for (int i = 0; i < 64; i++) {
    auto s = NewStrand();
    all.insert(ThreadOf(*s));
  }
  ASSERT_GT(all.size(), 2u);
  auto a = NewStrand();
  auto held = ThreadOf(*a);
  std::vector<std::unique_ptr<LoopHold>> holds;
  for (int i = 0; i < 1000; i++) holds.push_back(HoldLoop(*a));
  std::map<std::thread::id, int> landed;
  const int rounds = 10;
  for (size_t i = 0; i < rounds * (all.size() - 1); i++) {
    auto s = NewStrand();
    landed[ThreadOf(*s)]++;
  }
  EXPECT_EQ(landed.count(held), 0u);
  EXPECT_EQ(landed.size(), all.size() - 1);
  for (auto& [t, n] : landed) EXPECT_NEAR(n, rounds, 1);
}

TEST(Placement, ASessionHoldsItsLoopUntilItEnds) {
  auto [mine, theirs] = Pipe();
  auto t = ThreadOf(mine->strand());
  auto session = Client(std::move(mine));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(LandOn(t, 32), 0);
  (*session)->Close();
  ASSERT_TRUE((*session)->WaitClosed(5 * core::Second));
  EXPECT_GT(LandOn(t, 32), 0);
}

// A job posted from another thread to an idle strand takes no block of its own: a session's
// loop hands every read of a stream to the reader's strand on another loop, and what the
// poster's thread allocates there the strand's thread frees, so no thread cache ever gave it
// back (two blocks a post, the job's and the strand's scheduling).
TEST(Placement, AJobPostedFromAnotherThreadAllocatesNothing) {
  struct Counted : Strand::Job {
    std::atomic<int> runs{0};
    void Run() override {
      runs.fetch_add(1, std::memory_order_release);
      runs.notify_all();
    }
  };
  static Counted job;
  auto s = NewStrand();
  auto post_and_wait = [&] {
    int before = job.runs.load(std::memory_order_acquire);
    t_count_blocks = true;
    s->PostJob(job);
    t_count_blocks = false;
    while (job.runs.load(std::memory_order_acquire) == before) job.runs.wait(before);
  };
  post_and_wait();
  t_blocks = 0;
  constexpr int kPosts = 1000;
  // Each post finds the strand idle (the last job has run), so each schedules it anew.
  for (int i = 0; i < kPosts; i++) post_and_wait();
  EXPECT_LT(t_blocks, kPosts / 10) << t_blocks << " blocks for " << kPosts << " posts";
}

}  // namespace
}  // namespace local_tarvocloud::lib::mux
