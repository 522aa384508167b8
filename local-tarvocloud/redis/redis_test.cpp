/*
 * Runs the counters, the locker and the stores against a real Redis server and reads the raw keys
 * back, so that key names, stored text and expiry are checked as well as the answers of the
 * interfaces. The server's address comes from TC_REDIS_ADDR. Each fixture test starts by emptying
 * database 9, so two runs at once against one server would wipe each other's keys. The last test
 * needs no server, as it passes a null pool.
 */
#include "local-tarvocloud/redis/redis.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "local-tarvocloud/model/records.h"
#include "testing/require/require.h"

namespace local_tarvocloud::redis {
namespace {

// TTL and Get go to the pool directly, past the code under test, so a wrong key name shows up here
// even if a store reads back what it wrote.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("TC_REDIS_ADDR");
    TC_REQUIRE(addr && *addr, "TC_REDIS_ADDR not set");
    ::redis::Options o;
    o.addr = addr;
    o.db = 9;  // flushed per test: a database of its own, not the one suites beside it use
    auto p = ::redis::NewPool(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    pool_ = *p;
    ASSERT_TRUE(pool_->Do({"FLUSHDB"}).ok());
  }
  // Redis answers -1 for a key without an expiry and -2 for a missing key, so a check for more
  // than 0 rules out both.
  long long TTL(const std::string& key) { return *::redis::Int(pool_->Do({"TTL", key})); }
  std::string Get(const std::string& key) { return ::redis::String(pool_->Do({"GET", key})).value_or("<nil>"); }
  std::shared_ptr<::redis::Pool> pool_;
};

TEST_F(Fixture, CounterKeepsItsLifetime) {
  auto c = NewRedisPeriodicalCounter(pool_, "loginAttempts", [] { return 100LL; });
  EXPECT_EQ(*c->Count("a@b"), 1);
  EXPECT_EQ(Get("counter:loginAttempts:a@b"), "1");
  // The bounds leave a slow run almost ten seconds between the count and this reading.
  long long ttl = TTL("counter:loginAttempts:a@b");
  EXPECT_GT(ttl, 90);
  EXPECT_LE(ttl, 100);
  // A later count does not extend the period.
  ASSERT_TRUE(pool_->Do({"EXPIRE", "counter:loginAttempts:a@b", "50"}).ok());
  // The period was cut to 50 by hand; had this count set the lifetime again, the next reading
  // would be near 100.
  EXPECT_EQ(*c->Count("a@b"), 2);
  EXPECT_LE(TTL("counter:loginAttempts:a@b"), 50);
  ASSERT_FALSE(c->Reset("a@b"));
  EXPECT_EQ(Get("counter:loginAttempts:a@b"), "<nil>");
  EXPECT_EQ(*c->Count("a@b"), 1);
  // A counter left without a lifetime gets one back instead of counting forever.
  ASSERT_TRUE(pool_->Do({"SET", "counter:loginAttempts:x", "3"}).ok());
  EXPECT_EQ(*c->Count("x"), 4);
  EXPECT_GT(TTL("counter:loginAttempts:x"), 0);
}

// Eight threads with 25 counts each must end at 200. A start of the period that overwrote another
// thread's count would leave less.
TEST_F(Fixture, ConcurrentFirstCountsNeverReset) {
  auto c = NewRedisPeriodicalCounter(pool_, "domainEmail", [] { return 100LL; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      // The result is dropped here; a count that failed shows as a total below 200.
      for (int j = 0; j < 25; j++) (void)c->Count("7");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Get("counter:domainEmail:7"), "200");
  EXPECT_GT(TTL("counter:domainEmail:7"), 0);
}

TEST_F(Fixture, Locker) {
  auto l = NewRedisLocker(pool_, "userLock", [] { return 60LL; });
  EXPECT_FALSE(*l->IsLocked("u@x"));
  ASSERT_FALSE(l->Lock("u@x"));
  EXPECT_EQ(Get("u@x"), "locked") << "the lock key is the caller's key";
  // The lock has no notion of an owner: a second Lock is refused even through the same object.
  EXPECT_EQ(l->Lock("u@x"), ErrAlreadyLocked);
  EXPECT_TRUE(*l->IsLocked("u@x"));
  auto ttl = l->GetTTL("u@x");
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, 0);
  // A missing key and a key without an expiry are separate errors, not numbers a caller could take
  // for a lifetime.
  EXPECT_EQ(l->GetTTL("none").error().Message(), "key: none not exist");
  ASSERT_TRUE(pool_->Do({"SET", "plain", "v"}).ok());
  EXPECT_EQ(l->GetTTL("plain").error().Message(), "key: plain has no associated expire");
  ASSERT_TRUE(pool_->Do({"ZADD", "zs", "1", "m"}).ok());
  // A sorted set under the key makes Redis refuse the read. That error has to reach the caller
  // instead of passing for locked or unlocked.
  auto wrong = l->IsLocked("zs");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("WRONGTYPE"), std::string::npos);
}

