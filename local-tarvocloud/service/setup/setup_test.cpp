/*
 * Tests the start-up steps at two levels. The retry loop runs against a clock that moves only
 * through its own sleeps, so fifteen minutes pass at once and the recorded sleeps can be checked.
 * The database and Redis tests use real servers named by environment settings, and require those
 * settings before the parts that need them.
 */
#include "local-tarvocloud/service/setup/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/pg/pg.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::setup {
namespace {

using ::testing::HasSubstr;

// Time moves only when someone sleeps; the sleeps are kept.
class SteppingClock : public core::Clock {
 public:
  // The members are mutable because the Clock interface is const and MustPing takes its clock by
  // const reference.
  mutable core::Time now = core::Time::Date(2026, 1, 1);
  mutable std::vector<double> sleeps;
  core::Time Now() const override { return now; }
  bool Sleep(core::Duration d, std::stop_token) const override {
    sleeps.push_back(d.Seconds());
    now = now.Add(d);
    return true;
  }
};

TEST(MustPing, BackoffGrowsByHalfAndGivesUpAtFifteenMinutes) {
  // The values cover the bottom, the middle and nearly the top of the range [0, 1) that jitter may
  // return.
  for (double jitter : {0.0, 0.5, 0.999}) {
    SteppingClock clock;
    int attempts = 0;
    core::Error err = MustPing(
        [&] {
          attempts++;
          return core::errors::New("connection refused");
        },
        clock, logging::Logger(), [&] { return jitter; });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Could not ping database!");
    ASSERT_GT(clock.sleeps.size(), 10u);
    double factor = 0.5 + jitter;
    // Pings take no time on this clock, so a sleep equals the whole wait: 0.25 s, 0.5 s and about
    // 0.75 s for the three jitters.
    EXPECT_NEAR(clock.sleeps[0], 0.5 * factor, 1e-6);
    // The first eight sleeps stay clear of the 60 s cap, where the ratio would no longer be 1.5.
    // With jitter 0.999 the eighth is about 12.8 s.
    for (size_t i = 1; i < 8; i++) EXPECT_NEAR(clock.sleeps[i] / clock.sleeps[i - 1], 1.5, 1e-6) << i;
    for (double s : clock.sleeps) EXPECT_LE(s, 60.0 + 1e-9);
    double total = 0;
    for (double s : clock.sleeps) total += s;
    EXPECT_LE(total, 15 * 60.0);
    // A wait is at most 60 s, so stopping with 840 s or less slept would mean giving up too early.
    // The extra second is tolerance.
    EXPECT_GT(total, 15 * 60.0 - 61) << "the next wait would have passed 15 minutes";
    // The last failed attempt ends the loop without a sleep, hence one attempt more than sleeps.
    EXPECT_EQ(attempts, static_cast<int>(clock.sleeps.size()) + 1);
  }
  SteppingClock clock;
  int attempts = 0;
  // A default core::Error means success, so the fourth ping ends the loop after three waits.
  EXPECT_FALSE(MustPing([&] { return ++attempts < 4 ? core::errors::New("not yet") : core::Error(); }, clock,
                        logging::Logger(), [] { return 0.5; }));
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(clock.sleeps.size(), 3u);
}

TEST(InitDb, EmptyDatabaseMigratesOnceWithTwoStartingTogether) {
  TC_REQUIRE(!tctest::pg::ServerURL().empty(), "TC_PG_URL not set");
  auto db = tctest::pg::Database::Empty();
  ASSERT_TRUE(db.ok()) << db.error().Message();
  util::config::DbEnv env{(*db)->URL(), 4, 16};
  std::atomic<int> ok{0};
  std::string errors;
  std::mutex mu;
  // Both threads start on the same empty database, so the migration lock has to let one migrate
  // while the other waits and then finds the work done.
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++)
    ts.emplace_back([&] {
      auto p = InitDb(env, logging::Logger());
      if (p.ok()) {
        ok++;
      } else {
        std::lock_guard l(mu);
        errors += p.error().Message();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 2) << errors;
  // A third start over the migrated database must succeed as well and add no rows.
  auto p = InitDb(env, logging::Logger());
  ASSERT_TRUE(p.ok());
  auto rows = (*p)->Query("SELECT count(*), count(DISTINCT id) FROM gorp_migrations");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_TRUE(rows->Next());
  int64_t n = 0, distinct = 0;
  ASSERT_FALSE(rows->Scan(n, distinct));
  EXPECT_GT(n, 0);
  // A migration recorded twice would make the count of rows larger than the count of distinct ids.
  EXPECT_EQ(n, distinct) << "each migration applied once";

  // Slow statements are logged with their placeholders, never their arguments.
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options lo;
  lo.level = logging::Level::kDebug;
  lo.outputs.push_back({sink, logging::NewJSONFormatter()});
  // InitDb installs the slow statement callback with the logger it is given, so from here on the
  // sink receives those lines.
  auto logged = InitDb(env, logging::Logger(lo));
  ASSERT_TRUE(logged.ok());
  // The sleep of 50 ms is well over the 10 ms threshold, while the plain SELECT 1 below is
  // expected to stay under it.
  ASSERT_FALSE((*logged)->Exec("SELECT pg_sleep(0.05), $1::text", std::string("secret-arg")).error());
  ASSERT_FALSE((*logged)->Exec("SELECT 1").error());
  std::string text = sink->Text();
  EXPECT_THAT(text, HasSubstr("slow sql statement"));
  EXPECT_THAT(text, HasSubstr("SELECT pg_sleep(0.05), $1::text"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret-arg")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(R"("sql":"SELECT 1")")));
  ::db::SetSlowStatementLog(core::Duration(0), nullptr);

  // The bracket of the IPv6 host is never closed, so opening fails on the address itself and the
  // ping loop on the system clock is not entered.
  auto bad = InitDb({"postgresql://[::1", 4, 16}, logging::Logger());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("Could not open db"));
}

TEST(InitRedisPool, NoAddressNoPoolRefusedAddressFails) {
  auto none = InitRedisPool({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  util::config::RateLimitEnv env;
  env.RedisAddr = "127.0.0.1:1";  // nothing listens on port 1
  env.RedisPoolSize = 5;
  auto refused = InitRedisPool(env);
  EXPECT_FALSE(refused.ok());
  const std::string addr = tctest::require::Env("TC_REDIS_ADDR");
  // The address is required only here, so the two cases above run without a Redis server.
  TC_REQUIRE(!addr.empty(), "TC_REDIS_ADDR not set");
  env.RedisAddr = addr;
  auto pool = InitRedisPool(env);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  EXPECT_NE(*pool, nullptr);
}

}  // namespace
}  // namespace local_tarvocloud::service::setup
