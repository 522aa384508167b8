// The dictionary's API assembled as the host assembles it, over freshly migrated catalogues on
// a database of its own and a stand-in back office, asked over loopback HTTP.
#include "tarvodata/internal/app/dictionary/rest/rest.h"

#include <gtest/gtest.h>

#include "platform/core/panic.h"
#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/dictionary/rest/schema/schema.h"
#include "tarvodata/internal/app/dictionary/rest/table/table.h"
#include "tarvodata/internal/app/dictionary/rest/timeperiod/timeperiod.h"
#include "tarvodata/internal/pkg/auth/auth.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::dictionary::rest {
namespace {

// Lets the routes read columns straight from a repository. It keeps a reference, so the repository
// must outlive the API object that holds this source; the fixture's member order sees to that.
class Columns : public schema::ColumnsSource {
 public:
  explicit Columns(dictionary::schema::Repository& repo) : repo_(repo) {}
  core::Result<std::vector<dictionary::schema::Column>> GetColumns(const ctx::Context& c) override {
    return repo_.GetColumns(c);
  }

 private:
  dictionary::schema::Repository& repo_;
};

struct Got {
  int code = 0;
  std::string body;
  http::Header header;
};

class DictionaryAPI : public ::testing::Test {
 protected:
  // Three stages that cannot be swapped: the catalogues are migrated so there is something to
  // read, then the handlers and the token check are bound, and last the handler is built, because
  // slots bound after the route table are not used.
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    repo = std::make_unique<dictionary::schema::PostgresRepository>(db);
    ASSERT_FALSE(repo->Migrate());
    auto tables = std::make_shared<dictionary::table::PostgresRepository>(db);
    ASSERT_FALSE(tables->Migrate());
    auto periods = std::make_shared<dictionary::timeperiod::PostgresRepository>(db);
    ASSERT_FALSE(periods->Migrate());

    // The token decides the outcome: "good" is a known user, "refused" gets 401, and anything else
    // makes the back office itself fail with 500. A test picks a case by the token it sends.
    backoffice.AnswerWith([](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      if (s.raw_query == "token=good") {
        return {.body = R"({"userId":"u-1","userCloudId":11,"teamId":"t-1","teamName":"T","domainId":3})"};
      }
      if (s.raw_query == "token=refused") return {.status = 401};
      return {.status = 500, .body = R"({"message":"boom"})"};
    });
    auto auth = pkg::auth::NewTarvoDataAuthenticator(backoffice.URL() + "/api/v1/tvd-backend");
    ASSERT_TRUE(auth.ok());
    registry = std::make_shared<metrics::Registry>();
    auto requests = pkg::prometheus::NewMetricsRegistry(registry, "dictionary");
    ASSERT_TRUE(requests.ok());
    api = std::make_shared<restapi::TarvoDataDictionaryAPI>(std::string(Description()));
    fields = std::make_shared<dictionary::schema::FieldService>(*repo);
    schema::bindApi(*api, fields, std::make_shared<Columns>(*repo));
    table::bindApi(*api, std::make_shared<dictionary::table::Service>(tables));
    timeperiod::bindApi(*api, std::make_shared<dictionary::timeperiod::Service>(periods));
    // Replaces the stub that would answer 501 on the token routes.
    api->AuthTokenAuth = pkg::auth::NewTokenCheck(*auth);
    auto handler = NewHandler(*requests, (*requests)->Handler(), api);
    server = std::make_unique<httptest::Server>(handler);
  }

