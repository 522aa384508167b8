// The query API over the real events stores: two teams in the events and audit tables, and no
// route hands one team's rows to the other; the first page's total, a refused statement and
// the presets run on both stores.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/json/json.h"
#include "tarvodata/internal/app/query/rest/query/internal.h"
#include "tarvodata/internal/app/query/rest/query/testing/fakes.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/pkg/engine/query_engine.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::query::rest::query {
namespace {

namespace cast = sharedutil::cast;
namespace engine = pkg::engine;
using pkg::storage::bulk::Item;
const std::string kBase(kBasePath);

constexpr const char* kCh =
    "CREATE TABLE %s (id Int64, team__id String, domain__id Int64, time_utc DateTime, datetime DateTime, "
    "utc_offset Nullable(Int32), camera_id String, detector_type String, detector_people_state String, phase String) "
    "ENGINE = MergeTree() ORDER BY id";
constexpr const char* kPg =
    "CREATE TABLE %s (id bigint, team__id text, domain__id bigint, time_utc timestamp, datetime timestamp, "
    "utc_offset integer, camera_id text, detector_type text, detector_people_state text, phase text)";
const std::vector<std::string> kColumns = {"id",        "team__id",      "domain__id",
                                           "time_utc",  "datetime",      "utc_offset",
                                           "camera_id", "detector_type", "detector_people_state",
                                           "phase"};
constexpr const char* kTables[] = {"events", "alerts", "audit_events", "pos_events", "face_events"};

class Stores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    bool pg = GetParam() == "postgres";
    if (pg) {
      TC_REQUIRE_PG();
      auto d = tctest::pg::Database::Empty();
      ASSERT_TRUE(d.ok()) << d.error().Message();
      auto c = pkg::storage::postgres::NewEventsStorageClient((*d)->URL(), {}, 0);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      pg_ = std::move(*d);
      client_ = std::move(*c);
    } else {
      TC_REQUIRE_CLICKHOUSE();
      auto d = tctest::clickhouse::Database::New();
      ASSERT_TRUE(d.ok()) << d.error().Message();
      auto c = pkg::storage::clickhouse::NewEventsStorageClient((*d)->URL(), "standalone");
      ASSERT_TRUE(c.ok()) << c.error().Message();
      ch_ = std::move(*d);
      client_ = std::move(*c);
    }
    for (const char* t : kTables) {
      auto r = client_->GetConnection().Exec(core::Sprintf(pg ? kPg : kCh, t));
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    // Team A (domain 1): 35 people events and 3 audit events; team B (domain 2): 5 and 2.
    core::Time t = core::Now().UTC().Truncate(core::Second).Add(-core::Hour);
    std::vector<Item> items;
    auto add = [&](int64_t id, std::string team, int64_t domain, std::string type, std::string table) {
      std::vector<cast::Value> v = {id,
                                    team,
                                    domain,
                                    t,
                                    t,
                                    cast::Value(int32_t{0}),
                                    "cam" + std::to_string(id % 2),
                                    type,
                                    id % 3 ? "in" : "out",
                                    "happened"};
      items.push_back({kColumns, std::move(v), std::move(table)});
    };
    for (int64_t i = 1; i <= 35; ++i) add(i, "team-a", 1, "People", "events");
    for (int64_t i = 36; i <= 40; ++i) add(i, "team-b", 2, i == 40 ? "Other" : "People", "events");
    for (int64_t i = 41; i <= 43; ++i) add(i, "team-a", 1, "login", "audit_events");
    for (int64_t i = 44; i <= 45; ++i) add(i, "team-b", 2, "login", "audit_events");
    for (const char* other : {"alerts", "pos_events", "face_events"}) {
      add(100, "team-a", 1, "People", other);
      add(101, "team-b", 2, "People", other);
    }
    auto err = client_->BulkInsert(items);
    ASSERT_FALSE(err) << err.Message();
    real_ = std::make_shared<engine::QueryEngine>(
        *client_, engine::NewQueryBuilderForDialect(pg ? engine::DialectPostgres : engine::DialectClickHouse));
    api_.engine->real = real_;
    auto& d = api_.dict->descriptors;
    d["camera"] = {.Key = "camera_id", .Value = "camera_id", .Type = "dictionary"};
    d["detector.type"] = {.Key = "detector_type", .Type = "set"};
    d["detector.people.state"] = {.Key = "detector_people_state", .Type = "set"};
    d["time.utc"] = {.Key = "time_utc", .Type = "datetime"};
    d["phase"] = {.Key = "phase", .Type = "set"};
    // The other fields the presets read, over the fixture's columns by kind.
    for (const char* f :
         {"camera.group", "camera.name", "detector.face.gender", "detector.lpr.plate", "detector.temperature.unit",
          "event.type", "alert.reviewer", "alert.severity", "alert.bookmark.message", "server", "server.name",
          "snapshot_url", "original_snapshot_url", "thumbnail_url", "meta"})
      d[f] = {.Key = "camera_id", .Type = "string"};
    for (const char* f : {"detector.queue.max", "detector.face.age", "detector.listedFace.score",
                          "detector.temperature.value", "rectangle.x", "rectangle.y", "rectangle.w", "rectangle.h",
                          "event.id", "alert.bookmark.alert_id", "alert.detector.event.id"})
      d[f] = {.Key = "id", .Type = "number"};
    for (const char* f : {"detector.lpr.best_datetime", "detector.lpr.best_utc",
                          "listedItem.matchedEvent.time.datetime", "time.min_of_day_x10"})
      d[f] = {.Key = "datetime", .Type = "datetime"};
    // The calendar fields of the presets, over the stored local time in this fixture.
    for (const char* f : {"time.date", "time.hour", "time.year", "time.month", "time.datetime"})
      d[f] = {.Key = "datetime", .Type = "datetime"};
    api_.dict->tables = {std::begin(kTables), std::end(kTables)};
    auto b = api_.callers["Bearer a"];
    b.TeamID = "team-b";
    b.Domains = {2};
    api_.callers["Bearer b"] = b;
    auto audit = api_.callers["Bearer a"];
    audit.CanViewFullAudit = true;
    api_.callers["Bearer audit"] = audit;
  }

