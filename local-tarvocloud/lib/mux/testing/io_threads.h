#pragma once
// Test support: the run fails when a test made a blocking stream or session call on an I/O
// thread, and names the tests that did. Included by test files only.
#include <gtest/gtest.h>

#include <cstdio>

#include "local-tarvocloud/lib/mux/conn.h"

namespace local_tarvocloud::lib::mux::testsupport {

class NoBlockingOnIoThreads : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_EQ(BlockingCallsOnIoThreads(), 0u) << "blocking stream or session calls were made on I/O threads";
  }
};

class BlockingCallsPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { before_ = BlockingCallsOnIoThreads(); }
  void OnTestEnd(const ::testing::TestInfo& t) override {
    if (uint64_t now = BlockingCallsOnIoThreads(); now != before_)
      std::fprintf(stderr, "%s.%s: %llu blocking calls on I/O threads\n", t.test_suite_name(), t.name(),
                   static_cast<unsigned long long>(now - before_));
  }

 private:
  uint64_t before_ = 0;
};

inline const bool kNoBlockingOnIoThreads = [] {
  ::testing::AddGlobalTestEnvironment(new NoBlockingOnIoThreads);
  ::testing::UnitTest::GetInstance()->listeners().Append(new BlockingCallsPerTest);
  return true;
}();

}  // namespace local_tarvocloud::lib::mux::testsupport
