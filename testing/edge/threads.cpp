#include "testing/edge/threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace tctest::edge {

namespace {

long long MappedBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0;
  if (f) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<long long>(pages) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

NoThreads::NoThreads() {
  rlimit old{};
  if (::getrlimit(RLIMIT_AS, &old) != 0) return;
  old_cur_ = old.rlim_cur;
  old_max_ = old.rlim_max;
  for (int i = 0; i < 5 && !ok_; i++) {
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(MappedBytes() + (1 << 20));
    if (::setrlimit(RLIMIT_AS, &tight) != 0) return;
    set_ = true;
    pthread_t probe;
    if (::pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
      ok_ = true;
    else
      ::pthread_join(probe, nullptr);
  }
}

bool NoThreads::Release() {
  if (!set_) return true;
  rlimit old{};
  old.rlim_cur = static_cast<rlim_t>(old_cur_);
  old.rlim_max = static_cast<rlim_t>(old_max_);
  if (::setrlimit(RLIMIT_AS, &old) != 0) return false;
  set_ = false;
  return true;
}

}  // namespace tctest::edge
