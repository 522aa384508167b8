/*
 * Checks the canonical form of methods and paths and the decisions taken on it. A table sends raw
 * paths through CanonicalPath, a parsed request then goes through Canonical into Route and Under,
 * and the last test calls PathParamAllowed on decoded values.
 */
#include "platform/http/canonical.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"

namespace {

TEST(CanonicalPath, CleansEverySpellingTheRoutersClean) {
  // One spelling and its expected form. In "/a/b/c/.." the last segment removes "c" and leaves a
  // trailing slash, while "%2e%2e%2e" is three dots and so an ordinary name.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"//a/b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/x/../b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/a/b/.", "/a/b/"},
      {"/a/b/c/..", "/a/b/"},
      {"/../../a", "/a"},
      {"/..", "/"},
      {"a/b", "/a/b"},
      // Dots spelt with escapes are dots; other escapes stay as sent.
      {"/a/x/%2e%2e/b", "/a/b"},
      {"/a/x/%2E%2E/b", "/a/b"},
      {"/a/x/.%2e/b", "/a/b"},
      {"/a/x/%2e./b", "/a/b"},
      {"/a/%2e/b", "/a/b"},
      {"/a/%2e%2e%2e/b", "/a/%2e%2e%2e/b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/%2e%2eb/c", "/a/%2e%2eb/c"},
      {"/a/%2fb", "/a/%2fb"},
      {"/a/%252e%252e/b", "/a/%252e%252e/b"},
      {"/a/%2", "/a/%2"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::CanonicalPath(c.in), c.out) << c.in;
}

TEST(CanonicalTarget, MethodUpperCasedAndPrefixOnSegmentBoundaries) {
  http::Request r;
  r.method = "gEt";
  // The empty segment and "." vanish, "%2e%2e" cancels the first "auth", and the query is no part
  // of the path.
  r.url = *url::ParseRequestURI("/api/v1/x//secured/./auth/%2e%2e/auth/?userId=1");
  http::CanonicalTarget t = http::Canonical(r);
  EXPECT_EQ(t.method, "GET");
  EXPECT_EQ(t.path, "/api/v1/x/secured/auth/");
  EXPECT_EQ(t.Route(), "/api/v1/x/secured/auth");
  EXPECT_TRUE(t.Under("/api/v1/x/secured"));
  EXPECT_TRUE(t.Under("/api/v1/x/secured/"));
  EXPECT_TRUE(t.Under("/api/v1/x/secured/auth"));
  EXPECT_TRUE(t.Under("/"));
  // The text matches as a prefix, but the next character is "u" and not "/".
  EXPECT_FALSE(t.Under("/api/v1/x/sec"));
  EXPECT_FALSE(t.Under("/api/v1/x/secured/auth/more"));
  // A decoded "/" is an escape in the canonical form, never a separator.
  r.url = *url::ParseRequestURI("/api/v1/x/secured%2Fauth");
  EXPECT_FALSE(http::Canonical(r).Under("/api/v1/x/secured"));
}

TEST(PathParamAllowed, RefusesSeparatorsAndParentSegments) {
  EXPECT_TRUE(http::PathParamAllowed("17"));
  EXPECT_TRUE(http::PathParamAllowed("a.b"));
  EXPECT_TRUE(http::PathParamAllowed(""));
  EXPECT_FALSE(http::PathParamAllowed("a/b"));
  EXPECT_FALSE(http::PathParamAllowed(".."));
  EXPECT_FALSE(http::PathParamAllowed("../etc"));
  // Two dots are refused anywhere in the value, even inside a name.
  EXPECT_FALSE(http::PathParamAllowed("a..b"));
}

}  // namespace
