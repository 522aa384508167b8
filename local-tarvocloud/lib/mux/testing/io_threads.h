#pragma once
// Test support: a blocking stream, session or connection call made on an I/O thread ends
// the run at once, naming the call and the test (before it can wait, so a loop that would
// wait for itself fails instead of hanging). Included by test files only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "local-tarvocloud/lib/mux/conn.h"

namespace local_tarvocloud::lib::mux::testsupport {

inline void FailBlockingCallOnIoThread(const char* what) {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "%s%s%s: blocking call on an I/O thread: %s\n", t ? t->test_suite_name() : "", t ? "." : "",
               t ? t->name() : "(no test)", what);
  std::fflush(stderr);
  std::abort();
}

class NoBlockingOnIoThreads : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_EQ(BlockingCallsOnIoThreads(), 0u) << "blocking stream or session calls were made on I/O threads";
  }
};

inline const bool kNoBlockingOnIoThreads = [] {
  OnBlockingCallOnIoThread(FailBlockingCallOnIoThread);
  ::testing::AddGlobalTestEnvironment(new NoBlockingOnIoThreads);
  return true;
}();

}  // namespace local_tarvocloud::lib::mux::testsupport
