// Environment files and values come from operators; none of them may crash the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)config::ParseInt(s);
  (void)config::ParseDecimal(s);
  (void)config::ParseFloat(s);
  (void)config::ParseBool(s);
  (void)config::ParseList(s);
  (void)config::ParseISO8601Duration(s);
  (void)config::ParseISO8601DurationStrict(s);
  size_t n = 0;
  (void)config::ApplyEnvLines(s, [&](const std::string&, const std::string&) {
    ++n;
    return true;
  });
  return 0;
}
