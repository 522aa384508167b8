// The dashboard routes on the wire: the catalogue's paging and bodies, the caller's list, the
// answers of create, update, fork, clone and install, and every refusal with its status.
#include "tarvodata/internal/app/backend/rest/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include "platform/db/db.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/app/backend/rest/testing/testing.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_dashboards.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_private.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_reports.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_users.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_widgets.h"

namespace tarvodata::internal::app::backend::rest::dashboard {
namespace {

// The ids have the form of UUIDs because the store's id columns are of that type. No test creates
// a dashboard with kMissing, so it stands for a well-formed id that is not found.
const std::string kAlice = "11111111-1111-1111-1111-111111111111";
const std::string kBob = "22222222-2222-2222-2222-222222222222";
const std::string kMissing = "44444444-4444-4444-4444-444444444444";

// Stands in for the account lookup and knows bob alone, so an owner name in a reply shows that the
// lookup was used and a missing one that an unknown owner is left without a name.
class Names final : public backend::dashboard::AccountClient {
 public:
  core::Result<std::map<std::string, std::string>> GetUsersNames(const ctx::Context&,
                                                                 const std::vector<std::string>& ids) override {
    std::map<std::string, std::string> m;
    for (const auto& id : ids)
      if (id == kBob) m[id] = "bob";
    return m;
  }
};

// Gives "" for a body that is not JSON and for a missing key, so a wrong reply fails the
// comparison in the test instead of dereferencing a null value.
std::string Field(const std::string& body, const char* key) {
  json::Value v;
  if (json::Unmarshal(body, v) || !v.Find(key)) return "";
  return v.Find(key)->AsString();
}

class DashboardRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    // Token "A" is alice and "B" is bob; the tests name callers by these tokens.
    office = testing::Office::New({{"A", kAlice}, {"B", kBob}});
    ASSERT_TRUE(office);
    repo = std::make_shared<backend::dashboard::PostgresRepository>(office->db);
    ASSERT_FALSE(repo->Migrate());
    // The routes are bound before Serve, so they are in place when the first request arrives. The
    // service gets the same repo the tests write to directly, which makes those rows visible
    // through the routes.
    bindApi(*office->api, std::make_shared<backend::dashboard::Service>(repo, std::make_shared<Names>()));
    office->Serve();
  }
  // Written straight to the repository with no user id, which is what makes it predefined: the
  // create route would record the caller as its owner. CreateDashboard fills in d.ID.
  std::string Predefined(const std::string& title) {
    backend::dashboard::Dashboard d{
        .Title = title, .Description = "about", .Tags = "t", .Lang = "en", .Revision = "r1"};
    EXPECT_FALSE(repo->CreateDashboard(ctx::Context::Background(), d));
    return d.ID;
  }
  // A dashboard of the token's user through the route; its id.
  std::string Make(const std::string& token, bool pub, const std::string& title = "T") {
    // The title is pasted into the JSON without escaping, so a test must not pass one with a
    // double quote or a backslash; "bob's" is fine.
    auto got = office->Do("POST", "/dashboards", token,
                          R"({"title":")" + title +
                              R"(","description":"d","tags":"t","lang":"en","version":3,)"
                              R"("revision":"r1","public":)" +
                              (pub ? "true" : "false") + "}");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_EQ(got.code, 200) << got.body;
    return Field(got.body, "id");
  }
  std::unique_ptr<testing::Office> office;
  std::shared_ptr<backend::dashboard::PostgresRepository> repo;
};

