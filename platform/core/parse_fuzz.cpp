// Duration and time parsing take outside input (settings, query parameters).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto d = core::Duration::Parse(s); d.ok()) (void)d->String();
  if (auto t = core::Time::ParseRFC3339(s); t.ok()) {
    auto back = core::Time::ParseRFC3339(t->FormatRFC3339Nano());
    if (!back.ok() || !back->Equal(*t)) __builtin_trap();
  }
  return 0;
}
