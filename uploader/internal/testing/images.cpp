/*
 * Writes an image as raw bytes into a string: a 54-byte little-endian header, then the pixel rows
 * from y = 0.
 */
#include "uploader/internal/testing/images.h"

#include <cstdint>

namespace uploader::internal::testsupport {

std::string Bitmap(int w, int h) {
  // A row is padded to a multiple of four bytes: w = 3 gives (9 + 3) / 4 * 4 = 12.
  const uint32_t row = (static_cast<uint32_t>(w) * 3 + 3) / 4 * 4, data = row * static_cast<uint32_t>(h);
  std::string b;
  auto u16 = [&](uint32_t v) { b.push_back(static_cast<char>(v)), b.push_back(static_cast<char>(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  b += "BM";
  u32(54 + data), u32(0), u32(54);
  u32(40), u32(static_cast<uint32_t>(w)), u32(static_cast<uint32_t>(h)), u16(1), u16(24), u32(0), u32(data);
  u32(2835), u32(2835), u32(0), u32(0);
  // The added bytes are zero, so the padding needs no loop.
  b.resize(54 + data);
  for (int y = 0; y < h; ++y) {
    char* px = b.data() + 54 + static_cast<size_t>(y) * row;
    for (int x = 0; x < w; ++x)
      px[3 * x] = static_cast<char>(x), px[3 * x + 1] = static_cast<char>(y), px[3 * x + 2] = static_cast<char>(x ^ y);
  }
  return b;
}

}  // namespace uploader::internal::testsupport
