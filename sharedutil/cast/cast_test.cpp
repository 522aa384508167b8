/*
 * Runs the conversions and the time parser on fixed inputs and compares the outcome as text. Most
 * tests fill a local table whose rows hold a label, the rendered result and the expected text. A
 * value and a failure go through the same helper, so one string comparison covers both, and the
 * wording of an error is checked as strictly as a number. A row's conversion runs while its table
 * is being built, before the loop below it compares anything. A few checks step outside the
 * tables, where a time, part of a message or the error value itself has to be compared.
 */
#include "sharedutil/cast/cast.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/core/fmt.h"

namespace sharedutil::cast {
namespace {

// The converted value as text, or the error's text.
template <class T>
std::string Show(const core::Result<T>& r) {
  // The "err: " prefix keeps a refusal apart from a converted string that happens to read the
  // same. Returning here also means the result is dereferenced below only when it holds a value.
  // Of the branches that follow, NaN gets its own text because it compares unequal even to itself,
  // and std::to_string prints an int8 as a number, where a stream would write it as a character.
  if (!r.ok()) return "err: " + r.error().Message();
  if constexpr (std::is_same_v<T, std::string>)
    return *r;
  else if constexpr (std::is_same_v<T, core::Time>)
    return r->FormatRFC3339Nano();
  else if constexpr (std::is_floating_point_v<T>)
    return std::isnan(*r) ? "NaN" : core::Sprintf("%v", *r);
  else
    return std::to_string(*r);
}

// Wraps a value in one level of reference. Nesting the call gives a reference to a reference, as
// in the integer row that must follow two levels to reach -7.
Value Ref(Value v) { return Value::Ref(std::make_shared<Value>(std::move(v))); }

// Bounds apply to the value before its fraction is dropped: 127.5 is refused for int8 and -0.5 for
// uint8, though truncation would bring both into range, while 0.9 becomes 0. The rows at
// 2147483648.0f and 2^63 matter because the largest int32 and int64 have no exact float or double;
// converted, they round up to those very numbers, so a plain "greater than the maximum" test would
// let them through. NaN and infinity count as overflow, whereas a bool, nil or nil reference gets
// a message naming the value and its type.
TEST(Cast, Integers) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"int8 -128.0", Show(TryInt8(-128.0)), "-128"},
      {"int8 -128.5", Show(TryInt8(-128.5)), "err: desired type overflow"},
      {"int8 127.5", Show(TryInt8(127.5)), "err: desired type overflow"},
      {"int8 int64 200", Show(TryInt8(int64_t{200})), "err: desired type overflow"},
      {"uint8 -0.5", Show(TryUInt8(-0.5)), "err: desired type overflow"},
      {"uint8 0.9", Show(TryUInt8(0.9)), "0"},
      {"uint8 int8 -1", Show(TryUInt8(int8_t{-1})), "err: desired type overflow"},
      {"int32 2147483648.0", Show(TryInt32(2147483648.0)), "err: desired type overflow"},
      {"int32 2147483648f", Show(TryInt32(2147483648.0f)), "err: desired type overflow"},
      {"int32 -2147483648.0", Show(TryInt32(-2147483648.0)), "-2147483648"},
      {"uint32 4294967296f", Show(TryUInt32(4294967296.0f)), "err: desired type overflow"},
      {"uint32 4294967295.0", Show(TryUInt32(4294967295.0)), "4294967295"},
      {"int64 1e19f", Show(TryInt64(1e19f)), "err: desired type overflow"},
      {"int64 2^63", Show(TryInt64(9223372036854775808.0)), "err: desired type overflow"},
      {"int64 uint 2^63", Show(TryInt64(uint64_t{9223372036854775808u})), "err: desired type overflow"},
      {"int64 uint max-ok", Show(TryInt64(uint64_t{9223372036854775807u})), "9223372036854775807"},
      {"uint64 1e20", Show(TryUInt64(1e20)), "err: desired type overflow"},
      {"uint64 -1", Show(TryUInt64(int64_t{-1})), "err: desired type overflow"},
      {"uint64 max", Show(TryUInt64(uint64_t{18446744073709551615u})), "18446744073709551615"},
      {"int64 inf", Show(TryInt64(HUGE_VAL)), "err: desired type overflow"},
      {"int64 nan", Show(TryInt64(std::nan(""))), "err: desired type overflow"},
      {"int64 true", Show(TryInt64(true)), "err: unable to cast true of type bool to int64"},
      {"int64 nil", Show(TryInt64(Value())), "err: unable to cast <nil> of type <nil> to int64"},
      {"int64 number", Show(TryInt64(Value::Number("5"))), "5"},
      {"int64 ref", Show(TryInt64(Ref(Ref(int16_t{-7})))), "-7"},
      {"int64 nil ref", Show(TryInt64(Value::Ref(nullptr))),
       "err: unable to cast (*interface {})(nil) of type *interface {} to int64"},
  };
  // The label is streamed into the failure text, since the line number of this check is the same
  // for each row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Decoded JSON numbers keep their digits: a double would round 2^53+1 and everything above it.
