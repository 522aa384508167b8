// The report routes as the host assembles them, on a database of their own with a stand-in
// cloud introspection: statuses and bodies of every refusal, the wire's own checks, the
// secured routes of the report exporter and the answers' keys.
#include "tarvodata/internal/app/backend/rest/report/report.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/core/fmt.h"
#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/backend/account/account.h"
#include "tarvodata/internal/app/backend/auth/auth.h"
#include "tarvodata/internal/app/backend/rest/auth/auth.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_dashboards.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_private.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_reports.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_users.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_widgets.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::backend::rest::report {
namespace {

// A preset that the migrations put into the database; the tests use it without creating it.
constexpr const char* kAlarms = "6661af42-39e6-4266-9744-e50c5c1e0c5a";
// A well-formed UUID that no row has. It gets as far as the lookup and gives a 404, whereas "abc"
// fails in the store and gives a 500.
constexpr const char* kNobody = "77777777-7777-7777-7777-777777777777";

// One response, read to its end. A code of 0 means that the request itself failed.
struct Got {
  int code = 0;
  std::string body;
  http::Header header;
};

// Builds the backend anew for every test: an empty database, both migrated stores, two users, a
// fake cloud and an HTTP server. Tests therefore share no rows and may count on exact lists.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because everything after it needs a PostgreSQL server.
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    auto accountRepo = std::make_shared<backend::account::PostgresRepository>(db);
    // Migrate returns an error that is true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(accountRepo->Migrate());
    accounts = std::make_shared<backend::account::Service>(accountRepo);
    auto repo = std::make_shared<backend::report::PostgresRepository>(db);
    // The seeded presets come from the migrations, so the tests that expect kAlarms or a full
    // preset list depend on these two calls.
    ASSERT_FALSE(repo->Migrate("default"));
    ASSERT_FALSE(repo->MigrateByVendor("default"));
    // Cloud user 10 is an admin with the right to create reports, 11 has neither.
    for (int64_t id : {10, 11}) {
      backend::account::User u{.Name = "u" + std::to_string(id), .CloudID = id};
      backend::account::Team t{.Name = "t" + std::to_string(id), .CloudID = id};
      // CreateUser fills in the ids of u and t, which the next line reads, so the order matters.
      // Both flags are true for 10 and false for 11.
      ASSERT_FALSE(accounts->CreateUser(ctx, u, t, id == 10, id == 10));
      users[id] = {u.ID, t.ID};
    }
    // Plays the cloud's token check: "ADMIN" is user 10, "PLAIN" is user 11, and any other token
    // is refused with a 400. A body that is not JSON or has no token gets a 400 too.
    cloud.AnswerWith([](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      json::Value body;
      if (json::Unmarshal(s.body, body) || !body.Find("token")) return {.status = 400};
      const std::string& token = body.Find("token")->AsString();
      std::string user = token == "ADMIN" ? "10" : token == "PLAIN" ? "11" : "";
      if (user.empty()) return {.status = 400, .body = R"({"result":"bad token"})"};
      // UserID is spliced in without quotes, so it arrives as a JSON number like the CloudID the
      // users were created with.
      return {.body = R"({"result":"ok","statusCode":200,"resultObject":{"UserID":)" + user + R"(,"active":true}})"};
    });
    auto tvn = backend::auth::NewTarvoNetRestClient(cloud.URL());
    ASSERT_TRUE(tvn.ok());
    // Shared by the authentication and report services, so both see the users created above.
    auto accountClient = std::make_shared<backend::client::AccountClient>(accounts);
    auto authService = std::make_shared<backend::auth::Service>(accountClient, *tvn);
    reports = std::make_shared<backend::report::Service>(repo, accountClient);
    api = std::make_shared<restapi::TarvoDataBackendAPI>(std::string(Description()));
    // The report routes alone are not enough: the authentication binding after this supplies the
    // authorizer that turns a token into a principal.
    bindApi(*api, reports);
    auth::bindApi(*api, auth::NewCloudTokenAuthorizer(authService), authService);
    auto registry = std::make_shared<metrics::Registry>();
    auto requests = pkg::prometheus::NewMetricsRegistry(registry, "backend");
    ASSERT_TRUE(requests.ok());
    // The test goes through the full HTTP handler, so routing, content checks and authentication
    // run before a report method does.
    server = std::make_unique<httptest::Server>(NewHandler(*requests, (*requests)->Handler(), api));
  }
  // The case tables fill these fields by position, so a field put in the middle would shift their
  // values. In {"PUT", "/reports/x", "ADMIN", "{}"} the fourth is the body. An empty token or
  // accept means that the header is not sent.
  struct Call {
    std::string method, target, token = "ADMIN", body = {}, type = "application/json", accept = {};
  };
  // The target is what follows the base path: "/reports" is sent to "/api/v1/tvd-backend/reports".
  // Checks here are EXPECT, because a fatal assertion cannot be used in a function that returns a
  // value.
  Got Do(const Call& call) {
    auto req = http::Request::New(call.method, server->URL() + "/api/v1/tvd-backend" + call.target, call.body);
    EXPECT_TRUE(req.ok());
    if (!call.token.empty()) req->header.Set("Authorization", call.token);
    // A content type goes out just with a body, so requests without one do not trip the media type
    // check.
    if (!call.body.empty() && !call.type.empty()) req->header.Set("Content-Type", call.type);
    if (!call.accept.empty()) req->header.Set("Accept", call.accept);
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    // Gives code 0 back, so the caller's status check fails as well instead of a missing response
    // being read.
    if (!resp.ok()) return {};
    return {(*resp)->status_code, *io::ReadAll(*(*resp)->body), (*resp)->header};
  }
  // A report of the admin's team, made through the route, with its id.
  std::string Created(std::string_view body) {
    auto got = Do({"POST", "/reports", "ADMIN", std::string(body)});
    EXPECT_EQ(got.code, 200) << got.body;
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(got.body, v));
    // Without an id the result is an empty string, which then fails where a caller compares ids or
    // lengths.
    return v.Find("id") ? v.Find("id")->AsString() : "";
  }
  // The database ids of a created user and team, which the paths need; the map key is the cloud
  // id.
  struct Who {
    std::string user, team;
  };

  ctx::Context ctx;
  // Members are destroyed in reverse order, so the server stops before the services it calls, and
  // the database goes after all that use it.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<backend::account::Service> accounts;
  std::shared_ptr<backend::report::Service> reports;
  std::map<int64_t, Who> users;
  tctest::fakehttp::Server cloud;
  std::shared_ptr<restapi::TarvoDataBackendAPI> api;
  std::unique_ptr<httptest::Server> server;
  http::Client client;
};

