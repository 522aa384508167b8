/*
 * Keeps locks, counters, one-time codes and users awaiting confirmation in Redis. The factories at
 * the end wrap a shared pool and a lifetime function in an executor, and the locker, counter and
 * stores send their commands through it. OTPTries works on the pool directly and changes codes and
 * their try counts with Lua scripts, which Redis runs as one step with no other command in
 * between. It shares key names and the JSON form of the code with RedisOTPStore, so the two must
 * stay in agreement. Without a pool the operations return ErrNoRedis.
 */
#include "local-tarvocloud/redis/redis.h"

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/records_fields.h"
#include "platform/json/json.h"

namespace local_tarvocloud::redis {

const core::Error ErrNoRedis = core::errors::New("redis is not configured");
// A separate error lets a caller tell a lock that is held from a Redis failure.
const core::Error ErrAlreadyLocked = core::errors::New("already locked");

namespace {

// A small value that each store holds as its own copy; the copies share one pool through the
// shared pointer.
class redisCommandExecutor {
 public:
  redisCommandExecutor(std::shared_ptr<::redis::Pool> pool, ExpireFunc expire)
      : pool_(std::move(pool)), expireFunc_(std::move(expire)) {}

  core::Result<::redis::Reply> Do(const std::vector<std::string>& args) const {
    // A missing pool is reported here as an ordinary error, so the stores can be built without
    // Redis and fail only when used.
    if (!pool_) return ErrNoRedis;
    return pool_->Do(args);
  }
  ::redis::Pool* Pool() const { return pool_.get(); }
  // The function is asked at each write, so a changed lifetime applies from the next write and
  // leaves existing keys alone. Without a function the result is "0", which Redis refuses as an EX
  // value; expiring writes therefore need a function that returns a positive number of seconds.
  std::string Lifetime() const { return std::to_string(expireFunc_ ? expireFunc_() : 0); }

  core::Result<bool> keyExist(const std::string& key) const {
    auto r = TC_TRY(Do({"GET", key}));
    return !r.IsNil();
  }
  core::Result<long long> keyTTL(const std::string& key) const { return TC_TRY(::redis::Int(Do({"TTL", key}))); }
  // Three outcomes are kept apart: an error, an empty optional for a missing key, and the stored
  // text, which may itself be empty.
  core::Result<std::optional<std::string>> getBytesByKeyCheckExist(const std::string& key) const {
    auto r = TC_TRY(Do({"GET", key}));
    if (r.IsNil()) return std::optional<std::string>();
    if (r.type != ::redis::Reply::kString) return core::Errorf("redis: unexpected reply type for GET %s", key);
    return std::optional<std::string>(std::move(r.str));
  }
  core::Error createKeyWithExpire(const std::string& key, const std::string& value) const {
    // Value and expiry go in one command, so the key cannot be left without a lifetime if the
    // connection breaks halfway. Writing an existing key starts its lifetime again.
    return Do({"SET", key, value, "EX", Lifetime()}).error();
  }
  core::Result<bool> createKeyWithExpireIfNotExist(const std::string& key, const std::string& value) const {
    // With NX Redis answers nil when the key is already there and leaves its value and lifetime
    // untouched. Of two callers at the same moment only one gets true.
    auto r = TC_TRY(Do({"SET", key, value, "NX", "EX", Lifetime()}));
    return !r.IsNil();
  }
  core::Error createKey(const std::string& key, const std::string& value) const {
    // A plain SET also removes a lifetime that the key had before.
    return Do({"SET", key, value}).error();
  }
  // Deleting a key that does not exist is no error in Redis, so a repeated delete succeeds.
  core::Error deleteKey(const std::string& key) const { return Do({"DEL", key}).error(); }

