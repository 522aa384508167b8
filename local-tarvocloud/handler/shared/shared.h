#pragma once
// Glue between the engine and the cloud's own handlers: one TVCContext per request,
// the check that no transaction outlives a request, the heartbeat, the rate limiter and
// the empty success reply.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/response.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::util::config {
struct RateLimitEnv;
}

namespace local_tarvocloud::handler::shared {

using service::helper::TVCContext;

// One step of a route's chain of the cloud's own handlers.
using Handler = std::function<void(TVCContext&)>;
// The rate-limit key of a request.
using KeyProvider = std::function<std::string(TVCContext&)>;

// Where a request keeps its context in the engine's key map.
inline constexpr const auto& kContextKey = model::kTVCContextKey;

// Engine handlers for the given steps; the first of a request makes its context, the
// later ones (of any group) find it. A CapBody step becomes the engine's (http::CapBody), so
// the route tells the server its cap.
http::HandlersChain ConvertContext(model::Services& services, const std::vector<Handler>& handlers);
// A step that holds the route's body to cap, stated once: check, given the cap, answers a
// longer declared length in the route's words before anything reads the body and limits what
// the route reads; the server hears of the same cap from the head (http::CapBody).
Handler CapBody(int64_t cap, std::function<void(TVCContext&, int64_t cap)> check);
// Middleware: after the chain, rolls back a transaction left open (a broken invariant).
void TransactionChecker(http::Context& ec);
// "OK hostname <expected>", or 400 "host names not match" for another ?hostname=.
http::HandlerFn NewHeartbeatHandler(std::string expected_host);

// The empty success reply: {"result":"Ok","statusCode":200}.
struct OkResponse {
  service::helper::CommonResponseFields Body;
  const service::helper::CommonResponseFields& ResponseBody() const { return Body; }
  static constexpr auto fields() { return std::make_tuple(dyn::F("Body", &OkResponse::Body)); }
};
OkResponse NewOkResponse();

// ---- rate limiting ----

extern const core::Error ErrAllowersConfiguredIncorrectly;  // "error.allowers.configured.incorrectly"

// One strategy of deciding whether a key may pass.
class allower {
 public:
  virtual ~allower() = default;
  // client: the caller's address, which the local buckets share out by.
  virtual core::Result<bool> allow(const std::string& key, const std::string& client) = 0;
  virtual std::string name() const = 0;
};

// The time burst requests take at the given rate, truncated to nanoseconds.
core::Duration Window(double limit, int64_t burst);

// A sliding-window log in Redis (shared by every instance), then a token bucket per key
// in memory, which decides whenever Redis is absent or fails.
class RateLimiter {
 public:
  RateLimiter(KeyProvider key, std::vector<std::unique_ptr<allower>> allowers)
      : genKeyFunc_(std::move(key)), Allowers_(std::move(allowers)) {}
  // Continues the chain, or stops it with 429; a failure of every allower is a fault.
  void Handle(TVCContext& c);
  // client: the caller's address.
  core::Result<bool> Allowed(const std::string& key, const std::string& client, const logging::Logger& log);

 private:
  KeyProvider genKeyFunc_;
  std::vector<std::unique_ptr<allower>> Allowers_;
};

std::shared_ptr<RateLimiter> newRateLimit(std::shared_ptr<::redis::Pool> pool, double limit, int64_t burst,
                                          KeyProvider key);
Handler NewRateLimiterHandler(model::Services& services, const util::config::RateLimitEnv& env, KeyProvider key);
std::shared_ptr<RateLimiter> NewRateLimitAllowed(model::Services& services, const util::config::RateLimitEnv& env);
// The per-domain limit: the template's "%d" is the authenticated domain's id.
Handler NewDomainLimitHandler(model::Services& services, const util::config::RateLimitEnv& env,
                              std::string key_template);

std::unique_ptr<allower> NewRedisAllower(std::shared_ptr<::redis::Pool> pool, double limit, int64_t burst);
// Keys the local buckets hold at most at once.
inline constexpr size_t kMaxLocalKeys = 100000;
// Its tokens come back by the clock's time; expired buckets go at most once per window. With
// max_keys buckets alive, a new key of the client holding most buckets (or as many) is
// refused, and one of any other client takes the place of a bucket of that client: a flood of
// new keys neither grows memory without end nor keeps other callers out.
std::unique_ptr<allower> NewLocalAllower(double limit, int64_t burst, const core::Clock& clock = core::SystemClock(),
                                         size_t max_keys = kMaxLocalKeys);

}  // namespace local_tarvocloud::handler::shared