// Twelve predefined dashboards and bob's public one make 13, enough for one full page of the
// default 10 and a second with 3.
TEST_F(DashboardRoutes, CataloguePagingDefaultsAndBodies) {
  for (int i = 1; i <= 12; i++) Predefined("p" + std::to_string(i));
  std::string bobs = Make("B", true, "bob's");
  // Both values are below 1, so the route uses page 1 and 10 rows.
  auto page = office->Do("GET", "/dashboards?page=0&rowsPerPage=-5", "A");
  ASSERT_EQ(page.code, 200);
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(page.body, v));
  ASSERT_EQ(v.Find("result")->size(), 10u);
  EXPECT_EQ(v.Find("total")->AsFloat(), 13);
  // The newest first: bob's, with its owner's name, then the predefined ones without.
  EXPECT_EQ(page.body.substr(0, page.body.find("},{") + 1),
            R"({"result":[{"description":"d","downloads":0,"id":")" + bobs +
                R"(","lang":"en","ownerName":"bob","revision":"r1","tags":"t","title":"bob's","trend":0})");
  // In this entry "trend" and the rest aside, the id follows straight after "downloads".
  EXPECT_NE(page.body.find(R"({"description":"about","downloads":0,"id":")"), std::string::npos);
  // The short form of a dashboard must not give away the owner's id or the fork origin.
  for (const char* never : {"ownerId", "forkId", "forkRevision"})
    EXPECT_EQ(page.body.find(never), std::string::npos) << never;
  // No parameters, and empty ones, are the same first page.
  EXPECT_EQ(office->Do("GET", "/dashboards", "A").body, page.body);
  EXPECT_EQ(office->Do("GET", "/dashboards?page=&rowsPerPage=&q=&lang=", "A").body, page.body);
  auto past = office->Do("GET", "/dashboards?page=3&rowsPerPage=10", "A");
  // The 13 rows end on page 2. A page without rows has a total of 0, and the body shows that a
  // zero total is left out.
  EXPECT_EQ(past.body, "{\"result\":[]}\n");
  auto second = office->Do("GET", "/dashboards?page=2", "A");
  ASSERT_FALSE(json::Unmarshal(second.body, v));
  // 13 less the 10 of the first page.
  EXPECT_EQ(v.Find("result")->size(), 3u);
  // Search reaches the same route.
  auto found = office->Do("GET", "/dashboards?q=bob&lang=en", "A");
  // The predefined titles are p1 to p12, so "bob" matches one dashboard, and the total counts the
  // matches rather than the catalogue.
  EXPECT_NE(found.body.find(R"("total":1)"), std::string::npos) << found.body;
  // In the first case both parameters are malformed but the body names page alone, so checking
  // stops at the first bad one. The 601 in the body is separate from the HTTP status, which is
  // 422.
  struct Bad {
    const char* query;
    std::string body;
  } bad[] = {
      {"page=abc&rowsPerPage=x", R"({"code":601,"message":"page in query must be of type int64: \"abc\""})"},
      {"rowsPerPage=1.5", R"({"code":601,"message":"rowsPerPage in query must be of type int64: \"1.5\""})"},
  };
  for (const auto& k : bad) {
    auto got = office->Do("GET", std::string("/dashboards?") + k.query, "A");
    EXPECT_EQ(got.code, 422) << k.query;
    EXPECT_EQ(got.body, k.body) << k.query;
  }
}

// Both users have a dashboard, so the exact comparison of alice's list also proves that bob's is
// not in it.
TEST_F(DashboardRoutes, TheCallersListByMyOrOwnIdOnly) {
  std::string mine = Make("A", false);
  Make("B", false);
  auto my = office->Do("GET", "/users/my/dashboards", "A");
  auto own = office->Do("GET", "/users/" + kAlice + "/dashboards", "A");
  EXPECT_EQ(my.code, 200);
  // The word "my" and the caller's own id must give the same bytes.
  EXPECT_EQ(my.body, own.body);
  // Content that was never set reads back as null, while a false "public" is left out.
  EXPECT_EQ(my.body, R"([{"description":"d","id":")" + mine +
                         R"(","lang":"en","layout":null,"owner":true,"revision":"r1","style":null,"tags":"t",)"
                         R"("title":"T","version":3,"widgets":null}])"
                         "\n");
  // Another user's id and two other spellings of "my" are refused alike, as the comparison is
  // case-sensitive.
  for (const std::string& other : {kBob, std::string("MY"), std::string("My")}) {
    auto got = office->Do("GET", "/users/" + other + "/dashboards", "A");
    EXPECT_EQ(got.code, 401) << other;
    EXPECT_EQ(got.body, "") << other;
    EXPECT_EQ(got.header.Get("Content-Type"), "") << other;
  }
  // The list of bob is searched for alice's id, the same separation seen from the other side.
  EXPECT_EQ(office->Do("GET", "/users/my/dashboards", "B").body.find(mine), std::string::npos);
}

