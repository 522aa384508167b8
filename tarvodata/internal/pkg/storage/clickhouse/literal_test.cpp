/*
 * Checks the literal writer, the placeholder binder, the exception and URL parsers and the UUID
 * normaliser without a server. Most tests are tables that pair an input with the exact text
 * expected, and failures are folded into the same text so that one comparison covers both
 * outcomes. A change to the wording of an error message therefore breaks these tests too.
 */
#include "tarvodata/internal/pkg/storage/clickhouse/literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/clickhouse/conn.h"

namespace tarvodata::internal::pkg::storage::clickhouse {
namespace {

namespace cast = sharedutil::cast;

// Puts "err " before the message of a failed result, so a table can expect an error in the same
// column as a value.
std::string Show(const core::Result<std::string>& r) { return r.ok() ? *r : "err " + r.error().Message(); }

TEST(Literal, EveryKind) {
  // The value holds a single quote, to show that JSON text is escaped again when it is quoted as a
  // literal.
  auto map = std::make_shared<cast::Map>();
  (*map)["k"] = "v'";
  // The rows cover the ends of the integer ranges. The smallest int64_t is written as a
  // subtraction because its digits without the sign do not fit the type. The text with a zero byte
  // is given its length of 5, since a plain C string would end at that byte. The two rows with a
  // Date type show the time of day dropped.
  struct Case {
    cast::Value v;
    std::string_view type;
    std::string want;
  } cases[] = {
      {cast::Value(), "", "NULL"},
      {true, "", "1"},
      {false, "", "0"},
      {int8_t{-128}, "", "-128"},
      {uint64_t{18446744073709551615ULL}, "", "18446744073709551615"},
      {int64_t{-9223372036854775807LL - 1}, "", "-9223372036854775808"},
      {0.1, "", "0.1"},
      {1.5f, "", "1.5"},
      {1e300, "", "1e+300"},
      {std::nan(""), "", "err ClickHouse literal: NaN is no finite number"},
      {std::numeric_limits<double>::infinity(), "", "err ClickHouse literal: +Inf is no finite number"},
      {"it's a \\ back?slash\twith\ntab\r\x01 -- /*", "", "'it\\'s a \\\\ back?slash\\twith\\ntab\\r\\x01 -- /*'"},
      {cast::Value(std::string("nul\0x", 5)), "", "'nul\\0x'"},
      {core::Time::Date(2021, 3, 4, 10, 5, 6, 999), "", "'2021-03-04 10:05:06'"},
      {core::Time::Date(2021, 3, 4, 10, 5, 6), "Nullable(Date)", "'2021-03-04'"},
      {core::Time::Date(2021, 3, 4), "Date", "'2021-03-04'"},
      {cast::Value::PlainMap(map), "", "'{\"k\":\"v\\'\"}'"},
      {cast::List{int64_t{1}, "a"}, "", "'[1,\"a\"]'"},
      {cast::Value::Number("12.5e3"), "", "12.5e3"},
      {cast::Value::Number("1) OR (1"), "", "err ClickHouse literal: \"1) OR (1\" is no number"},
      {cast::Value::Ref(std::make_shared<cast::Value>(int32_t{7})), "", "7"},
      {cast::Value::Ref(nullptr), "", "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Literal(c.v, c.type)), c.want) << c.v.GoSyntax();
}

TEST(Literal, PlaceholdersOnlyOutsideQuotesAndComments) {
  // The first argument contains a quote, so each expected text also shows that a bound value is
  // escaped.
  std::vector<cast::Value> two = {"a'b", int64_t{3}};
  // The second row has seven question marks, of which only two are placeholders; the others stand
  // in quotes, names and comments. The next two rows hold an escaped and a doubled quote, after
  // which the text must still count as quoted.
  struct Case {
    std::string_view sql;
    std::vector<cast::Value> args;
    std::string want;
  } cases[] = {
      {"SELECT ? , ?", two, "SELECT 'a\\'b' , 3"},
      {"SELECT '?', \"?\", `?`, ? -- ?\n, ? /* ? */", two, "SELECT '?', \"?\", `?`, 'a\\'b' -- ?\n, 3 /* ? */"},
      {"SELECT 'it\\'s ?', ?, ?", two, "SELECT 'it\\'s ?', 'a\\'b', 3"},
      {"SELECT 'x''?', ?, ?", two, "SELECT 'x''?', 'a\\'b', 3"},
      {"SELECT ?", two, "err statement has 1 placeholders but 2 arguments"},
      {"SELECT ?, ?, ?", two, "err statement has 3 placeholders but 2 arguments"},
      {"SELECT '?", {}, "err unterminated ' quote in statement"},
      {"SELECT 1 /* ?", {}, "err unterminated comment in statement"},
      {"SELECT 1", {}, "SELECT 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Bind(c.sql, c.args)), c.want) << c.sql;
}

TEST(Exceptions, BothReplyForms) {
  // An empty expected text stands for a null error. "Code: x" has the marker but no digits, so it
  // must not be taken for an exception.
  struct Case {
    std::string_view body;
    std::string want;
  } cases[] = {
      {"Code: 60, e.displayText() = DB::Exception: Table default.nope doesn't exist., e.what() = DB::Exception\n",
       "code: 60, message: DB::Exception: Table default.nope doesn't exist."},
      {"Code: 60. DB::Exception: Table default.nope does not exist. (UNKNOWN_TABLE) (version 23.8.1.1)\n",
       "code: 60, message: DB::Exception: Table default.nope does not exist. (UNKNOWN_TABLE)"},
      {"Code: 62, e.displayText() = DB::Exception: Syntax error, e.what() = DB::Exception\n\nStack trace:\n0. x\n",
       "code: 62, message: DB::Exception: Syntax error"},
      {"no exception here", ""},
      {"Code: x", ""},
  };
  for (const auto& c : cases) {
    core::Error e = ParseException(c.body);
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.body;
  }
  // The table compares messages only; this part checks that the error can be had back as an
  // Exception with its fields. The trace loses its leading newlines and keeps the last one.
  core::Error e =
      ParseException("Code: 62, e.displayText() = DB::Exception: S, e.what() = DB::Exception\n\nStack trace:\n0. x\n");
  const auto* ex = core::errors::As<Exception>(e);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->code, 62);
  EXPECT_EQ(ex->stack_trace, "Stack trace:\n0. x\n");
}

TEST(URLs, TcpMeansTheHTTPInterface) {
  // The expected text is base, database, user and password joined by spaces, so a URL without
  // credentials ends in two spaces. Port 9440 shows that a tcp port other than 9000 is kept, and
  // p%40ss that query values are unescaped.
  struct Case {
    std::string_view url;
    std::string want;
  } cases[] = {
      {"tcp://127.0.0.1:9000?debug=false", "http://127.0.0.1:8123 default  "},
      {"tcp://ch.example", "http://ch.example:8123 default  "},
      {"tcp://ch:9440?username=u&password=p%40ss&database=events", "http://ch:9440 events u p@ss"},
      {"http://u:secret@[::1]:18123/?database=d", "http://[::1]:18123 d u secret"},
      {"https://ch:8443", "https://ch:8443 default  "},
      {"mysql://ch", "err ClickHouse URL scheme \"mysql\" is not tcp, http or https"},
  };
  for (const auto& c : cases) {
    auto ep = ParseURL(c.url);
    EXPECT_EQ(
        ep.ok() ? ep->base + " " + ep->database + " " + ep->user + " " + ep->password : "err " + ep.error().Message(),
        c.want)
        << c.url;
  }
  auto ep = ParseURL("tcp://ch:9000?username=u&password=hunter2");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->Redacted().find("hunter2"), std::string::npos) << ep->Redacted();
  // This URL is malformed on purpose: the parse error must not repeat the password it contains.
  auto bad = ParseURL("tcp://u:hunter2@ch:x:y/%zz");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("hunter2"), std::string::npos);
}

TEST(CanonicalUUID, EverySpellingTheServerReads) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Upper case, braces and the urn:uuid: prefix in either case all give the same lower-case form.
  // No value is expected when the dashes are missing or replaced, a digit is not hexadecimal, a
  // brace is left open, the prefix is misspelt or the text is empty.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {canon, canon},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", canon},
      {"{6ba7b810-9dad-11d1-80b4-00C04FD430C8}", canon},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", canon},
      {"URN:UUID:6BA7B810-9dad-11d1-80b4-00c04fd430c8", canon},
      {"6ba7b8109dad11d180b400c04fd430c8", std::nullopt},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", std::nullopt},
      {"6ba7b810-9dad-11d1-80b4_00c04fd430c8", std::nullopt},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", std::nullopt},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalUUID(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvodata::internal::pkg::storage::clickhouse
