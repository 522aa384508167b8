/*
 * Checks the JSON library against exact output and exact Go error texts. The types in jt each set
 * up one behaviour, such as inlining, quoting, hooks or recursion, and the tests marshal them,
 * decode them or do both. Most tests run a table of inputs through one loop, with Err turning an
 * error into comparable text. The later tests drive the Decoder, Writer and Reader step by step,
 * and the last group measures how deeply typed decoding may nest.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace jt {

struct Inner {
  int32_t z = 0;
  static constexpr auto fields() { return std::make_tuple(dyn::F("z", &Inner::z)); }
};

// The usual record shape. tags is a plain vector and writes [] when empty, while scores is
// optional and writes null when absent. age is long long so that errors call it "int", next to the
// "int64" of id.
struct User {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> email;
  std::vector<std::string> tags;
  std::optional<std::vector<int>> scores;
  Inner inner;
  core::Time created;
  bool active = false;
  std::map<std::string, int> counts;
  long long age = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &User::id), dyn::F("name", &User::name),
                           dyn::F("email", &User::email, dyn::kOmitEmpty), dyn::F("tags", &User::tags),
                           dyn::F("scores", &User::scores), dyn::F("inner", &User::inner),
                           dyn::F("created", &User::created), dyn::F("active", &User::active),
                           dyn::F("counts", &User::counts), dyn::F("age", &User::age));
  }
};

// Has one member for each branch of the emptiness rule, all marked kOmitEmpty, so a default object
// shows which types are never left out.
struct Omit {
  int i = 0;
  std::string s;
  bool b = false;
  double f = 0;
  std::optional<int> p;
  std::vector<int> v;
  std::optional<std::vector<int>> nv;
  std::map<std::string, int> m;
  Inner rec;
  core::Time t;
  json::Value any;
  core::Duration d;
  std::vector<uint8_t> bytes;
  static constexpr auto fields() {
    using dyn::F;
    using dyn::kOmitEmpty;
    return std::make_tuple(F("i", &Omit::i, kOmitEmpty), F("s", &Omit::s, kOmitEmpty), F("b", &Omit::b, kOmitEmpty),
                           F("f", &Omit::f, kOmitEmpty), F("p", &Omit::p, kOmitEmpty), F("v", &Omit::v, kOmitEmpty),
                           F("nv", &Omit::nv, kOmitEmpty), F("m", &Omit::m, kOmitEmpty),
                           F("rec", &Omit::rec, kOmitEmpty), F("t", &Omit::t, kOmitEmpty),
                           F("any", &Omit::any, kOmitEmpty), F("d", &Omit::d, kOmitEmpty),
                           F("bytes", &Omit::bytes, kOmitEmpty));
  }
};

// Base and Other are both inlined in Derived and share the name "kind" at equal depth, which is
// the tie that hides it.
struct Base {
  int64_t id = 0;
  std::string kind;
  static constexpr auto fields() { return std::make_tuple(dyn::F("id", &Base::id), dyn::F("kind", &Base::kind)); }
};
struct Other {
  std::string kind;
  int x = 0;
  static constexpr auto fields() { return std::make_tuple(dyn::F("kind", &Other::kind), dyn::F("x", &Other::x)); }
};
struct Derived {
  Base base;
  std::string name;
  Other other;
  int64_t id = 0;  // shallower than Base.id: wins
  std::string secret;
  static constexpr auto fields() {
    // The inline members pass an empty name, which goes unused because their own fields are listed
    // instead.
    return std::make_tuple(dyn::F("", &Derived::base, dyn::kInline), dyn::F("name", &Derived::name),
                           dyn::F("", &Derived::other, dyn::kInline), dyn::F("id", &Derived::id),
                           dyn::F("", &Derived::secret, dyn::kNoJSON, "secret"));
  }
};

struct Quoted {
  int64_t n = 0;
  bool b = false;
  std::string s;
  std::optional<double> f;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("n", &Quoted::n, dyn::kString), dyn::F("b", &Quoted::b, dyn::kString),
                           dyn::F("s", &Quoted::s, dyn::kString), dyn::F("f", &Quoted::f, dyn::kString));
  }
};

// Two names that differ only in case. Both stay in the field table, which lets the tests tell an
// exact match from a folded one.
struct Cased {
  std::string id;
  std::string ID;
  static constexpr auto fields() { return std::make_tuple(dyn::F("id", &Cased::id), dyn::F("ID", &Cased::ID)); }
};

struct Named {
  // Replaces the name that would come from typeid. Field errors show only "Account", the part
  // after the last dot.
  static constexpr std::string_view kGoName = "models.Account";
  int8_t small = 0;
  uint16_t port = 0;
  float ratio = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("small", &Named::small), dyn::F("port", &Named::port),
                           dyn::F("ratio", &Named::ratio));
  }
};

// Go's Marshaler.
struct Celsius {
  double deg = 0;
  // Returns a Result so that the failing path can be tested, and puts spaces and < > in the text
  // to show that the library compacts and escapes what a hook returns.
  core::Result<std::string> MarshalJSON() const {
    if (deg < -273.15) return core::errors::New("below absolute zero");
    return "{ \"c\" : " + std::to_string(static_cast<int>(deg)) + ", \"note\": \"<hot>\" }";
  }
  core::Error UnmarshalJSON(std::string_view data) {
    if (data == "\"boom\"") return core::errors::New("boom");
    // Stores the length of the raw text, which lets a test see exactly which bytes the hook was
    // given.
    deg = static_cast<double>(data.size());
    return nullptr;
  }
};

// Go's TextMarshaler, also as a map key.
struct Color {
  std::string name;
  std::string MarshalText() const { return "color:" + name; }
  core::Error UnmarshalText(std::string_view t) {
    if (t.substr(0, 6) != "color:") return core::errors::New("not a color");
    name = std::string(t.substr(6));
    return nullptr;
  }
  // Needed for use as a std::map key. The map then orders by name, while the encoder sorts by the
  // marshalled text.
  bool operator<(const Color& o) const { return name < o.name; }
};

enum class Level { kLow = 1, kHigh = 7 };

// A hook that marshals again while the outer Marshal is running.
struct Wrapper {
  std::vector<Inner> items;
  // The inner Marshal runs while the outer one holds the thread's scratch buffer, so it must be
  // given a buffer of its own.
  std::string MarshalJSON() const { return "{\"wrapped\":" + json::Marshal(items) + "}"; }
};

// A record that holds more of itself, as query trees do.
struct Tree {
  // The type is still incomplete here, which std::vector and std::unique_ptr permit for a member.
  std::vector<Tree> kids;
  std::unique_ptr<Tree> next;
  std::map<std::string, std::vector<int>> tags;
  json::Value extra;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("kids", &Tree::kids), dyn::F("next", &Tree::next), dyn::F("tags", &Tree::tags),
                           dyn::F("extra", &Tree::extra));
  }
};

}  // namespace jt

namespace {

using json::Marshal;
using json::Unmarshal;

// A null error prints as "<nil>", so success and failure can be compared in the same table.
std::string Err(const core::Error& e) { return e ? e.Message() : "<nil>"; }

// Expects the shortest digits that read back to the same double. The exponent form starts at 1e21
// and below 1e-6, so 1e20 is written out in full and 1e-7 is not. The sign of negative zero
// survives.
TEST(JSONEncode, Floats) {
  struct Case {
    double f;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1234567, "1234567"},
      {123456789.123, "123456789.123"},
      {1.0 / 3, "0.3333333333333333"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-5, "0.000025"},
      {-1e-7, "-1e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.f), c.want) << c.f;

  // float needs its own shortest form: 1.0f / 3 is 0.33333334, where widening to double first
  // would print many more digits.
  struct Case32 {
    float f;
    const char* want;
  } cases32[] = {
      {0.1f, "0.1"},    {1.0f / 3, "0.33333334"}, {16777216.0f, "16777216"}, {3.4028235e38f, "3.4028235e+38"},
      {1e21f, "1e+21"}, {1e-7f, "1e-7"},
  };
  for (const auto& c : cases32) EXPECT_EQ(Marshal(c.f), c.want) << c.f;
}

TEST(JSONEncode, UnsupportedFloats) {
  EXPECT_EQ(Err(json::TryMarshal(std::nan("")).error()), "json: unsupported value: NaN");
  // The infinity sits inside an array, so this also shows that an element's failure fails the
  // whole call.
  EXPECT_EQ(Err(json::TryMarshal(std::vector<double>{1, HUGE_VAL}).error()), "json: unsupported value: +Inf");
  EXPECT_EQ(Err(json::TryMarshal(-std::numeric_limits<float>::infinity()).error()), "json: unsupported value: -Inf");
  EXPECT_THROW(Marshal(std::nan("")), core::PanicError);
}

TEST(JSONEncode, Integers) {
  EXPECT_EQ(Marshal(int8_t{-128}), "-128");
  // The extremes of both 64-bit types, each 20 characters long, written without loss.
  EXPECT_EQ(Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Marshal(jt::Level::kHigh), "7");
  EXPECT_EQ(Marshal(true), "true");
  // A duration is a plain count of nanoseconds.
  EXPECT_EQ(Marshal(core::Duration(1500)), "1500");
}

TEST(JSONEncode, Strings) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.in;

  // Encode differs from Marshal in two ways seen here: HTML escaping can be turned off, and a
  // newline ends the output.
  auto plain = json::Encode(std::string("<&>"), {.escape_html = false});
  EXPECT_EQ(*plain, "\"<&>\"\n");
}

TEST(JSONEncode, RecordOrderAndNulls) {
  jt::User u;
  u.id = 7;
  u.name = "Ann";
  // Inserted out of order on purpose. Byte order puts "B" (0x42) before "a" (0x61).
  u.counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  u.created = core::Time::Date(2021, 3, 4, 5, 6, 7, 500000000);
  EXPECT_EQ(Marshal(u),
            R"({"id":7,"name":"Ann","tags":[],"scores":null,"inner":{"z":0},"created":"2021-03-04T05:06:07.5Z",)"
            R"("active":false,"counts":{"B":3,"a":1,"b":2},"age":0})");
  // A present but empty string is kept despite kOmitEmpty, since for an optional only presence
  // counts.
  u.email = "";
  u.scores = std::vector<int>{};
  u.tags = {"x"};
  std::string s = Marshal(u);
  // Only the changed stretch is compared; email now appears between name and tags, its place in
  // fields().
  EXPECT_NE(s.find(R"("email":"","tags":["x"],"scores":[])"), std::string::npos) << s;
}

TEST(JSONEncode, OmitEmptyNeverOmitsRecordsOrTimes) {
  jt::Omit o;
  // rec is a struct, and the time codec has no IsEmpty, so these two are written even at their
  // defaults.
  EXPECT_EQ(Marshal(o), R"({"rec":{"z":0},"t":"0001-01-01T00:00:00Z"})");
  o.nv = std::vector<int>{};  // an empty slice is omitted like a nil one
  o.p = 0;                    // a non-nil pointer is kept
  // Not empty, because a json::Value is empty only when it is null, and this one holds the number
  // 0.
  o.any = json::Value(0);
  o.bytes = {1, 2, 3};
  EXPECT_EQ(Marshal(o), R"({"p":0,"rec":{"z":0},"t":"0001-01-01T00:00:00Z","any":0,"bytes":"AQID"})");
}

TEST(JSONEncode, InlineFieldsAndDominance) {
  // Each inner value differs from the outer one, so the output shows which member supplied it: id
  // is 9 from Derived, not 1 from Base.
  jt::Derived d;
  d.base = {1, "base"};
  d.other = {"other", 5};
  d.name = "n";
  d.id = 9;
  d.secret = "s3cret";
  // "kind" is at the same depth in both embedded records: both are dropped, as in Go.
  EXPECT_EQ(Marshal(d), R"({"name":"n","x":5,"id":9})");
  jt::Derived back;
  // The dropped names are dropped for decoding as well. "kind" and "secret" match no entry and are
  // skipped as unknown, and "id" goes to the outer member.
  ASSERT_FALSE(Unmarshal(R"({"id":3,"kind":"k","x":2,"secret":"no"})", back));
  EXPECT_EQ(back.id, 3);
  EXPECT_EQ(back.base.id, 0);
  EXPECT_EQ(back.base.kind, "");
  EXPECT_EQ(back.other.x, 2);
  EXPECT_EQ(back.secret, "");
}

TEST(JSONEncode, Maps) {
  std::map<int, std::string> im = {{1, "a"}, {2, "b"}, {10, "c"}, {-1, "d"}};
  EXPECT_EQ(Marshal(im), R"({"-1":"d","1":"a","10":"c","2":"b"})");  // sorted as text
  // Hash order must not show in the output. The keys are sorted by their raw text, and "<" is
  // escaped only when it is written.
  std::unordered_map<std::string, int> um = {{"z", 1}, {"<", 2}, {"a", 3}};
  EXPECT_EQ(Marshal(um), R"({"\u003c":2,"a":3,"z":1})");
  std::map<jt::Color, int> cm = {{{"red"}, 1}, {{"blue"}, 2}};
  // Entries are ordered by "color:blue" and "color:red", the text the hook returns.
  EXPECT_EQ(Marshal(cm), R"({"color:blue":2,"color:red":1})");
  // An absent map is null and an empty one is {}, the same distinction as for lists.
  std::optional<std::map<std::string, int>> nm;
  EXPECT_EQ(Marshal(nm), "null");
  EXPECT_EQ(Marshal(std::map<std::string, int>{}), "{}");
}

TEST(JSONEncode, Times) {
  // Trailing zeros of the fraction are cut, so 120000000 ns prints as .12, and the zone is printed
  // as an offset. In the next case -(5 * 3600 + 30 * 60) is -19800 seconds, or -05:30.
  EXPECT_EQ(Marshal(core::Time::Date(2021, 3, 4, 5, 6, 7, 120000000, 3 * 3600).In(3 * 3600)),
            R"("2021-03-04T05:06:07.12+03:00")");
  EXPECT_EQ(Marshal(core::Time::Date(2021, 3, 4, 5, 6, 7, 1, -(5 * 3600 + 30 * 60)).In(-(5 * 3600 + 30 * 60))),
            R"("2021-03-04T05:06:07.000000001-05:30")");
  // The year must fit in four digits, so 10000 is the first one refused.
  EXPECT_EQ(Err(json::TryMarshal(core::Time::Date(10000, 1, 1)).error()),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(JSONEncode, ValueRawNumber) {
  // The keys are given out of order and come back sorted. The Number keeps its spelling 1e3, and
  // the raw message is compacted and HTML-escaped when it is embedded.
  json::Value v = json::Value::Object{
      {"b", json::Value::Array{1, 2.5, "x", nullptr, true}},
      {"a", json::Value::Object{}},
      {"n", json::Number("1e3")},
      {"raw", json::RawMessage(" { \"k\" : [ 1 , 2 ] , \"h\": \"<\" } ")},
      {"u", uint64_t{18446744073709551615u}},
  };
  EXPECT_EQ(Marshal(v), R"({"a":{},"b":[1,2.5,"x",null,true],"n":1e3,"raw":{"k":[1,2],"h":"\u003c"},)"
                        R"("u":18446744073709551615})");
  // A raw message without bytes still has to produce a valid value, so it is written as null; an
  // empty Number is written as 0 for the same reason.
  EXPECT_EQ(Marshal(json::RawMessage()), "null");
  // Broken raw text is found while it is being copied into the output, and the scanner's message
  // is wrapped with the type's name.
  EXPECT_EQ(Err(json::TryMarshal(json::RawMessage("{bad")).error()),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' looking for beginning of "
            "object key string");
  EXPECT_EQ(Marshal(json::Number()), "0");
  EXPECT_EQ(Err(json::TryMarshal(json::Number("12a")).error()), "json: invalid number literal \"12a\"");
}

TEST(JSONEncode, CustomMarshalers) {
  EXPECT_EQ(Marshal(jt::Celsius{21}), R"({"c":21,"note":"\u003chot\u003e"})");
  EXPECT_EQ(*json::Encode(jt::Celsius{21}, {.escape_html = false}), "{\"c\":21,\"note\":\"<hot>\"}\n");
  EXPECT_EQ(Err(json::TryMarshal(std::vector<jt::Celsius>{{-300}}).error()),
            "json: error calling MarshalJSON for type jt.Celsius: below absolute zero");
  EXPECT_EQ(Marshal(jt::Color{"red"}), R"("color:red")");
  // Two wrappers in one vector make the nested call happen twice in the middle of the outer
  // output. If the buffers were shared, the text written so far would be lost.
  jt::Wrapper w{{{1}, {2}}};
  EXPECT_EQ(Marshal(std::vector<jt::Wrapper>{w, w}),
            R"([{"wrapped":[{"z":1},{"z":2}]},{"wrapped":[{"z":1},{"z":2}]}])");
}

TEST(JSONEncode, StringOption) {
  jt::Quoted q;
  q.n = -5;
  q.b = true;
  q.s = "a\"<";
  EXPECT_EQ(Marshal(q), R"({"n":"-5","b":"true","s":"\"a\\\"\\u003c\"","f":null})");
  q.f = 1.5;
  EXPECT_NE(Marshal(q).find(R"("f":"1.5")"), std::string::npos);
}

TEST(JSONEncode, Indent) {
  json::Value v = json::Value::Object{
      {"a", 1}, {"b", json::Value::Array{1, 2}}, {"c", json::Value::Object{}}, {"d", json::Value::Array{}}};
  // Empty containers stay on one line. With a prefix, as in the next check, it is put after each
  // line break but not before the first line.
  EXPECT_EQ(json::MarshalIndent(v, "", "  "),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  EXPECT_EQ(json::MarshalIndent(json::Value::Array{1}, ">", "\t"), "[\n>\t1\n>]");
  EXPECT_EQ(*json::Encode(json::Value::Array{1}, {.indent = " "}), "[\n 1\n]\n");
  // Leading space is dropped and trailing space is kept, and the space after the comma inside the
  // string is left alone.
  EXPECT_EQ(*json::Indent(" {\"a\" : \"x, y\"} \n", "", " "), "{\n \"a\": \"x, y\"\n} \n");
  EXPECT_EQ(*json::Compact(" [ 1 , { \"a b\" : null } ] "), R"([1,{"a b":null}])");
  EXPECT_EQ(json::HTMLEscape("<\xe2\x80\xa8>"), R"(\u003c\u2028\u003e)");
}

TEST(JSONDecode, SyntaxErrors) {
  // Input cut between tokens or inside plain string text reports an unexpected end. Input cut
  // inside a number, a literal or an escape reports a space as the bad character, as in "1." or
  // "nul". The byte 0xff is shown as the character U+00FF, which is \xc3\xbf in UTF-8.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"[nulL]", "invalid character 'L' in literal null (expecting 'l')"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    json::Value v;
    EXPECT_EQ(Err(Unmarshal(c.in, v)), c.want) << c.in;
    // Valid has to agree with Unmarshal on each of these inputs.
    EXPECT_FALSE(json::Valid(c.in)) << c.in;
  }
  // 10,000 levels are accepted and one more is refused. Each level costs two characters, hence the
  // 20,000 in the round trip.
  std::string deep(10000, '['), close(10000, ']');
  EXPECT_TRUE(json::Valid(deep + close));
  {
    json::Value nested;
    ASSERT_FALSE(Unmarshal(deep + close, nested));  // the deepest document Go takes decodes too
    EXPECT_EQ(Marshal(nested).size(), 20000u);
  }
  json::Value v;
  EXPECT_EQ(Err(Unmarshal("[" + deep + close + "]", v)), "invalid character '[' exceeded max depth");
}

TEST(JSONDecode, SyntaxErrorLeavesTargetUntouched) {
  jt::User u;
  u.name = "keep";
  // The error comes after a complete "name" member, so an implementation that decoded while
  // scanning would already have overwritten the name.
  EXPECT_TRUE(Unmarshal(R"({"name":"new","id":}")", u));
  EXPECT_EQ(u.name, "keep");
}

TEST(JSONDecode, Record) {
  jt::User u;
  // "NAME" and "Name" both fold to name, and "Z" to z. The unknown member holds nested containers,
  // so skipping it has to balance the brackets.
  ASSERT_FALSE(Unmarshal(R"( {"id": 5, "NAME": "a", "Name": "b", "unknown": {"deep": [1, {"x": 2}]},
      "tags": ["t1", "t2"], "scores": [], "inner": {"Z": 4}, "created": "2021-03-04T05:06:07.5+03:00",
      "active": true, "counts": {"a": 1}, "age": -3, "email": null} )",
                         u));
  EXPECT_EQ(u.id, 5);
  EXPECT_EQ(u.name, "b");  // the last of the matching keys wins
  EXPECT_EQ(u.tags, (std::vector<std::string>{"t1", "t2"}));
  ASSERT_TRUE(u.scores.has_value());
  EXPECT_TRUE(u.scores->empty());
  EXPECT_EQ(u.inner.z, 4);
  // 05:06:07.5 at +03:00 is 02:06:07.5 UTC. The instant and the offset are checked separately
  // because Equal alone would not show that the offset was kept.
  EXPECT_TRUE(u.created.Equal(core::Time::Date(2021, 3, 4, 2, 6, 7, 500000000)));
  EXPECT_EQ(u.created.Offset(), 3 * 3600);
  EXPECT_TRUE(u.active);
  EXPECT_EQ(u.counts.at("a"), 1);
  EXPECT_EQ(u.age, -3);
  EXPECT_FALSE(u.email.has_value());

  // Nulls: scalars and records keep their value, slices, maps and pointers are cleared.
  ASSERT_FALSE(Unmarshal(R"({"id":null,"name":null,"tags":null,"scores":null,"inner":null,"counts":null})", u));
  EXPECT_EQ(u.id, 5);
  EXPECT_EQ(u.name, "b");
  EXPECT_TRUE(u.tags.empty());
  EXPECT_FALSE(u.scores.has_value());
  EXPECT_EQ(u.inner.z, 4);
  EXPECT_TRUE(u.counts.empty());
}

TEST(JSONDecode, CheckedTextDecodesAsUnmarshalDoes) {
  for (const char* in : {R"( {"id": 5, "NAME": "a", "Name": "b", "unknown": {"deep": [1, {"x": 2}]},
      "tags": ["t\u00e9", "t2"], "inner": {"Z": 4}, "created": "2021-03-04T05:06:07.5+03:00", "counts": {"a": 1}} )",
                         R"({"id":null,"tags":null,"scores":[]})", "null", "{}"}) {
    jt::User u, v;
    ASSERT_FALSE(Unmarshal(in, u)) << in;
    ASSERT_FALSE(json::UnmarshalValid(in, v)) << in;
    // The records are compared through their JSON text, which covers all the fields without
    // needing an operator==.
    EXPECT_EQ(Marshal(v), Marshal(u)) << in;
  }
}

TEST(JSONDecode, ExactMatchBeforeFold) {
  jt::Cased c;
  // "ID" comes first in the document but second in the record, so neither field may take the
  // other's value through folding.
  ASSERT_FALSE(Unmarshal(R"({"ID":"upper","id":"lower"})", c));
  EXPECT_EQ(c.id, "lower");
  EXPECT_EQ(c.ID, "upper");
  jt::Cased d;
  ASSERT_FALSE(Unmarshal(R"({"Id":"x"})", d));  // a folded match takes the first field
  EXPECT_EQ(d.id, "x");
  EXPECT_EQ(d.ID, "");
  jt::User u;
  // The long s (U+017F) folds to s, so the last key reaches tags. The first two match no field and
  // are skipped.
  ASSERT_FALSE(Unmarshal("{\"\xe2\x84\xaa\":1,\"a\xc5\xbf\":1,\"tag\xc5\xbf\":[\"k\"]}", u));  // Kelvin sign, long s
  EXPECT_EQ(u.tags, std::vector<std::string>{"k"});
}

TEST(JSONDecode, TypeErrors) {
  // The struct named is the innermost one, while the path runs from the root: Inner.inner.z. List
  // indexes and map keys do not appear in the path. The literal is quoted only when a number fails
  // to fit a numeric target, so 5 into a string says just "number".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"id":"x"})", "json: cannot unmarshal string into Go struct field User.id of type int64"},
      {R"({"age":1.5})", "json: cannot unmarshal number 1.5 into Go struct field User.age of type int"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field User.name of type string"},
      {R"({"inner":{"z":"x"}})", "json: cannot unmarshal string into Go struct field Inner.inner.z of type int32"},
      {R"({"inner":[]})", "json: cannot unmarshal array into Go struct field User.inner of type jt.Inner"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go struct field User.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field User.tags of type string"},
      {R"({"counts":{"a":true}})", "json: cannot unmarshal bool into Go struct field User.counts of type int32"},
      {R"({"scores":"x"})", "json: cannot unmarshal string into Go struct field User.scores of type []int32"},
      {R"([1])", "json: cannot unmarshal array into Go value of type jt.User"},
  };
  for (const auto& c : cases) {
    jt::User u, v;
    EXPECT_EQ(Err(Unmarshal(c.in, u)), c.want) << c.in;
    // Checked text decodes in one pass to the same error and the same record.
    EXPECT_EQ(Err(json::UnmarshalValid(c.in, v)), c.want) << c.in;
    EXPECT_EQ(Marshal(v), Marshal(u)) << c.in;
  }
  jt::Named n;
  // Both members are out of range, and only the first is reported.
  EXPECT_EQ(Err(Unmarshal(R"({"small":300,"port":-1})", n)),
            "json: cannot unmarshal number 300 into Go struct field Account.small of type int8");
  EXPECT_EQ(Err(Unmarshal(R"({"port":70000})", n)),
            "json: cannot unmarshal number 70000 into Go struct field Account.port of type uint16");
  // 1e39 is a valid double but lies above the largest float, about 3.4e38.
  EXPECT_EQ(Err(Unmarshal(R"({"ratio":1e39})", n)),
            "json: cannot unmarshal number 1e39 into Go struct field Account.ratio of type float32");
  double d = 0;
  EXPECT_EQ(Err(Unmarshal("1e400", d)), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // Too large is an error, but too small is not: 1e-400 rounds to zero and is accepted.
  EXPECT_FALSE(Unmarshal("1e-400", d));
  EXPECT_EQ(d, 0);
  int64_t i = 0;
  EXPECT_EQ(Err(Unmarshal("\"1\"", i)), "json: cannot unmarshal string into Go value of type int64");
  // This is 2^63, one more than int64_t can hold.
  EXPECT_EQ(Err(Unmarshal("9223372036854775808", i)),
            "json: cannot unmarshal number 9223372036854775808 into Go value of type int64");
  uint64_t u = 0;
  EXPECT_EQ(Err(Unmarshal("-1", u)), "json: cannot unmarshal number -1 into Go value of type uint64");
  std::map<int32_t, int> m;
  // The bad key "x" costs only its own entry, and the entry for 1 is kept.
  EXPECT_EQ(Err(Unmarshal(R"({"1":1,"x":2})", m)), "json: cannot unmarshal number x into Go value of type int32");
  EXPECT_EQ(m.size(), 1u);
  // Decodes into the same map and adds to it. A leading plus is allowed in a key, though not in a
  // JSON number.
  ASSERT_FALSE(Unmarshal(R"({"+7":1})", m));
  EXPECT_EQ(m.count(7), 1u);
}

TEST(JSONDecode, TypeErrorKeepsDecoding) {
  jt::User u;
  // The first and last members are wrong and the middle one is good, which shows both that
  // decoding goes on and that the first error is the one returned.
  auto err = Unmarshal(R"({"id":"x","name":"later","age":"y"})", u);
  EXPECT_EQ(Err(err), "json: cannot unmarshal string into Go struct field User.id of type int64");
  EXPECT_EQ(u.name, "later");
  // The error keeps its type, so callers can get at the field path without parsing the message.
  auto* te = core::errors::As<json::UnmarshalTypeError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->field, "id");
}

TEST(JSONDecode, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_FALSE(Unmarshal(c.in, s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(JSONDecode, ValueAndNumbers) {
  json::Value v;
  ASSERT_FALSE(Unmarshal(R"({"a":[1,2.5,"x",null,true,{}],"b":{"c":-0},"a":[3]})", v));
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.Find("a")->size(), 1u);  // the last duplicate wins
  // Numbers in a json::Value are floats by default, even when written as integers.
  EXPECT_EQ(v.Find("a")->AsArray()[0].kind(), json::Value::Kind::kFloat);
  EXPECT_EQ(Marshal(v), R"({"a":[3],"b":{"c":-0}})");

  // With UseNumber the digits are kept as text. As a double this value would come back as
  // 12345678901234567000.
  json::Decoder dec(R"({"n":12345678901234567890})");
  dec.UseNumber();
  json::Value n;
  ASSERT_FALSE(dec.Decode(n));
  EXPECT_EQ(n.Find("n")->AsNumber()->String(), "12345678901234567890");
  EXPECT_EQ(Marshal(n), R"({"n":12345678901234567890})");

  json::Number num;
  // A Number also accepts a quoted literal, but its contents must still be a number, as the "abc"
  // case shows.
  ASSERT_FALSE(Unmarshal("\"12.5\"", num));
  EXPECT_EQ(*num.Float64(), 12.5);
  EXPECT_EQ(Err(num.Int64().error()), "strconv.ParseInt: parsing \"12.5\": invalid syntax");
  EXPECT_EQ(Err(Unmarshal("\"abc\"", num)),
            "json: invalid number literal, trying to unmarshal \"\\\"abc\\\"\" into Number");

  json::RawMessage raw;
  // The space around the value is dropped and the space inside it is kept. A null is stored as its
  // four bytes and does not clear the message.
  ASSERT_FALSE(Unmarshal(R"( { "a" : 1 } )", raw));
  EXPECT_EQ(raw.bytes(), R"({ "a" : 1 })");
  ASSERT_FALSE(Unmarshal("null", raw));
  EXPECT_EQ(raw.bytes(), "null");
}

TEST(JSONDecode, Hooks) {
  std::vector<jt::Celsius> cs;
  ASSERT_FALSE(Unmarshal(R"([ {"a" : 1}, null ])", cs));
  ASSERT_EQ(cs.size(), 2u);
  // {"a" : 1} is nine bytes long, spaces included, and null is four.
  EXPECT_EQ(cs[0].deg, 9);  // the raw bytes as they were
  EXPECT_EQ(cs[1].deg, 4);  // null reaches the hook, as in Go
  // An error from a hook ends the decoding, so "x" is never tried.
  EXPECT_EQ(Err(Unmarshal(R"(["boom", "x"])", cs)), "boom");

  std::map<jt::Color, int> cm;
  ASSERT_FALSE(Unmarshal(R"({"color:red":1})", cm));
  EXPECT_EQ(cm.begin()->first.name, "red");
  EXPECT_EQ(Err(Unmarshal(R"({"blue":1})", cm)), "not a color");

  core::Time t;
  EXPECT_EQ(Err(Unmarshal("5", t)), "Time.UnmarshalJSON: input is not a JSON string");
  // The text has the right form but there is no month 13.
  EXPECT_TRUE(Unmarshal("\"2021-13-01T00:00:00Z\"", t));
  ASSERT_FALSE(Unmarshal("null", t));
  EXPECT_TRUE(t.IsZero());
  jt::Level lv{};
  ASSERT_FALSE(Unmarshal("7", lv));
  EXPECT_EQ(lv, jt::Level::kHigh);
}

TEST(JSONDecode, StringOption) {
  jt::Quoted q;
  // The value of s is unwrapped twice: the outer string holds "a\"", and that in turn is a JSON
  // string for a".
  ASSERT_FALSE(Unmarshal(R"({"n":"-5","b":"true","s":"\"a\\\"\"","f":"2.5"})", q));
  EXPECT_EQ(q.n, -5);
  EXPECT_TRUE(q.b);
  EXPECT_EQ(q.s, "a\"");
  EXPECT_EQ(q.f, 2.5);
  // Three different failures follow: a value without quotes, a string that does not begin like a
  // number, and a number of the wrong kind. Only the last is an ordinary type error with a field
  // path.
  EXPECT_EQ(Err(Unmarshal(R"({"n":5})", q)),
            "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64");
  EXPECT_EQ(Err(Unmarshal(R"({"n":"x"})", q)),
            "json: invalid use of ,string struct tag, trying to unmarshal \"x\" into int64");
  EXPECT_EQ(Err(Unmarshal(R"({"n":"1.5"})", q)),
            "json: cannot unmarshal number 1.5 into Go struct field Quoted.n of type int64");
  ASSERT_FALSE(Unmarshal(R"({"f":"null"})", q));
  EXPECT_FALSE(q.f.has_value());
}

TEST(JSONDecode, BytesAndArrays) {
  std::vector<uint8_t> b;
  ASSERT_FALSE(Unmarshal("\"AQID\"", b));
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3}));
  // The new bytes replace the old three instead of being added to them.
  ASSERT_FALSE(Unmarshal("\"AQ==\"", b));
  EXPECT_EQ(b, std::vector<uint8_t>{1});
  // Padding is required, so "AQ" without == is refused at the start of its group; in the next case
  // the bad character itself is located.
  EXPECT_EQ(Err(Unmarshal("\"AQ\"", b)), "illegal base64 data at input byte 0");
  EXPECT_EQ(Err(Unmarshal("\"A*ID\"", b)), "illegal base64 data at input byte 1");
  ASSERT_FALSE(Unmarshal("[4,5]", b));
  EXPECT_EQ(b, (std::vector<uint8_t>{4, 5}));
  // Starts from nines so that slots cleared to zero can be told from slots that were never
  // touched.
  std::array<int, 3> a{9, 9, 9};
  ASSERT_FALSE(Unmarshal("[1]", a));
  EXPECT_EQ(a, (std::array<int, 3>{1, 0, 0}));
  ASSERT_FALSE(Unmarshal("[1,2,3,4]", a));
  EXPECT_EQ(a, (std::array<int, 3>{1, 2, 3}));
  // The pointer starts out null, and decoding has to create the object.
  std::unique_ptr<jt::Inner> p;
  ASSERT_FALSE(Unmarshal(R"({"z":3})", p));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->z, 3);
}

TEST(JSONDecoder, Stream) {
  // The values are separated by a newline, by a space and by nothing but their own brackets, and
  // each call may decode into a different type.
  json::Decoder dec(" {\"z\":1}\n{\"z\":2} [3] 4 ");
  jt::Inner a, b;
  ASSERT_FALSE(dec.Decode(a));
  ASSERT_TRUE(dec.More());
  ASSERT_FALSE(dec.Decode(b));
  EXPECT_EQ(a.z, 1);
  EXPECT_EQ(b.z, 2);
  std::vector<int> v;
  ASSERT_FALSE(dec.Decode(v));
  int i = 0;
  ASSERT_FALSE(dec.Decode(i));
  EXPECT_EQ(i, 4);
  // One space is left in the input, and that does not count as more. The next Decode returns the
  // ErrEOF value itself, which allows the direct comparison.
  EXPECT_FALSE(dec.More());
  EXPECT_EQ(dec.Decode(i), json::ErrEOF);

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {"{\"z\":", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"z\":1,\"q\":2}", "json: unknown field \"q\""},
  };
  {
    json::Decoder cut("[1,");
    std::vector<int> x;
    // Input that ends inside a value must match io::ErrUnexpectedEOF by identity, so that callers
    // can tell it from a clean end.
    EXPECT_TRUE(core::errors::Is(cut.Decode(x), io::ErrUnexpectedEOF));
  }
  for (const auto& c : cases) {
    json::Decoder d(c.in);
    // Needed for the last case, since an unknown key is otherwise skipped silently.
    d.DisallowUnknownFields();
    jt::Inner x;
    EXPECT_EQ(Err(d.Decode(x)), c.want) << c.in;
  }
}

TEST(JSONDecoder, ValueEndsWhereItsSyntaxDoes) {
  // Go's Decoder: a top-level scalar needs no delimiter; what follows it is the next call's.
  struct Case {
    const char* in;
    std::vector<std::string> want;  // each value marshalled again, or the error text
  } cases[] = {
      {"1true", {"1", "true", "EOF"}},
      {R"("a"x)", {R"("a")", "invalid character 'x' looking for beginning of value"}},
      {R"(null{"b":2}[3]"s"-4.5e1)", {"null", R"({"b":2})", "[3]", R"("s")", "-45", "EOF"}},
      {"12 ", {"12", "EOF"}},
      {"1.x", {"invalid character 'x' after decimal point in numeric literal"}},
      {"[1]]", {"[1]", "invalid character ']' looking for beginning of value"}},
      {"falsetru", {"false", "unexpected EOF"}},
  };
  for (const auto& c : cases) {
    json::Decoder d(c.in);
    std::vector<std::string> got;
    // An error ends the list, so it can only be the last entry expected. "1.x" gives nothing
    // before its error because the number was not yet complete, while 1true splits into two
    // values.
    for (size_t k = 0; k < c.want.size(); ++k) {
      json::Value v;
      if (auto e = d.Decode(v)) {
        got.push_back(Err(e));
        break;
      }
      got.push_back(Marshal(v));
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  // The offset stops right after the scalar, as Go's InputOffset does.
  json::Decoder d("7\"x\"");
  int i = 0;
  ASSERT_FALSE(d.Decode(i));
  EXPECT_EQ(d.InputOffset(), 1u);
  std::string str;
  ASSERT_FALSE(d.Decode(str));
  EXPECT_EQ(str, "x");
}

TEST(JSONWriter, Streaming) {
  // The calls name only keys and values; the expected text shows that the writer supplies the
  // commas and colons by itself, including after an empty object.
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.String("<");
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("t");
  w.Time(core::Time::Unix(0));
  w.Key("v");
  // A whole C++ value can be written in the middle of a streamed object.
  w.Write(std::vector<std::optional<int>>{1, std::nullopt});
  w.EndObject();
  EXPECT_EQ(out, R"({"list":[1,"\u003c",{}],"t":"1970-01-01T00:00:00Z","v":[1,null]})");
  EXPECT_FALSE(w.error());
}

TEST(JSONReader, Tokens) {
  // Open checks the text first, so the calls after it walk a document known to be well formed. The
  // last check shows it refusing a lone bracket.
  auto r = json::Reader::Open(R"( {"a": [1, "x\n", true], "b": null} )");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Peek(), json::Reader::Kind::kObject);
  r->EnterObject();
  std::string_view key;
  ASSERT_TRUE(r->NextKey(key));
  EXPECT_EQ(key, "a");
  r->EnterArray();
  ASSERT_TRUE(r->NextElement());
  EXPECT_EQ(r->ReadNumber(), "1");
  ASSERT_TRUE(r->NextElement());
  std::string s;
  r->ReadString(s);
  EXPECT_EQ(s, "x\n");
  ASSERT_TRUE(r->NextElement());
  EXPECT_TRUE(r->ReadBool());
  // False means that the closing bracket has been passed, so the next NextKey belongs to the outer
  // object again.
  EXPECT_FALSE(r->NextElement());
  ASSERT_TRUE(r->NextKey(key));
  EXPECT_EQ(key, "b");
  // RawValue consumes the value as well, which is why the object can end right after it.
  EXPECT_EQ(r->RawValue(), "null");
  EXPECT_FALSE(r->NextKey(key));
  EXPECT_EQ(r->Peek(), json::Reader::Kind::kEnd);
  EXPECT_EQ(Err(json::Reader::Open("[").error()), "unexpected end of JSON input");
}

TEST(JSONRoundTrip, RecordsSurvive) {
  jt::User u;
  u.id = -42;
  // Mixes a non-ASCII letter, a control character and characters that get HTML escapes, all of
  // which have to survive both directions.
  u.name = "n\xc3\xa9<\x01>";
  u.tags = {"", "a,b"};
  u.scores = std::vector<int>{1, -2};
  u.created = core::Time::Date(1999, 12, 31, 23, 59, 59, 999999999, 3600).In(3600);
  u.counts = {{"k", 3}};
  std::string s = Marshal(u);
  jt::User back;
  ASSERT_FALSE(Unmarshal(s, back)) << s;
  // Comparing the two texts covers all members, including the nanoseconds and the +01:00 offset of
  // the time.
  EXPECT_EQ(Marshal(back), s);
}

}  // namespace

namespace {

// Nested("[", "1", "]", 3) returns [[[1]]]. A levels of 0 returns just the leaf.
std::string Nested(std::string_view open, std::string_view leaf, std::string_view close, int levels) {
  std::string out;
  for (int i = 0; i < levels; i++) out += open;
  out += leaf;
  for (int i = 0; i < levels; i++) out += close;
  return out;
}

// Typed decoding stops at a fixed depth before it recurses any further, however the levels
// are spelled; interface{} values, decoded without recursion, keep the scanner's depth.
TEST(JSONDecode, TypedDecodingRefusesDeepNesting) {
  // The expected text contains the limit, so changing the limit means changing this string and the
  // level counts below.
  const std::string too_deep = "json: value nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string text;  // a list of trees
    std::string want;  // the error, empty for none
  };
  // In the first case the outer list is 1, 31 pairs add 62 and the innermost {} adds 1, which
  // makes exactly 64. In the second the innermost record also holds a list, which makes 65. A
  // "next" pointer costs one level for its record and none for itself, so that case needs 70
  // repeats to pass the limit.
  const Case cases[] = {
      // Each {"kids":[ ... ]} is two levels: the record and its list; the outer list is one.
      {"64 levels of lists and records", "[" + Nested(R"({"kids":[)", "{}", "]}", 31) + "]", ""},
      {"65 levels", "[" + Nested(R"({"kids":[)", R"({"kids":[]})", "]}", 31) + "]", too_deep},
      {"10,000 levels in 120 KB", "[" + Nested(R"({"kids":[)", "{}", "]}", 4999) + "]", too_deep},
      {"pointers", "[" + Nested(R"({"next":)", "{}", "}", 70) + "]", too_deep},
      {"maps", R"([{"tags":{"a":[1,2]}, "kids":[)" + Nested(R"({"kids":[)", "{}", "]}", 40) + "]}]", too_deep},
      // What the record's type does not go into is skipped, without a level per bracket.
      {"a deep value where a number goes", R"([{"tags":{"a":[)" + Nested("[", "1", "]", 5000) + "]}}]",
       "json: cannot unmarshal array into Go struct field Tree.tags of type int32"},
      {"deep interface{} in a shallow record", R"([{"extra":)" + Nested("[", "1", "]", 5000) + "}]", ""},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the texts themselves are far too long to be
    // useful there.
    SCOPED_TRACE(c.name);
    std::vector<jt::Tree> v;
    EXPECT_EQ(Err(Unmarshal(c.text, v)), c.want.empty() ? "<nil>" : c.want);
  }
  std::vector<jt::Tree> v;
  // Checks the error by identity as well as by text, using the 65-level case, which is the
  // smallest one that fails.
  EXPECT_TRUE(core::errors::Is(Unmarshal(cases[1].text, v), json::ErrTooDeep));
}

}  // namespace
