#pragma once
// Call stacks with source file, line and function, for panic reports.
#include <cstdint>
#include <string>
#include <vector>

namespace stack {

struct Frame {
  uintptr_t pc = 0;
  std::string file;  // "" when unknown
  int line = 0;
  std::string function;  // demangled, without parameters; "" when unknown
};

// Return addresses of the calling thread's stack, innermost first, after skipping
// `skip` frames above the caller.
std::vector<void*> Callers(int skip = 0, int max = 64);
// One frame per address (inlined calls add frames of their own).
std::vector<Frame> Symbolize(const std::vector<void*>& pcs);

}  // namespace stack
