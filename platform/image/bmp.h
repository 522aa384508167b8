#pragma once
// Windows and OS/2 bitmaps, read by a decoder of our own: the image library reads them only
// through its catch-all loader, which would hand any content to whatever decoder claims it.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/core/core.h"

namespace image::bmp {

struct Header {
  int width = 0, height = 0;
  bool alpha = false;  // decodes to four bands, else three
};

// The header of a bitmap: uncompressed (1, 4, 8, 16, 24 or 32 bits a pixel), run-length
// coded (RLE8, RLE4) or with colour masks. Anything else, and any size or offset that does
// not fit the data, is an error.
core::Result<Header> ReadHeader(std::string_view data);

struct Pixels {
  Header header;
  std::vector<uint8_t> rgb;  // top row first, 3 or 4 bytes a pixel (red, green, blue[, alpha])
};

// The pixels of a bitmap of at most max_pixels pixels (refused before anything is allocated).
core::Result<Pixels> Decode(std::string_view data, int64_t max_pixels);

}  // namespace image::bmp
