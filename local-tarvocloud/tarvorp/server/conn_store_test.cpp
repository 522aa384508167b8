/*
 * Runs one table of scenarios against the in-memory connection store and the Redis one, so that
 * both are held to the same behaviour. Each scenario gets a fresh Env holding a store and a fake
 * clock, and lets time pass through Env::Advance, because Redis counts lifetimes by its own clock
 * and not by the fake one. Where the two stores may differ, a scenario looks at the Env's pool,
 * which is null in the memory round. Two further tests stand outside the table: one saves several
 * thousand live records in memory, the other gives each Redis call a server that never answers.
 */
#include "local-tarvocloud/tarvorp/server/conn_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/server/testing/silent_store.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"
#include "testing/clock/fake_clock.h"
#include "testing/require/require.h"
#include "testing/silent/silent.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

// The store's suite has a Redis database of its own, emptied before each case.
constexpr int kRedisDB = 7;

// Null when the address is unset or empty, or when the pool cannot be made; the suite checks for
// null before it runs a case.
std::shared_ptr<redis::Pool> RedisPool() {
  const char* addr = std::getenv("TC_REDIS_ADDR");
  if (!addr || !*addr) return nullptr;
  redis::Options o;
  o.addr = addr;
  o.db = kRedisDB;
  auto p = redis::NewPool(o);
  if (!p.ok()) return nullptr;
  return *p;
}

// Both tokens contain the word "secret", which the record case searches for in the raw Redis
// value. Domain and key together name the record: Conn("17", "17_0") is stored in Redis under
// tvrDomain:17:17_0.
StoredConn Conn(std::string domain, std::string key) {
  StoredConn c;
  c.domainInfo.DomainID = std::move(domain);
  c.domainInfo.Version = "1.0.0";
  c.domainInfo.SignToken = "sign-secret";
  c.domainInfo.AuthToken = "auth-secret";
  c.domainInfo.PrivateURLPrefixes = std::vector<std::string>{"/webclient/"};
  c.Key = std::move(key);
  c.publicHost = "tunnel.example";
  c.tvrserverPrefix = "tvr1";
  c.tvrInstanceS2SAddress = "tvr1:8889";
  c.tvrInstanceAddress = "tvr1:8888";
  return c;
}

// The state of one case. Cases also read pool to learn which store they are running against.
struct Env {
  std::shared_ptr<ConnStore> store;
  tctest::clock::FakeClock clock;
  std::shared_ptr<redis::Pool> pool;  // set for the Redis store
  // Lets time pass for the store: the clock moves, and Redis lifetimes shrink to match.
  void Advance(core::Duration d) {
    clock.Advance(d);
    // The memory store goes by the clock alone, so moving it was enough.
    if (!pool) return;
    // KEYS sees just the selected database, which was flushed before the case, so these are the
    // case's own records.
    auto keys = redis::Strings(pool->Do({"KEYS", "*"}));
    // A failed ASSERT here leaves Advance only; the case goes on with the failure recorded.
    ASSERT_TRUE(keys.ok());
    for (const auto& k : *keys) {
      auto ms = *redis::Int(pool->Do({"PTTL", k}));
      // PTTL is negative for a key without an expiry or one already gone; neither has a lifetime
      // to shrink.
      if (ms < 0) continue;
      // A key whose remaining life fits in the step is removed at once. One saved for 60000 ms has
      // about 10000 left after a step of 50 s, and a further step of 11 s deletes it.
      if (ms <= d.Milliseconds())
        ASSERT_TRUE(pool->Do({"DEL", k}).ok());
      else
        ASSERT_TRUE(pool->Do({"PEXPIRE", k, std::to_string(ms - d.Milliseconds())}).ok());
    }
  }
  // The connection keys of the i-th domain in the order the store returned them. The list must be
  // present and longer than i.
  std::vector<std::string> Keys(const DomainConnections& d, size_t i) {
    std::vector<std::string> out;
    for (const auto& c : *(*d)[i].Connections) out.push_back(c.ConnKey);
    return out;
  }
};

// One row of the table; name goes into the failure trace, and a redis_only row is skipped in the
// memory round.
struct Case {
  const char* name;
  bool redis_only;
  std::function<void(Env&)> run;
};

