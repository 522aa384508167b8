// SAML sign-in against responses signed by xmlsec1 with identity-provider keys made by openssl.
#include "local-tarvocloud/service/auth/saml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "local-tarvocloud/lib/xmldsig/oracle_test.h"
#include "local-tarvocloud/model/identity_fields.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/crypto/hash.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"
#include "testing/clock/fake_clock.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::auth {
namespace {

// The certificates openssl makes are valid from the real now: each test's moment is taken
// after they are made.
core::Time kNow;
// Does not contain "portal.example", the production host New configures, so this base selects the
// test providers.
const std::string kBase = "https://cloud.example";
const std::string kACS = kBase + "/api/v1/users/loginBySAML";

// An offset from the test's moment as RFC 3339 text. It reads kNow when called, so it is of use
// only after SetUp has set kNow.
std::string At(core::Duration d) { return kNow.Add(d).FormatRFC3339(); }

// What a response says. The defaults make one that the first provider's record accepts, so a test
// changes only the field it is about.
struct Shape {
  std::string id = "a1";
  std::string issuer = "https://idp-one.example";
  std::optional<std::string> audience;  // a restriction listing this one audience
  // Evaluated for each new Shape, and so relative to the kNow of the running test.
  std::string not_before = At(-core::Minute), not_after = At(5 * core::Minute);
  bool customer = true;
  // The trailing space is deliberate: the expected results repeat it, which shows that the id is
  // passed on untrimmed.
  std::string customer_id = "Cust-42 ";
};

// A signature template: xmlsec1 fills the empty digest, signature value and certificate elements.
// The reference must be the ID of the assertion that holds the signature, since the
// enveloped-signature transform leaves the signature itself out of the digest.
std::string Sig(const std::string& ref) {
  return "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
         "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
         "<ds:Reference URI=\"#" +
         ref +
         "\"><ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
         "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
         "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature>";
}

// Builds the unsigned response. not_after goes into both the conditions and the subject
// confirmation, so changing it moves both ends together, while not_before appears in the
// conditions only.
std::string Response(const Shape& s) {
  std::string conditions = "<saml:Conditions NotBefore=\"" + s.not_before + "\" NotOnOrAfter=\"" + s.not_after + "\">";
  // Unset and empty differ: unset writes no restriction at all, while an empty string writes a
  // restriction whose audience is blank.
  if (s.audience)
    conditions +=
        "<saml:AudienceRestriction><saml:Audience>" + *s.audience + "</saml:Audience></saml:AudienceRestriction>";
  conditions += "</saml:Conditions>";
  // The name has two values, so a result of "Ann" shows that the first one is taken.
  std::string attrs =
      "<saml:AttributeStatement><saml:Attribute Name=\"name\"><saml:AttributeValue>Ann</saml:AttributeValue>"
      "<saml:AttributeValue>Second</saml:AttributeValue></saml:Attribute>";
  if (s.customer)
    attrs += "<saml:Attribute Name=\"DODE_CUSTOMER_ID\"><saml:AttributeValue>" + s.customer_id +
             "</saml:AttributeValue></saml:Attribute>";
  attrs += "</saml:AttributeStatement>";
  // The signature stands directly after the issuer, where the SAML schema places it.
  std::string assertion = "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" + s.id +
                          "\" Version=\"2.0\" IssueInstant=\"" + At(-core::Minute) + "\"><saml:Issuer>" + s.issuer +
                          "</saml:Issuer>" + Sig(s.id) +
                          "<saml:Subject><saml:NameID>ann</saml:NameID><saml:SubjectConfirmation "
                          "Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\"><saml:SubjectConfirmationData "
                          "NotOnOrAfter=\"" +
                          s.not_after + "\" Recipient=\"" + kACS + "\"/></saml:SubjectConfirmation></saml:Subject>" +
                          conditions + attrs + "</saml:Assertion>";
  // The "r-" prefix keeps the response's ID apart from the assertion's, as an ID may occur only
  // once in a document.
  return "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"r-" + s.id +
         "\" Version=\"2.0\" IssueInstant=\"" + At(-core::Minute) + "\" Destination=\"" + kACS +
         "\"><saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">" + s.issuer +
         "</saml:Issuer><samlp:Status><samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/>"
         "</samlp:Status>" +
         assertion + "</samlp:Response>";
}

// Gives each test its own provider keys, a clock that moves only when set, and helpers that sign
// responses and build authenticators.
class SAML : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE(oracle::Have("xmlsec1") && oracle::Have("openssl"), "xmlsec1 or openssl missing");
    // Three unrelated self-signed pairs. "prod" lets a test list the same issuer under a different
    // certificate.
    for (const char* who : {"one", "two", "prod"}) {
      auto r = dir_.Run(std::string("openssl req -x509 -newkey rsa:2048 -nodes -keyout ") + who + ".key -out " + who +
                        ".pem -days 2 -subj /CN=" + who + " && openssl x509 -in " + who + ".pem -outform DER -out " +
                        who + ".der");
      ASSERT_EQ(r.status, 0) << r.out;
      certs_[who] = crypto::Base64Encode(dir_.Read(std::string(who) + ".der"));
    }
    // Rounds to the next whole second: certificates made at 10:00:07.4 give 10:00:08. That lies
    // after their start of validity, and timestamps without fractions express it exactly.
    kNow = core::Time::Unix(core::Now().Unix() + 1);
    clock_.Set(kNow);
  }
  // The response signed (assertion) by the key of who, base64 as posted.
  std::string Signed(const Shape& s, const std::string& who) {
    dir_.Write("t.xml", Response(s));
    auto r = dir_.Run("xmlsec1 --sign --privkey-pem " + who + ".key," + who +
                      ".pem --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion --node-xpath "
                      "\"//*[local-name()='Assertion']/*[local-name()='Signature']\" --output t.xml t.xml");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(r.status, 0) << r.out;
    return crypto::Base64Encode(dir_.Read("t.xml"));
  }
  std::string Providers(const std::vector<std::pair<std::string, std::string>>& list) {
    std::vector<SAMLIdentityProvider> v;
    // A name without a key pair is passed through as the certificate text itself, which is how
    // tests configure certificates that do not read.
    for (const auto& [issuer, who] : list) v.push_back({issuer, certs_.count(who) ? certs_[who] : who});
    return json::Marshal(v);
  }
  // Builds an authenticator from environment settings, as a start-up would. The production host is
  // fixed, so base alone decides whether test or prod is used.
  core::Result<std::shared_ptr<SAMLAuthenticator>> New(const std::string& base, const std::string& test,
                                                       const std::string& prod,
                                                       std::shared_ptr<redis::Pool> pool = nullptr) {
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                          {"TARVOCLOUD_BASE_PATH", base},
                                                          {"TARVOCLOUD_AUTH_SAML_PRODUCTION_HOST", "portal.example"},
                                                          {"TARVOCLOUD_AUTH_SAML_TEST_PROVIDERS", test},
                                                          {"TARVOCLOUD_AUTH_SAML_PRODUCTION_PROVIDERS", prod},
                                                          {"TARVOCLOUD_AUTH_CUSTOMER_MAIL_DOMAIN", "Mail.Example"}}));
    if (!cfg.ok()) return cfg.error();
    // Kept in the fixture so that a test can start the whole service from the same settings.
    cfg_ = *cfg;
    return SAMLAuthenticator::New(*cfg_, std::move(pool), clock_);
  }
  // Puts any outcome into one comparable string: name, address and customer id on success, status
  // and key for an application error, and the bare message otherwise. A missing customer id shows
  // as "-".
  static std::string Text(const core::Result<model::AuthUserInfo>& r) {
    if (r.ok()) return r->Name + " " + r->Email + " " + r->VSAASCustomerID.value_or("-");
    const auto* e = util::AsAppError(r.error());
    return e ? std::to_string(e->HTTPStatus) + " " + e->ErrorStr : r.error().Message();
  }

  oracle::TempDir dir_;
  std::map<std::string, std::string> certs_;
  // Starts with whatever kNow held before; SetUp sets it to the test's own moment.
  tctest::clock::FakeClock clock_{kNow};
  std::shared_ptr<util::config::Config> cfg_;
};