TEST_F(Fixture, OTPStore) {
  auto s = NewRedisOTPStore(pool_);
  auto missing = s->Get(12);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "redisOTPStore:12: not found");
  ASSERT_NE(core::errors::As<model::NotFoundError>(missing.error()), nullptr);

  // The last three arguments that make up the time are seconds, nanoseconds and the zone's offset:
  // 3600 seconds appear as +01:00 in the stored text.
  model::OTP o{"123456", core::Time::Date(2030, 1, 2, 3, 4, 5, 123456789, 3600), 2, 300};
  ASSERT_FALSE(s->Save(12, o));
  EXPECT_EQ(
      Get("redisOTPStore:12"),
      R"({"Code":"123456","ExpiresAt":"2030-01-02T03:04:05.123456789+01:00","SendCount":2,"ExpireIntervalSec":300})");
  EXPECT_EQ(TTL("redisOTPStore:12"), -1) << "the code carries its own expiry";
  auto back = s->Get(12);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Code, "123456");
  EXPECT_TRUE(back->ExpiresAt.Equal(o.ExpiresAt));
  EXPECT_EQ(back->SendCount, 2);
  EXPECT_EQ(back->ExpireIntervalSec, 300);
  ASSERT_FALSE(s->Delete(12));
  EXPECT_FALSE(s->Get(12).ok());
  ASSERT_TRUE(pool_->Do({"SET", "redisOTPStore:13", "{bad"}).ok());
  EXPECT_FALSE(s->Get(13).ok());
}

TEST_F(Fixture, TempUserStoreKeepsEveryFieldAndExpires) {
  auto s = NewRedisTempUserStore(pool_);
  model::User u;
  // This is 2 to the power of 62, so an id cut to 32 bits on its way through the store would not
  // come back equal.
  u.ID = 4611686018427387904;
  u.Email = "new@x";
  u.Locale = "de";
  u.Title = "New";
  u.Password = "secret-hash";
  u.Salt = "salt";
  u.PhoneNumber = model::NullString::Of("+49");
  u.Created = core::Time::Date(2024, 5, 6, 7, 8, 9);
  ASSERT_FALSE(s->Save("new@x", u));
  long long ttl = TTL("redisTempUserStore:new@x");
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, kTempUserLifetimeSec);
  auto back = s->Get("new@x");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->ID, u.ID);
  EXPECT_EQ(back->Email, "new@x");
  EXPECT_EQ(back->Locale, "de");
  EXPECT_EQ(back->Title, "New");
  EXPECT_EQ(back->Password, "secret-hash");
  EXPECT_EQ(back->Salt, "salt");
  EXPECT_EQ(back->PhoneNumber, model::NullString::Of("+49"));
  EXPECT_TRUE(back->Created.Equal(u.Created));
  ASSERT_FALSE(s->Delete("new@x"));
  EXPECT_EQ(s->Get("new@x").error().Message(), "redisTempUserStore:new@x: not found");

  auto short_lived = NewRedisTempUserStore(pool_, [] { return 30LL; });
  ASSERT_FALSE(short_lived->Save("k", u));
  EXPECT_LE(TTL("redisTempUserStore:k"), 30);
}

// A null pool is accepted when the objects are made; the error comes from the operations.
TEST(NoRedis, EveryOperationFails) {
  auto c = NewRedisPeriodicalCounter(nullptr, "loginAttempts", [] { return 1LL; });
  EXPECT_EQ(c->Count("k").error(), ErrNoRedis);
  auto l = NewRedisLocker(nullptr, "userLock", [] { return 1LL; });
  EXPECT_EQ(l->Lock("k"), ErrNoRedis);
  EXPECT_EQ(NewRedisOTPStore(nullptr)->Get(1).error(), ErrNoRedis);
  EXPECT_EQ(NewRedisTempUserStore(nullptr)->Save("k", {}), ErrNoRedis);
}

}  // namespace
}  // namespace local_tarvocloud::redis
