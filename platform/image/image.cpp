#include "platform/image/image.h"

#include <vips/vips.h>

#include <mutex>
#include <vector>

#include "platform/core/strings.h"
#include "platform/image/bmp.h"

namespace image {

namespace {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tarvo")) vips_error_exit("libvips start");
    vips_cache_set_max(0);    // every image is new; caching only costs memory
    vips_concurrency_set(1);  // one request, one thread: the server already runs requests in parallel
  });
}

core::Error VipsError(std::string_view what) {
  std::string msg(core::strings::TrimRight(vips_error_buffer(), "\n"));
  vips_error_clear();
  return core::Errorf("%s: %s", what, msg);
}

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

// An opened image and what it reads from: the library reads a buffer in place, and a decoded
// bitmap's pixels live here as long as the image does.
struct Loaded {
  std::vector<uint8_t> pixels;  // declared first: outlives the image
  ImagePtr image;
};

core::Error CheckSize(int64_t w, int64_t h, int64_t max_pixels) {
  if (w <= 0 || h <= 0) return core::Errorf("image: empty image (%dx%d)", w, h);
  if (w * h > max_pixels) return core::Errorf("image: %dx%d pixels is more than the allowed %d", w, h, max_pixels);
  return nullptr;
}

// The named loader of a format other than BMP, which reads only the header here; shrink is
// the JPEG decoder's own reduction.
core::Result<Loaded> Open(std::string_view encoded, Source src, int shrink = 1) {
  Init();
  void* buf = const_cast<char*>(encoded.data());
  size_t len = encoded.size();
  VipsImage* im = nullptr;
  int rc = -1;
  switch (src) {
    case Source::kJPEG:
      rc = vips_jpegload_buffer(buf, len, &im, "shrink", shrink, nullptr);
      break;
    case Source::kPNG:
      rc = vips_pngload_buffer(buf, len, &im, nullptr);
      break;
    case Source::kGIF:
      rc = vips_gifload_buffer(buf, len, &im, nullptr);
      break;
    case Source::kTIFF:
      rc = vips_tiffload_buffer(buf, len, &im, nullptr);
      break;
    case Source::kBMP:
      return core::errors::New("image: bitmaps are decoded whole");
  }
  if (rc || !im) return VipsError("image: cannot decode");
  Loaded l;
  l.image.reset(im);
  return l;
}

// A bitmap decoded by our own reader, as an image of the library.
core::Result<Loaded> OpenBMP(std::string_view encoded, int64_t max_pixels) {
  Init();
  bmp::Pixels px = TC_TRY(bmp::Decode(encoded, max_pixels));
  Loaded l;
  l.pixels = std::move(px.rgb);
  int bands = px.header.alpha ? 4 : 3;
  VipsImage* raw = vips_image_new_from_memory(l.pixels.data(), l.pixels.size(), px.header.width, px.header.height,
                                              bands, VIPS_FORMAT_UCHAR);
  if (!raw) return VipsError("image: cannot take the bitmap");
  ImagePtr raw_ptr(raw);
  VipsImage* im = nullptr;
  if (vips_copy(raw, &im, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr))
    return VipsError("image: cannot take the bitmap");
  l.image.reset(im);
  return l;
}

bool SwapsSides(VipsImage* im) {
  int orientation = 1;
  if (vips_image_get_typeof(im, VIPS_META_ORIENTATION)) vips_image_get_int(im, VIPS_META_ORIENTATION, &orientation);
  return orientation >= 5 && orientation <= 8;
}

// The largest reduction the JPEG decoder can make that still leaves at least the target.
int ShrinkOnLoad(int64_t w, int64_t h, int64_t tw, int64_t th) {
  for (int f : {8, 4, 2})
    if (w / f >= tw && h / f >= th) return f;
  return 1;
}

}  // namespace

core::Result<Source> Sniff(std::string_view d) {
  auto starts = [&](std::string_view magic) { return d.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return Source::kJPEG;
  if (starts("\x89PNG\r\n\x1A\n")) return Source::kPNG;
  if (starts("GIF87a") || starts("GIF89a")) return Source::kGIF;
  if (starts("BM")) return Source::kBMP;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
      starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4)))
    return Source::kTIFF;
  return core::errors::New("image: not a JPEG, PNG, GIF, BMP or TIFF image");
}

core::Result<Size> Probe(std::string_view encoded, bool autorotate) {
  Source src = TC_TRY(Sniff(encoded));
  if (src == Source::kBMP) {
    bmp::Header h = TC_TRY(bmp::ReadHeader(encoded));
    return Size{h.width, h.height};
  }
  Loaded l = TC_TRY(Open(encoded, src));
  VipsImage* im = l.image.get();
  Size s{vips_image_get_width(im), vips_image_get_height(im)};
  TC_CHECK(CheckSize(s.width, s.height, INT64_MAX));
  if (autorotate && SwapsSides(im)) std::swap(s.width, s.height);
  return s;
}

core::Result<std::string> Resize(std::string_view encoded, const ResizeOptions& o) {
  if (o.width <= 0 || o.height <= 0) return core::Errorf("image: bad target size %dx%d", o.width, o.height);
  const int64_t max = o.limits.max_pixels;
  if (int64_t{o.width} * o.height > max)
    return core::Errorf("image: a result of %dx%d pixels is more than the allowed %d", o.width, o.height, max);
  Source src = TC_TRY(Sniff(encoded));
  Loaded in;
  if (src == Source::kBMP) {
    in = TC_TRY(OpenBMP(encoded, max));
  } else {
    in = TC_TRY(Open(encoded, src));
    VipsImage* im = in.image.get();
    int64_t w = vips_image_get_width(im), h = vips_image_get_height(im);
    TC_CHECK(CheckSize(w, h, max));
    if (src == Source::kJPEG) {
      // The target in the stored orientation, which the decoder shrinks in.
      bool swap = o.autorotate && SwapsSides(im);
      int shrink = ShrinkOnLoad(w, h, swap ? o.height : o.width, swap ? o.width : o.height);
      if (shrink > 1) in = TC_TRY(Open(encoded, src, shrink));
    }
  }
  // Resampled with Lanczos3; FORCE gives exactly the asked size.
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(in.image.get(), &out, o.width, "height", o.height, "size", VIPS_SIZE_FORCE, "no_rotate",
                           o.autorotate ? FALSE : TRUE, nullptr))
    return VipsError("image: cannot resize");
  ImagePtr img(out);
  void* buf = nullptr;
  size_t len = 0;
  int rc;
  if (o.format == Format::kPNG) {
    rc = vips_pngsave_buffer(img.get(), &buf, &len, nullptr);
  } else {
    // JPEG has no alpha: flatten onto white first.
    if (vips_image_hasalpha(img.get())) {
      VipsImage* flat = nullptr;
      VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
      int frc = vips_flatten(img.get(), &flat, "background", white, nullptr);
      vips_area_unref(VIPS_AREA(white));
      if (frc) return VipsError("image: cannot flatten");
      img.reset(flat);
    }
    rc = vips_jpegsave_buffer(img.get(), &buf, &len, "Q", o.jpeg_quality, "strip", TRUE, nullptr);
  }
  if (rc) return VipsError("image: cannot encode");
  std::string result(static_cast<char*>(buf), len);
  g_free(buf);
  return result;
}

}  // namespace image
