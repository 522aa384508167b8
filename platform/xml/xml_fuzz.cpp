#include <cstddef>
#include <cstdint>

#include "platform/xml/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = xml::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (doc.ok()) {
    std::string once = xml::Write(*doc);
    // What we write must read back to the same bytes.
    auto again = xml::Parse(once);
    if (!again.ok() || xml::Write(*again) != once) __builtin_trap();
  }
  return 0;
}
