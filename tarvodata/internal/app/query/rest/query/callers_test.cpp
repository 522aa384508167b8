// Callers through the whole chain, over the events tables and fields the storage migrations
// and the catalogue make: a stand-in cloud introspects the tokens, the back office maps them
// to teams and shared domains, and the query API asks the back office for the claims. Two
// teams' rows on both stores: every preset answers the caller's rows only, and so does every
// spelling of a select alias that names the scope's columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/backend/account/account.h"
#include "tarvodata/internal/app/backend/auth/auth.h"
#include "tarvodata/internal/app/backend/client/client.h"
#include "tarvodata/internal/app/backend/rest/auth/auth.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/app/dictionary/schema/migrations.h"
#include "tarvodata/internal/app/dictionary/startup/startup.h"
#include "tarvodata/internal/app/dictionary/table/table.h"
#include "tarvodata/internal/app/query/rest/query/internal.h"
#include "tarvodata/internal/app/query/rest/query/testing/fakes.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/pkg/auth/auth.h"
#include "tarvodata/internal/pkg/engine/query_engine.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "tarvodata/internal/pkg/storage/datatype/datatype.h"
#include "tarvodata/internal/pkg/test/client/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::query::rest::query {
namespace {

namespace cast = sharedutil::cast;
namespace engine = pkg::engine;
namespace be = app::backend;
namespace dict = app::dictionary;
using pkg::storage::bulk::Item;
const std::string kBase(kBasePath);

// A team's rows: its team id, its own domain, the marker every text of its rows carries, and
// the ids of its recognition lists and listed faces.
struct Team {
  std::string id;
  int64_t domain = 0;
  std::string mark;
  int64_t cloud = 0;
  std::string lprList = core::NewUUID(), faceList = core::NewUUID(), faces[2] = {core::NewUUID(), core::NewUUID()};
};

// One row by dictionary field name or "@column".
using Row = std::map<std::string, cast::Value>;

class Callers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    pg_kind_ = GetParam() == "postgres";
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database_ = std::move(*d);
    auto db = pkg::postgres::Postgres::Connect(database_->URL(), false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = *db;
    config::Config cfg;
    cfg.DbURL = database_->URL();
    cfg.ClickHouseMode = "standalone";
    if (pg_kind_) {
      cfg.EventsStorageType = "postgres";
    } else {
      TC_REQUIRE_CLICKHOUSE();
      auto c = tctest::clickhouse::Database::New();
      ASSERT_TRUE(c.ok()) << c.error().Message();
      ch_ = std::move(*c);
      cfg.EventsStorageType = "clickhouse";
      cfg.ClickHouseURL = ch_->URL();
    }
    // The dictionary app's start: the catalogue, the storage migrations, the events tables.
    auto parts = dict::startup::BuildParts(cfg, [this] { return schema_.get(); });
    ASSERT_TRUE(parts.ok()) << parts.error().Message();
    parts_ = std::move(*parts);
    repo_ = std::make_unique<dict::schema::PostgresRepository>(db_);
    ASSERT_FALSE(repo_->Migrate());
    auto& storage = parts_.built.Client().GetConnection();
    schema_ = std::make_unique<dict::schema::Schema>(*repo_, storage, *parts_.ddl);
    dict::schema::Migrator migrator(db_, *parts_.tables, *schema_, *parts_.ddl, storage);
    auto err = migrator.Migrate();
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(dict::table::PostgresRepository(db_).Migrate());
    catalogue_ = pkg::test::client::NewDictionaryClient(db_);
    auto descriptors = catalogue_->GetFieldsDescriptors();
    ASSERT_TRUE(descriptors.ok()) << descriptors.error().Message();
    descriptors_ = std::move(*descriptors);
    auto columns = catalogue_->GetSchemaColumns();
    ASSERT_TRUE(columns.ok()) << columns.error().Message();
    columns_ = std::move(*columns);

    // The back office over the same database, asking the stand-in cloud.
    auto accountRepo = std::make_shared<be::account::PostgresRepository>(db_);
    ASSERT_FALSE(accountRepo->Migrate());
    accounts_ = std::make_shared<be::account::Service>(accountRepo);
    a_ = MakeTeam("a", 101, 11);
    b_ = MakeTeam("b", 202, 22);
    cloud_.AnswerWith([this](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      json::Value body;
      if (s.path != "/api/v1/auth/introspect" || json::Unmarshal(s.body, body) || !body.Find("token"))
        return {.status = 400};
      std::string t = body.Find("token")->AsString();
      std::string claims;
      if (t == "tok-a") claims = R"({"UserID":101,"active":true})";
      if (t == "tok-b") claims = R"({"UserID":202,"active":true})";
      if (t == "tok-audit") claims = R"({"UserID":101,"CanViewFullAudit":true,"active":true})";
      if (t == "tok-stranger") claims = R"({"UserID":303,"active":true})";
      // The user of a team a test makes: "tok-u" and the user's cloud id.
      if (t.starts_with("tok-u") && t.size() > 5 && t.find_first_not_of("0123456789", 5) == std::string::npos)
        claims = R"({"UserID":)" + t.substr(5) + R"(,"active":true})";
      if (claims.empty()) claims = R"({"active":false})";
      return {.body = R"({"result":"ok","statusCode":200,"resultObject":)" + claims + "}"};
    });
    auto tvn = be::auth::NewTarvoNetRestClient(cloud_.URL());
    ASSERT_TRUE(tvn.ok());
    auto auth = std::make_shared<be::auth::Service>(std::make_shared<be::client::AccountClient>(accounts_), *tvn);
    backofficeAPI_ = std::make_shared<be::rest::restapi::TarvoDataBackendAPI>(std::string(be::rest::Description()));
    be::rest::auth::bindApi(*backofficeAPI_, be::rest::auth::NewCloudTokenAuthorizer(auth), auth);
    auto requests = pkg::prometheus::NewMetricsRegistry(std::make_shared<::metrics::Registry>(), "backend");
    ASSERT_TRUE(requests.ok());
    backoffice_ =
        std::make_unique<httptest::Server>(be::rest::NewHandler(*requests, (*requests)->Handler(), backofficeAPI_));
    auto authn = pkg::auth::NewTarvoDataAuthenticator(backoffice_->URL() + std::string(be::rest::kBasePath));
    ASSERT_TRUE(authn.ok());

    // The query app over its own store of the same kind, asking the back office.
    auto queryStore = pkg::storage::factory::NewForApp(pkg::storage::factory::App::kQuery, cfg);
    ASSERT_TRUE(queryStore.ok()) << queryStore.error().Message();
    query_store_ = std::move(*queryStore);
    api_.engine->real = std::make_shared<engine::QueryEngine>(
        query_store_.Client(),
        engine::NewQueryBuilderForDialect(pg_kind_ ? engine::DialectPostgres : engine::DialectClickHouse));
    api_.catalogue = catalogue_;
    api_.tokenCheck = pkg::auth::NewTokenCheck(*authn);
    // The secured report route looks its user up in the accounts.
    api_.accounts->users["user-b"] = b_.cloud;
    api_.accounts->shared[b_.cloud] = {b_.domain};
  }

