/*
 * Turns the bytes of a Windows or OS/2 bitmap into RGB or RGBA pixels, top row first. Parse checks
 * the header and fills a Layout with the offsets, palette bounds and colour masks, and the pixel
 * readers rely on those checks when they index the data. Decode sizes the output, then picks
 * RunLength or Uncompressed by the compression field; both store pixels through Writer. ReadHeader
 * stops after Parse, so it can succeed on a file whose pixel data is too short to decode.
 */
#include "platform/image/bmp.h"

#include <bit>

namespace image::bmp {

namespace {

constexpr uint32_t kRGB = 0, kRLE8 = 1, kRLE4 = 2, kBitfields = 3, kAlphaBitfields = 6;
constexpr int64_t kMaxSide = 10'000'000;  // what the image library takes

// Little-endian. The casts through uint8_t keep a char of 0x80 or more from being sign-extended
// over the other byte. There is no bounds check: the caller must know that at + 1 is inside d.
uint32_t U16(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1]))
                                                                  << 8;
}
uint32_t U32(std::string_view d, size_t at) { return U16(d, at) | U16(d, at + 2) << 16; }

// One colour channel of a masked pixel, scaled to 0..255 whatever the mask's width.
struct Channel {
  uint32_t mask = 0;
  int shift = 0, bits = 0;
  explicit Channel(uint32_t m = 0) : mask(m) {
    // A zero mask has no lowest set bit: countr_zero would give 32, and shifting by that is
    // undefined.
    if (!m) return;
    shift = std::countr_zero(m);
    // Mask 0x07E0 gives shift 5, and 0x3F is left, so bits is 6.
    bits = 32 - std::countl_zero(m >> shift);
  }
  uint8_t Of(uint32_t v) const {
    if (!mask) return 0;
    uint32_t x = (v & mask) >> shift;
    // Wide channels keep their top eight bits: 1023 in a 10-bit channel becomes 1023 >> 2 = 255.
    if (bits >= 8) return static_cast<uint8_t>(x >> (bits - 8));
    uint32_t top = (1u << bits) - 1;
    // Rounds to nearest, so the channel's full value maps to 255. With 5 bits, 16 becomes (4080 +
    // 15) / 31 = 132.
    return static_cast<uint8_t>((x * 255 + top / 2) / top);
  }
};

struct Layout {
  Header h;
  bool top_down = false;
  int bpp = 0;
  uint32_t compression = kRGB;
  Channel r, g, b, a;
  size_t palette_at = 0, palette_entry = 4, palette_count = 0;
  size_t pixels_at = 0;
};

