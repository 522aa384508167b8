#include "platform/image/image.h"

#include <vips/vips.h>

#include <mutex>

#include "platform/core/strings.h"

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

core::Result<ImagePtr> Header(std::string_view encoded, int64_t max_pixels) {
  Init();
  VipsImage* im = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", "access", VIPS_ACCESS_RANDOM, nullptr);
  if (!im) return VipsError("image: cannot decode");
  ImagePtr p(im);
  int64_t w = vips_image_get_width(im), h = vips_image_get_height(im);
  if (w <= 0 || h <= 0) return core::Errorf("image: empty image (%dx%d)", w, h);
  if (w * h > max_pixels) return core::Errorf("image: %dx%d pixels is more than the allowed %d", w, h, max_pixels);
  return p;
}

bool SwapsSides(VipsImage* im) {
  int orientation = 1;
  if (vips_image_get_typeof(im, VIPS_META_ORIENTATION)) vips_image_get_int(im, VIPS_META_ORIENTATION, &orientation);
  return orientation >= 5 && orientation <= 8;
}

}  // namespace

core::Result<Size> Probe(std::string_view encoded, bool autorotate) {
  ImagePtr im = TC_TRY(Header(encoded, INT64_MAX));
  Size s{vips_image_get_width(im.get()), vips_image_get_height(im.get())};
  if (autorotate && SwapsSides(im.get())) std::swap(s.width, s.height);
  return s;
}

core::Result<std::string> Resize(std::string_view encoded, const ResizeOptions& o) {
  if (o.width <= 0 || o.height <= 0) return core::Errorf("image: bad target size %dx%d", o.width, o.height);
  TC_TRY(Header(encoded, o.limits.max_pixels));
  // The thumbnail operation shrinks while decoding where the format allows it and then
  // resamples with Lanczos3; FORCE gives exactly the asked size.
  VipsImage* out = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(encoded.data()), encoded.size(), &out, o.width, "height", o.height,
                            "size", VIPS_SIZE_FORCE, "no_rotate", o.autorotate ? FALSE : TRUE, nullptr))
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
