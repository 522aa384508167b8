// The three token checks, on the wire and as functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "platform/core/panic.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::EngineTest;
using ::testing::HasSubstr;

class TokenChecks : public EngineTest {};

struct WireCase {
  std::string name, method, path, authorization;  // authorization empty: no header
  int status;
  std::string key;      // the HTTPError form: its "key"
  std::string message;  // the runtime form: its "message" (and "code" == status)
};

TEST_F(TokenChecks, FailureRowsOnTheWire) {
  auto user = E().CreateUser();
  auto blocked = E().CreateBlockedUser();
  auto admin = E().CreateAdmin();
  auto blocked_admin = E().CreateUser({.admin = true, .blocked = true});
  auto gone = E().CreateDomain(user);
  std::string gone_token = E().DomainToken(gone);
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET history_time = now() WHERE id = $1", gone.ID).error());
  std::string valid = E().AccessToken(user, "", false);
  std::string me = "/users/" + std::to_string(user.ID);
  std::string any_domain = "/domains/" + std::to_string(gone.ID);
  (void)admin;

  std::vector<WireCase> cases{
      {"no header", "GET", me, "", 401, "", "unauthenticated for invalid credentials"},
      {"unparsable", "GET", me, "Bearer x", 401, "error.not.authenticated", ""},
      {"bare garbage", "GET", me, "x", 401, "error.not.authenticated", ""},
      {"lower-case bearer", "GET", me, "bearer " + valid, 401, "error.not.authenticated", ""},
      {"the word alone", "GET", me, "Bearer", 401, "error.not.authenticated", ""},
      {"blocked user", "GET", me, E().AccessToken(blocked), 403, "", "error.user.blocked"},
      {"admin op, no admin", "GET", "/users", E().AccessToken(user), 403, "", "user must be admin"},
      {"admin op, blocked admin", "GET", "/users", E().AccessToken(blocked_admin), 403, "", "error.user.blocked"},
      {"admin op, garbage", "GET", "/users", "Bearer x", 401, "error.not.authenticated", ""},
      {"domain op, garbage", "POST", "/domains/domainToken", "Bearer x", 500, "", ""},
      {"domain op, access token", "POST", "/domains/domainToken", E().AccessToken(user), 500, "", ""},
      {"domain op, domain gone", "POST", "/domains/domainToken", gone_token, 400, "", "domain.not.found.in.token"},
      {"domain op, no header", "POST", "/domains/domainToken", "", 401, "", "unauthenticated for invalid credentials"},
      {"either op, neither token", "PATCH", any_domain, "Bearer x", 401, "error.not.authenticated", ""},
      {"either op, no header", "DELETE", any_domain, "", 401, "", "unauthenticated for invalid credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> h;
    if (!c.authorization.empty()) h["Authorization"] = c.authorization;
    auto r = E().Do(c.method, c.path, c.method == "GET" || c.method == "DELETE" ? "" : "{}", h);
    EXPECT_EQ(r.status, c.status) << r.body;
    json::Value v = r.JSON();
    ASSERT_TRUE(v.IsObject()) << r.body;
    if (!c.key.empty()) {
      ASSERT_NE(v.Find("key"), nullptr) << r.body;
      EXPECT_EQ(v["key"].AsString(), c.key);
      EXPECT_NE(v.Find("description"), nullptr) << "the HTTPError form: " << r.body;
    } else {
      ASSERT_NE(v.Find("code"), nullptr) << r.body;
      EXPECT_EQ(v["code"].AsInt(), c.status);
      if (!c.message.empty()) {
        EXPECT_EQ(v["message"].AsString(), c.message);
      }
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(TokenChecks, DomainParserTextReachesTheClient) {
  auto r = E().Do("POST", "/domains/domainToken", "{}", {{"Authorization", "Bearer x"}});
  EXPECT_EQ(r.status, 500);
  json::Value v = r.JSON();
  ASSERT_TRUE(v.IsObject()) << r.body;
  EXPECT_FALSE(v["message"].AsString().empty()) << "the parser's own text";
}

TEST_F(TokenChecks, AcceptedTokensGivePrincipals) {
  auto user = E().CreateUser();
  std::string bare = E().AccessToken(user, "", false);
  for (const std::string& header : {"Bearer " + bare, bare}) {
    auto r = CheckAuthToken(E().Services(), header);
    ASSERT_TRUE(r.principal.has_value()) << header << ": " << (r.err ? r.err.Message() : "");
    EXPECT_FALSE(r.err);
    const model::User& u = PrincipalUser(*r.principal);
    EXPECT_EQ(u.ID, user.ID);
    EXPECT_EQ(u.GetToken(), bare) << "the token travels without its prefix";
  }
  auto admin = E().CreateAdmin();
  auto a = CheckAdminToken(E().Services(), E().AccessToken(admin));
  ASSERT_TRUE(a.principal.has_value());
  EXPECT_EQ(PrincipalUser(*a.principal).ID, admin.ID);
  EXPECT_FALSE(PrincipalUser(*a.principal).GetToken().empty());

  auto d = E().CreateDomain(user);
  std::string dt = E().DomainToken(d, false);
  for (const std::string& header : {"Bearer " + dt, dt}) {
    auto r = CheckDomainToken(E().Services(), header);
    ASSERT_TRUE(r.principal.has_value()) << (r.err ? r.err.Message() : "");
    EXPECT_EQ(PrincipalDomain(*r.principal).ID, d.ID);
    auto split = getUserDomainAuth(*r.principal);
    ASSERT_NE(split.domain, nullptr);
    EXPECT_EQ(split.user, nullptr);
    EXPECT_FALSE(split.err);
  }
  EXPECT_FALSE(CheckDomainToken(E().Services(), E().AccessToken(user)).principal.has_value())
      << "an access token is no domain token";
}

TEST(Principals, SplitAndStripping) {
  auto u = getUserDomainAuth(UserPrincipal(model::User{}));
  EXPECT_NE(u.user, nullptr);
  EXPECT_EQ(u.domain, nullptr);
  EXPECT_FALSE(u.err);
  auto none = getUserDomainAuth(std::any());
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Message(), "unknown principal type ");
  auto other = getUserDomainAuth(std::any(42));
  ASSERT_TRUE(other.err);
  EXPECT_EQ(other.err.Message(), "unknown principal type int");
  EXPECT_EQ(other.user, nullptr);
  EXPECT_EQ(other.domain, nullptr);

  struct {
    std::string in, out;
  } strip[] = {{"Bearer abc", "abc"}, {"abc", "abc"},  {"bearer abc", "bearer abc"},
               {"Bearer", "Bearer"},  {"Bearer ", ""}, {"BearerX abc", "BearerX abc"}};
  for (const auto& s : strip) EXPECT_EQ(StripBearer(s.in), s.out) << s.in;
}

TEST_F(TokenChecks, RequestIdsComeBackAndReachTheLog) {
  auto r = E().Do("GET", "/users/1", "", {{"X-Request-Id", "req-abc-123"}});
  EXPECT_EQ(r.header.Get("X-Request-Id"), "req-abc-123");
  auto s = E().Do("GET", "/settings", "", {{"X-Request-Id", "req-def-456"}});
  EXPECT_EQ(s.status, 200);
  bool tagged = false;
  for (const auto& line : E().Logs().Lines()) {
    json::Value v;
    if (json::Unmarshal(line, v) || !v.IsObject() || !v.Find("msg")) continue;
    if (v["msg"].AsString() != "tvc-InstallationTypeDescription") continue;
    tagged = true;
    ASSERT_NE(v.Find("xRequestId"), nullptr) << line;
    EXPECT_EQ(v["xRequestId"].AsString(), "req-def-456");
    EXPECT_EQ(v["level"].AsString(), "debug");
  }
  EXPECT_TRUE(tagged) << "the operation logs its tag on the backend logger";
  auto fresh = E().Do("GET", "/users/1");
  EXPECT_FALSE(fresh.header.Get("X-Request-Id").empty());
  EXPECT_NE(fresh.header.Get("X-Request-Id"), "req-abc-123");
}

TEST_F(TokenChecks, ASecondSignInOfOneClientReplacesItsSession) {
  auto u = E().CreateUser();
  auto first = GetTokenForLoginIn(E().Services(), nullptr, u, "tablet");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = GetTokenForLoginIn(E().Services(), nullptr, u, "tablet");
  ASSERT_TRUE(second.ok()) << "a replaced session is no failure: " << second.error().Message();
  EXPECT_NE(first->RefreshToken, second->RefreshToken);
  int64_t sessions = 0;
  ASSERT_FALSE(E().DB()
                   .QueryRow("SELECT count(*) FROM user_session WHERE user_id = $1 AND client_id = 'tablet'", u.ID)
                   .Scan(sessions));
  EXPECT_EQ(sessions, 1);
  auto renew = [&](const std::string& t) { return E().Do("POST", "/auth/tokens", "", {{"Authorization", t}}); };
  EXPECT_EQ(renew(second->RefreshToken).status, 200);
}

TEST_F(TokenChecks, ConnectionByCodeRecords) {
  auto u = E().CreateUser();
  auto c = E().Services().CreateContext();
  model::DomainAddInfoJWT info;
  info.ID = 77;
  info.UserID = u.ID;
  sendAuditConnectByKey(*c, nullptr, "hall", &info, "audit.domain.connect");
  sendAuditConnectByKey(*c, core::errors::New("token.already.used"), "hall-2", nullptr, "audit.domain.connect");
  model::DomainAddInfoJWT gone;
  gone.ID = 78;
  gone.UserID = u.ID + 1000;
  sendAuditConnectByKey(*c, nullptr, "hall-3", &gone, "audit.tunnel.device.connect");

  auto recs = E().AuditWhere(
      [](const json::Value& v) {
        const json::Value* d = v.Find("domain");
        return d && d->IsString() && d->AsString().rfind("hall", 0) == 0;
      },
      3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["event_type"].AsString(), "audit.domain.connect.success");
  EXPECT_EQ(recs[0]["user_name"].AsString(), u.Email);
  EXPECT_EQ(recs[0]["user_id"].AsInt(), u.ID);
  EXPECT_EQ(recs[0]["domain_id"].AsInt(), 77);
  EXPECT_EQ(recs[1]["event_type"].AsString(), "audit.domain.connect.failed");
  EXPECT_EQ(recs[1]["error"].AsString(), "token.already.used");
  EXPECT_EQ(recs[1].Find("user_id"), nullptr);
  EXPECT_EQ(recs[1].Find("domain_id"), nullptr);
  EXPECT_EQ(recs[2]["event_type"].AsString(), "audit.tunnel.device.connect.success");
  EXPECT_EQ(recs[2].Find("user_name"), nullptr) << "an unknown user leaves the e-mail out";
  EXPECT_EQ(recs[2]["user_id"].AsInt(), u.ID + 1000);
}

// A service that breaks an invariant.
class Panicking : public model::testsupport::UserServiceStub {
 public:
  core::Error ResendOTPTempUser(model::DBContext&, const std::string&) override {
    core::Panic("the store is gone at /src/secret/path.cpp:12");
  }
};

TEST_F(TokenChecks, AHandlersFaultIsAPlainServerError) {
  E().Replace(&model::ServiceSlots::UserService, std::shared_ptr<model::UserService>(std::make_shared<Panicking>()));
  auto r = E().Do("POST", "/users/signup/otp/send", R"({"email":"a@example.com"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"Message\":\"internal server error\"}");
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  EXPECT_EQ(E().Do("GET", "/settings").status, 200) << "the server goes on";
}

class VSaaS : public EngineTest {
 protected:
  testing::EngineOptions Options() override { return {.vsaas = true}; }
};

TEST_F(VSaaS, ConnectingAnInstallationIsClosed) {
  for (const char* path : {"/api/v3/tvc-backend/domains", "/api/v3/tvc-backend/domains/",
                           "/api/v3/tvc-backend//domains", "/api/v3/tvc-backend/x/../domains"}) {
    auto r = E().DoRaw("POST", path, R"({"name":"n"})");
    EXPECT_EQ(r.status, 405) << path << " " << r.body;
    EXPECT_EQ(r.body, "") << path;
  }
  struct {
    const char* method;
    const char* path;
  } open[] = {{"GET", "/api/v3/tvc-backend/domains"}, {"POST", "/api/v3/tvc-backend/domains/managed"}};
  for (const auto& o : open) {
    auto r = E().DoRaw(o.method, o.path, std::string(o.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 401) << o.method << " " << o.path << ": the rule covers the collection's POST only";
  }
}

TEST_F(TokenChecks, WithoutVSaaSThePostReachesTheOperation) {
  auto r = E().Do("POST", "/domains", "{}");
  EXPECT_NE(r.status, 405) << r.body;
  EXPECT_NE(r.status, 404) << r.body;
}

TEST_F(TokenChecks, UnknownPathsAndMethods) {
  auto none = E().Do("GET", "/no/such/path");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.JSON()["code"].AsInt(), 404);
  auto method = E().Do("PUT", "/about", "{}");
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.header.Get("Allow"), "GET");
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