// A core::Error tests true when it holds an error, so ASSERT_FALSE around a store call means the
// call succeeded.
const Case kCases[] = {
    {"a held key refuses a second save; after expiry it saves again", false,
     [](Env& e) {
       auto c = Conn("17", "17_0");
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), c));
       e.Advance(30 * core::Second);
       auto again = Conn("17", "17_0");
       again.publicHost = "other.example";
       // The different host does not matter: domain and key decide whether the record is held.
       EXPECT_EQ(e.store->SaveConnectionInfo(ctx::Context::Background(), again), ErrAlreadyOnline);
       auto got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
       ASSERT_TRUE(got.ok());
       ASSERT_EQ(got->value().size(), 1u);
       // The first host is still there, so the refused save wrote nothing.
       EXPECT_EQ((*got)->at(0).Connections->at(0).PublicHost, "tunnel.example");
       // The refused save left the first lifetime alone: 30 more seconds end it.
       e.Advance(31 * core::Second);
       // This is 61 s after the first save. Had the refused save at 30 s renewed the 60 s
       // lifetime, the record would last until 90 s and this save would be refused too.
       EXPECT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), again));
     }},
    {"the record is built from the connection without its tokens", false,
     [](Env& e) {
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), Conn("17", "17_0")));
       auto got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
       ASSERT_TRUE(got.ok());
       const auto& r = (*got)->at(0).Connections->at(0);
       EXPECT_EQ(r.ID, "17");
       // The path is built from tvrserverPrefix and Key, and the public address puts publicHost in
       // front of it.
       EXPECT_EQ(r.PathPrefix, "/tvr1/17_0");
       EXPECT_EQ(r.PublicAddr, "tunnel.example/tvr1/17_0");
       EXPECT_EQ(r.NameTvrServer, "tvr1");
       EXPECT_EQ(r.TVRInstanceS2SAddress, "tvr1:8889");
       // Zero stands for a connection that has had no proxy error marked.
       EXPECT_EQ(r.HTTPErrTimestamp, 0);
       EXPECT_EQ(r.DomainInfoMsg->SignToken, "");
       EXPECT_EQ(r.DomainInfoMsg->AuthToken, "");
       if (e.pool) {
         // The raw text is searched as well, since a token stored under some other field would not
         // show in the two fields checked above.
         auto raw = *redis::String(e.pool->Do({"GET", "tvrDomain:17:17_0"}));
         EXPECT_EQ(raw.find("secret"), std::string::npos) << raw;
         auto ms = *redis::Int(e.pool->Do({"PTTL", "tvrDomain:17:17_0"}));
         EXPECT_GT(ms, 0);
         // Redis counts down in real time, so the 60 s lifetime can only be checked as an upper
         // bound.
         EXPECT_LE(ms, 60000);
       }
     }},
    {"a renewal after the lifetime fails and the record is gone", false,
     [](Env& e) {
       auto c = Conn("17", "17_0");
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), c));
       e.Advance(50 * core::Second);
       ASSERT_FALSE(e.store->ExtendConnectionInfoTTL(ctx::Context::Background(), c));
       // Now 100 s after the save but 50 s after the renewal, so the record is here only if the
       // renewal gave it a full new lifetime.
       e.Advance(50 * core::Second);  // renewed: still there
       auto got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
       ASSERT_TRUE(got.ok());
       ASSERT_EQ((*got)->at(0).Connections->size(), 1u);
       // 50 s and 11 s make 61 s since the renewal, just past the lifetime.
       e.Advance(11 * core::Second);
       auto err = e.store->ExtendConnectionInfoTTL(ctx::Context::Background(), c);
       EXPECT_EQ(err.Message(), e.pool ? "connection.not.in.redis" : "item not exists with id 17");
       got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
       ASSERT_TRUE(got.ok());
       // No list, an empty list and a domain with no connections all count as gone here.
       for (const auto& d : got->value_or(std::vector<model::DomainConnectionInfo>{}))
         EXPECT_TRUE(d.Connections->empty());
     }},
    {"domains come in the order asked, those without records left out", false,
     [](Env& e) {
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), Conn("1", "a")));
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), Conn("3", "b")));
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), Conn("3", "c")));
       // Domain "2" has no record, so three asked give two, and "3" comes first although "1" was
       // saved before it.
       auto got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"3", "1", "2"});
       ASSERT_TRUE(got.ok());
       ASSERT_EQ((*got)->size(), 2u);
       EXPECT_EQ((*got)->at(0).ID, "3");
       EXPECT_EQ((*got)->at(0).Connections->size(), 2u);
       EXPECT_EQ((*got)->at(1).ID, "1");
       auto all = e.store->GetAllConnectionInfos(ctx::Context::Background());
       ASSERT_TRUE(all.ok());
       // The listing counts domains, not records: three records under two domains give 2.
       EXPECT_EQ((*all)->size(), 2u);
       auto none = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"9"});
       ASSERT_TRUE(none.ok());
       EXPECT_TRUE(!none->has_value() || (*none)->empty());
     }},
    {"sorting by the last proxy error puts never-failed connections first", false,
     [](Env& e) {
       for (auto k : {"k0", "k1", "k2"})
         ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), Conn("5", k)));
       // k2 is marked first, k0 one second later and k1 not at all. Ascending error times, with
       // zero for k1, give k1, k2, k0.
       ASSERT_FALSE(e.store->MarkConnInfoAsError(ctx::Context::Background(), Conn("5", "k2")));
       e.Advance(core::Second);
       ASSERT_FALSE(e.store->MarkConnInfoAsError(ctx::Context::Background(), Conn("5", "k0")));
       auto got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"5"}, true);
       ASSERT_TRUE(got.ok());
       EXPECT_EQ(e.Keys(*got, 0), (std::vector<std::string>{"k1", "k2", "k0"}));
       // The mark takes its time from the store's clock in Unix nanoseconds, and the clock has not
       // moved since k0 was marked.
       EXPECT_EQ((*got)->at(0).Connections->at(2).HTTPErrTimestamp, e.clock.Now().UnixNano());
       if (!e.pool) {  // without the flag, saving order
         got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"5"}, false);
         EXPECT_EQ(e.Keys(*got, 0), (std::vector<std::string>{"k0", "k1", "k2"}));
       }
     }},
    {"the mark keeps the remaining lifetime", false,
     [](Env& e) {
       auto c = Conn("17", "17_0");
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), c));
       e.Advance(20 * core::Second);
       ASSERT_FALSE(e.store->MarkConnInfoAsError(ctx::Context::Background(), c));
       if (e.pool) {
         // After 20 of 60 s, 40 s remain. A mark that wrote the record with a new lifetime would
         // show nearly 60000, and one that dropped the expiry would show -1; the bounds catch
         // both. The lower bound leaves room for a slow run.
         auto ms = *redis::Int(e.pool->Do({"PTTL", "tvrDomain:17:17_0"}));
         EXPECT_GT(ms, 30000);
         EXPECT_LE(ms, 40000);
       }
       // One second more than the 40 s left, so neither the renewal nor the mark finds a record.
       e.Advance(41 * core::Second);
       EXPECT_TRUE(e.store->ExtendConnectionInfoTTL(ctx::Context::Background(), c));
       auto err = e.store->MarkConnInfoAsError(ctx::Context::Background(), c);
       EXPECT_EQ(err.Message(), e.pool ? "failed get conn info for conn: 17_0 with err: not found"
                                       : "failed get conn info for conn: 17_0 conn info not fo");
     }},
    {"deleting", false,
     [](Env& e) {
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), Conn("17", "17_0")));
       // An empty domain and an unknown key are both accepted without an error, and the existing
       // record must survive them.
       EXPECT_FALSE(e.store->DeleteConnectionInfo(ctx::Context::Background(), Conn("", "17_0")));
       EXPECT_FALSE(e.store->DeleteConnectionInfo(ctx::Context::Background(), Conn("17", "missing")));
       auto got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
       ASSERT_TRUE(got.ok());
       EXPECT_EQ((*got)->size(), 1u);
       EXPECT_FALSE(e.store->DeleteConnectionInfo(ctx::Context::Background(), Conn("17", "17_0")));
       got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
       ASSERT_TRUE(got.ok());
       // Redis answers an empty list, the memory store none at all.
       if (e.pool)
         EXPECT_TRUE((*got)->empty());
       else
         EXPECT_FALSE(got->has_value());
       // Deleting frees the key at once, with no wait for the lifetime to end.
       EXPECT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), Conn("17", "17_0")));
     }},
    {"the removal after a save of unknown outcome takes only the record that save writes", false,
     [](Env& e) {
       auto theirs = Conn("17", "17_0");
       auto mine = theirs;
       // Same domain and key, another instance address: the removal has to compare the stored
       // record and not just its key.
       mine.tvrInstanceS2SAddress = "tvr2:8889";
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), theirs));
       EXPECT_FALSE(e.store->DeleteSavedConnectionInfo(ctx::Context::Background(), mine));
       auto got = e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
       ASSERT_TRUE(got.ok());
       EXPECT_EQ(e.Keys(*got, 0), std::vector<std::string>{"17_0"}) << "another holder's record was taken";
       EXPECT_FALSE(e.store->DeleteSavedConnectionInfo(ctx::Context::Background(), theirs));
       // This save can succeed only if the removal before it freed the key.
       EXPECT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), mine)) << "the record was left";
     }},
    {"a stored value that is no record fails its domain's lookup and the listing", true,
     [](Env& e) {
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), Conn("9", "good")));
       // The key places the bad value in domain 9 beside a good record, so one unreadable value
       // must fail the whole read instead of being skipped.
       ASSERT_TRUE(e.pool->Do({"SET", "tvrDomain:9:bad", "{not json", "PX", "60000"}).ok());
       EXPECT_FALSE(e.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"9"}).ok());
       EXPECT_FALSE(e.store->GetAllConnectionInfos(ctx::Context::Background()).ok());
     }},
    {"a mark of a record deleted meanwhile does not bring it back", true,
     [](Env& e) {
       auto c = Conn("17", "17_0");
       ASSERT_FALSE(e.store->SaveConnectionInfo(ctx::Context::Background(), c));
       ASSERT_FALSE(e.store->DeleteConnectionInfo(ctx::Context::Background(), c));
       EXPECT_TRUE(e.store->MarkConnInfoAsError(ctx::Context::Background(), c));
       // The failed mark must not have written the key again.
       EXPECT_EQ(*redis::Int(e.pool->Do({"EXISTS", "tvrDomain:17:17_0"})), 0);
     }},
};

