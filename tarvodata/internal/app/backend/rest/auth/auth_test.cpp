// Callers of the back office as the host assembles it: the claims route and the AuthToken
// check over accounts on a database of their own and a stand-in cloud introspection.
#include "tarvodata/internal/app/backend/rest/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/backend/rest/account/account.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::backend::rest::auth {
namespace {

// What a test needs of a response, copied out so that it outlives the response object.
struct Got {
  int code = 0;
  std::string body;
  http::Header header;
};

// What the stand-in cloud says of each token.
const char* Introspection(const std::string& token) {
  if (token == "T") return R"({"CanViewFullAudit":true,"DomainID":5,"OrganizationID":42,"UserID":42,"active":true})";
  // No UserID, so the organization's 42 has to serve as the user.
  if (token == "O") return R"({"OrganizationID":42,"active":true})";
  if (token == "INACTIVE") return R"({"UserID":42,"active":false})";
  // Differs from INACTIVE in lacking the flag altogether: a missing "active" must count as
  // inactive.
  if (token == "NOACTIVE") return R"({"UserID":42})";
  // Active at the cloud, but SetUp creates no account with cloud ID 77, so the refusal has to come
  // from the accounts.
  if (token == "STRANGER") return R"({"UserID":77,"active":true})";
  if (token == "NOBODY") return R"({"active":true})";
  // Same user as T under another token, for a test that needs an answer not yet cached.
  if (token == "LATER") return R"({"UserID":42,"active":true})";
  return nullptr;
}

// Builds the whole chain anew for each test: a database with one user and team, both of cloud ID
// 42, the fake cloud, the auth service on a fake clock, and the HTTP server over both bound APIs.
// Since the service is new each time, no cached introspection passes from one test to the next.
class Callers : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    auto repo = std::make_shared<backend::account::PostgresRepository>(db);
    auto err = repo->Migrate();
    ASSERT_FALSE(err) << err.Message();
    accounts = std::make_shared<backend::account::Service>(repo);
    backend::account::User u{.Name = "u42", .CloudID = 42};
    backend::account::Team t{.Name = "t42", .CloudID = 42};
    ASSERT_FALSE(accounts->CreateUser(ctx, u, t, true, true));
    // Copied only after CreateUser, because Claims needs the IDs, which u and t lack when they are
    // built.
    user = u;
    team = t;
    // User 42 stands at one end of each row, first in the one of domain 9 and last in the one of
    // domain 8. Claims expects both domains, in the order [8,9].
    ASSERT_FALSE(accounts->CreateSharedUserDomains(ctx, {{42, 9, 1}, {2, 8, 42}}));