// One table for the refusals, run in order against a single report of the admin's. No case changes
// that report, since each request is turned down.
TEST_F(Routes, StatusesAndBodiesOfEveryKindOfFailure) {
  std::string own = Created(R"({"name":"own","content":[{"table":"events"}],"template":"layout"})");
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  ASSERT_EQ(own.size(), 36u);
  const std::string other = users[11].user;
  // The expected body also selects the comparison. One starting with {"code" is compared as JSON,
  // others byte for byte with their final newline, and an empty one also demands that no content
  // type is set.
  struct Case {
    Call call;
    int code;
    std::string body;
  } cases[] = {
      // The wire's own checks, before any handler.
      {{"POST", "/reports", ""}, 401, "{\"code\":401,\"message\":\"unauthenticated for invalid credentials\"}"},
      {{"POST", "/reports", "ADMIN", R"({"name":"x"})", "text/plain"},
       415,
       "{\"code\":415,\"message\":\"unsupported media type \\\"text/plain\\\", only [application/json] are "
       "allowed\"}"},
      {{"GET", "/reports", "ADMIN", "", "", "text/html"},
       406,
       "{\"code\":406,\"message\":\"unsupported media type requested, only [application/json] are available\"}"},
      {{"PUT", "/reports/" + own, "ADMIN"}, 422, "{\"code\":602,\"message\":\"report in body is required\"}"},
      {{"PUT", "/reports/" + own, "ADMIN", " \n\t "}, 422, "{\"code\":602,\"message\":\"report in body is required\"}"},
      {{"PUT", "/reports/" + own, "ADMIN", "{}"}, 422, "{\"code\":602,\"message\":\"name in body is required\"}"},
      {{"PUT", "/reports/" + std::string(kAlarms) + "/filters", "ADMIN"},
       422,
       "{\"code\":602,\"message\":\"body in body is required\"}"},
      {{"GET", "/secured/auth/tarvonet?userId=abc", ""},
       422,
       R"({"code":601,"message":"userId in query must be of type int64: \"abc\""})"},
      {{"PUT", "/reports/" + own, "ADMIN", R"({"name":1})"}, 400, R"({"code":400,"message":"*"})"},
      // The service's refusals with their texts.
      {{"PUT", "/reports", "PLAIN"}, 403, "{\"message\":\"report user not admin in team \"}\n"},
      {{"POST", "/reports", "PLAIN", R"({"name":"p"})"},
       403,
       "{\"message\":\"user has no reports creation permission, report creation failed :report operation not "
       "allowed\"}\n"},
      {{"PUT", "/reports/" + std::string(kAlarms), "ADMIN", R"({"name":"p"})"},
       403,
       "{\"message\":\"update failed: report operation not allowed\"}\n"},
      {{"DELETE", "/reports/" + own, "PLAIN"}, 403, "{\"message\":\"delete failed: report operation not allowed\"}\n"},
      {{"GET", "/reports/" + own + "/content", "PLAIN"},
       403,
       "{\"message\":\"user has no reports read permission, report read failed :report operation not allowed\"}\n"},
      {{"GET", "/reports/" + std::string(kNobody) + "/content"}, 404, "{\"message\":\"report not found\"}\n"},
      {{"GET", "/reports/" + std::string(kNobody) + "/template"}, 404, "{\"message\":\"report not found\"}\n"},
      {{"PUT", "/reports/" + std::string(kNobody), "ADMIN", R"({"name":"p"})"},
       404,
       "{\"message\":\"report not found\"}\n"},
      {{"DELETE", "/reports/" + std::string(kNobody)}, 404, "{\"message\":\"report not found\"}\n"},
      {{"GET", "/reports/" + own + "/filters"}, 404, "{\"message\":\"report filter not found\"}\n"},
      {{"PUT", "/reports/" + own + "/filters", "ADMIN", "{}"}, 404, "{\"message\":\"preset not found\"}\n"},
      {{"GET", "/secured/users/" + other + "/reports/" + own + "/filters", ""},
       404,
       "{\"message\":\"report filter not found\"}\n"},
      // A report needs its queries: the store refuses one without.
      {{"POST", "/reports", "ADMIN", R"({"name":"no content"})"}, 500, "{\"message\":\"internal server error\"}\n"},
      // An id that is no UUID is the store's failure, whose text stays in the log.
      {{"GET", "/reports/abc/content"}, 500, "{\"message\":\"internal server error\"}\n"},
      {{"DELETE", "/reports/abc"}, 500, "{\"message\":\"internal server error\"}\n"},
      // Another user's list: 401 and nothing else.
      {{"GET", "/users/" + other + "/reports"}, 401, ""},
  };
  for (const Case& k : cases) {
    // Names the request in a failure message, as the cases share the same assertions.
    SCOPED_TRACE(k.call.method + " " + k.call.target);
    Got got = Do(k.call);
    EXPECT_EQ(got.code, k.code);
    // Replies made before a handler runs carry a "code" field. The handlers' own errors have a
    // message alone, and so take the other branch.
    if (k.body.starts_with("{\"code\"")) {
      // The runtime's replies: JSON with the code and message ("*": any parse message).
      json::Value want, have;
      ASSERT_FALSE(json::Unmarshal(k.body, want));
      ASSERT_FALSE(json::Unmarshal(got.body, have)) << got.body;
      EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
      // The end of a parse message is the parser's own wording, so just its code and its fixed
      // beginning are compared.
      if (want.Find("message")->AsString() == "*") {
        EXPECT_EQ(have.Find("code")->AsFloat(), want.Find("code")->AsFloat()) << got.body;
        EXPECT_TRUE(have.Find("message")->AsString().starts_with("parsing report body from \"\" failed, because "))
            << got.body;
      } else {
        EXPECT_EQ(have, want) << got.body;
      }
    } else {
      // Exact text, so a change of key order, escaping or the closing newline shows up here.
      EXPECT_EQ(got.body, k.body);
    }
    // Covers the 401 for another user's list, which has neither payload nor type.
    if (k.body.empty()) {
      EXPECT_EQ(got.header.Get("Content-Type"), "");
    }
  }
}

