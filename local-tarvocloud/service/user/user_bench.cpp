// Sign-in and the access check against the database and Redis work they rest on, side by
// side in one run (PostgreSQL and Redis of scripts/services, TC_PG_URL and TC_REDIS_ADDR):
//   build/local-tarvocloud/service/user/local_tarvocloud_service_user_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/service/auth/jwt.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/user/session.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "platform/crypto/hash.h"
#include "platform/redis/redis.h"
#include "testing/pg/pg.h"

namespace {

namespace lt = local_tarvocloud;
namespace model = lt::model;

// Puts a memoizer of its own behind the cache interface, so cached entries live in this process
// for as long as the object does.
class MemoCache : public model::CacheService {
 public:
  void Delete(const std::string& key) override { m_->Delete(key); }
  lt::util::memoize::Outcome Memoize(const std::string& key,
                                     const std::function<lt::util::memoize::Outcome()>& load) override {
    return m_->Memoize(key, load);
  }

 private:
  std::shared_ptr<lt::util::memoize::Memoizer> m_ = lt::util::memoize::NewMemoizer(60 * core::Second, 5 * core::Second);
};

// Setup runs in a constructor, which has no error to return, so any failed step ends the whole
// process with status 1 before a number is measured.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One migrated database, one Redis database and the identity services over them.
struct World {
  // Declared first and therefore destroyed last, after the pools and services that work on it.
  std::unique_ptr<tctest::pg::Database> db;
  std::shared_ptr<::redis::Pool> redis;
  lt::service::helper::testsupport::FakeServices s;
  std::shared_ptr<lt::service::user::Service> users;
  std::shared_ptr<lt::service::auth::Service> auth;
  int64_t id = 0;
  // The constructor fills salt and hash from the password. The direct benchmark later recomputes
  // the hash from the same three values.
  std::string email = "bench@example.com", password = "a bench password", salt, hash;

  // The order matters: the connections come first, then the configuration, then the auth service
  // built from it. The slots are filled before the user service that is constructed over them, and
  // the user row goes in last.
  World() {
    auto d = tctest::pg::CloudDatabase();
    if (!d.ok()) Fail(d.error().Message());
    db = std::move(*d);
    const char* addr = std::getenv("TC_REDIS_ADDR");
    // An unset variable and an empty one are refused alike.
    if (!addr || !*addr) Fail("TC_REDIS_ADDR not set");
    ::redis::Options o;
    o.addr = addr;
    // The sign-in tests use Redis database 11, so the two programs don't meet each other's keys.
    o.db = 12;
    redis = *::redis::NewPool(o);
    auto p = db->NewPool();
    if (!p.ok()) Fail(p.error().Message());
    s.db = *p;
    // As in production: no debug lines, and nothing kept in memory.
    s.logs.Set("backendLogs", logging::Logger());
    // Settings come from this literal map, not from the process environment. The refresh secret
    // must equal the one BM_AuthenticateDirect parses with, and the lockout switch makes sign-in
    // count its attempts in Redis.
    auto cfg = lt::util::config::ReadConfig(
        ::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "access-secret-of-some-length"},
                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "refresh-secret-of-some-length"},
                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                          {"TARVOCLOUD_AUTH_ENABLE_BLOCK_USER_FAIL_LOGIN_ATTEMPTS", "true"}}));
    if (!cfg.ok()) Fail(cfg.error().Message());
    s.config = *cfg;
    auth = *lt::service::auth::Service::New(**cfg);
    s.slots.AuthService = auth;
    s.slots.SessionService = std::make_shared<lt::service::user::SessionService>();
    s.slots.CacheService = std::make_shared<MemoCache>();
    users = std::make_shared<lt::service::user::Service>(s, redis, nullptr);
    // The user service fills a slot of the same set it was built from, so this can only follow its
    // construction.
    s.slots.UserService = users;
    // The pair holds the hash first and the salt second; swapping them here would compile and
    // store the wrong columns.
    std::tie(hash, salt) = lt::service::user::GeneratePasswordHashAndSalt(password);
    if (auto e = s.db->QueryRow("INSERT INTO users (title, password, salt, email, tvn_password, locale) "
                                "VALUES ('Bench', $1, $2, $3, '', 'en') RETURNING id",
                                hash, salt, email)
                     .Scan(id))
      Fail(e.Message());
  }
};

// The static is built on the first call and shared by all the benchmarks. Each one calls this
// ahead of its loop, so the setup stays out of the timings.
World& W() {
  static World w;
  return w;
}

