#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

#include <gtest/gtest.h>

#include <latch>

#include "testing/clock/fake_clock.h"

namespace tarvodata::internal::pkg::memoizer {
namespace {

using namespace std::chrono_literals;

TEST(LRUMemoizer, SingleFlightUnderTenThreads) {
  LRUMemoizer<int> m(300 * core::Second);
  std::atomic<int> calls{0};
  std::latch start(10);
  std::vector<std::jthread> threads;
  std::vector<int> got(10);
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[static_cast<size_t>(i)] = *m.Memoize("k", [&]() -> core::Result<int> {
        ++calls;
        std::this_thread::sleep_for(50ms);
        return 42;
      });
    });
  threads.clear();
  EXPECT_EQ(calls.load(), 1);
  for (int v : got) EXPECT_EQ(v, 42);
}

TEST(LRUMemoizer, FailuresAreCachedForTheLifetime) {
  testing_clock::FakeClock clock;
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
  clock.Advance(2 * core::Second);
  (void)m.Memoize("k", failing);
  EXPECT_EQ(calls, 2);
}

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
  for (int i = 0; i <= 5000; ++i) (void)m.Memoize("k" + std::to_string(i), [i]() -> core::Result<int> { return i; });
  for (int i = 0; i < 100 && m.Size() != 4501; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.Size(), 4501u);
  EXPECT_FALSE(m.Get("k0").has_value());
  EXPECT_FALSE(m.Get("k499").has_value());
  EXPECT_EQ(m.Get("k500").value_or(-1), 500);
  EXPECT_EQ(m.Get("k5000").value_or(-1), 5000);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::memoizer
