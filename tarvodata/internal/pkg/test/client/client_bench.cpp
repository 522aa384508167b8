// The in-process dictionary client's reads against the same SELECTs through the database
// layer alone, on the seeded field catalogue and 300 catalogued columns. Needs TC_PG_URL.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/dictionary/schema/registry.h"
#include "tarvodata/internal/pkg/test/client/client.h"
#include "testing/pg/pg.h"

namespace {

using namespace tarvodata::internal;

// What the benchmarks share: the raw ones use db directly and the others go through client, so
// both read the same rows.
struct Env {
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<pkg::test::client::DictionaryClient> client;
};

// Built on the first call and then reused by every benchmark through a static pointer, so it lives
// until the process ends. A failure to create the database or to migrate the schema ends the
// process, as there would be nothing to measure.
Env& Get() {
  static Env* env = [] {
    auto* e = new Env;
    auto d = tctest::pg::Database::Empty();
    if (!d.ok()) {
      std::fprintf(stderr, "no database: %s\n", d.error().Message().c_str());
      std::exit(1);
    }
    e->database = std::move(*d);
    e->db = *pkg::postgres::Postgres::Connect(e->database->URL(), false);
    if (auto err = app::dictionary::schema::PostgresRepository(e->db).Migrate()) std::exit(1);
    // The names c0 to c299 are distinct, so the resulting map has 300 entries.
    for (int i = 0; i < 300; i++) {
      (void)e->db->GetConnection().Exec(core::Sprintf(
          "INSERT INTO columns (name, type, is_nullable, table_name) VALUES ('c%d', 'String', true, 'events')", i));
    }
    e->client = pkg::test::client::NewDictionaryClient(e->db);
    return e;
  }();
  return *env;
}

void BM_GetSchemaColumns(benchmark::State& s) {
  // Called before the timed loop, so creating and filling the database is not measured.
  auto& e = Get();
  for (auto _ : s) benchmark::DoNotOptimize(e.client->GetSchemaColumns());
}
// The baseline for BM_GetSchemaColumns: it builds the same "table.column" keys, but by plain
// concatenation and straight from the rows.
void BM_RawColumns(benchmark::State& s) {
  auto& e = Get();
  for (auto _ : s) {
    std::unordered_map<std::string, std::string> out;
    auto rows = e.db->GetConnection().Query("SELECT name, type, is_nullable, table_name FROM columns");
    while (rows->Next()) {
      std::string n, t, tn;
      bool nullable;
      (void)rows->Scan(n, t, nullable, tn);
      out[tn + "." + n] = t;
    }
    benchmark::DoNotOptimize(out);
  }
}
void BM_GetFieldsDescriptors(benchmark::State& s) {
  auto& e = Get();
  for (auto _ : s) benchmark::DoNotOptimize(e.client->GetFieldsDescriptors());
}
// Keeps each descriptor as unparsed text, so the gap to BM_GetFieldsDescriptors includes turning
// the JSON into descriptors.
void BM_RawFields(benchmark::State& s) {
  auto& e = Get();
  for (auto _ : s) {
    std::unordered_map<std::string, std::string> out;
    auto rows = e.db->GetConnection().Query("SELECT name, descriptor FROM events_fields");
    while (rows->Next()) {
      std::string n, d;
      (void)rows->Scan(n, d);
      out[n] = d;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GetSchemaColumns);
BENCHMARK(BM_RawColumns);
BENCHMARK(BM_GetFieldsDescriptors);
BENCHMARK(BM_RawFields);

}  // namespace

BENCHMARK_MAIN();