  Team MakeTeam(const std::string& mark, int64_t cloud, int64_t domain) {
    be::account::User u{.Name = "u-" + mark, .CloudID = cloud};
    be::account::Team t{.Name = "t-" + mark, .CloudID = cloud};
    EXPECT_FALSE(accounts_->CreateUser(ctx::Context::Background(), u, t, true, true));
    EXPECT_FALSE(accounts_->CreateSharedUserDomains(ctx::Context::Background(), {{cloud, domain, 0}}));
    return {.id = t.ID, .domain = domain, .mark = mark, .cloud = cloud};
  }

  // Stores the rows, each value encoded for its column; a field the table lacks is left out.
  void Insert(const std::string& table, const std::vector<Row>& rows) {
    std::vector<Item> items;
    for (const auto& r : rows) {
      Item it;
      it.TableName = table;
      for (const auto& [name, v] : r) {
        std::string column = name.starts_with("@") ? name.substr(1) : descriptors_.at(name).Key;
        auto type = columns_.find(table + "." + column);
        if (type == columns_.end()) continue;
        auto enc = pkg::storage::datatype::EncodeValue(type->second, v);
        ASSERT_TRUE(enc.ok()) << table << "." << column << ": " << enc.error().Message();
        it.Columns.push_back(column);
        it.Values.push_back(std::move(*enc));
      }
      items.push_back(std::move(it));
    }
    auto err = parts_.built.Client().BulkInsert(items);
    ASSERT_FALSE(err) << err.Message();
  }

