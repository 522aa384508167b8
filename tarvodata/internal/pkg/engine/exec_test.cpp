// The generated statements run on both stores over a two-team fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "platform/db/db.h"
#include "platform/log/log.h"
#include "tarvodata/internal/pkg/engine/query_engine.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/clickhouse/conn.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::pkg::engine {
namespace {

namespace cast = sharedutil::cast;
using storage::bulk::Item;

// Each query in these tests names one of these two tables in FromTable and Joins, apart from one
// that asks for "users" and must come back as "unknown table users".
const EventsTables kTables = {"events", "alerts"};

// Query fields written without "@" are looked up here, so "camera" stands for the column
// camera_id. Names such as "@id" carry the column directly.
EventsFieldsDescriptors Descriptors() {
  EventsFieldsDescriptors d;
  d["camera"] = {.Key = "camera_id", .Type = "dictionary"};
  d["time.utc"] = {.Key = "time_utc", .Type = "datetime"};
  return d;
}

// One store and what keeps it alive. Open fills either pg or ch, depending on the kind, and leaves
// the other null, which is how tests tell the stores apart. The client is declared after the
// databases, so it is destroyed before the database it is connected to. The dialect is not owned:
// it points at an object that NewQueryBuilderForDialect hands out by reference.
struct Store {
  std::string kind;
  std::unique_ptr<tctest::pg::Database> pg;
  std::unique_ptr<tctest::clickhouse::Database> ch;
  std::unique_ptr<storage::EventsStorageClient> client;
  const DialectQueryBuilder* dialect = nullptr;
};

// Open puts the table name in place of %s, so events and alerts have identical columns. Only
// utc_offset is Nullable: a LEFT JOIN that finds no alert therefore gives an empty string for
// team__id on ClickHouse, not a null.
constexpr const char* kChEvents =
    "CREATE TABLE %s (id Int64, team__id String, domain__id Int64, time_utc DateTime, datetime DateTime, "
    "utc_offset Nullable(Int32), camera_id String, name String, severity Int64, detector_event_id Int64) "
    "ENGINE = MergeTree() ORDER BY id";
constexpr const char* kPgEvents =
    "CREATE TABLE %s (id bigint, team__id text, domain__id bigint, time_utc timestamp, datetime timestamp, "
    "utc_offset integer, camera_id text, name text, severity bigint, detector_event_id bigint)";

// The order must match the values ItemOf builds, since names and values are paired by position. A
// new column has to be added here, in both CREATE TABLE texts and in ItemOf.
const std::vector<std::string> kColumns = {"id",         "team__id",  "domain__id", "time_utc", "datetime",
                                           "utc_offset", "camera_id", "name",       "severity", "detector_event_id"};

// A fixture row. An empty offset is stored as a null utc_offset and counts as zero seconds from
// UTC. The defaults let most tests give the first five members only; the shared default name "n"
// also makes a join on name pair every event with every alert.
struct Row {
  int64_t id;
  std::string team;
  int64_t domain;
  core::Time utc;
  std::optional<int> offset;
  std::string name = "n";
  int64_t severity = 0;
  int64_t detector = 0;
};

Item ItemOf(const Row& r, std::string table) {
  // The offset is in seconds and Duration counts nanoseconds, hence the factor. A row at 22:00 UTC
  // with offset 10800 gets a datetime of 01:00 on the next day, while time_utc stays at 22:00.
  core::Time local = r.utc.Add(core::Duration(int64_t{r.offset.value_or(0)} * 1000000000));
  std::vector<cast::Value> v = {r.id,
                                r.team,
                                r.domain,
                                r.utc.UTC(),
                                local.UTC(),
                                r.offset ? cast::Value(int32_t{*r.offset}) : cast::Value(),
                                "cam" + std::to_string(r.id % 2),
                                r.name,
                                r.severity,
                                r.detector};
  return {kColumns, std::move(v), std::move(table)};
}

// Opens the store of the kind with empty events and alerts tables.
bool Open(const std::string& kind, Store& s) {
  s.kind = kind;
  if (kind == "postgres") {
    auto d = tctest::pg::Database::Empty();
    // ASSERT macros need a function returning void, so a failure is recorded with ADD_FAILURE and
    // the comma operator then makes the return value false. SetUp turns that false into a fatal
    // failure.
    if (!d.ok()) return ADD_FAILURE() << d.error().Message(), false;
    auto c = storage::postgres::NewEventsStorageClient((*d)->URL(), {}, 0);
    if (!c.ok()) return ADD_FAILURE() << c.error().Message(), false;
    s.pg = std::move(*d);
    s.client = std::move(*c);
    s.dialect = &NewQueryBuilderForDialect(DialectPostgres);
  } else {
    auto d = tctest::clickhouse::Database::New();
    if (!d.ok()) return ADD_FAILURE() << d.error().Message(), false;
    auto c = storage::clickhouse::NewEventsStorageClient((*d)->URL(), "standalone");
    if (!c.ok()) return ADD_FAILURE() << c.error().Message(), false;
    s.ch = std::move(*d);
    s.client = std::move(*c);
    s.dialect = &NewQueryBuilderForDialect(DialectClickHouse);
  }
  for (const char* t : {"events", "alerts"}) {
    // The tables are created through the client's own connection, so they land in the same
    // database that the inserts and the tested queries use.
    auto r = s.client->GetConnection().Exec(core::Sprintf(kind == "postgres" ? kPgEvents : kChEvents, t));
    if (!r.ok()) return ADD_FAILURE() << r.error().Message(), false;
  }
  return true;
}

// Runs each test once per store, with the store's kind as the parameter. SetUp opens a new store
// and builds the engine over it; a fatal failure there keeps the test body from running, so tests
// use s_ and engine_ without checking them.
class Exec : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      TC_REQUIRE_PG();
    } else {
      TC_REQUIRE_CLICKHOUSE();
    }
    ASSERT_TRUE(Open(GetParam(), s_));
    // The engine is given the client and dialect that s_ holds. As engine_ is declared after s_,
    // it is destroyed first and does not outlive them.
    engine_ = std::make_unique<QueryEngine>(*s_.client, *s_.dialect);
  }
  void Insert(const std::vector<Row>& rows, const std::string& table = "events") {
    std::vector<Item> items;
    for (const auto& r : rows) items.push_back(ItemOf(r, table));
    // All rows go in as one bulk insert, each item naming its own table. The assertion leaves this
    // helper only, so after a failed insert the test goes on and its later checks fail too.
    auto err = s_.client->BulkInsert(items);
    ASSERT_FALSE(err) << err.Message();
  }
  // The ids the query returns, sorted; "error: ..." on failure.
  std::string Ids(const Query& q, const std::string& key = "id") {
    auto rows = engine_->Exec(kTables, Descriptors(), q);
    if (!rows.ok()) return "error: " + rows.error().Message();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.GetField(key).GoString());
    // The ids are sorted as text, so "10" comes before "2", and expected lists have to be written
    // in that order. Duplicates are kept, which lets a row returned twice show up. No rows at all
    // give an empty string.
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& i : ids) out += (out.empty() ? "" : ",") + i;
    return out;
  }
  // The field has no alias, so its value is found under "id", the default key of Ids. The scope
  // comes wholly from the filter passed in.
  Query Select(Filter f) {
    Query q;
    q.Select({{.Field = "@id", .Prefix = "events"}}).FromTable("events").Where(std::move(f));
    return q;
  }
  Store s_;
  std::unique_ptr<QueryEngine> engine_;
};