  // Without a token no Authorization header is sent at all, which is how the tests reach the
  // unauthenticated case.
  Got Do(const std::string& method, const std::string& target, const std::string& token = "") {
    auto req = http::Request::New(method, server->URL() + "/api/v1/tvd-dictionary" + target);
    EXPECT_TRUE(req.ok());
    if (!token.empty()) req->header.Set("Authorization", token);
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {};
    Got g{(*resp)->status_code, *io::ReadAll(*(*resp)->body), (*resp)->header};
    return g;
  }
  // A body that does not parse fails the test and is printed; the value is returned in either
  // case, so the checks after it still run.
  json::Value JSON(const std::string& body) {
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(body, v)) << body;
    return v;
  }

  // Members are destroyed from the last to the first: the server goes before the API, the services
  // and the repository its handlers use, and the database goes last.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::unique_ptr<dictionary::schema::PostgresRepository> repo;
  std::shared_ptr<dictionary::schema::FieldService> fields;
  tctest::fakehttp::Server backoffice;
  std::shared_ptr<metrics::Registry> registry;
  std::shared_ptr<restapi::TarvoDataDictionaryAPI> api;
  std::unique_ptr<httptest::Server> server;
  http::Client client;
};

// Covers the routes that need no token, and how the router answers a wrong method or an unknown
// path.
TEST_F(DictionaryAPI, CommonRoutes) {
  auto v = Do("GET", "");
  EXPECT_EQ(v.code, 200);
  EXPECT_EQ(v.header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(JSON(v.body).IsObject());
  EXPECT_NE(v.body.find("\"planKey\""), std::string::npos);
  auto h = Do("GET", "/heartbeat");
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "");
  auto spec = Do("GET", "/openapi-spec");
  EXPECT_EQ(spec.code, 200);
  EXPECT_TRUE(spec.body.ends_with("}\n"));
  // The first newline is also the last character, so the description was written on one line.
  EXPECT_EQ(spec.body.find("\n"), spec.body.size() - 1);  // compact
  EXPECT_NE(spec.body.find("\"basePath\":\"/api/v1/tvd-dictionary\""), std::string::npos);
  EXPECT_NE(spec.body.find("\"AuthToken\""), std::string::npos);
  auto m = Do("GET", "/metrics");
  EXPECT_EQ(m.code, 200);
  // The counter already has a 200 line because the three requests above were answered before this
  // one.
  EXPECT_NE(m.body.find("dictionary_http_requests_total{status=\"200\"}"), std::string::npos) << m.body;
  auto post = Do("POST", "/events/tables");
  // The path exists for GET, so a POST is 405 with the allowed method named, while the unknown
  // path below is 404.
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET");
  EXPECT_EQ(Do("GET", "/nothing/here").code, 404);
}

// Takes the token check through its outcomes first, then follows the lang parameter on the routes
// behind it.
TEST_F(DictionaryAPI, TokenRoutes) {
  auto none = Do("GET", "/timeperiods");
  EXPECT_EQ(none.code, 401);
  EXPECT_EQ(*json::Compact(none.body), R"({"code":401,"message":"unauthenticated for invalid credentials"})");
  auto refused = Do("GET", "/timeperiods", "refused");
  EXPECT_EQ(refused.code, 401);
  // The same text as for a missing token, so the answer does not tell the two cases apart.
  EXPECT_EQ(*json::Compact(refused.body), R"({"code":401,"message":"unauthenticated for invalid credentials"})");
  auto failing = Do("GET", "/timeperiods", "other");
  // A failing back office is not a verdict on the token: answering 401 here would tell a valid
  // user that the credentials are wrong.
  EXPECT_EQ(failing.code, 500);
  // The back office's failure text never names the token.
  EXPECT_EQ(failing.body.find("other"), std::string::npos) << failing.body;

  auto zh = Do("GET", "/timeperiods?lang=zh", "good");
  ASSERT_EQ(zh.code, 200) << zh.body;
  auto list = JSON(zh.body);
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(json::Marshal(list.AsArray()[0]), R"({"translation":"自定义","type":"userdefined"})");
  EXPECT_EQ(json::Marshal(list.AsArray()[24]), R"({"translation":"永远","type":"forever"})");
  auto de = JSON(Do("GET", "/timeperiods?lang=de", "good").body);
  // There are no German titles, so the English ones are used instead of an error or an empty text.
  EXPECT_EQ(json::Marshal(de.AsArray()[24]), R"({"translation":"All the time","type":"forever"})");
  // When lang is repeated the last value counts: ru followed by en gives the English title.
  auto last = JSON(Do("GET", "/timeperiods?lang=ru&lang=en", "good").body);
  EXPECT_EQ(json::Marshal(last.AsArray()[0]), R"({"translation":"User defined","type":"userdefined"})");

  // The language is matched without regard to case: RU finds the Russian titles.
  auto ru = Do("GET", "/events/tables?lang=RU", "good");
  ASSERT_EQ(ru.code, 200) << ru.body;
  EXPECT_NE(ru.body.find("События детекторов"), std::string::npos) << ru.body;
  EXPECT_EQ(JSON(ru.body).size(), 5u);
  auto fields_en = Do("GET", "/events/fields", "good");
  ASSERT_EQ(fields_en.code, 200);
  EXPECT_EQ(JSON(fields_en.body).size(), 97u);
}