  // What every preset reads of a team, every text marked with the team's marker: events of
  // each kind the presets count or list, a parking's entries and exits, alerts with their
  // reactions and the events that raised them. From `from` (two hours ago when none) over an
  // hour, or over `scale` of an hour.
  void Seed(const Team& t, std::optional<core::Time> from = std::nullopt, double scale = 1) {
    const std::string& m = t.mark;
    core::Time base =
        from ? from->UTC().Truncate(core::Second) : core::Now().UTC().Truncate(core::Second).Add(-2 * core::Hour);
    auto span = [scale](core::Duration d) {
      return core::Duration(static_cast<int64_t>(static_cast<double>(d.Nanoseconds()) * scale / 1e9) * 1000000000);
    };
    int n = 0;
    auto event = [&](std::string type, std::string camera, core::Time at) {
      Row r;
      std::string id = core::NewUUID();
      r["event.id"] = id;
      r["@team__id"] = t.id;
      r["@domain__id"] = t.domain;
      r["time.utc"] = at;
      r["time.datetime"] = at;
      r["@utc_offset"] = int32_t{0};
      r["@utc_nanoseconds"] = int64_t{0};
      r["time.date"] = at;
      r["time.hour"] = int64_t{at.Hour()};
      r["time.year"] = int64_t{at.Year()};
      r["time.month"] = int64_t{at.Month()};
      r["time.min_of_day_x10"] = int64_t{(at.Hour() * 60 + at.Minute()) / 10};
      r["detector.type"] = std::move(type);
      r["phase"] = "happened";
      r["camera"] = "cam-" + m + "-" + camera;
      r["camera.name"] = "Camera " + m + " " + camera;
      r["camera.group"] = "group-" + m;
      r["server"] = "server-" + m;
      r["server.name"] = "Server " + m;
      for (const char* k : {"rectangle.x", "rectangle.y", "rectangle.w", "rectangle.h"}) r[k] = 0.25;
      n++;
      return r;
    };
    std::vector<Row> events;
    for (int i = 0; i < 3; i++) {
      core::Time at = base.Add(span(core::Duration(int64_t{i} * 600 * 1000000000)));
      std::string cam = std::to_string(i % 2);
      auto people = event("People", cam, at);
      people["detector.people.state"] = i == 2 ? "out" : "in";
      events.push_back(people);
      auto face = event("faceAppeared", cam, at);
      face["detector.face.age"] = int64_t{30 + i};
      face["detector.face.gender"] = i ? "female" : "male";
      events.push_back(face);
      auto queue = event("QueueDetected", cam, at);
      queue["detector.queue.max"] = int64_t{4 + i};
      events.push_back(queue);
      events.push_back(event("EvasionDetected", cam, at));
      events.push_back(event("peopleDistance", cam, at));
      auto temperature = event("bodyTemperature", cam, at);
      temperature["detector.temperature.unit"] = "celsius";
      temperature["detector.temperature.value"] = 38.5;
      events.push_back(temperature);
      auto line = event("oneLine", cam, at);
      line["phase"] = "began";
      events.push_back(line);
      auto lpr = event("listed_lpr_detected", cam, at);
      lpr["detector.lpr.plate"] = "P" + std::to_string(100 + i);
      lpr["detector.listedLpr.list"] = t.lprList;
      lpr["listedItem.matchedEvent.time.datetime"] = at;
      events.push_back(lpr);
      auto listed = event("listed_face_detected", cam, at);
      listed["listedItem.item_id"] = t.faces[i % 2];
      listed["detector.listedFace.list"] = t.faceList;
      listed["detector.listedFace.score"] = 0.9;
      listed["listedItem.matchedEvent.time.datetime"] = at;
      events.push_back(listed);
    }
    // A parking: the same plates for both teams; P1 came in after it last went out, P2 left.
    auto plate = [&](std::string p, std::string camera, core::Time at) {
      auto r = event("plateRecognized", camera, at);
      r["detector.lpr.plate"] = std::move(p);
      r["detector.lpr.best_datetime"] = at;
      r["detector.lpr.best_utc"] = at;
      return r;
    };
    events.push_back(plate("P1", "out", base));
    events.push_back(plate("P1", "in", base.Add(span(core::Hour))));
    events.push_back(plate("P2", "in", base));
    events.push_back(plate("P2", "out", base.Add(span(core::Hour))));
    // Alerts, each raised by an event of the team and reacted to.
    std::vector<Row> alerts;
    for (int i = 0; i < 2; i++) {
      core::Time at = base.Add(span(core::Duration(int64_t{i} * 60 * 1000000000)));
      auto raised = event("People", std::to_string(i), at);
      events.push_back(raised);
      auto alert = event("People", std::to_string(i), at);
      std::string id = alert["event.id"].AsText();
      alert["event.type"] = "alert";
      alert["alert.detector.event.id"] = raised["event.id"];
      alert["alert.detector.type"] = "People";
      alerts.push_back(alert);
      auto state = event("People", std::to_string(i), at.Add(span(core::Minute)));
      state["event.type"] = "alert_state";
      state["alert.bookmark.alert_id"] = id;
      state["alert.severity"] = "high";
      state["alert.reviewer"] = "reviewer-" + m;
      state["alert.bookmark.message"] = "message " + m;
      alerts.push_back(state);
    }
    Insert("events", events);
    Insert("alerts", alerts);
    events_[t.mark] = static_cast<int>(events.size());
    alerts_[t.mark] = static_cast<int>(alerts.size());
  }