 private:
  std::shared_ptr<::redis::Pool> pool_;
  ExpireFunc expireFunc_;
};

// A lock here is a key with a lifetime. The class has no release: the lock ends when the lifetime
// runs out.
class RedisLocker : public model::Locker {
 public:
  RedisLocker(redisCommandExecutor e, std::string prefix) : e_(std::move(e)), keyPrefix_(std::move(prefix)) {}
  // A second Lock on the same key fails with ErrAlreadyLocked and does not prolong the first.
  core::Error Lock(const std::string& key) override {
    bool set = TC_TRY(e_.createKeyWithExpireIfNotExist(key, "locked"));
    return set ? nullptr : ErrAlreadyLocked;
  }
  core::Result<bool> IsLocked(const std::string& key) override { return e_.keyExist(key); }
  core::Result<long long> GetTTL(const std::string& key) override {
    long long ttl = TC_TRY(e_.keyTTL(key));
    // Redis reports a missing key as -2 and a key without expiry as -1. Both become errors, so a
    // caller never takes them for a number of seconds.
    if (ttl == -2) return core::Errorf("key: %s not exist", key);
    if (ttl == -1) return core::Errorf("key: %s has no associated expire", key);
    return ttl;
  }

 private:
  redisCommandExecutor e_;
  std::string keyPrefix_;  // kept for the name; lock keys are the callers' own
};

// Increment and expiry in one step: a counter can never be left without its lifetime
// (which would lock a user out or block a domain's e-mail for good). A key found without
// a lifetime gets one too; one that has a lifetime keeps it.
const ::redis::Script kCountScript(1, R"(
local v = redis.call('INCR', KEYS[1])
if redis.call('TTL', KEYS[1]) == -1 then
  redis.call('EXPIRE', KEYS[1], ARGV[1])
end
return v
)");

// The period starts with the first count and does not slide. With a lifetime of 60 seconds, counts
// at 0 and 30 seconds return 1 and 2, the key expires at 60, and a count after that returns 1
// again.
class RedisPeriodicalCounter : public model::PeriodicalCounter {
 public:
  RedisPeriodicalCounter(redisCommandExecutor e, std::string prefix)
      : e_(std::move(e)), keyPrefix_(std::move(prefix)) {}
  core::Result<long long> Count(const std::string& key) override {
    // The script takes the pool by reference and does not pass through Do, so the check for a
    // missing pool has to be made here.
    if (!e_.Pool()) return ErrNoRedis;
    return TC_TRY(::redis::Int(kCountScript.Do(*e_.Pool(), {counterRedisKey(key), e_.Lifetime()})));
  }
  core::Error Reset(const std::string& key) override { return e_.deleteKey(counterRedisKey(key)); }

 private:
  // Name "login" and key "7" give "counter:login:7". Count and Reset must both use this form, or a
  // reset would miss the counter.
  std::string counterRedisKey(const std::string& key) const { return "counter:" + keyPrefix_ + key; }
  redisCommandExecutor e_;
  std::string keyPrefix_;
};

// Turns records into JSON text under a key. The flag chooses between keys that Redis expires and
// keys that stay until deleted; an executor without a lifetime function goes only with false.
class redisStore {
 public:
  explicit redisStore(redisCommandExecutor e, bool expires) : e_(std::move(e)), expires_(expires) {}
  template <class T>
  core::Error save(const std::string& key, const T& v) const {
    std::string data = json::Marshal(v);
    return expires_ ? e_.createKeyWithExpire(key, data) : e_.createKey(key, data);
  }
  core::Result<std::string> get(const std::string& key) const {
    auto v = TC_TRY(e_.getBytesByKeyCheckExist(key));
    // A missing or expired key becomes a not-found error, which callers can tell from a failed
    // command.
    if (!v) return model::NewNotFoundError(key);
    return std::move(*v);
  }
  core::Error del(const std::string& key) const { return e_.deleteKey(key); }

