#include "platform/core/thread_owned.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_ended;  // written by the one thread under test, read after its join

template <int kId>
struct Kept {
  std::string name = "kept" + std::to_string(kId);
  ~Kept() { g_ended.push_back(name); }
};

constinit thread_local core::ThreadOwned<Kept<1>> t_first;
constinit thread_local core::ThreadOwned<Kept<2>> t_second;

// Each thread has its own, made at its first use and destroyed at the thread's end, the last
// one made first (a cache made later may hand what it keeps to one made before it).
TEST(ThreadOwned, EachThreadsOwnIsDestroyedAtItsEndLastMadeFirst) {
  g_ended.clear();
  t_first.Get().name = "main's";
  std::thread([] {
    EXPECT_EQ(t_first.Get().name, "kept1");
    t_first.Get().name = "first";
    t_second.Get().name = "second";
    EXPECT_EQ(&t_first.Get(), &t_first.Get());
  }).join();
  EXPECT_EQ(g_ended, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(t_first.Get().name, "main's");
  // A thread that never used them destroys none.
  g_ended.clear();
  std::thread([] {}).join();
  EXPECT_TRUE(g_ended.empty());
}

// One made while the thread's others are being destroyed is destroyed too.
struct MakesAnother {
  ~MakesAnother() { t_second.Get().name = "made at the end"; }
};
constinit thread_local core::ThreadOwned<MakesAnother> t_maker;

TEST(ThreadOwned, OneMadeAtTheThreadsEndIsDestroyedToo) {
  g_ended.clear();
  std::thread([] { (void)t_maker.Get(); }).join();
  EXPECT_EQ(g_ended, (std::vector<std::string>{"made at the end"}));
}

}  // namespace