// Create and update echo the content as it was sent, so what the request left out is missing from
// the reply; a later read gives null for it instead.
TEST_F(DashboardRoutes, CreateAndUpdateAnswerTheRequest) {
  auto made = office->Do("POST", "/dashboards", "A",
                         R"({"title":"T","description":"d","tags":"t","lang":"en","version":1,"revision":"r1",)"
                         R"("forkId":"","widgets":{"w":[1]},"commonFilter":true})");
  ASSERT_EQ(made.code, 200) << made.body;
  std::string id = Field(made.body, "id");
  // The empty "forkId" of the request does not come back: it counts as no fork at all.
  EXPECT_EQ(made.body, R"({"commonFilter":true,"description":"d","id":")" + id +
                           R"(","lang":"en","owner":true,"revision":"r1","tags":"t","title":"T","version":1,)"
                           R"("widgets":{"w":[1]}})"
                           "\n");
  auto up = office->Do("PUT", "/dashboards/" + id, "A",
                       R"({"title":"T2","description":"d2","tags":"t2","lang":"en","version":2,"revision":"r2",)"
                       R"("public":true,"forkRevision":"zzz","layout":{"l":1}})");
  ASSERT_EQ(up.code, 200) << up.body;
  // The "forkRevision" sent with the update is not taken over, and "widgets" and "commonFilter"
  // are gone, since an update replaces the content as a whole.
  EXPECT_EQ(up.body, R"({"description":"d2","id":")" + id +
                         R"(","lang":"en","layout":{"l":1},"owner":true,"public":true,"revision":"r2","tags":"t2",)"
                         R"("title":"T2","version":2})"
                         "\n");
  // Read back, the content cleared by the update is null.
  auto got = office->Do("GET", "/dashboards/" + id, "B");
  // Read as bob, which works because the update made the dashboard public; "owner" is therefore
  // false.
  EXPECT_EQ(got.body, R"({"description":"d2","id":")" + id +
                          R"(","lang":"en","layout":{"l":1},"owner":false,"public":true,"revision":"r2",)"
                          R"("style":null,"tags":"t2","title":"T2","version":2,"widgets":null})"
                          "\n");
  // Without a body the request is refused during parameter checking, with code 602, and the
  // handler does not run.
  auto none = office->Do("PUT", "/dashboards/" + id, "A");
  EXPECT_EQ(none.code, 422);
  EXPECT_EQ(none.body, R"({"code":602,"message":"dashboard in body is required"})");
  // A title alone is not enough: other fields of the body are required as well.
  auto missing = office->Do("POST", "/dashboards", "A", R"({"title":"T"})");
  EXPECT_EQ(missing.code, 422) << missing.body;
}

// Three ways to take bob's public dashboard: a fork is alice's own copy that remembers its source,
// a clone is a copy without that link, and an install gives access to the source itself under the
// same id.
TEST_F(DashboardRoutes, ForkCloneAndInstallAnswers) {
  std::string src = Make("B", true, "src");
  auto fork = office->Do("PUT", "/dashboards/" + src + "/fork", "A");
  ASSERT_EQ(fork.code, 200) << fork.body;
  EXPECT_EQ(Field(fork.body, "forkId"), src);
  EXPECT_EQ(Field(fork.body, "forkRevision"), "r1");
  EXPECT_NE(fork.body.find(R"("owner":true)"), std::string::npos);
  // The source is public but the fork is not: a false "public" is left out of the reply.
  EXPECT_EQ(fork.body.find(R"("public")"), std::string::npos);
  auto clone = office->Do("PUT", "/dashboards/" + src + "/clone", "A");
  ASSERT_EQ(clone.code, 200);
  EXPECT_EQ(clone.body.find("forkId"), std::string::npos) << clone.body;
  EXPECT_EQ(clone.body.find("forkRevision"), std::string::npos) << clone.body;
  auto install = office->Do("PUT", "/dashboards/" + src + "/install", "A");
  ASSERT_EQ(install.code, 200);
  EXPECT_EQ(Field(install.body, "id"), src);
  EXPECT_NE(install.body.find(R"("owner":false)"), std::string::npos);
  auto again = office->Do("PUT", "/dashboards/" + src + "/install", "A");
  // A second install fails in the service with an error the route does not map, so the answer is
  // the general 500 with its fixed text.
  EXPECT_EQ(again.code, 500);
  EXPECT_EQ(again.body, R"({"message":"internal server error"})"
                        "\n");
  // The owner makes it private again: installed or not, alice may not read it.
  auto hide = office->Do("PUT", "/dashboards/" + src, "B",
                         R"({"title":"src","description":"d","tags":"t","lang":"en","version":3,"revision":"r1"})");
  // The body has no "public", which an update takes as false, and that is what hides the
  // dashboard.
  ASSERT_EQ(hide.code, 200);
  auto denied = office->Do("GET", "/dashboards/" + src, "A");
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(denied.body, R"({"message":"dashboard access denied"})"
                         "\n");
}

