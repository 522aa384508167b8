// What a request body costs the cloud before any check has looked at it, at the shipped
// limits: the routes anyone may call without a token read at most 64 KiB, and what binding a
// body builds (XML nodes, form pairs, multipart parts) is capped per request, so a body
// crafted to expand is refused before its tree is whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local-tarvocloud/handler/cloud/testing/engine.h"

namespace local_tarvocloud::handler::cloud::testing {
namespace {

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; i++) out += piece;
  return out;
}

// A sign-in as XML with n empty elements after its fields.
std::string XMLSignIn(size_t n) {
  return "<r><email>nobody@example.com</email><password>wrong-1</password>" + Repeat("<a/>", n) + "</r>";
}

class Bodies : public WebTest {};

// The finding's request: 15 MiB of empty elements sent to the e-mail sign-in. It is refused
// as too large, never parsed, never counted by the sign-in limiter; one of 60 KiB, within
// the route's bound, is refused by what its tree would hold.
TEST_F(Bodies, AnXMLSignInBombIsRefusedBeforeItsTreeIsBuilt) {
  const Headers xml = {{"Content-Type", "application/xml"}};
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"15 MiB", XMLSignIn((size_t{15} << 20) / 4)},
      {"60 KiB of 15,000 elements", XMLSignIn(15'000)},
  };
  for (const auto& c : cases) {
    auto r = Api("POST", "/users/login", c.body, xml);
    EXPECT_EQ(r.status, 413) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(MessageKey(r), "request.body.too.large") << c.name;
  }
  // An XML sign-in of a few elements is still read: a stranger's is refused as one.
  auto few = Api("POST", "/users/login", XMLSignIn(10), xml);
  EXPECT_EQ(few.status, 401) << few.body;
}

// Every route of the client API, the backend API and the on-site servers' API that takes a
// body without a token reads at most 64 KiB of it.
TEST_F(Bodies, RoutesWithoutATokenTakeAt64KiBOfBody) {
  const std::vector<std::string> rest = {"/users/login",           "/auth/introspect",
                                         "/users",                 "/users/emailConfirmation",
                                         "/users/passwordRecovery", "/users/recoveryConfirmation",
                                         "/users/vkLogin",          "/users/fbLogin",
                                         "/users/googleLogin"};
  const std::vector<std::string> backend = {"/domains",
                                            "/tunnelDevices",
                                            "/tvrConn",
                                            "/user/googleLoginMobile",
                                            "/users/appleLoginIOSMobile",
                                            "/users/emailConfirmation",
                                            "/users/fbLoginMobile",
                                            "/users/login",
                                            "/users/loginByAzure",
                                            "/users/loginByFacebookToken",
                                            "/users/loginByGoogleToken",
                                            "/users/loginByVKToken",
                                            "/users/otp/send",
                                            "/users/otp/verify",
                                            "/users/passwordRecovery",
                                            "/users/reactivationConfirmation",
                                            "/users/recoveryConfirmation",
                                            "/users/signup",
                                            "/users/signup/otp/send",
                                            "/users/signup/otp/verify",
                                            "/users/vkLoginMobile"};
  const Headers json = {{"Content-Type", "application/json"}};
  // A JSON object of exactly n bytes whose one field no route knows.
  auto object = [](size_t n) { return R"({"x":")" + std::string(n - 8, 'x') + R"("})"; };
  const size_t kBound = size_t{64} << 10;
  for (const auto& path : rest) {
    auto over = Api("POST", path, object(kBound + 1), json);
    EXPECT_EQ(over.status, 413) << path << ": " << over.body.substr(0, 200);
    EXPECT_EQ(MessageKey(over), "request.body.too.large") << path;
    auto at = Api("POST", path, object(kBound), json);
    EXPECT_NE(at.status, 413) << path << ": " << at.body.substr(0, 200);
  }
  for (const auto& path : backend) {
    auto over = Raw("POST", "/api/v3/tvc-backend" + path, object(kBound + 1), json);
    EXPECT_EQ(over.status, 413) << path << ": " << over.body.substr(0, 200);
    auto at = Raw("POST", "/api/v3/tvc-backend" + path, object(kBound), json);
    EXPECT_NE(at.status, 413) << path << ": " << at.body.substr(0, 200);
  }
  // An on-site server's sign-up by a user's code comes before it has a domain to sign with.
  for (const std::string path : {"/tvn/api/v2/domains", "/tvn/api/v2/domainsJwt"}) {
    auto over = Raw("POST", path, object(kBound + 1), json);
    EXPECT_EQ(over.status, 413) << path << ": " << over.body.substr(0, 200);
    auto at = Raw("POST", path, object(kBound), json);
    EXPECT_NE(at.status, 413) << path << ": " << at.body.substr(0, 200);
  }
  // The echo answers the request it got: up to the same bound.
  EXPECT_EQ(Api("PUT", "/test", std::string(kBound, 'x')).status, 200);
  EXPECT_EQ(Api("PUT", "/test", std::string(kBound + 1, 'x')).status, 413);
}

// Behind a token the body may be larger, but what binding it builds is capped the same way:
// XML past the parser's 4 MiB, a form of 20,000 empty pairs and a multipart body of 20,000
// head lines are refused as too large.
TEST_F(Bodies, WhatABoundBodyBuildsIsCappedOnEveryRoute) {
  auto u = E().CreateUser();
  Headers h = Auth(u);
  struct Case {
    const char* name;
    std::string type, body;
  } cases[] = {
      {"XML over 4 MiB", "application/xml",
       "<r><name>" + std::string((size_t{4} << 20) + 1, 'n') + "</name><domainId>0</domainId></r>"},
      {"XML of 20,000 elements", "text/xml", "<r><name>n</name>" + Repeat("<a/>", 20'000) + "</r>"},
      {"form of 20,000 pairs", "application/x-www-form-urlencoded", "name=n&" + Repeat("a=&", 20'000)},
      {"multipart of 20,000 head lines", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n" + Repeat("X:\r\n", 20'000) + "\r\nn\r\n--B--\r\n"},
  };
  for (const auto& c : cases) {
    Headers with = h;
    with["Content-Type"] = c.type;
    auto r = Api("PUT", "/roles", c.body, with);
    EXPECT_EQ(r.status, 413) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(MessageKey(r), "request.body.too.large") << c.name;
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::cloud::testing