// The parameter picks the store: true for Redis, false for memory.
class StoreSuite : public ::testing::TestWithParam<bool> {};

// All cases run inside one test. A failed ASSERT in a case returns from that case's lambda, so the
// later ones still run, and the trace names the one that failed.
TEST_P(StoreSuite, Cases) {
  bool use_redis = GetParam();
  std::shared_ptr<redis::Pool> pool;
  if (use_redis) {
    pool = RedisPool();
    TC_REQUIRE(pool, "TC_REDIS_ADDR must name the Redis server of scripts/services");
  }
  for (const auto& c : kCases) {
    if (c.redis_only && !use_redis) continue;
    SCOPED_TRACE(c.name);
    Env e;
    if (use_redis) {
      // Several cases save 17_0 under domain 17; a record left by an earlier one would refuse
      // their first save.
      ASSERT_TRUE(pool->Do({"FLUSHDB"}).ok());
      e.pool = pool;
      e.store = NewRedisConnStore(pool, logging::Logger(), e.clock);
    } else {
      e.store = NewInMemoryConnStore(e.clock);
    }
    c.run(e);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreSuite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

// The clock stands still, so none of the 5001 records expires and the listing must show them all.
// Domain "0", the first one saved, must still hold its key at the end.
TEST(InMemoryStore, LiveRecordsAreNeverDroppedToFitTheLimit) {
  tctest::clock::FakeClock clock;
  auto s = NewInMemoryConnStore(clock);
  for (int i = 0; i < 5001; i++)
    ASSERT_FALSE(s->SaveConnectionInfo(ctx::Context::Background(), Conn(std::to_string(i), "k")));
  auto all = s->GetAllConnectionInfos(ctx::Context::Background());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)->size(), 5001u);
  EXPECT_EQ(s->SaveConnectionInfo(ctx::Context::Background(), Conn("0", "k")), ErrAlreadyOnline);
}