// The steps build on one another: the report made first is renamed, listed, read and at last
// deleted, so they cannot be reordered.
TEST_F(Routes, CreateUpdateDeleteAndWhatTheyAnswer) {
  // The empty group and preset ids are sent on purpose: they must count as none and not appear in
  // the answer.
  auto made = Do({"POST", "/reports", "ADMIN", R"({"name":"<x>","groupId":"","presetId":"","content":{"a":1}})"});
  ASSERT_EQ(made.code, 200);
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(made.body, v));
  std::string id = v.Find("id")->AsString();
  // No group, no preset, the flags as the service left them, the content as sent, "<" as is.
  EXPECT_EQ(made.body, "{\"canBeDeleted\":false,\"canBeUpdated\":false,\"content\":{\"a\":1},\"id\":\"" + id +
                           "\",\"name\":\"<x>\",\"template\":\"\"}\n");
  // Content is left out on purpose. The answer shows null for it, while the later read of the
  // content still finds {"a":1}.
  auto updated = Do({"PUT", "/reports/" + id, "ADMIN", R"({"name":"renamed","template":"t2"})"});
  EXPECT_EQ(updated.code, 200);
  EXPECT_EQ(updated.body, "{\"canBeDeleted\":false,\"canBeUpdated\":false,\"content\":null,\"id\":\"" + id +
                              "\",\"name\":\"renamed\",\"template\":\"t2\"}\n");
  // The summary always says whether an update is due; the stored jsonb comes back as stored.
  auto mine = Do({"GET", "/users/" + users[10].user + "/reports?lang="});
  // Unlike the create and update replies, the list has both permission flags true, because here
  // the service has worked them out for the caller. An empty "lang" must not be an error.
  EXPECT_EQ(mine.code, 200);
  EXPECT_EQ(mine.body, "[{\"canBeDeleted\":true,\"canBeUpdated\":true,\"id\":\"" + id +
                           "\",\"name\":\"renamed\",\"needUpdate\":false}]\n");
  // Proves that the update above did not wipe the content.
  auto content = Do({"GET", "/reports/" + id + "/content"});
  EXPECT_EQ(content.body, "{\"result\":{\"a\":1}}\n");
  // "/{id}/template" is a preset's layout; "/reports/{id}/template" the report's own.
  EXPECT_EQ(Do({"GET", "/reports/" + id + "/template"}).body, "{\"result\":\"t2\"}\n");
  // A report's id is not a preset's, so the layout is an empty string with a 200 and not a 404.
  EXPECT_EQ(Do({"GET", "/" + id + "/template"}).body, "{\"result\":\"\"}\n");
  // A deletion answers with a bare 204, without body or content type.
  auto deleted = Do({"DELETE", "/reports/" + id});
  EXPECT_EQ(deleted.code, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(deleted.header.Get("Content-Type"), "");
  // The list is an empty array once the only report is gone, not null.
  EXPECT_EQ(Do({"GET", "/users/" + users[10].user + "/reports"}).body, "[]\n");
  // The admin may refresh from presets even with no reports left; the plain user's 403 for the
  // same call is in the failure table.
  auto presets = Do({"PUT", "/reports"});
  EXPECT_EQ(presets.code, 204);
  EXPECT_EQ(presets.header.Get("Content-Type"), "");
}

