// Sign-in through outside providers: the provider steps are doubles of the authentication
// service's (the rest of it is the real one), the users and sessions real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/v3/testing/doubles.h"
#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "platform/core/clock.h"
#include "platform/core/strings.h"
#include "platform/core/uuid.h"
#include "platform/net/net.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::Engine;
using testing::EngineTest;
using ::testing::HasSubstr;

// Gives "" when v is no object, when the key is missing and when its value is no string, so a
// check on any JSON reply or record never throws off the test with a null pointer. A missing field
// and an empty one look the same through it; where absence itself matters, the tests call Find and
// compare with nullptr.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f && f->IsString() ? f->AsString() : "";
}

std::string UniqueIP() {
  uint32_t n = 0;
  for (char ch : core::NewUUID()) n = n * 31 + static_cast<unsigned char>(ch);
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

// Every provider answers info (or fail) and records what it was handed.
class Providers : public testing::AuthServiceOver {
 public:
  using AuthServiceOver::AuthServiceOver;
  // While set, it wins over info, azure and google alike; the default value lets the provider
  // steps succeed.
  core::Error fail;
  model::AuthUserInfo info;
  model::AuthAzureUserInfo azure;
  model::GoogleTokenInfo google;
  // One entry per provider call in the order made: the provider's tag, then what it was handed,
  // separated by blanks, such as "vk vk-code".
  std::vector<std::string> calls;
  // What the last web Google sign-in was handed; the other operations leave it alone, so it can
  // still be read after they have run.
  model::OAuth2Token token;

  core::Result<model::AuthUserInfo> Answer(std::string call) {
    // Recorded before fail is looked at, so that refused calls are counted too.
    calls.push_back(std::move(call));
    if (fail) return fail;
    return info;
  }
  core::Result<model::AuthUserInfo> GetUserInfoByGoogleToken(model::DBContext&, const model::OAuth2Token& t) override {
    // Kept whole, since the text in calls leaves out the expiry.
    token = t;
    return Answer("google " + t.AccessToken + " " + t.TokenType);
  }
  core::Result<model::AuthUserInfo> GetUserInfoFromVkByCode(model::DBContext&, const std::string& code) override {
    return Answer("vk " + code);
  }
  core::Result<model::AuthUserInfo> GetUserInfoFromFacebookByCode(model::DBContext&, const std::string& code) override {
    return Answer("facebook " + code);
  }
  core::Result<model::AuthAzureUserInfo> GetUserInfoFromAzureByCode(model::DBContext&,
                                                                    const std::string& code) override {
    // Azure answers with a type of its own, so the steps of Answer are repeated here: record, then
    // fail, then the scripted value.
    calls.push_back("azure " + code);
    if (fail) return fail;
    return azure;
  }
  core::Result<model::AuthUserInfo> VerifyVkAccessToken(const model::VkMobileLoginParams& p) override {
    return Answer("vk-mobile " + p.Body.AccessToken + " " + p.Body.Email);
  }
  core::Result<model::AuthUserInfo> VerifyFbAccessToken(const model::FbMobileLoginParams& p) override {
    return Answer("fb-mobile " + p.Body.AccessToken);
  }
  core::Result<model::GoogleTokenInfo> VerifyGoogleIDToken(const model::GoogleMobileLoginParams& p) override {
    // The same three steps once more, as this check gives a GoogleTokenInfo: a test of the mobile
    // Google sign-in has to fill google, not info.
    calls.push_back("google-mobile " + p.Body.IDToken);
    if (fail) return fail;
    return google;
  }
  core::Result<model::AuthUserInfo> VerifyAppleAccessToken(const model::AppleMobileLoginIOSParams& p) override {
    return Answer("apple " + p.Code + " " + p.BundleID);
  }
};

// Hands the user back unchanged and without an error, so the demo role step neither alters a new
// account nor stops its sign-in.
class NoDemoRoles : public model::testsupport::RoleServiceStub {
 public:
  core::Result<model::User> AssignDemoRoleIfNeeded(model::DBContext&, const model::User& u) override { return u; }
};

class Social : public EngineTest {
 protected:
  void SetUpDatabase() override {
    // The base goes first: the lines below need its engine and the authentication service in it.
    EngineTest::SetUpDatabase();
    // The real service is taken from its slot before the double replaces it there, and becomes the
    // double's inner. The fixture keeps the pointer by its concrete type, so that a test can
    // change the scripted answers between requests.
    providers_ = std::make_shared<Providers>(E().Services().AuthService());
    E().Replace(&model::ServiceSlots::AuthService, std::shared_ptr<model::AuthService>(providers_));
    E().Replace(&model::ServiceSlots::RoleService,
                std::shared_ptr<model::RoleService>(std::make_shared<NoDemoRoles>()));
  }
  // The statement must give one row with one number and take arg as its only parameter, $1. If the
  // query fails, the expectation reports it and n stays at -1, which no count can equal.
  int64_t Count(const std::string& sql, const std::string& arg) {
    int64_t n = -1;
    EXPECT_FALSE(E().DB().QueryRow(sql, arg).Scan(n));
    return n;
  }
  std::shared_ptr<Providers> providers_;
};

// The name is more than a label: tests look up the expected reply by it and tell the provider from
// its beginning. The body may hold the word EMAIL, to be filled in by WithEmail.
struct Op {
  std::string name, path, body;
};

// The order is part of the contract: tests take the VK, Facebook and Apple mobile bodies by their
// positions 4, 5 and 7, and others expect eight calls or records from one pass. Add new operations
// at the end and raise those counts with them.
std::vector<Op> Operations() {
  return {
      {"googleLogin", "/users/loginByGoogleToken",
       R"({"accessToken":"g-at","tokenType":"Bearer","clientId":"web-g","locale":"ru","expiresIn":"3600"})"},
      {"VKLogin", "/users/loginByVKToken", R"({"code":"vk-code","clientId":"web-vk","locale":"ru"})"},
      {"facebookLogin", "/users/loginByFacebookToken", R"({"code":"fb-code","clientId":"web-fb"})"},
      {"azureLogin", "/users/loginByAzure", R"({"code":"az-code","clientId":"web-az"})"},
      {"VKLoginMobile", "/users/vkLoginMobile",
       R"({"accessToken":"vk-at","email":"EMAIL","clientID":"app-vk","locale":"ru"})"},
      {"FBLoginMobile", "/users/fbLoginMobile", R"({"accessToken":"fb-at","clientID":"app-fb","locale":"ru"})"},
      {"googleLoginMobile", "/user/googleLoginMobile", R"({"idToken":"g-id","clientID":"app-g","locale":"ru"})"},
      {"appleLoginIOSMobile", "/users/appleLoginIOSMobile",
       R"({"code":"apple-code","bundleID":"com.app","clientID":"app-a","locale":"ru"})"},
  };
}

std::string WithEmail(std::string body, const std::string& email) {
  // The 5 is the length of EMAIL, and only the first occurrence is replaced. A body without the
  // word comes back as it was, so callers can pass each operation's body through without asking
  // which one needs it.
  if (size_t at = body.find("EMAIL"); at != std::string::npos) body.replace(at, 5, email);
  return body;
}

// One provider error goes through all eight operations. The HTTP status is 401 for each, whatever
// code or description the body carries, and the bodies are compared as exact text, so key order
// and the closing line break count too.
TEST_F(Social, ProviderFailuresHaveTheirOwnShapes) {
  providers_->fail = core::errors::New("error.access.token.invalid");
  const std::map<std::string, std::string> want{
      {"googleLogin", R"({"description":"Forbidden","key":"error.access.token.invalid"})"},
      {"VKLogin", R"({"code":403,"message":"error.access.token.invalid"})"},
      {"facebookLogin", R"({"description":"Forbidden","key":"error.access.token.invalid"})"},
      {"azureLogin", R"({"description":"error.access.token.invalid","key":"user.unauthorized"})"},
      {"VKLoginMobile", R"({"code":403,"message":"error.access.token.invalid"})"},
      {"FBLoginMobile", R"({"description":"Forbidden","key":"error.access.token.invalid"})"},
      {"googleLoginMobile", R"({"description":"Forbidden","key":"error.access.token.invalid"})"},
      {"appleLoginIOSMobile", R"({"code":401,"message":"error.access.token.invalid"})"},
  };
  // One address for the whole pass, so that a single filter finds the eight records together.
  std::string ip = UniqueIP();
  for (const auto& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto r = E().Do("POST", op.path, WithEmail(op.body, "x@example.com"), {{"X-Real-Ip", ip}});
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body, want.at(op.name) + "\n");
  }
  // Each refused sign-in asked its provider exactly once: nothing is retried and no body was
  // turned away before the provider step.
  EXPECT_EQ(providers_->calls.size(), 8u);
  auto recs = E().AuditWhere([&](const json::Value& v) { return Str(v, "ip") == ip; }, 8);
  ASSERT_EQ(recs.size(), 8u);
  for (const auto& rec : recs) {
    EXPECT_EQ(Str(rec, "event_type"), "audit.user.login.failed");
    EXPECT_EQ(Str(rec, "error"), "error.access.token.invalid");
    // Nobody was identified, so the field has to be absent; Str could not tell that from an empty
    // name.
    EXPECT_EQ(rec.Find("user_name"), nullptr);
  }
}