// Each call of the Redis store to a server that took its connection and never answers (the
// pool's own limit here 30 s) ends with its context, telling the context's error.
TEST(RedisStore, EveryCallEndsWithItsContext) {
  tctest::silent::Server silent;
  auto s = testsupport::SilentRedisStore(silent);
  ASSERT_TRUE(s);
  const StoredConn c = Conn("17", "17_0");
  // Each entry brings a call down to its error, so reads and writes go through the same checks.
  const std::pair<const char*, std::function<core::Error(const ctx::Context&)>> calls[] = {
      {"save", [&](const ctx::Context& cx) { return s->SaveConnectionInfo(cx, c); }},
      {"renewal", [&](const ctx::Context& cx) { return s->ExtendConnectionInfoTTL(cx, c); }},
      {"mark", [&](const ctx::Context& cx) { return s->MarkConnInfoAsError(cx, c); }},
      {"removal", [&](const ctx::Context& cx) { return s->DeleteConnectionInfo(cx, c); }},
      {"removal of the saved", [&](const ctx::Context& cx) { return s->DeleteSavedConnectionInfo(cx, c); }},
      {"read of domains", [&](const ctx::Context& cx) { return s->GetConnectionInfosByIDs(cx, {"17"}).error(); }},
      {"read of all", [&](const ctx::Context& cx) { return s->GetAllConnectionInfos(cx).error(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Each call gets a deadline of its own, far below both the pool's limit and the 10 s allowed
    // further down.
    auto [cx, cancel] = ctx::Context::Background().WithTimeout(100 * core::Millisecond);
    // Real time is measured here, as the Redis store's waiting does not follow a fake clock.
    auto start = std::chrono::steady_clock::now();
    core::Error err = call(cx);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    cancel();
    // The mark tells it in its own words.
    EXPECT_NE(err.Message().find(ctx::DeadlineExceeded.Message()), std::string::npos) << err.Message();
    // The server would hold it 30 s; the margin is for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(10)) << took.count() << " ms";
  }
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
