/*
 * Pins down what callers of the memoizer may rely on: how long values and errors are kept, that
 * concurrent callers share one load, that a delete outranks a load in flight, and what eviction
 * removes. Most tests count loader runs or delete callbacks next to the outcomes returned. The
 * lifetime tests move a clock by hand and need no real waiting; the two threaded ones order their
 * steps with latches.
 */
#include "local-tarvocloud/util/memoize/memoize.h"

#include <gtest/gtest.h>

#include <latch>

namespace m = local_tarvocloud::util::memoize;

namespace {

// Time stands still until Advance is called; Sleep returns true at once and does not move it. The
// memoizer reads this same object, so a test declares the clock first and it outlives the
// memoizer.
class FakeClock : public core::Clock {
 public:
  core::Time Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool Sleep(core::Duration d, std::stop_token) const override { return true; }
  void Advance(core::Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  core::Time now_ = core::Time::Unix(1600000000);
};

const core::Error kBackendDown = core::errors::New("backend down");

}  // namespace

TEST(Memoizer, ValueAndErrorLifetimes) {
  FakeClock clock;
  auto memo = m::NewMemoizer(60 * core::Second, 5 * core::Second, clock);
  int loads = 0;
  auto failing = [&] {
    loads++;
    return m::Outcome{{}, kBackendDown};
  };
  EXPECT_EQ(memo->Memoize("k", failing).err, kBackendDown);
  // Counted from the first load: 4 s is within the error's 5, so the loader does not run; at 6 s
  // the error is gone and the next call loads.
  clock.Advance(4 * core::Second);
  EXPECT_EQ(memo->Memoize("k", failing).err, kBackendDown);  // cached error
  EXPECT_EQ(loads, 1);
  clock.Advance(2 * core::Second);
  auto ok = memo->Memoize("k", [&] {
    loads++;
    return m::Outcome{std::string("v"), nullptr};
  });
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(std::any_cast<std::string>(ok.value), "v");
  // The value was stored at 6 s and lasts 60: at 65 s Get still finds it, at 67 s it returns an
  // outcome with neither value nor error.
  clock.Advance(59 * core::Second);
  EXPECT_EQ(std::any_cast<std::string>(memo->Get("k").value), "v");
  clock.Advance(2 * core::Second);
  auto expired = memo->Get("k");
  EXPECT_FALSE(expired.value.has_value());
  EXPECT_FALSE(expired.err);
}

TEST(Memoizer, ZeroLifetimesCacheNothing) {
  FakeClock clock;
  auto memo = m::NewMemoizer(core::Duration(), core::Duration(), clock);
  int loads = 0;
  for (int i = 0; i < 3; i++)
    memo->Memoize("k", [&] {
      loads++;
      return m::Outcome{1, i % 2 ? kBackendDown : core::Error()};
    });
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(memo->Size(), 0u);
}

TEST(Memoizer, ValueWithErrorIsKeptTogether) {
  FakeClock clock;
  auto memo = m::NewMemoizer(60 * core::Second, 5 * core::Second, clock);
  memo->Memoize("k", [] { return m::Outcome{7, kBackendDown}; });
  auto got = memo->Memoize("k", [] { return m::Outcome{8, nullptr}; });
  EXPECT_EQ(std::any_cast<int>(got.value), 7);
  EXPECT_EQ(got.err, kBackendDown);

  // The outcome's own second governs here, not the 5 s for errors: kept at 0.5 s, gone at 1.5 s.
  auto ttl = memo->MemoizeWithTTL("t", [] { return m::OutcomeWithTTL{1, core::Second, kBackendDown}; });
  clock.Advance(core::Millisecond * 500);
  EXPECT_EQ(memo->Get("t").err, kBackendDown);
  clock.Advance(core::Second);
  EXPECT_FALSE(memo->Get("t").err);
}

TEST(Memoizer, SingleFlightUnderTenThreads) {
  auto memo = m::NewMemoizer(60 * core::Second, 5 * core::Second);
  std::atomic<int> loads{0};
  std::latch start(10);
  std::vector<int> got(10);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 10; i++) {
    threads.push_back(core::Spawn("caller", [&, i](std::stop_token) {
      start.arrive_and_wait();
      auto o = memo->Memoize("new-key", [&] {
        loads++;
        // Holds the load open so that the other callers arrive while it runs.
        core::SleepFor(50 * core::Millisecond);
        return m::Outcome{42, nullptr};
      });
      got[i] = std::any_cast<int>(o.value);
    }));
  }
  // Destroying the jthreads joins them, so each element of got is written before it is read.
  threads.clear();
  EXPECT_EQ(loads.load(), 1);
  for (int v : got) EXPECT_EQ(v, 42);
}

TEST(Memoizer, DeleteBeatsARunningLoad) {
  auto memo = m::NewMemoizer(60 * core::Second, 5 * core::Second);
  std::latch loading(1), deleted(1);
  auto t = core::Spawn("loader", [&](std::stop_token) {
    memo->Memoize("token", [&] {
      loading.count_down();
      // Delete has to return while the loader still waits here: the latch opens only after it.
      deleted.wait();
      return m::Outcome{std::string("revoked answer"), nullptr};
    });
  });
  loading.wait();
  memo->Delete("token");
  deleted.count_down();
  t.join();
  EXPECT_FALSE(memo->Get("token").value.has_value());
  int loads = 0;
  memo->Memoize("token", [&] {
    loads++;
    return m::Outcome{std::string("fresh"), nullptr};
  });
  EXPECT_EQ(loads, 1);
}

TEST(Memoizer, EvictsLeastRecentlyUsedAndCallsBack) {
  std::atomic<int> deleted{0};
  auto memo = m::NewMemoizerOnDelete(60 * core::Second, 5 * core::Second,
                                     [&](const std::any&, const core::Error&) { deleted++; });
  auto put = [&](int i) { memo->Memoize("k" + std::to_string(i), [i] { return m::Outcome{i, nullptr}; }); };
  for (int i = 0; i < 5000; i++) put(i);
  // Keep the first keys recent (every third read promotes).
  for (int i = 0; i < 100; i++)
    for (int r = 0; r < 3; r++) memo->Get("k" + std::to_string(i));
  // One key too many pushes out 500 of the 5000 entries: 4500 stay and the new one makes 4501.
  // With k0 to k99 promoted, the oldest are k100 to k599.
  put(5000);
  EXPECT_EQ(memo->Size(), 4501u);
  EXPECT_EQ(deleted.load(), 500);
  EXPECT_TRUE(memo->Get("k0").value.has_value());
  EXPECT_FALSE(memo->Get("k100").value.has_value());
  EXPECT_TRUE(memo->Get("k5000").value.has_value());
  memo->Delete("k0");
  EXPECT_EQ(deleted.load(), 501);
  // Clear empties the memoizer without calling back, unlike Delete: the count stays at 501.
  memo->Clear();
  EXPECT_EQ(deleted.load(), 501);
  EXPECT_EQ(memo->Size(), 0u);
}
