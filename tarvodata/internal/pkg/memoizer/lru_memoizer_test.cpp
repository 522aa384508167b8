/*
 * Exercises the memoizer's promises: one loading per key, cached failures, expiry, pruning by
 * recency and release of waiters after a throw. Expiry tests drive a fake clock, while tests of
 * the recency list must wait for the maintenance thread, by Settle or by polling Size, since
 * listing and pruning run there after Memoize has returned. Thread tests use latches and flags to
 * bring about the overlap they need.
 */
#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

#include <gtest/gtest.h>

#include <latch>

#include "testing/clock/fake_clock.h"

namespace tarvodata::internal::pkg::memoizer {
namespace {

using namespace std::chrono_literals;

// The 50 ms loading keeps the key in flight while the other threads arrive. A thread that comes
// later finds the stored value, so the count is 1 either way.
TEST(LRUMemoizer, SingleFlightUnderTenThreads) {
  LRUMemoizer<int> m(300 * core::Second);
  std::atomic<int> calls{0};
  std::latch start(10);
  std::vector<std::jthread> threads;
  std::vector<int> got(10);
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element, so the vector needs no lock.
      got[static_cast<size_t>(i)] = *m.Memoize("k", [&]() -> core::Result<int> {
        ++calls;
        std::this_thread::sleep_for(50ms);
        return 42;
      });
    });
  // Destroying the jthreads joins them, which makes calls and got complete before they are read.
  threads.clear();
  EXPECT_EQ(calls.load(), 1);
  for (int v : got) EXPECT_EQ(v, 42);
}

TEST(LRUMemoizer, FailuresAreCachedForTheLifetime) {
  // The memoizer keeps a reference to the clock, so the clock is declared first and destroyed
  // last.
  tctest::clock::FakeClock clock;
  // With a single lifetime given, failures are kept as long as values.
  LRUMemoizer<int> m(300 * core::Second, clock);
  int calls = 0;
  auto failing = [&]() -> core::Result<int> {
    ++calls;
    return core::errors::New("back office down");
  };
  EXPECT_EQ(m.Memoize("k", failing).error().Message(), "back office down");
  EXPECT_EQ(m.Memoize("k", failing).error().Message(), "back office down");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(m.Get("k").has_value());  // an error entry has no value
  clock.Advance(299 * core::Second);
  (void)m.Memoize("k", failing);
  EXPECT_EQ(calls, 1);
  // The clock is now at 301 s, past the 300 s lifetime, so the entry is ignored and the loader
  // runs again.
  clock.Advance(2 * core::Second);
  (void)m.Memoize("k", failing);
  EXPECT_EQ(calls, 2);
}

// Load stores an outcome only for a lifetime above zero, and calls made one after another have no
// loading in flight to share.
TEST(LRUMemoizer, ZeroLifetimeCachesNothing) {
  LRUMemoizer<int> m(core::Duration(0));
  int calls = 0;
  for (int i = 0; i < 3; ++i) (void)m.Memoize("k", [&]() -> core::Result<int> { return ++calls; });
  EXPECT_EQ(calls, 3);
}

TEST(LRUMemoizer, DeleteAndGet) {
  LRUMemoizer<std::string> m(300 * core::Second);
  (void)m.Memoize("a", []() -> core::Result<std::string> { return std::string("x"); });
  EXPECT_EQ(m.Get("a").value_or(""), "x");
  m.Delete("a");
  EXPECT_FALSE(m.Get("a").has_value());
}

TEST(LRUMemoizer, PrunesTheLeastRecentlyUsed) {
  LRUMemoizer<int> m(300 * core::Second);
  // This makes 5001 entries, one over the default limit. Listing the last one prunes 500 from the
  // old end, k0 to k499, and leaves 4501.
  for (int i = 0; i <= 5000; ++i) (void)m.Memoize("k" + std::to_string(i), [i]() -> core::Result<int> { return i; });
  for (int i = 0; i < 100 && m.Size() != 4501; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.Size(), 4501u);
  EXPECT_FALSE(m.Get("k0").has_value());
  EXPECT_FALSE(m.Get("k499").has_value());
  EXPECT_EQ(m.Get("k500").value_or(-1), 500);
  EXPECT_EQ(m.Get("k5000").value_or(-1), 5000);
}

// Gives the short lambdas below the Result return type without spelling it out.
core::Result<int> Value(int v) { return v; }

// Fills the store with k0..k4999 and waits until they are listed.
void Fill(LRUMemoizer<int>& m) {
  // Exactly 5000 entries fit: pruning starts only when the size goes above the limit.
  for (int i = 0; i < 5000; ++i) (void)m.Memoize("k" + std::to_string(i), [i] { return Value(i); });
  m.Settle();
  ASSERT_EQ(m.Size(), 5000u);
}

