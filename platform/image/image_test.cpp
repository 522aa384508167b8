#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

namespace image {
namespace {

// A w x h RGB gradient encoded by libvips in the given format (".jpg", ".png", ...).
std::string Make(int w, int h, const char* suffix, int orientation = 0) {
  (void)Probe("", false);  // initialises libvips through the library under test
  VipsImage *x = nullptr, *rgb = nullptr;
  vips_xyz(&x, w, h, nullptr);
  VipsImage* bands[3];
  vips_extract_band(x, &bands[0], 0, nullptr);
  vips_extract_band(x, &bands[1], 1, nullptr);
  vips_linear1(bands[0], &bands[2], 0.5, 10, nullptr);
  vips_bandjoin(bands, &rgb, 3, nullptr);
  VipsImage* u8 = nullptr;
  vips_cast_uchar(rgb, &u8, nullptr);
  if (orientation) vips_image_set_int(u8, VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  size_t len = 0;
  int rc = std::string(suffix) == ".bmp" ? vips_magicksave_buffer(u8, &buf, &len, "format", "bmp", nullptr)
                                         : vips_image_write_to_buffer(u8, suffix, &buf, &len, nullptr);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  for (auto* p : {x, rgb, u8, bands[0], bands[1], bands[2]}) g_object_unref(p);
  return out;
}

TEST(Resize, ExactSizeFromEveryFormat) {
  for (const char* fmt : {".jpg", ".png", ".gif", ".tif", ".bmp"}) {
    SCOPED_TRACE(fmt);
    std::string in = Make(1000, 500, fmt);
    auto out = Resize(in, {.width = 400, .height = 300});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    auto s = Probe(*out);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->width, 400);
    EXPECT_EQ(s->height, 300);
    EXPECT_EQ(out->substr(0, 2), "\xFF\xD8");  // JPEG
  }
}

TEST(Resize, OrientationOnlyWhenAsked) {
  std::string in = Make(1000, 500, ".jpg", 6);
  EXPECT_EQ(Probe(in, true)->width, 500);
  EXPECT_EQ(Probe(in, false)->width, 1000);
  auto png = Resize(in, {.width = 100, .height = 200, .autorotate = true, .format = Format::kPNG});
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(Probe(*png)->height, 200);
}

TEST(Resize, RefusesBadInput) {
  EXPECT_FALSE(Resize("not an image", {.width = 10, .height = 10}).ok());
  std::string in = Make(100, 100, ".png");
  EXPECT_FALSE(Resize(in, {.width = 0, .height = 10}).ok());
  auto big = Resize(in, {.width = 10, .height = 10, .limits = {.max_pixels = 9999}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "image: 100x100 pixels is more than the allowed 9999");
}

}  // namespace
}  // namespace image