  // 2,000 rows of the columns, the values written with {n} for the row's number (1 to 2,000)
  // and {name} for a camera name of its own of about 110 bytes.
  void AddRows(const std::string& columns, std::string values) {
    bool pg = GetParam() == "postgres";
    const std::string name(100, 'x');
    for (auto [key, with] :
         {std::pair{std::string("{name}"), pg ? "'" + name + "' || {n}" : "concat('" + name + "', toString({n}))"},
          {std::string("{n}"), std::string(pg ? "g" : "number")}})
      for (size_t at; (at = values.find(key)) != std::string::npos;) values.replace(at, key.size(), with);
    auto r = client_->GetConnection().Exec("INSERT INTO events (" + columns + ") SELECT " + values +
                                           (pg ? " FROM generate_series(1, 2000) g" : " FROM numbers(2000)"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  // The API runs on a store of the same database whose results hold at most `bytes`.
  void Bound(size_t bytes, std::unique_ptr<pkg::storage::EventsStorageClient>& small) {
    bool pg = GetParam() == "postgres";
    if (pg) {
      auto c = pkg::storage::postgres::NewEventsStorageClient(pg_->URL(), {}, 0, {.max_result_bytes = bytes});
      ASSERT_TRUE(c.ok()) << c.error().Message();
      small = std::move(*c);
    } else {
      auto c = pkg::storage::clickhouse::NewEventsStorageClient(ch_->URL(), "standalone", {.max_result_bytes = bytes});
      ASSERT_TRUE(c.ok()) << c.error().Message();
      small = std::move(*c);
    }
    api_.engine->real = std::make_shared<engine::QueryEngine>(
        *small, engine::NewQueryBuilderForDialect(pg ? engine::DialectPostgres : engine::DialectClickHouse));
  }

  // The team of every row of every list in the reply, by row key.
  static std::vector<std::string> Teams(const json::Value& v, const std::string& key) {
    std::vector<std::string> out;
    if (v.IsArray()) {
      for (const auto& e : v.AsArray()) {
        auto in = Teams(e, key);
        out.insert(out.end(), in.begin(), in.end());
      }
    } else if (const json::Value* t = v.Find(key)) {
      out.push_back(t->AsString());
    }
    return out;
  }
  json::Value Result(const testing::Reply& r) {
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(r.body, v)) << r.body;
    const json::Value* res = v.Find("result");
    return res ? *res : json::Value();
  }

  std::unique_ptr<tctest::pg::Database> pg_;
  std::unique_ptr<tctest::clickhouse::Database> ch_;
  std::unique_ptr<pkg::storage::EventsStorageClient> client_;
  std::shared_ptr<engine::QueryEngine> real_;
  testing::API api_;
};

constexpr const char* kPage =
    R"({"table":"events","fields":[{"field":"@id"},{"field":"@team__id"}],"orderBy":[{"field":"@id"}],"limit":10,%s"filter":{"period":{"type":"forever"}}})";

TEST_P(Stores, FirstPageTotalAndLaterPages) {
  auto r = api_.Post(kBase + "/query", core::Sprintf(kPage, ""));
  ASSERT_EQ(r.code, 200) << r.body;
  auto rows = Result(r);
  EXPECT_EQ(rows.size(), 10u);
  EXPECT_NE(r.body.find("\"total\":35"), std::string::npos) << r.body;
  r = api_.Post(kBase + "/query", core::Sprintf(kPage, R"("offset":10,)"));
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(Result(r).size(), 10u);
  EXPECT_EQ(r.body.find("total"), std::string::npos) << r.body;
}

TEST_P(Stores, NoRouteReadsTheOtherTeam) {
  const std::string any =
      R"({"table":"%s","fields":[{"field":"@id"},{"field":"@team__id"}],"relatesToSet":[{"fields":["@id"],"relation":"IN","set":{"table":"%s","fields":[{"field":"@id"}],"filter":{"period":{"type":"forever"}}}}]})";
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    for (const auto& [token, team] : {std::pair{"Bearer a", "team-a"}, {"Bearer b", "team-b"}}) {
      auto r = api_.Post(kBase + "/query", core::Sprintf(any.c_str(), table, table), token);
      ASSERT_EQ(r.code, 200) << r.body;
      auto teams = Teams(Result(r), "team__id");
      EXPECT_FALSE(teams.empty());
      for (const auto& t : teams) EXPECT_EQ(t, team);
      auto batch = api_.Post(kBase + "/query/batch", "[" + core::Sprintf(any.c_str(), table, table) + "]", token);
      ASSERT_EQ(batch.code, 200) << batch.body;
      for (const auto& t : Teams(Result(batch), "team__id")) EXPECT_EQ(t, team);
    }
  }
  // A join reads the joined table within the scope too.
  auto joined = api_.Post(
      kBase + "/query",
      R"({"table":"events","fields":[{"field":"@id","prefix":"events"},{"field":"@team__id","prefix":"j","alias":"@jteam"}],
          "joins":[{"type":"INNER","table":"alerts","alias":"@j","conditions":[{"left":"@id","right":"@id","condition":"eq"}]}],
          "filter":{"period":{"type":"forever"}}})");
  ASSERT_EQ(joined.code, 200) << joined.body;
  for (const auto& t : Teams(Result(joined), "jteam")) EXPECT_EQ(t, "team-a");
  // The preview shows the scope.
  auto preview = api_.Post(kBase + "/query/preview", core::Sprintf(kPage, ""));
  ASSERT_EQ(preview.code, 200) << preview.body;
  EXPECT_NE(preview.body.find("team-a"), std::string::npos) << preview.body;
  // A preset: the people of the own team only.
  auto report = api_.Post(kBase + "/reports/33f12f32-6db8-47a2-9aa7-b07f51b8699a", R"({"period":{"type":"forever"}})");
  ASSERT_EQ(report.code, 200) << report.body;
  auto counts = Result(report).AsArray()[0];
  int64_t total = 0;
  for (const auto& row : counts.AsArray()) {
    const json::Value* c = row.Find("count");
    ASSERT_NE(c, nullptr) << report.body;
    total += c->IsNumber() ? static_cast<int64_t>(c->AsFloat()) : std::stoll(c->AsString());
  }
  EXPECT_EQ(total, 35) << report.body;
  // The secured report of team B's user reads team B and its shared domain.
  api_.accounts->users["user-b"] = 20;
  api_.accounts->shared[20] = {2};
  auto secured = api_.Post(kBase + "/secured/teams/team-b/users/user-b/reports/33f12f32-6db8-47a2-9aa7-b07f51b8699a",
                           R"({"period":{"type":"forever"}})", "");
  ASSERT_EQ(secured.code, 200) << secured.body;
  total = 0;
  auto securedRows = Result(secured);
  for (const auto& row : securedRows.AsArray()[0].AsArray()) {
    const json::Value* c = row.Find("count");
    ASSERT_NE(c, nullptr) << secured.body;
    total += c->IsNumber() ? static_cast<int64_t>(c->AsFloat()) : std::stoll(c->AsString());
  }
  EXPECT_EQ(total, 4) << secured.body;
  auto nouser = api_.Post(kBase + "/secured/teams/team-b/users/nobody/reports/33f12f32-6db8-47a2-9aa7-b07f51b8699a",
                          R"({"period":{"type":"forever"}})", "");
  EXPECT_EQ(nouser.code, 404);
  EXPECT_EQ(json::Compact(nouser.body).value_or(""), R"({"message":"user not found"})");
  // Field values of the own team only: team B's "Other" never shows.
  auto values = api_.Post(kBase + "/field/set/detector.type", R"({"period":{"type":"forever"}})");
  ASSERT_EQ(values.code, 200) << values.body;
  EXPECT_NE(values.body.find("People"), std::string::npos) << values.body;
  EXPECT_EQ(values.body.find("Other"), std::string::npos) << values.body;
  // The secured field values of team B: its own values, within its team and shared domain.
  api_.teams->teams["team-b"] = {"team-b", "B", 20};
  api_.teams->shared[20] = {2};
  auto theirs =
      api_.Post(kBase + "/secured/teams/team-b/field/set/detector.type", R"({"period":{"type":"forever"}})", "");
  ASSERT_EQ(theirs.code, 200) << theirs.body;
  EXPECT_NE(theirs.body.find("Other"), std::string::npos) << theirs.body;
  auto ids = api_.Post(kBase + "/secured/teams/team-b/field/number/event.id", R"({"period":{"type":"forever"}})", "");
  ASSERT_EQ(ids.code, 200) << ids.body;
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(ids.body, v));
  EXPECT_EQ(v.Find("result")->AsArray().size(), 8u) << ids.body;
  for (const auto& e : v.Find("result")->AsArray()) {
    int64_t id = e.Find("key")->IsNumber() ? static_cast<int64_t>(e.Find("key")->AsFloat()) : -1;
    EXPECT_TRUE((id >= 36 && id <= 40) || (id >= 44 && id <= 45) || id == 101) << ids.body;
  }
}

