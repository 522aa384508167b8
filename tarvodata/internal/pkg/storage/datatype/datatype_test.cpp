/*
 * Checks the conversion of values to column types by comparing text that shows both the resulting
 * kind and the value. Show makes that text, so a right number of the wrong width fails too.
 * Separate tests cover the identity of the errors and the refusal of names that are nearly right.
 */
#include "tarvodata/internal/pkg/storage/datatype/datatype.h"

#include <gtest/gtest.h>

namespace tarvodata::internal::pkg::storage::datatype {
namespace {

namespace cast = sharedutil::cast;
using cast::Kind;

// The kind and text of an encoded value, or "err: <text>".
std::string Show(const core::Result<cast::Value>& r) {
  // Errors become text as well, which lets one table hold both successes and failures.
  if (!r.ok()) return "err: " + r.error().Message();
  // Times are printed in a fixed format, so the date and zone can be read from the expected text.
  if (r->kind() == Kind::kTime) return r->TypeName() + " " + r->AsTime().FormatRFC3339Nano();
  return r->TypeName() + " " + r->GoString();
}

// Goes through the edges of the ranges: 200 does not fit Int8, 32768 is one too many for Int16 and
// 4294967296 one too many for UInt32. A fraction is cut towards zero, -12.7 giving -12, and text
// may be hexadecimal, "0x10" giving 16.
TEST(EncodeValue, EveryTypeWithItsWidth) {
  auto map = std::make_shared<cast::Map>();
  (*map)["a"] = int64_t{1};
  struct Case {
    std::string_view type;
    cast::Value in;
    std::string want;
  } cases[] = {
      {kInt8, "-12", "int8 -12"},
      {kInt8, int64_t{200}, "err: desired type overflow"},
      {kInt8, -12.7, "int8 -12"},
      {kInt16, int64_t{-32768}, "int16 -32768"},
      {kInt16, int64_t{32768}, "err: desired type overflow"},
      {kInt32, "0x10", "int32 16"},
      {kInt64, 1.5e18, "int64 1500000000000000000"},
      {kUInt8, int64_t{-1}, "err: desired type overflow"},
      {kUInt8, uint64_t{255}, "uint8 255"},
      {kUInt16, int64_t{65535}, "uint16 65535"},
      {kUInt32, int64_t{4294967296}, "err: desired type overflow"},
      {kUInt64, "18446744073709551615", "uint64 18446744073709551615"},
      {kFloat32, int64_t{3}, "float32 3"},
      {kFloat64, "2.5", "float64 2.5"},
      {kFloat64, true, "err: unable to cast true of type bool to float64"},
      {kString, int64_t{42}, "string 42"},
      {kDate, "2021-03-04", "time.Time 2021-03-04T00:00:00Z"},
      {kDateTime, "2021-03-04T10:00:00", "time.Time 2021-03-04T10:00:00Z"},
      {kUUID, "6643C0B0-AFDE-41E6-A50C-BCC1AC4A47E8", "string 6643C0B0-AFDE-41E6-A50C-BCC1AC4A47E8"},
      {kJson, "{\"x\":1}", "string {\"x\":1}"},
      {kJson, cast::Value::PlainMap(map), "string {\"a\":1}"},
      {kJson, cast::List{int64_t{1}, "b"}, "string [1,\"b\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(EncodeValue(c.type, c.in)), c.want) << c.type << " " << c.in.GoSyntax();
}

// The same text is accepted as a DateTime, so it is the time of day that Date refuses and not the
// format.
TEST(EncodeValue, DateRefusesATimeOfDay) {
  auto r = EncodeValue(kDate, "2021-03-04T10:00:00");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(EncodeValue(kDateTime, "2021-03-04T10:00:00").ok());
}

TEST(EncodeValue, UUIDThatDoesNotParseFails) { EXPECT_FALSE(EncodeValue(kUUID, "not-a-uuid").ok()); }

// EncodeValue passes the cast's error on unchanged, so callers can test for ErrOverflow itself.
TEST(EncodeValue, OverflowIsTheSharedError) {
  auto r = EncodeValue(kUInt16, int64_t{70000});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), cast::ErrOverflow));
}

TEST(EncodeValue, UnknownNamesAreRefused) {
  // Names that differ only in case, a ClickHouse wrapper type and the empty name: nothing is
  // folded or unwrapped before the comparison.
  for (std::string_view t : {"json", "Nullable(String)", "int8", "", "Decimal"}) {
    auto r = EncodeValue(t, "x");
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_TRUE(core::errors::Is(r.error(), ErrUnknownType)) << t;
    EXPECT_EQ(r.error().Message(), "unknown type or codec absent");
    EXPECT_FALSE(IsKnown(t));
  }
  EXPECT_TRUE(IsKnown("Json"));
}

}  // namespace
}  // namespace tarvodata::internal::pkg::storage::datatype
