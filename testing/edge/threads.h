#pragma once
// A process that can start no thread, as one that has run out of them: its address space is
// held to what it maps now, and a thread's stack is new memory. For a child of its own (a
// death test), since every thread of the process is bound by it.
#include <gtest/gtest.h>

#include <cstdlib>

namespace tctest::edge {

class NoThreads {
 public:
  // Sets the limit, measured again until a probe thread fails to start (the mapping can
  // shrink between its measure and the limit).
  NoThreads();
  ~NoThreads() { (void)Release(); }
  NoThreads(const NoThreads&) = delete;
  NoThreads& operator=(const NoThreads&) = delete;
  // No thread could start once the limit was set.
  bool ok() const { return ok_; }
  // The address space as it was; false when it could not be given back.
  bool Release();

 private:
  bool ok_ = false, set_ = false;
  unsigned long old_cur_ = 0, old_max_ = 0;
};

// Runs child, which sets NoThreads and checks what it serves, in a child process that must exit
// 0. The child starts afresh, with no stack of an ended thread kept for the next one (that would
// need no new memory). Skipped under the sanitizers, which reserve the address space it limits.
inline void ExpectCleanExitWithoutThreads(void (*child)()) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve the address space this test limits";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0", 1);
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace tctest::edge
