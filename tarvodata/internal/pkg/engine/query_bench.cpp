// Writing a typical report statement against running it on a million-row events table.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "tarvodata/internal/pkg/engine/query_engine.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/pg/pg.h"

namespace engine = tarvodata::internal::pkg::engine;
namespace storage = tarvodata::internal::pkg::storage;
namespace cast = sharedutil::cast;

namespace {

// Report reads "events", so the name must be in this set: the builder refuses a table outside it
// as unknown.
const engine::EventsTables kTables = {"events", "alerts"};

// The fields "camera" and "severity" of Report are looked up here and become the columns camera_id
// and severity, which the tables filled below must carry.
engine::EventsFieldsDescriptors Descriptors() {
  engine::EventsFieldsDescriptors d;
  d["camera"] = {.Key = "camera_id", .Type = "dictionary"};
  d["severity"] = {.Key = "severity", .Type = "number"};
  return d;
}

// Counts events per camera and keeps the ten highest counts. In the filled rows team A holds the
// even numbers, and domains 5 and 7 fall on odd ones, so the scope "team or domain" keeps seven
// rows in ten.
engine::Query Report() {
  engine::Filter f;
  f.TeamID = "A";
  f.Domains = {5LL, 7LL};
  f.Period = engine::TimePeriod{.Type = "last_30_days"};
  f.Clauses = {{"severity", "gt", "", 10LL},
               {"camera", "in", "", cast::Value(cast::List{"cam1", "cam2", "cam3"})},
               {"@name", "like", "", "%n%"}};
  engine::Query q;
  q.Select({{.Field = "camera", .Alias = "@camera"}, {.Field = "@id", .Alias = "@n", .AggregationFunc = "count"}})
      .FromTable("events")
      .Where(f)
      .GroupBy({"camera"})
      .OrderBy({{"@n", true}})
      .Limit(10);
  return q;
}

// The query and the descriptors are made before the loop, so the time measured is that of ToSQL
// and of freeing its result.
void BM_ToSQL(benchmark::State& st, engine::Dialect d) {
  const auto& dialect = engine::NewQueryBuilderForDialect(d);
  auto q = Report();
  auto desc = Descriptors();
  for (auto _ : st) {
    auto r = q.ToSQL(dialect, kTables, desc);
    benchmark::DoNotOptimize(r);
  }
}

// Members are destroyed in reverse order, so the client goes before the database it is connected
// to.
struct Fixture {
  std::unique_ptr<tctest::pg::Database> pg;
  std::unique_ptr<tctest::clickhouse::Database> ch;
  std::unique_ptr<storage::EventsStorageClient> client;
};

// Row g is 3 * g seconds old. The million rows reach back 3,000,000 seconds, nearly 35 days, so a
// thirty-day period leaves the oldest out.
constexpr const char* kPgFill =
    "CREATE TABLE events AS SELECT g AS id, CASE WHEN g % 2 = 0 THEN 'A' ELSE 'B' END AS team__id, "
    "(g % 10)::bigint AS domain__id, timezone('UTC', now()) - g * interval '3 second' AS time_utc, "
    "timezone('UTC', now()) - g * interval '3 second' AS datetime, NULL::integer AS utc_offset, "
    "'cam' || (g % 5) AS camera_id, 'name' AS name, (g % 100)::bigint AS severity "
    "FROM generate_series(1, 1000000) g";
constexpr const char* kChTable =
    "CREATE TABLE events (id Int64, team__id String, domain__id Int64, time_utc DateTime, datetime DateTime, "
    "utc_offset Nullable(Int32), camera_id String, name String, severity Int64) ENGINE = MergeTree() ORDER BY id";
// numbers() counts from 0, where the PostgreSQL fill counts from 1. Values go in by position, so
// they must keep the column order of kChTable.
constexpr const char* kChFill =
    "INSERT INTO events SELECT number, if(number % 2 = 0, 'A', 'B'), number % 10, now() - number * 3, "
    "now() - number * 3, NULL, concat('cam', toString(number % 5)), 'name', number % 100 FROM numbers(1000000)";

// The database is created and filled on each call, before the timed loop. A server address that is
// not set, or a step that fails, skips the benchmark with a message.
void BM_Exec(benchmark::State& st, engine::Dialect d) {
  Fixture fx;
  if (d == engine::DialectPostgres) {
    if (tctest::pg::ServerURL().empty()) return st.SkipWithError("TC_PG_URL not set");
    auto db = tctest::pg::Database::Empty();
    if (!db.ok()) return st.SkipWithError(db.error().Message().c_str());
    auto c = storage::postgres::NewEventsStorageClient((*db)->URL(), {}, 0);
    if (!c.ok()) return st.SkipWithError(c.error().Message().c_str());
    fx.pg = std::move(*db);
    fx.client = std::move(*c);
    // ANALYZE gives the planner statistics on the freshly filled table.
    for (const char* s : {kPgFill, "ANALYZE events"})
      if (auto r = fx.client->GetConnection().Exec(s); !r.ok()) return st.SkipWithError(r.error().Message().c_str());
  } else {
    if (tctest::clickhouse::ServerURL().empty()) return st.SkipWithError("TC_CLICKHOUSE_URL not set");
    auto db = tctest::clickhouse::Database::New();
    if (!db.ok()) return st.SkipWithError(db.error().Message().c_str());
    auto c = storage::clickhouse::NewEventsStorageClient((*db)->URL(), "standalone");
    if (!c.ok()) return st.SkipWithError(c.error().Message().c_str());
    fx.ch = std::move(*db);
    fx.client = std::move(*c);
    for (const char* s : {kChTable, kChFill})
      if (auto r = fx.client->GetConnection().Exec(s); !r.ok()) return st.SkipWithError(r.error().Message().c_str());
  }
  // The engine keeps references to the client and the dialect. Declared after fx, it is destroyed
  // before them.
  engine::QueryEngine e(*fx.client, engine::NewQueryBuilderForDialect(d));
  auto q = Report();
  auto desc = Descriptors();
  for (auto _ : st) {
    auto rows = e.Exec(kTables, desc, q);
    if (!rows.ok()) return st.SkipWithError(rows.error().Message().c_str());
    // No rows would mean that the filter no longer fits the filled data, and the timing would say
    // little.
    if (rows->empty()) return st.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK_CAPTURE(BM_ToSQL, clickhouse, engine::DialectClickHouse);
BENCHMARK_CAPTURE(BM_ToSQL, postgres, engine::DialectPostgres);
BENCHMARK_CAPTURE(BM_Exec, clickhouse, engine::DialectClickHouse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Exec, postgres, engine::DialectPostgres)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
