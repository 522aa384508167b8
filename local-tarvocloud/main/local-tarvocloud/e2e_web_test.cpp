// The web API of the built program from outside: clients through the front web server, the
// on-site server as a test client with its own half of the key agreement, mail read back
// from the mail sink. One program serves every journey of this file; each journey makes
// its own accounts, so they do not depend on each other's order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/tvn/testing/onsite.h"
#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/lib/xmldsig/oracle_test.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/lpr/lpr_internal.h"
#include "local-tarvocloud/util/excel.h"
#include "platform/crypto/hash.h"
#include "platform/db/db.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "testing/cloudsite/site.h"
#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"

namespace {

using tctest::cloudsite::At;
using tctest::cloudsite::Bearer;
using tctest::cloudsite::Headers;
using tctest::cloudsite::Key;
using tctest::cloudsite::Num;
using tctest::cloudsite::Obj;
using tctest::cloudsite::Reply;
using tctest::cloudsite::Result;
using tctest::cloudsite::Site;
using tctest::cloudsite::Str;
namespace onsite = local_tarvocloud::handler::tvn::testing;

// The first element of an array; null for anything else.
json::Value First(const json::Value& v) {
  return v.IsArray() && !v.AsArray().empty() ? v.AsArray().front() : json::Value();
}
// The string values of key in each element of an array.
std::vector<std::string> Strings(const json::Value& array, const std::string& key) {
  std::vector<std::string> out;
  if (array.IsArray())
    for (const auto& e : array.AsArray()) out.push_back(Str(e, key));
  return out;
}
// A black photograph of the format, made by the image tool.
std::string Image(const std::string& format) {
  std::string path = "/tmp/web-face-" + core::NewUUID().substr(0, 8) + "." + format;
  if (std::system(("/usr/bin/vips black " + path + " 48 48 >/dev/null 2>&1").c_str()) != 0) return "";
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  std::remove(path.c_str());
  return bytes;
}

// The cap of raw bodies the program runs with: above the object store's smallest part.
constexpr int64_t kRawCap = 8 << 20;

class Web : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSite({}); }
  // The program with the suite's settings and more; one program at a time serves port 8000.
  static void StartSite(const std::map<std::string, std::string>& more) {
    std::map<std::string, std::string> env = {{"TARVOCLOUD_EMAIL_TEMPLATE_EN_EMAIL_CONFIRM", "en/confirm.html"},
                                              {"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
                                              {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"},
                                              {"TARVOCLOUD_MAX_UPLOAD_BODY_SIZE", Num(kRawCap)},
                                              {"TARVOCLOUD_EMAIL_MAILJET_HOOK_USER", "hook"},
                                              {"TARVOCLOUD_EMAIL_MAILJET_HOOK_PASSWORD", "s3cret"}};
    for (const auto& [k, v] : more) env[k] = v;
    auto s = Site::Start({.program = TC_PROGRAM,
                          .nginx_dir = TC_NGINX_DIR,
                          .uploader = tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader"),
                          .env = env,
                          .templates = {{"en/confirm.html", "<p><a href=\"{{.ConfirmLink}}\">Confirm</a></p>"}}});
    delete start_error_;
    start_error_ = nullptr;
    if (s.ok())
      site_ = std::move(*s).release();
    else
      start_error_ = new std::string(s.error().Message());
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    for (const char* server : {"TC_PG_URL", "TC_REDIS_ADDR", "TC_NATS_URL", "TC_STAN_CLUSTER", "TC_S3_ENDPOINT"})
      TC_REQUIRE(!tctest::require::Env(server).empty(), std::string(server) + " not set");
    ASSERT_NE(site_, nullptr) << (start_error_ ? *start_error_ : "");
  }
  Site& S() { return *site_; }

  // Requests of web clients: below "/api/v1", through the front web server.
  Reply Api(const std::string& method, const std::string& path, const std::string& body = "", const Headers& h = {}) {
    return S().Front(method, "/api/v1" + path, body, h);
  }

  struct Account {
    int64_t id = 0;
    std::string email, password, access, refresh;
  };
  // Signs up by mail and confirms with the mailed link; the confirmation's tokens kept.
  Account SignUp(const std::string& name) {
    Account a{.email = name + "-" + core::NewUUID().substr(0, 8) + "@web.test", .password = "Abcdef-12345"};
    Reply s = Api("POST", "/users", Obj({{"email", a.email}, {"password", a.password}, {"clientId", "web"}}));
    EXPECT_EQ(s.status, 201) << s.body;
    EXPECT_EQ(s.body, R"({"result":"Ok","statusCode":201,"resultObject":"confirm.email.required"})");
    auto mails = S().MailsTo(a.email);
    if (mails.empty()) {
      ADD_FAILURE() << "no mail to " << a.email << "\n" << Errors();
      return a;
    }
    std::string token = tctest::cloudsite::WordAfter(mails.back().data, "emailConfirmation?token=");
    EXPECT_FALSE(token.empty()) << mails.back().data;
    Reply c = Api("POST", "/users/emailConfirmation", Obj({{"confirmToken", token}, {"clientId", "web"}}));
    EXPECT_EQ(c.status, 200) << c.body;
    a.access = Str(Result(c), "accessToken");
    a.refresh = Str(Result(c), "refreshToken");
    Reply who = Api("POST", "/auth/introspect", Obj({{"token", a.access}}));
    EXPECT_EQ(who.status, 200) << who.body;
    const json::Value uid = At(Result(who), "UserID");
    a.id = uid.IsNumber() ? uid.AsInt() : 0;
    return a;
  }
  std::string AddCode(const Account& a) {
    Reply r = Api("POST", "/domainAddTokens", "", Bearer(a.access));
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(Result(r), "token");
  }

  // An on-site server connected by the key agreement: its domain, secret and token.
  struct OnSite {
    int64_t id = 0;
    std::string secret, token;
  };
  OnSite Connect(const Account& owner, const std::string& name) {
    OnSite o;
    onsite::KeyAgreement dh;
    const std::string target = "/tvn/api/v2/domains?client=vms-" + name;
    Reply r =
        S().Front("POST", target, Obj({{"userToken", AddCode(owner)}, {"publicA", dh.PublicA()}, {"name", name}}));
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_TRUE(onsite::VerifyDSAWithOpenSSL(S().DSAKeyFile(), r.body + target, r.header.Get("X-TarvoCloud-Sign")));
    json::Value info = Result(r);
    o.id = At(info, "id").IsNumber() ? At(info, "id").AsInt() : 0;
    o.secret = dh.Secret(Str(info, "publicB"));
    Reply t = Signed(o, "GET", "/tvn/api/v2/authToken");
    EXPECT_EQ(t.status, 200) << t.body;
    o.token = Str(Result(t), "authToken");
    return o;
  }
  Reply Signed(const OnSite& o, const std::string& method, const std::string& target, const std::string& body = "") {
    Headers h = onsite::Signed(o.id, o.secret, body, target);
    if (!body.empty()) h["Content-Type"] = "application/octet-stream";
    return S().Front(method, target, body, h);
  }
  // A start-up administrator gives the domain room for stored files.
  void GiveQuota(int64_t domain) {
    Reply r = S().Front("PATCH", "/api/v3/tvc-backend/domains/" + Num(domain) + "/quota", R"({"mmSize":1073741824})",
                        Bearer(AdminToken()));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The access token of a start-up administrator.
  std::string AdminToken(const std::string& login = "admin1") {
    const std::string setting = login == "admin1" ? "TARVOCLOUD_ADMIN1_PASSWORD" : "TARVOCLOUD_ADMIN2_PASSWORD";
    Reply r = Api("POST", "/users/login", Obj({{"email", login}, {"password", S().Setting(setting)}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(Result(r), "accessToken");
  }

  // The program's logged refusals, for failures to explain.
  std::string Errors() {
    std::string log = S().Log(), out;
    for (size_t at = log.find("\"logTag\":\"httpError\""); at != std::string::npos;
         at = log.find("\"logTag\":\"httpError\"", at + 1)) {
      size_t start = log.rfind('\n', at);
      out = log.substr(start == std::string::npos ? 0 : start, 400);
    }
    return out;
  }
  // The last complaint of the front web server, for failures it caused.
  std::string NginxErrors() {
    std::string log = S().Log();
    size_t at = log.rfind("[crit]") != std::string::npos ? log.rfind("[crit]") : log.rfind("[error]");
    return at == std::string::npos ? "" : log.substr(at, 600);
  }
  static Site* site_;
  static std::string* start_error_;
};
Site* Web::site_ = nullptr;
std::string* Web::start_error_ = nullptr;

// Alice signs up, confirms from the mail, signs in, is introspected, reads her record and no
// other, has no domains; renews her tokens and closes her sessions; the backend API signs her
// in as well.
TEST_F(Web, Accounts) {
  // The mail is queued for the worker; a recording subscriber sees it too.
  auto queued = local_tarvocloud::handler::v3::testing::Recorder::Subscribe("cloud.notification.email");
  ASSERT_NE(queued, nullptr);
  Account alice = SignUp("alice");
  EXPECT_EQ(queued
                ->WaitFor([&](const std::string& m) {
                  return m.find(alice.email) != std::string::npos &&
                         m.find("emailConfirmation?token=") != std::string::npos;
                })
                .size(),
            1u);
  ASSERT_GT(alice.id, 0);
  ASSERT_FALSE(alice.access.empty());
  Account bob = SignUp("bob");

  // Signed in twice from one client: the second answer warns.
  auto login = [&](const std::string& password, const std::string& client) {
    return Api("POST", "/users/login", Obj({{"email", alice.email}, {"password", password}, {"clientId", client}}));
  };
  Reply first = login(alice.password, "phone-1");
  ASSERT_EQ(first.status, 200) << first.body;
  Reply again = login(alice.password, "phone-1");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Str(Result(again), "warning"), "suspicious.activity.detected") << again.body;
  Reply wrong = login("Wrong-pass-1", "phone-2");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_EQ(Key(wrong), "error.wrong.password");
  // The second sign-in of the client took the first one's place; its tokens are the live ones.
  std::string access = Str(Result(again), "accessToken"), refresh = Str(Result(again), "refreshToken");

  Reply who = Api("POST", "/auth/introspect", Obj({{"token", access}}));
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_TRUE(At(Result(who), "active").AsBool()) << who.body;
  EXPECT_EQ(At(Result(who), "UserID").AsInt(), alice.id);

  Reply me = Api("GET", "/users/" + Num(alice.id), "", Bearer(access));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Str(Result(me), "email"), alice.email);
  EXPECT_EQ(Result(me).Find("password"), nullptr) << me.body;
  EXPECT_EQ(Api("GET", "/users/" + Num(bob.id), "", Bearer(access)).status, 403);
  EXPECT_EQ(Api("GET", "/users/" + Num(alice.id)).status, 401);

  Reply domains = Api("GET", "/domains", "", Bearer(access));
  ASSERT_EQ(domains.status, 200) << domains.body;
  EXPECT_EQ(At(domains.JSON(), "totalCount").AsInt(), 0) << domains.body;

  // A refresh token renews once; the old one is then spent.
  Reply renewed = Api("POST", "/auth/tokens", "", Bearer(refresh));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  std::string access2 = Str(Result(renewed), "accessToken");
  ASSERT_FALSE(access2.empty());
  EXPECT_EQ(Api("POST", "/auth/tokens", "", Bearer(refresh)).status, 401);

  // Closing the sessions ends every one of them, the closing one included.
  Reply sessions = Api("GET", "/users/" + Num(alice.id) + "/sessions", "", Bearer(access2));
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_GE(At(sessions.JSON(), "totalCount").AsInt(), 2) << sessions.body;
  Reply closed = Api("DELETE", "/users/" + Num(alice.id) + "/sessions", "", Bearer(access2));
  ASSERT_EQ(closed.status, 200) << closed.body;
  for (const std::string& t : {access, access2, alice.access})
    EXPECT_EQ(Api("GET", "/users/" + Num(alice.id) + "/sessions", "", Bearer(t)).status, 401);
  EXPECT_EQ(Api("POST", "/auth/tokens", "", Bearer(Str(Result(renewed), "refreshToken"))).status, 401);

  // The backend API knows the same account and password.
  Reply v3 = S().Front("POST", "/api/v3/tvc-backend/users/login",
                       Obj({{"email", alice.email}, {"password", alice.password}, {"clientID", "web"}}));
  ASSERT_EQ(v3.status, 200) << v3.body;
  EXPECT_FALSE(Str(v3.JSON(), "accessToken").empty()) << v3.body;
  Reply v3wrong = S().Front("POST", "/api/v3/tvc-backend/users/login",
                            Obj({{"email", alice.email}, {"password", "Wrong-pass-1"}, {"clientID", "web"}}));
  EXPECT_EQ(v3wrong.status, 401) << v3wrong.body;
}

// An on-site server joins Alice's account with her add code and the key agreement, proves
// itself with the agreed secret, reports, asks for the tunnel and leaves again.
TEST_F(Web, OnSiteServer) {
  Account alice = SignUp("onsite");
  ASSERT_FALSE(alice.access.empty());
  std::string code = AddCode(alice);
  ASSERT_EQ(code.size(), 10u);

  onsite::KeyAgreement dh;
  const std::string target = "/tvn/api/v2/domains?client=vms-7";
  Reply connected = S().Front("POST", target, Obj({{"userToken", code}, {"publicA", dh.PublicA()}, {"name", "Shop"}}));
  ASSERT_EQ(connected.status, 201) << connected.body;
  EXPECT_EQ(connected.header.Get("Content-Type"), "text/plain; charset=utf-8");
  const std::string sign = connected.header.Get("X-TarvoCloud-Sign");
  EXPECT_TRUE(onsite::VerifyDSAWithOpenSSL(S().DSAKeyFile(), connected.body + target, sign));
  // The signature covers the target too: without its query it does not verify.
  EXPECT_FALSE(onsite::VerifyDSAWithOpenSSL(S().DSAKeyFile(), connected.body + "/tvn/api/v2/domains", sign));
  OnSite site{.id = At(Result(connected), "id").AsInt(), .secret = dh.Secret(Str(Result(connected), "publicB"))};
  ASSERT_FALSE(site.secret.empty());

  onsite::KeyAgreement other;
  Reply reused = S().Front("POST", "/tvn/api/v2/domains",
                           Obj({{"userToken", code}, {"publicA", other.PublicA()}, {"name", "Shop 2"}}));
  EXPECT_EQ(reused.status, 400) << reused.body;
  EXPECT_EQ(Key(reused), "token.already.used");

  // Signed requests: the agreed secret opens, a changed byte or a query added after signing
  // does not.
  Reply tokened = Signed(site, "GET", "/tvn/api/v2/authToken");
  ASSERT_EQ(tokened.status, 200) << tokened.body;
  site.token = Str(Result(tokened), "authToken");
  ASSERT_FALSE(site.token.empty());
  Headers h = onsite::Signed(site.id, site.secret, "", "/tvn/api/v2/authToken");
  EXPECT_EQ(S().Front("GET", "/tvn/api/v2/authToken?x=1", "", h).status, 403);
  Headers wrong_secret = onsite::Signed(site.id, site.secret + "x", "", "/tvn/api/v2/authToken");
  EXPECT_EQ(S().Front("GET", "/tvn/api/v2/authToken", "", wrong_secret).status, 403);
  std::string off = site.token;
  off.back() = off.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(S().Front("GET", "/tvn/api/v2/roles", "", Bearer(off)).status, 403);
  Headers auth = Bearer(site.token);

  // Alice sees it, offline.
  Reply list = Api("GET", "/domains", "", Bearer(alice.access));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(At(list.JSON(), "totalCount").AsInt(), 1) << list.body;
  const json::Value seen = First(At(list.JSON(), "resultObject"));
  EXPECT_EQ(At(seen, "id").AsInt(), site.id);
  EXPECT_EQ(Str(seen, "name"), "Shop");
  EXPECT_EQ(Str(seen, "status"), "offline") << list.body;

  Reply roles = S().Front("GET", "/tvn/api/v2/roles", "", auth);
  ASSERT_EQ(roles.status, 200) << roles.body;
  ASSERT_EQ(Result(roles).size(), 1u) << roles.body;
  EXPECT_EQ(Str(First(Result(roles)), "name"), "admin");
  Reply status =
      S().Front("POST", "/tvn/api/v2/syncDomainStatus",
                R"({"security":{"version":"20240101T000000"},"nodes":[{"id":1,"name":"n1","status":"online"}]})", auth);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(At(Result(status), "backup").IsArray()) << status.body;

  Reply tvr = S().Front("POST", "/api/v3/tvc-backend/tvrConn",
                        R"({"area":"external","tvrAgent":{"branchName":"b","buildNumber":"1","planKey":"p",)"
                        R"("revisionNumber":"r"},"version":"1"})",
                        auth);
  ASSERT_EQ(tvr.status, 200) << tvr.body;
  EXPECT_FALSE(Str(tvr.JSON(), "connAddr").empty()) << tvr.body;

  // A tunnel nonce signed with the secret is consumed by the first location check.
  Reply n = S().Front("POST", "/tvn/api/v2/tvrNonce", "", auth);
  ASSERT_EQ(n.status, 200) << n.body;
  std::string nonce = Str(Result(n), "nonce");
  ASSERT_EQ(nonce.size(), 32u) << n.body;
  const std::string check =
      R"({"signToken":")" + onsite::SignV2(site.secret, "", Num(site.id) + nonce) + R"(","isJWT":false})";
  for (const std::string want : {"", "invalid sign, nonce not found"}) {
    Reply r = S().Back("POST", "/tvc/v1/tvr/domainLocations", check, {{"X-TarvoCloud-DomainId", Num(site.id)}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Str(Result(r), "auth_error"), want) << r.body;
  }

  // The token connection gets the name asked for.
  Reply jwt = S().Front("POST", "/tvn/api/v2/domainsJwt", Obj({{"userToken", AddCode(alice)}, {"name", "Default"}}));
  ASSERT_EQ(jwt.status, 201) << jwt.body;
  EXPECT_EQ(At(Result(jwt), "userId").AsInt(), alice.id);
  std::string jwt_token = Str(Result(jwt), "authToken");
  Reply both = Api("GET", "/domains", "", Bearer(alice.access));
  ASSERT_EQ(At(both.JSON(), "totalCount").AsInt(), 2) << both.body;
  bool named = false;
  const json::Value all = At(both.JSON(), "resultObject");
  for (const auto& d : all.AsArray()) named = named || Str(d, "name") == "Default";
  EXPECT_TRUE(named) << both.body;

  // The server leaves; its token opens nothing more, the other server's still does.
  Reply removed = S().Front("DELETE", "/tvn/api/v2/domains", "", auth);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(S().Front("GET", "/tvn/api/v2/roles", "", auth).status, 403);
  EXPECT_EQ(S().Front("GET", "/tvn/api/v2/roles", "", Bearer(jwt_token)).status, 200);
  EXPECT_EQ(At(Api("GET", "/domains", "", Bearer(alice.access)).JSON(), "totalCount").AsInt(), 1);
}

// Alice shares her site with Bob as an operator and takes it back.
TEST_F(Web, Sharing) {
  Account alice = SignUp("owner"), bob = SignUp("guest");
  ASSERT_GT(bob.id, 0);
  OnSite site = Connect(alice, "Office");
  ASSERT_FALSE(site.token.empty());
  Reply before = S().Front("GET", "/tvn/api/v2/sync", "", Bearer(site.token));
  ASSERT_EQ(before.status, 200) << before.body;
  std::string stamp = Str(Result(before), "timestamp");
  ASSERT_FALSE(stamp.empty()) << before.body;

  Reply shared =
      Api("POST", "/roles/bulk",
          R"({"domainIds":[)" + Num(site.id) + R"(],"name":"operator","user":{"email":")" + bob.email + R"("}})",
          Bearer(alice.access));
  ASSERT_EQ(shared.status, 200) << shared.body;
  int64_t role = At(First(Result(shared)), "id").AsInt();

  Reply list = Api("GET", "/domains", "", Bearer(bob.access));
  ASSERT_EQ(At(list.JSON(), "totalCount").AsInt(), 1) << list.body;
  const json::Value seen = First(At(list.JSON(), "resultObject"));
  EXPECT_EQ(At(seen, "id").AsInt(), site.id);
  EXPECT_FALSE(At(At(seen, "permissions"), "canManageRoles").AsBool()) << list.body;
  EXPECT_EQ(Api("GET", "/domains/" + Num(site.id), "", Bearer(bob.access)).status, 200);
  struct Case {
    std::string method, path, body;
  } refused[] = {{"GET", "/domains/" + Num(site.id) + "/users?include=roles", ""},
                 {"PATCH", "/domains/" + Num(site.id), R"({"newName":"Bobs"})"}};
  for (const auto& c : refused) {
    Reply r = Api(c.method, c.path, c.body, Bearer(bob.access));
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path << " " << r.body;
  }

  // The on-site server's difference since before names him.
  Reply diff = S().Front("GET", "/tvn/api/v2/sync?since=" + stamp, "", Bearer(site.token));
  ASSERT_EQ(diff.status, 200) << diff.body;
  bool listed = false;
  const json::Value users = At(At(Result(diff), "diffs"), "users");
  for (const auto& u : users.AsArray())
    listed = listed || (At(u, "id").AsInt() == bob.id && Str(u, "login") == bob.email);
  EXPECT_TRUE(listed) << diff.body;

  Reply revoked = Api("DELETE", "/users/" + Num(bob.id) + "/roles/" + Num(role), "", Bearer(alice.access));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(Api("GET", "/domains/" + Num(site.id), "", Bearer(bob.access)).status, 403);
  EXPECT_EQ(At(Api("GET", "/domains", "", Bearer(bob.access)).JSON(), "totalCount").AsInt(), 0);
}

// A start-up administrator signs in with the configured password, creates a user who can then
// sign in, and may not take his own administrator flag away.
TEST_F(Web, Administration) {
  Reply admin =
      Api("POST", "/users/login", Obj({{"email", "admin1"}, {"password", S().Setting("TARVOCLOUD_ADMIN1_PASSWORD")}}));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string token = Str(Result(admin), "accessToken");
  Reply who = Api("POST", "/auth/introspect", Obj({{"token", token}}));
  ASSERT_EQ(who.status, 200) << who.body;
  const int64_t admin_id = At(Result(who), "UserID").AsInt();
  EXPECT_EQ(Api("POST", "/users/login", Obj({{"email", "admin2"}, {"password", "First-pass-1"}})).status, 401);

  auto v3 = [&](const std::string& method, const std::string& path, const std::string& body) {
    return S().Front(method, "/api/v3/tvc-backend" + path, body, Bearer(token));
  };
  const std::string login = "made-" + core::NewUUID().substr(0, 8) + "@web.test";
  Reply made = v3("POST", "/users", Obj({{"login", login}, {"password", "Secret-pass1"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t id = At(made.JSON(), "id").AsInt();
  EXPECT_GT(id, 0) << made.body;
  Reply twice = v3("POST", "/users", Obj({{"login", login}, {"password", "Secret-pass1"}}));
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(Str(twice.JSON(), "key"), "user with set login already exist");
  Reply signed_in = Api("POST", "/users/login", Obj({{"email", login}, {"password", "Secret-pass1"}}));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string user_token = Str(Result(signed_in), "accessToken");

  Reply own = v3("PATCH", "/users/" + Num(admin_id), R"({"admin":false})");
  EXPECT_EQ(own.status, 400) << own.body;
  EXPECT_EQ(Str(own.JSON(), "key"), "cant.update.admin.param.yourself");
  // Still an administrator: the next creation goes through; the plain user's is refused.
  EXPECT_EQ(v3("POST", "/users", Obj({{"login", "b-" + login}, {"password", "Secret-pass1"}})).status, 200);
  Reply plain = S().Front("POST", "/api/v3/tvc-backend/users",
                          Obj({{"login", "c-" + login}, {"password", "Secret-pass1"}}), Bearer(user_token));
  EXPECT_EQ(plain.status, 403) << plain.body;
}

// The system's own services make VSaaS customers over "/tvc/v1" (a second domain of a
// customer is numbered, a deleted one restored); a start-up administrator makes a managed
// domain with its fields. The internal group serves no client from outside.
TEST_F(Web, CustomersAndManagedDomains) {
  const std::string customer = "cust-" + core::NewUUID().substr(0, 8);
  const std::string body = Obj({{"customerId", customer}});
  Reply first = S().Back("POST", "/tvc/v1/vsaas", body);
  ASSERT_EQ(first.status, 200) << first.body;
  Reply second = S().Back("POST", "/tvc/v1/vsaas", body);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(At(second.JSON(), "userId").AsInt(), At(first.JSON(), "userId").AsInt());
  const int64_t d1 = At(first.JSON(), "domainId").AsInt(), d2 = At(second.JSON(), "domainId").AsInt();
  ASSERT_NE(d1, d2);
  // The customer's domain token signs it in at the on-site API, where its name shows.
  Reply by_token = S().Front("GET", "/tvn/api/v2/roles", "", Bearer(Str(second.JSON(), "authToken")));
  EXPECT_EQ(by_token.status, 200) << by_token.body;

  auto domain_user = [&] { return S().Back("GET", "/tvc/v1/vsaas/" + customer + "/domainUser"); };
  Reply found = domain_user();
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(At(found.JSON(), "userId").AsInt(), At(first.JSON(), "userId").AsInt());
  Reply gone = S().Back("DELETE", "/tvc/v1/vsaas", body);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(domain_user().status, 500);
  Reply back = S().Back("POST", "/tvc/v1/vsaas/unmarkDelete",
                        R"({"domainId":)" + Num(At(gone.JSON(), "domainId").AsInt()) + "}");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(domain_user().status, 200);

  // Only callers inside: a client forwarded by the front from outside is refused with nothing.
  struct Case {
    std::string forwarded;
    int status;
  } cases[] = {{"", 200}, {"127.0.0.1", 200}, {"203.0.113.7", 403}, {"127.0.0.1, 198.51.100.2", 403}};
  for (const auto& c : cases) {
    Headers h;
    if (!c.forwarded.empty()) h["X-Forwarded-For"] = c.forwarded;
    Reply r = S().Front("GET", "/tvc/v1/vsaas/" + customer + "/domainUser", "", h);
    EXPECT_EQ(r.status, c.status) << c.forwarded << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "") << c.forwarded;
    }
  }

  Reply admin =
      Api("POST", "/users/login", Obj({{"email", "admin2"}, {"password", S().Setting("TARVOCLOUD_ADMIN2_PASSWORD")}}));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string token = Str(Result(admin), "accessToken");
  Reply fields = S().Back("GET", "/tvc/v1/domains/0/fields");
  ASSERT_EQ(fields.status, 200) << fields.body;
  int64_t name_field = 0;
  const json::Value listed = fields.JSON();
  for (const auto& f : listed.AsArray())
    if (Str(f, "name") == "name") name_field = At(f, "id").AsInt();
  ASSERT_GT(name_field, 0) << fields.body;
  const std::string shop = "Shop " + core::NewUUID().substr(0, 6);
  const std::string managed =
      R"({"domainManagedFields":[{"id":)" + Num(name_field) + R"(,"value":")" + shop + R"("}]})";
  // Not for an ordinary account.
  Account someone = SignUp("plain");
  Reply plain = S().Front("POST", "/api/v3/tvc-backend/domains/managed", managed, Bearer(someone.access));
  EXPECT_EQ(plain.status, 403) << plain.body;
  Reply made = S().Front("POST", "/api/v3/tvc-backend/domains/managed", managed, Bearer(token));
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = At(made.JSON(), "id").AsInt();
  Reply values = S().Back("GET", "/tvc/v1/domains/" + Num(id) + "/fields");
  ASSERT_EQ(values.status, 200) << values.body;
  std::string stored;
  const json::Value with_values = values.JSON();
  for (const auto& f : with_values.AsArray())
    if (Str(f, "name") == "name") stored = Str(f, "value");
  EXPECT_EQ(stored, shop) << values.body;
}

// A start-up administrator makes a managed domain and a site in it: the site is being made,
// and the hosting manager is told to create it on "cloud.site.modify". A second site while
// the first is being made, and a site from an ordinary account, are refused.
TEST_F(Web, ManagedSite) {
  auto modify = local_tarvocloud::handler::v3::testing::Recorder::Subscribe("cloud.site.modify");
  ASSERT_NE(modify, nullptr);
  const std::string token = AdminToken();
  auto v3 = [&](const std::string& bearer, const std::string& path, const std::string& body) {
    return S().Front("POST", "/api/v3/tvc-backend" + path, body, Bearer(bearer));
  };
  Reply fields = S().Back("GET", "/tvc/v1/domains/0/fields");
  ASSERT_EQ(fields.status, 200) << fields.body;
  int64_t name_field = 0;
  const json::Value listed = fields.JSON();
  for (const auto& f : listed.AsArray())
    if (Str(f, "name") == "name") name_field = At(f, "id").AsInt();
  ASSERT_GT(name_field, 0) << fields.body;
  Reply domain = v3(token, "/domains/managed",
                    R"({"domainManagedFields":[{"id":)" + Num(name_field) + R"(,"value":"Hosted )" +
                        core::NewUUID().substr(0, 6) + R"("}]})");
  ASSERT_EQ(domain.status, 201) << domain.body;
  const int64_t domain_id = At(domain.JSON(), "id").AsInt();

  auto site = [&](const std::string& name) {
    return R"({"domainId":)" + Num(domain_id) + R"(,"name":")" + name +
           R"(","archiveDepth":14,"description":"d","address":"street 1","camerasCount":{"withConstRecord":0,)"
           R"("withEmbeddedDetector":0,"withFaceDetector":2,"withLPRDetector":0,"withPeopleCounter":0,)"
           R"("withTracker":1}})";
  };
  const std::string name = "site-" + core::NewUUID().substr(0, 8);
  Account someone = SignUp("sitter");
  Reply plain = v3(someone.access, "/site", site(name));
  EXPECT_EQ(plain.status, 403) << plain.body;
  Reply made = v3(token, "/site", site(name));
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = At(made.JSON(), "id").AsInt();
  EXPECT_EQ(Str(made.JSON(), "status"), "creating") << made.body;
  EXPECT_EQ(Str(made.JSON(), "name"), name) << made.body;

  auto sent = modify->WaitFor(
      [&](const std::string& m) { return m.find("\"vmsNodeFriendlyName\":\"" + name + "\"") != std::string::npos; });
  ASSERT_EQ(sent.size(), 1u) << "no command for " << name;
  json::Value command;
  ASSERT_FALSE(json::Unmarshal(sent[0], command)) << sent[0];
  const json::Value payload = At(command, "payload");
  EXPECT_EQ(Str(payload, "command"), "create") << sent[0];
  EXPECT_EQ(At(payload, "siteID").AsInt(), id) << sent[0];

  Reply second = v3(token, "/site", site(name + "-2"));
  EXPECT_EQ(second.status, 400) << second.body;
  EXPECT_EQ(Str(second.JSON(), "key"), "sites with ids: [" + Num(id) + "] is modify now") << second.body;
}

// An on-site server exports a file whole and another in parts; Alice lists them and fetches
// one through the signed link from the upload service, byte for byte. The upload service
// admits Alice's own upload by asking the cloud.
TEST_F(Web, ExportedMedia) {
  Account alice = SignUp("media"), bob = SignUp("stranger");
  OnSite site = Connect(alice, "Depot");
  ASSERT_FALSE(site.token.empty());
  GiveQuota(site.id);

  std::string whole;
  for (int i = 0; i < 70000; i++) whole += static_cast<char>(i * 31 % 251);
  Reply up = Signed(site, "POST", "/tvn/api/v2/mmexport?name=report.pdf&reason=theft", whole);
  ASSERT_EQ(up.status, 200) << up.body << NginxErrors();
  EXPECT_EQ(At(Result(up), "size").AsInt(), static_cast<int64_t>(whole.size())) << up.body;
  EXPECT_EQ(Str(Result(up), "mime-type"), "application/pdf");
  const int64_t whole_id = At(Result(up), "id").AsInt();
  // Refused: a type that is no media, and a body changed after signing.
  Reply text = Signed(site, "POST", "/tvn/api/v2/mmexport?name=notes.txt&reason=theft", "text");
  EXPECT_EQ(text.status, 415) << text.body;
  Headers h = onsite::Signed(site.id, site.secret, "abc", "/tvn/api/v2/mmexport?name=a.pdf&reason=r");
  EXPECT_EQ(S().Front("POST", "/tvn/api/v2/mmexport?name=a.pdf&reason=r", "abd", h).status, 403);

  // In parts: the object store takes no part but the last below 5 MiB.
  const std::string head(5 << 20, 'h'), tail = "abcde";
  Reply part1 = Signed(site, "PUT",
                       "/tvn/api/v2/mmexport/partial_upload?partIndex=1&size=" + Num(head.size() + tail.size()) +
                           "&name=shot.jpg&reason=r",
                       head);
  ASSERT_EQ(part1.status, 200) << part1.body;
  const std::string upload = Num(At(Result(part1), "id").AsInt());
  Reply part2 = Signed(site, "PUT", "/tvn/api/v2/mmexport/partial_upload?uploadId=" + upload + "&partIndex=2", tail);
  ASSERT_EQ(part2.status, 200) << part2.body;
  Reply commit = Signed(site, "POST", "/tvn/api/v2/mmexport/partial_upload_commit?uploadId=" + upload);
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(At(Result(commit), "size").AsInt(), static_cast<int64_t>(head.size() + tail.size())) << commit.body;
  const int64_t parted_id = At(Result(commit), "id").AsInt();

  Reply list = Api("GET", "/domains/" + Num(site.id) + "/files?sort=name", "", Bearer(alice.access));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(At(list.JSON(), "totalCount").AsInt(), 2) << list.body;
  EXPECT_EQ(Api("GET", "/domains/" + Num(site.id) + "/files", "", Bearer(bob.access)).status, 403);

  // The download: a redirect to the upload service's signed link, hidden from anyone else.
  auto download = [&](int64_t id) {
    Reply link = Api("GET", "/download/files/" + Num(id), "", Bearer(alice.access));
    EXPECT_EQ(link.status, 307) << link.body;
    const std::string location = link.header.Get("Location");
    EXPECT_EQ(location.rfind(S().FrontURL() + "/api/v1/uploader/file/", 0), 0u) << location;
    Reply fetched = S().Do("", "GET", location);
    EXPECT_EQ(fetched.status, 200) << fetched.body.substr(0, 200);
    return fetched.body;
  };
  EXPECT_TRUE(download(whole_id) == whole);
  EXPECT_TRUE(download(parted_id) == head + tail);
  const std::string path = "/download/files/" + Num(whole_id);
  for (const Headers& who : {Headers{}, Bearer(bob.access)}) {
    Reply r = Api("GET", path, "", who);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
  }

  // Straight to the upload service with Alice's token: the cloud says whose quota it is.
  auto direct = [&](const std::string& authorization) {
    Headers hh{{"Content-Type", "application/octet-stream"}};
    if (!authorization.empty()) hh["Authorization"] = authorization;
    return S().Do(S().UploaderURL(), "POST", "/api/v1/uploader/file?name=n&type=t&mimeType=text/plain&fileSize=5",
                  "hello", hh);
  };
  EXPECT_EQ(direct("Bearer " + alice.access).status, 200);
  EXPECT_EQ(direct("Bearer " + alice.access + "x").status, 403);
  EXPECT_EQ(direct("").status, 403);
}

// Alice stores a configuration backup of her site and orders a backup of its node; the order
// stands once and reaches the on-site server with its next status report.
TEST_F(Web, Backups) {
  Account alice = SignUp("backups"), bob = SignUp("nosy");
  OnSite site = Connect(alice, "Plant");
  ASSERT_FALSE(site.token.empty());
  const std::string report =
      R"({"security":{"version":"20240101T000000"},"nodes":[{"id":1,"name":"n1","status":"online"}]})";
  Reply first = S().Front("POST", "/tvn/api/v2/syncDomainStatus", report, Bearer(site.token));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(At(Result(first), "backup").size(), 0u) << first.body;
  Reply nodes = Api("GET", "/domains/" + Num(site.id) + "/nodes", "", Bearer(alice.access));
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  const int64_t node = At(First(At(Result(nodes), "Nodes")), "id").AsInt();
  ASSERT_GT(node, 0) << nodes.body;

  GiveQuota(site.id);
  std::string archive("ustar\0\x01\x02 configuration", 22);
  const std::string files = "/domains/" + Num(site.id) + "/backups/files";
  Headers tar = Bearer(alice.access);
  tar["Content-Type"] = "application/tar";
  Reply up = Api("POST", files + "?name=conf.tar&local=true&shared=0&tickets=False", archive, tar);
  ASSERT_EQ(up.status, 200) << up.body;
  Headers other = tar;
  other["Content-Type"] = "application/zip";
  Reply zip = Api("POST", files + "?name=conf.zip&local=true&shared=0&tickets=0", archive, other);
  EXPECT_EQ(zip.status, 400) << zip.body;
  EXPECT_EQ(Key(zip), "unsupported mime-type");
  Reply list = Api("GET", files, "", Bearer(alice.access));
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value page = Result(list);
  EXPECT_EQ(At(page, "Total").AsInt(), 1) << list.body;
  EXPECT_EQ(Str(First(At(page, "Backups")), "name"), "conf.tar");
  EXPECT_EQ(At(First(At(page, "Backups")), "size").AsInt(), static_cast<int64_t>(archive.size()));
  EXPECT_EQ(Api("GET", files, "", Bearer(bob.access)).status, 403);

  const std::string commands = "/nodes/" + Num(node) + "/backups/commands";
  Reply ordered = Api("POST", commands, R"({"command":"backup"})", Bearer(alice.access));
  ASSERT_EQ(ordered.status, 200) << ordered.body;
  Reply twice = Api("POST", commands, R"({"command":"backup"})", Bearer(alice.access));
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(Key(twice), "active.command.already.exists");
  EXPECT_EQ(Api("POST", commands, R"({"command":"backup"})", Bearer(bob.access)).status, 403);

  Reply next = S().Front("POST", "/tvn/api/v2/syncDomainStatus", report, Bearer(site.token));
  ASSERT_EQ(next.status, 200) << next.body;
  const json::Value backup = At(Result(next), "backup");
  ASSERT_EQ(backup.size(), 1u) << next.body;
  EXPECT_EQ(Str(First(backup), "command"), "backup") << next.body;
}

// Alice fills a face list by a single and a bulk upload, finds faces by filter and sort,
// shares the list for viewing with Bob (who may not change it); her on-site server pulls the
// faces, confirms them, and hears of a deleted one as removed.
TEST_F(Web, Faces) {
  Account alice = SignUp("faces"), bob = SignUp("viewer");
  OnSite site = Connect(alice, "Lobby");
  ASSERT_FALSE(site.token.empty());
  const std::string jpeg = Image("jpg");
  ASSERT_FALSE(jpeg.empty()) << "no image tool";
  Reply made =
      Api("POST", "/faceLists", R"({"name":"Staff","description":"office","score":0.7})", Bearer(alice.access));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string list = Num(At(Result(made), "id").AsInt());
  const std::string faces = "/faceLists/" + list + "/faces";
  auto upload = [&](const std::string& query, const std::string& type) {
    Headers h = Bearer(alice.access);
    h["Content-Type"] = type;
    return Api("POST", faces + query, jpeg, h);
  };
  Reply ann = upload("?name=Ann", "image/jpeg");
  ASSERT_EQ(ann.status, 201) << ann.body;
  const int64_t ann_id = At(Result(ann), "id").AsInt();
  EXPECT_EQ(upload("?name=Ann", "text/plain").status, 415);
  EXPECT_EQ(upload("", "image/jpeg").status, 400);

  const std::string b = "face-boundary-7";
  std::string form;
  for (const auto& [name, type, content] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"readme.txt", "text/plain", "skip me"}, {"Smith_John_Sales_1.jpg", "image/jpeg", jpeg}})
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
  form += "--" + b + "--\r\n";
  Headers multipart = Bearer(alice.access);
  multipart["Content-Type"] = "multipart/form-data; boundary=" + b;
  Reply bulk = Api("POST", faces + "/bulk", form, multipart);
  ASSERT_EQ(bulk.status, 201) << bulk.body;
  EXPECT_EQ(Result(bulk).size(), 1u) << bulk.body;

  auto names = [&](const std::string& query, const std::string& token) {
    Reply r = Api("GET", faces + query, "", Bearer(token));
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const json::Value listed = At(Result(r), "faces");
    for (const auto& f : listed.AsArray()) out.push_back(Str(At(f, "meta"), "name"));
    return out;
  };
  EXPECT_EQ(names("?filter[any]=SMI&sort=-name", alice.access), std::vector<std::string>{"John"});
  EXPECT_EQ(names("?sort=name", alice.access), (std::vector<std::string>{"Ann", "John"}));
  Reply john = Api("GET", faces + "?filter[any]=SMI", "", Bearer(alice.access));
  const json::Value meta = At(First(At(Result(john), "faces")), "meta");
  EXPECT_EQ(Str(meta, "surname"), "Smith") << john.body;
  EXPECT_EQ(Str(meta, "department"), "Sales") << john.body;

  EXPECT_EQ(Api("GET", faces, "", Bearer(bob.access)).status, 403);
  Reply shared =
      S().Front("POST", "/api/v3/tvc-backend/faces/share",
                R"({"faceListIds":[)" + list + R"(],"users":[{"email":")" + bob.email + R"(","role":"view"}]})",
                Bearer(alice.access));
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(names("?sort=name", bob.access), (std::vector<std::string>{"Ann", "John"}));
  EXPECT_EQ(Api("PATCH", "/faceLists/" + list, R"({"name":"Mine"})", Bearer(bob.access)).status, 403);

  // The on-site server's view of its owner's faces.
  const Headers server = Bearer(site.token);
  Reply diff = S().Front("GET", "/api/v3/tvc-backend/faces/diff?serverName=node-1", "", server);
  ASSERT_EQ(diff.status, 200) << diff.body;
  auto changed = Strings(At(At(diff.JSON(), "faces"), "changed"), "name");
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"Ann", "John"})) << diff.body;
  Reply saved = S().Front("POST", "/api/v3/tvc-backend/faces/status",
                          R"({"serverName":"node-1","version":")" + Str(diff.JSON(), "version") + R"("})", server);
  EXPECT_EQ(saved.status, 200) << saved.body;

  EXPECT_EQ(Api("DELETE", "/faces/" + Num(ann_id), "", Bearer(bob.access)).status, 403);
  ASSERT_EQ(Api("DELETE", "/faces/" + Num(ann_id), "", Bearer(alice.access)).status, 200);
  Reply after = S().Front("GET", "/api/v3/tvc-backend/faces/diff?serverName=node-1", "", server);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(At(At(after.JSON(), "faces"), "removed").size(), 1u) << after.body;
  EXPECT_EQ(names("", alice.access), std::vector<std::string>{"John"});
}