 private:
  redisCommandExecutor e_;
  bool expires_;
};

// The keys get no Redis lifetime, so a code stays stored until something deletes it; its expiry is
// a field of the record. Save leaves the count of tries alone, while OTPTries::SaveNew clears it.
class RedisOTPStore : public model::OtpStore {
 public:
  explicit RedisOTPStore(redisStore s) : keyPrefix_("redisOTPStore"), store_(std::move(s)) {}
  core::Error Save(int64_t user_id, const model::OTP& otp) override { return store_.save(makeKey(user_id), otp); }
  core::Result<model::OTP> Get(int64_t user_id) override {
    std::string data = TC_TRY(store_.get(makeKey(user_id)));
    model::OTP otp;
    TC_CHECK(json::Unmarshal(data, otp));
    return otp;
  }
  core::Error Delete(int64_t user_id) override { return store_.del(makeKey(user_id)); }

 private:
  // Must give the same text as otpKey below, for example "redisOTPStore:7", since OTPTries reads
  // and deletes these records.
  std::string makeKey(int64_t id) const { return keyPrefix_ + ":" + std::to_string(id); }
  std::string keyPrefix_;
  redisStore store_;
};

// The stored form of a user waiting for confirmation: every field, keyed by its column,
// so registration and the telephone change get back all they saved (the user's JSON form
// leaves the password and most else out).
struct storedUser : model::User {
  // A field of the user that is not listed here is lost between Save and Get, so a new one has to
  // be added. Renaming a key makes records already waiting in Redis lose that value when they are
  // read.
  static constexpr auto fields() {
    using dyn::F;
    using U = model::User;
    return std::make_tuple(F("id", &U::ID), F("create_time", &U::Created), F("title", &U::Title),
                           F("password", &U::Password), F("old_passwords", &U::OldPasswords), F("salt", &U::Salt),
                           F("email", &U::Email), F("local_user_info", &U::LocalUserInfo), F("locale", &U::Locale),
                           F("history_time", &U::HistoryTime), F("avatar_key", &U::AvatarKey),
                           F("is_demo", &U::DemoProfile), F("phone_number", &U::PhoneNumber), F("vk_id", &U::VkID),
                           F("fb_id", &U::FacebookID), F("google_id", &U::GoogleID), F("apple_id", &U::AppleID),
                           F("tvn_password", &U::TVNPassword), F("tvn_change_time", &U::TVNChangeTime),
                           F("user_specified_password", &U::UserSpecifiedPassword), F("reports", &U::Reports),
                           F("dashboards", &U::Dashboards), F("is_admin", &U::IsAdmin), F("is_blocked", &U::IsBlocked),
                           F("last_activity_time", &U::LastActivityTime), F("indices_limit", &U::IndicesLimit));
  }
};

class RedisTempUserStore : public model::TempUserStore {
 public:
  explicit RedisTempUserStore(redisStore s) : keyPrefix_("redisTempUserStore"), store_(std::move(s)) {}
  core::Error Save(const std::string& key, const model::User& u) override;
  core::Result<model::User> Get(const std::string& key) override;
  core::Error Delete(const std::string& key) override { return store_.del(makeKey(key)); }

