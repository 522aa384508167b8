// The bitmap reader on arbitrary bytes: it decodes or refuses, within the pixel bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/image/bmp.h"
#include "platform/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)image::Sniff(in);
  auto header = image::bmp::ReadHeader(in);
  auto px = image::bmp::Decode(in, 1 << 20);
  if (px.ok()) {
    if (!header.ok()) __builtin_trap();
    size_t want = static_cast<size_t>(px->header.width) * px->header.height * (px->header.alpha ? 4 : 3);
    if (px->rgb.size() != want) __builtin_trap();
  }
  return 0;
}
