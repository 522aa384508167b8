#pragma once
// The three steps every app API is wrapped in, outermost first: recovery, request id,
// request metrics; then the API's own router.
#include <functional>
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/http/middleware.h"
#include "platform/http/request.h"

namespace tarvodata::internal::pkg::middleware {

// The request id of a request, under the program's own key "request_id".
extern const ctx::Key<std::string>& kRequestIDKey;

// What the metrics step needs of a registry.
class RequestMetricsRegistry {
 public:
  virtual ~RequestMetricsRegistry() = default;
  virtual void RegisterRequest(int status) = 0;
  virtual void RegisterRequestDuration(int status, core::Duration d) = 0;
};

using Middleware = http::Middleware;

// Catches a handler's abort: status 500 (unless a status went out already) and the error
// log line "request processing failed with panic" with method, url, error and stack.
std::shared_ptr<http::Handler> NewRecoveryMiddleware(std::shared_ptr<http::Handler> next);
// Keeps a text request id the context holds, else puts a new random UUID there.
std::shared_ptr<http::Handler> NewRequestIDMiddleware(std::shared_ptr<http::Handler> next);
// Counts each request that returns with its status and duration (200 when the handler set none).
Middleware NewMetricsMiddleware(std::shared_ptr<RequestMetricsRegistry> registry, core::Clock* clock = nullptr);

// The full chain around an API's router.
std::shared_ptr<http::Handler> Wrap(std::shared_ptr<http::Handler> router,
                                    std::shared_ptr<RequestMetricsRegistry> registry);

// Routes under secured_prefix serve the program's own services: a peer that is not on the
// loopback interface gets 401 there before any handler runs; other paths pass. The path is
// judged in the router's own (canonical) form, so no spelling of it slips past.
std::shared_ptr<http::Handler> NewLoopbackOnlyMiddleware(std::string secured_prefix,
                                                         std::shared_ptr<http::Handler> next);
// Whether "host:port" (or "[v6]:port") names a loopback address.
bool IsLoopbackPeer(std::string_view remote_addr);

// The request id the middleware put in the context ("" when none).
std::string RequestID(const ctx::Context& c);

}  // namespace tarvodata::internal::pkg::middleware
