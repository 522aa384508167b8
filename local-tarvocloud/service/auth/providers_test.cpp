// The identity providers' checks and code exchanges against the loopback providers.
#include "local-tarvocloud/service/auth/providers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_fields.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/jws.h"
#include "local-tarvocloud/util/provider_error.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/keys.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakeidp/fakeidp.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::auth {
namespace {

using tctest::fakehttp::Reply;
using tctest::fakeidp::FormValue;

// Runs a Service, built from a map of settings, against one loopback server that stands for the
// four families of provider hosts. A test scripts the reply for a path, calls a flow through the
// service, then checks both the result and the requests the server recorded. The fixture creates
// the Apple key before the settings, since these carry its private half while the server holds the
// public half. This instant starts the fake clock, so token expiry, the daily refresh and the
// signed times in the Apple secret come out as exact values.
const core::Time kNow = core::Time::Date(2026, 3, 1, 10, 0, 0);

// Wraps the PKIX bytes of the public half as PEM, with base64 cut into rows of 64. The last row
// may be shorter: a P-256 key of 91 bytes gives 124 characters, so rows of 64 and 60. The loopback
// server and openssl both read this form.
std::string PublicPEM(const crypto::PrivateKey& k) {
  std::string b64 = crypto::Base64Encode(*k.Public().MarshalPKIX());
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END PUBLIC KEY-----\n";
}

// A PEM text written on one line the way the setting holds it.
std::string OneLine(const std::string& pem, size_t lines = 100) {
  std::string out;
  size_t start = 0, n = 0;
  // Stops at the end of the text or after the given number of lines, whichever comes first; a
  // small count yields a truncated key. Each line, the last included, is expected to end in a line
  // break.
  while (start < pem.size() && n < lines) {
    size_t nl = pem.find('\n', start);
    // The separator follows the last line too, so splitting gives one piece more than there are
    // lines: "a\nb\n" becomes "au000Abu000A", which splits into "a", "b" and an empty piece. A
    // five-line key thus has six pieces and gets past the start-up check.
    out += pem.substr(start, nl - start) + "u000A";
    start = nl + 1;
    n++;
  }
  return out;
}

// Builds a three-segment token around the given claims. The last segment is a constant, not
// computed from the claims, so a test can change them without holding a key.
std::string Token(const std::string& claims) {
  return util::Base64URLEncode(R"({"alg":"RS256"})") + "." + util::Base64URLEncode(claims) + ".c2ln";
}

class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new key for each test; Env() writes its private half into the settings, so it must exist
    // before the first New().
    auto key = crypto::GenerateP256Key();
    ASSERT_TRUE(key.ok());
    apple_key_ = *key;
    // The loopback server uses this to check the signature on the client secret before it gives
    // the scripted Apple reply.
    idp_.SetApplePublicKey(PublicPEM(apple_key_));
  }
  // The settings for a complete start. With one server behind every host, the "/google-oauth" and
  // "/vk-oauth" prefixes show that the OAuth bases are used separately from the plain ones. Each
  // id and secret has its own value, so a mix-up between providers appears in the recorded
  // request.
  std::map<std::string, std::string> Env() {
    return {{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
            {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
            {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
            {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
            {"TARVOCLOUD_BASE_PATH", "https://cloud.example"},
            {"TARVOCLOUD_AUTH_GOOGLE_BASE_URL", idp_.URL()},
            {"TARVOCLOUD_AUTH_GOOGLE_OAUTH_BASE_URL", idp_.URL() + "/google-oauth"},
            {"TARVOCLOUD_AUTH_VK_BASE_URL", idp_.URL()},
            {"TARVOCLOUD_AUTH_VK_OAUTH_BASE_URL", idp_.URL() + "/vk-oauth"},
            {"TARVOCLOUD_AUTH_FACEBOOK_BASE_URL", idp_.URL()},
            {"TARVOCLOUD_AUTH_APPLE_BASE_URL", idp_.URL()},
            {"TARVOCLOUD_AUTH_AZURE_BASE_URL", idp_.URL()},
            {"TARVOCLOUD_AUTH_GOOGLE_WEB_CLIENT_ID", "web-client"},
            {"TARVOCLOUD_AUTH_GOOGLE_WEB_CLIENT_SECRET", "web-secret"},
            {"TARVOCLOUD_AUTH_GOOGLE_IOS_CLIENT_ID", "ios-client"},
            {"TARVOCLOUD_AUTH_GOOGLE_ANDROID_CLIENT_ID", "android-client"},
            {"TARVOCLOUD_AUTH_VK_WEB_CLIENT_ID", "vk-id"},
            {"TARVOCLOUD_AUTH_VK_WEB_CLIENT_SECRET", "vk-secret"},
            {"TARVOCLOUD_AUTH_VK_APP_TOKEN", "vk-app"},
            {"TARVOCLOUD_AUTH_FACEBOOK_WEB_CLIENT_ID", "fb-app"},
            {"TARVOCLOUD_AUTH_FACEBOOK_WEB_CLIENT_SECRET", "fb-secret"},
            {"TARVOCLOUD_AUTH_APPLE_KEY_ID", "KEY123"},
            {"TARVOCLOUD_AUTH_APPLE_PRIVATE_KEY", OneLine(*apple_key_.MarshalPKCS8PEM())},
            {"TARVOCLOUD_NOTIFICATIONS_APNS_TEAM_ID", "TEAM42"},
            {"TARVOCLOUD_AUTH_AZURE_TENANT_ID", "tenant-1"},
            {"TARVOCLOUD_AUTH_AZURE_CLIENT_ID", "az-client"},
            {"TARVOCLOUD_AUTH_AZURE_SECRET", "az-secret"}};
  }
  // Hands back a failure from reading the settings or from building the service instead of failing
  // the test, so that a test can expect a refused start.
  core::Result<std::shared_ptr<Service>> New(std::map<std::string, std::string> env) {
    auto cfg = util::config::ReadConfig(::config::MapEnv(env));
    if (!cfg.ok()) return cfg.error();
    cfg_ = *cfg;
    // Contexts made from s_ must see the same settings as the service under test.
    s_.config = cfg_;
    return Service::New(*cfg_, clock_);
  }
  // ASSERT macros need a function that returns void, so a failure is recorded with EXPECT and a
  // null pointer returned. Callers must assert the pointer before they use it.
  std::shared_ptr<Service> New() {
    auto s = New(Env());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  // Gives f a fresh context that lives until f returns. The result comes back by value and must
  // not refer to the context.
  template <class F>
  auto InContext(F f) {
    auto c = s_.CreateContext();
    return f(*c);
  }
  // Turns either outcome into one string, so a single comparison covers both: the profile as JSON,
  // or "error: " and the message. A failure therefore shows the real error instead of a bare
  // false.
  static std::string Info(const core::Result<model::AuthUserInfo>& r) {
    return r.ok() ? json::Marshal(*r) : "error: " + r.error().Message();
  }

  tctest::fakeidp::Server idp_;
  crypto::PrivateKey apple_key_;
  // The token verifier keeps a reference to its clock, so this must outlive the service. It does,
  // because the tests hold the service in a local variable that goes before the fixture's members.
  tctest::clock::FakeClock clock_{kNow};
  std::shared_ptr<util::config::Config> cfg_;
  helper::testsupport::FakeServices s_;
};

TEST_F(Providers, GoogleMobileTokenInfo) {
  auto svc = New();
  ASSERT_TRUE(svc);
  // The web client's id is configured as well, yet a token issued for it is refused, since the
  // mobile check takes the iOS and Android ids. The second reply has no address and still passes:
  // what counts is the verified flag.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {R"({"audience":"ios-client","user_id":"g1","email":"a@example.com","verified_email":true})", "ok g1"},
      {R"({"audience":"android-client","user_id":"g2","verified_email":true})", "ok g2"},
      {R"({"audience":"web-client","user_id":"g3","verified_email":true})",
       "token.Audience not equal to our google ios or android app client id"},
      {R"({"audience":"ios-client","user_id":"g4","verified_email":false})", "email.not.verified"},
      {R"({"audience":)", "error: "},
  };
  for (const auto& k : cases) {
    idp_.Script("/oauth2/v2/tokeninfo", {200, "application/json", k.reply});
    model::GoogleMobileLoginParams p;
    p.Body.IDToken = "id-tok";
    auto r = svc->VerifyGoogleIDToken(p);
    // No prefix is added to the message here, unlike in Info(), so for the cut-off JSON the parse
    // error itself must begin with "error: ".
    std::string got = r.ok() ? "ok " + r->UserID : r.error().Message();
    // Compares as many characters as the expected text has, which leaves the rest of the parser's
    // message open.
    EXPECT_EQ(got.substr(0, k.want.size()), k.want) << k.reply;
  }
  auto seen = idp_.RequestsTo("/oauth2/v2/tokeninfo").front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.raw_query, "alt=json&id_token=id-tok");  // no empty access token
}

TEST_F(Providers, GoogleWebProfileRenewsAnExpiredToken) {
  auto svc = New();
  ASSERT_TRUE(svc);
  idp_.Script("/google-oauth/token", {200, "application/json", R"({"access_token":"fresh","expires_in":3600})"});
  idp_.Script("/oauth2/v2/userinfo", {200, "application/json",
                                      R"({"id":"g9","email":"w@example.com","verified_email":true,"name":"W",)"
                                      R"("gender":"f","locale":"de"})"});
  // Expired one minute before the clock's 10:00 and carrying a refresh token, so the renewal has
  // to come before the profile call.
  model::OAuth2Token t{"stale", "Bearer", "refresh-1", kNow.Add(-core::Minute)};
  auto r = InContext([&](model::TVCContext& c) { return svc->GetUserInfoByGoogleToken(c, t); });
  EXPECT_EQ(Info(r), R"({"id":"g9","email":"w@example.com","LocalUserInfo":null,"name":"W","gender":"f",)"
                     R"("locale":"de","VkID":null,"FacebookID":null,"VSAASCustomerID":null,"AppleID":null})");
  // A single renewal is expected; the assertion also guards the indexing below.
  auto renew = idp_.RequestsTo("/google-oauth/token");
  ASSERT_EQ(renew.size(), 1u);
  EXPECT_EQ(FormValue(renew[0].body, "refresh_token"), "refresh-1");
  EXPECT_EQ(FormValue(renew[0].body, "client_id"), "web-client");
  // The profile must be read with the renewed token; "Bearer stale" here would mean that the
  // renewal's result was dropped.
  EXPECT_EQ(idp_.RequestsTo("/oauth2/v2/userinfo").back().header.Get("Authorization"), "Bearer fresh");
  // An unverified address never links an account.
  idp_.Script("/oauth2/v2/userinfo", {200, "application/json", R"({"id":"g9","email":"w@example.com"})"});
  // No refresh token and a zero expiry leave nothing to renew, so the profile is read directly.
  // The scripted reply has no verified_email, and a missing flag counts as unverified.
  model::OAuth2Token live{"live", "Bearer", "", core::Time()};
  EXPECT_EQ(Info(InContext([&](model::TVCContext& c) { return svc->GetUserInfoByGoogleToken(c, live); })),
            "error: email.not.verified");
}

TEST_F(Providers, VKMobileCheckAndWebExchange) {
  auto svc = New();
  ASSERT_TRUE(svc);
  // An "error" of null and a missing one both mean success, and the numeric user_id becomes text.
  // VK's own "denied" does not come through; the caller gets a fixed message instead.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {R"({"response":{"success":1,"user_id":777,"date":1,"expire":0},"error":null})", R"("VkID":"777")"},
      {R"({"response":{"success":1,"user_id":778}})", R"("VkID":"778")"},
      {R"({"error":{"error_code":15,"error_msg":"denied"}})", "error: error.access.token.invalid"},
  };
  model::VkMobileLoginParams p;
  p.Body.AccessToken = "user-tok";
  p.Body.Email = "v@example.com";
  p.Body.WithLocale.Locale = "ru";
  for (const auto& k : cases) {
    idp_.Script("/method/secure.checkToken", {200, "application/json", k.reply});
    auto r = svc->VerifyVkAccessToken(p);
    EXPECT_NE(Info(r).find(k.want), std::string::npos) << Info(r);
    if (r.ok()) {
      EXPECT_EQ(r->Email, "v@example.com");
      EXPECT_EQ(r->Locale, "ru");
      // VK's check returns a user id but no address. The address and locale are copied from the
      // login request, hence the unverified mark.
      EXPECT_TRUE(r->EmailUnverified);
    }
  }
  // The secrets go in a form body, nothing in the query.
  auto check = idp_.RequestsTo("/method/secure.checkToken").front();
  EXPECT_EQ(check.method, "POST");
  EXPECT_EQ(check.raw_query, "");
  EXPECT_EQ(check.header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The application's token travels as access_token and the user's as token; swapping them would
  // ask VK about the wrong one.
  EXPECT_EQ(check.body, "access_token=vk-app&client_secret=vk-secret&token=user-tok&v=5.62");

  idp_.Script("/vk-oauth/access_token",
              {200, "application/json", R"({"access_token":"t","user_id":31,"email":"web@example.com"})"});
  auto web = InContext([&](model::TVCContext& c) { return svc->GetUserInfoFromVkByCode(c, "code-1"); });
  ASSERT_TRUE(web.ok()) << web.error().Message();
  EXPECT_EQ(web->Email, "web@example.com");
  // The exchange reply holds no name, so the address fills that field.
  EXPECT_EQ(web->Name, "web@example.com");
  EXPECT_EQ(web->VkID, "31");
  auto exchange = idp_.RequestsTo("/vk-oauth/access_token").front();
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.raw_query, "");
  // The redirect address is the configured base path plus the fixed suffix, percent-encoded. OAuth
  // expects the same value here as in the authorization request.
  EXPECT_EQ(exchange.body,
            "client_id=vk-id&client_secret=vk-secret&code=code-1&redirect_uri=https%3A%2F%2Fcloud.example%2Fsocial_"
            "auth_success");
  // Without an address the web flow fails, whereas the mobile flow takes the address from its
  // request.
  idp_.Script("/vk-oauth/access_token", {200, "application/json", R"({"access_token":"t","user_id":31})"});
  EXPECT_EQ(Info(InContext([&](model::TVCContext& c) { return svc->GetUserInfoFromVkByCode(c, "c"); })),
            "error: email in VK is empty");
}

TEST_F(Providers, FacebookChecksInOrderAndFetchesTheAppTokenOnceADay) {
  auto svc = New();
  ASSERT_TRUE(svc);
  idp_.Script("/v3.2/oauth/access_token", {200, "application/json", R"({"access_token":"app-tok"})"});
  idp_.Script("/v3.2/me", {200, "application/json", R"({"id":"fb1","email":"f@example.com","name":"F"})"});
  // The replies overlap on purpose to fix the order of the checks. The second has an error, a
  // foreign app id and is_valid false, and the error wins; the third drops the error, and the app
  // id wins; the fourth leaves only the validity flag.
  struct Case {
    std::string debug, want;
  } cases[] = {
      {R"({"data":{"app_id":"fb-app","is_valid":true}})", R"("FacebookID":"fb1")"},
      {R"({"data":{"app_id":"other","is_valid":false,"error":{"code":190}}})",
       "error: error.fb.debug.access.token.invalid"},
      {R"({"data":{"app_id":"other","is_valid":false}})", "error: error.fb.app.id.dont.match"},
      {R"({"data":{"app_id":"fb-app","is_valid":false}})", "error: error.fb.access.token.invalid "},
  };
  model::FbMobileLoginParams p;
  p.Body.AccessToken = "user-tok";
  for (const auto& k : cases) {
    idp_.Script("/v3.2/debug_token", {200, "application/json", k.debug});
    std::string got = Info(svc->VerifyFbAccessToken(p));
    EXPECT_NE(got.find(k.want), std::string::npos) << got;
    // Errors must match in full, including the space that ends the last message. A success is
    // matched in part because the JSON holds other fields too.
    if (k.want.starts_with("error")) {
      EXPECT_EQ(got, k.want);
    }
  }
  // The loop's last case left a refusing reply in place, so it must be replaced before the threads
  // start.
  idp_.Script("/v3.2/debug_token", {200, "application/json", R"({"data":{"app_id":"fb-app","is_valid":true}})"});
  // The loop has already filled the cached application token, so the six threads share it. The
  // lambdas capture by reference and are joined before those variables go away.
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) threads.emplace_back([&] { EXPECT_TRUE(svc->VerifyFbAccessToken(p).ok()); });
  for (auto& t : threads) t.join();
  auto app = idp_.RequestsTo("/v3.2/oauth/access_token");
  // Four calls from the loop and six from the threads, yet one fetch of the application token.
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].method, "POST");
  EXPECT_EQ(app[0].raw_query, "");
  EXPECT_EQ(app[0].body, "client_id=fb-app&client_secret=fb-secret&grant_type=client_credentials");
  EXPECT_EQ(idp_.RequestsTo("/v3.2/debug_token").front().raw_query, "access_token=app-tok&input_token=user-tok");
  EXPECT_EQ(idp_.RequestsTo("/v3.2/me").front().raw_query, "access_token=user-tok&fields=name%2Cemail");
  // An age of exactly 24 hours already counts as old, so the next check fetches the token a second
  // time.
  clock_.Advance(24 * core::Hour);
  EXPECT_TRUE(svc->VerifyFbAccessToken(p).ok());
  EXPECT_EQ(idp_.RequestsTo("/v3.2/oauth/access_token").size(), 2u);

  // The web flow exchanges the code, then reads the profile; an address-less one is refused.
  idp_.Script("/v3.2/me", {200, "application/json", R"({"id":"fb1","email":"  ","name":"F"})"});
  EXPECT_EQ(Info(InContext([&](model::TVCContext& c) { return svc->GetUserInfoFromFacebookByCode(c, "code"); })),
            "error: email.not.provided");
  // The application token and the code exchange use the same path, so the last request is the one
  // that belongs to the web flow.
  auto web = idp_.RequestsTo("/v3.2/oauth/access_token").back();
  EXPECT_EQ(web.raw_query, "");
  EXPECT_EQ(FormValue(web.body, "code"), "code");
  EXPECT_EQ(FormValue(web.body, "client_secret"), "fb-secret");
}