// Joins at every level, under subqueries and under the full-audit exception: team A's token
// reads team A's rows or is refused, never team B's.
TEST_P(Stores, JoinsAtEveryLevelKeepTheCallersScope) {
  // The alerts and face events hold id 100 of team A and id 101 of team B; the events ids 1..40.
  const std::string events = R"({"table":"events","fields":[{"field":"@id"}],"filter":{"period":{"type":"forever"}}})";
  auto joins = [](const std::string& type, const std::string& table, const std::string& alias) {
    return R"("joins":[{"type":")" + type + R"(","table":")" + table + R"(","alias":")" + alias +
           R"(","conditions":[{"left":"@id","right":"@id","condition":"eq"}]}])";
  };
  // Only the joined side's team: the older ClickHouse loses a right column that shares the join
  // key's name.
  auto fieldsOf = [](const std::string& prefix) {
    return R"("fields":[{"field":"@team__id","prefix":")" + prefix + R"(","alias":"@jteam"}])";
  };
  const std::string joined = fieldsOf("j");
  struct Case {
    std::string name, token, body;
    bool refused;
    std::string key = "jteam";
  } cases[] = {
      // Accepted: the scope is met before the alias exists (team A's events are ids 1 to 35).
      {"an alias spelling the scope's column, qualified by the join", "Bearer a",
       R"({"table":"events","fields":[{"field":"@id","prefix":"events"},{"field":"@team__id","prefix":"j","alias":"@team__id"}],)" +
           joins("LEFT", "alerts", "@j") + R"(,"filter":{"period":{"type":"forever"}}})",
       false, "id"},
      {"right join under a subquery level", "Bearer a",
       R"({"subquery":)" + events + R"(,"subqueryAlias":"@s",)" + joined + "," + joins("RIGHT", "alerts", "@j") + "}",
       false},
      {"single join table under a subquery level", "Bearer a",
       R"({"subquery":)" + events + R"(,"subqueryAlias":"@s",)" + fieldsOf("face_events") +
           R"(,"joinTable":{"joinType":"RIGHT","table":"face_events","conditions":[{"left":"@id","right":"@id","condition":"eq"}]}})",
       false},
      {"full join", "Bearer a",
       R"({"subquery":)" + events + R"(,"subqueryAlias":"@s",)" + joined + "," + joins("FULL", "alerts", "@j") + "}",
       true},
      {"join from full-audit audit events", "Bearer audit",
       R"({"table":"audit_events",)" + joined + "," + joins("RIGHT", "alerts", "@j") +
           R"(,"filter":{"period":{"type":"forever"}}})",
       false},
      {"join from a full-audit subquery level", "Bearer audit",
       R"({"table":"audit_events","subquery":{"table":"audit_events","fields":[{"field":"@id"}],"filter":{"period":{"type":"forever"}}},"subqueryAlias":"@s",)" +
           joined + "," + joins("RIGHT", "pos_events", "@j") + "}",
       false},
      {"nested subqueries, the join in the middle", "Bearer a",
       R"({"subquery":{"subquery":)" + events + R"(,"subqueryAlias":"@s",)" + joined + "," +
           joins("RIGHT", "alerts", "@j") + R"(},"subqueryAlias":"@t","fields":[{"field":"@jteam"}]})",
       false},
      {"join alias spelling a table", "Bearer a",
       R"({"table":"events","fields":[{"field":"@id","prefix":"events"}],)" + joins("LEFT", "alerts", "@events") +
           R"(,"filter":{"period":{"type":"forever"}}})",
       true},
      {"subquery alias spelling a table", "Bearer a",
       R"({"subquery":)" + events + R"(,"subqueryAlias":"@Alerts","fields":[{"field":"@id"}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api_.Post(kBase + "/query", c.body, c.token);
    if (c.refused) {
      // Refused by the body check, the conversion or the statement builder: never answered.
      EXPECT_GE(r.code, 400) << r.body;
      EXPECT_EQ(r.body.find("team-b"), std::string::npos) << r.body;
      continue;
    }
    ASSERT_EQ(r.code, 200) << r.body;
    if (c.key == "id") {
      auto rows = Result(r);
      EXPECT_EQ(rows.size(), 35u) << r.body;
      for (const auto& row : rows.AsArray()) EXPECT_LE(row.Find("id")->AsFloat(), 35) << r.body;
      continue;
    }
    auto teams = Teams(Result(r), "jteam");
    EXPECT_FALSE(teams.empty()) << r.body;
    // The right side's unmatched rows come with the store's empty value for a team of no row.
    for (const auto& t : teams) EXPECT_EQ(t, "team-a") << r.body;
  }
}

