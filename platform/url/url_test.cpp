/*
 * Checks escaping, parsing, printing of the path and query handling against fixed texts. The view
 * test also compares addresses, to show that no copy is made where the URL already holds the
 * encoded path.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

TEST(URL, Escaping) {
  EXPECT_EQ(url::QueryEscape("/api/v1/x?a=1&b=2"), "%2Fapi%2Fv1%2Fx%3Fa%3D1%26b%3D2");
  // A space becomes '+', so a real plus must be escaped to stay distinct.
  EXPECT_EQ(url::QueryEscape("a b+c"), "a+b%2Bc");
  EXPECT_EQ(url::PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*url::QueryUnescape("a+b%2B"), "a b+");
  EXPECT_EQ(url::QueryUnescape("%zz").error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(url::QueryUnescape("%4").error().Message(), "invalid URL escape \"%4\"");
}

TEST(URL, ParseAndPrint) {
  auto u = url::Parse("https://user:pw@host.example:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user:pw");
  EXPECT_EQ(u->Hostname(), "host.example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=2");
  // A decoded "/p/q" would print with a plain slash; the kept raw_path is what preserves the
  // escape.
  EXPECT_EQ(url::Parse("/p%2Fq")->EscapedPath(), "/p%2Fq");
  EXPECT_EQ(url::Parse("http://[::1]:80/")->Hostname(), "::1");
  EXPECT_FALSE(url::Parse("http://x/%zz").ok());
  EXPECT_FALSE(url::Parse(":nope").ok());
  EXPECT_FALSE(url::Parse("a\x01").ok());
  EXPECT_TRUE(url::Parse("/relative/path").ok());
  EXPECT_FALSE(url::ParseRequestURI("relative").ok());
}

// The view is EscapedPath's text, read in place where the URL holds it already.
TEST(URL, EscapedPathView) {
  // Sets path and raw_path directly, which allows pairs that parsing would not produce.
  auto check = [](std::string path, std::string raw, std::string_view want, const char* where) {
    url::URL u;
    u.path = std::move(path);
    u.raw_path = std::move(raw);
    std::string scratch;
    std::string_view v = u.EscapedPathView(scratch);
    EXPECT_EQ(v, want) << u.path << " / " << u.raw_path;
    EXPECT_EQ(u.EscapedPath(), want);
    // Only "raw" and "path" are checked by address; for the other labels the text alone is
    // compared.
    if (std::string_view(where) == "raw") {
      EXPECT_EQ(v.data(), u.raw_path.data()) << u.raw_path;
    } else if (std::string_view(where) == "path") {
      EXPECT_EQ(v.data(), u.path.data()) << u.path;
    }
  };
  // Both fields fit here, and the raw form is tried first, so the view lies in raw_path.
  check("/tvr1/1_0/some/longer/page", "/tvr1/1_0/some/longer/page", "/tvr1/1_0/some/longer/page", "raw");
  check("/p/q", "/p%2Fq", "/p%2Fq", "raw");
  // A raw form that no longer decodes to the path is not its escaped form, escapes or none.
  check("/x/now/longer/than/inline", "/y/now/longer/than/inline", "/x/now/longer/than/inline", "path");
  // The raw form is well formed but decodes to "/p/r", so path wins.
  check("/p/q", "/p%2Fr", "/p/q", "path");
  // Not a valid raw form: the path's own escaping.
  check("/a b", "/a b", "/a%20b", "scratch");
  check("/a b", "", "/a%20b", "scratch");
  check("*", "", "*", "");
}

TEST(URL, Query) {
  auto [v, err] = url::ParseQuery("b=2&a=1&a=x+y&bad=%zz&empty=");
  // The error comes from "%zz"; the good pairs around it are still in v.
  EXPECT_TRUE(err);
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Find("a")->size(), 2u);
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_FALSE(v.Has("bad"));
  // Keys come out sorted, while the two values of "a" keep the order they arrived in.
  EXPECT_EQ(v.Encode(), "a=1&a=x+y&b=2&empty=");
}
