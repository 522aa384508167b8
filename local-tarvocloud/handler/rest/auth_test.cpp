// Sign-in, token renewal and introspection of the client API on the real engine.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/doubles.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/service/auth/jwt.h"
#include "local-tarvocloud/util/provider_error.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::EngineOptions;
using cloud::testing::Headers;
using cloud::testing::Reply;

const Headers kJSON = {{"Content-Type", "application/json"}};

std::string Str(const json::Value& v, const std::string& key) {
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f && f->IsString() ? f->AsString() : "";
}
std::string Key(const Reply& r) { return Str(r.JSON(), "messageKey"); }
const json::Value* Result(const Reply& r, json::Value& keep) {
  keep = r.JSON();
  return keep.IsObject() ? keep.Find("resultObject") : nullptr;
}

std::string LoginBody(const std::string& email, const std::string& password, const std::string& client = "") {
  json::Value v;
  v["email"] = email;
  v["password"] = password;
  if (!client.empty()) v["clientId"] = client;
  return json::Marshal(v);
}

class SignIn : public cloud::testing::WebTest {
 protected:
  Reply Login(const std::string& email, const std::string& password, const std::string& client = "") {
    return Api("POST", "/users/login", LoginBody(email, password, client));
  }
  Reply Introspect(const std::string& token) {
    json::Value v;
    v["token"] = token;
    return Api("POST", "/auth/introspect", json::Marshal(v));
  }
};

