/*
 * Tests the request context, the transaction check, the heartbeat, the empty success reply and the
 * rate limiter, mostly by sending requests through an engine in the same process. Serve carries
 * one request to a recorder, and Recovery, installed ahead of the other steps, turns a fault
 * thrown further down the chain into a remembered message. Tests of exact refill and eviction call
 * the limiter directly on a fake clock. The Redis tests share one database, which is emptied
 * whenever RedisOrNull opens it.
 */
#include "local-tarvocloud/handler/shared/shared.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/http/httptest/httptest.h"
#include "platform/redis/redis.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::helper {
// Reaches the context's tx_. LeaveOpenTx begins a transaction and stores it there with nothing to
// end it, which is the state TransactionChecker has to catch. The reference it returns is good
// only while the context holds that transaction.
struct TVCContextTestPeer {
  static db::Tx& LeaveOpenTx(TVCContext& c) {
    c.tx_ = std::move(*c.Services().DB().Begin());
    return *c.tx_;
  }
};
}  // namespace local_tarvocloud::service::helper

namespace local_tarvocloud::handler::shared {
namespace {

using service::helper::TVCContextTestPeer;
using service::helper::testsupport::FakeServices;

struct Reply {
  int code = 0;
  std::string body;
};

// Runs the whole chain before it returns, so a test can look at its captured variables right
// afterwards. The target has to parse as a request URI, such as "/r?k=user:1", because the result
// is unwrapped at once.
Reply Serve(http::Engine& e, const std::string& target) {
  http::Request r;
  r.url = *url::ParseRequestURI(target);
  r.body = std::make_unique<io::StringReader>("");
  httptest::Recorder w;
  e.ServeHTTP(w, r);
  return {w.code, w.body};
}

// Stands in for the panic recovery of the engine: a fault becomes 500 unless a reply
// already went out, and is remembered.
struct Recovery {
  std::vector<std::string> faults;
  http::HandlerFn Fn() {
    return [this](http::Context& ec) {
      try {
        // The try block covers only what runs inside Next, so this handler has to be installed
        // before the steps whose faults it should catch.
        ec.Next();
      } catch (const core::PanicError& e) {
        faults.push_back(e.what());
        // A status that was already sent cannot be changed: after a late fault the client keeps
        // its reply and only the entry in faults tells of it.
        if (!ec.Writer().Written()) ec.AbortWithStatus(500);
        ec.Writer().WriteHeaderNow();
      }
    };
  }
};

// A pool on the test server with its database emptied, or null when no address is set or the pool
// cannot be made; callers check for null before use. Without the flush, entries left by an earlier
// run would count against the limits and upset the exact sequences of 200 and 429.
std::shared_ptr<::redis::Pool> RedisOrNull() {
  const char* addr = std::getenv("TC_REDIS_ADDR");
  if (!addr || !*addr) return nullptr;
  ::redis::Options o;
  o.addr = addr;
  o.db = 10;  // flushed here: a database of its own, not the one suites beside it use
  auto p = ::redis::NewPool(o);
  if (!p.ok()) return nullptr;
  (void)(*p)->Do({"FLUSHDB"});
  return *p;
}

TEST(ConvertContext, OneContextPerRequestAcrossGroups) {
  FakeServices s;
  http::Engine e;
  std::vector<TVCContext*> seen;
  std::string user_seen;
  // The group's step runs first and makes the context; the route's two steps come from a second
  // ConvertContext call and must find that one. The user set here is read back there, so the test
  // covers the state as well as the pointer.
  auto group = e.Group("/g", ConvertContext(s, {[&](TVCContext& c) {
                                              seen.push_back(&c);
                                              model::User u;
                                              u.ID = 5;
                                              u.Email = "a@b";
                                              c.SetUser(u);
                                            }}));
  group.GET("/x", ConvertContext(s, {[&](TVCContext& c) {
                                       seen.push_back(&c);
                                       user_seen = c.GetUserFromContext().Email;
                                     },
                                     [&](TVCContext& c) { seen.push_back(&c); }}));
  Serve(e, "/g/x");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_EQ(user_seen, "a@b");
  // The second request adds three entries, 3 + 3 = 6. Its pointers are not compared with the first
  // request's, since a new context may be placed at the address of a freed one.
  Serve(e, "/g/x");
  EXPECT_EQ(seen.size(), 6u);
}

TEST(ConvertContext, ForeignValueIsAFault) {
  FakeServices s;
  http::Engine e;
  Recovery rec;
  e.Use(rec.Fn());
  e.GET("/x", {[](http::Context& ec) {
                 // An int lies under the context's key before the converted step runs. That step
                 // must raise a fault rather than read the value as a context or put a new one
                 // over it.
                 ec.Set(std::string(kContextKey), 42);
                 ec.Next();
               },
               ConvertContext(s, {[](TVCContext&) {}})[0]});
  EXPECT_EQ(Serve(e, "/x").code, 500);
  EXPECT_EQ(rec.faults.size(), 1u);
}

// Gives a test the table t and services whose database is a pool on it. Count queries through the
// pool and not through a request's transaction, so it sees committed rows only.
class PgFixture : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    s_.db = *db_->NewPool();
    ASSERT_TRUE(s_.db->Exec("CREATE TABLE t (v int)").ok());
  }
  int64_t Count() {
    // Starts at -1 so that a query that fails cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow("SELECT count(*) FROM t").Scan(n));
    return n;
  }
  FakeServices s_;
};

