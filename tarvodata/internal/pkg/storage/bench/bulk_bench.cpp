// BulkInsert of 1,000,000 event rows in batches of 10,000 into an empty table of each store,
// beside the stores' own bulk loaders given the same rows as tab-separated text: psql's COPY
// and clickhouse-client's TabSeparated insert. Compare the rows_per_second counters.
//
//   TC_PG_URL=... TC_CLICKHOUSE_URL=http://127.0.0.1:PORT TC_CLICKHOUSE_TCP_PORT=PORT
//   build/tarvodata/internal/pkg/storage/bench/tarvodata_storage_bulk_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/core/fmt.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/clickhouse/literal.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/pg/pg.h"

namespace {

namespace storage = tarvodata::internal::pkg::storage;
namespace cast = sharedutil::cast;

// These two set the insert loops, the length of the text file and the reported rate alike, so all
// four benchmarks keep loading the same number of rows.
constexpr int kBatch = 10000;
constexpr int kBatches = 100;

// The order matters beyond Batch: the text file carries no column names, so both loaders match
// fields to the tables by position. This list, the values in Batch and both CREATE TABLE
// statements must change together.
const std::vector<std::string> kColumns = {
    "team__id",    "domain__id", "type",        "detector_type", "time_utc",          "camera_id",
    "camera_name", "phase",      "rectangle_x", "rectangle_y",   "detector_face_age", "recognition_quality"};

// One batch; every batch of the run holds these rows.
const std::vector<storage::bulk::Item>& Batch() {
  // Built on the first call and shared afterwards; the benchmarks call Batch before their timed
  // loops, so making the rows is not measured.
  static const std::vector<storage::bulk::Item> batch = [] {
    std::vector<storage::bulk::Item> out;
    out.reserve(kBatch);
    // Values depend on i alone, so every run loads the same data. Row 100, for example, has a team
    // ending in 003 (100 % 97), domain 1009, plateRecognized, 10:40:40, camera-0, began and
    // rectangle_x 0.5.
    for (int i = 0; i < kBatch; i++) {
      out.push_back({kColumns,
                     {core::Sprintf("6643c0b0-afde-41e6-a50c-%012d", i % 97), int64_t{1000 + i % 13}, "detector",
                      i % 2 ? "faceAppeared" : "plateRecognized", core::Time::Date(2021, 3, 4, 10, i % 60, i % 60),
                      core::Sprintf("camera-%d", i % 50), core::Sprintf("Camera \"%d\" at the gate", i % 50),
                      i % 3 ? "began" : "ended", 0.125 * (i % 8), 0.5, uint8_t(i % 90), 87.5},
                     "events"});
    }
    return out;
  }();
  return batch;
}

// The same rows as tab-separated text, 1,000,000 of them.
std::string TSVFile() {
  // Written once per process and shared by both loader benchmarks; the process id keeps concurrent
  // runs from writing to the same file.
  static const std::string path = [] {
    std::string p = "/tmp/tarvo_bulk_bench_" + std::to_string(getpid()) + ".tsv";
    std::ofstream f(p);
    std::string one;
    for (const auto& item : Batch()) {
      for (size_t i = 0; i < item.Values.size(); i++) {
        const auto& v = item.Values[i];
        if (i) one += '\t';
        // A literal comes in quotes for use in SQL, while a tab-separated field is bare, so its
        // first and last characters are cut off.
        if (v.kind() == cast::Kind::kTime) {
          auto s = storage::clickhouse::Literal(v);
          one += s->substr(1, s->size() - 2);
        } else {
          // No escaping is done: the values hold no tab, newline, backslash or null. A value with
          // one of these would need it, or it would shift or alter fields.
          one += cast::TryString(v).value();
        }
      }
      one += '\n';
    }
    // The text of one batch, 10,000 lines, is repeated 100 times, mirroring the repeated
    // BulkInsert calls.
    for (int b = 0; b < kBatches; b++) f << one;
    // The stream closes as the lambda returns, so the file is complete before any loader opens it.
    return p;
  }();
  return path;
}

constexpr const char* kPgTable =
    "CREATE TABLE events (team__id uuid, domain__id bigint, type text, detector_type text, time_utc timestamp, "
    "camera_id text, camera_name text, phase text, rectangle_x double precision, rectangle_y double precision, "
    "detector_face_age smallint, recognition_quality double precision)";
// BM_ClickHouseClientTSV replaces 6 characters at offset 13, the word events after "CREATE TABLE
// ", with a name qualified by its database; keep the start of this text as it is. The rows fall
// into two partitions, one per detector type, as all share one month.
constexpr const char* kChTable =
    "CREATE TABLE events (team__id UUID, domain__id Int64, type String, detector_type String, time_utc DateTime, "
    "camera_id Nullable(String), camera_name Nullable(String), phase Nullable(String), rectangle_x Nullable(Float64), "
    "rectangle_y Nullable(Float64), detector_face_age Nullable(UInt8), recognition_quality Nullable(Float64)) "
    "ENGINE = MergeTree() PARTITION BY (detector_type, toYYYYMM(toDate(time_utc))) ORDER BY (team__id, "
    "detector_type, domain__id, time_utc)";

void Rows(benchmark::State& state) {
  // The counter is multiplied by the iterations and divided by the measured time: three iterations
  // taking 6 seconds in total give 3,000,000 / 6 = 500,000 rows per second.
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kBatch) * kBatches, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PostgresBulkInsert(benchmark::State& state) {
  auto d = tctest::pg::Database::Empty();
  // A store that cannot be had marks this benchmark as failed with its message, and the others
  // still run.
  if (!d.ok()) return state.SkipWithError(d.error().Message().c_str());
  auto c = storage::postgres::NewEventsStorageClient((*d)->URL(), {}, 0);
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  (void)(*c)->GetConnection().Exec(kPgTable);
  const auto& batch = Batch();
  for (auto _ : state) {
    // Emptying the table is kept out of the time, and each iteration starts without the rows of
    // the one before.
    state.PauseTiming();
    (void)(*c)->GetConnection().Exec("TRUNCATE events");
    state.ResumeTiming();
    for (int b = 0; b < kBatches; b++)
      if (core::Error e = (*c)->BulkInsert(batch)) return state.SkipWithError(e.Message().c_str());
  }
  Rows(state);
}

void BM_PsqlCopy(benchmark::State& state) {
  auto d = tctest::pg::Database::Empty();
  if (!d.ok()) return state.SkipWithError(d.error().Message().c_str());
  auto& pool = (*d)->Pool();
  (void)pool.Exec(kPgTable);
  std::string file = TSVFile();
  // \copy makes psql itself read the file, so the server needs no access to it. The measured time
  // includes starting psql and connecting.
  std::string cmd = "psql -q '" + (*d)->URL() + "' -c '\\copy events FROM " + file + "' >/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    (void)pool.Exec("TRUNCATE events");
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("psql failed");
  }
  Rows(state);
}