// Alice keeps a plate list: Cyrillic look-alikes are read as Latin, a workbook adds numbers
// and the export reads them back; Bob, who may only view, may not export; her on-site server
// pulls the list.
TEST_F(Web, Plates) {
  Account alice = SignUp("plates"), bob = SignUp("peek");
  OnSite site = Connect(alice, "Gate");
  ASSERT_FALSE(site.token.empty());
  auto v3 = [&](const std::string& token, const std::string& method, const std::string& path,
                const std::string& body = "", Headers h = {}) {
    Headers all = Bearer(token);
    for (const auto& [k, v] : h) all[k] = v;
    return S().Front(method, "/api/v3/tvc-backend" + path, body, all);
  };
  Reply made = v3(alice.access, "POST", "/lpr/list", R"({"name":"Guests","description":"d"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/lpr/list/" + Num(At(made.JSON(), "id").AsInt());
  Reply added = v3(alice.access, "POST", path + "/number", R"([{"number":"а123вс77","comment":"old"}])");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(Str(First(added.JSON()), "number"), "A123BC77") << added.body;
  Reply again = v3(alice.access, "POST", path + "/number", R"([{"number":"A123BC77"}])");
  EXPECT_EQ(again.status, 400) << again.body;
  Reply odd = v3(alice.access, "POST", path + "/number", R"([{"number":"б12"}])");
  EXPECT_EQ(odd.status, 400) << odd.body;
  EXPECT_EQ(Str(odd.JSON(), "key"), "incorrect.symbol.in.plate.number");

  const std::string xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  std::vector<local_tarvocloud::model::LPRNumber> rows(2);
  rows[0].Number = "A123BC77";
  rows[0].Comment = "note";
  rows[1].Number = "B777OP";
  auto book = local_tarvocloud::service::lpr::internal::WriteNumbersWorkbook(rows);
  ASSERT_TRUE(book.ok()) << book.error().Message();
  Reply imported = v3(alice.access, "POST", path + "/excel", *book, {{"Content-Type", xlsx}});
  ASSERT_EQ(imported.status, 201) << imported.body;
  Reply exported = v3(alice.access, "GET", path + "/excel", "", {{"Accept", xlsx}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.header.Get("Content-Type"), xlsx);
  io::StringReader back(exported.body);
  auto read = local_tarvocloud::util::ParseExcel(back);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, (std::map<std::string, std::string>{{"A123BC77", "note"}, {"B777OP", ""}}));

  Reply shared = v3(alice.access, "POST", "/lpr/share",
                    R"({"lprListIds":[)" + path.substr(path.rfind('/') + 1) + R"(],"users":[{"email":")" + bob.email +
                        R"(","role":"view"}]})");
  ASSERT_EQ(shared.status, 200) << shared.body;
  Reply refused = v3(bob.access, "GET", path + "/excel");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Str(refused.JSON(), "key"), "error.no.permission.export");

  Reply diff = v3(site.token, "GET", "/lpr/diff?serverName=node-1");
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(Strings(At(At(diff.JSON(), "lists"), "changed"), "name"), std::vector<std::string>{"Guests"}) << diff.body;
  auto numbers = Strings(At(At(diff.JSON(), "numbers"), "changed"), "number");
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"A123BC77", "B777OP"})) << diff.body;
}