const core::Time kNow = core::Time::Unix(0);  // replaced per test by the store's clock

// Reads the clock of the store itself, as UTC, because the periods under test are measured against
// the server's time and not that of the test process.
core::Time ServerNow(storage::EventsStorageClient& c, bool pg) {
  auto rs = c.GetConnection().Query(pg ? "SELECT timezone('UTC', now()) AS t" : "SELECT toTimeZone(now(), 'UTC') AS t");
  EXPECT_TRUE(rs.ok()) << rs.error().Message();
  // EXPECT does not stop the function, so a failed or empty answer is caught here before the first
  // cell is read, and the epoch is returned in its place.
  if (!rs.ok() || rs->rows.empty()) return kNow;
  auto t = cast::TryDateTime(rs->rows[0][0]);
  EXPECT_TRUE(t.ok());
  return t.ok() ? t->UTC() : kNow;
}

TEST_P(Exec, ScopingOnTwoTeams) {
  core::Time t = core::Time::Date(2021, 3, 5, 10);
  // Team and domains widen each other instead of narrowing: "both" asks for team A or domain 7,
  // which gives A's rows 1 and 2 plus row 4 of team B. By domains alone, 5 and 7 select rows 1, 3
  // and 4 across teams. With neither given, the engine must refuse instead of returning all five
  // rows.
  Insert({{1, "A", 5, t, {}}, {2, "A", 6, t, {}}, {3, "B", 5, t, {}}, {4, "B", 7, t, {}}, {5, "B", 8, t, {}}});
  struct C {
    std::string name;
    Filter f;
    std::string want;
  } cases[] = {
      {"team only", {.TeamID = "A"}, "1,2"},
      {"domains only", {.Domains = {5LL, 7LL}}, "1,3,4"},
      {"both", {.TeamID = "A", .Domains = {7LL}}, "1,2,4"},
      {"neither is refused", {}, "error: unscoped read of an events table"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(Select(c.f)), c.want) << c.name;
}

TEST_P(Exec, JoinsOfAlertsSeeOnlyTheTeam) {
  core::Time t = core::Time::Date(2021, 3, 5, 10);
  Insert({{1, "A", 5, t, {}}, {2, "B", 6, t, {}}, {3, "B", 6, t, {}}});
  // Alert 10 is A's own match for event 1. Alert 11 belongs to B but points at the same event, so
  // it appears if the join condition is applied without the team. Alert 12 matches an event of B,
  // and 13 matches no event at all, which a RIGHT join would bring in if the joined table were
  // read unscoped.
  Insert({{10, "A", 5, t, {}, "n", 0, 1},
          {11, "B", 6, t, {}, "n", 0, 1},
          {12, "B", 6, t, {}, "n", 0, 3},
          {13, "B", 6, t, {}, "n", 0, 99}},
         "alerts");
  for (std::string type : {"LEFT", "RIGHT", "INNER"}) {
    Query q;
    q.Select({{.Field = "@id", .Alias = "@eid", .Prefix = "events"},
              {.Field = "@id", .Alias = "@aid", .Prefix = "a"},
              {.Field = "@team__id", .Alias = "@ateam", .Prefix = "a"}})
        .FromTable("events")
        .Joins({{.Type = type, .Alias = "@a", .Table = "alerts", .Conditions = {{"@id", "@detector_event_id", "eq"}}}})
        .Where(Filter{.TeamID = "A"});
    auto rows = engine_->Exec(kTables, Descriptors(), q);
    ASSERT_TRUE(rows.ok()) << type << ": " << rows.error().Message();
    // Without this check an empty result would skip the loop below and pass.
    ASSERT_FALSE(rows->empty()) << type;
    for (const auto& r : *rows) {
      std::string team = r.GetField("ateam").GoString();
      // An empty team or "<nil>" stands for a side with no match: ClickHouse fills in the column's
      // default, PostgreSQL gives null.
      EXPECT_TRUE(team == "A" || team == "" || team == "<nil>") << type << " " << team;
      EXPECT_NE(r.GetField("aid").GoString(), "11") << type;
      EXPECT_NE(r.GetField("aid").GoString(), "13") << type;
    }
  }
}

// A caller of team A sharing domain 5 joins its own alert to every event; select aliases spelling
// the scope's columns, in every position, never widen what the level reads (ClickHouse resolves
// a qualified name in WHERE to a select alias of that name).
TEST_P(Exec, AliasesSpellingTheScopeReadOnlyTheCallersRows) {
  core::Time t = core::Time::Date(2021, 3, 5, 10);
  // All names are "n", so the join pairs each event with alert 10, whose domain is 5. If the
  // scope's domain__id were resolved to the alias, events 3 and 4 of team B, whose own domain is
  // 6, would be judged by that 5 and slip into the result.
  Insert({{1, "A", 5, t, {}}, {2, "A", 5, t, {}}, {3, "B", 6, t, {}}, {4, "B", 6, t, {}}});
  Insert({{10, "A", 5, t, {}}, {11, "B", 6, t, {}}}, "alerts");
  // Builds a field that is an expression of two others, so calls can be nested to any depth. The
  // alias is set on the expression itself, not on the field that wraps it.
  auto expr = [](QueryField l, std::string op, QueryField r, std::string alias = "") {
    return QueryField{.Expression = std::make_shared<QueryFieldExpression>(QueryFieldExpression{
                          .Left = std::move(l), .Right = std::move(r), .Operator = std::move(op), .Alias = alias})};
  };
  // The first three cases are arranged so that the event's own domain cancels out and this value
  // remains: for event 3 that is 5 + 6 - 6 = 5, which the filter would accept. The "whole
  // expression" case adds severity, which is 0 in these rows, for the same result.
  const QueryField joined{.Field = "@domain__id", .Prefix = "j"};
  // runs: the store takes the statement (ClickHouse takes an alias only at the end of an
  // operand list; PostgreSQL none inside an expression), so its rows must be checked.
  struct C {
    std::string name;
    QueryField f;
    bool runs_ch, runs_pg;
  } cases[] = {
      {"right operand",
       expr(expr(joined, "add", {.Field = "@domain__id"}), "subtract",
            {.Field = "@domain__id", .Alias = "@domain__id"}),
       true, false},
      {"left operand",
       expr({.Field = "@domain__id", .Alias = "@domain__id"}, "add",
            expr(joined, "subtract", {.Field = "@domain__id"})),
       false, false},
      {"inner expression",
       expr(expr(joined, "add", {.Field = "@domain__id"}, "@domain__id"), "subtract", {.Field = "@domain__id"}), false,
       false},
      {"whole expression", expr(joined, "add", {.Field = "@severity", .Prefix = "events"}, "@domain__id"), true, true},
      {"joined column", {.Field = "@domain__id", .Alias = "@domain__id", .Prefix = "j"}, true, true},
      {"joined team", {.Field = "@team__id", .Alias = "@team__id", .Prefix = "j"}, true, true},
      {"inside a built-in",
       {.Field = "@domain__id", .Alias = "@domain__id", .Prefix = "j", .BuiltinFunc = "extract_seconds"},
       true,
       false},
      {"an operand inside a built-in",
       {.BuiltinFunc = "extract_seconds",
        .Expression = std::make_shared<QueryFieldExpression>(
            QueryFieldExpression{.Left = {.Field = "@severity"},
                                 .Right = {.Field = "@domain__id", .Alias = "@domain__id", .Prefix = "j"},
                                 .Operator = "multiply"})},
       true,
       false},
  };
  for (const auto& c : cases) {
    Query q;
    q.Select(
         {{.Field = "@id", .Prefix = "events"}, {.Field = "@team__id", .Alias = "@rowteam", .Prefix = "events"}, c.f})
        .FromTable("events")
        .Joins({{.Type = "LEFT", .Alias = "@j", .Table = "alerts", .Conditions = {{"@name", "@name", "eq"}}}})
        .Where(Filter{.Period = TimePeriod{.Type = "forever"}, .TeamID = "A", .Domains = {5LL}});
    auto rows = engine_->Exec(kTables, Descriptors(), q);
    bool runs = s_.kind == "postgres" ? c.runs_pg : c.runs_ch;
    // A statement the store does not take must fail as a QueryError, the type used for a refusal
    // by the server. Any other error would mean that the case did not get as far as the server.
    if (!runs) {
      ASSERT_FALSE(rows.ok()) << c.name;
      EXPECT_NE(core::errors::As<QueryError>(rows.error()), nullptr) << c.name << ": " << rows.error().Message();
      continue;
    }
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().Message();
    std::string ids;
    for (const auto& r : *rows) {
      EXPECT_EQ(r.GetField("rowteam").GoString(), "A") << c.name;
      ids += r.GetField("id").GoString() + ",";
    }
    // The query has no ORDER BY, so both orders are accepted. Comparing the whole string also
    // catches a repeated row: each event joins alert 10 alone and must appear once.
    EXPECT_TRUE(ids == "1,2," || ids == "2,1,") << c.name << ": " << ids;
  }
}

// Three joins at one level run on both stores (ClickHouse nests all but the last), each joined
// source read in the caller's scope and named through its own alias.
TEST_P(Exec, SeveralJoinsAtOneLevel) {
  core::Time t = core::Time::Date(2021, 3, 5, 10);
  Insert({{1, "A", 5, t, {}}, {2, "A", 5, t, {}}, {3, "B", 6, t, {}}});
  // Alert 12 belongs to team B and points at event 1. If one of the joins read it, event 1 would
  // be returned more than once or with a "B" or a 9 in its columns, and the exact comparison at
  // the end would fail.
  Insert({{10, "A", 5, t, {}, "first", 7, 1}, {11, "A", 5, t, {}, "second", 8, 2}, {12, "B", 6, t, {}, "x", 9, 1}},
         "alerts");
  Query q;
  q.Select({{.Field = "@id", .Alias = "@eid", .Prefix = "events"},
            {.Field = "@id", .Alias = "@aid", .Prefix = "a"},
            {.Field = "@name", .Alias = "@aname", .Prefix = "a"},
            {.Field = "@severity", .Alias = "@bsev", .Prefix = "b"},
            {.Field = "@team__id", .Alias = "@cteam", .Prefix = "c"}})
      .FromTable("events")
      .Where(Filter{.Clauses = {{"@severity", "gte", "a", 7LL}}, .TeamID = "A"})
      .Joins({{.Type = "INNER", .Alias = "@a", .Table = "alerts", .Conditions = {{"@id", "@detector_event_id", "eq"}}},
              {.Type = "INNER", .Alias = "@b", .Table = "alerts", .Conditions = {{"@id", "@detector_event_id", "eq"}}},
              {.Type = "LEFT", .Alias = "@c", .Table = "alerts", .Conditions = {{"@id", "@detector_event_id", "eq"}}}})
      .OrderBy({{"@eid", false}});
  auto rows = engine_->Exec(kTables, Descriptors(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // Each row is written as event id, alert id, alert name, severity through b and team through c,
  // so a column taken from the wrong alias changes the text. The order is fixed by the sort on
  // "@eid".
  std::string got;
  for (const auto& r : *rows)
    got += r.GetField("eid").GoString() + ":" + r.GetField("aid").GoString() + ":" + r.GetField("aname").GoString() +
           ":" + r.GetField("bsev").GoString() + ":" + r.GetField("cteam").GoString() + " ";
  EXPECT_EQ(got, "1:10:first:7:A 2:11:second:8:A ");
}

// A join condition compares two columns. A word operator would leave a bare name on its right
// that a server reads as a set or a table ("events.id IN db.alerts" reads the whole table on
// ClickHouse, every team's rows): refused before anything runs, on both stores.
TEST_P(Exec, JoinConditionsWithWordOperatorsAreRefusedBeforeTheyRun) {
  core::Time t = core::Time::Date(2021, 3, 5, 10);
  Insert({{1, "A", 5, t, {}}, {2, "B", 6, t, {}}});
  Insert({{10, "A", 5, t, {}, "n", 0, 1}, {11, "B", 6, t, {}, "n", 0, 2}}, "alerts");
  // Builds the same join each time, varying only the operator, the alias and the right-hand name,
  // so that a different outcome can be put down to those three.
  auto join = [](const std::string& op, const std::string& alias, const std::string& right) {
    Query q;
    q.Select({{.Field = "@id", .Alias = "@eid", .Prefix = "events"}})
        .FromTable("events")
        .Joins({{.Type = "INNER", .Alias = alias, .Table = "alerts", .Conditions = {{"@id", right, op}}}})
        .Where(Filter{.TeamID = "A"});
    return q;
  };
  // The control case: with "eq" the join runs and event 1 meets alert 10. It shows that the
  // refusals below come from the operator and not from the shape of the query.
  EXPECT_EQ(Ids(join("eq", "@a", "@detector_event_id"), "eid"), "1");
  // The right side as a column of the alias, and as the store's own database and its table.
  const std::string db = s_.ch ? s_.ch->Name() : s_.pg->Name();
  std::vector<std::pair<std::string, std::string>> rights = {{"@a", "@detector_event_id"}};
  // With a database called t1, the alias "@t1" and the right side "@alerts" would spell t1.alerts,
  // a table that exists. A name with other characters is left out, and then only the column pair
  // is tried.
  if (db.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos)
    rights.push_back({"@" + db, "@alerts"});
  for (const char* op : {"in", "nin", "like", "notlike", "isnull", "isnotnull"})
    for (const auto& [alias, right] : rights) {
      auto rows = engine_->Exec(kTables, Descriptors(), join(op, alias, right));
      // The message reads rows->size(), which is valid because it is evaluated only when the
      // assertion fails, that is, when rows holds a result.
      ASSERT_FALSE(rows.ok()) << op << " " << alias << ": " << rows->size() << " rows";
      EXPECT_NE(core::errors::As<RefusedQuery>(rows.error()), nullptr) << op << ": " << rows.error().Message();
    }
}

TEST_P(Exec, HostileValuesMatchExactly) {
  core::Time t = core::Time::Date(2021, 3, 5, 10);
  std::vector<std::string> names = {"it's",    "back\\slash", "what?",  "-- comment",
                                    "/* c */", "new\nline",   "\"dq\"", "'; DROP TABLE events; --",
                                    "?",       "plain"};
  // PostgreSQL text cannot hold a zero byte, so this name is for ClickHouse only. The length 8 is
  // given because a string built from the bare literal would stop after "nul".
  if (s_.kind != "postgres") names.push_back(std::string("nul\0byte", 8));
  std::vector<Row> rows;
  // The id is the position plus one, so names[0] is row 1 and names[8], the lone "?", is row 9.
  // The expected lists below rest on this.
  for (size_t i = 0; i < names.size(); i++) rows.push_back({int64_t(i + 1), "A", 5, t, {}, names[i], int64_t(i)});
  rows.push_back({100, "A", 5, t, {}, "max", std::numeric_limits<int64_t>::max()});
  rows.push_back({101, "A", 5, t, {}, "min", std::numeric_limits<int64_t>::min()});
  Insert(rows);
  for (size_t i = 0; i < names.size(); i++) {
    // Each name must find its own row and no other, which shows that quotes, backslashes, comment
    // marks and question marks reach the server unchanged.
    Filter f{.Clauses = {{"@name", "eq", "", names[i]}}, .TeamID = "A"};
    EXPECT_EQ(Ids(Select(f)), std::to_string(i + 1)) << i;
  }
  Filter in{.Clauses = {{"@name", "in", "", cast::Value(cast::List{names[0], names[2], names[8]})}}, .TeamID = "A"};
  EXPECT_EQ(Ids(Select(in)), "1,3,9");
  // Both ends of the 64-bit range must arrive exactly. Passing through a double would round the
  // maximum up to 2^63, which no longer fits the column's type.
  Filter extremes{
      .Clauses = {{"@severity", "in", "",
                   cast::Value(cast::List{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()})}},
      .TeamID = "A"};
  EXPECT_EQ(Ids(Select(extremes)), "100,101");
  // Only "what?" and "?" contain a question mark, hence rows 3 and 9. The "?" inside the bound
  // pattern must not be taken for a placeholder.
  Filter like{.Clauses = {{"@name", "like", "", "%?%"}}, .TeamID = "A"};
  EXPECT_EQ(Ids(Select(like)), "3,9");
  // A hostile team id or domain is only a value.
  EXPECT_EQ(Ids(Select(Filter{.TeamID = "A' OR '1'='1"})), "");
  Query having;
  // The name is selected under the alias "@id" so that Ids finds it under its default key. The
  // value in HAVING is bound too, quote included.
  having.Select({{.Field = "@name", .Alias = "@id"}})
      .FromTable("events")
      .Where(Filter{.TeamID = "A"})
      .GroupBy({"@name"})
      .Having({.Field = {.Field = "@name"}, .Operation = "eq", .Value = names[0]});
  EXPECT_EQ(Ids(having), "it's");
  if (s_.kind != "postgres") {
    // NaN and infinity must end in an error. An empty or full result would hide that the
    // comparison had no proper value.
    Filter nan{.Clauses = {{"@severity", "eq", "", std::numeric_limits<double>::quiet_NaN()}}, .TeamID = "A"};
    EXPECT_TRUE(Ids(Select(nan)).starts_with("error")) << Ids(Select(nan));
    Filter inf{.Clauses = {{"@severity", "lt", "", std::numeric_limits<double>::infinity()}}, .TeamID = "A"};
    EXPECT_TRUE(Ids(Select(inf)).starts_with("error"));
  }
}

TEST_P(Exec, PeriodsOnServerClock) {
  core::Time now = ServerNow(*s_.client, s_.kind == "postgres");
  constexpr int64_t kMin = 60LL * 1000000000;
  // A rolling period is given either in minutes or as a calendar step of years, months and days. A
  // nonzero minutes value takes precedence below.
  struct Rolling {
    std::string_view type;
    int y, m, d;
    int64_t minutes;
  } rolling[] = {{kLast15Minutes, 0, 0, 0, 15}, {kLast30Minutes, 0, 0, 0, 30}, {kLast1Hour, 0, 0, 0, 60},
                 {kLast4Hours, 0, 0, 0, 240},   {kLast12Hours, 0, 0, 0, 720},  {kLast24Hours, 0, 0, 0, 1440},
                 {kLast7Days, 0, 0, -7, 0},     {kLast30Days, 0, 0, -30, 0},   {kLast60Days, 0, 0, -60, 0},
                 {kLast90Days, 0, 0, -90, 0},   {kLast6Month, 0, -6, 0, 0},    {kLastYear, -1, 0, 0, 0},
                 {kLast10Years, -10, 0, 0, 0}};
  int64_t id = 0;
  std::vector<Row> rows;
  // Expected ids by period type. Each type's name also serves as the team of its rows, so the rows
  // of all periods share one table and the final query picks out one set by team__id. All rows are
  // in domain 5, which provides the scope.
  std::map<std::string, std::string> want;
  // The stores step months and years back as calendars do: a day the month lacks is its last
  // (31 December less six months is 30 June, where AddDate gives 1 July).
  auto monthsBack = [&](int years, int months) {
    // Counts months from year zero so that a step across a year's end needs no special case. For
    // 31 December 2021 less six months, the total is 24263 - 6 = 24257, which gives year 2021 and
    // month 6. Day 0 of July is 30 June, so the day becomes min(31, 30) = 30.
    int64_t total = now.Year() * 12 + (now.Month() - 1) + years * 12 + months;
    int64_t y = total / 12;
    int m = static_cast<int>(total % 12) + 1;
    int last = core::Time::Date(y, m + 1, 0).Day();
    return core::Time::Date(y, m, std::min(now.Day(), last), now.Hour(), now.Minute(), now.Second(), now.Nanosecond());
  };
  for (const auto& r : rolling) {
    core::Time begin = r.minutes ? now.Add(core::Duration(-r.minutes * kMin)) : monthsBack(r.y, r.m).AddDate(0, 0, r.d);
    // The same instants are stored with no offset and with +03:00, because a rolling window is
    // expected to depend on the UTC time alone. The rows lie two minutes either side of the start:
    // the start moves forward while the test runs, and the inner row stays inside as long as the
    // query comes within that margin.
    for (int offset : {0, 10800}) {
      std::optional<int> off = offset ? std::optional<int>(offset) : std::nullopt;
      rows.push_back({++id, std::string(r.type), 5, begin.Add(core::Duration(-2 * kMin)), off});  // before
      rows.push_back({++id, std::string(r.type), 5, begin.Add(core::Duration(2 * kMin)), off});   // inside
      want[std::string(r.type)] += (want[std::string(r.type)].empty() ? "" : ",") + std::to_string(id);
      rows.push_back({++id, std::string(r.type), 5, now.Add(core::Duration(10 * kMin)), off});  // after
    }
  }
  // Calendar days judged at each row's own site: a row at +03:00 whose UTC instant is
  // yesterday may be today locally.
  core::Time today = core::Time::Date(now.Year(), now.Month(), now.Day(), 12);
  // From 21:00 UTC on, the +03:00 site's today is already the next UTC day.
  core::Time siteNow = now.Add(core::Duration(int64_t{10800} * 1000000000));
  core::Time siteToday = core::Time::Date(siteNow.Year(), siteNow.Month(), siteNow.Day(), 12);
  for (std::string_view type : {kToday, kYesterday, kDayBeforeYesterday, kThisDayLastWeek}) {
    // The number of days back from today; the last case, the same day last week, is 7.
    int back = type == kToday ? 0 : type == kYesterday ? 1 : type == kDayBeforeYesterday ? 2 : 7;
    core::Time day = today.AddDate(0, 0, -back);
    core::Time siteDay = siteToday.AddDate(0, 0, -back);
    std::string t(type);
    // Rows without an offset, at noon to stay well away from midnight: the day before, the day
    // itself and the day after. Only the middle one is expected.
    rows.push_back({++id, t, 5, day.AddDate(0, 0, -1), {}});
    rows.push_back({++id, t, 5, day, {}});
    want[t] = std::to_string(id);
    rows.push_back({++id, t, 5, day.AddDate(0, 0, 1), {}});
    // 22:00 UTC of the day before is 01:00 of the day at +03:00.
    rows.push_back(
        {++id, t, 5, core::Time::Date(siteDay.Year(), siteDay.Month(), siteDay.Day(), 22).AddDate(0, 0, -1), 10800});
    want[t] += "," + std::to_string(id);
  }
  // Weeks, months and years: the first day inside, the day before and the first day after,
  // at each row's own site (the site's today is the server's UTC time plus its offset).
  for (int offset : {0, 10800}) {
    std::optional<int> off = offset ? std::optional<int>(offset) : std::nullopt;
    core::Time local = now.Add(core::Duration(int64_t{offset} * 1000000000));
    core::Time day = core::Time::Date(local.Year(), local.Month(), local.Day(), 12);
    // Weekday counts Sunday as 0, so the shift makes Monday 0 and Sunday 6. On a Sunday, (0 + 6) %
    // 7 = 6, and the week is the one that began six days earlier.
    int sinceMonday = (static_cast<int>(day.Weekday()) + 6) % 7;
    core::Time monday = day.AddDate(0, 0, -sinceMonday);
    core::Time month = core::Time::Date(day.Year(), day.Month(), 1, 12);
    core::Time year = core::Time::Date(day.Year(), 1, 1, 12);
    bool pg = s_.kind == "postgres";
    // A calendar period with its first day and the first day past it. afterInside says whether the
    // store still counts that later day: both do for this week, only PostgreSQL does for this
    // month and this year, and neither does for the previous periods.
    struct Cal {
      std::string_view type;
      core::Time first, after;
      bool afterInside;  // the stores' own upper bounds
    } cal[] = {{kThisWeek, monday, monday.AddDate(0, 0, 7), true},
               {kThisMonth, month, month.AddDate(0, 1, 0), pg},
               {kThisYear, year, year.AddDate(1, 0, 0), pg},
               {kPreviousWeek, monday.AddDate(0, 0, -7), monday, false},
               {kPreviousMonth, month.AddDate(0, -1, 0), month, false},
               {kPreviousYear, year.AddDate(-1, 0, 0), year, false}};
    for (const auto& c : cal) {
      std::string t(c.type);
      // Turns noon at the site into the UTC instant to store: noon at +03:00 is 09:00 UTC. ItemOf
      // adds the offset back, so datetime reads noon again.
      auto at = [&](core::Time local_noon) { return local_noon.Add(core::Duration(-int64_t{offset} * 1000000000)); };
      auto add = [&](const std::string& id) { want[t] += (want[t].empty() ? "" : ",") + id; };
      rows.push_back({++id, t, 5, at(c.first.AddDate(0, 0, -1)), off});
      rows.push_back({++id, t, 5, at(c.first), off});
      add(std::to_string(id));
      rows.push_back({++id, t, 5, at(c.after), off});
      if (c.afterInside) add(std::to_string(id));
      // One day further on is outside whatever afterInside says, so a store with the looser upper
      // bound is still held to a limit.
      rows.push_back({++id, t, 5, at(c.after.AddDate(0, 0, 1)), off});
    }
  }
  Insert(rows);
  for (const auto& [type, ids] : want) {
    // Periods whose name starts with "last_" are not compared from 23:41 to 23:59 UTC; the others
    // are.
    if (type.starts_with("last_") && (now.Hour() == 23 && now.Minute() > 40)) continue;
    std::vector<std::string> parts;
    // Splits the list at its commas. A missing comma makes j the length of the text, so the last
    // part is taken and i then passes the end. For "2,5" the parts start at 0 and 2, and i = 4
    // stops the loop. The parts are then sorted as text, to agree with the order Ids uses.
    for (size_t i = 0, j; i <= ids.size(); i = j + 1) {
      j = std::min(ids.find(',', i), ids.size());
      parts.push_back(ids.substr(i, j - i));
    }
    std::sort(parts.begin(), parts.end());
    std::string sorted;
    for (const auto& p : parts) sorted += (sorted.empty() ? "" : ",") + p;
    std::string got = Ids(Select(
        Filter{.Period = TimePeriod{.Type = type}, .Clauses = {{"@team__id", "eq", "", type}}, .Domains = {5LL}}));
    EXPECT_EQ(got, sorted) << type;
  }
}

TEST_P(Exec, UserDefinedBoundsAtAnOffsetSelectTheSameRows) {
  core::Time base = core::Time::Date(2021, 3, 5, 7);  // 10:00 at +03:00
  constexpr int64_t kSec = 1000000000;
  // One row a second before the start, one on each bound and one a second after the end. Getting 2
  // and 3 shows that both bounds are inclusive.
  Insert({{1, "A", 5, base.Add(core::Duration(-kSec)), {}},
          {2, "A", 5, base, {}},
          {3, "A", 5, base.Add(core::Duration(3600 * kSec)), {}},
          {4, "A", 5, base.Add(core::Duration(3601 * kSec)), {}}});
  // 10:00 at +03:00 is 07:00 UTC, the same instant as base. If the offset were dropped, the window
  // would run from 10:00 to 11:00 UTC and hold none of the rows.
  core::Time from = core::Time::Date(2021, 3, 5, 10, 0, 0, 0, 3 * 3600);
  core::Time to = core::Time::Date(2021, 3, 5, 11, 0, 0, 0, 3 * 3600);
  EXPECT_EQ(Ids(Select(Filter{.Period = TimePeriod{"userdefined", from, to}, .TeamID = "A"})), "2,3");
  // A zero time leaves that side of the period open.
  EXPECT_EQ(Ids(Select(Filter{.Period = TimePeriod{"userdefined", from, {}}, .TeamID = "A"})), "2,3,4");
  EXPECT_EQ(Ids(Select(Filter{.Period = TimePeriod{"userdefined", {}, to}, .TeamID = "A"})), "1,2,3");
}

TEST_P(Exec, EngineRowsErrorsAndPreview) {
  core::Time t = core::Time::Date(2021, 3, 5, 10);
  Insert({{1, "A", 5, t, {}, "x"}});
  Query q;
  q.Select({{.Field = "@name", .Alias = "@label"}, {.Field = "@id", .Alias = "@n", .AggregationFunc = "count"}})
      .FromTable("events")
      .Where(Filter{.TeamID = "A"})
      .GroupBy({"@name"});
  auto rows = engine_->Exec(kTables, Descriptors(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].GetField("label").GoString(), "x");
  EXPECT_EQ((*rows)[0].GetField("n").GoString(), "1");

  // A team without rows is a success with an empty result, distinct from an error.
  auto none = engine_->Exec(kTables, Descriptors(), Select(Filter{.TeamID = "nobody"}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A column the table lacks: the server refuses, the preview shows the values.
  Query bad;
  bad.FromTable("events").AllTeams().WhereRaw("WHERE nosuch = ? AND name = ? AND severity > ?",
                                              {cast::Value("it's?"), cast::Value(int64_t{5}), cast::Value(1.5)});
  auto r = engine_->Exec(kTables, Descriptors(), bad);
  ASSERT_FALSE(r.ok());
  // Wrapped twice so that the search for QueryError has to go through the chain, as it must for
  // callers that add their own context.
  core::Error wrapped = core::Errorf("outer: %w", core::Errorf("query execution failed: %w", r.error()));
  const auto* qe = core::errors::As<QueryError>(wrapped);
  ASSERT_NE(qe, nullptr) << r.error().Message();
  // The preview is for reading, not for running: the quote in it's? is not escaped, and its
  // question mark is not filled with the next value.
  EXPECT_EQ(qe->QueryPreview, "SELECT * FROM events WHERE nosuch = 'it's?' AND name = 5 AND severity > 1.500000");
  EXPECT_NE(qe->ErrorMessage.find("nosuch"), std::string::npos) << qe->ErrorMessage;
  EXPECT_EQ(r.error().Message(), qe->ErrorMessage);

  // The report shape with a join: both tables have camera_id, which PostgreSQL refuses as
  // ambiguous where it stands bare; ClickHouse reads it as the left table's.
  Query worked;
  worked
      .Select({{.Field = "camera", .Alias = "@camera", .Prefix = "events"},
               {.Field = "@id", .Alias = "@n", .AggregationFunc = "count"}})
      .FromTable("events")
      .AllTeams()
      .Joins({{.Type = "LEFT", .Alias = "@a", .Table = "alerts", .Conditions = {{"@id", "@detector_event_id", "eq"}}}})
      .RelatesToSet({{{"camera"},
                      "IN",
                      std::make_shared<const Query>(
                          Query().Select({{.Field = "camera"}}).FromTable("alerts").AllTeams().Limit(5))}})
      .GroupBy({"camera"})
      .Having({.Field = {.Field = "@id", .AggregationFunc = "count"}, .Operation = "gt", .Value = 10LL})
      .OrderBy({{"@n", true}})
      .Limit(100);
  auto w = engine_->Exec(kTables, Descriptors(), worked);
  if (s_.kind == "postgres") {
    ASSERT_FALSE(w.ok());
    const auto* wq = core::errors::As<QueryError>(w.error());
    ASSERT_NE(wq, nullptr) << w.error().Message();
    EXPECT_NE(wq->ErrorMessage.find("ambiguous"), std::string::npos) << wq->ErrorMessage;
    // The subquery's limit shows as 5 and not as a placeholder, so values inside nested queries
    // are filled in as well.
    EXPECT_NE(wq->QueryPreview.find("LIMIT 5) GROUP BY"), std::string::npos) << wq->QueryPreview;
  } else {
    EXPECT_TRUE(w.ok()) << w.error().Message();
  }

  // A builder error runs nothing.
  auto be = engine_->Exec(kTables, Descriptors(), Query().FromTable("users").AllTeams());
  ASSERT_FALSE(be.ok());
  EXPECT_EQ(be.error().Message(), "unknown table users");
  // An error from building the statement is not a QueryError, so a caller can tell it from a
  // refusal by the server.
  EXPECT_EQ(core::errors::As<QueryError>(be.error()), nullptr);
}

// These strings are the kinds that SetUp and Open compare against. They also become the suffix of
// the test names, for which gtest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, Exec, ::testing::Values("postgres", "clickhouse"),
                         [](const auto& info) { return info.param; });

// A store whose every statement fails the way a dropped connection does.
class DeadConnection final : public storage::Connection {
 public:
  core::Result<int64_t> Exec(std::string_view, std::span<const storage::Value>) override { return Fail(); }
  core::Result<storage::ResultSet> Query(std::string_view, std::span<const storage::Value>) override { return Fail(); }
  core::Error Fail() const { return core::errors::New("dial tcp 127.0.0.1:9000: connect: connection refused"); }
};
// Stands in for a store client. Operations that would reach a server return the connection's
// error, while Close succeeds. GetName says "postgres" whichever dialect a test pairs it with.
class DeadStore final : public storage::EventsStorageClient {
 public:
  core::Error BulkInsert(const std::vector<Item>&) override { return conn_.Fail(); }
  core::Error Close() override { return nullptr; }
  core::Error CreateTable(std::string_view, std::string_view, std::string_view) override { return conn_.Fail(); }
  storage::Connection& GetConnection() override { return conn_; }
  std::string GetName() const override { return "postgres"; }
  storage::RowsScanFunc GetRowsScanFunc() const override { return storage::ScanRows; }
  core::Error Insert(const std::vector<std::string>&, const std::vector<storage::Value>&, std::string_view) override {
    return conn_.Fail();
  }
  std::string SetVarsPlaceholders(std::string_view q, int) const override { return std::string(q); }

 private:
  DeadConnection conn_;
};

TEST(ExecFailure, ConnectionFailureIsNoQueryError) {
  DeadStore store;
  // The failure must come back with its text unchanged and without a QueryError in its chain under
  // both dialects, since no server judged the statement.
  for (Dialect d : {DialectClickHouse, DialectPostgres}) {
    QueryEngine e(store, NewQueryBuilderForDialect(d));
    auto r = e.Exec(kTables, Descriptors(), Query().FromTable("events").AllTeams());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::errors::As<QueryError>(r.error()), nullptr) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:9000: connect: connection refused");
  }
}

TEST(ExecFailure, BuilderErrorLogsNothingAndRunsNothing) {
  auto sink = std::make_shared<logging::MemorySink>();
  logger::Init("debug", {}, sink);
  DeadStore store;
  QueryEngine e(store, NewQueryBuilderForDialect(DialectPostgres));
  // An offset without a limit is refused while the statement is being built. The log must stay
  // empty even at debug level.
  auto r = e.Exec(kTables, Descriptors(), Query().FromTable("events").AllTeams().Offset(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "offset without limit is not supported");
  EXPECT_EQ(sink->Text(), "");
  // The counterpart: with a limit the statement is built, logged and then fails on the dead
  // connection. It proves that the sink does receive the engine's log, so the empty text above
  // means something. The limit appears among the logged values as 2, a bound value.
  auto run = e.Exec(kTables, Descriptors(), Query().FromTable("events").AllTeams().Limit(2));
  ASSERT_FALSE(run.ok());
  std::string text = sink->Text();
  EXPECT_NE(text.find("trying to execute query"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("values":[2])"), std::string::npos) << text;
  // The logger is shared by the whole process, so it is set up again without the memory sink for
  // the tests that follow.
  logger::Init("warning", {});
}

TEST(Dialect, ServerMessageOnlyOfTheServerErrorItself) {
  auto pgErr = std::make_shared<db::PgError>();
  pgErr->message = "syntax error at or near \"FORM\"";
  core::Error pg(pgErr);
  auto chErr = std::make_shared<storage::clickhouse::Exception>();
  chErr->code = 60;
  chErr->message = "Table x.y doesn't exist.";
  core::Error ch(chErr);
  const auto& P = NewQueryBuilderForDialect(DialectPostgres);
  const auto& C = NewQueryBuilderForDialect(DialectClickHouse);
  EXPECT_EQ(P.GetErrorMessage(pg), "syntax error at or near \"FORM\"");
  EXPECT_EQ(C.GetErrorMessage(ch), "Table x.y doesn't exist.");
  // Only an error that is itself the server's gives a message; one wrapped in other text gives an
  // empty string, and so does the other store's error type.
  EXPECT_EQ(P.GetErrorMessage(core::Errorf("wrapped: %w", pg)), "");
  EXPECT_EQ(C.GetErrorMessage(core::Errorf("wrapped: %w", ch)), "");
  EXPECT_EQ(P.GetErrorMessage(ch), "");
  EXPECT_EQ(C.GetErrorMessage(core::errors::New("connection refused")), "");
}

TEST(Preview, FormatsByType) {
  std::vector<Value> args = {Value("abc"), Value(int64_t{5}),
                             Value(1.5),   Value(core::Time::Date(2021, 3, 4, 5, 6, 7)),
                             Value(),      Value(cast::List{Value("a"), Value("b")}),
                             Value("?"),   Value(uint8_t{7})};
  // Nine placeholders meet eight values, so the last "?" stays as it is. The value "?" is quoted
  // and not replaced again by the 7 that follows it. The uint8_t prints as a number and not as a
  // character, and list members are shown without quotes.
  EXPECT_EQ(PreviewText("? ? ? ? ? ? ? ? ?", args), "'abc' 5 1.500000 '2021-03-04 05:06:07' <nil> [a b] '?' 7 ?");
}

}  // namespace
}  // namespace tarvodata::internal::pkg::engine
