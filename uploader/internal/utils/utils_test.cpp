/*
 * Pins down the observable results of the shared routines: signature shape and matching, UTF-8
 * cleaning, key and id format, error status and body, and the agreement of the two API
 * descriptions. The tests call the public functions directly and need no service, database or
 * storage. Random values are checked by their form and by two calls differing, while the rest is
 * compared with fixed results.
 */
#include "uploader/internal/utils/utils.h"

#include <gtest/gtest.h>

#include "platform/core/strings.h"

namespace uploader::internal::utils {
namespace {

TEST(Sign, MatchesKnownDigestAndIgnoresCase) {
  // HMAC-SHA256("secret", "domain,12,1073741824,32212254720"), base64 URL alphabet with padding.
  std::string s = HMACSign("secret", "domain,12,1073741824,32212254720");
  // 32 digest bytes encode to 43 characters and one "=", 44 in all.
  EXPECT_EQ(s.size(), 44u);
  EXPECT_EQ(s.back(), '=');
  EXPECT_EQ(s.find_first_of("+/"), std::string::npos);
  std::string upper = core::strings::ToUpper(s);
  EXPECT_TRUE(ValidateSign("secret", upper, "domain,12,1073741824,32212254720"));
  // The text differs in its last digit alone, which must be enough to refuse the sign.
  EXPECT_FALSE(ValidateSign("secret", s, "domain,12,1073741824,32212254721"));
  EXPECT_FALSE(ValidateSign("other", s, "domain,12,1073741824,32212254720"));
  // The first 43 characters drop just the "=", so the padding is a required part of a sign.
  EXPECT_FALSE(ValidateSign("secret", s.substr(0, 43), "domain,12,1073741824,32212254720"));
  EXPECT_FALSE(ValidateSign("secret", "", "x"));
}

TEST(Sign, KnownVector) {
  // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
  EXPECT_EQ(HMACSign("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
}

TEST(CleanUTF8, DropsInvalidBytesOnly) {
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(CleanUTF8(std::string("a\xff"
                                  "b")),
            "ab");
  // U+FFFD written out in the input is valid text and must survive.
  EXPECT_EQ(CleanUTF8("\xef\xbf\xbd ok"), "\xef\xbf\xbd ok");
  EXPECT_EQ(CleanUTF8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(CleanUTF8("\xc0\xaf"), "");        // overlong
  EXPECT_EQ(CleanUTF8("\xed\xa0\x80x"), "x");  // surrogate
  EXPECT_EQ(CleanUTF8("\xe2\x82"), "");        // cut short
}

TEST(Keys, AreDistinctUUIDs) {
  auto a = GenerateFileKey(), b = GenerateFileKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  // Dashes in the 8-4-4-4-12 layout; index 14, just after the second one, is the version digit.
  for (int i : {8, 13, 18, 23}) EXPECT_EQ((*a)[i], '-');
  EXPECT_EQ((*a)[14], '4');
}

TEST(RandomString, TwentyBase32CharactersAndUnique) {
  std::string a = RandomString(), b = RandomString();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
}

TEST(HTTPError, StatusAndBody) {
  EXPECT_EQ(StatusOf(NewHTTPError(404, "x")), 404);
  EXPECT_EQ(StatusOf(NewHTTPError(0, "x")), 500);
  // An error without an HTTPError in its chain falls back to 500.
  EXPECT_EQ(StatusOf(core::errors::New("boom")), 500);
  EXPECT_EQ(NewHTTPError(400, "bad", core::errors::New("inner")).Message(), "bad: inner");
  EXPECT_EQ(ErrorBodyJSON(NewHTTPError(404, "x")), "{\"description\":\"x\",\"inner\":null,\"stacktrace\":\"\"}\n");
  // Wrapped, the status still travels.
  EXPECT_EQ(StatusOf(core::Errorf("ctx: %w", NewHTTPError(413, "q"))), 413);
}

TEST(ValidateSpec, BothFormsMustLoadAndAgree) {
  const std::string good = R"({"swagger":"2.0","info":{"title":"t","version":"1"},"basePath":"/a","paths":{}})";
  const std::string other = R"({"swagger":"2.0","info":{"title":"t","version":"1"},"basePath":"/b","paths":{}})";
  auto doc = ValidateSpec(good, good);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->BasePath(), "/a");
  struct Case {
    std::string full, flat, want;
  } cases[] = {
      {good, "{", "the flattened API description does not load"},
      {R"({"swagger":"1.2"})", good, "the API description does not load"},
      {good, other, "the flattened API description serves \"/b\", the written one \"/a\""},
  };
  // In the second case the flattened form is good, so the failure can come from the written one
  // alone; in the third both load and just the base paths differ.
  for (const auto& c : cases) {
    auto r = ValidateSpec(c.full, c.flat);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace uploader::internal::utils
