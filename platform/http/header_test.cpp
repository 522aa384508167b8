#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/http/header_check.h"
#include "platform/http/reverse_proxy.h"

namespace {

// Values short and long take different scans: a break at either end or inside is found in both.
TEST(HeaderCheck, ABreakAnywhereInAValueOfAnyLengthIsRefused) {
  for (size_t n : {1, 2, 63, 64, 65, 300}) {
    const std::string v(n, 'a');
    EXPECT_FALSE(http::CheckHeaderField("X-A", v)) << n;
    for (char bad : {'\r', '\n', '\0'}) {
      for (size_t at : {size_t{0}, n / 2, n - 1}) {
        std::string w = v;
        w[at] = bad;
        EXPECT_TRUE(http::CheckHeaderField("X-A", w)) << n << " " << at << " " << int(bad);
      }
    }
  }
}

TEST(HeaderCheck, NamesAreTokensByteForByte) {
  const std::string_view token_marks = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; c++) {
    const char ch = static_cast<char>(c);
    const bool token = std::isalnum(c) || token_marks.find(ch) != std::string_view::npos;
    EXPECT_EQ(http::ValidHeaderFieldName(std::string(1, ch)), token) << c;
    EXPECT_EQ(http::ValidHeaderFieldName("X-" + std::string(1, ch) + "-Y"), token) << c;
  }
  EXPECT_FALSE(http::ValidHeaderFieldName(""));
}

TEST(CanonicalHeaderKey, CasesEachWordAndLeavesInvalidNamesAsTheyAre) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "A"},
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"proxy-authorization", "Proxy-Authorization"},
      {"-a--b-", "-A--B-"},
      {"a1-2b", "A1-2b"},
      {"x_y-z", "X_y-Z"},
      {"te", "Te"},
      {"!#$%&'*+.^_`|~", "!#$%&'*+.^_`|~"},
      // Anything outside a token keeps the whole key as given.
      {"content type", "content type"},
      {"content:type", "content:type"},
      {"ab\tc", "ab\tc"},
      {"a(b", "a(b"},
      {"a\"b", "a\"b"},
      {"a\\b", "a\\b"},
      {"a/b", "a/b"},
      {"a{b}", "a{b}"},
      {"a\x7f", "a\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(http::CanonicalHeaderKey(c.in), c.out) << c.in;
}

// Lookups find a key's canonical form among the thread's recent keys: keys that differ only
// past their first, middle and last bytes, or in case, each still find their own field,
// asked in turns and past the longest key kept.
TEST(Header, KeysAskedInTurnsEachFindTheirOwnField) {
  http::Header h;
  const std::string long_key = "x-" + std::string(60, 'a') + "-z";
  h.Set("x-abc-z", "1");
  h.Set("x-bbc-z", "2");
  h.Set("x-cbc-z", "3");
  h.Set(long_key, "4");
  h.Set("a b", "5");  // not a token: kept as given
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(h.Get("X-Abc-Z"), "1");
    EXPECT_EQ(h.Get("x-bbc-z"), "2");
    EXPECT_EQ(h.Get("X-CBC-Z"), "3");
    EXPECT_EQ(h.Get("x-abc-z"), "1");
    EXPECT_EQ(h.Get("X-" + std::string(60, 'A') + "-Z"), "4");
    EXPECT_EQ(h.Get("a b"), "5");
    EXPECT_EQ(h.Get("A b"), "");
    EXPECT_EQ(h.Get("x-dbc-z"), "");
  }
  EXPECT_EQ(h.map().count("X-Abc-Z"), 1u);
  EXPECT_EQ(h.map().count("X-Bbc-Z"), 1u);
  EXPECT_EQ(h.map().count("a b"), 1u);
  h.Del("X-BBC-Z");
  EXPECT_EQ(h.Get("x-bbc-z"), "");
  EXPECT_EQ(h.Get("x-abc-z"), "1");
}

TEST(RemoveHopHeaders, TakesTheHopFieldsAndTheNamedOnesOnly) {
  http::Header h;
  for (const char* k : {"connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                        "te", "trailer", "transfer-encoding", "upgrade"})
    h.Add(k, "x");
  h.Set("Connection", "x-one, , X-TWO ,keep-alive");
  h.Set("X-One", "1");
  h.Set("X-Two", "2");
  h.Set("X-Three", "3");
  h.Set("Content-Type", "text/plain");
  h.Set("Tea", "green");
  h.Set("Upgrade-Insecure-Requests", "1");
  // A key written as is, not canonical, is not the hop field a lookup would find.
  h.SetRaw("upgrade", {"raw"});
  http::RemoveHopHeaders(h);
  std::vector<std::string> left;
  for (const auto& [k, v] : h.map()) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"Content-Type", "Tea", "Upgrade-Insecure-Requests", "X-Three", "upgrade"}));
  EXPECT_EQ(h.Get("Tea"), "green");
}

// Fields a header lets go are taken by the next header the thread fills: none of the old
// values may come along (a field of one request showing up in another's).
TEST(Header, AFieldLetGoCarriesNothingIntoTheNextHeader) {
  for (int path = 0; path < 3; path++) {
    {
      http::Header a;
      a.Add("X-Multi", std::string(100, 'a'));
      a.Add("X-Multi", "second");
      a.AddCopy("x-multi", "third");
      EXPECT_EQ(a.Values("X-Multi")->size(), 3u);
    }
    http::Header b;
    if (path == 0) b.AddCopy("x-new", "v");
    if (path == 1) b.Set("x-new", "v");
    if (path == 2) b.Add("x-new", "v");
    ASSERT_EQ(b.size(), 1u) << path;
    const auto* vs = b.Values("X-New");
    ASSERT_NE(vs, nullptr) << path;
    EXPECT_EQ(*vs, (std::vector<std::string>{"v"})) << path;
    EXPECT_FALSE(b.Has("X-Multi"));
    b.Del("X-New");
    EXPECT_TRUE(b.empty());
  }
  // Moved and assigned headers let their old fields go the same way.
  http::Header c;
  c.AddCopy("A", "1");
  http::Header d;
  d.AddCopy("B", "2");
  c = std::move(d);
  EXPECT_EQ(c.Get("B"), "2");
  EXPECT_FALSE(c.Has("A"));
  http::Header e;
  e.AddCopy("C", "3");
  e = c;
  EXPECT_EQ(e.Get("B"), "2");
  EXPECT_FALSE(e.Has("C"));
}

}  // namespace
