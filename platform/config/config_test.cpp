/*
 * Pins the parsers, the environment-file reader, the option finder and the look-up rule to exact
 * results, mostly through tables of inputs. A row gives the wanted value, or marks that an error
 * is wanted, and a loop feeds the rows to the function under test. The look-up tests give Env a
 * fixed map and fill a small section from it, while one file test changes the real process
 * environment. Some error texts are compared word for word, so rewording a message in the library
 * breaks tests here.
 */
#include "platform/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace config {
namespace {

// The prefix picks the base: "010" is 1*8+0 = 8, and "08" fails because 8 is no octal digit. An
// underscore may also follow a base prefix, as in "0x_ff", but may not lead, trail or double. Both
// ends of the 64-bit range parse; one past the top does not.
TEST(ParseInt, GoLiteralRules) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;  // nullopt: an error
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"-0b1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    if (c.want) {
      // Has to end the test on failure, because the next line reads a value that exists only on
      // success.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      // The streamed *r is evaluated only when the check fails, which is just when there is a
      // value to print.
      EXPECT_FALSE(r.ok()) << c.in << " gave " << *r;
    }
  }
  EXPECT_EQ(ParseInt("12a").error().Message(), "strconv.ParseInt: parsing \"12a\": invalid syntax");
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
}

TEST(ParseDecimal, OnlyDecimal) {
  EXPECT_EQ(*ParseDecimal("9007"), 9007);
  EXPECT_EQ(*ParseDecimal("-3"), -3);
  // A leading zero does not change the base here; ParseInt reads the same text as 8.
  EXPECT_EQ(*ParseDecimal("010"), 10);
  EXPECT_FALSE(ParseDecimal("0x10").ok());
  EXPECT_FALSE(ParseDecimal("1_0").ok());
  EXPECT_FALSE(ParseDecimal("").ok());
}

