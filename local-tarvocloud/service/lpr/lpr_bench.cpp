// A 10,000-row workbook imported through CreateNumbersExcel into a fresh list, beside COPY of
// the same rows into lpr_number of the same database. Compare the rows_per_second counters.
//
//   TC_PG_URL=... build/local-tarvocloud/service/lpr/local_tarvocloud_service_lpr_bench
#include <benchmark/benchmark.h>

#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/lpr/lpr.h"
#include "local-tarvocloud/service/lpr/lpr_internal.h"
#include "testing/pg/pg.h"

namespace {

namespace lpr = local_tarvocloud::service::lpr;
namespace model = local_tarvocloud::model;

// The import must return exactly this many numbers or the benchmark is skipped with an error, and
// the rate counter multiplies by the same value.
constexpr int kRows = 10000;

// Publishing succeeds at once and does nothing, so the timed import carries no queue cost.
class QuietQueue : public model::testsupport::QueueServiceStub {
 public:
  core::Error PublishUserNeedLPRSynchronization(const ctx::Context&, const std::vector<int64_t>&) override {
    return nullptr;
  }
};

// The zero-padded index keeps every number distinct within a list: i = 42 gives "A000042BC" with
// the comment "car 42".
std::vector<model::LPRNumber> Numbers() {
  std::vector<model::LPRNumber> out(kRows);
  for (int i = 0; i < kRows; i++) {
    out[i].Number = core::Sprintf("A%06dBC", i);
    out[i].Comment = core::Sprintf("car %d", i);
  }
  return out;
}

struct Env {
  std::unique_ptr<tctest::pg::Database> db;
  local_tarvocloud::service::helper::testsupport::FakeServices s;
  // Must succeed before NewList runs: it opens the pool and inserts user 1, the owner that each
  // bench list names.
  core::Error Open() {
    auto d = tctest::pg::CloudDatabase();
    if (!d.ok()) return d.error();
    db = std::move(*d);
    auto p = db->NewPool();
    if (!p.ok()) return p.error();
    s.db = *p;
    s.slots.QueueService = std::make_shared<QuietQueue>();
    return s.db
        ->Exec(
            "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
            "VALUES (1, 't', 'o@x', 'en', 'p', 's', now(), 'x', now())")
        .error();
  }
  // Each iteration needs a list without numbers, otherwise the import would meet the rows of the
  // previous round. The database fills in vms_id, and it is read back because COPY has to supply
  // that column itself.
  core::Result<std::pair<int64_t, std::string>> NewList() {
    int64_t id = 0;
    std::string vms;
    TC_CHECK(
        s.db->QueryRow("INSERT INTO lpr_list (owner_id, name) VALUES (1, 'bench') RETURNING id, vms_id").Scan(id, vms));
    return std::make_pair(id, vms);
  }
};

// The counter is scaled by iterations and divided by time: 10 iterations in 2 s give 10 * 10000 /
// 2 = 50000 rows per second.
void Rows(benchmark::State& state) {
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CreateNumbersExcel(benchmark::State& state) {
  Env env;
  if (core::Error e = env.Open()) return state.SkipWithError(e.Message().c_str());
  // Built once before the loop, so writing the workbook is not part of the measured import.
  auto book = lpr::internal::WriteNumbersWorkbook(Numbers());
  if (!book.ok()) return state.SkipWithError(book.error().Message().c_str());
  auto svc = lpr::NewLPRService();
  model::User owner;
  owner.ID = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto list = env.NewList();
    if (!list.ok()) return state.SkipWithError(list.error().Message().c_str());
    io::ViewReader in(*book);
    auto c = env.s.CreateContext();
    state.ResumeTiming();
    auto got = svc->CreateNumbersExcel(*c, owner, in, list->first);
    if (!got.ok()) return state.SkipWithError(got.error().Message().c_str());
    if (got->size() != kRows) return state.SkipWithError("rows lost");
  }
  Rows(state);
}

void BM_Copy(benchmark::State& state) {
  Env env;
  if (core::Error e = env.Open()) return state.SkipWithError(e.Message().c_str());
  auto numbers = Numbers();
  for (auto _ : state) {
    state.PauseTiming();
    auto list = env.NewList();
    if (!list.ok()) return state.SkipWithError(list.error().Message().c_str());
    // Rebuilt per iteration because the list ids change. The generated values hold no tab, newline
    // or backslash, so COPY's text format needs no escaping here.
    std::string data;
    for (const auto& n : numbers)
      data += n.Number + "\t" + std::to_string(list->first) + "\t" + list->second + "\t" + *n.Comment + "\n";
    // Taken while the clock is paused, so the timed part is the COPY alone.
    auto conn = env.s.db->Acquire();
    if (!conn.ok()) return state.SkipWithError(conn.error().Message().c_str());
    state.ResumeTiming();
    auto n = (*conn)->CopyIn("COPY lpr_number (number, lpr_list_id, lpr_list_vms_id, comment) FROM STDIN", data);
    if (!n.ok()) return state.SkipWithError(n.error().Message().c_str());
  }
  Rows(state);
}

// Wall time is used because much of the work happens in the database server, which this process's
// CPU time would leave out.
BENCHMARK(BM_CreateNumbersExcel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
