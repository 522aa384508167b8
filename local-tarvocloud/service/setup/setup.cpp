/*
 * Brings up the database and Redis connections a process needs before it can serve. For the
 * database the order matters: the pool is opened, pinged with growing waits until it answers,
 * migrated, and only then returned with slow statement logging switched on. Redis is optional and
 * gets a single ping with no retry. Errors go back to the caller, which receives a pool only after
 * these steps succeed.
 */
#include "local-tarvocloud/service/setup/setup.h"

#include <random>

#include "local-tarvocloud/db/migrate.h"

namespace local_tarvocloud::service::setup {

core::Error MustPing(const std::function<core::Error()>& ping, const core::Clock& clock, const logging::Logger& log,
                     const std::function<double()>& jitter) {
  std::function<double()> rnd = jitter;
  if (!rnd) {
    // The engine sits behind a shared_ptr because the lambda is const and could not advance an
    // engine held by value; copies of rnd also share one sequence.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    rnd = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
  const core::Time first = clock.Now();
  const core::Duration give_up = 15 * core::Minute;
  double nominal = 0.5;  // seconds
  for (;;) {
    core::Time started = clock.Now();
    log.Debug("pinging database...");
    core::Error err = ping();
    if (!err) {
      log.Debug("connected to db successfully");
      return nullptr;
    }
    log.WithError(err).Debug("pinging database failed");
    // The first wait runs from 0.25 s, when rnd() gives 0, to just under 0.75 s.
    double wait = nominal * (0.5 + rnd());  // within ±50 %
    // The cap applies after the draw: nominal 60 with rnd() at 0.9 gives 84, cut to 60.
    if (wait > 60) wait = 60;
    // Growth works on the nominal value and not on the drawn wait, so the random factors do not
    // pile up.
    nominal = std::min(nominal * 1.5, 60.0);
    core::Time next = started.Add(core::Duration(static_cast<int64_t>(wait * 1e9)));
    // The limit is tested before sleeping, so the call fails now instead of waiting for an attempt
    // it would not make.
    if (next.Sub(first) > give_up) return core::errors::New("Could not ping database!");
    // The ping's own time counts towards the wait: 2 s spent out of 3 leave 1 s, and a longer ping
    // is followed by the next at once.
    core::Duration left = next.Sub(clock.Now());
    if (left > core::Duration(0)) clock.Sleep(left);
  }
}

core::Result<std::shared_ptr<::db::Pool>> InitDb(const util::config::DbEnv& env, const logging::Logger& log,
                                                 const core::Clock& clock) {
  ::db::PoolOptions o;
  o.max_idle_conns = static_cast<int>(env.MaxIdleConns);
  // The lock transaction holds one connection while the migrations use another.
  o.max_open_conns = env.MaxOpenConns > 0 && env.MaxOpenConns < 2 ? 2 : static_cast<int>(env.MaxOpenConns);
  o.conn_max_lifetime = 30 * core::Second;
  auto pool = ::db::Pool::Open(env.URL, o);
  if (!pool.ok()) return core::Errorf("Could not open db: %v", pool.error());
  TC_CHECK(MustPing([&] { return (*pool)->Ping(); }, clock, log));
  TC_CHECK(::local_tarvocloud::db::Migrate(**pool, [&](std::string_view level, std::string_view msg) {
    if (level == "error")
      log.Error(msg);
    else
      log.Info(msg);
  }));
  // Slow statements as written: the arguments may hold secrets and are never logged.
  ::db::SetSlowStatementLog(10 * core::Millisecond, [log](std::string_view sql, core::Duration took) {
    // log is the callback's own copy, since statements run long after InitDb has returned.
    log.WithFields({{"elapsed", took.String()}, {"sql", std::string(sql)}}).Warn("slow sql statement");
  });
  return *pool;
}

core::Result<std::shared_ptr<::redis::Pool>> InitRedisPool(const util::config::RateLimitEnv& env) {
  // The result is ok but its pointer is null, so callers must test the pointer too.
  if (env.RedisAddr.empty()) return std::shared_ptr<::redis::Pool>();
  ::redis::Options o;
  o.addr = env.RedisAddr;
  o.max_idle = static_cast<int>(env.RedisPoolSize > 0 ? env.RedisPoolSize : 1);
  auto pool = ::redis::NewPool(o);
  if (!pool.ok()) return pool.error();
  // On failure the pool is closed here, because the caller gets an error and nothing to close.
  auto pong = (*pool)->Do({"PING"});
  if (!pong.ok()) {
    (*pool)->Close();
    return pong.error();
  }
  return *pool;
}

}  // namespace local_tarvocloud::service::setup
