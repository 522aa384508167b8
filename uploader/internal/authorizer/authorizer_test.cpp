// Which authorizers start: every kind but the one that admits everything needs a secret.
#include "uploader/internal/authorizer/authorizer.h"

#include <gtest/gtest.h>

namespace uploader::internal::authorizer {
namespace {

TEST(NewAuthorizer, AnEmptySecretStartsOnlyTheNoopKind) {
  struct Case {
    std::string type, secret;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"default", "s3cret", true}, {"test", "s3cret", true}, {"noop", "s3cret", true},   {"noop", "", true},
      {"default", "", false},      {"test", "", false},      {"other", "s3cret", false}, {"other", "", false},
  };
  for (const auto& c : cases) {
    auto a = NewAuthorizer({c.type, "http://127.0.0.1:1/api/v1", c.secret});
    EXPECT_EQ(a.ok(), c.starts) << c.type << " with secret \"" << c.secret << "\""
                                << (a.ok() ? std::string() : ": " + a.error().Message());
    // An unknown kind is named as such, secret or not.
    if (!a.ok()) {
      std::string want = c.type == "other" ? "unknown authorizer type" : "UPLOADER_REQUESTS_SIGN_SECRET";
      EXPECT_NE(a.error().Message().find(want), std::string::npos) << a.error().Message();
    }
  }
  // The secret that starts signs with itself: a sign made with another is refused.
  auto a = NewAuthorizer({"test", "", "s3cret"});
  ASSERT_TRUE(a.ok());
  std::string sign = (*a)->CalculateSign("key");
  EXPECT_TRUE((*a)->ValidateSign(sign, "key"));
  auto other = NewAuthorizer({"noop", "", ""});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE((*a)->ValidateSign((*other)->CalculateSign("key"), "key"));
}

}  // namespace
}  // namespace uploader::internal::authorizer