  // The reply's result with each list's rows in one order and the values that follow the clock
  // left out.
  static std::string Normal(const std::string& body) {
    json::Value v;
    if (json::Unmarshal(body, v) || !v.Find("result")) return "<" + body + ">";
    json::Value::Array lists;
    for (const auto& list : v.Find("result")->AsArray()) {
      if (!list.IsArray()) {
        lists.push_back(list);
        continue;
      }
      std::vector<std::string> rows;
      for (const auto& row : list.AsArray()) {
        json::Value r = row;
        if (r.IsObject()) r.MutableObject().erase("time_spent");
        rows.push_back(json::Marshal(r));
      }
      std::sort(rows.begin(), rows.end());
      json::Value::Array sorted;
      for (const auto& r : rows) sorted.emplace_back(json::RawMessage(r));
      lists.emplace_back(std::move(sorted));
    }
    return json::Marshal(json::Value(std::move(lists)));
  }
  // The queries of a report's reply (by number) that found no rows.
  static std::vector<size_t> WithoutRows(const std::string& body) {
    json::Value v;
    if (json::Unmarshal(body, v) || !v.Find("result") || !v.Find("result")->IsArray()) return {SIZE_MAX};
    std::vector<size_t> out;
    const auto& lists = v.Find("result")->AsArray();
    for (size_t i = 0; i < lists.size(); i++)
      if (!lists[i].IsArray() || lists[i].AsArray().empty()) out.push_back(i);
    if (lists.empty()) out.push_back(SIZE_MAX);
    return out;
  }
  static size_t Rows(const std::string& body) {
    json::Value v;
    if (json::Unmarshal(body, v) || !v.Find("result")) return 0;
    size_t n = 0;
    for (const auto& list : v.Find("result")->AsArray())
      if (list.IsArray()) n += list.size();
    return n;
  }
  // The body of each preset's report: the parking's entry and exit cameras name themselves.
  static std::string ReportBody(const std::string& id, const std::string& mark,
                                const std::string& period = R"({"type":"forever"})") {
    if (id == "285e2164-e305-4dea-8217-7174729e46ba")
      return core::Sprintf(R"({"period":%s,"clauses":{"cameraIn":{"field":"camera","op":"in","value":["cam-%s-in"]},)"
                           R"("cameraOut":{"field":"camera","op":"in","value":["cam-%s-out"]}}})",
                           period, mark, mark);
    return R"({"period":)" + period + "}";
  }