core::Result<Layout> Parse(std::string_view d) {
  // 26 bytes are the file header (14) and the smallest info header (12), enough for the size field
  // and the 12-byte branch below.
  if (d.size() < 26 || d.substr(0, 2) != "BM") return core::errors::New("bmp: not a bitmap");
  Layout l;
  const size_t offset = U32(d, 10), hsize = U32(d, 14);
  if (hsize != 12 && hsize != 40 && hsize != 52 && hsize != 56 && hsize != 64 && hsize != 108 && hsize != 124)
    return core::Errorf("bmp: unknown header of %d bytes", hsize);
  if (14 + hsize > d.size()) return core::errors::New("bmp: truncated header");
  int64_t w, h;
  uint32_t planes, colours = 0;
  if (hsize == 12) {
    w = U16(d, 18), h = U16(d, 20), planes = U16(d, 22), l.bpp = static_cast<int>(U16(d, 24));
    l.palette_entry = 3;
  } else {
    w = static_cast<int32_t>(U32(d, 18)), h = static_cast<int32_t>(U32(d, 22));
    planes = U16(d, 26), l.bpp = static_cast<int>(U16(d, 28)), l.compression = U32(d, 30), colours = U32(d, 46);
  }
  if (planes != 1) return core::Errorf("bmp: %d planes", planes);
  // The sides are held in 64 bits, so negating the lowest 32-bit height does not overflow.
  if (h < 0) l.top_down = true, h = -h;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return core::Errorf("bmp: bad size %dx%d", w, h);
  l.h.width = static_cast<int>(w), l.h.height = static_cast<int>(h);
  const uint32_t c = l.compression;
  const int bpp = l.bpp;
  bool fits = (c == kRGB && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)) ||
              (c == kRLE8 && bpp == 8) || (c == kRLE4 && bpp == 4) ||
              // The OS/2 header gives 3 and 4 other meanings.
              ((c == kBitfields || c == kAlphaBitfields) && (bpp == 16 || bpp == 32) && hsize != 64);
  if (!fits) return core::Errorf("bmp: unsupported coding %d with %d bits a pixel", c, bpp);
  if (l.top_down && (c == kRLE8 || c == kRLE4)) return core::errors::New("bmp: run-length coding of a top-down image");
  if (c == kBitfields || c == kAlphaBitfields) {
    // The masks sit where the larger headers keep them; after the basic one they follow it.
    bool with_alpha = hsize >= 56 || c == kAlphaBitfields;
    // Each limit is the end of the last mask read: 62 + 4 or 66 + 4. After a 40-byte header the
    // masks lie beyond what the header length check covered.
    if (d.size() < (with_alpha ? 70u : 66u)) return core::errors::New("bmp: truncated colour masks");
    l.r = Channel(U32(d, 54)), l.g = Channel(U32(d, 58)), l.b = Channel(U32(d, 62));
    if (with_alpha) l.a = Channel(U32(d, 66));
  } else if (bpp == 16) {
    l.r = Channel(0x7C00), l.g = Channel(0x03E0), l.b = Channel(0x001F);
  } else if (bpp == 32) {
    l.r = Channel(0xFF0000), l.g = Channel(0xFF00), l.b = Channel(0xFF);
  }
  l.h.alpha = l.a.mask != 0;
  if (bpp <= 8) {
    size_t most = size_t{1} << bpp;
    // A count of 0 means a full palette, and a larger count than the depth can index is cut: 300
    // colours at 8 bits become 256.
    l.palette_count = colours == 0 || colours > most ? most : colours;
    l.palette_at = 14 + hsize;
    if (l.palette_at + l.palette_count * l.palette_entry > d.size()) return core::errors::New("bmp: truncated palette");
  }
  // Also keeps d.size() - pixels_at from wrapping below zero in Uncompressed. An offset equal to
  // the file size passes here and is left to the readers.
  if (offset < 14 + hsize || offset > d.size()) return core::Errorf("bmp: pixel data at %d outside the file", offset);
  l.pixels_at = offset;
  return l;
}

// Borrows the vector in Pixels, which must already have its final size and outlive the writer. Put
// does not check coordinates.
class Writer {
 public:
  explicit Writer(Pixels& p) : out_(p.rgb), w_(p.header.width), bands_(p.header.alpha ? 4 : 3) {}
  void Put(int64_t x, int64_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    uint8_t* px = out_.data() + (y * w_ + x) * bands_;
    px[0] = r, px[1] = g, px[2] = b;
    if (bands_ == 4) px[3] = a;
  }

 private:
  std::vector<uint8_t>& out_;
  int64_t w_, bands_;
};

void PutIndex(const Layout& l, std::string_view d, Writer& w, int64_t x, int64_t y, uint32_t index) {
  if (index >= l.palette_count) return w.Put(x, y, 0, 0, 0);  // outside the palette: black
  size_t at = l.palette_at + index * l.palette_entry;
  w.Put(x, y, static_cast<uint8_t>(d[at + 2]), static_cast<uint8_t>(d[at + 1]), static_cast<uint8_t>(d[at]));
}

core::Error Uncompressed(const Layout& l, std::string_view d, Writer& w) {
  const int64_t width = l.h.width, height = l.h.height;
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, so stride is 12 while last is 9.
  const int64_t stride = (width * l.bpp + 31) / 32 * 4;
  // Some writers leave out the padding of the last row.
  const int64_t last = (width * l.bpp + 7) / 8;
  if (static_cast<int64_t>(d.size() - l.pixels_at) < stride * (height - 1) + last)
    return core::errors::New("bmp: truncated pixel data");
  for (int64_t row = 0; row < height; ++row) {
    const int64_t y = l.top_down ? row : height - 1 - row;
    const size_t at = l.pixels_at + static_cast<size_t>(row * stride);
    for (int64_t x = 0; x < width; ++x) {
      switch (l.bpp) {
        case 1:
        case 4:
        case 8: {
          int64_t bit = x * l.bpp;
          uint32_t byte = static_cast<uint8_t>(d[at + static_cast<size_t>(bit / 8)]);
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 1 gives bit 4 and shift 0,
          // so byte 0x23 yields 2 for x = 0 and 3 for x = 1.
          uint32_t index = (byte >> (8 - l.bpp - bit % 8)) & ((1u << l.bpp) - 1);
          PutIndex(l, d, w, x, y, index);
          break;
        }
        case 16: {
          uint32_t v = U16(d, at + static_cast<size_t>(x) * 2);
          w.Put(x, y, l.r.Of(v), l.g.Of(v), l.b.Of(v), l.a.Of(v));
          break;
        }
        case 24: {
          size_t p = at + static_cast<size_t>(x) * 3;
          w.Put(x, y, static_cast<uint8_t>(d[p + 2]), static_cast<uint8_t>(d[p + 1]), static_cast<uint8_t>(d[p]));
          break;
        }
        default: {
          uint32_t v = U32(d, at + static_cast<size_t>(x) * 4);
          w.Put(x, y, l.r.Of(v), l.g.Of(v), l.b.Of(v), l.a.Of(v));
        }
      }
    }
  }
  return nullptr;
}

