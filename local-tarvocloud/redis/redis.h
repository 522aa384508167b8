#pragma once
// Short-lived state of the cloud in Redis: counters that reset after a period, locks that
// expire, one-time codes and users waiting for confirmation. Keys:
//   "counter:" + name + ":" + key        RedisPeriodicalCounter ("loginAttempts", "domainEmail")
//   key                                  RedisLocker (the caller's key as it is)
//   "redisOTPStore:" + user id           RedisOTPStore
//   "counter:otpAttempts:" + user id     OTPTries
//   "redisTempUserStore:" + key          RedisTempUserStore
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "local-tarvocloud/model/records.h"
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

// The tries at one-time codes. A try is counted before its code is compared, together with
// reading the code in one step, so parallel tries each get a number of their own; a try
// numbered past the bound finds the code deleted and is never compared.
class OTPTries {
 public:
  struct Taken {
    model::OTP otp;
    long long number = 0;  // this try's number, from 1
    bool over = false;     // past the bound: the code was deleted, nothing to compare
    std::string stored;    // the record as read
  };
  OTPTries(std::shared_ptr<::redis::Pool> pool, long long max_tries, ExpireFunc lifetime);
  // The store's not-found error when the user has no code.
  core::Result<Taken> Take(int64_t user_id) const;
  // Deletes the code taken, if it is still the one stored, and with reset_count its count.
  core::Error End(int64_t user_id, const Taken& taken, bool reset_count) const;
  // Stores a new code with its count at zero in one step: no try can land between the two
  // and be counted against the old code yet compared with the new one.
  core::Error SaveNew(int64_t user_id, const model::OTP& otp) const;
  // The code as stored, for a change made with Swap; the store's not-found error when the
  // user has none.
  struct Stored {
    model::OTP otp;
    std::string raw;
  };
  core::Result<Stored> Read(int64_t user_id) const;
  // Replaces the code read (raw) by next, or deletes it when next is empty, in one step and
  // only while it is still the one stored; reset_count starts its count afresh as SaveNew
  // does. A code used, ended or replaced since it was read is left as it is: kChanged, or the
  // store's not-found error when there is none any more.
  enum class Swapped { kDone, kChanged };
  core::Result<Swapped> Swap(int64_t user_id, const std::string& raw, const std::optional<model::OTP>& next,
                             bool reset_count) const;
  static std::string Key(int64_t user_id);

 private:
  std::shared_ptr<::redis::Pool> pool_;
  long long max_;
  ExpireFunc lifetime_;
};

}  // namespace local_tarvocloud::redis