TEST_F(SignIn, ByEmail) {
  auto u = E().CreateUser();
  auto blocked = E().CreateBlockedUser();
  auto r = Login(u.Email, "Secret-pass1", "web-1");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value keep;
  const json::Value* tokens = Result(r, keep);
  ASSERT_NE(tokens, nullptr) << r.body;
  EXPECT_EQ(Str(keep, "result"), "Ok");
  EXPECT_EQ(keep.Find("statusCode")->AsInt(), 200);
  EXPECT_EQ(tokens->Find("warning"), nullptr) << r.body;
  std::string access = Str(*tokens, "accessToken");
  auto who = Introspect(access);
  ASSERT_EQ(who.status, 200) << who.body;
  json::Value k2;
  EXPECT_EQ(Result(who, k2)->Find("UserID")->AsInt(), u.ID);

  // The same client again: the tokens still come, with the warning.
  r = Login(u.Email, "Secret-pass1", "web-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(*Result(r, keep), "warning"), "suspicious.activity.detected") << r.body;
  EXPECT_FALSE(Str(*Result(r, keep), "accessToken").empty());

  struct Case {
    std::string name, body;
    int status;
    std::string key;
  } cases[] = {
      {"wrong password", LoginBody(u.Email, "nope"), 401, "error.wrong.password"},
      {"unknown", LoginBody("nobody-" + core::NewUUID() + "@example.com", "x"), 401, "error.user.not.found.by.email"},
      {"blocked", LoginBody(blocked.Email, "Secret-pass1"), 403, "error.user.blocked"},
  };
  for (const auto& c : cases) {
    r = Api("POST", "/users/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Key(r), c.key) << c.name;
  }
  EXPECT_EQ(Api("POST", "/users/loginBySAML", "x=1").status, 404) << "no portal sign-in outside VSaaS and test";
  r = Api("POST", "/users/login", "{not json", kJSON);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_FALSE(Key(r).empty());
}

TEST_F(SignIn, RefreshAndIntrospection) {
  auto u = E().CreateUser();
  auto t = Tokens(u);
  // An access token does not renew; a refresh token does, once.
  EXPECT_EQ(Api("POST", "/auth/tokens", "", {{"Authorization", "Bearer " + t.AccessToken}}).status, 401);
  auto r = Api("POST", "/auth/tokens", "", {{"Authorization", "Bearer " + t.RefreshToken}});
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value keep;
  std::string renewed = Str(*Result(r, keep), "refreshToken");
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, t.RefreshToken);
  r = Api("POST", "/auth/tokens", "", {{"Authorization", "Bearer " + t.RefreshToken}});
  EXPECT_EQ(r.status, 401) << "the old session is gone: " << r.body;
  EXPECT_EQ(Key(r), "not.authenticated");
  EXPECT_EQ(Api("POST", "/auth/tokens?authToken=" + renewed).status, 200);

  // The administrator flag as it is now, not as the token was made.
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET is_admin = true WHERE id = $1", u.ID).error());
  r = Introspect(t.AccessToken);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value* claims = Result(r, keep);
  EXPECT_TRUE(claims->Find("active")->AsBool());
  EXPECT_EQ(claims->Find("UserID")->AsInt(), u.ID);
  EXPECT_TRUE(claims->Find("CanViewFullAudit")->AsBool()) << r.body;
  EXPECT_EQ(claims->Find("OrganizationID")->AsInt(), u.ID);
  EXPECT_EQ(claims->Find("DomainID"), nullptr) << r.body;

  auto d = E().CreateDomain(u);
  r = Introspect(E().DomainToken(d, false));
  ASSERT_EQ(r.status, 200) << r.body;
  claims = Result(r, keep);
  EXPECT_EQ(claims->Find("DomainID")->AsInt(), d.ID);
  EXPECT_EQ(claims->Find("OrganizationID")->AsInt(), u.ID);
  EXPECT_EQ(Str(*claims, "OrganizationName"), d.Name);
  EXPECT_EQ(claims->Find("UserID"), nullptr) << r.body;

  for (const std::string& bad : std::vector<std::string>{"a.b.c", "garbage", t.AccessToken + "x"}) {
    r = Introspect(bad);
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(r.body, R"({"Body":{"result":"Error","error":"internal.server.error"}})") << bad;
  }
  r = Api("POST", "/auth/introspect", "{}");
  EXPECT_EQ(r.status, 400) << r.body;
}

// A blocked account's tokens stay valid yet speak for it no more: introspection answers them
// as the client API refuses the account.
TEST_F(SignIn, ABlockedAccountsTokensIntrospectAsRefused) {
  auto u = E().CreateUser();
  auto t = Tokens(u);
  ASSERT_EQ(Introspect(t.AccessToken).status, 200);
  ASSERT_EQ(Introspect(t.RefreshToken).status, 200);
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET is_blocked = true WHERE id = $1", u.ID).error());
  for (const std::string& token : {t.AccessToken, t.RefreshToken}) {
    auto r = Introspect(token);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Key(r), "error.user.blocked") << r.body;
    EXPECT_EQ(r.body.find("\"active\""), std::string::npos) << r.body;
  }
}

// A device token of a blocked account is refused by introspection, and the upload service's
// callback grants no quota with it.
TEST_F(SignIn, ABlockedAccountsDeviceTokensOpenNothing) {
  auto u = E().CreateUser();
  model::TarvoCloudClaims device;
  device.Type = "device";
  device.UserID = u.ID;
  device.UserName = u.Email;
  const std::string token = service::auth::SignJWT(device, "device-secret");
  auto upload = [&] { return Api("POST", "/uploader/auth", R"({"Authorization":["Bearer )" + token + R"("]})"); };
  ASSERT_EQ(Introspect(token).status, 200) << Introspect(token).body;
  ASSERT_EQ(upload().status, 200) << upload().body;
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET is_blocked = true WHERE id = $1", u.ID).error());
  auto r = Introspect(token);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Key(r), "error.user.blocked") << r.body;
  r = upload();
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.body.find("entityType"), std::string::npos) << r.body;
}

// The sign-in window of one address, with the limits of production.
class SignInLimit : public SignIn {
  EngineOptions WebOptions() override {
    return {.env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "1"}, {"TARVOCLOUD_RATE_LIMIT_BURST", "5"}}};
  }
};