// Unusual requests that must still give a 200. The cases share one report and run in order: the
// list after the first shows the name unchanged, and the later rename to "again" would alter it.
TEST_F(Routes, EdgesThatSucceed) {
  // The empty object matters: a report without content is refused by the store, while {} counts as
  // content.
  std::string bare = Created(R"({"name":"bare","content":{}})");
  struct Case {
    Call call;
    std::string body;
  } cases[] = {
      // An empty name reaches the service, which keeps the stored one; the answer is the request.
      {{"PUT", "/reports/" + bare, "ADMIN", R"({"name":""})"},
       "{\"canBeDeleted\":false,\"canBeUpdated\":false,\"content\":null,\"id\":\"" + bare +
           "\",\"name\":\"\",\"template\":\"\"}\n"},
      {{"GET", "/users/" + users[10].user + "/reports"},
       "[{\"canBeDeleted\":true,\"canBeUpdated\":true,\"id\":\"" + bare +
           "\",\"name\":\"bare\",\"needUpdate\":false}]\n"},
      {{"GET", "/reports/" + bare + "/template"}, "{\"result\":\"\"}\n"},
      // A valid body followed by other text is read up to its end.
      {{"PUT", "/reports/" + bare, "ADMIN", R"({"name":"again"} trailing)"},
       "{\"canBeDeleted\":false,\"canBeUpdated\":false,\"content\":null,\"id\":\"" + bare +
           "\",\"name\":\"again\",\"template\":\"\"}\n"},
      {{"GET", "/secured/users/" + users[11].user + "/reports/" + kNobody + "/template", ""}, "{\"result\":\"\"}\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call.method + " " + k.call.target + " " + k.call.body);
    Got got = Do(k.call);
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, k.body);
  }
}