    cloud.AnswerWith([this](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      if (s.path != "/api/v1/auth/introspect") return {.status = 404};
      // Tested before the body is read, so while down is set even an unknown token gets a 500 and
      // not a 400.
      if (down) return {.status = 500, .body = R"({"result":"boom"})"};
      json::Value body;
      if (json::Unmarshal(s.body, body) || !body.Find("token")) return {.status = 400};
      const char* obj = Introspection(body.Find("token")->AsString());
      if (!obj) return {.status = 400, .body = R"({"result":"bad token"})"};
      return {.body = std::string(R"({"result":"ok","statusCode":200,"resultObject":)") + obj + "}"};
    });
    // The client takes the fake clock, so tests age its kept answers with Advance instead of
    // sleeping.
    auto tvn = backend::auth::NewTarvoNetRestClient(cloud.URL(), clock);
    ASSERT_TRUE(tvn.ok());
    service =
        std::make_shared<backend::auth::Service>(std::make_shared<backend::client::AccountClient>(accounts), *tvn);
    api = std::make_shared<restapi::TarvoDataBackendAPI>(std::string(Description()));
    bindApi(*api, NewCloudTokenAuthorizer(service), service);
    account::bindApi(*api, accounts);
    auto registry = std::make_shared<metrics::Registry>();
    auto requests = pkg::prometheus::NewMetricsRegistry(registry, "backend");
    ASSERT_TRUE(requests.ok());
    server = std::make_unique<httptest::Server>(NewHandler(*requests, (*requests)->Handler(), api));
  }
  // Sends token as the Authorization header exactly as given, with no scheme added; an empty one
  // sends no header at all.
  Got Do(const std::string& target, const std::string& token = "") {
    auto req = http::Request::New("GET", server->URL() + "/api/v1/tvd-backend" + target);
    EXPECT_TRUE(req.ok());
    if (!token.empty()) req->header.Set("Authorization", token);
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    // EXPECT_TRUE doesn't end the function, so this return keeps a failed request from being
    // dereferenced; the caller then sees code 0.
    if (!resp.ok()) return {};
    return {(*resp)->status_code, *io::ReadAll(*(*resp)->body), (*resp)->header};
  }
  // The exact body expected for user 42, final newline included. With domains it is the answer by
  // token T, which also carries the audit flag and domain 5 from the cloud; without, the answer by
  // user ID, which has neither.
  std::string Claims(bool domains) {
    return std::string(domains ? R"({"canViewFullAudit":true,"domainId":5,"domains":[8,9],)" : R"({"domains":null,)") +
           R"("teamCloudId":42,"teamId":")" + team.ID + R"(","teamName":"t42","userCloudId":42,"userId":")" + user.ID +
           "\"}\n";
  }

  ctx::Context ctx;
  // Declared before everything that uses it: members are destroyed in reverse order, so the server
  // and the connection go first and the database after them.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<backend::account::Service> accounts;
  backend::account::User user;
  backend::account::Team team;
  tctest::fakehttp::Server cloud;
  // Atomic because the test body changes it while the fake cloud's callback reads it.
  std::atomic<bool> down{false};
  tctest::clock::FakeClock clock;
  std::shared_ptr<backend::auth::Service> service;
  std::shared_ptr<restapi::TarvoDataBackendAPI> api;
  std::unique_ptr<httptest::Server> server;
  http::Client client;
};

TEST_F(Callers, ClaimsByUserIDAndByTokenOfEverySpelling) {
  // STRANGER alone would be refused, so a 200 shows that the user ID took precedence.
  auto byId = Do("/secured/auth/tarvonet?userId=42&token=STRANGER");
  EXPECT_EQ(byId.code, 200);
  EXPECT_EQ(byId.body, Claims(false));
  // The look-up by user ID is answered from the accounts, without the cloud.
  EXPECT_EQ(cloud.Count(), 0u);
  for (const char* spelling : {"Bearer+T", "bearer+T", "T"}) {
    SCOPED_TRACE(spelling);
    auto got = Do(std::string("/secured/auth/tarvonet?token=") + spelling);
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, Claims(true));
  }
  // One introspection for the three spellings.
  EXPECT_EQ(cloud.Count(), 1u);
  // The organization stands in for a token without a user.
  auto org = Do("/secured/auth/tarvonet?token=O");
  EXPECT_EQ(org.code, 200);
  EXPECT_NE(org.body.find("\"userCloudId\":42"), std::string::npos) << org.body;
}

TEST_F(Callers, RefusedCallersGet401WithoutBody) {
  // The first two never reach the cloud, the next four fail on the introspection or the account,
  // and the last is a user ID without an account.
  for (const char* q :
       {"", "?token=", "?token=INACTIVE", "?token=NOACTIVE", "?token=STRANGER", "?token=NOBODY", "?userId=77"}) {
    SCOPED_TRACE(q);
    auto got = Do(std::string("/secured/auth/tarvonet") + q);
    EXPECT_EQ(got.code, 401);
    EXPECT_EQ(got.body, "");
  }
  // A user ID that isn't a number fails parameter parsing, so it is a 422 and not a refusal.
  EXPECT_EQ(Do("/secured/auth/tarvonet?userId=x").code, 422);
}

