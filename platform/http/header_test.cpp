#include "platform/http/header.h"

#include <gtest/gtest.h>

#include "platform/http/reverse_proxy.h"

namespace {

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

}  // namespace
