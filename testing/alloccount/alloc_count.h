#pragma once
// Heap allocations made through the global operator new since the process started, on every
// thread that has not opted out: a test counts the allocations of the code it drives, not of
// its own client or site.
#include <cstdint>

namespace tctest::alloccount {

int64_t Allocations();
// The calling thread's allocations are not counted from now on (a test's own client or site).
void UncountThisThread();

}  // namespace tctest::alloccount