// These routes are asked without a token and answer 200. They return the catalogue itself, without
// translated titles.
TEST_F(DictionaryAPI, SecuredRoutes) {
  auto names = Do("GET", "/secured/events/tables");
  ASSERT_EQ(names.code, 200);
  auto v = JSON(names.body);
  ASSERT_EQ(v.size(), 5u);
  // The tables come as plain names here, whereas /events/tables returns objects with a
  // description.
  EXPECT_TRUE(v.AsArray()[0].IsString());
  auto fieldsAll = Do("GET", "/secured/events/fields");
  ASSERT_EQ(fieldsAll.code, 200);
  auto fv = JSON(fieldsAll.body);
  // Three more than the 97 that /events/fields returns from the same catalogue, so the two routes
  // do not list the same set.
  ASSERT_EQ(fv.size(), 100u);
  EXPECT_EQ(fieldsAll.body.find("\"translation\":\"C"), std::string::npos);  // no titles
  // A descriptor without lists writes them as null and leaves empty texts out.
  EXPECT_NE(fieldsAll.body.find(R"("childs":null)"), std::string::npos);
  auto cols = Do("GET", "/secured/schema/columns");
  EXPECT_EQ(cols.code, 200);
  // The migrations leave the column list empty, and an empty list is written as [] and not as
  // null.
  EXPECT_EQ(cols.body, "[]\n");
  auto tr = Do("GET", "/secured/translations");
  EXPECT_EQ(tr.code, 200);
  EXPECT_EQ(JSON(tr.body).size(), 422u);
  // The rows are removed behind the service's back. The next request already answers {}, so the
  // texts are read from the database again and not kept from the request above.
  ASSERT_TRUE(db->GetConnection().Exec("DELETE FROM translations").ok());
  EXPECT_EQ(Do("GET", "/secured/translations").body, "{}\n");
}

TEST_F(DictionaryAPI, DatabaseFailuresAre500) {
  for (const char* t : {"events_tables_locales", "time_periods_locales", "events_fields_locales", "translations",
                        "columns", "events_fields", "events_tables"}) {
    // Renaming a table makes the queries that name it fail while the connection stays good:
    // "columns" becomes "gone_columns".
    ASSERT_TRUE(db->GetConnection().Exec(core::Sprintf("ALTER TABLE %s RENAME TO gone_%s", t, t)).ok());
  }
  for (const char* route : {"/events/fields", "/events/tables", "/timeperiods", "/secured/events/fields",
                            "/secured/events/tables", "/secured/translations", "/secured/schema/columns"}) {
    SCOPED_TRACE(route);
    // The token is sent everywhere, so the token routes get past their check and reach the failing
    // query. The secured routes do not need it.
    auto g = Do("GET", route, "good");
    EXPECT_EQ(g.code, 500);
    // The body stays the same general text on each route, so table names and SQL errors do not
    // reach the client.
    EXPECT_EQ(*json::Compact(g.body), R"({"message":"internal server error"})");
  }
}

