/*
 * Joins handlers written for TVCContext to the http engine and limits how often they may be
 * called. The first converted step of a request creates its TVCContext and stores it in the
 * engine's context, where later steps and TransactionChecker find the same object. For rate
 * limits, RateLimiter turns a request into a key and asks its allowers in order, Redis before
 * local memory; the first that answers without an error decides.
 */
#include "local-tarvocloud/handler/shared/shared.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/general.h"
#include "platform/core/mutex.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::handler::shared {

// ---- context conversion ----

namespace {
// Null means that no converted step has run for this request yet. A value of another type under
// the key is a programming error and panics.
TVCContext* FindContext(http::Context& ec) {
  const std::any* v = ec.Get(kContextKey);
  if (!v) return nullptr;
  const auto* c = std::any_cast<std::shared_ptr<TVCContext>>(v);
  if (!c || !*c) core::Panic("value under " + std::string(kContextKey) + " is not a TVCContext");
  return c->get();
}

TVCContext& ContextOf(model::Services& services, http::Context& ec) {
  if (TVCContext* c = FindContext(ec)) return *c;
  std::shared_ptr<TVCContext> made = TVCContext::NewContext(ec, services);
  // The reference is taken before made is moved into the engine's context, because made is empty
  // afterwards. The stored pointer then keeps the object alive.
  TVCContext& c = *made;
  ec.Set(std::string(kContextKey), std::move(made));
  return c;
}

// The step CapBody makes: ConvertContext tells it from other steps by its type.
struct CapBodyStep {
  int64_t cap;
  std::function<void(TVCContext&, int64_t)> check;
  void operator()(TVCContext& c) const { check(c, cap); }
};
}  // namespace

Handler CapBody(int64_t cap, std::function<void(TVCContext&, int64_t cap)> check) {
  return CapBodyStep{cap, std::move(check)};
}

// Wraps each handler so that it gets the request's shared context. The wrappers hold services by
// reference, so it must outlive the chain.
http::HandlersChain ConvertContext(model::Services& services, const std::vector<Handler>& handlers) {
  http::HandlersChain out;
  out.reserve(handlers.size());
  for (const Handler& h : handlers) {
    // A body cap has to become the engine's own CapBody step. Wrapped like the others, it would
    // merely run its check and leave the engine unaware of the cap.
    if (const auto* step = h.target<CapBodyStep>()) {
      out.push_back(http::CapBody(step->cap, [&services, check = step->check](http::Context& ec, int64_t cap) {
        check(ContextOf(services, ec), cap);
      }));
      continue;
    }
    out.push_back([&services, h](http::Context& ec) { h(ContextOf(services, ec)); });
  }
  return out;
}

void TransactionChecker(http::Context& ec) {
  // The rest of the chain runs first and the check follows, so this step must stand ahead of the
  // handlers it watches. It only looks the context up, so a request that never made one is left
  // alone.
  ec.Next();
  if (TVCContext* c = FindContext(ec)) c->CheckTransactionFinished();
}

http::HandlerFn NewHeartbeatHandler(std::string expected_host) {
  return [expected_host = std::move(expected_host)](http::Context& ec) {
    auto sent = ec.GetQuery("hostname");
    // Only a name that was sent and differs is refused; a request without "hostname" gets the 200
    // as well.
    if (sent && *sent != expected_host) {
      ec.AbortWithStatus(400);
      (void)ec.Writer().Write("host names not match");
      return;
    }
    ec.Writer().WriteHeader(200);
    (void)ec.Writer().Write("OK hostname " + expected_host);
    ec.Abort();
  };
}

OkResponse NewOkResponse() {
  OkResponse r;
  r.Body.FillCommonFields(200);
  return r;
}

// ---- rate limiting ----

const core::Error ErrAllowersConfiguredIncorrectly = core::errors::New("error.allowers.configured.incorrectly");

// The time in which a full burst refills, in nanoseconds: a limit of 2 per second and a burst of
// 10 give 1e9 * 10 / 2, which is 5 seconds. The limit is the divisor and has to be above zero.
core::Duration Window(double limit, int64_t burst) {
  return core::Duration(static_cast<int64_t>(1e9 * static_cast<double>(burst) / limit));
}

namespace {

struct baseAllower {
  double limit;
  int64_t burst;
};

// The window's four steps run as one script: one round trip, and requests of one key
// can no longer interleave between the count and the record.
const ::redis::Script kWindowScript(1, R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[2])
local n = redis.call('ZCOUNT', KEYS[1], '-inf', '+inf')
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[1])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return n
)");