TEST(LRUMemoizer, EveryThirdReadPromotes) {
  for (int reads : {2, 3}) {
    LRUMemoizer<int> m(300 * core::Second);
    Fill(m);
    // Only reads that find the entry count, so the loading in Fill adds none and the third Get is
    // the one that queues the promotion.
    for (int r = 0; r < reads; ++r) ASSERT_EQ(m.Get("k0").value_or(-1), 0);
    m.Settle();
    (void)m.Memoize("k5000", [] { return Value(5000); });
    m.Settle();
    EXPECT_EQ(m.Size(), 4501u);
    // Two reads leave k0 the least recently used; the third moves it to the front.
    EXPECT_EQ(m.Get("k0").has_value(), reads == 3) << reads;
    // The 500 victims are k0 to k499 after two reads and k1 to k500 after three, so k1 goes in
    // both cases and k501 stays in both.
    EXPECT_EQ(m.Get("k1").has_value(), false);
    EXPECT_EQ(m.Get("k500").has_value(), reads == 2) << reads;
    EXPECT_EQ(m.Get("k501").value_or(-1), 501);
  }
}

TEST(LRUMemoizer, QueuedPromotionOfARemovedEntryDoesNotListItAgain) {
  LRUMemoizer<int> m(300 * core::Second);
  Fill(m);
  // The third read queues a promotion; the delete right after must win.
  for (int r = 0; r < 3; ++r) (void)m.Get("k7");
  // When both land in one batch, the worker handles deletes first and marks the entry removed, and
  // the promotion then skips it. In separate batches the delete comes later and unlists it.
  m.Delete("k7");
  m.Settle();
  EXPECT_EQ(m.Size(), 4999u);
  // Replacing an entry keeps one listed entry for its key.
  tctest::clock::FakeClock clock;
  LRUMemoizer<int> e(core::Second, clock);
  (void)e.Memoize("x", [] { return Value(1); });
  for (int r = 0; r < 3; ++r) (void)e.Get("x");
  clock.Advance(2 * core::Second);
  // The expired entry is still in its bucket here. Load swaps the new one in and queues the old
  // one for removal from the list, so the size ends at 1.
  EXPECT_EQ(*e.Memoize("x", [] { return Value(2); }), 2);
  e.Settle();
  EXPECT_EQ(e.Size(), 1u);
}

TEST(LRUMemoizer, ValuesExpireAfterTheirLifetime) {
  tctest::clock::FakeClock clock;
  LRUMemoizer<int> m(300 * core::Second, clock);
  int calls = 0;
  auto load = [&] { return Value(++calls); };
  EXPECT_EQ(*m.Memoize("k", load), 1);
  clock.Advance(299 * core::Second);
  EXPECT_EQ(*m.Memoize("k", load), 1);
  EXPECT_EQ(m.Get("k").value_or(-1), 1);
  clock.Advance(2 * core::Second);
  // Get does not load, so calls is still 1 and the Memoize below returns 2.
  EXPECT_FALSE(m.Get("k").has_value());
  EXPECT_EQ(*m.Memoize("k", load), 2);
}

// If loadings of different keys were serialized, the first would wait at the latch for good and
// the test would hang rather than fail.
TEST(LRUMemoizer, DifferentKeysLoadInParallel) {
  LRUMemoizer<int> m(300 * core::Second);
  std::latch both(2);
  auto load = [&](int v) {
    return [&, v] {
      both.arrive_and_wait();  // returns only when the other key's loading runs too
      return Value(v);
    };
  };
  // The threads are declared after m and the latch, so they are joined before either is destroyed.
  std::jthread a([&] { EXPECT_EQ(*m.Memoize("a", load(1)), 1); });
  std::jthread b([&] { EXPECT_EQ(*m.Memoize("b", load(2)), 2); });
}

TEST(LRUMemoizer, AThrowingLoaderReleasesItsWaiters) {
  LRUMemoizer<int> m(300 * core::Second);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::jthread leader([&] {
    EXPECT_THROW((void)m.Memoize("k",
                                 [&]() -> core::Result<int> {
                                   entered = true;
                                   while (!release) std::this_thread::sleep_for(1ms);
                                   core::Panic("broken loader");
                                 }),
                 core::PanicError);
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  // The waiter's own loader would succeed, so a failed result shows that it shared the leader's
  // call.
  std::jthread waiter([&] { EXPECT_FALSE(m.Memoize("k", [] { return Value(1); }).ok()); });
  // Gives the waiter time to join the call in flight; if it came after the leader had finished, it
  // would load 1 itself.
  std::this_thread::sleep_for(20ms);
  release = true;
  leader.join();
  waiter.join();
  // Nothing was cached: the next call loads.
  EXPECT_EQ(*m.Memoize("k", [] { return Value(3); }), 3);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::memoizer
