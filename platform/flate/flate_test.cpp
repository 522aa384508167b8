#include "platform/flate/flate.h"

#include <gtest/gtest.h>

namespace flate {
namespace {

TEST(Flate, RoundTripBoundsAndErrors) {
  std::string text(100000, 'a');
  auto packed = Deflate(text);
  ASSERT_TRUE(packed.ok());
  EXPECT_LT(packed->size(), 1000u);
  EXPECT_EQ(*Inflate(*packed, text.size()), text);
  EXPECT_FALSE(Inflate(*packed, text.size() - 1).ok());  // a bomb stops at the bound
  EXPECT_FALSE(Inflate(packed->substr(0, packed->size() / 2), 1 << 20).ok());
  EXPECT_FALSE(Inflate("<Response/>", 1 << 20).ok());
  EXPECT_EQ(*Inflate(*Deflate(""), 10), "");
  // Raw stream: no zlib header (0x78).
  EXPECT_NE(static_cast<unsigned char>((*Deflate("x"))[0]), 0x78);
}

TEST(Flate, GunzipChecksTheWrapper) {
  // gzip -9n of "hello, gzip".
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x00\x00\x4a\x9b"
      "\xb1\x5c\x0b\x00\x00\x00",
      31);
  auto out = Gunzip(gz, 100);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "hello, gzip");
  std::string bad_crc = gz;
  bad_crc[26] ^= 1;
  EXPECT_FALSE(Gunzip(bad_crc, 100).ok());
  EXPECT_FALSE(Gunzip(gz, 5).ok());
  // A raw stream has no gzip header.
  EXPECT_FALSE(Gunzip(*Deflate("hello, gzip"), 100).ok());
}

}  // namespace
}  // namespace flate