TEST(Cast, DecodedNumbers) {
  using N = Value;
  // These rows pin which route a number takes. Whole numbers stay exact, even
  // 12345678901234567890, which fits uint64 but not int64. A text with a fraction or exponent goes
  // through a double, so "1e3" gives 1000, "1.5" truncates to 1 and the string form of "1.50"
  // loses its last zero. What fits neither route, such as "1e400", is the overflow error. In the
  // time row the message calls the number an int64, the type it was resolved to.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"int64 2^53+1", Show(TryInt64(N::Number("9007199254740993"))), "9007199254740993"},
      {"int64 min", Show(TryInt64(N::Number("-9223372036854775808"))), "-9223372036854775808"},
      {"int64 2^63", Show(TryInt64(N::Number("9223372036854775808"))), "err: desired type overflow"},
      {"uint64 above int64", Show(TryUInt64(N::Number("12345678901234567890"))), "12345678901234567890"},
      {"uint64 2^64", Show(TryUInt64(N::Number("18446744073709551616"))), "err: desired type overflow"},
      {"uint64 -1", Show(TryUInt64(N::Number("-1"))), "err: desired type overflow"},
      {"int8 128", Show(TryInt8(N::Number("128"))), "err: desired type overflow"},
      {"int32 1.5 truncates", Show(TryInt32(N::Number("1.5"))), "1"},
      {"int32 1e3", Show(TryInt32(N::Number("1e3"))), "1000"},
      {"int64 1e400", Show(TryInt64(N::Number("1e400"))), "err: desired type overflow"},
      {"float64 1.50", Show(TryFloat64(N::Number("1.50"))), "1.5"},
      {"float64 1e400", Show(TryFloat64(N::Number("1e400"))), "err: desired type overflow"},
      {"float32 1e39", Show(TryFloat32(N::Number("1e39"))), "err: desired type overflow"},
      {"string 2^53+1", Show(TryString(N::Number("9007199254740993"))), "9007199254740993"},
      {"string 1.50", Show(TryString(N::Number("1.50"))), "1.5"},
      {"uuid", Show(TryUUID(N::Number("5"))), "err: invalid UUID length: 1"},
      {"time", Show(TryDateTime(N::Number("5"))), "err: unable to cast 5 of type int64 to Time"},
      {"ref", Show(TryInt64(Value::Ref(std::make_shared<Value>(N::Number("9007199254740993"))))), "9007199254740993"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Integer texts follow Go's base prefixes: "010" is octal 8, "+0o17" is 8 + 7 = 15, and "08" fails
// because 8 is no octal digit. Underscores may stand between digits or right after a base prefix,
// but not first or doubled. Signed and unsigned targets differ in two ways: only signed ones
// accept a leading plus, and only unsigned ones append the strconv reason to the message. A text
// out of range, such as "40000" for int16, yields a cast message and not the shared overflow
// error.
TEST(Cast, IntegerTexts) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"uint16 0x10", Show(TryUInt16("0x10")), "16"},
      {"uint16 -1", Show(TryUInt16("-1")),
       "err: unable to cast \"-1\" to uint16: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"uint8 256", Show(TryUInt8("256")),
       "err: unable to cast \"256\" to uint8: strconv.ParseUint: parsing \"256\": value out of range"},
      {"uint8 +1", Show(TryUInt8("+1")),
       "err: unable to cast \"+1\" to uint8: strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"int16 -1", Show(TryInt16("-1")), "-1"},
      {"int16 +0o17", Show(TryInt16("+0o17")), "15"},
      {"int16 40000", Show(TryInt16("40000")), "err: unable to cast \"40000\" of type string to int16"},
      {"int64 0x1F", Show(TryInt64("0x1F")), "31"},
      {"int64 010", Show(TryInt64("010")), "8"},
      {"int64 0b101", Show(TryInt64("0b101")), "5"},
      {"int64 1_000", Show(TryInt64("1_000")), "1000"},
      {"int64 0x_1F", Show(TryInt64("0x_1F")), "31"},
      {"int64 08", Show(TryInt64("08")), "err: unable to cast \"08\" of type string to int64"},
      {"int64 space", Show(TryInt64(" 1")), "err: unable to cast \" 1\" of type string to int64"},
      {"int64 1__0", Show(TryInt64("1__0")), "err: unable to cast \"1__0\" of type string to int64"},
      {"int64 _1", Show(TryInt64("_1")), "err: unable to cast \"_1\" of type string to int64"},
      {"int64 0x", Show(TryInt64("0x")), "err: unable to cast \"0x\" of type string to int64"},
      {"int64 empty", Show(TryInt64("")), "err: unable to cast \"\" of type string to int64"},
      {"int64 min", Show(TryInt64("-9223372036854775808")), "-9223372036854775808"},
      {"int64 quote", Show(TryInt64("a\"b")), "err: unable to cast \"a\\\"b\" of type string to int64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Where the failure happens decides the message. "Inf" parses and is then refused as overflow, but
// "1e400" already fails in parsing and is reported as a text that cannot be cast. The same split
// shows for float32 between the number 1e39 and the text "1e39". NaN passes through both widths. A
// hexadecimal float needs its exponent: "0x1.8p1" is 1.5 * 2 = 3, and "0x1.8" is refused.
TEST(Cast, Floats) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"f64 Inf text", Show(TryFloat64("Inf")), "err: desired type overflow"},
      {"f64 -infinity text", Show(TryFloat64("-infinity")), "err: desired type overflow"},
      {"f64 NaN text", Show(TryFloat64("NaN")), "NaN"},
      {"f64 1e400 text", Show(TryFloat64("1e400")), "err: unable to cast \"1e400\" of type string to float64"},
      {"f64 1_000.5", Show(TryFloat64("1_000.5")), "1000.5"},
      {"f64 0x1.8p1", Show(TryFloat64("0x1.8p1")), "3"},
      {"f64 0x1.8", Show(TryFloat64("0x1.8")), "err: unable to cast \"0x1.8\" of type string to float64"},
      {"f64 +.5e1", Show(TryFloat64("+.5e1")), "5"},
      {"f64 abc", Show(TryFloat64("abc")), "err: unable to cast \"abc\" of type string to float64"},
      {"f64 f32", Show(TryFloat64(0.5f)), "0.5"},
      {"f64 uint", Show(TryFloat64(uint64_t{3})), "3"},
      {"f64 bool", Show(TryFloat64(false)), "err: unable to cast false of type bool to float64"},
      {"f32 1e39", Show(TryFloat32(1e39)), "err: desired type overflow"},
      {"f32 inf", Show(TryFloat32(-HUGE_VAL)), "err: desired type overflow"},
      {"f32 1e39 text", Show(TryFloat32("1e39")), "err: unable to cast \"1e39\" of type string to float32"},
      {"f32 max", Show(TryFloat32(3.4028234663852886e38)), "3.4028234663852886e+38"},
      {"f32 nan", Show(TryFloat32(std::nan(""))), "NaN"},
      {"f32 inf text", Show(TryFloat32("inf")), "err: desired type overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Floats are written without an exponent and with the shortest digits that identify them: 1e23
// gives a 1 and 23 zeros although the nearest double lies slightly below, and 0.1f gives "0.1" and
// not the longer digits of its widened double.
TEST(Cast, Strings) {
  // Half a second past 05:06:07 at offset +03:00, so the UTC row expects 02:06:07. Both expected
  // texts lack the fraction, which pins that the string form stops at whole seconds.
  core::Time t = core::Time::Date(2021, 3, 4, 5, 6, 7, 500000000, 3 * 3600).In(3 * 3600);
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"bool", Show(TryString(true)), "err: unable to cast true of type bool to string"},
      {"1e21", Show(TryString(1e21)), "1000000000000000000000"},
      {"0.000001", Show(TryString(0.000001)), "0.000001"},
      {"2.0", Show(TryString(2.0)), "2"},
      {"1e23", Show(TryString(1e23)), "100000000000000000000000"},
      {"f32 0.1", Show(TryString(0.1f)), "0.1"},
      {"nan", Show(TryString(std::nan(""))), "NaN"},
      {"-inf", Show(TryString(-HUGE_VAL)), "-Inf"},
      {"int", Show(TryString(int8_t{-5})), "-5"},
      {"uint", Show(TryString(uint64_t{18446744073709551615u})), "18446744073709551615"},
      {"bytes", Show(TryString(Value::Bytes("ab"))), "ab"},
      {"time +3", Show(TryString(t)), "2021-03-04T05:06:07+03:00"},
      {"time utc", Show(TryString(t.UTC())), "2021-03-04T02:06:07Z"},
      {"ref text", Show(TryString(Ref("x"))), "x"},
      {"ref time", Show(TryString(Ref(t))).substr(0, 20), "err: unable to cast "},
      {"nil", Show(TryString(Value())), "err: unable to cast <nil> of type <nil> to string"},
      {"list", Show(TryString(List{1, "a"})),
       "err: unable to cast []interface {}{1, \"a\"} of type []interface {} to string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The "ref time" row compares only the first 20 characters of its message, so the type and
  // target at its end are checked here. A reference to a text is followed, but one to a time is
  // refused.
  EXPECT_NE(Show(TryString(Ref(t))).find("of type *time.Time to string"), std::string::npos);
}

// The date layout has no zone, so a trailing "Z" is left over as extra text. February 30 passes
// the per-element limit of 31 and fails only in the final check against the month, while month 13
// is refused as soon as it is read.
TEST(Cast, DateTime) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"plain", Show(TryDateTime("2021-03-04T05:06:07")), "2021-03-04T05:06:07Z"},
      {"fraction", Show(TryDateTime("2021-03-04T05:06:07.5")), "2021-03-04T05:06:07.5Z"},
      {"one-digit hour", Show(TryDateTime("2021-03-04T5:06:07")), "2021-03-04T05:06:07Z"},
      {"zone", Show(TryDateTime("2021-03-04T05:06:07Z")),
       "err: parsing time \"2021-03-04T05:06:07Z\": extra text: \"Z\""},
      {"space", Show(TryDateTime("2021-03-04 05:06:07")),
       "err: parsing time \"2021-03-04 05:06:07\" as \"2006-01-02T15:04:05.999999999\": cannot parse \" "
       "05:06:07\" as \"T\""},
      {"feb 30", Show(TryDateTime("2021-02-30T05:06:07")),
       "err: parsing time \"2021-02-30T05:06:07\": day out of range"},
      {"month 13", Show(TryDateTime("2021-13-01T05:06:07")),
       "err: parsing time \"2021-13-01T05:06:07\": month out of range"},
      {"leap", Show(TryDateTime("2024-02-29T00:00:00")), "2024-02-29T00:00:00Z"},
      {"int", Show(TryDateTime(int32_t{5})), "err: unable to cast 5 of type int32 to Time"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  core::Time t = core::Time::Unix(100, 5);
  // Unlike the string conversion, this one follows a reference to a time. Equal compares the times
  // directly, so the 5 nanoseconds do not depend on any text form.
  EXPECT_TRUE(TryDateTime(Ref(t))->Equal(t));
}

TEST(Cast, ParseTimeLayouts) {
  // The layout names no fraction, yet ".25" after the seconds must be read, and the offset must
  // survive into the result.
  EXPECT_EQ(Show(ParseTime("2006-01-02T15:04:05Z07:00", "2021-03-04T05:06:07.25+03:00")),
            "2021-03-04T05:06:07.25+03:00");
  EXPECT_EQ(Show(ParseTime("2006-01-02 15:04:05", "2021-03-04 05:06:07")), "2021-03-04T05:06:07Z");
  // Two-digit year 21 becomes 2021, and 5 PM becomes hour 17.
  EXPECT_EQ(Show(ParseTime("02 Jan 06 3:04 PM", "04 Mar 21 5:06 PM")), "2021-03-04T17:06:00Z");
  // The weekday must be a known name but is not compared with the date. The offset -0130 is minus
  // 90 minutes.
  EXPECT_EQ(Show(ParseTime("Mon, 02 Jan 2006 15:04:05 -0700", "Thu, 04 Mar 2021 05:06:07 -0130")),
            "2021-03-04T05:06:07-01:30");
  // A zero-padded month needs two digits. The message quotes the value from the failing element
  // onward, not just the bad character.
  EXPECT_EQ(Show(ParseTime("2006-01-02", "2021-3-04")),
            "err: parsing time \"2021-3-04\" as \"2006-01-02\": cannot parse \"3-04\" as \"01\"");
  // Three zeros demand three digits, so ".12" fails. The seconds step must leave the fraction
  // alone for this error to appear.
  EXPECT_EQ(Show(ParseTime("15:04:05.000", "05:06:07.12")),
            "err: parsing time \"05:06:07.12\" as \"15:04:05.000\": cannot parse \".12\" as \".000\"");
}

// An accepted text comes back exactly as given, with its case, braces or URN prefix kept. The
// accepted forms have 36, 38, 45 and 32 characters, and another length is reported by its number.
// A wrong separator and a bad hex digit share one message.
TEST(Cast, UUID) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"canonical", Show(TryUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8")), "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"braced", Show(TryUUID("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}")), "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
      {"urn upper", Show(TryUUID("URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8")),
       "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"bare", Show(TryUUID("6BA7B8109DAD11D180B400C04FD430C8")), "6BA7B8109DAD11D180B400C04FD430C8"},
      {"short", Show(TryUUID("abc")), "err: invalid UUID length: 3"},
      {"urn prefix", Show(TryUUID("urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8")),
       "err: invalid urn prefix: \"urn:uuix:\""},
      {"hyphen", Show(TryUUID("6ba7b810x9dad-11d1-80b4-00c04fd430c8")), "err: invalid UUID format"},
      {"hex", Show(TryUUID("6ba7b810-9dad-11d1-80b4-00c04fd430cg")), "err: invalid UUID format"},
      {"bool", Show(TryUUID(true)), "err: unable to cast true of type bool to string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The tables compare messages only, so a separate error with the same wording would pass there.
// Here the error itself is compared, once for a double out of range and once for a negative
// integer given to an unsigned target.
TEST(Cast, OverflowIsOneSharedError) {
  EXPECT_EQ(TryInt8(1000.0).error(), ErrOverflow);
  EXPECT_EQ(TryUInt64(int64_t{-1}).error(), ErrOverflow);
}

}  // namespace
}  // namespace sharedutil::cast
