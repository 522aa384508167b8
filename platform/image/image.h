#pragma once
// Image decoding, resizing and encoding over libvips. Five formats are read, each by its own
// loader chosen from the leading bytes: JPEG, PNG, GIF, BMP and TIFF. Nothing else (PDF, SVG,
// WebP, ...) reaches a decoder, whatever the library could read.
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/core.h"

namespace image {

struct Limits {
  int64_t max_pixels = 100'000'000;  // refuse larger images (read or made) before decoding them
};

struct Size {
  int width = 0, height = 0;
};

enum class Source { kJPEG, kPNG, kGIF, kBMP, kTIFF };
// The format of an encoded image by its leading bytes; any other content is an error.
core::Result<Source> Sniff(std::string_view encoded);

// The size of an encoded image from its header only.
// autorotate: as shown upright by its EXIF orientation.
core::Result<Size> Probe(std::string_view encoded, bool autorotate = false);

// Resizes to exactly width x height with the Lanczos filter of support 3 (the aspect
// ratio is not kept), optionally turning the image upright first, and encodes it. Both the
// source and the result are held to limits.max_pixels.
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
