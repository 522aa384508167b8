#include "platform/sortid/sortid.h"

#include <gtest/gtest.h>

TEST(SortID, EncodingAndOrder) {
  // Known bytes: the base-32 text is the bits read five at a time.
  const unsigned char zero[12] = {0};
  EXPECT_EQ(sortid::Encode(zero), "00000000000000000000");
  const unsigned char ones[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(sortid::Encode(ones), "vvvvvvvvvvvvvvvvvvvg");
  const unsigned char one[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(sortid::Encode(one), "0000000000000000000g");  // the last character holds one bit
  auto a = sortid::New(), b = sortid::New();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_LT(a, b);
  EXPECT_EQ(a.substr(0, 14), b.substr(0, 14));
}
