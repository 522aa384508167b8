#include "sharedutil/json/convert.h"

#include <gtest/gtest.h>

namespace sharedutil::cast {
namespace {

TEST(TryDate, TextsTimesAndTheRest) {
  auto d = TryDate(Value("2021-03-09"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->Equal(core::Time::Date(2021, 3, 9)));
  EXPECT_EQ(d->Offset(), 0);
  EXPECT_FALSE(TryDate(Value("2021-03-09T10:00:00")).ok());
  EXPECT_FALSE(TryDate(Value("09.03.2021")).ok());
  core::Time t = core::Time::Date(2020, 1, 2, 3, 4, 5, 6);
  EXPECT_TRUE(TryDate(Value(t))->Equal(t));
  EXPECT_TRUE(TryDate(Value::Ref(std::make_shared<Value>(Value::Ref(std::make_shared<Value>("2021-03-09")))))
                  ->Equal(core::Time::Date(2021, 3, 9)));
  auto n = TryDate(Value(int32_t{5}));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "unable to cast 5 of type int32 to Time");
  EXPECT_EQ(TryDate(Value()).error().Message(), "unable to cast <nil> of type <nil> to Time");
}

TEST(TryJSON, TextsBytesAndEncodings) {
  EXPECT_EQ(*TryJSON(Value("a")), "a");
  EXPECT_EQ(*TryJSON(Value::Bytes(std::string("\x01{raw", 5))), std::string("\x01{raw", 5));
  EXPECT_EQ(*TryJSON(Value(List{Value(1L), Value(2L)})), "[1,2]");
  EXPECT_EQ(*TryJSON(Value()), "null");
  EXPECT_EQ(*TryJSON(Value(true)), "true");
  EXPECT_EQ(*TryJSON(Value::Ref(std::make_shared<Value>("x"))), "x");
}

}  // namespace
}  // namespace sharedutil::cast
