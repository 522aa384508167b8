// The security changeset of a domain with 2,000 users, 100 roles and 5,000 assignments,
// against its five selections run bare on the same pool, side by side in one run
// (PostgreSQL of scripts/services, TC_PG_URL):
//   build/local-tarvocloud/service/user/local_tarvocloud_service_user_diff_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/user/diff.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/db/db.h"
#include "testing/pg/pg.h"

namespace {

namespace lt = local_tarvocloud;

// Setup runs outside a benchmark's error reporting, so a failure ends the process. Being noreturn,
// it lets the constructor use a result right after its check.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// 152 days after January 1, which splits the seeded rows: role 50, made on day 150, falls before
// it and role 51, on day 153, after it.
const core::Time kSince = core::Time::Date(2024, 6, 1);

// The seeded database and the service under measurement. Members are destroyed in reverse order,
// so db, declared first, outlives the pool handle in s and the service built on it.
struct World {
  std::unique_ptr<tctest::pg::Database> db;
  lt::service::helper::testsupport::FakeServices s;
  std::shared_ptr<lt::service::user::Service> users;
  lt::model::Domain d;

  World() {
    auto created = tctest::pg::CloudDatabase();
    if (!created.ok()) Fail(created.error().Message());
    db = std::move(*created);
    auto p = db->NewPool();
    if (!p.ok()) Fail(p.error().Message());
    s.db = *p;
    s.logs.Set("backendLogs", logging::Logger());
    // Settings come from a map built here, so the four token secrets need not be set in the shell
    // that runs the benchmark.
    auto cfg = lt::util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                              {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                              {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                              {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}}));
    if (!cfg.ok()) Fail(cfg.error().Message());
    s.config = *cfg;
    users = std::make_shared<lt::service::user::Service>(s, nullptr, nullptr);
    // Must match the id of the domain row inserted below. The other fields stay unset, as
    // GenerateDiff reads nothing but the ID.
    d.ID = 1;
    // Users changed before and after the moment, a few deleted; roles made before and
    // after it; every user holds one role now and 1,500 of them held another before.
    for (const char* sql :
         {"INSERT INTO users (id, title, password, salt, email, tvn_password, locale, tvn_change_time, "
          "history_time) SELECT g, 'u', 'h', 's', 'user' || g || '@example.com', 'pw' || g, 'en', "
          "timestamptz '2024-01-01Z' + make_interval(days => g % 300), CASE WHEN g % 97 = 0 THEN timestamptz "
          "'2024-07-01Z' END FROM generate_series(1, 2000) g",
          "INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type, secret) VALUES (1, 1, now(), "
          "'bench', 0, 'vms/on-site', 'bench')",
          "INSERT INTO role (id, name, domain_id, create_time, tvn_change_time) SELECT g, 'role ' || g, 1, "
          "timestamptz '2024-01-01Z' + make_interval(days => g * 3), timestamptz '2024-01-01Z' + "
          "make_interval(days => g * 3) FROM generate_series(1, 100) g",
          "INSERT INTO user_role (user_id, role_id, from_time, to_time) SELECT g, 1 + g % 100, timestamptz "
          "'2024-01-01Z', timestamptz '2024-01-01Z' + make_interval(days => 1 + g % 300) FROM "
          "generate_series(1, 1500) g",
          "INSERT INTO user_role (user_id, role_id, from_time, to_time) SELECT g, 1 + (g * 7) % 100, timestamptz "
          "'2023-01-01Z', timestamptz '2023-06-01Z' FROM generate_series(1, 1500) g",
          "INSERT INTO user_role (user_id, role_id, from_time) SELECT g, 1 + (g * 3) % 100, timestamptz "
          "'2024-01-01Z' + make_interval(days => 1 + g % 300, secs => 1) FROM generate_series(1, 2000) g",
          "ANALYZE"}) {
      // The statements run in list order, with ANALYZE last so that the planner has statistics for
      // the filled tables. As a worked row, user 160 holds role 61 until June 10 and role 81 from
      // one second later, so the role at the moment differs from the current one and a link is
      // sent.
      if (auto e = s.db->Exec(sql).error()) Fail(e.Message() + "\n" + sql);
    }
  }
};

// Built on the first call and shared by both benchmarks, so they measure the same rows and seeding
// happens once. Each benchmark calls it before its loop, which keeps the setup out of the timings.
World& W() {
  static World w;
  return w;
}

// Times the whole service call, including opening and finishing a context for each iteration, to
// be read against the bare selections below.
void BM_GenerateDiff(benchmark::State& state) {
  auto& w = W();
  size_t entries = 0;
  for (auto _ : state) {
    core::Error err = w.s.DoInNewContext([&](lt::model::TVCContext& c) -> core::Error {
      auto diff = w.users->GenerateDiff(c, w.d, kSince);
      if (!diff.ok()) return diff.error();
      // GenerateDiff assigns all three lists whenever it succeeds, even when they are empty, so
      // they can be dereferenced here. The total is overwritten each time and reports one
      // changeset, not a sum over iterations.
      entries = diff->Diffs.Users->size() + diff->Diffs.Roles->size() + diff->Diffs.UserRoles->size();
      benchmark::DoNotOptimize(diff);
      return nullptr;
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_GenerateDiff)->Unit(benchmark::kMillisecond);

// The floor: the same five statements in one transaction, every row read.
void BM_FiveSelectionsBare(benchmark::State& state) {
  auto& w = W();
  const auto& sql = lt::service::user::ChangesetStatements();
  size_t rows_read = 0;
  for (auto _ : state) {
    auto tx = w.s.db->Begin();
    if (!tx.ok()) state.SkipWithError(tx.error().Message().c_str());
    // Reset for each pass, so the counter shows the rows of a single pass.
    rows_read = 0;
    // Same order as in GenerateDiff: the three user selections, then roles, then user roles. Each
    // takes the domain as $1 and the moment as $2.
    for (const std::string* q : {&sql.modified, &sql.unassigned, &sql.assigned, &sql.roles, &sql.user_roles}) {
      auto rows = (*tx)->Query(*q, w.d.ID, kSince);
      if (!rows.ok()) state.SkipWithError(rows.error().Message().c_str());
      while (rows->Next()) {
        std::string a, b;
        // Touches the first column of each row so that the read is not optimized away; no
        // changeset entries are built from it.
        benchmark::DoNotOptimize(rows->At(0));
        rows_read++;
      }
    }
    if (auto e = (*tx)->Commit()) state.SkipWithError(e.Message().c_str());
  }
  // Can exceed the "entries" counter, since GenerateDiff drops user role rows whose role is the
  // same then and now.
  state.counters["rows"] = static_cast<double>(rows_read);
}
BENCHMARK(BM_FiveSelectionsBare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
