#include "platform/openapi/validate.h"

#include <gtest/gtest.h>

#include "platform/openapi/datetime.h"

namespace openapi {
namespace {

int Code(const core::Error& e) { return CodeOf(e); }

TEST(Validate, TextsWithAndWithoutLocation) {
  struct Case {
    core::Error err;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {Required("clientID", "body"), 602, "clientID in body is required"},
      {Required("clientID", ""), 602, "clientID is required"},
      {MinLength("code", "body", "ab", 3), 604, "code in body should be at least 3 chars long"},
      {MinLength("code", "", "ab", 3), 604, "code should be at least 3 chars long"},
      {MaxLength("name", "body", std::string(101, 'x'), 100), 603, "name in body should be at most 100 chars long"},
      {Pattern("p", "body", "", "^[0-9]+$"), 605, "p in body should match '^[0-9]+$'"},
      {Enum<std::string>("role", "body", "View", {"view", "add", "edit"}), 606,
       "role in body should be one of [view add edit]"},
      {Enum<int64_t>("archiveDepth", "body", 31, {0, 7, 14, 28}), 606,
       "archiveDepth in body should be one of [0 7 14 28]"},
      {Minimum("bitrate", "body", -0.5, 0.0), 609, "bitrate in body should be greater than or equal to 0"},
      {Maximum("percent", "body", int64_t{101}, 100), 608, "percent in body should be less than or equal to 100"},
      {Minimum("x", "body", 1.0, 1.5), 609, "x in body should be greater than or equal to 1.5"},
      {MinItems("", "body", 0, 1), 612, " in body should have at least 1 items"},
      {MaxItems("l", "body", 3, 2), 611, "l in body should have at most 2 items"},
      {UniqueItems<std::string>("type", "query", {"a", "b", "a"}), 610, "type in query shouldn't contain duplicates"},
      {FormatOf("t", "body", "date-time", "nope", DefaultFormats()), 601,
       "t in body must be of type date-time: \"nope\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(Code(c.err), c.code) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

TEST(Validate, PassingValues) {
  EXPECT_FALSE(MinLength("c", "body", "\xD0\x96\xD0\x96\xD0\x96", 3));  // three two-byte characters
  EXPECT_FALSE(MaxLength(
      "n", "body",
      [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xE6\x97\xA5";
        return s;
      }(),
      100));
  EXPECT_TRUE(MaxLength("n", "body", std::string(50, 'a') + std::string(51 * 3, '\xE6'), 100));
  EXPECT_FALSE(Minimum("p", "body", int64_t{0}, 0));
  EXPECT_FALSE(Maximum("p", "body", int64_t{100}, 100));
  EXPECT_FALSE(UniqueItems<std::string>("t", "query", {"a", "b"}));
  EXPECT_FALSE(RequiredValue("n", "body", int64_t{3}));
  EXPECT_TRUE(RequiredValue("n", "body", int64_t{0}));
  EXPECT_TRUE(RequiredValue("n", "body", std::string()));
}

TEST(Validate, RuneCountCountsInvalidBytesSingly) {
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80"), 1u);  // one code point outside the BMP
  EXPECT_EQ(RuneCount("\xFF\xFE"), 2u);
  EXPECT_EQ(RuneCount("\xE6\x97"), 2u);  // truncated sequence
  EXPECT_EQ(RuneCount("\xC0\x80"), 2u);  // overlong
}

// Patterns made before main runs, one per text; one that does not compile fails every value
// and says why in the failure's pattern text.
TEST(Validate, CompiledPatterns) {
  const CompiledPattern& digits = kPattern<"^[0-9]+$">;
  EXPECT_EQ(&digits, &kPattern<"^[0-9]+$">) << "one object per pattern text";
  EXPECT_TRUE(digits.Problem().empty());
  EXPECT_FALSE(Pattern("p", "query", "12", digits));
  core::Error bad = Pattern("p", "query", "1a", digits);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "p in query should match '^[0-9]+$'");
  struct Case {
    core::Error err;
    std::string want;
  } cases[] = {
      {Pattern("p", "body", "x", kPattern<"^(ab$">),
       "p in body should match '^(ab$, but pattern is invalid: missing ): ^(ab$'"},
      {Pattern("p", "body", "", kPattern<"[z-a]">),
       "p in body should match '[z-a], but pattern is invalid: invalid character class range: z-a'"},
      {Pattern("p", "body", "x", "^(ab$"), "p in body should match '^(ab$, but pattern is invalid: missing ): ^(ab$'"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.want;
    EXPECT_EQ(c.err.Message(), c.want);
    auto* v = dynamic_cast<const ValidationError*>(c.err.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Code(), 605);
  }
  EXPECT_FALSE(kPattern<"^(ab$">.Problem().empty());
}

TEST(Validate, PhonePattern) {
  const char* p = "^[+]*[(]{0,1}[0-9]{1,4}[)]{0,1}[-\\s\\./0-9]*$";
  for (const char* ok : {"+1 555 0100", "(555) 010-0199", "555/010.0199", "++1 555 0100", "1\t2\f3\r4"})
    EXPECT_TRUE(MatchPattern(ok, p)) << ok;
  for (const char* bad : {"+1 (555) 010-0199", "(12345)", "+", "", "12x", "1\v2"})
    EXPECT_FALSE(MatchPattern(bad, p)) << bad;
  // Unanchored patterns search anywhere.
  EXPECT_TRUE(MatchPattern("xx12yy", "[0-9]+"));
}

TEST(Validate, NestedNaming) {
  // A composite passes unchanged; a nameless single failure takes the field's name.
  core::Error inner = CompositeOrNil({Required("isConnected", "body")});
  EXPECT_EQ(Nested("cameraProperties", inner), inner);
  core::Error nameless = MinItems("", "body", 0, 1);
  core::Error named = Nested("Body.domainManagedFields", nameless);
  EXPECT_EQ(named.Message(), "Body.domainManagedFields in body should have at least 1 items");
  EXPECT_EQ(dynamic_cast<const ValidationError*>(named.get())->Name(), "Body.domainManagedFields");
  EXPECT_EQ(NestedItem("list", 2, nameless).Message(), "list.2 in body should have at least 1 items");
  EXPECT_EQ(NestedItem("", 2, nameless).Message(), "2 in body should have at least 1 items");
  core::Error namedAlready = Required("x", "body");
  EXPECT_EQ(Nested("f", namedAlready), namedAlready);
}

TEST(Errors, CompositeTextAndFlatten) {
  EXPECT_EQ(NewComposite({}).Message(), "validation failure list");
  EXPECT_FALSE(CompositeOrNil({}));
  core::Error a = Required("a", "body"), b = Required("b", "body"), c = Required("c", "body");
  core::Error tree = NewComposite({NewComposite({}), NewComposite({a, NewComposite({b})}), nullptr, c});
  EXPECT_EQ(CodeOf(tree), 422);
  auto flat = Flatten(tree);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0], a);
  EXPECT_EQ(flat[1], b);
  EXPECT_EQ(flat[2], c);
  EXPECT_EQ(NewComposite({a, b}).Message(), "validation failure list:\na in body is required\nb in body is required");
}

TEST(DateTime, WritesMillisecondsAndOffset) {
  EXPECT_EQ(DateTime().String(), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(DateTime(core::Time::Date(2021, 3, 4, 5, 6, 7, 89000000)).String(), "2021-03-04T05:06:07.089Z");
  EXPECT_EQ(DateTime(core::Time::Date(2021, 3, 4, 8, 6, 7, 89999999, 3 * 3600)).String(),
            "2021-03-04T08:06:07.089+03:00");
  EXPECT_EQ(DateTime(core::Time::Date(2021, 3, 4, 8, 6, 7, 0, -(5 * 3600 + 30 * 60))).String(),
            "2021-03-04T08:06:07.000-05:30");
}

TEST(DateTime, ParsesTheAcceptedShapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case ok[] = {
      {"", "1970-01-01T00:00:00.000Z"},
      {"2021-03-04T05:06:07Z", "2021-03-04T05:06:07.000Z"},
      {"2021-03-04T05:06:07.123456789Z", "2021-03-04T05:06:07.123Z"},
      {"2021-03-04T05:06:07.5+03:00", "2021-03-04T05:06:07.500+03:00"},
      {"2021-03-04T05:06:07", "2021-03-04T05:06:07.000Z"},
      {"2021-03-04T05:06Z", "2021-03-04T05:06:00.000Z"},
      {"2021-03-04T05:06", "2021-03-04T05:06:00.000Z"},
  };
  for (const auto& c : ok) {
    auto r = DateTime::Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->String(), c.out);
  }
  for (const char* bad : {"2021-03-04", "2021-03-04t05:06:07Z", "2021-03-04T05:06:07z", "2021-03-04T05:06+03:00",
                          "2021-02-30T00:00:00Z", "2021-03-04T05:06:07.Z", "2021-03-04 05:06:07Z", "x"})
    EXPECT_FALSE(DateTime::Parse(bad).ok()) << bad;
}

TEST(DateTime, FormatCheckRejectsUnwritableYears) {
  DateTime far(core::Time::Date(12000, 1, 1));
  EXPECT_TRUE(FormatOf("created", "body", "date-time", far.String(), DefaultFormats()));
  EXPECT_FALSE(FormatOf("created", "body", "date-time", DateTime().String(), DefaultFormats()));
}

TEST(DateTime, JSONHooks) {
  DateTime d;
  ASSERT_FALSE(d.UnmarshalJSON("\"2021-03-04T05:06:07.089Z\""));
  EXPECT_EQ(d.MarshalJSON(), "\"2021-03-04T05:06:07.089Z\"");
  ASSERT_FALSE(d.UnmarshalJSON("null"));
  EXPECT_EQ(d.String(), "2021-03-04T05:06:07.089Z");
  EXPECT_TRUE(d.UnmarshalJSON("12"));
  EXPECT_TRUE(d.UnmarshalJSON("\"bad\""));
}

}  // namespace
}  // namespace openapi