// A sliding window in a Redis sorted set for each key, with the time of a request as both score
// and member. The script drops entries up to the cutoff, counts the rest and then records the new
// request. Refused requests are recorded too, so a caller that keeps hammering stays refused.
class redisAllower : public allower {
 public:
  redisAllower(baseAllower b, std::shared_ptr<::redis::Pool> pool) : b_(b), pool_(std::move(pool)) {}
  core::Result<bool> allow(const std::string& key, const std::string&) override {
    core::Duration window = Window(b_.limit, b_.burst);
    std::string stamp = std::to_string(core::Now().UnixNano());
    std::string cutoff = std::to_string(core::Now().UnixNano() - window.Nanoseconds());
    // Whole seconds, rounded down and then raised by one, so the set outlives its window: 5 s
    // gives 6, 1.5 s gives 2.
    std::string expire = std::to_string(window.Nanoseconds() / 1000000000 + 1);
    // A Redis failure is returned as an error, not as a refusal, which lets RateLimiter go on to
    // the next allower.
    int64_t count = TC_TRY(::redis::Int(kWindowScript.Do(*pool_, {key, stamp, cutoff, expire})));
    return count <= b_.burst;
  }
  std::string name() const override { return "redisAllower"; }

 private:
  baseAllower b_;
  std::shared_ptr<::redis::Pool> pool_;
};

// Token buckets in this process's memory, at most max_keys of them. cache_, keys_of_ and by_count_
// describe the same buckets and change together under mu_: whatever adds or removes a cache entry
// must also call Own or Disown.
class localAllower : public allower {
 public:
  localAllower(baseAllower b, const core::Clock& clock, size_t max_keys)
      : b_(b), window_(Window(b.limit, b.burst)), clock_(clock), max_keys_(max_keys) {}
  core::Result<bool> allow(const std::string& key, const std::string& client) override {
    core::Time now = clock_.Now();
    core::MutexLock lock(mu_);
    // Sweeping can erase entries, so it comes before the lookup whose iterator is used below.
    Sweep(now);
    auto it = cache_.find(key);
    // Only a new key needs room. An expired bucket under the same key is replaced in place, even
    // when the table is full.
    if (it == cache_.end() && cache_.size() >= max_keys_ && !MakeRoomFor(client)) return false;
    if (it == cache_.end() || !now.Before(it->second.expires)) {
      // The new bucket may belong to another client than the old one, so the old owner gives the
      // key up first.
      if (it != cache_.end()) Disown(key, it->second.client);
      Bucket fresh{static_cast<double>(b_.burst), now, now.Add(window_), client};
      it = cache_.insert_or_assign(key, std::move(fresh)).first;
      Own(key, client);
    }
    Bucket& bucket = it->second;
    // The clock is read before the lock is taken, so another thread may already have stored a
    // later time. The floor of 0 keeps that from taking tokens away.
    double elapsed = std::max(0.0, now.Sub(bucket.last).Seconds());
    // With a limit of 2 per second, a burst of 10 and 3 tokens left, 1.5 idle seconds give 3 + 3 =
    // 6. Fractions are kept, and a refused request costs no token.
    bucket.tokens = std::min(static_cast<double>(b_.burst), bucket.tokens + elapsed * b_.limit);
    bucket.last = now;
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
  }
  std::string name() const override { return "localAllower"; }

