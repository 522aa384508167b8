// Cost of reading rows: by position and by column name into a record.
#include <benchmark/benchmark.h>

#include "platform/db/db.h"
#include "testing/pg/pg.h"

namespace {

// The fourth argument of dyn::F must equal a column alias of kQuery, since db::Select fills the
// record by those names. The positional benchmark ignores them and depends on the order of its
// Scan arguments.
struct Row {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  core::Time at;
  std::vector<std::string> tags;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &Row::id, dyn::kNone, "id"), dyn::F("name", &Row::name, dyn::kNone, "name"),
                           dyn::F("note", &Row::note, dyn::kNone, "note"), dyn::F("at", &Row::at, dyn::kNone, "at"),
                           dyn::F("tags", &Row::tags, dyn::kNone, "tags"));
  }
};

// Odd g gives a NULL note and even g gives 'n', so half the rows take each path of the optional.
// The element 'b,c' holds a comma, which array text has to quote. The row count 1000 is repeated
// in the SetItemsProcessed calls and has to change with them.
constexpr const char* kQuery =
    "SELECT g AS id, 'name ' || g AS name, CASE WHEN g % 2 = 0 THEN 'n' END AS note, "
    "now() AS at, ARRAY['a', 'b,c'] AS tags FROM generate_series(1, 1000) g";

// Built on the first call and shared by the benchmarks, so its setup is paid once. A failure ends
// the process, as there is nothing to measure without a server.
tctest::pg::Database& DB() {
  static auto d = tctest::pg::Database::Empty();
  if (!d.ok()) {
    fprintf(stderr, "%s\n", d.error().Message().c_str());
    std::exit(1);
  }
  return **d;
}

void BM_SelectByName(benchmark::State& state) {
  db::Pool& pool = DB().Pool();
  for (auto _ : state) {
    auto rows = db::Select<Row>(pool, kQuery);
    if (!rows.ok()) state.SkipWithError(rows.error().Message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SelectByName)->Unit(benchmark::kMicrosecond);

void BM_SelectPositional(benchmark::State& state) {
  db::Pool& pool = DB().Pool();
  for (auto _ : state) {
    auto rows = pool.Query(kQuery);
    std::vector<Row> out;
    while (rows->Next()) {
      Row r;
      // Scan answers an error that is true on failure; its arguments follow the column order of
      // kQuery.
      if (rows->Scan(r.id, r.name, r.note, r.at, r.tags)) state.SkipWithError("scan");
      out.push_back(std::move(r));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SelectPositional)->Unit(benchmark::kMicrosecond);

// Only the server's work and the transfer, for comparison.
void BM_QueryOnly(benchmark::State& state) {
  db::Pool& pool = DB().Pool();
  for (auto _ : state) benchmark::DoNotOptimize(pool.Query(kQuery));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_QueryOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
