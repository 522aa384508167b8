// An on-site server connects to a domain, keeps it working and leaves it again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/tvn/testing/onsite.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/url/url.h"

namespace local_tarvocloud::handler::tvn {
namespace {

using cloud::testing::Headers;
using cloud::testing::MessageKey;
using cloud::testing::Reply;
namespace onsite = testing;

class Connection : public cloud::testing::WebTest {
 protected:
  cloud::testing::EngineOptions WebOptions() override {
    cloud::testing::EngineOptions o;
    o.env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "10000"},
             {"TARVOCLOUD_RATE_LIMIT_BURST", "100000"},
             {"TARVOCLOUD_TVR_CONNECTION_HOST", "tunnel.example:443"}};
    return o;
  }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    if (HasFatalFailure()) return;
    std::random_device rd;
    int64_t start = 1'000'000 + static_cast<int64_t>(rd() % 1'000'000'000u) * 1000;
    ASSERT_FALSE(E().DB().Exec("SELECT setval('domain_id_seq', $1)", start).error());
  }
  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) { return E().Services().DoInNewContext(fn); }
  std::string AddCode(const model::User& u) {
    std::string code;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      code = TC_TRY(c.Services().UserService()->GetOrGenerateDomainAddToken(c, u));
      return nullptr;
    }));
    return code;
  }
  std::string ConnectBody(const std::string& code, const std::string& public_a, const std::string& name) {
    json::Value v;
    v["userToken"] = json::Value(code);
    v["publicA"] = json::Value(public_a);
    v["name"] = json::Value(name);
    return json::Marshal(v);
  }
  Reply SignedDo(int64_t id, const std::string& secret, const std::string& method, const std::string& target,
                 const std::string& body = "") {
    return Raw(method, target, body, onsite::Signed(id, secret, body, target));
  }
};