 private:
  struct Bucket {
    double tokens;
    core::Time last;
    core::Time expires;  // counted from the making; use does not extend it
    std::string client;  // whose request made it
  };
  // Expired buckets go once per window, never more often: a flood of new keys costs no
  // pass over the table per request.
  void Sweep(core::Time now) TC_REQUIRES(mu_) {
    if (now.Before(next_sweep_)) return;
    next_sweep_ = now.Add(window_);
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (now.Before(it->second.expires)) {
        ++it;
        continue;
      }
      // The key and client are read out of the entry, so this must precede the erase that frees
      // them.
      Disown(it->first, it->second.client);
      it = cache_.erase(it);
    }
  }
  // The table is full. A client holding as many buckets as the one holding most is refused;
  // any other takes the place of one bucket of that one, so a flood from one address fills
  // the table only with its own keys and never keeps another caller out.
  bool MakeRoomFor(const std::string& client) TC_REQUIRES(mu_) {
    if (by_count_.empty()) return false;
    // The set is ordered by count first, so its last pair is a client with the most keys; among
    // equals the name decides.
    const auto& [most, heaviest] = *by_count_.rbegin();
    auto mine = keys_of_.find(client);
    // If the largest holding is 5, a client with 5 is refused and one with 0 to 4 gets a place.
    if ((mine == keys_of_.end() ? 0 : mine->second.size()) >= most) return false;
    const std::string key = *keys_of_.at(heaviest).begin();
    Disown(key, heaviest);
    cache_.erase(key);
    return true;
  }
  void Own(const std::string& key, const std::string& client) TC_REQUIRES(mu_) {
    auto& keys = keys_of_[client];
    // The count is part of the set's key, so the old pair goes before the count changes: from 2
    // keys to 3, {2, client} is erased and {3, client} inserted.
    if (!keys.empty()) by_count_.erase({keys.size(), client});
    keys.insert(key);
    by_count_.insert({keys.size(), client});
  }
  void Disown(const std::string& key, const std::string& client) TC_REQUIRES(mu_) {
    auto it = keys_of_.find(client);
    if (it == keys_of_.end()) return;
    by_count_.erase({it->second.size(), client});
    it->second.erase(key);
    // A client without keys leaves both structures, so they do not grow with callers whose buckets
    // are gone.
    if (it->second.empty()) {
      keys_of_.erase(it);
    } else {
      by_count_.insert({it->second.size(), client});
    }
  }

  baseAllower b_;
  core::Duration window_;
  // Held by reference, so the clock must outlive the allower.
  const core::Clock& clock_;
  const size_t max_keys_;
  core::Mutex mu_;
  std::unordered_map<std::string, Bucket> cache_ TC_GUARDED_BY(mu_);
  // Each client's keys, and the clients by how many they hold.
  std::unordered_map<std::string, std::unordered_set<std::string>> keys_of_ TC_GUARDED_BY(mu_);
  std::set<std::pair<size_t, std::string>> by_count_ TC_GUARDED_BY(mu_);
  core::Time next_sweep_ TC_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<allower> NewRedisAllower(std::shared_ptr<::redis::Pool> pool, double limit, int64_t burst) {
  return std::make_unique<redisAllower>(baseAllower{limit, burst}, std::move(pool));
}
std::unique_ptr<allower> NewLocalAllower(double limit, int64_t burst, const core::Clock& clock, size_t max_keys) {
  return std::make_unique<localAllower>(baseAllower{limit, burst}, clock, max_keys);
}

// Both allowers get the same limit and burst. Without a pool the local one works alone, and its
// counts cover this process only.
std::shared_ptr<RateLimiter> newRateLimit(std::shared_ptr<::redis::Pool> pool, double limit, int64_t burst,
                                          KeyProvider key) {
  std::vector<std::unique_ptr<allower>> a;
  if (pool) a.push_back(NewRedisAllower(std::move(pool), limit, burst));
  a.push_back(NewLocalAllower(limit, burst));
  return std::make_shared<RateLimiter>(std::move(key), std::move(a));
}

core::Result<bool> RateLimiter::Allowed(const std::string& key, const std::string& client, const logging::Logger& log) {
  for (auto& a : Allowers_) {
    auto ok = a->allow(key, client);
    // A refusal is an answer too and ends the search; only an error moves on to the next allower.
    if (ok.ok()) return *ok;
    log.WithError(ok.error()).With("allower", a->name()).Error("Error on allow");
  }
  return ErrAllowersConfiguredIncorrectly;
}

void RateLimiter::Handle(TVCContext& c) {
  std::string key = genKeyFunc_(c);
  auto ok = Allowed(key, util::GetClientIP(*c.Engine()), c.Log());
  // The local allower returns no errors, so a limiter built by newRateLimit does not get here; one
  // with no allowers would.
  if (!ok.ok()) core::Panic(ok.error().Message());
  if (!*ok) c.Engine()->AbortWithStatus(429);
}

Handler NewRateLimiterHandler(model::Services& services, const util::config::RateLimitEnv& env, KeyProvider key) {
  // The limiter is made once, and copies of the returned handler share it through the pointer, so
  // they count together.
  auto l = newRateLimit(services.RedisPool(), env.Limit, env.Burst, std::move(key));
  return [l](TVCContext& c) { l->Handle(c); };
}

// There is no key function, so this limiter is for callers that pass their own key to Allowed, not
// for Handle.
std::shared_ptr<RateLimiter> NewRateLimitAllowed(model::Services& services, const util::config::RateLimitEnv& env) {
  return newRateLimit(services.RedisPool(), env.Limit, env.Burst, nullptr);
}

// The domain must already be in the context when this step runs. Its ID, formatted into the
// template, gives each domain its own count; with Redis, handlers given the same template share
// those counts.
Handler NewDomainLimitHandler(model::Services& services, const util::config::RateLimitEnv& env,
                              std::string key_template) {
  return NewRateLimiterHandler(services, env, [key_template = std::move(key_template)](TVCContext& c) {
    return core::Sprintf(key_template, c.GetDomainFromContext().ID);
  });
}

}  // namespace local_tarvocloud::handler::shared