TEST_F(SignInLimit, KeyedByTheAddressAsLookedUp) {
  auto u = E().CreateUser();
  std::vector<int> statuses;
  for (int i = 0; i < 7; i++) statuses.push_back(Login(u.Email, i == 6 ? "Secret-pass1" : "nope").status);
  EXPECT_EQ(statuses.front(), 401);
  auto r = Login(u.Email, "Secret-pass1");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(Key(r), "rate.limit.exceeded");
  EXPECT_EQ(statuses.back(), 429) << "even with the right password";
  // Another spelling of the address names the same account, and shares its window.
  std::string upper = u.Email;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& spelt : {upper, " " + u.Email + "\t"}) {
    auto again = Login(spelt, "Secret-pass1");
    EXPECT_EQ(again.status, 429) << spelt << ": " << again.body;
  }
  // GET /about has one window of its own for every caller.
  int about_refused = 0;
  for (int i = 0; i < 8; i++) {
    r = Api("GET", "/about");
    if (r.status == 429) {
      ++about_refused;
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_GT(about_refused, 0);
  auto other = E().CreateUser();
  EXPECT_EQ(Login(other.Email, "Secret-pass1").status, 200);
}

// With the second factor on for administrators, the password alone gives them no tokens.
class SecondFactor : public SignIn {
  EngineOptions WebOptions() override {
    return {.env = {{"TARVOCLOUD_AUTH_ENABLE_2FA", "true"}, {"TARVOCLOUD_AUTH_2FA_COVERAGE", "admins"}}};
  }
};

TEST_F(SecondFactor, CoveredUsersAreSentToTheCodeCheck) {
  auto admin = E().CreateAdmin(), plain = E().CreateUser();
  auto r = Login(admin.Email, "Secret-pass1");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Key(r), "error.otp.check.required");
  json::Value keep;
  EXPECT_TRUE(Result(r, keep) == nullptr || Result(r, keep)->IsNull()) << "no tokens: " << r.body;
  EXPECT_EQ(Login(plain.Email, "Secret-pass1").status, 200);
}

// Outside identities of the mobile apps, as the verifiers answer them.
class Verifiers : public v3::testing::AuthServiceOver {
 public:
  using AuthServiceOver::AuthServiceOver;
  core::Error fail;
  std::string vk_email, fb_email = "fb-user@example.com", google_email = "g-user@example.com";
  core::Result<model::AuthUserInfo> VerifyVkAccessToken(const model::VkMobileLoginParams& p) override {
    if (fail) return fail;
    model::AuthUserInfo i;
    i.VkID = "vk-" + p.Body.AccessToken;
    i.Email = p.Body.Email;
    i.EmailUnverified = true;
    return i;
  }
  core::Result<model::AuthUserInfo> VerifyFbAccessToken(const model::FbMobileLoginParams& p) override {
    if (fail) return fail;
    model::AuthUserInfo i;
    i.FacebookID = "fb-" + p.Body.AccessToken;
    i.Email = fb_email;
    i.Locale = "xx";
    return i;
  }
  core::Result<model::GoogleTokenInfo> VerifyGoogleIDToken(const model::GoogleMobileLoginParams& p) override {
    if (fail) return fail;
    model::GoogleTokenInfo t;
    t.UserID = "g-" + p.Body.IDToken;
    t.Email = google_email;
    t.VerifiedEmail = true;
    return t;
  }
};

class Mobile : public SignIn {
 protected:
  void SetUpDatabase() override {
    SignIn::SetUpDatabase();
    if (!engine_) return;
    verifiers_ = std::make_shared<Verifiers>(E().Services().AuthService());
    undo_ = E().Replace(&model::ServiceSlots::AuthService, std::shared_ptr<model::AuthService>(verifiers_));
  }
  void TearDown() override {
    if (undo_) undo_();
    SignIn::TearDown();
  }
  std::string Column(const std::string& sql) {
    std::string out;
    core::Error err = E().DB().QueryRow(sql).Scan(out);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return out;
  }
  std::shared_ptr<Verifiers> verifiers_;
  std::function<void()> undo_;
};