// A provider that does not answer: every flow fails with a call failure (not a verdict),
// and its text, which goes to the log, names none of the configured secrets.
TEST_F(Providers, AProviderThatDoesNotAnswerFailsWithoutNamingASecret) {
  std::string closed;
  {
    // Port 0 lets the system pick a free port. The listener ends with this block, so nothing
    // answers at the address afterwards and connections are refused rather than left waiting for
    // the client's timeout.
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    closed = "http://" + (*l)->Addr();
  }
  // Only the hosts change; the ids and secrets stay configured, so a message that quoted one would
  // be caught below.
  auto env = Env();
  for (const char* k :
       {"TARVOCLOUD_AUTH_GOOGLE_BASE_URL", "TARVOCLOUD_AUTH_GOOGLE_OAUTH_BASE_URL", "TARVOCLOUD_AUTH_VK_BASE_URL",
        "TARVOCLOUD_AUTH_VK_OAUTH_BASE_URL", "TARVOCLOUD_AUTH_FACEBOOK_BASE_URL", "TARVOCLOUD_AUTH_APPLE_BASE_URL",
        "TARVOCLOUD_AUTH_AZURE_BASE_URL"})
    env[k] = closed;
  auto made = New(env);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto svc = *made;
  model::VkMobileLoginParams vk;
  vk.Body.AccessToken = "user-tok";
  vk.Body.Email = "v@example.com";
  model::FbMobileLoginParams fb;
  fb.Body.AccessToken = "user-tok";
  model::GoogleMobileLoginParams google;
  google.Body.IDToken = "id-tok";
  // The Apple flow signs its client secret before it calls out, so it needs the valid key from
  // Env(). With an unusable key it would fail earlier, and not as a call failure.
  model::AppleMobileLoginIOSParams apple;
  apple.Code = "apple-code";
  apple.BundleID = "com.example.app";
  // Each entry reduces its flow to the error, which lets one loop check flows with different
  // result types.
  const std::vector<std::pair<std::string, std::function<core::Error()>>> flows = {
      {"vk mobile", [&] { return svc->VerifyVkAccessToken(vk).error(); }},
      {"fb mobile", [&] { return svc->VerifyFbAccessToken(fb).error(); }},
      {"google mobile", [&] { return svc->VerifyGoogleIDToken(google).error(); }},
      {"apple", [&] { return svc->VerifyAppleAccessToken(apple).error(); }},
      {"vk web",
       [&] { return InContext([&](model::TVCContext& c) { return svc->GetUserInfoFromVkByCode(c, "c1"); }).error(); }},
      {"fb web",
       [&] {
         return InContext([&](model::TVCContext& c) { return svc->GetUserInfoFromFacebookByCode(c, "c1"); }).error();
       }},
      {"azure",
       [&] {
         return InContext([&](model::TVCContext& c) { return svc->GetUserInfoFromAzureByCode(c, "c1"); }).error();
       }},
  };
  for (const auto& [name, run] : flows) {
    core::Error err = run();
    ASSERT_TRUE(err) << name;
    // The error type, not the text, separates a provider that could not be reached from one that
    // refused.
    EXPECT_TRUE(core::errors::As<util::ProviderCallError>(err)) << name << ": " << err.Message();
    for (const char* secret : {"vk-secret", "vk-app", "fb-secret", "az-secret", "web-secret"})
      EXPECT_EQ(err.Message().find(secret), std::string::npos) << name << ": " << err.Message();
    // The detailed text is for the log; users get a generic message for a call failure.
    EXPECT_EQ(util::PublicProviderError(err).Message(), "internal.server.error") << name;
  }
  // A verdict stays what it is.
  EXPECT_EQ(util::PublicProviderError(core::errors::New("email.not.provided")).Message(), "email.not.provided");
}