TEST_F(Social, EveryProviderSignsANewPersonIn) {
  for (const auto& op : Operations()) {
    SCOPED_TRACE(op.name);
    // A new address for each operation, so that no pass finds the account made by the one before
    // it.
    std::string email = Engine::UniqueEmail(core::strings::ToLower(op.name));
    std::string id = core::NewUUID().substr(0, 10);
    // Cleared each time: an id left over from the previous provider would otherwise go along with
    // this one's answer.
    providers_->info = {};
    providers_->info.Email = email;
    providers_->info.Name = "New Person";
    // A match at position 0 means the name begins with VK, which takes in both the web and the
    // mobile operation.
    if (op.name.find("VK") == 0) providers_->info.VkID = id;
    // Compared in full, because googleLoginMobile gets its identity from google below and not from
    // info.
    if (op.name == "googleLogin") providers_->info.GoogleID = id;
    if (op.name.find("facebook") == 0 || op.name.find("FB") == 0) providers_->info.FacebookID = id;
    if (op.name.find("apple") == 0) providers_->info.AppleID = id;
    providers_->google = {};
    providers_->google.UserID = id;
    providers_->google.Email = email;
    if (op.name == "azureLogin") {
      // Azure AD never creates: the account is there already.
      E().CreateUser({.email = email});
      providers_->azure.UniqueName = email;
    }
    // A new address per pass, so that exactly one record is expected under it.
    std::string ip = UniqueIP();
    auto r = E().Do("POST", op.path, WithEmail(op.body, email), {{"X-Real-Ip", ip}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(Str(r.JSON(), "accessToken").empty());
    EXPECT_FALSE(Str(r.JSON(), "refreshToken").empty());
    // The pair is handed out at once, so the field must be missing and not merely false.
    EXPECT_EQ(r.JSON().Find("needOTPCheck"), nullptr);
    // Exactly one row: for Azure that is the account made above, for the others the one the
    // sign-in created.
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE email = $1 AND history_time IS NULL", email), 1);
    auto recs = E().AuditWhere([&](const json::Value& v) { return Str(v, "ip") == ip; });
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(Str(recs[0], "event_type"), "audit.user.login.success");
    EXPECT_EQ(Str(recs[0], "user_name"), email);
  }
  // Only the googleLogin pass, the first of the loop, hands over an OAuth2 token, so this is still
  // the one it sent.
  auto google = providers_->token;
  EXPECT_EQ(google.AccessToken, "g-at");
  EXPECT_EQ(google.TokenType, "Bearer");
  // The body said "3600", so the expiry was set 3600 seconds after that request. Time has passed
  // since, which makes 3600 the upper limit; the lower one leaves 100 seconds for the rest of the
  // loop.
  double ahead = (google.Expiry.Sub(core::Now())).Seconds();
  EXPECT_GT(ahead, 3500);
  EXPECT_LE(ahead, 3600);
}

// The field is a plain count of seconds: "1h" is refused although it would be a duration by
// itself, while a sign and a fraction are accepted. "-1.5" is a token that ran out one and a half
// seconds ago, and it still signs in here because the double does not look at the expiry.
TEST_F(Social, GoogleExpiryMustReadAsSeconds) {
  struct Case {
    std::string expires_in;
    int status;
  } cases[] = {{"", 400}, {"soon", 400}, {"1h", 400}, {"-1.5", 200}, {"90.25", 200}, {"+60", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    providers_->info = {};
    // A new address and a new id for each case, so that no case depends on an account from an
    // earlier one.
    providers_->info.Email = Engine::UniqueEmail("g");
    providers_->info.GoogleID = core::NewUUID().substr(0, 20);
    auto r = E().Do("POST", "/users/loginByGoogleToken",
                    R"({"accessToken":"a","tokenType":"Bearer","clientId":"web","locale":"en","expiresIn":")" +
                        c.expires_in + "\"}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Str(r.JSON(), "description"), "Bad Request");
      EXPECT_THAT(Str(r.JSON(), "key"), ::testing::StartsWith("time: ")) << "the duration parser's message";
    }
  }
  // Leaving the field out is refused just as the empty text is.
  auto none = E().Do("POST", "/users/loginByGoogleToken",
                     R"({"accessToken":"a","tokenType":"Bearer","clientId":"web","locale":"en"})");
  EXPECT_EQ(none.status, 400) << "no expiresIn: " << none.body;
}

// The first sign-in can find the account only by its address and has to store the Google id on it.
// The second one can find it only by that id, since by then both the account and the provider have
// other addresses.
TEST_F(Social, AWebSignInLinksTheProviderToTheAccount) {
  auto u = E().CreateUser();
  std::string gid = "g-" + core::NewUUID().substr(0, 12);
  providers_->info = {};
  providers_->info.Email = u.Email;
  providers_->info.GoogleID = gid;
  const std::string body =
      R"({"accessToken":"a","tokenType":"Bearer","clientId":"web","locale":"en","expiresIn":"60"})";
  ASSERT_EQ(E().Do("POST", "/users/loginByGoogleToken", body).status, 200);
  // The account's id is written into the statement because Count binds a single parameter.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE google_id = $1 AND id = " + std::to_string(u.ID), gid), 1);
  // Takes away the match by address, so that the stored id is all that is left.
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET email = 'moved@example.com' WHERE id = $1", u.ID).error());
  providers_->info.Email = Engine::UniqueEmail("changed");
  auto again = E().Do("POST", "/users/loginByGoogleToken", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE google_id = $1", gid), 1) << "found by the id, nobody created";
  // Neither a second account nor the linked one has taken the provider's new address.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE email = $1", providers_->info.Email), 0);
}

// The provider's address is looked up as a new account would store it: with blanks around
// it and in other case it still finds its holder, who gets the provider's id.
TEST_F(Social, AnAddressWithBlanksFindsItsHolder) {
  auto u = E().CreateUser();
  std::string gid = "g-" + core::NewUUID().substr(0, 12);
  providers_->info = {};
  // The address in capitals, with a blank before it and a tab after it; an exact comparison would
  // miss the account.
  providers_->info.Email = " " + core::strings::ToUpper(u.Email) + "\t";
  providers_->info.GoogleID = gid;
  auto r = E().Do("POST", "/users/loginByGoogleToken",
                  R"({"accessToken":"a","tokenType":"Bearer","clientId":"web","locale":"en","expiresIn":"60"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE google_id = $1 AND id = " + std::to_string(u.ID), gid), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE email = $1", u.Email), 1) << "nobody created";
}

// The provider step succeeds here and names an address that no account has. The other providers
// would create the account, Azure refuses.
TEST_F(Social, AzureNeverCreates) {
  std::string email = Engine::UniqueEmail("azure");
  providers_->azure.UniqueName = email;
  std::string ip = UniqueIP();
  auto r = E().Do("POST", "/users/loginByAzure", R"({"code":"c","clientId":"web"})", {{"X-Real-Ip", ip}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"description\":\"User is not in database\",\"key\":\"user.unauthorized\"}\n");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE email = $1", email), 0);
  auto recs = E().AuditWhere([&](const json::Value& v) { return Str(v, "ip") == ip; });
  ASSERT_EQ(recs.size(), 1u);
  // The record has its own wording of the reason, in lower case, unlike the description in the
  // reply.
  EXPECT_EQ(Str(recs[0], "error"), "user is not in database");
}

// A matching address links the account in the web sign-in, but not in the mobile one: there the
// request is refused and the account stays without the VK id. Only an id that is already stored on
// the account opens it.
TEST_F(Social, MobileClaimsNeverTakeAnAccountOver) {
  auto owner = E().CreateUser();
  providers_->info = {};
  providers_->info.VkID = "vk-" + core::NewUUID().substr(0, 8);
  providers_->info.Email = owner.Email;
  // Position 4 is VKLoginMobile, the one body with a place for an address.
  auto r = E().Do("POST", "/users/vkLoginMobile", WithEmail(Operations()[4].body, owner.Email));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Str(r.JSON(), "key"), "error.cant.create.user.from.mobile");
  // The refusal left no trace: the owner's row still has no VK id.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE vk_id IS NOT NULL AND email = $1", owner.Email), 0);

  // Once the VK id is the account's, the same claim signs it in.
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET vk_id = $2 WHERE id = $1", owner.ID, *providers_->info.VkID).error());
  // Another address in the body makes no difference now, as the account is found by its VK id.
  auto again = E().Do("POST", "/users/vkLoginMobile", WithEmail(Operations()[4].body, "other@example.com"));
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(Social, MobileUserStepFailuresAreServerErrors) {
  // A user service whose every call fails, as a broken database would make it.
  auto broken = std::make_shared<model::testsupport::UserServiceStub>();
  // Replaced after the set-up, so only this test sees it. The provider double still succeeds,
  // which puts the failure in the user step: the answer is 500 and not the 401 of a refused
  // identity.
  E().Replace(&model::ServiceSlots::UserService, std::shared_ptr<model::UserService>(broken));
  auto r = E().Do("POST", "/users/fbLoginMobile", Operations()[5].body);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Str(r.JSON(), "description"), "server error occurred");
}

// A blocked account proves who it is through any provider and still gets no pair.
TEST_F(Social, NoProviderSignsABlockedAccountIn) {
  for (const auto& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto blocked = E().CreateBlockedUser();
    std::string id = core::NewUUID().substr(0, 10);
    // All three sources of identity are filled for every operation, since each reads only its own:
    // google for the mobile Google check, azure for Azure, info for the rest.
    providers_->info = {};
    providers_->info.Email = blocked.Email;
    providers_->google = {};
    providers_->google.UserID = id;
    providers_->google.Email = blocked.Email;
    providers_->azure.UniqueName = blocked.Email;
    // The account holds the provider's id already, as after an earlier sign-in.
    struct Id {
      std::string prefix;
      // A pointer to the member, so that one loop can set whichever id the operation's provider
      // uses.
      std::optional<std::string> model::AuthUserInfo::*member;
      std::string column;
    };
    // Facebook has two rows because its web and mobile operations begin differently. No name
    // begins with two of these prefixes, so at most one row applies.
    const Id ids[] = {{"VK", &model::AuthUserInfo::VkID, "vk_id"},
                      {"google", &model::AuthUserInfo::GoogleID, "google_id"},
                      {"facebook", &model::AuthUserInfo::FacebookID, "fb_id"},
                      {"FB", &model::AuthUserInfo::FacebookID, "fb_id"},
                      {"apple", &model::AuthUserInfo::AppleID, "apple_id"}};
    std::string column;  // none for Azure, which finds accounts by their address
    for (const auto& k : ids) {
      // A prefix found later in the name, or not at all, gives something other than 0 and skips
      // the row.
      if (op.name.find(k.prefix) != 0) continue;
      providers_->info.*k.member = id;
      column = k.column;
    }
    if (!column.empty()) {
      // A column name cannot be a bound parameter, so it is joined into the text; it comes from
      // the table above, while the values are bound.
      ASSERT_FALSE(E().DB().Exec("UPDATE users SET " + column + " = $2 WHERE id = $1", blocked.ID, id).error());
    }
    auto r = E().Do("POST", op.path, WithEmail(op.body, blocked.Email));
    EXPECT_EQ(r.status, 403) << r.body;
    // The key tells the block apart from a refused identity: the provider accepted the person, the
    // account did not qualify.
    EXPECT_EQ(Str(r.JSON(), "key"), "error.user.blocked") << r.body;
    EXPECT_EQ(Str(r.JSON(), "accessToken"), "") << r.body;
  }
}

// Apple may keep the address back: such an identity makes no account (a second one would
// collide with the first on the address), refused with a key every time.
TEST_F(Social, AnIdentityWithoutAnAddressMakesNoAccount) {
  // Both ids begin with this mark, as in "apple-1a2b3c4d-0" and "apple-1a2b3c4d-1", so one LIKE
  // finds whatever either of them may have created.
  const std::string mark = "apple-" + core::NewUUID().substr(0, 8);
  // Two different identities without an address: the second must get the same refusal as the
  // first, not a database error.
  for (int i = 0; i < 2; i++) {
    providers_->info = {};
    providers_->info.AppleID = mark + "-" + std::to_string(i);
    auto r = E().Do("POST", "/users/appleLoginIOSMobile", Operations()[7].body);
    EXPECT_EQ(r.status, 400) << i << ": " << r.body;
    EXPECT_EQ(Str(r.JSON(), "key"), "email.not.provided") << r.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE apple_id LIKE $1", mark + "%"), 0);
}

// The real providers, each at an address where nothing answers, with secrets of their own.
class UnansweredProviders : public EngineTest {
 protected:
  static const std::vector<std::string>& Secrets() {
    // Made once and then kept, so that the engine is configured with the very texts the test
    // searches for. Being random, they cannot turn up in a reply or a log by chance. Options picks
    // them by position: keep the order when adding one.
    static const std::vector<std::string> s = {"vk-secret-" + core::NewUUID(), "vk-app-token-" + core::NewUUID(),
                                               "fb-secret-" + core::NewUUID(), "google-secret-" + core::NewUUID(),
                                               "azure-secret-" + core::NewUUID()};
    return s;
  }
  testing::EngineOptions Options() override {
    std::string closed;
    {
      auto l = net::Listen("127.0.0.1:0");
      EXPECT_TRUE(l.ok());
      if (l.ok()) closed = "http://" + (*l)->Addr();
    }
    testing::EngineOptions o;
    for (const char* k :
         {"TARVOCLOUD_AUTH_GOOGLE_BASE_URL", "TARVOCLOUD_AUTH_GOOGLE_OAUTH_BASE_URL", "TARVOCLOUD_AUTH_VK_BASE_URL",
          "TARVOCLOUD_AUTH_VK_OAUTH_BASE_URL", "TARVOCLOUD_AUTH_FACEBOOK_BASE_URL", "TARVOCLOUD_AUTH_APPLE_BASE_URL",
          "TARVOCLOUD_AUTH_AZURE_BASE_URL"})
      o.env[k] = closed;
    // With ids and secrets configured the providers get as far as calling out, which is where a
    // secret could slip into an error text.
    o.env["TARVOCLOUD_AUTH_VK_WEB_CLIENT_ID"] = "vk-id";
    o.env["TARVOCLOUD_AUTH_VK_WEB_CLIENT_SECRET"] = Secrets()[0];
    o.env["TARVOCLOUD_AUTH_VK_APP_TOKEN"] = Secrets()[1];
    o.env["TARVOCLOUD_AUTH_FACEBOOK_WEB_CLIENT_ID"] = "fb-app";
    o.env["TARVOCLOUD_AUTH_FACEBOOK_WEB_CLIENT_SECRET"] = Secrets()[2];
    o.env["TARVOCLOUD_AUTH_GOOGLE_WEB_CLIENT_ID"] = "web-client";
    o.env["TARVOCLOUD_AUTH_GOOGLE_WEB_CLIENT_SECRET"] = Secrets()[3];
    o.env["TARVOCLOUD_AUTH_AZURE_TENANT_ID"] = "tenant-1";
    o.env["TARVOCLOUD_AUTH_AZURE_CLIENT_ID"] = "az-client";
    o.env["TARVOCLOUD_AUTH_AZURE_SECRET"] = Secrets()[4];
    return o;
  }
};

// Neither the sign-in reply, nor its login record, nor the log names a configured secret;
// the reply keeps its shape with a fixed text, and the cause is logged.
TEST_F(UnansweredProviders, NoSecretInTheReplyTheAuditRecordOrTheLog) {
  std::string ip = UniqueIP();
  // Counts the replies with the fixed text: seven of the eight operations, all but Apple's.
  size_t failed = 0;
  for (const auto& op : Operations()) {
    SCOPED_TRACE(op.name);
    // An expired Google token is renewed first: that call fails too.
    std::string body = op.name == "googleLogin" ? R"({"accessToken":"g-at","tokenType":"Bearer","clientId":"web-g",)"
                                                  R"("locale":"ru","expiresIn":"-60","refreshToken":"r-1"})"
                                                : WithEmail(op.body, "x@example.com");
    auto r = E().Do("POST", op.path, body, {{"X-Real-Ip", ip}});
    EXPECT_EQ(r.status, 401) << r.body;
    for (const auto& secret : Secrets()) EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
    // The cause of the failed call names the address it went to, so finding it here would mean
    // that the cause was passed on to the client.
    EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos) << "no internal text: " << r.body;
    if (op.name != "appleLoginIOSMobile") {  // no Apple key is configured: refused before any call
      EXPECT_NE(r.body.find("internal.server.error"), std::string::npos) << r.body;
      failed++;
    }
  }
  auto recs = E().AuditWhere([&](const json::Value& v) { return Str(v, "ip") == ip; }, 8);
  ASSERT_EQ(recs.size(), 8u);
  for (const auto& rec : recs) {
    // The whole record is searched as text, so a secret is found in whichever field it stands.
    std::string text = json::Marshal(rec);
    EXPECT_EQ(Str(rec, "event_type"), "audit.user.login.failed") << text;
    for (const auto& secret : Secrets()) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // Read once all eight requests are done, so that it covers every one of them.
  std::string logs = E().Logs().Text();
  for (const auto& secret : Secrets()) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  size_t logged = 0;
  // Each search starts one character after the last match, which counts every line of this kind
  // once. With seven failed calls, six are expected here, the mobile Google check being the
  // seventh.
  for (size_t at = logs.find("identity provider call failed"); at != std::string::npos;
       at = logs.find("identity provider call failed", at + 1))
    logged++;
  // Google's mobile check logs its cause under its own tag.
  EXPECT_EQ(logged, failed - 1) << logs;
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