// Runs of palette indices, bottom row first; pixels the runs skip stay index 0.
core::Error RunLength(const Layout& l, std::string_view d, Writer& w) {
  const int64_t width = l.h.width, height = l.h.height;
  const bool four = l.compression == kRLE4;
  // Indices are gathered first because the runs may skip pixels or stop early, and those must
  // still be coloured through the palette as index 0.
  std::vector<uint8_t> index(static_cast<size_t>(width * height), 0);
  int64_t x = 0, row = 0;
  // Pixels outside the image are dropped, but x still advances.
  auto put = [&](uint32_t v) {
    if (x < width && row < height) index[static_cast<size_t>((height - 1 - row) * width + x)] = static_cast<uint8_t>(v);
    ++x;
  };
  size_t p = l.pixels_at;
  // Data that ends between codes without an end marker is accepted; the remaining pixels keep
  // index 0.
  while (row < height && p + 2 <= d.size()) {
    uint32_t n = static_cast<uint8_t>(d[p]), c = static_cast<uint8_t>(d[p + 1]);
    p += 2;
    if (n > 0) {
      for (uint32_t i = 0; i < n && x < width; ++i) put(four ? (i % 2 ? c & 15 : c >> 4) : c);
      continue;
    }
    if (c == 0) {
      x = 0, ++row;
    } else if (c == 1) {
      break;
    } else if (c == 2) {
      if (p + 2 > d.size()) return core::errors::New("bmp: truncated run-length data");
      // A jump right and up. It may leave the image: put then drops pixels, and a row past the
      // height ends the loop.
      x += static_cast<uint8_t>(d[p]), row += static_cast<uint8_t>(d[p + 1]);
      p += 2;
    } else {
      // Here c is at least 3. At 4 bits, 3 pixels take 2 bytes; at 8 bits they take 3 and a pad
      // byte follows.
      size_t bytes = four ? (c + 1) / 2 : c;
      if (p + bytes > d.size()) return core::errors::New("bmp: truncated run-length data");
      for (uint32_t i = 0; i < c; ++i) {
        uint32_t v = static_cast<uint8_t>(d[p + (four ? i / 2 : i)]);
        put(four ? (i % 2 ? v & 15 : v >> 4) : v);
      }
      p += bytes + bytes % 2;  // literal runs end on a 16-bit boundary
    }
  }
  for (int64_t y = 0; y < height; ++y)
    for (int64_t i = 0; i < width; ++i) PutIndex(l, d, w, i, y, index[static_cast<size_t>(y * width + i)]);
  return nullptr;
}

}  // namespace

core::Result<Header> ReadHeader(std::string_view data) {
  Layout l = TC_TRY(Parse(data));
  return l.h;
}

core::Result<Pixels> Decode(std::string_view data, int64_t max_pixels) {
  Layout l = TC_TRY(Parse(data));
  const int64_t n = int64_t{l.h.width} * l.h.height;
  // Must come before the output and the index buffer are allocated, since a tiny file can claim
  // huge sides. Parse limits each side to 10,000,000, so the product fits in 64 bits.
  if (n > max_pixels)
    return core::Errorf("bmp: %dx%d pixels is more than the allowed %d", l.h.width, l.h.height, max_pixels);
  Pixels p;
  p.header = l.h;
  p.rgb.assign(static_cast<size_t>(n * (l.h.alpha ? 4 : 3)), 0);
  Writer w(p);
  TC_CHECK(l.compression == kRLE8 || l.compression == kRLE4 ? RunLength(l, data, w) : Uncompressed(l, data, w));
  return p;
}

}  // namespace image::bmp