TEST_F(SAML, TheSecondProviderAcceptsAfterTheFirstFails) {
  auto a = New(kBase, Providers({{"https://idp-one.example", "one"}, {"https://idp-two.example", "two"}}), "");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->ProviderCount(), 2u);
  Shape s;
  // The first record expects the other issuer, so acceptance proves that the loop went on to the
  // second.
  s.issuer = "https://idp-two.example";
  // The first value of "name"; the id exactly as received, at the configured domain.
  EXPECT_EQ(Text((*a)->ProcessSAMLResponse(Signed(s, "two"))), "Ann Cust-42 @Mail.Example Cust-42 ");
  // Signed by the wrong key for its issuer: the last provider's refusal text.
  s.id = "a2";
  // The new ID rules out a replay as the cause. The first record expects another issuer and the
  // second another certificate, so neither accepts.
  std::string got = Text((*a)->ProcessSAMLResponse(Signed(s, "one")));
  EXPECT_TRUE(got.starts_with("403 ")) << got;
  EXPECT_NE(got, "403 errors.user.login.saml.replayed");
  // A post that is no response at all gets the library's refusal.
  for (const std::string& junk : {std::string("not base64!"), crypto::Base64Encode("<x/>"), std::string()}) {
    std::string refused = Text((*a)->ProcessSAMLResponse(junk));
    // The length check asks for some text after "403 ", so a refusal with an empty message would
    // fail here.
    EXPECT_TRUE(refused.starts_with("403 ") && refused.size() > 4) << junk << ": " << refused;
  }
}