// The cases run in order, as alice, against the same three dashboards. None of them changes the
// data, so a new case that does must go after those that rely on it.
TEST_F(DashboardRoutes, RefusalsWithTheirStatusesAndTexts) {
  std::string mine = Make("A", false);
  std::string bobs = Make("B", false);
  std::string pre = Predefined("pre");
  std::string body = R"({"title":"x","description":"d","tags":"t","lang":"en","version":1,"revision":"r"})";
  const std::string internal = "internal server error";
  // The ids "x" in the cases are not UUIDs, so they fail in the store and give 500, unlike
  // kMissing, which is well formed and gives 404.
  struct Case {
    const char* method;
    std::string target;
    int code;
    std::string message;  // "" for a reply without body
  } cases[] = {
      {"PUT", "/dashboards/" + mine + "/install", 400, "failed to install own dashboard"},
      {"PUT", "/dashboards/" + bobs + "/install", 403, "dashboard access denied"},
      {"PUT", "/dashboards/" + bobs + "/fork", 403, "dashboard access denied"},
      {"PUT", "/dashboards/" + bobs + "/clone", 403, "dashboard access denied"},
      {"GET", "/dashboards/" + bobs, 403, "dashboard access denied"},
      {"PUT", "/dashboards/" + bobs, 403, "dashboard update not allowed"},
      {"PUT", "/dashboards/" + pre, 403, "dashboard update not allowed"},
      {"GET", "/dashboards/" + kMissing, 404, "dashboard not found"},
      {"PUT", "/dashboards/" + kMissing, 404, "dashboard not found"},
      {"DELETE", "/dashboards/" + kMissing, 404, "dashboard not found"},
      {"PUT", "/dashboards/" + kMissing + "/fork", 404, "dashboard not found"},
      {"PUT", "/dashboards/" + kMissing + "/clone", 404, "dashboard not found"},
      {"PUT", "/dashboards/" + kMissing + "/install", 404, "dashboard not found"},
      {"GET", "/dashboards/x", 500, internal},
      {"PUT", "/dashboards/x", 500, internal},
      {"DELETE", "/dashboards/x", 500, internal},
      {"PUT", "/dashboards/x/fork", 500, internal},
      {"PUT", "/dashboards/x/clone", 500, internal},
      {"PUT", "/dashboards/x/install", 500, internal},
      // Another's dashboard the caller does not have: nothing to remove, no failure.
      {"DELETE", "/dashboards/" + bobs, 204, ""},
  };
  for (const auto& k : cases) {
    // "/dashboards/" is 12 characters long, so the search starts at the id. "/dashboards/x" has no
    // further slash and is an update that needs a body; "/dashboards/x/fork" has one at 13 and is
    // sent without.
    bool is_update = std::string(k.method) == "PUT" && k.target.find("/", 12) == std::string::npos;
    auto got = office->Do(k.method, k.target, "A", is_update ? body : "");
    EXPECT_EQ(got.code, k.code) << k.method << " " << k.target;
    // An empty message expects an empty body, as for 204; otherwise the JSON ends with a newline,
    // which the server adds.
    EXPECT_EQ(got.body, k.message.empty() ? "" : R"({"message":")" + k.message + "\"}\n")
        << k.method << " " << k.target;
  }
  // Bob still has his dashboard; alice's delete of her own removes it.
  EXPECT_EQ(office->Do("GET", "/dashboards/" + bobs, "B").code, 200);
  auto del = office->Do("DELETE", "/dashboards/" + mine, "A");
  EXPECT_EQ(del.code, 204);
  EXPECT_EQ(del.header.Get("Content-Type"), "");
  // After the removal even the owner gets 404, not 403.
  EXPECT_EQ(office->Do("GET", "/dashboards/" + mine, "A").code, 404);
}

