#pragma once
// Short-lived state of the cloud in Redis: counters that reset after a period, locks that
// expire, one-time codes and users waiting for confirmation. Keys:
//   "counter:" + name + ":" + key        RedisPeriodicalCounter ("loginAttempts", "domainEmail")
//   key                                  RedisLocker (the caller's key as it is)
//   "redisOTPStore:" + user id           RedisOTPStore
//   "redisTempUserStore:" + key          RedisTempUserStore
#include <functional>
#include <memory>
#include <string>

#include "local-tarvocloud/model/site_services.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::redis {

// The lifetime in seconds of keys that expire, asked anew each time.
using ExpireFunc = std::function<long long()>;

// Returned by every operation when the system has no Redis pool.
extern const core::Error ErrNoRedis;  // "redis is not configured"
// Lock of a key that is locked already.
extern const core::Error ErrAlreadyLocked;  // "already locked"

// How long an unconfirmed user is kept unless the owner says otherwise.
inline constexpr long long kTempUserLifetimeSec = 24 * 60 * 60;

std::shared_ptr<model::Locker> NewRedisLocker(std::shared_ptr<::redis::Pool> pool, const std::string& name,
                                              ExpireFunc lifetime);
std::shared_ptr<model::PeriodicalCounter> NewRedisPeriodicalCounter(std::shared_ptr<::redis::Pool> pool,
                                                                    const std::string& name, ExpireFunc lifetime);
std::shared_ptr<model::OtpStore> NewRedisOTPStore(std::shared_ptr<::redis::Pool> pool);
// Entries expire after the lifetime (kTempUserLifetimeSec when none is given).
std::shared_ptr<model::TempUserStore> NewRedisTempUserStore(std::shared_ptr<::redis::Pool> pool,
                                                            ExpireFunc lifetime = nullptr);

}  // namespace local_tarvocloud::redis