// Checks how the language parameter is read, by way of the names in the preset list.
TEST_F(Routes, PresetListsByLanguage) {
  // With "?lang=ru&lang=de" the Russian names are not expected, so the first of two values does
  // not win. "RU" shows that the match is case-sensitive.
  struct Case {
    std::string query, first;
  } cases[] = {
      {"", "COVID-19"},         {"?lang=", "COVID-19"},   {"?lang=ru&lang=de", "COVID-19"},
      {"?lang=ru", "COVID-19"}, {"?lang=RU", "COVID-19"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto got = Do({"GET", "/reports" + k.query});
    ASSERT_EQ(got.code, 200);
    json::Value list;
    ASSERT_FALSE(json::Unmarshal(got.body, list));
    // The number of presets the migrations seed; adding or removing one there changes this count.
    ASSERT_EQ(list.size(), 19u);
    const json::Value& first = list.AsArray().front();
    EXPECT_EQ(first.Find("groupName")->AsString(), k.first);
    EXPECT_FALSE(first.Find("needUpdate")->AsBool());
    // The list is made of summaries, so the key has to be missing altogether, not null.
    EXPECT_EQ(first.Find("content"), nullptr);
    // Only "ru" itself has the Russian names.
    bool russian = got.body.find("Прочее") != std::string::npos;
    // Comparing the two booleans checks both directions: the names must be there for "ru" and
    // absent for every other query.
    EXPECT_EQ(russian, k.query == "?lang=ru");
  }
}

// A user's change to a preset's filters must be seen by that user alone. The plain user's filters
// are read before the admin's write and again after it.
TEST_F(Routes, FiltersOfAPresetPerUser) {
  const std::string filters = "/reports/" + std::string(kAlarms) + "/filters";
  auto seed = Do({"GET", filters, "PLAIN"});
  ASSERT_EQ(seed.code, 200);
  // The first read returns the seeded filters, since nobody has saved any yet.
  EXPECT_NE(seed.body.find("alertReviewer"), std::string::npos);
  // The body is any JSON value, here an array, and replaces the filters for the admin.
  EXPECT_EQ(Do({"PUT", filters, "ADMIN", "[1, 2]"}).code, 204);
  EXPECT_EQ(Do({"GET", filters, "ADMIN"}).body, "{\"result\":[1,2]}\n");
  // Same text as before the admin's write, so the write did not touch the shared seed.
  EXPECT_EQ(Do({"GET", filters, "PLAIN"}).body, seed.body);
  // The secured path is the user's prefix followed by the same "/reports/…/filters" part, and
  // without a token it finds what the admin saved.
  EXPECT_EQ(Do({"GET", "/secured/users/" + users[10].user + filters, ""}).body, "{\"result\":[1,2]}\n");
  // A well-formed id without a preset is refused, so filters cannot be saved for one that does not
  // exist.
  EXPECT_EQ(Do({"PUT", "/reports/" + std::string(kNobody) + "/filters", "ADMIN", "{}"}).code, 404);
}

// The secured routes take team and user from the path, so the requests go out with no token or one
// the cloud does not know.
TEST_F(Routes, TheExporterReadsAUsersReportsWithoutAToken) {
  std::string a = Created(R"({"name":"a","content":[1],"template":"ta"})");
  std::string b = Created(R"({"name":"b","content":[2],"template":"tb"})");
  const std::string path = "/secured/teams/" + users[10].team + "/users/" + users[10].user + "/reports";
  // The expected full list: a before b, in order of creation, with content and template. Unlike
  // the summary it has no "needUpdate" key.
  const std::string both = "[{\"canBeDeleted\":true,\"canBeUpdated\":true,\"content\":[1],\"id\":\"" + a +
                           "\",\"name\":\"a\",\"template\":\"ta\"},{\"canBeDeleted\":true,\"canBeUpdated\":true,"
                           "\"content\":[2],\"id\":\"" +
                           b + "\",\"name\":\"b\",\"template\":\"tb\"}]\n";
  // An empty body, {}, an empty id list and null all ask for every report; a list with b's id
  // gives b alone. The code defaults to 200, so just the refused case has to name one.
  struct Case {
    std::string body, token, want;
    int code = 200;
  } cases[] = {
      {"", "", both},
      {"{}", "", both},
      {R"({"ids":[]})", "whatever", both},
      {"null", "", both},
      {"{\"ids\":[\"" + b + "\"]}", "",
       "[{\"canBeDeleted\":true,\"canBeUpdated\":true,\"content\":[2],\"id\":\"" + b +
           "\",\"name\":\"b\",\"template\":\"tb\"}]\n"},
      {"   ", "", "", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    // A body of spaces is still a body and fails to parse, hence the 400, while an empty string
    // sends none at all. The token "whatever" must make no difference.
    auto got = Do({"POST", path, k.token, k.body});
    EXPECT_EQ(got.code, k.code);
    // For the refused body the status is enough; its text is not compared.
    if (k.code == 200) {
      EXPECT_EQ(got.body, k.want);
    }
  }
  // Another team's user reads nothing of it.
  auto stranger = Do({"POST", "/secured/teams/" + users[10].team + "/users/" + users[11].user + "/reports", ""});
  EXPECT_EQ(stranger.body, "[]\n");
  // A preset's layout does not depend on a team, so user 11 can have it read as well. Finding
  // "ReportGuid" shows that it is the stored layout and not the empty string given for an unknown
  // id.
  auto layout = Do({"GET", "/secured/users/" + users[11].user + "/reports/" + kAlarms + "/template", ""});
  EXPECT_EQ(layout.code, 200);
  EXPECT_NE(layout.body.find("ReportGuid"), std::string::npos);
}

// Adds the Authorization header to the client's requests. The token is sent as given, with no
// scheme put in front, so a caller who wants "Bearer " must include it.
class Bearer : public openapi::AuthInfoWriter {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  // An error from setting the header is handed back to the client rather than dropped.
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {token_});
  }

 private:
  std::string token_;
};