TEST(ParseFloatBoolList, Table) {
  EXPECT_DOUBLE_EQ(*ParseFloat("0.016666667"), 0.016666667);
  EXPECT_DOUBLE_EQ(*ParseFloat("1e3"), 1000);
  EXPECT_DOUBLE_EQ(*ParseFloat("-2.5"), -2.5);
  EXPECT_DOUBLE_EQ(*ParseFloat("+1"), 1);
  EXPECT_FALSE(ParseFloat("").ok());
  EXPECT_FALSE(ParseFloat("1.5x").ok());
  EXPECT_FALSE(ParseFloat("--1").ok());
  // Past the largest double, about 1.8e308: an error, not infinity.
  EXPECT_FALSE(ParseFloat("1e999").ok());

  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (std::string_view bad : {"", "yes", "no", "tRUE", " true", "2"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;

  using L = std::vector<std::string>;
  // The parentheses around L{...} keep the macro from splitting its arguments at the comma between
  // the items.
  EXPECT_EQ(ParseList("a, b"), (L{"a", " b"}));
  // Three commas give four items, the empty ones included.
  EXPECT_EQ(ParseList("a,,b,"), (L{"a", "", "b", ""}));
  EXPECT_EQ(ParseList("   "), L{});
  EXPECT_EQ(ParseList(""), L{});
  EXPECT_EQ(ParseList(" x "), L{" x "});
}

// An M before the days means months and one after them minutes, so "P1D1M" is a day and 60 seconds
// even without a T. The long row adds up to 365 + 2*30 + 3 = 428 days plus the time part.
TEST(ISO8601, LenientAsTokensReadIt) {
  constexpr int64_t day = 86400;
  struct Case {
    std::string_view in;
    int64_t seconds;
  } cases[] = {
      {"P1D", day},         {"P1M", 30 * day},
      {"PT1H", 3600},       {"P1Y2M3DT4H5M6S", 428 * day + 4 * 3600 + 5 * 60 + 6},
      {"P1Y1M", 395 * day}, {"PT1M", 60},
      {"P1D1M", day + 60},  {"P1H", 3600},
      {"xxP2D", 2 * day},   {"PT", 0},
      {"P1W", 0},           {"P-1D", 0},
      {"PT1.5H", 0},        {"P99999999999999999999D", 0},  // a number that does not fit counts 0
  };
  for (const auto& c : cases) {
    auto r = ParseISO8601Duration(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->Nanoseconds(), c.seconds * 1000000000) << c.in;
  }
  for (std::string_view bad : {"", "1D", "p1d"}) EXPECT_FALSE(ParseISO8601Duration(bad).ok()) << bad;
  // 300*365*86400 is 9,460,800,000 seconds, while 64-bit nanoseconds end near 9,223,372,036.
  EXPECT_FALSE(ParseISO8601Duration("P300Y").ok());  // past the 64-bit range of nanoseconds
  EXPECT_EQ(ParseISO8601Duration("").error().Message(), "invalid ISO 8601 duration \"\"");
}

TEST(ISO8601, StrictForStartUp) {
  for (std::string_view good : {"P1D", "P1M", "PT1H", "P1Y2M3DT4H5M6S", "P1H"})
    EXPECT_TRUE(ParseISO8601DurationStrict(good).ok()) << good;
  // "PT" and "P" fit the pattern but hold no part. The last text fits it with a part and fails
  // only because its number overflows.
  for (std::string_view bad : {"P1W", "P-1D", "PT1.5H", "xxP2D", "P1D ", "PT", "P", "", "P99999999999999999999D"})
    EXPECT_FALSE(ParseISO8601DurationStrict(bad).ok()) << bad;
  EXPECT_EQ(ParseISO8601DurationStrict("P1D")->Nanoseconds(), 86400000000000);
}

// Runs the content through a setter that records into a map, so a later line for the same name
// overwrites the earlier one. A refused variable must not turn into an error, which the check on
// err confirms.
std::map<std::string, std::string> Apply(std::string_view content) {
  std::map<std::string, std::string> got;
  core::Error err = ApplyEnvLines(content, [&](const std::string& k, const std::string& v) {
    // Plays the platform's refusal of an empty name; the "=skipped" line below depends on it.
    if (k.empty()) return false;
    got[k] = v;
    return true;
  });
  EXPECT_FALSE(err) << err.Message();
  return got;
}

TEST(EnvFile, Lines) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(Apply("A=b=c\n"), (M{{"A", "b=c"}}));
  EXPECT_EQ(Apply("A = b\n"), (M{{"A ", " b"}}));
  // One text for several rules: " A" and "A" stay two variables because blanks are kept, "#"
  // starts no comment, quotes remain part of the value, and the last line counts without a line
  // feed.
  EXPECT_EQ(Apply(" A=1\r\nno equals\n#X=2\nB=\"q\"\nA=3"), (M{{" A", "1"}, {"#X", "2"}, {"B", "\"q\""}, {"A", "3"}}));
  EXPECT_EQ(Apply("=skipped\nE=\n"), (M{{"E", ""}}));
  // The carriage return goes even when the text ends without a line feed.
  EXPECT_EQ(Apply("C=x\r"), (M{{"C", "x"}}));
  EXPECT_EQ(Apply(""), M{});
  // 70,002 characters before the line feed, past the limit of 65,536.
  std::string longline = "L=" + std::string(70000, 'x') + "\n";
  EXPECT_TRUE(ApplyEnvLines(longline, [](const std::string&, const std::string&) { return true; }));
}

TEST(EnvFile, LoadSetsProcessEnvironment) {
  // The process id in the name keeps test runs going on at the same time from sharing a file.
  std::string path = std::filesystem::temp_directory_path() / ("envfile-" + std::to_string(::getpid()));
  {
    // The enclosing block closes the stream, so the content is flushed to disk before LoadEnvFile
    // reads it.
    std::ofstream f(path);
    f << "TC_CFG_TEST_A=from file\nTC_CFG_TEST_B=\n";
  }
  ::setenv("TC_CFG_TEST_A", "before", 1);
  // An error tests as true, so false means success. The file's value must then replace the
  // "before" already set.
  ASSERT_FALSE(LoadEnvFile(path));
  EXPECT_STREQ(std::getenv("TC_CFG_TEST_A"), "from file");
  // "NAME=" sets the variable to an empty value; it does not leave it unset.
  ASSERT_NE(std::getenv("TC_CFG_TEST_B"), nullptr);
  EXPECT_STREQ(std::getenv("TC_CFG_TEST_B"), "");
  std::filesystem::remove(path);
  // The file is gone by now, so loading must fail, and the message must name the path.
  core::Error err = LoadEnvFile(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(path), std::string::npos);
}

// An argument that is no option, or "--", ends the search quietly, while an unknown option, a
// missing value or a third dash ends it with a diagnostic. "--pathToEnv=x=y" splits at the first
// "=" only.
TEST(FindOption, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
    bool diag;
  } cases[] = {
      {{}, std::nullopt, false},
      {{"-pathToEnv=/a.env"}, "/a.env", false},
      {{"--pathToEnv", "/b.env"}, "/b.env", false},
      {{"-pathToEnv", "/c.env", "rest"}, "/c.env", false},
      {{"--pathToEnv=x=y"}, "x=y", false},
      {{"-other", "-pathToEnv=/a.env"}, std::nullopt, true},
      {{"arg", "-pathToEnv=/a.env"}, std::nullopt, false},
      {{"--", "-pathToEnv=/a.env"}, std::nullopt, false},
      {{"-pathToEnv"}, std::nullopt, true},
      {{"---pathToEnv=x"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::string diag;
    auto got = FindOption(c.args, "pathToEnv", "Path to file with env values", &diag);
    EXPECT_EQ(got, c.want) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(!diag.empty(), c.diag) << diag;
    if (c.diag) {
      EXPECT_NE(diag.find("Path to file with env values"), std::string::npos);
    }
  }
}

// Has one member for each type Convert accepts, plus an untagged string. The default of On,
// "true", differs from its initial false, so a test can tell that defaults are applied. Small,
// List and Untagged have no default and keep their initial state when unset.
struct Section {
  std::string Text;
  int64_t Limit = 0;
  int Small = 0;
  double Rate = 0;
  bool On = false;
  std::vector<std::string> List;
  core::Duration Every;
  std::string Untagged;
  static constexpr auto env() {
    return std::make_tuple(V("TEXT", &Section::Text, "Text", "dflt"),
                           V("EVENT_LIMIT", &Section::Limit, "Limit", "10000"), V("SMALL", &Section::Small, "Small"),
                           V("RATE", &Section::Rate, "Rate", "1"), V("ON", &Section::On, "On", "true"),
                           V("LIST", &Section::List, "List"), V("EVERY", &Section::Every, "Every", "0s"),
                           V("", &Section::Untagged, "Untagged"));
  }
};

TEST(Env, LookupRule) {
  struct Case {
    std::map<std::string, std::string> env;
    std::function<void(const Section&)> check;
  } cases[] = {
      {{},
       [](const Section& s) {
         EXPECT_EQ(s.Text, "dflt");
         EXPECT_EQ(s.Limit, 10000);
         EXPECT_TRUE(s.On);
         EXPECT_EQ(s.Rate, 1);
         EXPECT_TRUE(s.List.empty());
       }},
      {{{"EVENT_LIMIT", "0x10"}}, [](const Section& s) { EXPECT_EQ(s.Limit, 16); }},
      {{{"EVENT_LIMIT", "010"}}, [](const Section& s) { EXPECT_EQ(s.Limit, 8); }},
      {{{"EVENT_LIMIT", "5"}, {"P_EVENT_LIMIT", "6"}}, [](const Section& s) { EXPECT_EQ(s.Limit, 6); }},
      {{{"TEXT", ""}}, [](const Section& s) { EXPECT_EQ(s.Text, ""); }},  // present and empty counts
      {{{"TEXT", " a "}}, [](const Section& s) { EXPECT_EQ(s.Text, " a "); }},
      {{{"LIST", "a, b"}},
       [](const Section& s) {
         EXPECT_EQ(s.List, (std::vector<std::string>{"a", " b"}));
       }},
      {{{"EVERY", "1m30s"}}, [](const Section& s) { EXPECT_EQ(s.Every, core::Second * 90); }},
      {{{"P_UNTAGGED", "u"}}, [](const Section& s) { EXPECT_EQ(s.Untagged, "u"); }},
      {{{"UNTAGGED", "u"}}, [](const Section& s) { EXPECT_EQ(s.Untagged, ""); }},  // no bare name without tag
      {{{"ON", "0"}, {"RATE", "0.5"}},
       [](const Section& s) {
         EXPECT_FALSE(s.On);
         EXPECT_EQ(s.Rate, 0.5);
       }},
  };
  for (auto& c : cases) {
    // A fresh section per row, so no value from the row before can satisfy a check.
    Section s;
    core::Error err = Env("P", MapEnv(c.env)).Fill(s);
    ASSERT_FALSE(err) << err.Message();
    c.check(s);
  }
}

// The tag already starts with the prefix, so its prefixed name repeats it:
// TARVOCLOUD_TARVOCLOUD_DB_URL. The plain tag still works as the fallback, and the doubled name
// wins when both are set.
TEST(Env, DoubledPrefixWins) {
  Section s;
  struct Db {
    std::string URL;
    static constexpr auto env() { return std::make_tuple(V("TARVOCLOUD_DB_URL", &Db::URL, "URL")); }
  } db;
  ASSERT_FALSE(Env("TARVOCLOUD", MapEnv({{"TARVOCLOUD_DB_URL", "one"}})).Fill(db));
  EXPECT_EQ(db.URL, "one");
  ASSERT_FALSE(
      Env("TARVOCLOUD", MapEnv({{"TARVOCLOUD_DB_URL", "one"}, {"TARVOCLOUD_TARVOCLOUD_DB_URL", "two"}})).Fill(db));
  EXPECT_EQ(db.URL, "two");
}

// The "read from" part appears when the value came from the bare tag, and is left out when the
// prefixed name held it. An empty EVENT_LIMIT counts as present, so it fails to convert and the
// default 10000 does not step in. 0x100000000 is 2^32, which fits 64 bits but not the int member.
TEST(Env, ConversionErrorsNameVariableFieldValueAndType) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"EVENT_LIMIT", ""}},
       "variable P_EVENT_LIMIT (field Limit, read from EVENT_LIMIT): cannot convert \"\" to 64-bit integer: "
       "strconv.ParseInt: "
       "parsing \"\": invalid "
       "syntax"},
      {{{"P_ON", "no"}},
       "variable P_ON (field On): cannot convert \"no\" to boolean: strconv.ParseBool: parsing \"no\": invalid syntax"},
      {{{"SMALL", "0x100000000"}},
       "variable P_SMALL (field Small, read from SMALL): cannot convert \"0x100000000\" to integer: strconv.ParseInt: "
       "parsing "
       "\"0x100000000\": "
       "value out of range"},
  };
  for (const auto& c : cases) {
    Section s;
    core::Error err = Env("P", MapEnv(c.env)).Fill(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // Callers can get the typed error back from the general one and read its fields without
    // parsing the text.
    const auto* ce = core::errors::As<ConvertError>(err);
    ASSERT_NE(ce, nullptr);
  }
}

}  // namespace
}  // namespace config
