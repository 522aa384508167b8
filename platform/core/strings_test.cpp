// Tables of the results Go's strings, path and strconv packages give for the same inputs.
#include "platform/core/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/path.h"
#include "platform/core/strconv.h"

namespace core {
namespace {

using V = std::vector<std::string>;

// Copies the views into strings so that a result can be compared with a table's want; a vector of
// views and a vector of strings have no common operator==. The text viewed must still be alive
// here.
V Owned(const std::vector<std::string_view>& v) { return V(v.begin(), v.end()); }

// NEL, no-break space, ogham space, en quad, hair space, line and paragraph separators,
// narrow no-break space, medium mathematical space, ideographic space.
constexpr std::string_view kUnicodeSpaces = "\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000";

// A temporary string gives owned pieces, anything else views.
static_assert(std::is_same_v<decltype(strings::TrimSpace(std::string())), std::string>);
static_assert(std::is_same_v<decltype(strings::Trim(std::string(), "x")), std::string>);
static_assert(std::is_same_v<decltype(strings::Split(std::string(), ",")), std::vector<std::string>>);
static_assert(std::is_same_v<decltype(strings::Fields(std::string())), std::vector<std::string>>);
// An lvalue deduces S as a reference type, const or not, so detail::Temporary does not hold and
// the overload returning a view is taken. The literal two lines down is no std::string either and
// converts to a view.
static_assert(std::is_same_v<decltype(strings::TrimSpace(std::declval<std::string&>())), std::string_view>);
static_assert(std::is_same_v<decltype(strings::TrimSpace(std::declval<const std::string&>())), std::string_view>);
static_assert(std::is_same_v<decltype(strings::TrimSpace("  x ")), std::string_view>);
static_assert(
    std::is_same_v<decltype(strings::Split(std::declval<std::string&>(), ",")), std::vector<std::string_view>>);
// Asks whether Cut accepts an argument of this kind. The call has to depend on S: a deleted
// overload then makes the concept false, where a plain call would stop the build.
template <class S>
concept Cuts = requires(S&& s) {
  // The forward keeps the value category: S = std::string arrives as an rvalue and picks the
  // deleted overload, S = std::string& arrives as an lvalue and picks the one taking a view.
  strings::Cut(std::forward<S>(s), "=");
};
static_assert(!Cuts<std::string>);
static_assert(Cuts<std::string&>);

// make returns by value, so each argument dies at the end of its own statement. The results are
// read in later statements, which only works if they own their text.
TEST(Strings, OwnedPiecesOfTemporaries) {
  auto make = [](std::string s) { return s; };
  std::string trimmed = strings::TrimSpace(make("  padded  "));
  EXPECT_EQ(trimmed, "padded");
  // auto takes the type Split really returns. Were that a vector of views, parts would point into
  // a string already destroyed when the next line reads it.
  auto parts = strings::Split(make("a,b"), ",");
  EXPECT_EQ(parts, (V{"a", "b"}));
  EXPECT_EQ(strings::Fields(make(" x  y ")), (V{"x", "y"}));
  EXPECT_EQ(strings::TrimRight(make("v\n\n"), "\n"), "v");
}

TEST(Strings, TrimSpace) {
  // The inputs are std::string and not views because some rows are built by joining kUnicodeSpaces
  // with other text at run time.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\xE2\x80\x83x\u3000", "x"},  // em space, ideographic space
      {std::string(kUnicodeSpaces) + "x" + std::string(kUnicodeSpaces), "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // an invalid byte is not space
      {"\xC2 x", "\xC2 x"},                // a cut sequence stops trimming
      {"x \xC2", "x \xC2"},
      {"\x85x", "\x85x"},  // the byte 0x85 alone is not NEL
  };
  // c.in is a const lvalue, so this runs the view overload, and the view points into the table,
  // which outlives the loop.
  for (const auto& c : cases) EXPECT_EQ(strings::TrimSpace(c.in), c.want) << c.in;
}

// A cutset is matched rune by rune in any order, so "ab" eats all of "abba", while an affix is
// matched whole and removed once: ".gz.gz" without ".gz" is still ".gz".
TEST(Strings, TrimCutsets) {
  struct Case {
    // For TrimPrefix and TrimSuffix the cutset field holds the whole prefix or suffix.
    std::string_view fn, in, cutset, want;
  } cases[] = {
      {"Trim", "", "x", ""},
      {"Trim", "abc", "", "abc"},
      {"Trim", "xxaxbxx", "x", "axb"},
      {"Trim", " \t a \t ", " \t", "a"},
      {"Trim", "abba", "ab", ""},
      {"Trim", "¡¡Hola!!", "!¡", "Hola"},
      {"TrimLeft", "¡¡Hola!!", "!¡", "Hola!!"},
      {"TrimRight", "¡¡Hola!!", "!¡", "¡¡Hola"},
      {"TrimLeft", "\n\n a", "\n ", "a"},
      {"TrimRight", "value \n\n", "\n ", "value"},
      {"TrimRight", "ab\xC2", "\xC2", "ab"},  // both invalid bytes read as U+FFFD
      {"TrimPrefix", "prefix-x", "prefix-", "x"},
      {"TrimPrefix", "x", "prefix-", "x"},
      {"TrimPrefix", "", "", ""},
      {"TrimSuffix", "a.tar.gz", ".gz", "a.tar"},
      {"TrimSuffix", "gz", ".gz", "gz"},
      {"TrimSuffix", ".gz.gz", ".gz", ".gz"},
  };
  for (const auto& c : cases) {
    // Picks the function by the row's name. TrimSuffix is the last branch and has no test of its
    // own, so a misspelt name would run as TrimSuffix; a new function needs its own branch here.
    std::string_view got = c.fn == "Trim"         ? strings::Trim(c.in, c.cutset)
                           : c.fn == "TrimLeft"   ? strings::TrimLeft(c.in, c.cutset)
                           : c.fn == "TrimRight"  ? strings::TrimRight(c.in, c.cutset)
                           : c.fn == "TrimPrefix" ? strings::TrimPrefix(c.in, c.cutset)
                                                  : strings::TrimSuffix(c.in, c.cutset);
    EXPECT_EQ(got, c.want) << c.fn << "(" << c.in << ", " << c.cutset << ")";
  }
}

// An empty text with a real separator gives one empty piece, but with an empty separator it gives
// none. Neighbouring separators keep the empty piece between them: "a--b----c" split at "--" has
// four pieces.
TEST(Strings, SplitAndSplitN) {
  struct Case {
    std::string_view in, sep;
    // The limit counts pieces, not cuts: 2 on "a,b,c" cuts once and leaves "b,c" whole. A limit
    // above the number of pieces, such as 10, changes nothing.
    int n;
    V want;
  } cases[] = {
      {"", ",", -1, {""}},
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {",a,", ",", -1, {"", "a", ""}},
      {"a,b,c", ",", 0, {}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 10, {"a", "b", "c"}},
      {"a--b----c", "--", -1, {"a", "b", "", "c"}},
      {"abc", "", -1, {"a", "b", "c"}},
      {"a€b", "", -1, {"a", "€", "b"}},
      {"a\xFF\xFE", "", -1, {"a", "\xFF", "\xFE"}},
      {"abc", "", 2, {"a", "bc"}},
      {"", "", -1, {}},
      {"abc", "x", -1, {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Owned(strings::SplitN(c.in, c.sep, c.n)), c.want) << c.in << " / " << c.sep << " / " << c.n;
    // Split takes no limit, so it must agree with SplitN only on the rows that ask for all pieces.
    if (c.n == -1) {
      EXPECT_EQ(Owned(strings::Split(c.in, c.sep)), c.want) << c.in;
    }
  }
}

// Unlike Split, a run of white space counts as one break and none at either end yields an empty
// piece, so a text of spaces alone gives no fields. Invalid bytes count as field text.
TEST(Strings, Fields) {
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"  foo bar  baz   ", {"foo", "bar", "baz"}},
      {"a\u00A0b\u3000c\u2028", {"a", "b", "c"}},
      {std::string(kUnicodeSpaces), {}},
      {"\xFF \xFE", {"\xFF", "\xFE"}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Owned(strings::Fields(c.in)), c.want) << c.in;
}

TEST(Strings, CutAndAffixes) {
  // Only the first "=" divides the text; the second stays in after. The views point into a
  // literal, so they stay valid for the whole test.
  auto [before, after, found] = strings::Cut("key=value=x", "=");
  EXPECT_EQ(before, "key");
  EXPECT_EQ(after, "value=x");
  EXPECT_TRUE(found);
  auto none = strings::Cut("key", "=");
  EXPECT_EQ(none.before, "key");
  EXPECT_EQ(none.after, "");
  EXPECT_FALSE(none.found);
  // An empty separator is found at position 0, so before is empty and after is the whole text.
  // This differs from a missing separator, where the whole text is in before.
  auto empty_sep = strings::Cut("ab", "");
  EXPECT_TRUE(empty_sep.found);
  EXPECT_EQ(empty_sep.before, "");
  EXPECT_EQ(empty_sep.after, "ab");

  EXPECT_TRUE(strings::Contains("seafood", "foo"));
  EXPECT_FALSE(strings::Contains("seafood", "bar"));
  EXPECT_TRUE(strings::Contains("", ""));
  EXPECT_TRUE(strings::HasPrefix("Gopher", "Go"));
  EXPECT_TRUE(strings::HasPrefix("Gopher", ""));
  // A prefix or suffix longer than the text gives false and must not read beyond the text's end.
  EXPECT_FALSE(strings::HasPrefix("Go", "Gopher"));
  EXPECT_TRUE(strings::HasSuffix("Amigo", "go"));
  EXPECT_FALSE(strings::HasSuffix("go", "Amigo"));
  EXPECT_TRUE(strings::HasSuffix("", ""));
}

// Bytes outside the ASCII letters must come back unchanged, whether they form valid UTF-8 or not,
// so the length never changes either.
TEST(Strings, CaseIsAscii) {
  EXPECT_EQ(strings::ToLower("Content-TYPE 123"), "content-type 123");
  EXPECT_EQ(strings::ToUpper("get /x-Y"), "GET /X-Y");
  EXPECT_EQ(strings::ToLower("ÀÉ"), "ÀÉ");  // non-ASCII bytes untouched
  EXPECT_EQ(strings::ToUpper("\xFF"), "\xFF");
  EXPECT_TRUE(strings::EqualFold("Go", "GO"));
  EXPECT_TRUE(strings::EqualFold("", ""));
  EXPECT_FALSE(strings::EqualFold("Go", "Gox"));
  EXPECT_FALSE(strings::EqualFold("[", "{"));  // 0x5B and 0x7B differ only in bit 0x20
  // 0x40 and 0x60 lie just below 'A' and 'a', and also differ only in bit 0x20. With the pair
  // above, both ends of the letter range are covered.
  EXPECT_FALSE(strings::EqualFold("@", "`"));
}

TEST(Strings, JoinAndReplace) {
  EXPECT_EQ(strings::Join(V{"foo", "bar", "baz"}, ", "), "foo, bar, baz");
  // No elements and one empty element both join to an empty text; two empty elements, below, show
  // that the separator depends on the count of elements and not on their content.
  EXPECT_EQ(strings::Join(V{}, ","), "");
  EXPECT_EQ(strings::Join(V{""}, ","), "");
  EXPECT_EQ(strings::Join(std::vector<std::string_view>{"", ""}, ","), ",");

  struct Case {
    std::string_view in, old_s, new_s;
    // The limit counts matches. With an empty old_s and n = 2 on "abc", the matches at the start
    // and after "a" are used up, giving "-a-bc". Matches do not overlap, so "aaaa" holds "aa"
    // twice.
    int n;
    std::string_view want;
  } cases[] = {
      {"oink oink oink", "k", "ky", 2, "oinky oinky oink"},
      {"oink oink oink", "oink", "moo", -1, "moo moo moo"},
      {"aaa", "a", "b", 0, "aaa"},
      {"aaaa", "aa", "b", -1, "bb"},
      {"abc", "", "-", -1, "-a-b-c-"},
      {"a€", "", "-", -1, "-a-€-"},
      {"abc", "", "-", 2, "-a-bc"},
      {"", "", "x", -1, "x"},
      {"abc", "x", "y", -1, "abc"},
      {"abc", "b", "b", -1, "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strings::Replace(c.in, c.old_s, c.new_s, c.n), c.want) << c.in << " " << c.old_s << " " << c.n;
  EXPECT_EQ(strings::ReplaceAll("SELECT {cols} FROM t {cols}", "{cols}", "*"), "SELECT * FROM t *");
}

// A ".." removes the element before it. In a relative path one with nothing left to remove is
// kept, so "abc/../../x" becomes "../x"; at the root it is dropped, so "/../abc" becomes "/abc".
// Names such as "..." and "..b" are ordinary elements.
TEST(Path, Clean) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"///a//b//", "/a/b"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/./b", "a/b"},
      {"./", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/..", "."},
      {"abc/def/..", "abc"},
      {"abc/../..", ".."},
      {"abc/../../x", "../x"},
      {"/abc/def/../../..", "/"},
      {"abc/./../def", "def"},
      {"a/../b/../c/../../d", "../d"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".a/..b", ".a/..b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
    // A cleaned path must be a fixed point, so each wanted value is fed back in as an input.
    EXPECT_EQ(path::Clean(c.want), c.want) << "clean of a clean name changes it: " << c.want;
  }
}

// Join skips empty elements and cleans the result, which lets ".." in a later element climb out of
// an earlier one. With nothing but empty elements it gives "", not the "." that Clean gives for an
// empty path.
TEST(Path, JoinAndDir) {
  EXPECT_EQ(path::Join({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(path::Join({"a", "b/c"}), "a/b/c");
  EXPECT_EQ(path::Join({"a/b", "c"}), "a/b/c");
  EXPECT_EQ(path::Join({"a/b", "../../../xyz"}), "../xyz");
  EXPECT_EQ(path::Join({"", ""}), "");
  EXPECT_EQ(path::Join({"", "a"}), "a");
  EXPECT_EQ(path::Join({"/", "a/"}), "/a");
  EXPECT_EQ(path::Join({}), "");

  EXPECT_EQ(path::Dir("/a/b/c"), "/a/b");
  // Dir cuts at the last slash, so a trailing slash makes the whole path before it the directory.
  EXPECT_EQ(path::Dir("a/b/c/"), "a/b/c");
  EXPECT_EQ(path::Dir("x"), ".");
  EXPECT_EQ(path::Dir("/x"), "/");
  EXPECT_EQ(path::Dir(""), ".");
}

// Each case is parsed with its base and bit size: the value, or the error's text.
template <class Case, size_t N, class Parse>
void ExpectParses(const Case (&cases)[N], Parse parse) {
  // Works for both tables, whose Case types differ in the type of want. The ASSERT macros return
  // from this function, so it must return void, and the first row that fails one ends the table.
  for (const auto& c : cases) {
    auto r = parse(c.in, c.base, c.bits);
    // An empty err marks a row that must parse. In the other rows want is not compared, so its 0
    // there is a filler.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

TEST(Strconv, AppendKeepsWhatIsThere) {
  std::string out = "n=";
  // The magnitude of INT64_MIN does not fit in int64_t, so this value catches a conversion that
  // simply negates its argument.
  strconv::AppendInt(out, INT64_MIN);
  out += ',';
  strconv::AppendInt(out, 0);
  out += ',';
  strconv::AppendUint(out, UINT64_MAX);
  EXPECT_EQ(out, "n=-9223372036854775808,0,18446744073709551615");
}

// Base 0 takes the base from the prefix and allows single underscores between digits; an explicit
// base allows neither. Bit size 0 means 64. The range is that of the signed size: "FF" is 255,
// above the 127 of 8 bits, while "-80" is exactly -128.
TEST(Strconv, ParseIntBasesAndBits) {
  struct Case {
    std::string_view in;
    int base, bits;
    int64_t want;
    std::string_view err;  // empty: no error
  } cases[] = {
      {"0", 10, 64, 0, ""},
      {"-0", 10, 64, 0, ""},
      {"+12", 10, 64, 12, ""},
      {"ff", 16, 64, 255, ""},
      {"FF", 16, 8, 0, "strconv.ParseInt: parsing \"FF\": value out of range"},
      {"-80", 16, 8, -128, ""},
      {"7f", 16, 8, 127, ""},
      {"z", 36, 64, 35, ""},
      {"0x1f", 0, 64, 31, ""},
      {"0x1f", 16, 64, 0, "strconv.ParseInt: parsing \"0x1f\": invalid syntax"},
      {"017", 0, 64, 15, ""},
      {"017", 10, 64, 17, ""},
      {"0b101", 0, 64, 5, ""},
      {"0o17", 0, 64, 15, ""},
      {"1_000", 0, 64, 1000, ""},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"_1", 0, 64, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"2", 2, 64, 0, "strconv.ParseInt: parsing \"2\": invalid syntax"},
      {"9223372036854775807", 10, 0, INT64_MAX, ""},
      {"-9223372036854775808", 10, 64, INT64_MIN, ""},
      {"9223372036854775808", 10, 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 10, 64, 0, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"2147483648", 10, 32, 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"-2147483648", 10, 32, INT32_MIN, ""},
      {"12", 1, 64, 0, "strconv.ParseInt: parsing \"12\": invalid base 1"},
      {"-12", 37, 64, 0, "strconv.ParseInt: parsing \"-12\": invalid base 37"},
      {"12", 10, 65, 0, "strconv.ParseInt: parsing \"12\": invalid bit size 65"},
      {"12", 10, -1, 0, "strconv.ParseInt: parsing \"12\": invalid bit size -1"},
      {"12", 99, 65, 0, "strconv.ParseInt: parsing \"12\": invalid base 99"},  // base is checked first
  };
  ExpectParses(cases, strconv::ParseInt);
}

// No sign is accepted here, not even "+". The rows just out of range are one above the maximum:
// 18446744073709551616 and hexadecimal 10000000000000000 are both 2^64.
TEST(Strconv, ParseUintBasesAndBits) {
  struct Case {
    std::string_view in;
    int base, bits;
    uint64_t want;
    std::string_view err;
  } cases[] = {
      {"18446744073709551615", 10, 64, UINT64_MAX, ""},
      {"18446744073709551616", 10, 64, 0, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"ffffffffffffffff", 16, 0, UINT64_MAX, ""},
      {"10000000000000000", 16, 64, 0, "strconv.ParseUint: parsing \"10000000000000000\": value out of range"},
      {"255", 10, 8, 255, ""},
      {"256", 10, 8, 0, "strconv.ParseUint: parsing \"256\": value out of range"},
      {"-1", 10, 64, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 10, 64, 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"0x_ff", 0, 64, 255, ""},
      {"1", 0, 0, 1, ""},
      {"1", 40, 64, 0, "strconv.ParseUint: parsing \"1\": invalid base 40"},
      {"1", 10, 100, 0, "strconv.ParseUint: parsing \"1\": invalid bit size 100"},
      {"", 99, 100, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},  // empty is checked first
  };
  ExpectParses(cases, strconv::ParseUint);
}

}  // namespace
}  // namespace core