TEST_F(PgFixture, TransactionLeftOpenIsRolledBackAndAnswered500) {
  http::Engine e;
  Recovery rec;
  // Recovery goes outside TransactionChecker: the check throws after its own Next has returned,
  // and only a handler further out can still catch that.
  e.Use(rec.Fn());
  e.Use(TransactionChecker);
  e.GET("/leak", ConvertContext(s_, {[&](TVCContext& c) {
                                  ASSERT_TRUE(TVCContextTestPeer::LeaveOpenTx(c).Exec("INSERT INTO t VALUES (1)").ok());
                                }}));
  e.GET("/leak-after-reply",
        ConvertContext(s_, {[&](TVCContext& c) {
                         ASSERT_TRUE(TVCContextTestPeer::LeaveOpenTx(c).Exec("INSERT INTO t VALUES (2)").ok());
                         c.String(200, "done");
                       }}));
  e.GET("/clean", ConvertContext(s_, {[&](TVCContext& c) {
                                   // DoInCurrentContext commits and leaves no open transaction in
                                   // the context, so the check finds nothing to roll back. Row 3
                                   // is therefore the single row counted at the end.
                                   ASSERT_FALSE(c.DoInCurrentContext([&]() -> core::Error {
                                     TC_TRY(c.GetTx().Exec("INSERT INTO t VALUES (3)"));
                                     return nullptr;
                                   }));
                                   c.ResponseJSONSuccess(1);
                                 }}));
  e.GET("/plain", {[](http::Context& ec) { ec.String(200, "plain"); }});

  EXPECT_EQ(Serve(e, "/leak").code, 500);
  ASSERT_EQ(rec.faults.size(), 1u);
  EXPECT_EQ(rec.faults[0],
            "Transaction rollbacked successfully that means that TarvoCloud team forgot to commit transaction");
  EXPECT_EQ(Count(), 0);

  Reply r = Serve(e, "/leak-after-reply");
  EXPECT_EQ(r.code, 200) << "a reply that went out stands";
  EXPECT_EQ(r.body, "done");
  // The open transaction is rolled back and reported although the client already has its 200, so
  // row 2 is gone too.
  EXPECT_EQ(rec.faults.size(), 2u);
  EXPECT_EQ(Count(), 0);

  EXPECT_EQ(Serve(e, "/clean").code, 200);
  EXPECT_EQ(Serve(e, "/plain").code, 200) << "no context, nothing checked";
  EXPECT_EQ(rec.faults.size(), 2u);
  EXPECT_EQ(Count(), 1);
}

