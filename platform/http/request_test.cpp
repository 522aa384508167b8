#include "platform/http/request.h"

#include <gtest/gtest.h>

namespace {

TEST(BasicAuth, SetCredentialsReadBack) {
  struct Case {
    std::string user, password;
  };
  const Case cases[] = {
      {"Aladdin", "open sesame"},
      {"u", ""},                // an empty password is still credentials
      {"", "p"},                // and so is an empty user
      {"u", "p:with:colons"},   // only the first colon separates
      {"\xD0\xB8\xD0\xBC\xD1\x8F", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.SetBasicAuth(c.user, c.password);
    auto got = r.BasicAuth();
    ASSERT_TRUE(got) << c.user << ":" << c.password;
    EXPECT_EQ(got->username, c.user);
    EXPECT_EQ(got->password, c.password);
  }
  // The value clients and servers elsewhere send and expect.
  EXPECT_EQ(http::BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  http::Request r;
  r.SetBasicAuth("a", "b");
  EXPECT_EQ(r.header.Get("Authorization"), "Basic YTpi");
}

TEST(BasicAuth, RefusesWhatIsNoBasicCredentials) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"absent", ""},
      {"another scheme", "Bearer QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"scheme alone", "Basic"},
      {"no space", "BasicYTpi"},
      {"not base64", "Basic ***"},
      {"no colon", "Basic " + std::string("YWJj")},  // "abc"
      {"space before the scheme", " Basic YTpi"},
  };
  for (const Case& c : cases) {
    http::Request r;
    if (!c.value.empty()) r.header.Set("Authorization", c.value);
    EXPECT_FALSE(r.BasicAuth()) << c.name;
  }
  // The scheme's case does not matter.
  for (std::string scheme : {"basic ", "BASIC ", "bAsIc "}) {
    auto got = http::ParseBasicAuthorization(scheme + "YTpi");
    ASSERT_TRUE(got) << scheme;
    EXPECT_EQ(got->username, "a");
    EXPECT_EQ(got->password, "b");
  }
}

}  // namespace