TEST_F(Providers, AppleKeyFormsAndTheSignedSecret) {
  // The signature is checked with the openssl program, independently of the code that made it.
  TC_REQUIRE(access("/usr/bin/openssl", X_OK) == 0, "openssl not installed");
  std::string pem = *apple_key_.MarshalPKCS8PEM();
  // Two to five pieces stop the start-up; real line breaks leave the key empty.
  for (size_t lines : {1u, 2u, 4u}) {
    auto env = Env();
    // One, two and four lines give two, three and five pieces, because the trailing separator adds
    // an empty one.
    env["TARVOCLOUD_AUTH_APPLE_PRIVATE_KEY"] = OneLine(pem, lines);
    EXPECT_FALSE(New(env).ok()) << lines;
  }
  auto env = Env();
  // With no "u000A" in it the setting yields an empty key. The service still starts, and the
  // failure appears at the first Apple login, when the key is decoded.
  env["TARVOCLOUD_AUTH_APPLE_PRIVATE_KEY"] = pem;
  auto plain = New(env);
  ASSERT_TRUE(plain.ok());
  model::AppleMobileLoginIOSParams p;
  p.Code = "apple-code";
  p.BundleID = "com.example.app";
  p.WithLocale.Locale = "fr";
  EXPECT_EQ(Info((*plain)->VerifyAppleAccessToken(p)), "error: empty block after decoding");

  auto svc = New();
  ASSERT_TRUE(svc);
  idp_.Script("/auth/token", {200, "application/json",
                              R"({"access_token":"a","id_token":")" + Token(R"({"sub":"apple-sub-1"})") + R"("})"});
  auto r = svc->VerifyAppleAccessToken(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();  // the fake verified the secret
  EXPECT_EQ(r->AppleID, "apple-sub-1");
  // The token's claims hold just "sub", so the address stays empty and the login still succeeds.
  EXPECT_EQ(r->Email, "");
  EXPECT_EQ(r->Locale, "fr");
  auto seen = idp_.RequestsTo("/auth/token").back();
  std::string secret = FormValue(seen.body, "client_secret");
  EXPECT_EQ(tctest::fakeidp::VerifyES256WithOpenSSL(secret, PublicPEM(apple_key_)), "Verified OK");
  // The header is compared as exact text, so the order of its fields matters as well as their
  // values.
  EXPECT_EQ(*util::Base64URLDecode(secret.substr(0, secret.find('.'))),
            R"({"alg":"ES256","kid":"KEY123","typ":"JWT"})");
  // Cuts out the middle segment, between the first and the last dot. For "aa.bbb.c", a is 3 and b
  // is 6, so three characters are taken.
  size_t a = secret.find('.') + 1, b = secret.rfind('.');
  // The lifetime is 180 * 86400 - 1 = 15551999 seconds from the fake clock's time. The audience
  // stays Apple's own although the call goes to the loopback server, and the subject is the bundle
  // id, which is also sent as client_id.
  EXPECT_EQ(*util::Base64URLDecode(secret.substr(a, b - a)),
            core::Sprintf(R"({"aud":"https://appleid.apple.com","exp":%d,"iat":%d,"iss":"TEAM42",)"
                          R"("sub":"com.example.app"})",
                          kNow.Unix() + 15551999, kNow.Unix()));
  for (const auto& [k, v] :
       std::map<std::string, std::string>{{"client_id", "com.example.app"},
                                          {"code", "apple-code"},
                                          {"grant_type", "authorization_code"},
                                          {"redirect_uri", "https://cloud.example/social_auth_success"}})
    EXPECT_EQ(FormValue(seen.body, k), v) << k;

  // Another key's secret is refused by the provider, and the refusal text comes through.
  idp_.SetApplePublicKey(PublicPEM(*crypto::GenerateP256Key()));
  EXPECT_EQ(Info(svc->VerifyAppleAccessToken(p)), R"(error: Apple: {"error":"invalid_client"})");
  // The matching key has to be back first; otherwise the call would be refused again and the
  // malformed id_token would not be reached.
  idp_.SetApplePublicKey(PublicPEM(apple_key_));
  // Two segments where a signed token has three.
  idp_.Script("/auth/token", {200, "application/json", R"({"id_token":"a.b"})"});
  EXPECT_EQ(Info(svc->VerifyAppleAccessToken(p)), "error: token contains an invalid number of segments");
}

TEST_F(Providers, AzureCodeExchange) {
  auto svc = New();
  ASSERT_TRUE(svc);
  // Does for the Azure profile type what Info() does for the other one.
  auto read = [&] {
    auto r = InContext([&](model::TVCContext& c) { return svc->GetUserInfoFromAzureByCode(c, "az-code"); });
    return r.ok() ? json::Marshal(*r) : "error: " + r.error().Message();
  };
  // In the first token the email claim is a number; it gives an empty address rather than an
  // error. The last case expects just the prefix, since the parser's text follows it.
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {{200, "application/json",
        R"({"access_token":")" +
            Token(R"({"name":"N","given_name":"G","family_name":"F","unique_name":"u@x","email":7})") + R"("})"},
       R"({"email":"","name":"N","family_name":"F","given_name":"G","unique_name":"u@x"})"},
      {{200, "application/json", R"({"token_type":"Bearer"})"}, "error: access token not found"},
      {{500, "text/plain", "boom"}, "error: error response code: 500, status: 500 Internal Server Error"},
      {{200, "application/json", "not json"}, "error: "},
  };
  for (const auto& k : cases) {
    // The configured tenant id is part of the path, so a wrong tenant would miss the scripted
    // reply.
    idp_.Script("/tenant-1/oauth2/v2.0/token", k.reply);
    std::string got = read();
    EXPECT_EQ(got.substr(0, k.want.size()), k.want);
  }
  auto seen = idp_.RequestsTo("/tenant-1/oauth2/v2.0/token").front();
  EXPECT_EQ(seen.body,
            "client_id=az-client&client_secret=az-secret&code=az-code&grant_type=authorization_code&redirect_uri="
            "https%3A%2F%2Fcloud.example%2Fsocial_auth_success&scope=openid");
  // The logged form keeps neither the secret nor the code.
  auto logs = s_.sink->Text();
  // Read after the four exchanges, so the log of the failed ones is covered as well as that of the
  // successful one.
  EXPECT_EQ(logs.find("az-secret"), std::string::npos);
  EXPECT_EQ(logs.find("az-code"), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::service::auth