TEST_F(SAML, ProductionOrTestProvidersByBasePath) {
  std::string test = Providers({{"https://idp-one.example", "one"}});
  // Same issuer as in the test list but another certificate, so the issuer cannot hide which list
  // was chosen.
  std::string prod = Providers({{"https://idp-one.example", "prod"}});
  Shape s;
  // Contains "portal.example", so the production list applies, and a response signed by "one" does
  // not match its certificate.
  auto in_prod = New("https://portal.example.cloud", test, prod);
  ASSERT_TRUE(in_prod.ok());
  EXPECT_TRUE(Text((*in_prod)->ProcessSAMLResponse(Signed(s, "one"))).starts_with("403 "));
  auto in_test = New(kBase, test, prod);
  ASSERT_TRUE(in_test.ok());
  // The production set answers with its own address: the recipient check is ours.
  EXPECT_EQ(Text((*in_test)->ProcessSAMLResponse(Signed(s, "one"))), "Ann Cust-42 @Mail.Example Cust-42 ");
  // A certificate that does not read stops the start-up.
  for (const std::string& bad :
       {Providers({{"x", "bm90IGEgY2VydA=="}}), Providers({{"x", "%%%"}}), std::string("{not json")})
    EXPECT_FALSE(New(kBase, bad, "").ok()) << bad;
}

TEST_F(SAML, AudienceTimesAttributesAndReplays) {
  auto a = New(kBase, Providers({{"https://idp-one.example", "one"}}), "");
  ASSERT_TRUE(a.ok());
  const std::string ok = "Ann Cust-42 @Mail.Example Cust-42 ";
  struct Case {
    std::string name;
    Shape shape;
    std::string want;
  };
  std::vector<Case> cases;
  // Collects a case. The ID comes from its position ("id-0", "id-1" and so on), because all cases
  // go through one authenticator and a shared ID would be refused as a replay.
  auto add = [&](std::string name, std::function<void(Shape&)> f, std::string want) {
    Shape s;
    s.id = "id-" + std::to_string(cases.size());
    f(s);
    cases.push_back({std::move(name), s, std::move(want)});
  };
  add(
      "no audience restriction", [](Shape&) {}, ok);
  add(
      "our audience", [](Shape& s) { s.audience = kACS; }, ok);
  add(
      "another audience", [](Shape& s) { s.audience = "https://other.example"; },
      "403 errors.user.login.saml.not.in.audience");
  add(
      "an empty audience", [](Shape& s) { s.audience = ""; }, "403 errors.user.login.saml.not.in.audience");
  // The skew is 3 minutes, so an end 2 minutes ago leaves one. As that end lies before now,
  // LatestNotOnOrAfter falls back to now and the assertion is remembered for 3 minutes from here.
  add(
      "expired within the skew", [](Shape& s) { s.not_after = At(-2 * core::Minute); }, ok);
  // The same margin at the other end: a start 2 minutes ahead is within the 3 allowed, and the 4
  // minutes used below are not.
  add(
      "premature within the skew", [](Shape& s) { s.not_before = At(2 * core::Minute); }, ok);
  add(
      "expired beyond the skew", [](Shape& s) { s.not_after = At(-4 * core::Minute); }, "403 ");
  add(
      "premature beyond the skew", [](Shape& s) { s.not_before = At(4 * core::Minute); }, "403 ");
  add(
      "no customer id", [](Shape& s) { s.customer = false; }, "403 errors.user.login.saml.attribute.missing");
  for (const auto& k : cases) {
    std::string got = Text((*a)->ProcessSAMLResponse(Signed(k.shape, "one")));
    // A prefix match, because time refusals carry the library's own wording after "403 ".
    EXPECT_TRUE(got.starts_with(k.want)) << k.name << ": " << got;
    if (k.want == "403 ") {
      // A bare "403 " would also match a replay refusal, so that one is ruled out separately.
      EXPECT_NE(got, "403 errors.user.login.saml.replayed") << k.name;
    }
  }
  // The same assertion a second time is refused, within or after its validity.
  Shape s;
  s.id = "once";
  // Signed once and posted twice, so both attempts carry identical bytes.
  std::string posted = Signed(s, "one");
  EXPECT_EQ(Text((*a)->ProcessSAMLResponse(posted)), ok);
  EXPECT_EQ(Text((*a)->ProcessSAMLResponse(posted)), "403 errors.user.login.saml.replayed");
}

