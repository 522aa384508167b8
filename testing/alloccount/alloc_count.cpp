#include "testing/alloccount/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_allocs{0};
thread_local bool t_uncounted = false;
thread_local bool t_fail_next = false;

}  // namespace

// Not inlined: g++ at -O2 would inline the deletes into their callers, see free() on what the
// replaced new returned and call the pair mismatched.
__attribute__((noinline)) void* operator new(size_t n) {
  if (t_fail_next) [[unlikely]] {
    t_fail_next = false;
    throw std::bad_alloc();
  }
  if (!t_uncounted) g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tctest::alloccount {

int64_t Allocations() { return g_allocs.load(std::memory_order_relaxed); }
void UncountThisThread() { t_uncounted = true; }
void FailNextAllocationOnThisThread() { t_fail_next = true; }

}  // namespace tctest::alloccount
