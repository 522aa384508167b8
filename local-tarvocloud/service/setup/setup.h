#pragma once
// The shared resources of the back end and its worker: the database (waited for, then
// migrated under the table lock) and the Redis pool.
#include <functional>
#include <memory>

#include "local-tarvocloud/util/config/config.h"
#include "platform/core/clock.h"
#include "platform/db/db.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::service::setup {

// Pings until an answer: first at once, then after waits of 0.5 s growing by 1.5 times,
// each drawn within ±50 % (jitter gives a number in [0, 1)), at most 60 s, counted from the
// start of the previous attempt; no attempt after 15 minutes. "Could not ping database!"
// when it gives up.
core::Error MustPing(const std::function<core::Error()>& ping, const core::Clock& clock, const logging::Logger& log,
                     const std::function<double()>& jitter = {});

// Opens the pool ("Could not open db: ..."), waits for the database, then applies the
// embedded migrations under the migration lock ("migrations not applied, err ...").
core::Result<std::shared_ptr<::db::Pool>> InitDb(const util::config::DbEnv& env, const logging::Logger& log,
                                                 const core::Clock& clock = core::SystemClock());

// No address: no pool. Otherwise a pool whose first connection answered.
core::Result<std::shared_ptr<::redis::Pool>> InitRedisPool(const util::config::RateLimitEnv& env);

}  // namespace local_tarvocloud::service::setup
