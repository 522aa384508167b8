#include "platform/core/panic.h"

#include <execinfo.h>

namespace core {
void Panic(const std::string& what) {
  PanicError e(what);
  e.frames.resize(64);
  int n = backtrace(e.frames.data(), static_cast<int>(e.frames.size()));
  // Drop this frame so the first one is the caller's.
  e.frames.erase(e.frames.begin());
  e.frames.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  throw e;
}
}  // namespace core