// Issues one pair of tokens before the loop, so that only the check of the access token is timed,
// each time in a new context.
void BM_GetUserByAccessToken(benchmark::State& state) {
  auto& w = W();
  model::User u;
  u.ID = w.id;
  u.Title = "Bench";
  model::OAuthTokens t;
  // TC_TRY returns a failure from the lambda, which comes out as e. On success the tokens are
  // copied to t and outlive the context.
  if (auto e = w.s.DoInNewContext([&](model::TVCContext& c) -> core::Error {
        t = TC_TRY(w.auth->GenerateTokens(c, u, "bench", "127.0.0.1")).Tokens;
        return nullptr;
      }))
    Fail(e.Message());
  for (auto _ : state) {
    core::Error err = w.s.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      auto got = w.auth->GetUserByAccessToken(c, t.AccessToken);
      benchmark::DoNotOptimize(got);
      return got.error();
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_GetUserByAccessToken)->Unit(benchmark::kMicrosecond);

// The floor: the transaction and the user's row by its key on the same pool.
void BM_BeginSelectUserCommit(benchmark::State& state) {
  auto& w = W();
  for (auto _ : state) {
    auto tx = w.s.db->Begin();
    if (!tx.ok()) state.SkipWithError(tx.error().Message().c_str());
    auto rows = db::Select<model::User>(**tx, "SELECT * FROM users WHERE id = $1", w.id);
    // An empty result is a failure too, because World inserted this row.
    if (!rows.ok() || rows->empty()) state.SkipWithError("select");
    benchmark::DoNotOptimize(rows);
    if (auto e = (*tx)->Commit()) state.SkipWithError(e.Message().c_str());
  }
}
BENCHMARK(BM_BeginSelectUserCommit)->Unit(benchmark::kMicrosecond);

void BM_Authenticate(benchmark::State& state) {
  auto& w = W();
  for (auto _ : state) {
    auto c = w.s.CreateContext();
    core::Error err = w.users->Authenticate(*c, w.email, w.password, "bench", std::nullopt, "127.0.0.1:1").error();
    // The loop signs in one user from one client over and over, so this particular error is let
    // through while other errors mark the run as failed.
    if (err && err != lt::service::helper::ErrSuspiciousActivityDetected) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_Authenticate)->Unit(benchmark::kMicrosecond);

// The same work issued directly: the look-up, the lock check and the counted attempt in
// Redis, the hash, the pair of tokens, the session row, the reset counter, the activity
// time, in one transaction.
void BM_AuthenticateDirect(benchmark::State& state) {
  auto& w = W();
  const std::string lock = "redisLockeruserLock:" + w.email, counter = "counter:loginAttempts:" + w.email;
  // The leading 1 is the number of keys, so the counter becomes KEYS[1] and 900 becomes ARGV[1].
  // INCR creates a missing key as 1 with no expiry, which TTL reports as -1, and EXPIRE then
  // starts the window. A second attempt gives 2 and finds a running TTL, so the window isn't
  // extended.
  const ::redis::Script count(1, R"(
local v = redis.call('INCR', KEYS[1])
if redis.call('TTL', KEYS[1]) == -1 then
  redis.call('EXPIRE', KEYS[1], ARGV[1])
end
return v
)");
  model::User u;
  u.ID = w.id;
  u.Title = "Bench";
  for (auto _ : state) {
    // The look-up runs on the pool, before the transaction begins.
    auto found = db::Select<model::User>(
        *w.s.db, "SELECT * FROM users WHERE lower(email) = lower($1) AND history_time IS NULL", w.email);
    if (!found.ok() || found->empty()) state.SkipWithError("select");
    auto tx = w.s.db->Begin();
    if (!tx.ok()) state.SkipWithError(tx.error().Message().c_str());
    // The answers of the lock check and the counter aren't acted on; only their round trips count.
    auto locked = w.redis->Do({"GET", lock});
    auto n = count.Do(*w.redis, {counter, "900"});
    benchmark::DoNotOptimize(locked);
    benchmark::DoNotOptimize(n);
    std::string h = lt::service::user::HashPasswordWithSalt(w.password, w.salt);
    if (!crypto::ConstantTimeEqual(h, w.hash)) state.SkipWithError("hash");
    model::OAuthTokens t = w.auth->NewOAuthTokens(u, "bench", 24 * core::Hour, 720 * core::Hour);
    // The token is parsed back only to read its expiry, which becomes the session row's
    // expires_at.
    auto claims = lt::service::auth::ParseJWT(t.RefreshToken, "refresh-secret-of-some-length", core::Now());
    bool existed = false;
    // There is one row for each client and user, so repeated rounds update it instead of adding
    // more. In PostgreSQL xmax is 0 for a freshly inserted row and non-zero for one updated by the
    // conflict branch, which is how existed is told.
    if (auto e =
            (*tx)
                ->QueryRow("INSERT INTO user_session (client_id, refresh_token, user_id, expires_at, ip) "
                           "VALUES ($1, $2, $3, $4, $5) "
                           "ON CONFLICT (client_id, user_id) DO UPDATE SET refresh_token = "
                           "EXCLUDED.refresh_token, expires_at = EXCLUDED.expires_at, ip = EXCLUDED.ip "
                           "RETURNING (xmax <> 0)",
                           "bench", t.RefreshToken, w.id, core::Time::Unix(claims->Registered.ExpiresAt), "127.0.0.1")
                .Scan(existed))
      state.SkipWithError(e.Message().c_str());
    // Removing the counter makes the next round start again from 1.
    auto del = w.redis->Do({"DEL", counter});
    benchmark::DoNotOptimize(del);
    auto up = (*tx)->Exec("UPDATE users SET last_activity_time = $1 WHERE id = $2 AND history_time IS NULL",
                          core::Now(), w.id);
    if (!up.ok()) state.SkipWithError(up.error().Message().c_str());
    if (auto e = (*tx)->Commit()) state.SkipWithError(e.Message().c_str());
  }
}
BENCHMARK(BM_AuthenticateDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above; World isn't built until one of them
// asks for it.
BENCHMARK_MAIN();