TEST(Heartbeat, HostNames) {
  struct Case {
    std::string expected, target;
    int code;
    std::string body;
  };
  // A missing hostname passes, while one that is present, even if empty, must equal the expected
  // name exactly: Node-1 is refused for node-1. When the expected name is itself empty, an empty
  // parameter is equal to it and passes.
  for (const auto& c : std::vector<Case>{
           {"node-1", "/hb", 200, "OK hostname node-1"},
           {"node-1", "/hb?hostname=node-1", 200, "OK hostname node-1"},
           {"node-1", "/hb?hostname=Node-1", 400, "host names not match"},
           {"node-1", "/hb?hostname=", 400, "host names not match"},
           {"", "/hb", 200, "OK hostname "},
           {"", "/hb?hostname=", 200, "OK hostname "},
       }) {
    http::Engine e;
    bool later = false;
    e.GET("/hb", {NewHeartbeatHandler(c.expected), [&](http::Context&) { later = true; }});
    Reply r = Serve(e, c.target);
    EXPECT_EQ(r.code, c.code) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_FALSE(later) << "the chain stops";
  }
}

TEST(OkResponse, Body) {
  FakeServices s;
  http::Engine e;
  e.GET("/ok", ConvertContext(s, {[](TVCContext& c) { c.JSONResponseOk(NewOkResponse()); }}));
  Reply r = Serve(e, "/ok");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"result":"Ok","statusCode":200})");
}

// The window is burst / limit seconds: 5 / 1 = 5 s, 5 / 2 = 2.5 s, and 1 / 3 s, of which 333333333
// whole nanoseconds remain.
TEST(RateLimit, Window) {
  EXPECT_EQ(Window(1, 5).Nanoseconds(), 5000000000);
  EXPECT_EQ(Window(2, 5).Nanoseconds(), 2500000000);
  EXPECT_EQ(Window(3, 1).Nanoseconds(), 333333333);
}

// Limiters on a route keyed by the query parameter k.
struct LimitedEngine {
  http::Engine e;
  // The limiter stands before the step that answers, so 200 means a request was let through and
  // 429 that the chain stopped there. Each LimitedEngine makes a limiter of its own, but limiters
  // on the same Redis meet in the same keys, hence the different key names in the tests.
  LimitedEngine(model::Services& s, util::config::RateLimitEnv env) {
    e.GET("/r", ConvertContext(s, {NewRateLimiterHandler(s, env, [](TVCContext& c) { return c.Engine()->Query("k"); }),
                                   [](TVCContext& c) { c.String(200, "ok"); }}));
  }
  std::vector<int> Burst(int n, const std::string& key) {
    std::vector<int> codes;
    for (int i = 0; i < n; i++) codes.push_back(Serve(e, "/r?k=" + key).code);
    return codes;
  }
};

TEST(RateLimit, RedisWindow) {
  FakeServices s;
  s.redis = RedisOrNull();
  TC_REQUIRE(s.redis, "TC_REDIS_ADDR not set");
  LimitedEngine le(s, {.Limit = 1, .Burst = 5});
  // The Redis log lets Burst + 1 = 6 requests through and refuses the seventh, whereas the local
  // bucket with the same settings stops after five. The two sequences thus also tell which allower
  // decided.
  EXPECT_EQ(le.Burst(7, "user:1"), (std::vector<int>{200, 200, 200, 200, 200, 200, 429}));
  EXPECT_EQ(le.Burst(1, "user:2"), (std::vector<int>{200})) << "keys are separate";
  auto members = ::redis::Strings(s.redis->Do({"ZRANGE", "user:1", "0", "-1"}));
  ASSERT_TRUE(members.ok());
  // Because refused requests are recorded as well, a key that goes on sending keeps its own window
  // filled. That is why the later part of this test needs a pause without requests before the key
  // passes again.
  EXPECT_EQ(members->size(), 7u) << "refused requests are recorded too";
  EXPECT_EQ(members->front().size(), 19u);
  long long ttl = *::redis::Int(s.redis->Do({"TTL", "user:1"}));
  // The key has to outlive the window, or entries that still count would vanish with it: 6 s for a
  // window of 5 s here, and 3 s for one of 2.5 s at the end of the test.
  EXPECT_EQ(ttl, 6);
  // A failing Redis would have left this text in the log and handed the decision to the local
  // bucket.
  EXPECT_EQ(s.sink->Text().find("Error on allow"), std::string::npos);

  LimitedEngine fast(s, {.Limit = 10, .Burst = 5});  // a window of half a second
  EXPECT_EQ(fast.Burst(7, "fast").back(), 429);
  // The handler is made without a clock to set, so the test waits in real time; 600 ms outlasts
  // the window of 5 / 10 s = 500 ms.
  core::SleepFor(core::Duration(600 * core::Millisecond.Nanoseconds()));
  EXPECT_EQ(fast.Burst(1, "fast"), (std::vector<int>{200})) << "passes again after a quiet window";

  LimitedEngine two(s, {.Limit = 2, .Burst = 5});
  two.Burst(1, "two");
  EXPECT_EQ(*::redis::Int(s.redis->Do({"TTL", "two"})), 3);
}