TEST_F(Connection, OnSiteServerJourney) {
  model::User alice = E().CreateUser();
  std::string code = AddCode(alice);
  ASSERT_FALSE(code.empty());

  // The key agreement; the reply is signed together with the target it answered.
  onsite::KeyAgreement dh;
  ASSERT_FALSE(dh.PublicA().empty());
  const std::string target = "/tvn/api/v2/domains?client=vms-7";
  Reply connected = Raw("POST", target, ConnectBody(code, dh.PublicA(), "Site A"));
  ASSERT_EQ(connected.status, 201) << connected.body;
  EXPECT_EQ(connected.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(connected.body.rfind(R"({"result":"Ok","statusCode":201,"resultObject":{"id":)", 0), 0u) << connected.body;
  std::string sign = connected.header.Get("X-TarvoCloud-Sign");
  const char* key_file = std::getenv("TARVOCLOUD_DSA_KEY_FILE");
  ASSERT_NE(key_file, nullptr);
  EXPECT_TRUE(onsite::VerifyDSAWithOpenSSL(key_file, connected.body + target, sign));
  EXPECT_FALSE(onsite::VerifyDSAWithOpenSSL(key_file, connected.body + "/tvn/api/v2/domains", sign));
  json::Value info = connected.JSON()["resultObject"];
  int64_t id = info["id"].AsInt();
  std::string secret = dh.Secret(info["publicB"].AsString());
  ASSERT_FALSE(secret.empty());

  // Alice sees her new domain, offline while no tunnel carries it.
  Reply listed = E().Do("GET", "/domains", "", Auth(alice));
  ASSERT_EQ(listed.status, 200) << listed.body;
  json::Value lv = listed.JSON();
  ASSERT_EQ(lv["domains"].size(), 1u) << listed.body;
  json::Value listed_domain = *lv["domains"].MutableArray()[0].Find("domain");
  EXPECT_EQ(listed_domain["domainId"].AsInt(), id);
  EXPECT_EQ(listed_domain["status"].AsString(), "offline");

  // The code is used up.
  onsite::KeyAgreement again;
  Reply reused = Raw("POST", "/tvn/api/v2/domains", ConnectBody(code, again.PublicA(), "Site B"));
  EXPECT_EQ(reused.status, 400) << reused.body;
  EXPECT_EQ(MessageKey(reused), "token.already.used");

  // The agreed secret signs; the token it fetches works and one character off does not.
  Reply tokened = SignedDo(id, secret, "GET", "/tvn/api/v2/authToken");
  ASSERT_EQ(tokened.status, 200) << tokened.body;
  std::string token = tokened.JSON()["resultObject"]["authToken"].AsString();
  std::string off = token;
  off.back() = off.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Raw("GET", "/tvn/api/v2/roles", "", {{"Authorization", "Bearer " + off}}).status, 403);
  Headers auth{{"Authorization", "Bearer " + token}};

  // Its roles: the owner's "admin".
  Reply roles = Raw("GET", "/tvn/api/v2/roles", "", auth);
  ASSERT_EQ(roles.status, 200) << roles.body;
  json::Value rv = roles.JSON();
  EXPECT_EQ(rv["result"].AsString(), "Ok");
  ASSERT_EQ(rv["resultObject"].size(), 1u) << roles.body;
  EXPECT_EQ(rv["resultObject"].MutableArray()[0]["name"].AsString(), "admin");
  EXPECT_EQ(rv["resultObject"].MutableArray()[0]["domainId"].AsInt(), id);
  Reply assignments = Raw("GET", "/tvn/api/v2/userRoles", "", auth);
  ASSERT_EQ(assignments.status, 200) << assignments.body;
  ASSERT_EQ(assignments.JSON()["resultObject"].size(), 1u) << assignments.body;
  EXPECT_EQ(assignments.JSON()["resultObject"].MutableArray()[0]["userId"].AsInt(), alice.ID);
  EXPECT_EQ(assignments.JSON()["resultObject"].MutableArray()[0]["roleName"].AsString(), "admin");

  // A status report; "nodes" never comes back.
  Reply status =
      Raw("POST", "/tvn/api/v2/syncDomainStatus",
          R"({"security":{"version":"20240101T000000"},"nodes":[{"id":1,"name":"node-1","status":"online"}]})", auth);
  ASSERT_EQ(status.status, 200) << status.body;
  json::Value sv = status.JSON()["resultObject"];
  EXPECT_EQ(sv.Find("nodes"), nullptr) << status.body;
  ASSERT_NE(sv.Find("backup"), nullptr) << status.body;
  EXPECT_TRUE(sv["backup"].IsArray()) << status.body;

  // Its agent asks where the tunnel is, with the same token.
  Reply tvr = E().Do("POST", "/tvrConn",
                     R"({"area":"external","tvrAgent":{"branchName":"b","buildNumber":"1","planKey":"p",)"
                     R"("revisionNumber":"r"},"version":"1"})",
                     auth);
  ASSERT_EQ(tvr.status, 200) << tvr.body;
  EXPECT_EQ(tvr.JSON()["connAddr"].AsString(), "tunnel.example:443") << tvr.body;

  // Tunnel nonces: only the newest counts, and each is consumed by its first check.
  auto nonce = [&] {
    Reply r = Raw("POST", "/tvn/api/v2/tvrNonce", "", auth);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON()["resultObject"]["nonce"].AsString();
  };
  std::string first = nonce(), second = nonce();
  EXPECT_EQ(second.size(), 32u);
  auto check = [&](const std::string& n) {
    model::TVRValidationResult out;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      model::Domain d = TC_TRY(c.Services().DomainService()->FindByIDEnsureExist(c, id));
      out = TC_TRY(c.Services().DomainService()->ValidateConnectTvrDomainHMACTokenNotTx(
          c, d, onsite::SignV2(secret, "", std::to_string(id) + n)));
      return nullptr;
    }));
    return out.AuthError;
  };
  EXPECT_EQ(check(first), "invalid sign, signature not match");
  std::string fresh = nonce();
  EXPECT_EQ(check(fresh), "");
  EXPECT_EQ(check(fresh), "invalid sign, nonce not found");

  // The token connection: an RSA key pair and a token, named as asked.
  std::string code2 = AddCode(alice);
  Reply jwt = Raw("POST", "/tvn/api/v2/domainsJwt", R"({"userToken":")" + code2 + R"(","name":"Default"})");
  ASSERT_EQ(jwt.status, 201) << jwt.body;
  json::Value jv = jwt.JSON();
  EXPECT_EQ(jv["statusCode"].AsInt(), 201);
  EXPECT_EQ(jv["resultObject"]["userId"].AsInt(), alice.ID);
  EXPECT_EQ(jv["resultObject"]["publicKey"].AsString().rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u) << jwt.body;
  int64_t jwt_id = jv["resultObject"]["id"].AsInt();
  std::string name;
  ASSERT_FALSE(E().DB().QueryRow("SELECT name FROM domain WHERE id = $1", jwt_id).Scan(name));
  EXPECT_EQ(name, "Default");
  Headers jwt_auth{{"Authorization", "Bearer " + jv["resultObject"]["authToken"].AsString()}};
  EXPECT_EQ(Raw("GET", "/tvn/api/v2/roles", "", jwt_auth).status, 200);

  // The server removes its domain; its token no longer opens anything.
  Reply removed = Raw("DELETE", "/tvn/api/v2/domains", "", auth);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.JSON()["resultObject"].AsString(), "Ok");
  Reply refused = Raw("GET", "/tvn/api/v2/roles", "", auth);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(MessageKey(refused), "active domain " + std::to_string(id) + " not found by id from claims");
  EXPECT_EQ(Raw("GET", "/tvn/api/v2/roles", "", jwt_auth).status, 200);
}