// Sends requests through the typed client, so that a mismatch between the client's models and the
// JSON the routes write shows up here and not in a program that uses both.
TEST_F(Routes, TheBackOfficeClientReadsWhatTheRoutesWrite) {
  namespace cl = ::tarvodata::internal::pkg::client::rest::tvdbackend::client;
  namespace cm = ::tarvodata::internal::pkg::client::rest::tvdbackend::models;
  // The client gets the host and the base path separately, with plain http as the scheme, since
  // the test server is reached that way.
  cl::TarvoDataBackend root(cl::NewHTTPClientWithConfig(
      nullptr,
      cl::TransportConfig{}.WithHost(server->Addr()).WithBasePath(std::string(kBasePath)).WithSchemes({"http"})));
  // The fake cloud knows just "ADMIN", so this also shows that the "Bearer " prefix is taken off
  // before the token is checked. The plain user below sends the token without it.
  Bearer admin("Bearer ADMIN");
  cm::ReportParams body;
  body.Name = "by client";
  // The preset ties the new report to a seeded one, which is what lets the list say later that an
  // update is due.
  body.PresetID = kAlarms;
  body.GroupID = "4c6865a7-876b-4d14-835c-fa9e521c9853";
  body.Content = json::Value(json::Value::Array{json::Value("q")});
  auto made = root.Reports->CreateReport(cl::reports::NewCreateReportParams().WithReport(body), &admin);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // The id is optional in the client's model; the length check after this catches a missing one.
  const std::string id = made.value()->Payload->ID.value_or("");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(made.value()->Payload->PresetID, kAlarms);
  // No language is given, so the default applies and the group name below is the English "Other".
  auto mine = root.Reports->GetUserReports(cl::reports::NewGetUserReportsParams().WithUserID(users[10].user), &admin);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_EQ(mine.value()->Payload.size(), 1u);
  // A copy made through the routes keeps version 0: behind its preset.
  EXPECT_EQ(mine.value()->Payload[0]->NeedUpdate, std::optional<bool>(true));
  EXPECT_EQ(mine.value()->Payload[0]->GroupName, "Other");
  // Called without an authenticator, as the secured route needs none. Naming the id exercises the
  // filter as the client writes it.
  auto full = root.Reports->SecuredGetUserReports(cl::reports::NewSecuredGetUserReportsParams()
                                                      .WithTeamID(users[10].team)
                                                      .WithUserID(users[10].user)
                                                      .WithReports(cm::Reports{.Ids = std::vector<std::string>{id}}));
  ASSERT_TRUE(full.ok()) << full.error().Message();
  ASSERT_EQ(full.value()->Payload.size(), 1u);
  // Content passes through both models unchanged: the array with one string comes back as it was
  // sent.
  EXPECT_EQ(json::Marshal(full.value()->Payload[0]->Content), "[\"q\"]");
  EXPECT_TRUE(full.value()->Payload[0]->CanBeDeleted.value_or(false));
  // This user is no admin, so the refresh from presets must be refused.
  Bearer plain("PLAIN");
  auto refused = root.Reports->UpdateReportsFromPresets(cl::reports::NewUpdateReportsFromPresetsParams(), &plain);
  ASSERT_FALSE(refused.ok());
  // A refusal reaches the client's caller as an error, and the status is looked for in its text.
  EXPECT_NE(refused.error().Message().find("403"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::rest::report