TEST(RateLimit, LocalBucketWhenRedisIsDown) {
  FakeServices s;
  ::redis::Options o;
  // Making the pool succeeds even though no Redis answers at this address. The failure comes with
  // the commands, so every request has to fall through to the local bucket.
  o.addr = "127.0.0.1:1";
  o.connect_timeout = core::Duration(200 * core::Millisecond.Nanoseconds());
  auto p = ::redis::NewPool(o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  s.redis = *p;
  LimitedEngine le(s, {.Limit = 1, .Burst = 5});
  // The bucket starts with five tokens and regains one a second, so the sixth request is refused
  // as long as the burst takes less than a second.
  EXPECT_EQ(le.Burst(6, "user:1"), (std::vector<int>{200, 200, 200, 200, 200, 429}));
  std::string logs = s.sink->Text();
  EXPECT_NE(logs.find("Error on allow"), std::string::npos);
  EXPECT_NE(logs.find(R"("allower":"redisAllower")"), std::string::npos);
}

TEST(RateLimit, LocalBucketRefills) {
  FakeServices s;  // no Redis at all
  LimitedEngine le(s, {.Limit = 10, .Burst = 2});
  EXPECT_EQ(le.Burst(3, "k"), (std::vector<int>{200, 200, 429}));
  // Having no pool is not logged as a failure, unlike the unreachable one in the test above.
  EXPECT_EQ(s.sink->Text().find("Error on allow"), std::string::npos);

  // Ten tokens a second, two at most; the bucket is made afresh a window (0.2 s) after
  // it was first made.
  tctest::clock::FakeClock clock;
  std::vector<std::unique_ptr<allower>> local;
  local.push_back(NewLocalAllower(10, 2, clock));
  // Allowed is handed its key as an argument, so this limiter can do without a key provider;
  // Handle could not.
  RateLimiter l(nullptr, std::move(local));
  // The advances add up, so the steps fall at 0, 50, 110, 190 and 200 ms. The pass at 110 ms
  // leaves 0.1 of a token and the next 80 ms add 0.8. Refilling alone would reach one token at 200
  // ms and let one request through; that two pass shows a new bucket.
  struct Step {
    int64_t advance_ms;
    std::vector<bool> allowed;
  } steps[] = {
      {0, {true, true, false}},
      {50, {false}},              // half a token
      {60, {true, false}},        // 1.1 tokens: one token per tenth of a second
      {80, {false}},              // 0.9 of a token, and the window is not over yet
      {10, {true, true, false}},  // the window has passed: a full bucket again
  };
  for (const auto& st : steps) {
    clock.Advance(st.advance_ms * core::Millisecond);
    for (size_t i = 0; i < st.allowed.size(); i++) {
      auto ok = l.Allowed("k", "10.0.0.1", logging::Logger());
      ASSERT_TRUE(ok.ok());
      EXPECT_EQ(*ok, st.allowed[i]) << "after +" << st.advance_ms << "ms, request " << i;
    }
  }
}

TEST(RateLimit, LocalKeySetIsBounded) {
  tctest::clock::FakeClock clock;
  // Room for three keys with two tokens each; the loop below spends one token of each key.
  auto a = NewLocalAllower(10, 2, clock, 3);
  const std::string one = "10.0.0.1";
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(*a->allow(k, one)) << k;
  // Full: a new key is refused while the limited keys keep their buckets.
  EXPECT_FALSE(*a->allow("d", one));
  // This is the second of a's two tokens, and the next call finds none: refusing d neither removed
  // a's bucket nor filled it again.
  EXPECT_TRUE(*a->allow("a", one));
  EXPECT_FALSE(*a->allow("a", one));
  // Once the window (0.2 s) has passed the expired buckets make room.
  clock.Advance(250 * core::Millisecond);
  EXPECT_TRUE(*a->allow("d", one));
  EXPECT_TRUE(*a->allow("e", one));
}

// A flood of new keys from one address fills the table with that address's keys only: other
// callers still get buckets of their own, the flooder's new keys stay refused, and a bucket
// that limits another caller is not pushed out.
TEST(RateLimit, AFloodFromOneAddressKeepsNobodyElseOut) {
  tctest::clock::FakeClock clock;
  auto a = NewLocalAllower(10, 2, clock, 4);
  const std::string flooder = "203.0.113.66";
  // Four places: login:v takes one and the flooder three, so f3 and f4 are refused. w and x each
  // replace a bucket of the flooder's, which leaves it one, as many as each other client has. A
  // tie still counts as holding most, so f5 is refused too. The clock stands still, so no token
  // returns and no bucket expires; v's last refusal shows that its empty bucket was kept.
  struct Step {
    std::string key, client;
    bool allowed;
  } steps[] = {
      // Another caller is being limited on its key.
      {"login:v", "198.51.100.2", true},
      {"login:v", "198.51.100.2", true},
      {"login:v", "198.51.100.2", false},
      // The flood fills the table.
      {"login:f0", flooder, true},
      {"login:f1", flooder, true},
      {"login:f2", flooder, true},
      {"login:f3", flooder, false},
      {"login:f4", flooder, false},
      // A caller new to the table takes the place of one of the flooder's keys...
      {"login:w", "198.51.100.3", true},
      {"login:x", "198.51.100.4", true},
      // ...while the flooder gets no more, and the limited caller stays limited.
      {"login:f5", flooder, false},
      {"login:v", "198.51.100.2", false},
      {"login:w", "198.51.100.3", true},
  };
  for (const auto& st : steps) EXPECT_EQ(*a->allow(st.key, st.client), st.allowed) << st.key << " " << st.client;
}

// With no allower to decide, Allowed returns an error instead of passing or refusing the request.
// Handle raises that error as a fault, so a wrongly built limiter shows as a 500 and not as a
// route without a limit.
TEST(RateLimit, NoAllowersIsAFault) {
  FakeServices s;
  RateLimiter l([](TVCContext&) { return std::string("k"); }, {});
  auto r = l.Allowed("k", "10.0.0.1", logging::Logger());
  EXPECT_EQ(r.error(), ErrAllowersConfiguredIncorrectly);
  http::Engine e;
  Recovery rec;
  e.Use(rec.Fn());
  e.GET("/x", ConvertContext(s, {[&](TVCContext& c) { l.Handle(c); }}));
  EXPECT_EQ(Serve(e, "/x").code, 500);
  ASSERT_EQ(rec.faults.size(), 1u);
  EXPECT_EQ(rec.faults[0], "error.allowers.configured.incorrectly");
}

TEST(RateLimit, DomainKey) {
  FakeServices s;
  s.redis = RedisOrNull();
  TC_REQUIRE(s.redis, "TC_REDIS_ADDR not set");
  http::Engine e;
  Recovery rec;
  e.Use(rec.Fn());
  // Takes the part of authentication: the domain is set only for auth=1, and the limiter after it
  // reads the domain from the context.
  e.GET("/d", ConvertContext(s, {[](TVCContext& c) {
                                   model::Domain d;
                                   d.ID = 42;
                                   if (c.Engine()->Query("auth") == "1") c.SetDomain(d);
                                 },
                                 NewDomainLimitHandler(s, {.Limit = 1, .Burst = 5}, "domain:%d:event"),
                                 [](TVCContext& c) { c.String(200, "ok"); }}));
  EXPECT_EQ(Serve(e, "/d?auth=1").code, 200);
  // The %d of the template has become the domain's id, 42, and the one request sent so far is the
  // one entry under that key.
  EXPECT_EQ(*::redis::Int(s.redis->Do({"ZCARD", "domain:42:event"})), 1);
  // Without a domain no key can be made, and the request ends in a fault rather than passing
  // unlimited. On a real route the limiter must therefore follow the step that sets the domain.
  EXPECT_EQ(Serve(e, "/d").code, 500);
  ASSERT_EQ(rec.faults.size(), 1u);
  EXPECT_EQ(rec.faults[0], "Domain not exists in context");
}

}  // namespace
}  // namespace local_tarvocloud::handler::shared
