#include "platform/core/block_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Blocks taken (or made, when none is kept) on one thread and let go on another, as a loop
// makes streams a handler's thread lets go: how many had to be made for n.
template <class Cache>
int64_t MadeFor(int64_t n) {
  constexpr size_t kSize = 96;
  constexpr size_t kInFlight = 8;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<void*> passed;
  bool ended = false;
  int64_t made = 0;
  std::thread letter([&] {
    for (;;) {
      void* p;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !passed.empty() || ended; });
        if (passed.empty()) return;
        p = passed.front();
        passed.pop_front();
      }
      cv.notify_all();
      if (!Cache::Put(p, kSize)) ::operator delete(p);
    }
  });
  for (int64_t i = 0; i < n; i++) {
    void* p = Cache::Take(kSize);
    if (!p) {
      made++;
      p = ::operator new(kSize);
    }
    std::unique_lock l(mu);
    cv.wait(l, [&] { return passed.size() < kInFlight; });
    passed.push_back(p);
    cv.notify_all();
  }
  {
    std::lock_guard l(mu);
    ended = true;
  }
  cv.notify_all();
  letter.join();
  return made;
}

TEST(BlockCache, BlocksLetGoOnAnotherThreadComeBackThroughTheDepot) {
  // However the two threads interleave, blocks are made only while the depot and both caches
  // together hold fewer than are passing between them.
  constexpr int64_t kBlocks = 20000;
  const int64_t made = MadeFor<core::BlockCache<struct depotTag, 16, 64>>(kBlocks);
  RecordProperty("made", std::to_string(made));
  EXPECT_LT(made, 200) << "of " << kBlocks << " blocks passed from one thread to another";
}

TEST(BlockCache, WithoutADepotAThreadKeepsOnlyWhatItLetsGo) {
  // Nothing comes back to the thread that takes: each of its blocks is made.
  constexpr int64_t kBlocks = 2000;
  EXPECT_EQ((MadeFor<core::BlockCache<struct noDepotTag, 16>>(kBlocks)), kBlocks);
}

TEST(BlockCache, ADepotKeepsBlocksOfTheSizeFirstKeptOnly) {
  using C = core::BlockCache<struct sizeTag, 2, 8>;
  void* kept[3];
  std::thread([&] {
    for (auto& p : kept) {
      p = ::operator new(64);
      ASSERT_TRUE(C::Put(p, 64));  // the third goes to the depot with one of the first two
    }
    void* other = ::operator new(32);
    EXPECT_FALSE(C::Put(other, 32));
    ::operator delete(other);
  }).join();
  // The thread ended: the blocks its cache kept went back to the allocator, the depot's stay.
  std::thread([&] {
    EXPECT_EQ(C::Take(32), nullptr);
    void* p = C::Take(64);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p == kept[0] || p == kept[1] || p == kept[2]);
    ::operator delete(p);
  }).join();
}

}  // namespace