  bool pg_kind_ = false;
  std::unique_ptr<tctest::pg::Database> database_;
  std::unique_ptr<tctest::clickhouse::Database> ch_;
  std::shared_ptr<pkg::postgres::Postgres> db_;
  dict::startup::Parts parts_;
  std::unique_ptr<dict::schema::PostgresRepository> repo_;
  std::unique_ptr<dict::schema::Schema> schema_;
  std::shared_ptr<pkg::test::client::DictionaryClient> catalogue_;
  engine::EventsFieldsDescriptors descriptors_;
  pkg::storage::datatype::StorageColumnsTypes columns_;
  std::shared_ptr<be::account::Service> accounts_;
  tctest::fakehttp::Server cloud_;
  std::shared_ptr<be::rest::restapi::TarvoDataBackendAPI> backofficeAPI_;
  std::unique_ptr<httptest::Server> backoffice_;
  pkg::storage::factory::Built query_store_;
  testing::API api_;
  Team a_, b_;
  std::map<std::string, int> events_, alerts_;
};

// Every preset, for team A before and after team B's rows are stored: the same answer, never
// empty; team B's answers hold none of team A's texts, by token and by the secured route.
TEST_P(Callers, EveryPresetAnswersTheCallersRowsOnly) {
  ASSERT_NO_FATAL_FAILURE(Seed(a_));
  std::map<std::string, std::string> alone;
  for (const auto& [id, builder] : reportBuilders()) {
    SCOPED_TRACE(id);
    auto r = api_.Post(kBase + "/reports/" + id, ReportBody(id, "a"), "Bearer tok-a");
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 1000);
    EXPECT_EQ(WithoutRows(r.body), std::vector<size_t>{}) << r.body.substr(0, 1000);
    alone[id] = Normal(r.body);
  }
  ASSERT_EQ(alone.size(), 23u);
  ASSERT_NO_FATAL_FAILURE(Seed(b_));
  for (const auto& [id, builder] : reportBuilders()) {
    SCOPED_TRACE(id);
    auto r = api_.Post(kBase + "/reports/" + id, ReportBody(id, "a"), "Bearer tok-a");
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 1000);
    EXPECT_EQ(Normal(r.body), alone[id]);
    auto theirs = api_.Post(kBase + "/reports/" + id, ReportBody(id, "b"), "Bearer tok-b");
    ASSERT_EQ(theirs.code, 200) << theirs.body.substr(0, 1000);
    EXPECT_EQ(WithoutRows(theirs.body), std::vector<size_t>{}) << theirs.body.substr(0, 1000);
    for (const std::string& mine : {std::string("-a-"), std::string(" a "), a_.id, a_.lprList, a_.faces[0]})
      EXPECT_EQ(theirs.body.find(mine), std::string::npos) << mine << " in " << theirs.body.substr(0, 1000);
    auto secured =
        api_.Post(kBase + "/secured/teams/" + b_.id + "/users/user-b/reports/" + id, ReportBody(id, "b"), "");
    ASSERT_EQ(secured.code, 200) << secured.body.substr(0, 1000);
    EXPECT_EQ(Normal(secured.body), Normal(theirs.body));
  }
}