TEST_P(Stores, AResultOverAMillionRowsIsRefusedWhole) {
  bool pg = GetParam() == "postgres";
  auto r = client_->GetConnection().Exec(
      pg ? "INSERT INTO events (id, team__id, domain__id) SELECT 1000 + g, 'team-a', 1 FROM generate_series(1, "
           "1000000) g"
         : "INSERT INTO events (id, team__id, domain__id) SELECT 1000 + number, 'team-a', 1 FROM numbers(1000000)");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // 1,000,035 rows of team A: no page of them all, and no part of it either.
  auto all = api_.Post(kBase + "/query",
                       R"({"table":"events","fields":[{"field":"@id"}],"filter":{"period":{"type":"forever"}}})");
  EXPECT_EQ(all.code, 413) << all.body.substr(0, 300);
  EXPECT_EQ(json::Compact(all.body).value_or(""), R"({"message":"query.result.too.large"})");
  // A page of them is answered.
  auto page =
      api_.Post(kBase + "/query",
                R"({"table":"events","fields":[{"field":"@id"}],"filter":{"period":{"type":"forever"}},"limit":5})");
  EXPECT_EQ(page.code, 200) << page.body.substr(0, 300);
  EXPECT_EQ(Result(page).size(), 5u);
}

// The byte bound, lowered for the test: a reply over it is refused whole, a smaller one is
// answered; on ClickHouse the reply is read no further than the bound.
TEST_P(Stores, AResultOverTheByteBoundIsRefusedWhole) {
  constexpr size_t kBound = 64 << 10;
  ASSERT_NO_FATAL_FAILURE(
      AddRows("id, team__id, domain__id, camera_id", "1000 + {n}, 'team-a', 1, '" + std::string(100, 'x') + "'"));
  std::unique_ptr<pkg::storage::EventsStorageClient> small;
  ASSERT_NO_FATAL_FAILURE(Bound(kBound, small));
  // About 200 KB of camera names: over the bound, and far under the row bound.
  const std::string all =
      R"({"table":"events","fields":[{"field":"@id"},{"field":"@camera_id"}],"filter":{"period":{"type":"forever"}})";
  auto over = api_.Post(kBase + "/query", all + "}");
  ASSERT_EQ(over.code, 413) << over.body.substr(0, 300);
  EXPECT_EQ(json::Compact(over.body).value_or(""), R"({"message":"query.result.too.large"})");
  // A hundred of them fit.
  auto page = api_.Post(kBase + "/query", all + R"(,"limit":100})");
  EXPECT_EQ(page.code, 200) << page.body.substr(0, 300);
  EXPECT_EQ(Result(page).size(), 100u);
  api_.engine->real = real_;
}