TEST_F(Mobile, EachProviderSignsInAndCreatesItsUser) {
  struct Case {
    std::string path, body, lookup;
  } cases[] = {
      {"/users/vkLogin", R"({"accessToken":"t1","email":"vk-new@example.com","clientId":"m1"})",
       "SELECT locale FROM users WHERE vk_id = 'vk-t1'"},
      {"/users/fbLogin", R"({"accessToken":"t2","clientId":"m2","locale":"ru"})",
       "SELECT locale FROM users WHERE fb_id = 'fb-t2'"},
      {"/users/googleLogin", R"({"idToken":"t3","clientId":"m3","locale":"ru"})",
       "SELECT email FROM users WHERE google_id = 'g-t3'"},
  };
  for (const auto& c : cases) {
    auto r = Api("POST", c.path, c.body);
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.body;
    json::Value keep;
    EXPECT_FALSE(Str(*Result(r, keep), "accessToken").empty()) << c.path;
  }
  EXPECT_EQ(Column(cases[1].lookup), "ru") << "the body's locale, not the provider's";
  EXPECT_EQ(Column(cases[2].lookup), "g-user@example.com");

  // The same identity again finds the same user.
  int64_t before = 0, after = 0;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM users").Scan(before));
  ASSERT_EQ(Api("POST", cases[2].path, cases[2].body).status, 200);
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM users").Scan(after));
  EXPECT_EQ(after, before);
}