// Every preset over a rolling period, a calendar one and bounds of the caller's own: each query
// of it answers rows seeded within the period it names, and rows seeded outside it change
// nothing of the answer; on both stores.
TEST_P(Callers, EveryPresetRunsOverEachKindOfPeriod) {
  ASSERT_NO_FATAL_FAILURE(Seed(b_));
  core::Time now = core::Now().UTC().Truncate(core::Second);
  // Monday 00:00 UTC of this week.
  core::Time week = now.Add(-core::Duration(int64_t{(static_cast<int>(now.Weekday()) + 6) % 7} * 24 * core::Hour))
                        .Truncate(core::Hour)
                        .Add(-core::Duration(int64_t{now.Hour()} * core::Hour));
  const core::Duration inWeek = now.Sub(week);
  const std::string bounds = core::Sprintf(R"({"type":"userdefined","from":"%s","to":"%s"})",
                                           now.Add(-6 * core::Hour).FormatRFC3339(), now.FormatRFC3339());
  struct Period {
    std::string period;
    // The team's rows go within the period from `inside` over `scale` of an hour, then the
    // same from `outside` over an hour.
    core::Time inside;
    double scale;
    core::Time outside;
  } periods[] = {
      {R"({"type":"last_24_hours"})", now.Add(-2 * core::Hour), 1, now.Add(-30 * core::Hour)},
      {bounds, now.Add(-3 * core::Hour), 1, now.Add(-8 * core::Hour)},
      {R"({"type":"this_week"})", week.Add(inWeek / 4),
       std::min(1.0, static_cast<double>(inWeek.Nanoseconds()) / static_cast<double>((2 * core::Hour).Nanoseconds())),
       week.Add(-3 * 24 * core::Hour)},
      {R"({"type":"last_15_minutes"})", now.Add(-10 * core::Minute), 0.1, now.Add(-2 * core::Hour)},
  };
  int64_t k = 0;
  for (const auto& p : periods) {
    // A team of its own for each period: no rows but those seeded here are the caller's.
    k++;
    const Team t = MakeTeam("p" + std::to_string(k), 1000 + k, 500 + k);
    const std::string token = "Bearer tok-u" + std::to_string(1000 + k);
    ASSERT_NO_FATAL_FAILURE(Seed(t, p.inside, p.scale));
    std::map<std::string, std::string> within;
    for (const auto& [id, builder] : reportBuilders()) {
      SCOPED_TRACE(id + " " + p.period);
      auto r = api_.Post(kBase + "/reports/" + id, ReportBody(id, t.mark, p.period), token);
      ASSERT_EQ(r.code, 200) << r.body.substr(0, 1000);
      EXPECT_EQ(WithoutRows(r.body), std::vector<size_t>{}) << r.body.substr(0, 1000);
      EXPECT_EQ(r.body.find(b_.id), std::string::npos);
      within[id] = Normal(r.body);
    }
    // The same rows again, at times outside the period.
    ASSERT_NO_FATAL_FAILURE(Seed(t, p.outside));
    for (const auto& [id, builder] : reportBuilders()) {
      SCOPED_TRACE(id + " " + p.period + " with rows outside it");
      auto r = api_.Post(kBase + "/reports/" + id, ReportBody(id, t.mark, p.period), token);
      ASSERT_EQ(r.code, 200) << r.body.substr(0, 1000);
      EXPECT_EQ(Normal(r.body), within[id]);
    }
  }
}