 private:
  std::string makeKey(const std::string& key) const { return keyPrefix_ + ":" + key; }
  std::string keyPrefix_;
  redisStore store_;
};

core::Error RedisTempUserStore::Save(const std::string& key, const model::User& u) {
  storedUser s;
  // Assigns only the base part. storedUser adds no data of its own, so the copy is complete, and
  // it is encoded with the table above because its static type is storedUser.
  static_cast<model::User&>(s) = u;
  return store_.save(makeKey(key), s);
}

core::Result<model::User> RedisTempUserStore::Get(const std::string& key) {
  std::string data = TC_TRY(store_.get(makeKey(key)));
  storedUser s;
  TC_CHECK(json::Unmarshal(data, s));
  // Returns a copy of the base part, so callers do not see the stored type.
  return static_cast<model::User&>(s);
}

// Counts the try before the code is handed out, so parallel tries each get their own number. With
// a limit of 3, tries 1 to 3 return {n, code}, the fourth deletes the code and returns {4}, and a
// fifth finds no code and returns {0} without counting. The count gets a lifetime only if it has
// none, so further tries do not prolong it.
const ::redis::Script kTakeOTPScript(2, R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return {0} end
local n = redis.call('INCR', KEYS[2])
if redis.call('TTL', KEYS[2]) == -1 then
  redis.call('EXPIRE', KEYS[2], ARGV[1])
end
if n > tonumber(ARGV[2]) then
  redis.call('DEL', KEYS[1])
  return {n}
end
return {n, redis.call('GET', KEYS[1])}
)");

// Ends the code a try was compared with, and only that one: a newer code stored meanwhile (a
// resend, a new login) is kept. Codes are told apart by value and expiry, not by the whole
// record, since a resend changes the send count.
const ::redis::Script kEndOTPScript(2, R"(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
local now, taken = cjson.decode(v), cjson.decode(ARGV[1])
if now.Code ~= taken.Code or now.ExpiresAt ~= taken.ExpiresAt then return 0 end
redis.call('DEL', KEYS[1])
if ARGV[2] == '1' then redis.call('DEL', KEYS[2]) end
return 1
)");

// The new code and the cleared count go together: no try can meet the new code with the old count.
// The code is stored without a lifetime, as in RedisOTPStore.
const ::redis::Script kSaveNewOTPScript(2, R"(
redis.call('SET', KEYS[1], ARGV[1])
redis.call('DEL', KEYS[2])
return 1
)");

// A resend's write: it lands only on the record the resend read, byte for byte, so a code
// used or replaced meanwhile is neither stored again nor overwritten.
const ::redis::Script kSwapOTPScript(2, R"(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
if v ~= ARGV[1] then return 2 end
if ARGV[2] == '' then
  redis.call('DEL', KEYS[1])
else
  redis.call('SET', KEYS[1], ARGV[2])
end
if ARGV[3] == '1' then redis.call('DEL', KEYS[2]) end
return 1
)");

std::string otpKey(int64_t user_id) { return "redisOTPStore:" + std::to_string(user_id); }

}  // namespace

OTPTries::OTPTries(std::shared_ptr<::redis::Pool> pool, long long max_tries, ExpireFunc lifetime)
    : pool_(std::move(pool)), max_(max_tries), lifetime_(std::move(lifetime)) {}

// This is the form that a RedisPeriodicalCounter named "otpAttempts" would build, so such a
// counter would work on the same count.
std::string OTPTries::Key(int64_t user_id) { return "counter:otpAttempts:" + std::to_string(user_id); }

// Each call uses up a try if a code is stored, even when decoding the record then fails. The
// caller has to look at over before otp, because over the limit no code is filled in.
core::Result<OTPTries::Taken> OTPTries::Take(int64_t user_id) const {
  if (!pool_) return ErrNoRedis;
  std::string key = otpKey(user_id);
  auto r = TC_TRY(kTakeOTPScript.Do(
      *pool_, {key, Key(user_id), std::to_string(lifetime_ ? lifetime_() : 0), std::to_string(max_)}));
  if (r.type != ::redis::Reply::kArray || r.elements.empty() || r.elements[0].type != ::redis::Reply::kInteger)
    return core::Errorf("redis: unexpected reply of the one-time code script for %s", key);
  Taken t;
  t.number = r.elements[0].integer;
  // The script returns 0 only when no code is stored; a count fresh from INCR starts at 1.
  if (t.number == 0) return model::NewNotFoundError(key);
  // One element alone means that the limit was passed and the script has just deleted the code.
  if (r.elements.size() < 2) {
    t.over = true;
    return t;
  }
  // The text is kept as stored because End sends it back to be compared with the record then in
  // Redis.
  t.stored = r.elements[1].str;
  TC_CHECK(json::Unmarshal(t.stored, t.otp));
  return t;
}

// Needs a Taken that came with a code, since the script decodes its stored text. The script's
// answer is dropped: if the code was replaced or is gone, nothing is deleted and the call still
// succeeds. The count is cleared only together with the code.
core::Error OTPTries::End(int64_t user_id, const Taken& taken, bool reset_count) const {
  if (!pool_) return ErrNoRedis;
  return kEndOTPScript.Do(*pool_, {otpKey(user_id), Key(user_id), taken.stored, reset_count ? "1" : "0"}).error();
}

core::Error OTPTries::SaveNew(int64_t user_id, const model::OTP& otp) const {
  if (!pool_) return ErrNoRedis;
  return kSaveNewOTPScript.Do(*pool_, {otpKey(user_id), Key(user_id), json::Marshal(otp)}).error();
}

// Looks at the code without using up a try. The raw text belongs with the decoded record, because
// Swap accepts only that exact text.
core::Result<OTPTries::Stored> OTPTries::Read(int64_t user_id) const {
  if (!pool_) return ErrNoRedis;
  std::string key = otpKey(user_id);
  auto r = TC_TRY(pool_->Do({"GET", key}));
  if (r.IsNil()) return model::NewNotFoundError(key);
  Stored s;
  s.raw = r.str;
  TC_CHECK(json::Unmarshal(s.raw, s.otp));
  return s;
}

// Pass the raw text from Read, not a new encoding of the record, which may differ in a byte and
// come back as kChanged. Without next the record is deleted: that case is sent as empty text,
// which the JSON of a code can never be. The count is cleared only when the write lands.
core::Result<OTPTries::Swapped> OTPTries::Swap(int64_t user_id, const std::string& raw,
                                               const std::optional<model::OTP>& next, bool reset_count) const {
  if (!pool_) return ErrNoRedis;
  std::string key = otpKey(user_id);
  auto r = TC_TRY(kSwapOTPScript.Do(
      *pool_, {key, Key(user_id), raw, next ? json::Marshal(*next) : std::string(), reset_count ? "1" : "0"}));
  if (r.type != ::redis::Reply::kInteger)
    return core::Errorf("redis: unexpected reply of the one-time code script for %s", key);
  // The script answers 0 when no record is left, 2 when it differs from raw, and 1 when the change
  // was made.
  if (r.integer == 0) return model::NewNotFoundError(key);
  if (r.integer == 2) return Swapped::kChanged;
  return Swapped::kDone;
}

// The name does not become part of the lock keys, so two lockers given the same key on one Redis
// hold the same lock whatever their names.
std::shared_ptr<model::Locker> NewRedisLocker(std::shared_ptr<::redis::Pool> pool, const std::string& name,
                                              ExpireFunc lifetime) {
  return std::make_shared<RedisLocker>(redisCommandExecutor(std::move(pool), std::move(lifetime)),
                                       "redisLocker" + name + ":");
}

std::shared_ptr<model::PeriodicalCounter> NewRedisPeriodicalCounter(std::shared_ptr<::redis::Pool> pool,
                                                                    const std::string& name, ExpireFunc lifetime) {
  return std::make_shared<RedisPeriodicalCounter>(redisCommandExecutor(std::move(pool), std::move(lifetime)),
                                                  name + ":");
}

std::shared_ptr<model::OtpStore> NewRedisOTPStore(std::shared_ptr<::redis::Pool> pool) {
  // No lifetime function is needed, because with false the store writes by plain SET and does not
  // ask for one.
  return std::make_shared<RedisOTPStore>(redisStore(redisCommandExecutor(std::move(pool), nullptr), false));
}

std::shared_ptr<model::TempUserStore> NewRedisTempUserStore(std::shared_ptr<::redis::Pool> pool, ExpireFunc lifetime) {
  // This store always writes with an expiry, so a missing function is replaced before the executor
  // is built.
  if (!lifetime) lifetime = [] { return kTempUserLifetimeSec; };
  return std::make_shared<RedisTempUserStore>(
      redisStore(redisCommandExecutor(std::move(pool), std::move(lifetime)), true));
}

}  // namespace local_tarvocloud::redis
