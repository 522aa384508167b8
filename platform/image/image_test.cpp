/*
 * Tests probing and resizing through the public interface, and the bitmap reader directly. The
 * Resize tests mostly take their input from Make, which has libvips encode a gradient; the BMP
 * tests build files byte by byte with Bitmap::Make, so that each coding and each malformed field
 * can be set exactly. Expected refusals are mostly matched by their full message, which shows
 * which check refused the input and not just that one did.
 */
#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "platform/image/bmp.h"

namespace image {
namespace {

// A w x h RGB gradient encoded by libvips in the given format (".jpg", ".png", ...).
std::string Make(int w, int h, const char* suffix, int orientation = 0) {
  (void)Probe("", false);  // initialises libvips through the library under test
  VipsImage *x = nullptr, *rgb = nullptr;
  // Band 0 of this image holds each pixel's x and band 1 its y; a third band is derived from x to
  // make up RGB.
  vips_xyz(&x, w, h, nullptr);
  VipsImage* bands[3];
  vips_extract_band(x, &bands[0], 0, nullptr);
  vips_extract_band(x, &bands[1], 1, nullptr);
  vips_linear1(bands[0], &bands[2], 0.5, 10, nullptr);
  vips_bandjoin(bands, &rgb, 3, nullptr);
  VipsImage* u8 = nullptr;
  // The cast clips at 255, so in a wide image the gradient is flat beyond that column.
  vips_cast_uchar(rgb, &u8, nullptr);
  // With orientation 0 no tag is written, and the image counts as upright.
  if (orientation) vips_image_set_int(u8, VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  size_t len = 0;
  // The ImageMagick saver takes the format by name; the other formats are chosen by their suffix.
  int rc = std::string(suffix) == ".bmp" ? vips_magicksave_buffer(u8, &buf, &len, "format", "bmp", nullptr)
                                         : vips_image_write_to_buffer(u8, suffix, &buf, &len, nullptr);
  // EXPECT and not ASSERT, because ASSERT returns no value and cannot be used in a function that
  // returns a string.
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  // Each of these calls handed over a reference that this function owns, so all six are dropped
  // once the encoded bytes are copied.
  for (auto* p : {x, rgb, u8, bands[0], bands[1], bands[2]}) g_object_unref(p);
  return out;
}

TEST(Resize, ExactSizeFromEveryFormat) {
  for (const char* fmt : {".jpg", ".png", ".gif", ".tif", ".bmp"}) {
    SCOPED_TRACE(fmt);
    std::string in = Make(1000, 500, fmt);
    // The target changes the aspect ratio from 2:1 to 4:3, so a resize that kept the ratio would
    // fail here. For the JPEG input, halving on load would leave 250 rows, fewer than the 300
    // asked, so it is loaded at full size.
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
  // Orientation 6 is a quarter turn: stored as 1000 x 500, shown as 500 x 1000.
  std::string in = Make(1000, 500, ".jpg", 6);
  EXPECT_EQ(Probe(in, true)->width, 500);
  EXPECT_EQ(Probe(in, false)->width, 1000);
  // The target is given as seen upright, so Resize swaps it to 200 x 100 when it chooses the JPEG
  // reduction for the stored sides.
  auto png = Resize(in, {.width = 100, .height = 200, .autorotate = true, .format = Format::kPNG});
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Probed without autorotate, so the height is that of the stored pixels.
  EXPECT_EQ(Probe(*png)->height, 200);
}

TEST(Resize, RefusesBadInput) {
  EXPECT_FALSE(Resize("not an image", {.width = 10, .height = 10}).ok());
  std::string in = Make(100, 100, ".png");
  EXPECT_FALSE(Resize(in, {.width = 0, .height = 10}).ok());
  // The 10 x 10 result is within the bound, so it is the source of 10,000 pixels that is refused.
  auto big = Resize(in, {.width = 10, .height = 10, .limits = {.max_pixels = 9999}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "image: 100x100 pixels is more than the allowed 9999");
}

// Content of other formats never reaches a decoder, though the library could read it.
TEST(Resize, ReadsOnlyTheFiveFormats) {
  const std::string svg =
      "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
      "<rect width=\"64\" height=\"64\" fill=\"red\"/></svg>";
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 64 64]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  (void)Probe("");
  VipsImage* x = nullptr;
  ASSERT_EQ(vips_black(&x, 32, 32, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(vips_webpsave_buffer(x, &buf, &len, nullptr), 0) << vips_error_buffer();
  std::string webp(static_cast<char*>(buf), len);
  g_free(buf);
  // buf and len are used again here, which is why the first buffer is copied and freed before this
  // call.
  ASSERT_EQ(vips_image_write_to_buffer(x, ".pnm", &buf, &len, nullptr), 0) << vips_error_buffer();
  std::string pnm(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(x);
  struct Case {
    std::string name, data;
  };
  for (const Case& c : std::vector<Case>{{"svg", svg}, {"pdf", pdf}, {"webp", webp}, {"pnm", pnm}}) {
    auto size = Probe(c.data);
    ASSERT_FALSE(size.ok()) << c.name;
    // The exact text shows that Sniff refused the content; a failing loader would report "image:
    // cannot decode" instead.
    EXPECT_EQ(size.error().Message(), "image: not a JPEG, PNG, GIF, BMP or TIFF image") << c.name;
    auto out = Resize(c.data, {.width = 10, .height = 10});
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().Message(), "image: not a JPEG, PNG, GIF, BMP or TIFF image") << c.name;
  }
  // Each loader reads only its own format: a PNG dressed as a JPEG is refused by the JPEG one.
  std::string png = Make(20, 10, ".png");
  // Sniff sees the three leading JPEG bytes and picks the JPEG loader, which then meets PNG data.
  EXPECT_FALSE(Resize("\xFF\xD8\xFF" + png.substr(3), {.width = 10, .height = 10}).ok());
}

// The result is held to the same bound as the source, before anything is decoded.
TEST(Resize, RefusesAResultOverThePixelBound) {
  std::string in = Make(10, 10, ".png");
  // The source has only 100 pixels, so the refusal can come only from the result's 10,000.
  auto big = Resize(in, {.width = 100, .height = 100, .limits = {.max_pixels = 9999}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "image: a result of 100x100 pixels is more than the allowed 9999");
  // 99 x 100 is 9900 pixels, just within the bound, and is enlarged from 10 x 10.
  EXPECT_TRUE(Resize(in, {.width = 99, .height = 100, .limits = {.max_pixels = 9999}}).ok());
}

// Bitmaps by hand, little-endian: a file header, an info header of `info` bytes and the rest.
struct Bitmap {
  std::string b;
  // Each cast keeps the low eight bits, so the low byte goes first and higher bits of v are
  // dropped.
  void U16(uint32_t v) { b.push_back(static_cast<char>(v)), b.push_back(static_cast<char>(v >> 8)); }
  void U32(uint32_t v) { U16(v & 0xFFFF), U16(v >> 16); }
  // extra goes between the header and the pixels and holds a palette or colour masks. A negative h
  // makes a top-down image. No argument is checked, so malformed files can be built too.
  static std::string Make(int32_t w, int32_t h, int bpp, uint32_t coding, const std::string& extra,
                          const std::string& pixels, uint32_t info = 40, uint32_t colours = 0) {
    Bitmap m;
    m.b = "BM";
    // Where the pixels start: a 40-byte header and a 16-byte palette give 14 + 40 + 16 = 70.
    uint32_t at = 14 + info + static_cast<uint32_t>(extra.size());
    m.U32(at + static_cast<uint32_t>(pixels.size())), m.U32(0), m.U32(at);
    m.U32(info);
    // The 12-byte header has 16-bit sides and no fields for coding or colours, so those two
    // arguments have no effect.
    if (info == 12) {
      m.U16(static_cast<uint32_t>(w)), m.U16(static_cast<uint32_t>(h)), m.U16(1), m.U16(static_cast<uint32_t>(bpp));
    } else {
      m.U32(static_cast<uint32_t>(w)), m.U32(static_cast<uint32_t>(h)), m.U16(1), m.U16(static_cast<uint32_t>(bpp));
      m.U32(coding), m.U32(static_cast<uint32_t>(pixels.size())), m.U32(2835), m.U32(2835), m.U32(colours), m.U32(0);
      // Brings the header to exactly info bytes: zeros fill a 124-byte one, and a 20-byte one is
      // cut short. Without this the pixel offset computed above would be wrong.
      m.b.resize(14 + info, '\0');
    }
    return m.b + extra + pixels;
  }
};

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

TEST(BMP, DecodesEachCoding) {
  // Palettes are blue, green, red, unused.
  const std::string palette4 = Bytes({0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0});
  // The two colours are the first and last pixels of the output, which catches a flipped row order
  // and swapped channels.
  struct Case {
    std::string name, data;
    int width, height;
    bool alpha;
    std::vector<int> top_left, bottom_right;  // red, green, blue[, alpha]
  };
  // In the 32-bit case the fourth mask is not read, because the header has 40 bytes and the coding
  // is 3; the pixel offset of 70 steps over it and the result has three bands. In the 1-bit case
  // the ninth pixel is the top bit of the second byte. In the RLE8 case the literal run has 3
  // bytes, so a pad byte comes before the end marker.
  const std::vector<Case> cases = {
      // 2 x 2, bottom row first, rows padded to 4 bytes.
      {"24 bits",
       Bitmap::Make(2, 2, 24, 0, "", Bytes({1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0})),
       2,
       2,
       false,
       {9, 8, 7},
       {6, 5, 4}},
      {"24 bits top-down",
       Bitmap::Make(2, -2, 24, 0, "", Bytes({1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0})),
       2,
       2,
       false,
       {3, 2, 1},
       {12, 11, 10}},
      {"32 bits with an alpha mask",
       Bitmap::Make(1, 2, 32, 3, Bytes({0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255}),
                    Bytes({10, 20, 30, 128, 40, 50, 60, 255}), 40),
       1,
       2,
       false,
       {60, 50, 40},
       {30, 20, 10}},
      {"16 bits 5-6-5",
       Bitmap::Make(1, 1, 16, 3, Bytes({0, 248, 0, 0, 224, 7, 0, 0, 31, 0, 0, 0}), Bytes({0x1F, 0xF8, 0, 0})),
       1,
       1,
       false,
       {255, 0, 255},
       {255, 0, 255}},
      {"16 bits 5-5-5",
       Bitmap::Make(1, 1, 16, 0, "", Bytes({0xE0, 0x03, 0, 0})),
       1,
       1,
       false,
       {0, 255, 0},
       {0, 255, 0}},
      {"1 bit",
       Bitmap::Make(9, 1, 1, 0, Bytes({0, 0, 0, 0, 255, 255, 255, 0}), Bytes({0x80, 0x80, 0, 0})),
       9,
       1,
       false,
       {255, 255, 255},
       {255, 255, 255}},
      {"4 bits",
       Bitmap::Make(2, 1, 4, 0, palette4, Bytes({0x23, 0, 0, 0}), 40, 4),
       2,
       1,
       false,
       {255, 0, 0},
       {0, 255, 0}},
      {"8 bits, index past the palette",
       Bitmap::Make(2, 1, 8, 0, palette4, Bytes({1, 200, 0, 0}), 40, 4),
       2,
       1,
       false,
       {255, 255, 255},
       {0, 0, 0}},
      // A run of 3 of index 2, end of line, a literal run (1, 3, 1), end of bitmap: 3 x 2.
      {"RLE8",
       Bitmap::Make(3, 2, 8, 1, palette4, Bytes({3, 2, 0, 0, 0, 3, 1, 3, 1, 0, 0, 1}), 40, 4),
       3,
       2,
       false,
       {255, 255, 255},
       {255, 0, 0}},
      {"RLE4",
       Bitmap::Make(3, 1, 4, 2, palette4, Bytes({3, 0x23, 0, 1}), 40, 4),
       3,
       1,
       false,
       {255, 0, 0},
       {255, 0, 0}},
      {"OS/2 core header", Bitmap::Make(1, 1, 24, 0, "", Bytes({1, 2, 3, 0}), 12), 1, 1, false, {3, 2, 1}, {3, 2, 1}},
      {"V5 header with alpha",
       Bitmap::Make(1, 1, 32, 3, "", Bytes({1, 2, 3, 4}), 124),
       1,
       1,
       false,
       {3, 2, 1},
       {3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and one of them needs its masks written in.
    std::string data = c.data;
    if (c.name == "V5 header with alpha") {
      // The masks inside the header: red, green, blue, alpha.
      for (auto [at, mask] : {std::pair{54, 0x00FF0000u}, {58, 0x0000FF00u}, {62, 0x000000FFu}, {66, 0xFF000000u}})
        for (int k = 0; k < 4; ++k) data[at + k] = static_cast<char>(mask >> (8 * k));
    }
    auto px = bmp::Decode(data, 1000);
    ASSERT_TRUE(px.ok()) << px.error().Message();
    bool alpha = c.alpha || c.name == "V5 header with alpha";
    EXPECT_EQ(px->header.width, c.width);
    EXPECT_EQ(px->header.height, c.height);
    EXPECT_EQ(px->header.alpha, alpha);
    size_t bands = alpha ? 4 : 3;
    ASSERT_EQ(px->rgb.size(), static_cast<size_t>(c.width * c.height) * bands);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(px->rgb[k], c.top_left[k]) << "top left " << k;
      // The last pixel starts one pixel's bytes before the end: with 2 x 2 pixels of 3 bands, at
      // 12 - 3 = 9.
      EXPECT_EQ(px->rgb[px->rgb.size() - bands + k], c.bottom_right[k]) << "bottom right " << k;
    }
    if (alpha) {
      // The mask 0xFF000000 selects the fourth byte of the pixel 1, 2, 3, 4.
      EXPECT_EQ(px->rgb[3], 4);
    }
    // And through the library, to an exact size.
    auto out = Resize(data, {.width = 8, .height = 6, .format = Format::kPNG});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(Probe(*out)->width, 8);
  }
}

TEST(BMP, RefusesWhatDoesNotFit) {
  const std::string row = Bytes({1, 2, 3, 0});
  struct Case {
    std::string name, data, error;
  };
  // A row of 100 pixels takes 300 bytes and needs no padding, so this file is complete and only
  // the pixel limit refuses it.
  std::string huge = Bitmap::Make(100, 100, 24, 0, "", std::string(100 * 300, 'x'));
  // Two rows need 8 + 6 = 14 bytes, as the last may lack its padding, but only 8 are given.
  std::string short_rows = Bitmap::Make(2, 2, 24, 0, "", Bytes({1, 2, 3, 4, 5, 6, 0, 0}));
  std::string bad_offset = Bitmap::Make(1, 1, 24, 0, "", row);
  // Byte 10 is the lowest byte of the pixel offset. It changes from 54 to 240, while the file has
  // only 58 bytes.
  bad_offset[10] = static_cast<char>(0xF0);
  // Parse reports the first check that fails, so each file must pass the checks before the one it
  // is meant for. The top-down RLE8 file has no palette either, but its direction is checked
  // first.
  const std::vector<Case> cases = {
      {"more pixels than allowed", huge, "bmp: 100x100 pixels is more than the allowed 1000"},
      {"short pixel data", short_rows, "bmp: truncated pixel data"},
      {"pixel data past the end", bad_offset, "bmp: pixel data at 240 outside the file"},
      {"no width", Bitmap::Make(0, 1, 24, 0, "", row), "bmp: bad size 0x1"},
      {"embedded JPEG", Bitmap::Make(1, 1, 24, 4, "", row), "bmp: unsupported coding 4 with 24 bits a pixel"},
      {"RLE8 top-down", Bitmap::Make(1, -1, 8, 1, "", Bytes({0, 1})), "bmp: run-length coding of a top-down image"},
      {"unknown header", Bitmap::Make(1, 1, 24, 0, "", row, 20), "bmp: unknown header of 20 bytes"},
      {"palette past the end", Bitmap::Make(1, 1, 8, 0, "", "", 40, 200), "bmp: truncated palette"},
      {"not a bitmap", "BZ" + row, "bmp: not a bitmap"},
  };
  for (const auto& c : cases) {
    auto px = bmp::Decode(c.data, 1000);
    ASSERT_FALSE(px.ok()) << c.name;
    EXPECT_EQ(px.error().Message(), c.error) << c.name;
  }
  // The header alone is read without the pixel bound; the size is known before decoding.
  auto h = bmp::ReadHeader(huge);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->width, 100);
  // Probe takes no pixel limit, so it reports the size of an image that Decode refused above.
  EXPECT_EQ(Probe(huge)->height, 100);
}

}  // namespace
}  // namespace image
