#pragma once
// Heap allocations made through the global operator new since the process started, on every
// thread that has not opted out: a test counts the allocations of the code it drives, not of
// its own client or site.
#include <cstdint>

namespace tctest::alloccount {

int64_t Allocations();
// The calling thread's allocations are not counted from now on (a test's own client or site).
void UncountThisThread();
// The calling thread's next allocation through operator new throws std::bad_alloc, as in a
// process out of memory; the ones after it succeed again. For a test's hook on a thread of the
// code it drives, just before the step whose allocation it fails.
void FailNextAllocationOnThisThread();

}  // namespace tctest::alloccount