// The bound holds for all the results of one request together: a batch, and a report's queries,
// each of whose results fits the bound but which together pass it, are refused whole.
TEST_P(Stores, ABatchAndAReportHoldAllTheirResultsWithinOneBound) {
  constexpr size_t kBound = 400 << 10;
  // 2,000 people events of team A with cameras of their own, about 110 bytes a name.
  ASSERT_NO_FATAL_FAILURE(
      AddRows("id, team__id, domain__id, time_utc, datetime, camera_id, detector_type, "
              "detector_people_state",
              "1000 + {n}, 'team-a', 1, now(), now(), {name}, 'People', 'in'"));
  std::unique_ptr<pkg::storage::EventsStorageClient> small;
  ASSERT_NO_FATAL_FAILURE(Bound(kBound, small));
  const std::string one =
      R"({"table":"events","fields":[{"field":"@id"},{"field":"@camera_id"}],"filter":{"period":{"type":"forever"}}})";
  // One of them fits, two do not.
  auto single = api_.Post(kBase + "/query/batch", "[" + one + "]");
  EXPECT_EQ(single.code, 200) << single.body.substr(0, 300);
  auto both = api_.Post(kBase + "/query/batch", "[" + one + "," + one + "]");
  EXPECT_EQ(both.code, 413) << both.body.substr(0, 300);
  EXPECT_EQ(json::Compact(both.body).value_or(""), R"({"message":"query.result.too.large"})");
  // The visitors report: its first two queries list every camera, each within the bound.
  auto report = api_.Post(kBase + "/reports/00e2b668-af77-458c-acd9-78debc9e94da", R"({"period":{"type":"forever"}})");
  EXPECT_EQ(report.code, 413) << report.body.substr(0, 300);
  EXPECT_EQ(json::Compact(report.body).value_or(""), R"({"message":"query.result.too.large"})");
  // Each of its queries alone is answered.
  auto first = api_.Post(kBase + "/reports/7831eb0c-c6e2-4974-98e9-41694c524348", R"({"period":{"type":"forever"}})");
  EXPECT_EQ(first.code, 200) << first.body.substr(0, 300);
  api_.engine->real = real_;
}