// Checks two things on a separate API object: a panic in a handler still gives the client an
// answer, and slots changed after NewHandler have no effect.
TEST_F(DictionaryAPI, APanickingHandlerIs500AndUncounted) {
  // A registry of its own, so the counts checked below come from this test's requests alone.
  auto reg = std::make_shared<metrics::Registry>();
  auto requests = pkg::prometheus::NewMetricsRegistry(reg, "dictionary");
  ASSERT_TRUE(requests.ok());
  auto own = std::make_shared<restapi::TarvoDataDictionaryAPI>(std::string(Description()));
  own->MetadataGetTranslationsHandler = std::make_shared<restapi::metadata::GetTranslationsHandlerFunc>(
      [](restapi::metadata::GetTranslationsParams) -> std::unique_ptr<openapi::Responder> {
        core::Panic("translations exploded");
      });
  auto handler = NewHandler(*requests, (*requests)->Handler(), own);
  // Bound after the route table was built: never used.
  own->MetadataGetEventsTablesSecuredHandler = nullptr;
  // Takes the place of the server from SetUp, so Do now reaches the API built here.
  server = std::make_unique<httptest::Server>(handler);
  auto boom = Do("GET", "/secured/translations");
  EXPECT_EQ(boom.code, 500);
  // The slot was emptied above, yet the stub still answers: the route table kept the handler it
  // was built with.
  EXPECT_EQ(Do("GET", "/secured/events/tables").code, 501);
  auto m = Do("GET", "/metrics");
  // The panic leaves the handler before its request is counted, so this 500 is missing from the
  // metrics. An ordinary answer is counted, as the single 501 below shows.
  EXPECT_EQ(m.body.find("status=\"500\""), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("dictionary_http_requests_total{status=\"501\"} 1"), std::string::npos) << m.body;
}

// Sends log lines to memory and compares two levels: at trace the answer itself is logged, at
// debug just the fact that it was given.
TEST_F(DictionaryAPI, LogLinesOfAHandler) {
  auto out = std::make_shared<logging::MemorySink>();
  pkg::logger::Init("trace", {}, out);
  ASSERT_EQ(Do("GET", "/events/tables?lang=RU", "good").code, 200);
  std::string all;
  // Keeps the lines about tables and drops what other parts log for the same request.
  for (const auto& l : out->Lines())
    if (l.find("tables") != std::string::npos) all += l + "\n";
  // Who asked, in which language; then the answer itself at trace level only.
  EXPECT_NE(all.find(R"("msg":"trying to get tables")"), std::string::npos) << all;
  // The team comes from the back office's reply to the token, so it shows that the caller's
  // identity reached the handler's logger.
  EXPECT_NE(all.find(R"("team_id":"t-1")"), std::string::npos) << all;
  // The language is logged as the client sent it, in upper case.
  EXPECT_NE(all.find(R"("lang":"RU")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("msg":"successfully got tables")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("tables":[{"description":"События детекторов","name":"events"})"), std::string::npos) << all;
  // Emptied before the second request, so that a trace line from the first cannot be taken for one
  // written at debug level.
  out->Clear();
  pkg::logger::Init("debug", {}, out);
  ASSERT_EQ(Do("GET", "/secured/translations").code, 200);
  std::string debug;
  for (const auto& l : out->Lines()) debug += l + "\n";
  EXPECT_NE(debug.find(R"("msg":"successfully got translations")"), std::string::npos) << debug;
  EXPECT_EQ(debug.find(R"("translations":{)"), std::string::npos) << debug;
  // This route asks for no token, so there is no caller to name in the log.
  EXPECT_EQ(debug.find("team_id"), std::string::npos) << debug;
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::rest
