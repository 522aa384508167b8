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

}  // namespace
}  // namespace flate