TEST_F(Connection, RefusedConnectionsLeaveTheCodeUnused) {
  model::User u = E().CreateUser();
  std::string code = AddCode(u);
  onsite::KeyAgreement dh;
  struct Case {
    std::string name, body;
    std::string key_prefix;
  };
  const Case cases[] = {
      {"A not base64", ConnectBody(code, "%%%%", "Site"), "illegal base64"},
      {"no name", R"({"userToken":")" + code + R"(","publicA":")" + dh.PublicA() + R"("})", "Key: "},
      {"not JSON", "{", ""},
      {"unknown code", ConnectBody("no-such-code", dh.PublicA(), "Site"), "not.found.user.token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Raw("POST", "/tvn/api/v2/domains", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(MessageKey(r).rfind(c.key_prefix, 0), 0u) << r.body;
    EXPECT_EQ(r.header.Get("X-TarvoCloud-Sign"), "");
  }
  Reply ok = Raw("POST", "/tvn/api/v2/domains", ConnectBody(code, dh.PublicA(), "Site"));
  EXPECT_EQ(ok.status, 201) << ok.body;
}

TEST_F(Connection, DevicesAndMail) {
  model::User u = E().CreateUser();
  model::Domain d = E().CreateDomain(u);
  Headers auth{{"Authorization", E().DomainToken(d)}};
  struct Case {
    std::string name, body;
    int status;
    std::string key;
  };
  const Case cases[] = {
      {"unknown os", R"({"os":"Symbian","deviceId":"t1","serverId":3})", 400, "unknown.os"},
      {"no device id", R"({"os":"iOS","serverId":3})", 400, "both.deviceToken.and.deviceId.must.not.be.empty"},
      {"no server id", R"({"os":"iOS","deviceId":"t1"})", 400, "serverId or usp must be provided"},
      {"stored", R"({"os":"Android","deviceId":"t1","usp":"srv-9","locale":"ru"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Raw("POST", "/tvn/api/v2/deviceTokens", c.body, auth);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key);
    }
    if (c.status == 200) {
      json::Value dev = r.JSON()["resultObject"];
      EXPECT_EQ(dev["DeviceType"].AsString(), "android_gcm") << r.body;
      EXPECT_EQ(dev["DeviceToken"].AsString(), "t1");
      EXPECT_EQ(dev["DomainID"].AsInt(), d.ID);
      EXPECT_EQ(dev["Locale"].AsString(), "ru");
      EXPECT_EQ(dev["MobileAppServerID"].AsString(), "srv-9");
      EXPECT_TRUE(dev["DeleteTime"].IsNull());
    }
  }
  Reply gone = Raw("DELETE", "/tvn/api/v2/deviceTokens/t1", "", auth);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"result":"Ok","statusCode":200})");
  int64_t left = -1;
  ASSERT_FALSE(E().DB()
                   .QueryRow("SELECT count(*) FROM user_device WHERE domain_id = $1 AND delete_time IS NULL", d.ID)
                   .Scan(left));
  EXPECT_EQ(left, 0);

  // Mail needs somebody to send to.
  std::string secret = SetDomainSecret(d);
  std::string path = "/domain/" + std::to_string(d.ID) + "/simpleSendmail?";
  for (const std::string& addresses :
       {std::string(), std::string("[]"), std::string(R"([{"email":""}])"), std::string("nonsense")}) {
    SCOPED_TRACE(addresses);
    std::vector<std::pair<std::string, std::string>> form{{"subj", "Hello"}, {"body", "text"}};
    if (!addresses.empty()) form.emplace_back("addresses", addresses);
    Reply r = Raw("POST", path + onsite::FormSignedQuery(secret, form), "",
                  {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(MessageKey(r), "addresses.Post param not found");
  }
  // A mail to somebody goes to the mail service with the exported files as links.
  class Mails : public model::testsupport::EmailServiceStub {
   public:
    core::Result<std::vector<model::Email>> SendDomainEmail(model::DBContext&, int64_t domain_id,
                                                            const std::string& subject, const std::string& text,
                                                            const std::vector<std::string>& recipients,
                                                            const std::vector<model::Attachment>& attachments,
                                                            long long) override {
      std::string line = core::Sprintf("%d %s %s", domain_id, subject, text);
      for (const auto& r : recipients) line += " to:" + r;
      for (const auto& a : attachments) line += " link:" + a.DownloadURL;
      sent.push_back(line);
      return std::vector<model::Email>{};
    }
    std::vector<std::string> sent;
  };
  auto mails = std::make_shared<Mails>();
  auto undo = E().Replace(&model::ServiceSlots::EmailService, std::shared_ptr<model::EmailService>(mails));
  std::vector<std::pair<std::string, std::string>> form{{"subj", "Hello"},
                                                        {"body", "text"},
                                                        {"addresses", R"([{"email":""},{"Email":"a@example.com"}])"},
                                                        {"attachments", "[12345]"}};
  Reply sent = Raw("POST", path + onsite::FormSignedQuery(secret, form), "",
                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  undo();
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"result":"Ok","resultObject":"ok","messageKey":"","statusCode":200})");
  EXPECT_EQ(sent.header.Get("X-Request-Id"), "");
  // An id that names no exported file of the domain adds no link.
  EXPECT_EQ(mails->sent, std::vector<std::string>{std::to_string(d.ID) + " Hello text to:a@example.com"});

  Reply unsigned_mail = Raw("POST", path + "subj=x", "", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(unsigned_mail.status, 400);
  EXPECT_EQ(unsigned_mail.body, "");
}

TEST_F(Connection, BrowserDrop) {
  model::User owner = E().CreateUser();
  model::User stranger = E().CreateUser();
  model::Domain d = E().CreateDomain(owner);
  std::string path = "/domain/" + std::to_string(d.ID) + "/drop";
  Reply not_admin = Raw("GET", path, "", Auth(stranger));
  EXPECT_EQ(not_admin.status, 403) << not_admin.body;
  EXPECT_EQ(MessageKey(not_admin), "not.admin.of.domain");
  // The id comes from the path: a token in the query does not spoil it.
  Reply dropped = Raw("GET", path + "?authToken=" + E().AccessToken(owner, "", false), "");
  EXPECT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_EQ(dropped.JSON()["resultObject"].AsString(), "Ok");
  EXPECT_EQ(dropped.header.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(dropped.header.Get("Expires"), "0");
  Reply again = Raw("GET", path, "", Auth(owner));
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(MessageKey(again), "domain.not.found");

  // Another domain named in the query or the body is not the one dropped.
  model::Domain named = E().CreateDomain(owner);
  model::Domain kept = E().CreateDomain(owner);
  const std::string other = std::to_string(kept.ID);
  Reply only_path = Raw("GET",
                        "/domain/" + std::to_string(named.ID) + "/drop?domainId=" + other + "&id=" + other +
                            "&domainPath=/" + other + "/drop",
                        R"({"domainId":)" + other + "}", Auth(owner));
  EXPECT_EQ(only_path.status, 200) << only_path.body;
  int64_t live = -1;
  ASSERT_FALSE(
      E().DB().QueryRow("SELECT count(*) FROM domain WHERE id = $1 AND history_time IS NULL", kept.ID).Scan(live));
  EXPECT_EQ(live, 1) << "the domain of the query stays";
  EXPECT_EQ(MessageKey(Raw("GET", "/domain/" + std::to_string(named.ID) + "/drop", "", Auth(owner))),
            "domain.not.found");
}

TEST_F(Connection, BrowserAddInTwoSteps) {
  model::User u = E().CreateUser();
  onsite::KeyAgreement dh;
  std::string query = "domainName=Shop&uuid=req-42&A=" + url::QueryEscape(dh.PublicA());
  Reply first = Raw("GET", "/domain/add?" + query, "", Auth(u));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "msg.add.domain.old.info.received.wait.approve");
  Reply bad_a = Raw("GET", "/domain/add?domainName=Shop&uuid=req-43&A=%25%25", "", Auth(u));
  EXPECT_EQ(bad_a.status, 400);
  EXPECT_EQ(bad_a.body.rfind("Unable to decode pubKeyA, err: ", 0), 0u) << bad_a.body;
  Reply no_uuid = Raw("GET", "/domain/add?domainName=Shop", "", Auth(u));
  EXPECT_EQ(no_uuid.status, 400);
  EXPECT_EQ(no_uuid.body.rfind("Unable to read form, err: ", 0), 0u) << no_uuid.body;

  Reply second = Raw("GET", "/domain/add/req-42", "");
  ASSERT_EQ(second.status, 200) << second.body;
  // "<B>;<id>;<DSA signature of '<B>;<id>'>"
  auto cut = second.body.rfind(';');
  ASSERT_NE(cut, std::string::npos);
  std::string text = second.body.substr(0, cut);
  const char* key_file = std::getenv("TARVOCLOUD_DSA_KEY_FILE");
  ASSERT_NE(key_file, nullptr);
  EXPECT_TRUE(onsite::VerifyDSAWithOpenSSL(key_file, text, second.body.substr(cut + 1))) << second.body;
  auto mid = text.find(';');
  ASSERT_NE(mid, std::string::npos);
  int64_t id = std::stoll(text.substr(mid + 1));
  std::string secret = dh.Secret(text.substr(0, mid));
  EXPECT_EQ(SignedDo(id, secret, "GET", "/tvn/api/v2/authToken").status, 200);
  // Used once.
  Reply reused = Raw("GET", "/domain/add/req-42", "");
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(MessageKey(reused).rfind("request not found by uuid, err: ", 0), 0u) << reused.body;
}

}  // namespace
}  // namespace local_tarvocloud::handler::tvn