TEST_F(SAML, ReplaysAreKeptInRedis) {
  std::string addr = tctest::require::Env("TC_REDIS_ADDR");
  TC_REQUIRE(!addr.empty(), "TC_REDIS_ADDR not set");
  redis::Options o;
  o.addr = addr;
  auto pool = redis::NewPool(o);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  // Process id and time keep parallel or repeated runs on one Redis server from meeting each
  // other's keys.
  std::string id = "redis-" + std::to_string(getpid()) + "-" + std::to_string(kNow.UnixNano() % 100000);
  // Clears a leftover entry. The key must be spelled as ProcessSAMLResponse builds it: prefix,
  // issuer, then assertion ID.
  ASSERT_TRUE((*pool)->Do({"DEL", "samlAssertion:https://idp-one.example:" + id}).ok());
  auto a = New(kBase, Providers({{"https://idp-one.example", "one"}}), "", *pool);
  ASSERT_TRUE(a.ok());
  Shape s;
  s.id = id;
  std::string posted = Signed(s, "one");
  EXPECT_EQ(Text((*a)->ProcessSAMLResponse(posted)), "Ann Cust-42 @Mail.Example Cust-42 ");
  // Another instance of the back end sees the same use.
  auto b = New(kBase, Providers({{"https://idp-one.example", "one"}}), "", *pool);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Text((*b)->ProcessSAMLResponse(posted)), "403 errors.user.login.saml.replayed");
  // The fake clock stands still, so the expiry sent is exactly 480000 ms. Redis counts it down in
  // real time, and the bounds leave the test a minute to get here.
  auto ttl = redis::Int((*pool)->Do({"PTTL", "samlAssertion:https://idp-one.example:" + id}));
  ASSERT_TRUE(ttl.ok());
  // Until the latest NotOnOrAfter (5 min) plus the 3-minute skew, on the test clock.
  EXPECT_GT(*ttl, 7 * 60 * 1000);
  EXPECT_LE(*ttl, 8 * 60 * 1000);
}

// Stands in for the authenticator: it records what it was handed and returns a fixed customer, so
// the test sees just what the service passes on.
class FixedProcessor : public SAMLProcessor {
 public:
  std::string seen;
  core::Result<model::AuthUserInfo> ProcessSAMLResponse(const std::string& encoded) override {
    seen = encoded;
    return CustomerInfo("7", "x");
  }
};

TEST_F(SAML, TheServiceHandsThePostedFieldOverAndABadProviderStopsItsStart) {
  // Called for its side effect as well: it fills cfg_, from which the service is started next.
  ASSERT_TRUE(New(kBase, Providers({{"https://idp-one.example", "one"}}), "").ok());
  auto svc = Service::New(*cfg_, clock_);
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  // Kept so that the same response can be posted again after the processor has been swapped and
  // put back.
  model::SAMLLoginParams p{Signed(Shape{}, "one")};
  auto r = (*svc)->GetUserInfoBySAML(p);
  EXPECT_EQ(Text(r), "Ann Cust-42 @Mail.Example Cust-42 ");
  auto fixed = std::make_shared<FixedProcessor>();
  // Returns a function that puts the earlier processor back.
  auto restore = (*svc)->ReplaceSAMLProcessor(fixed);
  EXPECT_EQ(Text((*svc)->GetUserInfoBySAML({"posted"})), "7 7@x 7");
  EXPECT_EQ(fixed->seen, "posted");
  restore();
  // A replay refusal shows that the original authenticator is back with its memory, and not a new
  // one that would accept the response.
  EXPECT_EQ(Text((*svc)->GetUserInfoBySAML(p)), "403 errors.user.login.saml.replayed");
  EXPECT_EQ(Text((*svc)->GetUserInfoByCustomerID("Id 9")), "Id 9 Id 9@Mail.Example Id 9");

  // The settings themselves read without error; the bad certificate shows only when the service
  // builds its provider records.
  auto cfg = util::config::ReadConfig(
      ::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                        {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                        {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                        {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                        {"TARVOCLOUD_AUTH_SAML_TEST_PROVIDERS", Providers({{"x", "bm90IGEgY2VydA=="}})}}));
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(Service::New(**cfg, clock_).ok());
}

TEST(CustomerInfo, TheIdAtTheMailDomainUnchanged) {
  auto info = CustomerInfo(" Ab-1", "Mail.Example");
  // Compares the complete JSON, so a field that CustomerInfo began to fill would show up. Only
  // name, address and customer id are set, and the leading space survives in all three.
  EXPECT_EQ(json::Marshal(info), R"({"id":null,"email":" Ab-1@Mail.Example","LocalUserInfo":null,"name":" Ab-1",)"
                                 R"("gender":"","locale":"","VkID":null,"FacebookID":null,"VSAASCustomerID":" Ab-1",)"
                                 R"("AppleID":null})");
}

}  // namespace
}  // namespace local_tarvocloud::service::auth
