#pragma once
// Image decoding, resizing and encoding over libvips.
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/core.h"

namespace image {

struct Limits {
  int64_t max_pixels = 100'000'000;  // refuse larger images before decoding them
};

struct Size {
  int width = 0, height = 0;
};

// The size of an encoded image (JPEG, PNG, GIF, BMP, TIFF, WebP) from its header only.
// autorotate: as shown upright by its EXIF orientation.
core::Result<Size> Probe(std::string_view encoded, bool autorotate = false);

// Resizes to exactly width x height with the Lanczos filter of support 3 (the aspect
// ratio is not kept), optionally turning the image upright first, and encodes it.
enum class Format { kJPEG, kPNG };
struct ResizeOptions {
  int width = 0, height = 0;
  bool autorotate = false;
  Format format = Format::kJPEG;
  int jpeg_quality = 70;
  Limits limits;
};
core::Result<std::string> Resize(std::string_view encoded, const ResizeOptions& opts);

}  // namespace image