TEST_F(Callers, CloudDownIs500AndAskedAgainAfterFiveSeconds) {
  down = true;
  auto failed = Do("/secured/auth/tarvonet?token=T");
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.body, "");
  // The cloud works again, yet the next request must still get the kept 500, with the count
  // staying at 1.
  down = false;
  // The failure is kept a few seconds, then the cloud is asked again.
  EXPECT_EQ(Do("/secured/auth/tarvonet?token=T").code, 500);
  EXPECT_EQ(cloud.Count(), 1u);
  // Six seconds, just past the five for which a failure is kept.
  clock.Advance(6 * core::Second);
  EXPECT_EQ(Do("/secured/auth/tarvonet?token=T").code, 200);
  EXPECT_EQ(cloud.Count(), 2u);
  // An answer is kept five minutes, an inactive one as well.
  EXPECT_EQ(Do("/secured/auth/tarvonet?token=INACTIVE").code, 401);
  // T was answered just before this step, so both answers are now 200 seconds old, under the limit
  // of 300. Neither is asked again: the count is 3, made of the failed T, the good T and INACTIVE.
  clock.Advance(200 * core::Second);
  EXPECT_EQ(Do("/secured/auth/tarvonet?token=INACTIVE").code, 401);
  EXPECT_EQ(Do("/secured/auth/tarvonet?token=T").code, 200);
  EXPECT_EQ(cloud.Count(), 3u);
}

TEST_F(Callers, ProtectedRoutesAndUserInfo) {
  auto info = Do("/userInfo", "Bearer T");
  EXPECT_EQ(info.code, 200);
  // canCreateReports comes from the role that CreateUser made for team 42, which is also the team
  // in the claims.
  EXPECT_EQ(info.body, R"({"canCreateReports":true,"localMode":null,"userId":")" + user.ID + "\"}\n");
  struct Case {
    std::string token;
    int code;
    std::string body;
  };
  // A refused caller is answered as one without a token.
  const std::string refused = R"({"code":401,"message":"unauthenticated for invalid credentials"})";
  for (const Case& c : {Case{"", 401, refused}, Case{"INACTIVE", 401, refused}, Case{"STRANGER", 401, refused}}) {
    SCOPED_TRACE(c.token);
    auto got = Do("/userInfo", c.token);
    EXPECT_EQ(got.code, c.code);
    // Compact removes differences in white space; a body that isn't JSON is compared as it stands,
    // so the failure shows it.
    EXPECT_EQ(json::Compact(got.body).value_or(got.body), c.body);
  }
}

// A check that could not be made, whether the cloud or the accounts store failed, answers 500
// with no word of its cause; the cause goes to the log.
TEST_F(Callers, AFailedCheckTellsTheCallerNothingOfItsCause) {
  // Collects the log in memory, so the test can check that the causes hidden from the caller were
  // written there.
  auto sink = std::make_shared<logging::MemorySink>();
  pkg::logger::Init("error", {}, sink);
  down = true;
  auto cloudDown = Do("/userInfo", "never-seen");
  down = false;
  // Breaks the accounts store under a running server: the introspection still succeeds, but the
  // query for the user then fails.
  ASSERT_TRUE(db->GetConnection().Exec("ALTER TABLE users RENAME TO gone_users").ok());
  // A token not used before in this test, so neither a kept answer nor the failure of the first
  // request can serve it.
  auto storeDown = Do("/userInfo", "LATER");
  // Takes the logger off this test's sink before the log is read and later tests run.
  pkg::logger::Init("warning", {});
  for (const auto* got : {&cloudDown, &storeDown}) {
    EXPECT_EQ(got->code, 500);
    EXPECT_EQ(json::Compact(got->body).value_or(got->body), R"({"code":500,"message":"internal server error"})");
  }
  std::string log = sink->Text();
  EXPECT_NE(log.find("caller check failed"), std::string::npos) << log;
  EXPECT_NE(log.find("token introspection at TarvoNet failed"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to fetch user from the database"), std::string::npos) << log;
  // PostgreSQL's own words for the renamed table: they must be in the log, while the check below
  // keeps them out of both replies.
  EXPECT_NE(log.find("does not exist"), std::string::npos) << log;
  for (const auto* got : {&cloudDown, &storeDown}) EXPECT_EQ(got->body.find("exist"), std::string::npos);
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::rest::auth