// The on-site server's signatures at their edges, through the front web server: a letter of
// the signature in the other case, the older form and content signatures at the 5 MB size
// test.
TEST_F(Web, SignatureEdges) {
  Account alice = SignUp("edges");
  OnSite site = Connect(alice, "Edge");
  ASSERT_FALSE(site.token.empty());
  GiveQuota(site.id);

  const std::string target = "/tvn/api/v2/authToken";
  Headers good = onsite::Signed(site.id, site.secret, "", target);
  std::string sign = good["X-TarvoCloud-Sign"];
  size_t letter = sign.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  ASSERT_NE(letter, std::string::npos);
  sign[letter] = static_cast<char>(std::islower(static_cast<unsigned char>(sign[letter])) ? std::toupper(sign[letter])
                                                                                          : std::tolower(sign[letter]));
  Headers flipped = good;
  flipped["X-TarvoCloud-Sign"] = sign;
  struct Case {
    std::string name, target;
    Headers headers;
    int status;
  } cases[] = {
      {"as signed", target, good, 200},
      {"a letter in the other case", target, flipped, 403},
      {"a query added after signing", target + "?again=1", good, 403},
      {"no signature", target, {{"X-TarvoCloud-DomainId", Num(site.id)}}, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(S().Front("GET", c.target, "", c.headers).status, c.status) << c.name;

  // The older upload: the form signature over the parameters, the content signature over at
  // most 5 MB of body.
  const std::string query = onsite::FormSignedQuery(site.secret, {{"name", "clip.pdf"}, {"reason", "incident"}});
  for (const auto& [size, status] : std::vector<std::pair<size_t, int>>{{5'242'880, 200}, {5'242'881, 400}}) {
    std::string body(size, 'b');
    Reply r =
        S().Front("POST", "/domain/" + Num(site.id) + "/mmexport?" + query, body,
                  {{"ContentSign", onsite::SignV1(site.secret, body)}, {"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(r.status, status) << size << ": " << r.body.substr(0, 200);
    if (status == 200) {
      EXPECT_EQ(At(r.JSON(), "size").AsInt(), static_cast<int64_t>(size)) << r.body;
    } else {
      EXPECT_EQ(r.body, "") << size;
    }
  }
  std::string body(1000, 'c');
  Reply bad = S().Front(
      "POST", "/domain/" + Num(site.id) + "/mmexport?" + query, body,
      {{"ContentSign", onsite::SignV1(site.secret, body + "x")}, {"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
}

// Raw bodies over the cap, on Content-Length: refused in the group's reply form both
// through the front, which forwards the whole body to a back end that reads none of it,
// and from the back end itself.
TEST_F(Web, RawBodiesOverTheCap) {
  Account alice = SignUp("cap");
  OnSite site = Connect(alice, "Cap");
  ASSERT_FALSE(site.token.empty());
  GiveQuota(site.id);
  const std::string over(kRawCap + 1, 'o');
  const std::string media = "/tvn/api/v2/mmexport?name=big.pdf&reason=r";
  Headers signed_headers = onsite::Signed(site.id, site.secret, over, media);
  signed_headers["Content-Type"] = "application/octet-stream";
  Headers tar = Bearer(alice.access);
  tar["Content-Type"] = "application/tar";
  struct Case {
    std::string name, target;
    Headers headers;
  } cases[] = {
      {"exported media", media, signed_headers},
      {"a backup", "/api/v1/domains/" + Num(site.id) + "/backups/files?name=big.tar&local=true&shared=0&tickets=0",
       tar},
  };
  for (const auto& c : cases) {
    for (bool front : {true, false}) {
      Reply r = front ? S().Front("POST", c.target, over, c.headers) : S().Back("POST", c.target, over, c.headers);
      const std::string where = c.name + (front ? " through the front" : " at the back end");
      EXPECT_EQ(r.status, 413) << where << ": " << r.body.substr(0, 200);
      EXPECT_EQ(Key(r), "request.body.too.large") << where;
    }
  }
  Reply list = Api("GET", "/domains/" + Num(site.id) + "/files", "", Bearer(alice.access));
  EXPECT_EQ(At(list.JSON(), "totalCount").AsInt(), 0) << list.body;
}

// The engine's own edges through the front: request ids kept or made, the trailing slash
// redirected, unknown paths 404, and the request log naming the id it answered with.
TEST_F(Web, EngineEdges) {
  Reply kept = S().Front("GET", "/api/v1/about", "", {{"X-Request-Id", "web-abc"}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.header.Get("X-Request-Id"), "web-abc");
  const std::string made = S().Front("GET", "/api/v1/about").header.Get("X-Request-Id");
  EXPECT_EQ(made.size(), 20u) << made;
  EXPECT_NE(made, S().Front("GET", "/api/v1/about").header.Get("X-Request-Id"));

  struct Case {
    std::string path;
    int status;
    std::string location;
  } cases[] = {{"/api/v1/about/", 301, "/api/v1/about"}, {"/nothing-here", 404, ""}};
  for (const auto& c : cases) {
    Reply r = S().Front("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.path;
  }

  // A logged request carries its id; the skipped "/api/v1/about" is not logged.
  const std::string id = "web-" + core::NewUUID().substr(0, 8);
  EXPECT_EQ(S().Front("GET", "/nothing-here", "", {{"X-Request-Id", id}}).status, 404);
  const std::string about_id = "web-" + core::NewUUID().substr(0, 8);
  EXPECT_EQ(S().Front("GET", "/api/v1/about", "", {{"X-Request-Id", about_id}}).status, 200);
  bool logged = false;
  for (int i = 0; i < 50 && !logged; i++) {
    logged = S().Log().find("\"xRequestId\":\"" + id + "\"") != std::string::npos;
    if (!logged) ::usleep(100000);
  }
  EXPECT_TRUE(logged) << id;
  EXPECT_EQ(S().Log().find("\"xRequestId\":\"" + about_id + "\""), std::string::npos);
}

// An on-site server's mail reaches the mail sink; without an address it is refused.
TEST_F(Web, OnSiteMail) {
  Account alice = SignUp("mailer");
  OnSite site = Connect(alice, "Post");
  ASSERT_FALSE(site.token.empty());
  const std::string path = "/domain/" + Num(site.id) + "/simpleSendmail?";
  const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  for (const std::string addresses : {"", R"([{"email":""}])"}) {
    std::vector<std::pair<std::string, std::string>> f{{"subj", "Hello"}, {"body", "text"}};
    if (!addresses.empty()) f.emplace_back("addresses", addresses);
    Reply r = S().Front("POST", path + onsite::FormSignedQuery(site.secret, f), "", form);
    EXPECT_EQ(r.status, 400) << addresses << ": " << r.body;
    EXPECT_EQ(Key(r), "addresses.Post param not found") << addresses;
  }
  const std::string to = "guard-" + core::NewUUID().substr(0, 8) + "@web.test";
  Reply sent = S().Front("POST",
                         path + onsite::FormSignedQuery(site.secret, {{"subj", "Door open"},
                                                                      {"body", "front door at 10:42"},
                                                                      {"addresses", R"([{"email":")" + to + R"("}])"}}),
                         "", form);
  ASSERT_EQ(sent.status, 200) << sent.body << Errors();
  auto mails = S().MailsTo(to);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].data.find("front door at 10:42"), std::string::npos) << mails[0].data;
}

// What the upload service and the mail provider's hook are told: the callback names whose
// quota an upload uses, and refuses in its own words; the hook admits only its credentials.
TEST_F(Web, CallbackAndMailHookTexts) {
  Account alice = SignUp("callback");
  OnSite site = Connect(alice, "Hook");
  ASSERT_FALSE(site.token.empty());
  struct Case {
    std::string name, body;
    Headers headers;
    int status;
    std::string entity, error;
  } cases[] = {
      {"nothing", "{}", {}, 400, "", "outer.request.parameters.not.provided"},
      {"bare bearer", R"({"Authorization":["Bearer "]})", {}, 403, "", "auth token not provided"},
      {"a user", R"({"Authorization":["Bearer )" + alice.access + R"("]})", {}, 200, "user", ""},
      {"a user by query", R"({"Authorization":[""],"authToken":[")" + alice.access + R"("]})", {}, 200, "user", ""},
      {"a domain", R"({"Authorization":["Bearer )" + site.token + R"("]})", {}, 200, "domain", ""},
      {"from outside", "{}", {{"X-Forwarded-For", "203.0.113.9"}}, 403, "", ""},
  };
  for (const auto& c : cases) {
    // The upload service calls the back end itself: the front sends this path to it.
    Reply r = S().Back("POST", "/api/v1/uploader/auth", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Str(r.JSON(), "entityType"), c.entity) << c.name;
      EXPECT_EQ(Str(r.JSON(), "entityId"), Num(c.entity == "user" ? alice.id : site.id)) << c.name;
    } else if (!c.error.empty()) {
      EXPECT_EQ(Str(r.JSON(), "error"), c.error) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }

  auto basic = [](const std::string& user, const std::string& password) {
    return Headers{{"Authorization", "Basic " + crypto::Base64Encode(user + ":" + password)}};
  };
  struct Hook {
    std::string name;
    Headers headers;
    int status;
    std::string key;
  } hooks[] = {
      {"no credentials", {}, 403, "basic auth not specified"},
      {"wrong password", basic("hook", "s3cre"), 403, "basic auth not valid"},
      {"wrong user", basic("Hook", "s3cret"), 403, "basic auth not valid"},
      {"the hook", basic("hook", "s3cret"), 200, ""},
  };
  const std::string events =
      R"([{"event":"bounce","email":"gone@web.test"},{"event":"open","email":")" + alice.email + R"("}])";
  for (const auto& h : hooks) {
    Reply r = Api("POST", "/mailjetEvents", events, h.headers);
    EXPECT_EQ(r.status, h.status) << h.name << ": " << r.body;
    if (!h.key.empty()) {
      EXPECT_EQ(Key(r), h.key) << h.name;
    }
  }
}

// Outside the test mode neither the trusted token API nor the SAML sign-in is served.
TEST_F(Web, NoTestModeRoutes) {
  EXPECT_EQ(S().Front("GET", "/api/v1/trusted/tokens?customer_id=anyone").status, 404);
  EXPECT_EQ(S().Front("POST", "/api/v1/users/loginBySAML", "SAMLResponse=x",
                      {{"Content-Type", "application/x-www-form-urlencoded"}})
                .status,
            404);
}

// The program in the test mode: the trusted token API and the SAML sign-in are served, the
// latter trusting one identity provider whose key the suite made.
class TestMode : public Web {
 protected:
  static constexpr const char* kIssuer = "https://idp.web.test";

  static void SetUpTestSuite() {
    keys_ = new oracle::TempDir();
    std::string make;
    for (const char* who : {"idp", "other"})
      make += std::string(make.empty() ? "" : " && ") + "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + who +
              ".key -out " + who + ".pem -days 2 -subj /CN=" + who;
    make += " && openssl x509 -in idp.pem -outform DER -out idp.der";
    oracle::Out made = keys_->Run(make);
    if (made.status != 0) {
      start_error_ = new std::string("no identity provider key: " + made.out);
      return;
    }
    const std::string providers =
        "[" + Obj({{"issuer", kIssuer}, {"certificate", crypto::Base64Encode(keys_->Read("idp.der"))}}) + "]";
    StartSite({{"APP_MODE", "test"}, {"TARVOCLOUD_AUTH_SAML_TEST_PROVIDERS", providers}});
  }
  static void TearDownTestSuite() {
    Web::TearDownTestSuite();
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    TC_REQUIRE(oracle::Have("xmlsec1") && oracle::Have("openssl"), "xmlsec1 or openssl missing");
    Web::SetUp();
  }

  // A VSaaS customer with its domain, as the system's own services make it.
  json::Value Customer(const std::string& id) {
    Reply r = S().Back("POST", "/tvc/v1/vsaas", Obj({{"customerId", id}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  }

  // The identity provider's response for the customer, its assertion signed by the key of
  // who, base64 as posted.
  std::string SAMLResponse(const std::string& customer, const std::string& who = "idp") {
    const core::Time now = core::Now();
    auto at = [&](core::Duration d) { return now.Add(d).FormatRFC3339(); };
    const std::string acs = S().Setting("BASE_PATH") + "/api/v1/users/loginBySAML";
    const std::string id = "a" + core::NewUUID();
    const std::string assertion =
        R"(<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID=")" + id +
        R"(" Version="2.0" IssueInstant=")" + at(-core::Minute) + R"("><saml:Issuer>)" + kIssuer +
        R"(</saml:Issuer><ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo>)"
        R"(<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)"
        R"(<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)"
        R"(<ds:Reference URI="#)" +
        id +
        R"("><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>)"
        R"(<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms>)"
        R"(<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference>)"
        R"(</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature>)"
        R"(<saml:Subject><saml:NameID>ann</saml:NameID><saml:SubjectConfirmation )"
        R"(Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"><saml:SubjectConfirmationData NotOnOrAfter=")" +
        at(5 * core::Minute) + R"(" Recipient=")" + acs +
        R"("/></saml:SubjectConfirmation></saml:Subject><saml:Conditions NotBefore=")" + at(-core::Minute) +
        R"(" NotOnOrAfter=")" + at(5 * core::Minute) +
        R"("/><saml:AttributeStatement><saml:Attribute Name="name"><saml:AttributeValue>Ann</saml:AttributeValue>)"
        R"(</saml:Attribute><saml:Attribute Name="DODE_CUSTOMER_ID"><saml:AttributeValue>)" +
        customer + R"(</saml:AttributeValue></saml:Attribute></saml:AttributeStatement></saml:Assertion>)";
    const std::string response =
        R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="r)" + id +
        R"(" Version="2.0" IssueInstant=")" + at(-core::Minute) + R"(" Destination=")" + acs +
        R"("><saml:Issuer xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion">)" + kIssuer +
        R"(</saml:Issuer><samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/>)"
        R"(</samlp:Status>)" +
        assertion + "</samlp:Response>";
    const std::string file = id + ".xml";
    keys_->Write(file, response);
    oracle::Out signed_out =
        keys_->Run("xmlsec1 --sign --privkey-pem " + who + ".key," + who +
                   ".pem --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion --node-xpath "
                   "\"//*[local-name()='Assertion']/*[local-name()='Signature']\" --output " +
                   file + " " + file);
    EXPECT_EQ(signed_out.status, 0) << signed_out.out;
    return crypto::Base64Encode(keys_->Read(file));
  }
  Reply PostSAML(const std::string& form) {
    return S().Front("POST", "/api/v1/users/loginBySAML", form,
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  static oracle::TempDir* keys_;
};
oracle::TempDir* TestMode::keys_ = nullptr;

// A trusted caller asks for a customer's tokens; they open the client API for the customer's
// user, who sees the customer's domain. Callers from outside, a customer without a domain and
// a request naming no customer are refused.
TEST_F(TestMode, TrustedTokens) {
  const std::string customer = "trust-" + core::NewUUID().substr(0, 8);
  const json::Value made = Customer(customer);
  const int64_t user_id = At(made, "userId").AsInt(), domain_id = At(made, "domainId").AsInt();
  ASSERT_GT(user_id, 0);

  Reply issued = S().Front("GET", "/api/v1/trusted/tokens?customer_id=" + customer);
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string access = Str(issued.JSON(), "accessToken");
  ASSERT_FALSE(access.empty()) << issued.body;
  EXPECT_FALSE(Str(issued.JSON(), "refreshToken").empty()) << issued.body;
  Reply who = Api("POST", "/auth/introspect", Obj({{"token", access}}));
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(At(Result(who), "UserID").AsInt(), user_id) << who.body;
  Reply domains = Api("GET", "/domains", "", Bearer(access));
  ASSERT_EQ(domains.status, 200) << domains.body;
  ASSERT_EQ(At(domains.JSON(), "totalCount").AsInt(), 1) << domains.body;
  EXPECT_EQ(At(First(At(domains.JSON(), "resultObject")), "id").AsInt(), domain_id) << domains.body;
  // A second domain of the customer takes the next number after its name.
  EXPECT_EQ(At(Customer(customer), "userId").AsInt(), user_id);
  Reply both = Api("GET", "/domains?sort=name", "", Bearer(access));
  EXPECT_EQ(Strings(At(both.JSON(), "resultObject"), "name"), (std::vector<std::string>{customer, customer + "_1"}))
      << both.body;
  // The last of repeated keys names the customer; every call is a session of its own.
  Reply again = S().Front("GET", "/api/v1/trusted/tokens?customer_id=nobody&customer_id=" + customer);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(Str(again.JSON(), "accessToken"), access);
  Reply sessions = Api("GET", "/users/" + Num(user_id) + "/sessions", "", Bearer(access));
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(At(sessions.JSON(), "totalCount").AsInt(), 2) << sessions.body;

  struct Case {
    std::string name, query;
    Headers headers;
    int status;
    std::string key;  // empty: an empty body
  } cases[] = {
      {"from outside", "?customer_id=" + customer, {{"X-Forwarded-For", "203.0.113.7"}}, 401, ""},
      {"a customer without a domain",
       "?customer_id=nobody-" + core::NewUUID().substr(0, 8),
       {},
       401,
       "domain not found for customer"},
      {"no customer", "", {}, 404, "customer_id not found"},
      {"an empty customer", "?customer_id=", {}, 404, "customer_id not found"},
  };
  for (const auto& c : cases) {
    Reply r = S().Front("GET", "/api/v1/trusted/tokens" + c.query, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.key.empty()) {
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      EXPECT_EQ(Str(r.JSON(), "key"), c.key) << c.name << ": " << r.body;
    }
    EXPECT_EQ(Str(r.JSON(), "accessToken"), "") << c.name;
  }
}

// The identity provider's signed response for a user of a customer with a domain signs him
// in: a redirect to the portal with both tokens as cookies of the cloud's host. A customer
// without a domain is sent back without cookies; a replayed, foreign or missing response is
// refused.
TEST_F(TestMode, SAMLPost) {
  const std::string customer = "saml-" + core::NewUUID().substr(0, 8);
  const json::Value made = Customer(customer);
  const std::string base = S().Setting("BASE_PATH");
  const std::string response = SAMLResponse(customer);

  Reply in = PostSAML("SAMLResponse=" + url::QueryEscape(response));
  ASSERT_EQ(in.status, 302) << in.body << Errors();
  EXPECT_EQ(in.header.Get("Location"), base);
  const std::vector<std::string>* cookies = in.header.Values("Set-Cookie");
  ASSERT_NE(cookies, nullptr);
  ASSERT_EQ(cookies->size(), 2u);
  std::map<std::string, std::string> tokens;
  for (const std::string& cookie : *cookies) {
    const std::string name = cookie.substr(0, cookie.find('='));
    const std::string value = cookie.substr(name.size() + 1, cookie.find(';') - name.size() - 1);
    tokens[name] = value;
    EXPECT_EQ(cookie, name + "=" + value + "; Path=/; Domain=127.0.0.1; Max-Age=10; Secure");
  }
  ASSERT_EQ(tokens.size(), 2u);
  Reply who = Api("POST", "/auth/introspect", Obj({{"token", tokens["accessToken"]}}));
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_TRUE(At(Result(who), "active").AsBool()) << who.body;
  Reply domains = Api("GET", "/domains", "", Bearer(tokens["accessToken"]));
  ASSERT_EQ(domains.status, 200) << domains.body;
  EXPECT_EQ(At(First(At(domains.JSON(), "resultObject")), "id").AsInt(), At(made, "domainId").AsInt()) << domains.body;
  EXPECT_EQ(Api("POST", "/auth/tokens", "", Bearer(tokens["refreshToken"])).status, 200);

  Reply none = PostSAML("SAMLResponse=" + url::QueryEscape(SAMLResponse("nodomain-" + core::NewUUID().substr(0, 8))));
  EXPECT_EQ(none.status, 302) << none.body;
  EXPECT_EQ(none.header.Get("Location"), base);
  EXPECT_FALSE(none.header.Has("Set-Cookie")) << none.header.Get("Set-Cookie");

  struct Case {
    std::string name, form;
    int status;
    std::string key;
  } cases[] = {
      {"the same response again", "SAMLResponse=" + url::QueryEscape(response), 403, "errors.user.login.saml.replayed"},
      {"signed by another key", "SAMLResponse=" + url::QueryEscape(SAMLResponse(customer, "other")), 403,
       "error validating response: Could not verify certificate against trusted certs"},
      {"no response", "RelayState=x", 400, "SAMLResponse not found"},
  };
  for (const auto& c : cases) {
    Reply r = PostSAML(c.form);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Key(r), c.key) << c.name << ": " << r.body;
    EXPECT_FALSE(r.header.Has("Set-Cookie")) << c.name;
  }
}

// A customer's user who was blocked gets no pair, neither from a trusted caller nor from the
// identity provider's sign-in; the tokens the user held before speak for nobody.
TEST_F(TestMode, ABlockedCustomerGetsNoTokens) {
  const std::string customer = "blocked-" + core::NewUUID().substr(0, 8);
  const int64_t user_id = At(Customer(customer), "userId").AsInt();
  ASSERT_GT(user_id, 0);
  Reply before = S().Front("GET", "/api/v1/trusted/tokens?customer_id=" + customer);
  ASSERT_EQ(before.status, 200) << before.body;
  auto pool = db::Pool::Open(S().DatabaseURL());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  ASSERT_TRUE((*pool)->Exec("UPDATE users SET is_blocked = true WHERE id = $1", user_id).ok());

  Reply trusted = S().Front("GET", "/api/v1/trusted/tokens?customer_id=" + customer);
  EXPECT_EQ(trusted.status, 403) << trusted.body;
  EXPECT_EQ(Str(trusted.JSON(), "key"), "error.user.blocked") << trusted.body;
  EXPECT_EQ(Str(trusted.JSON(), "accessToken"), "") << trusted.body;
  Reply saml = PostSAML("SAMLResponse=" + url::QueryEscape(SAMLResponse(customer)));
  EXPECT_EQ(saml.status, 403) << saml.body << Errors();
  EXPECT_EQ(Key(saml), "error.user.blocked") << saml.body;
  EXPECT_FALSE(saml.header.Has("Set-Cookie")) << saml.header.Get("Set-Cookie");
  for (const char* kind : {"accessToken", "refreshToken"}) {
    Reply who = Api("POST", "/auth/introspect", Obj({{"token", Str(before.JSON(), kind)}}));
    EXPECT_EQ(who.status, 403) << kind << ": " << who.body;
    EXPECT_EQ(Key(who), "error.user.blocked") << kind;
  }
}

}  // namespace