// Both alert reports, field by field: team A's two alerts with their reactions and raising
// events, the aliases the layouts read included.
TEST_P(Callers, BothAlertReportsAnswerTheCallersAlerts) {
  ASSERT_NO_FATAL_FAILURE(Seed(a_));
  ASSERT_NO_FATAL_FAILURE(Seed(b_));
  for (const char* id : {"6661af42-39e6-4266-9744-e50c5c1e0c5a", "75850a1f-3411-494d-a042-b4c2ad0a81d4"}) {
    SCOPED_TRACE(id);
    auto r = api_.Post(kBase + "/reports/" + std::string(id), R"({"period":{"type":"forever"}})", "Bearer tok-a");
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 1000);
    json::Value v;
    ASSERT_FALSE(json::Unmarshal(r.body, v));
    const auto& rows = v.Find("result")->AsArray()[0];
    ASSERT_EQ(rows.size(), 2u) << r.body;
    for (const auto& row : rows.AsArray()) {
      EXPECT_EQ(row.Find("domain__id")->AsFloat(), 11) << r.body;
      EXPECT_EQ(row.Find("reviewer")->AsString(), "reviewer-a") << r.body;
      EXPECT_EQ(row.Find("severity")->AsString(), "high") << r.body;
      EXPECT_TRUE(row.Find("camera_id")->AsString().starts_with("cam-a-")) << r.body;
      if (std::string(id).starts_with("6661")) {
        EXPECT_NE(row.Find("time_utc"), nullptr) << r.body;
        EXPECT_EQ(row.Find("server_name")->AsString(), "Server a") << r.body;
      } else {
        EXPECT_EQ(row.Find("server_id")->AsString(), "server-a") << r.body;
      }
    }
  }
}

// The request of the report that found the hole, and the same alias on every operand position
// and inside built-in functions: only team A's events come back, or the store refuses the
// statement's shape (an alias within an expression, a built-in a type lacks). The join matches
// every alert row of the caller's to every event, as that report's did (there on the phase).
TEST_P(Callers, AliasesSpellingTheScopeReturnOnlyTheCallersRows) {
  ASSERT_NO_FATAL_FAILURE(Seed(a_));
  ASSERT_NO_FATAL_FAILURE(Seed(b_));
  const std::string head =
      R"({"table":"events","fields":[{"field":"@id","prefix":"events"},{"field":"@team__id","prefix":"events","alias":"@rowteam"},)";
  const std::string tail =
      R"(],"joins":[{"type":"LEFT","table":"alerts","alias":"@j","conditions":[{"left":"@utc_offset","right":"@utc_offset","condition":"eq"}]}],"filter":{"period":{"type":"forever"}}})";
  const std::string j = R"({"field":"@domain__id","prefix":"j"})";
  const std::string own = R"({"field":"@domain__id"})";
  const std::string aliased = R"({"field":"@domain__id","alias":"@domain__id"})";
  auto expr = [](const std::string& l, const std::string& op, const std::string& r, const std::string& alias = "") {
    return R"({"expression":{"left":)" + l + R"(,"operator":")" + op + R"(","right":)" + r +
           (alias.empty() ? "" : R"(,"alias":")" + alias + "\"") + "}}";
  };
  struct Case {
    std::string name, field;
    bool ch, pg;  // the store takes the statement
  } cases[] = {
      // PostgreSQL finds the bare domain__id ambiguous: it was never exposed.
      {"the report's request", expr(expr(j, "add", own), "subtract", aliased), true, false},
      {"on the left operand", expr(aliased, "add", expr(j, "subtract", own)), false, false},
      {"on the inner expression", expr(expr(j, "add", own, "@domain__id"), "subtract", own), false, false},
      {"on the whole expression", expr(j, "add", R"({"field":"@utc_offset","prefix":"events"})", "@domain__id"), true,
       true},
      {"on a joined column", R"({"field":"@domain__id","prefix":"j","alias":"@domain__id"})", true, true},
      {"on the joined team", R"({"field":"@team__id","prefix":"j","alias":"@team__id"})", true, true},
      {"on the joined time", R"({"field":"time.utc","prefix":"j","alias":"@time_utc"})", true, true},
      {"on a built-in", R"({"field":"@domain__id","prefix":"j","alias":"@domain__id","builtinFunc":"extract_seconds"})",
       true, false},
      {"on a built-in over time",
       R"({"field":"time.utc","prefix":"j","alias":"@time_utc","builtinFunc":"coalesce_date"})", true, true},
      {"on an operand inside a built-in",
       R"({"builtinFunc":"extract_seconds","expression":{"left":{"field":"@utc_offset","prefix":"events"},"operator":"add","right":{"field":"@domain__id","prefix":"j","alias":"@domain__id"}}})",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api_.Post(kBase + "/query", head + c.field + tail, "Bearer tok-a");
    if (!(pg_kind_ ? c.pg : c.ch)) {
      EXPECT_EQ(r.code, 400) << r.body.substr(0, 600);
      EXPECT_NE(r.body.find("queryPreview"), std::string::npos) << r.body.substr(0, 600);
      EXPECT_EQ(r.body.find(b_.id), std::string::npos);
      continue;
    }
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 600);
    json::Value v;
    ASSERT_FALSE(json::Unmarshal(r.body, v));
    const auto& rows = v.Find("result")->AsArray();
    // Each of team A's events, once on ClickHouse (ANY), once per alert row of A's elsewhere.
    EXPECT_EQ(rows.size(), static_cast<size_t>(events_["a"] * (pg_kind_ ? alerts_["a"] : 1))) << r.body.substr(0, 600);
    for (const auto& row : rows) EXPECT_EQ(row.Find("rowteam")->AsString(), a_.id) << r.body.substr(0, 600);
  }
}