void BM_ClickHouseBulkInsert(benchmark::State& state) {
  auto d = tctest::clickhouse::Database::New();
  if (!d.ok()) return state.SkipWithError(d.error().Message().c_str());
  // In standalone mode the client refuses a host that resolves to more than one address.
  auto c = storage::clickhouse::NewEventsStorageClient((*d)->URL(), "standalone");
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  (void)(*c)->GetConnection().Exec(kChTable);
  const auto& batch = Batch();
  for (auto _ : state) {
    state.PauseTiming();
    (void)(*c)->GetConnection().Exec("TRUNCATE TABLE events");
    state.ResumeTiming();
    // All rows share one table and column list, so each call sends one insert of 10,000 rows. Each
    // call also looks up the column types again, and that query is part of the measured time.
    for (int b = 0; b < kBatches; b++)
      if (core::Error e = (*c)->BulkInsert(batch)) return state.SkipWithError(e.Message().c_str());
  }
  Rows(state);
}

void BM_ClickHouseClientTSV(benchmark::State& state) {
  // clickhouse-client speaks the native protocol, whose port differs from the HTTP one in the
  // database's URL, so it is passed separately.
  const char* port = std::getenv("TC_CLICKHOUSE_TCP_PORT");
  if (!port) return state.SkipWithError("TC_CLICKHOUSE_TCP_PORT not set");
  auto d = tctest::clickhouse::Database::New();
  if (!d.ok()) return state.SkipWithError(d.error().Message().c_str());
  (void)(*d)->Run(std::string(kChTable).replace(13, 6, (*d)->Name() + ".events"));
  std::string file = TSVFile();
  // --database lets the statement name events without a qualifier; the shell feeds the file to
  // standard input. All 1,000,000 rows go through one client run, against 100 separate inserts
  // above.
  std::string cmd = std::string("clickhouse-client --port ") + port + " --database " + (*d)->Name() +
                    " --query 'INSERT INTO events FORMAT TabSeparated' < " + file;
  for (auto _ : state) {
    state.PauseTiming();
    (void)(*d)->Run("TRUNCATE TABLE " + (*d)->Name() + ".events");
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("clickhouse-client failed");
  }
  Rows(state);
}

// Wall-clock time is used because the work is done in the servers and child processes, which this
// process's CPU time would miss. The fixed count of three stops the library from choosing its own
// number of these long iterations.
BENCHMARK(BM_PostgresBulkInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ClickHouseBulkInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ClickHouseClientTSV)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