// The content is changed by SQL, since what matters is the order of keys in the stored value and
// not in what a client sent.
TEST_F(DashboardRoutes, StoredContentIsSentAsTheStoreGivesIt) {
  std::string id = Make("A", false);
  // jsonb orders keys its own way (shorter first); the reply keeps that order.
  auto r = office->db->GetConnection().Exec(
      R"(UPDATE dashboards SET widgets = '{"aa": 1, "b": [2, 3]}' WHERE id = $1::uuid)", id);
  ASSERT_TRUE(r.ok());
  auto got = office->Do("GET", "/dashboards/" + id, "A");
  // "b" comes before "aa" because it is shorter. A reply that decoded the value and wrote its keys
  // in alphabetical order would turn them round and fail this test.
  EXPECT_NE(got.body.find(R"("widgets":{"b":[2,3],"aa":1})"), std::string::npos) << got.body;
}

// Puts bob's token into the header as it is, without a scheme word before it.
class Token final : public openapi::AuthInfoWriter {
 public:
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"B"});
  }
};

// Runs the client library against the live routes, so a path, parameter or field on which the two
// sides disagree shows up here.
TEST_F(DashboardRoutes, TheLandedClientReadsWhatTheRoutesAnswer) {
  namespace cl = ::tarvodata::internal::pkg::client::rest::tvdbackend::client;
  Predefined("pre");
  std::string bobs = Make("B", true, "bob's");
  // Host and base path are taken from the running office, and the scheme is plain http because the
  // test server has no TLS.
  cl::TarvoDataBackend root(cl::NewHTTPClientWithConfig(
      nullptr,
      cl::TransportConfig{}.WithHost(office->Addr()).WithBasePath(std::string(kBasePath)).WithSchemes({"http"})));
  Token token;
  auto page = root.Dashboards->GetPredefinedDashboards(
      cl::dashboards::NewGetPredefinedDashboardsParams().WithPage(1).WithRowsPerPage(1), &token);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  // Payload and Result can be unset, so they are checked with a fatal assertion before the lines
  // below dereference them.
  ASSERT_TRUE((*page)->Payload && (*page)->Payload->Result);
  // One row is asked for, yet the total counts both dashboards; the row is bob's, the newer one.
  EXPECT_EQ((*page)->Payload->Total, 2);
  ASSERT_EQ((*page)->Payload->Result->size(), 1u);
  EXPECT_EQ((*page)->Payload->Result->front()->OwnerName, "bob");
  auto mine = root.Dashboards->GetUserDashboards(cl::dashboards::NewGetUserDashboardsParams().WithUserID("my"), &token);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_EQ((*mine)->Payload.size(), 1u);
  EXPECT_EQ((*mine)->Payload.front()->ID.value_or(""), bobs);
  EXPECT_EQ((*mine)->Payload.front()->Owner.value_or(false), true);
  auto own =
      root.Dashboards->InstallDashboard(cl::dashboards::NewInstallDashboardParams().WithDashboardID(bobs), &token);
  // The 400 reaches the caller as an error and not as a result, and its text still holds the
  // server's message.
  ASSERT_FALSE(own.ok());
  EXPECT_NE(own.error().Message().find("failed to install own dashboard"), std::string::npos) << own.error().Message();
  auto gone =
      root.Dashboards->DeleteDashboard(cl::dashboards::NewDeleteDashboardParams().WithDashboardID(bobs), &token);
  // A 204 without a body counts as success for the client.
  EXPECT_TRUE(gone.ok()) << gone.error().Message();
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::rest::dashboard