TEST_P(Stores, FullAuditReadsEveryTeamsAuditEventsOnly) {
  const std::string q =
      R"({"table":"%s","fields":[{"field":"@id"},{"field":"@team__id"}],"filter":{"period":{"type":"forever"}}})";
  auto audit = api_.Post(kBase + "/query", core::Sprintf(q.c_str(), "audit_events"), "Bearer audit");
  ASSERT_EQ(audit.code, 200) << audit.body;
  EXPECT_EQ(Result(audit).size(), 5u);
  auto plain = api_.Post(kBase + "/query", core::Sprintf(q.c_str(), "audit_events"), "Bearer a");
  EXPECT_EQ(Result(plain).size(), 3u);
  auto events = api_.Post(kBase + "/query", core::Sprintf(q.c_str(), "events"), "Bearer audit");
  for (const auto& t : Teams(Result(events), "team__id")) EXPECT_EQ(t, "team-a");
}

TEST_P(Stores, RefusedStatementAndTeams) {
  auto r =
      api_.Post(kBase + "/query",
                R"({"table":"events","fields":[{"field":"@no_such_column"}],"filter":{"period":{"type":"forever"}}})");
  EXPECT_EQ(r.code, 400) << r.body;
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(r.body, v));
  ASSERT_NE(v.Find("errorMessage"), nullptr) << r.body;
  ASSERT_NE(v.Find("queryPreview"), nullptr) << r.body;
  EXPECT_NE(v.Find("queryPreview")->AsString().find("no_such_column"), std::string::npos);

  for (const auto& [limit, want] : {std::pair{"", 2u}, {"?limit=-5", 2u}, {"?limit=1", 1u}}) {
    SCOPED_TRACE(limit);
    auto teams = api_.Do("GET", kBase + "/secured/teams" + limit, "");
    ASSERT_EQ(teams.code, 200) << teams.body;
    json::Value list;
    ASSERT_FALSE(json::Unmarshal(teams.body, list));
    EXPECT_EQ(list.size(), want) << teams.body;
  }
}

TEST_P(Stores, EveryPresetRuns) {
  for (const char* id : {"33f12f32-6db8-47a2-9aa7-b07f51b8699a", "00e2b668-af77-458c-acd9-78debc9e94da",
                         "685c8ec6-2f2f-4f5c-9a68-796901489e64", "96205ba9-211e-4277-a746-601f5d488291",
                         "7831eb0c-c6e2-4974-98e9-41694c524348", "108cf065-5a13-4ef5-8091-f40bf15e55d2",
                         "1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed"}) {
    SCOPED_TRACE(id);
    auto r = api_.Post(
        kBase + "/reports/" + std::string(id),
        R"({"period":{"type":"forever"},"clauses":{"camera":{"field":"camera","op":"in","value":["cam1"]}}})");
    EXPECT_EQ(r.code, 200) << r.body;
  }
  auto unknown = api_.Post(kBase + "/reports/33F12F32-6DB8-47A2-9AA7-B07F51B8699A", R"({"period":{"type":"forever"}})");
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(json::Compact(unknown.body).value_or(""), R"({"message":"preset not found"})");
}

INSTANTIATE_TEST_SUITE_P(Both, Stores, ::testing::Values("postgres", "clickhouse"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarvodata::internal::app::query::rest::query