// The full-audit right lifts the scope of the audit events alone; a caller the back office does
// not know is no caller.
TEST_P(Callers, FullAuditAndStrangers) {
  auto add = [&](const Team& t, int n) {
    std::vector<Row> rows;
    for (int i = 0; i < n; i++)
      rows.push_back(
          {{"@team__id", t.id}, {"@domain__id", t.domain}, {"time.utc", core::Now().UTC().Truncate(core::Second)}});
    Insert("audit_events", rows);
    Insert("events", rows);
  };
  add(a_, 3);
  add(b_, 2);
  const std::string q = R"({"table":"%s","fields":[{"field":"@team__id"}],"filter":{"period":{"type":"forever"}}})";
  struct Case {
    std::string token, table;
    int code;
    size_t rows;
  } cases[] = {
      {"Bearer tok-audit", "audit_events", 200, 5},
      {"Bearer tok-audit", "events", 200, 3},
      {"Bearer tok-a", "audit_events", 200, 3},
      {"Bearer tok-b", "audit_events", 200, 2},
      {"Bearer tok-stranger", "events", 401, 0},
      {"Bearer nobody", "events", 401, 0},
      // Another letter case is no table of the store: refused as any unknown name, lifting nothing.
      {"Bearer tok-audit", "AUDIT_EVENTS", 400, 0},
      {"Bearer tok-a", "Audit_Events", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + c.table);
    auto r = api_.Post(kBase + "/query", core::Sprintf(q.c_str(), c.table), c.token);
    EXPECT_EQ(r.code, c.code) << r.body.substr(0, 600);
    if (c.code == 400) {
      EXPECT_EQ(json::Compact(r.body).value_or(""), R"({"errorMessage":"unknown table )" + c.table + R"("})");
    }
    if (c.code != 200) continue;
    json::Value v;
    ASSERT_FALSE(json::Unmarshal(r.body, v));
    EXPECT_EQ(v.Find("result")->size(), c.rows) << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Both, Callers, ::testing::Values("postgres", "clickhouse"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarvodata::internal::app::query::rest::query