TEST_F(Mobile, Refusals) {
  struct Case {
    std::string path, body;
    int status;
    std::string key;
  } bad_bodies[] = {
      {"/users/vkLogin", R"({"email":"a@example.com"})", 400, ""},
      {"/users/vkLogin", R"({"accessToken":"t","email":"ab"})", 400, ""},
      {"/users/fbLogin", R"({"clientId":"x"})", 400, ""},
  };
  for (const auto& c : bad_bodies) {
    auto r = Api("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_FALSE(Key(r).empty()) << r.body;
  }
  // A claimed address of an existing account is no way into it.
  auto victim = E().CreateUser();
  auto r = Api("POST", "/users/vkLogin", R"({"accessToken":"t9","email":")" + victim.Email + R"("})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Key(r), "error.cant.create.user.from.mobile");

  verifiers_->fail = core::errors::New("token.is.invalid");
  for (std::string path : {"/users/vkLogin", "/users/fbLogin", "/users/googleLogin"}) {
    r = Api("POST", path, R"({"accessToken":"t","idToken":"t","email":"abc@example.com"})");
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(Key(r), "token.is.invalid") << path;
  }
  // A call to the provider that failed is no verdict: its cause (where, why) is not shown.
  verifiers_->fail = core::MakeError<util::ProviderCallError>(
      core::errors::New("error: 'Post \"http://10.1.2.3/method\": dial tcp: refused (vk-secret-1)'"),
      std::vector<std::string_view>{"vk-secret-1"});
  for (std::string path : {"/users/vkLogin", "/users/fbLogin", "/users/googleLogin"}) {
    r = Api("POST", path, R"({"accessToken":"t","idToken":"t","email":"abc@example.com"})");
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(Key(r), "internal.server.error") << path;
    EXPECT_EQ(r.body.find("10.1.2.3"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("vk-secret-1"), std::string::npos) << r.body;
  }
  EXPECT_EQ(verifiers_->fail.Message().find("vk-secret-1"), std::string::npos) << "masked for the log";
}

// A blocked account proves who it is and still gets no pair; an identity that brings no
// address makes no account, however often it comes.
TEST_F(Mobile, NoPairForABlockedAccountAndNoAccountWithoutAnAddress) {
  auto blocked = E().CreateBlockedUser();
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET google_id = 'g-b1' WHERE id = $1", blocked.ID).error());
  verifiers_->google_email = blocked.Email;
  auto r = Api("POST", "/users/googleLogin", R"({"idToken":"b1","clientId":"m1","locale":"ru"})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Key(r), "error.user.blocked") << r.body;

  verifiers_->fb_email = "";
  for (int i = 0; i < 2; i++) {
    r = Api("POST", "/users/fbLogin", core::Sprintf(R"({"accessToken":"nomail-%d","clientId":"m2"})", i));
    EXPECT_EQ(r.status, 400) << i << ": " << r.body;
    EXPECT_EQ(Key(r), "email.not.provided") << r.body;
  }
  EXPECT_EQ(Column("SELECT count(*)::text FROM users WHERE fb_id LIKE 'fb-nomail-%'"), "0");
}

// SAML responses as the identity service reads them: "customer:<id>" names a customer,
// "plain" a user without one, anything else is refused.
class Portal : public v3::testing::AuthServiceOver {
 public:
  using AuthServiceOver::AuthServiceOver;
  std::vector<std::string> seen;
  core::Result<model::AuthUserInfo> GetUserInfoBySAML(const model::SAMLLoginParams& p) override {
    seen.push_back(p.SAMLResponse);
    model::AuthUserInfo i;
    if (p.SAMLResponse == "plain") return i;
    if (!p.SAMLResponse.starts_with("customer:")) return core::errors::New("saml.response.invalid");
    i.VSAASCustomerID = p.SAMLResponse.substr(9);
    i.Email = *i.VSAASCustomerID + "@customers.example";
    return i;
  }
};

class SAML : public SignIn {
 protected:
  EngineOptions WebOptions() override { return {.env = {{"APP_MODE", "test"}}}; }
  void SetUpDatabase() override {
    SignIn::SetUpDatabase();
    if (!engine_) return;
    portal_ = std::make_shared<Portal>(E().Services().AuthService());
    undo_ = E().Replace(&model::ServiceSlots::AuthService, std::shared_ptr<model::AuthService>(portal_));
  }
  void TearDown() override {
    if (undo_) undo_();
    SignIn::TearDown();
  }
  Reply Post(const std::string& form) {
    return Api("POST", "/users/loginBySAML", form, {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  std::shared_ptr<Portal> portal_;
  std::function<void()> undo_;
};

TEST_F(SAML, Refusals) {
  struct Case {
    std::string form;
    int status;
    std::string key;
  } cases[] = {
      {"other=1", 400, "SAMLResponse not found"},
      {"SAMLResponse=broken", 403, "saml.response.invalid"},
      {"SAMLResponse=plain", 401, "errors.customer_id.not.retrieved.from.request.params"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.form);
    EXPECT_EQ(r.status, c.status) << c.form << ": " << r.body;
    EXPECT_EQ(Key(r), c.key) << c.form;
    EXPECT_EQ(r.header.Values("Set-Cookie"), nullptr) << c.form;
  }
  // Blanks and line breaks around the response are not part of it.
  (void)Post("SAMLResponse=%20%0D%0Aplain%0A%20");
  ASSERT_FALSE(portal_->seen.empty());
  EXPECT_EQ(portal_->seen.back(), "plain");
}

// VSaaS mode leaves the account routes of the apps out.
class VsaasMode : public SignIn {
  EngineOptions WebOptions() override { return {.env = {{"VSAAS_MODE", "true"}}}; }
};

TEST_F(VsaasMode, MobileSignInIsNotRouted) {
  for (std::string path : {"/users/vkLogin", "/users/fbLogin", "/users/googleLogin"}) {
    auto r = Api("POST", path, "{}");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
  auto u = E().CreateUser();
  EXPECT_EQ(Login(u.Email, "Secret-pass1").status, 200);
  EXPECT_EQ(Api("POST", "/users/loginBySAML", "x=1").status, 400) << "the portal sign-in is there";
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
