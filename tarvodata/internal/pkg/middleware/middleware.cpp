/*
 * Supplies the handler wrappers for the app APIs: abort recovery, request ids, metrics and a guard
 * that keeps a path prefix for loopback peers. Each wrapper holds the next handler by shared
 * pointer and calls it from its own lambda. Wrap combines the first three around a router, while
 * the guard is applied separately. The request id travels in the request's context, where
 * RequestID reads it.
 */
#include "tarvodata/internal/pkg/middleware/middleware.h"

#include "platform/http/canonical.h"
#include "platform/stack/stack.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::pkg::middleware {

const ctx::Key<std::string>& kRequestIDKey = ctx::TextKey("request_id");

namespace {

// One line per frame: file, line and function where known.
std::string StackText(const std::vector<void*>& frames) {
  std::string out;
  for (const auto& f : stack::Symbolize(frames))
    out += core::Sprintf("%s:%d %s\n", f.file.empty() ? "?" : f.file, f.line, f.function.empty() ? "?" : f.function);
  return out;
}

}  // namespace

std::shared_ptr<http::Handler> NewRecoveryMiddleware(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler(
      [next](http::ResponseWriter& w, http::Request& r) {
        // An empty result means the handler returned normally. Otherwise it carries the error text
        // and the stack frames for the log entry.
        auto failed = http::CatchAbort([&] { next->ServeHTTP(w, r); });
        if (!failed) return;
        w.WriteHeader(500);
        logger::Log()
            .WithFields({{"method", r.method},
                         {"url", http::MaskTarget(r.url.String())},
                         {"error", failed->what},
                         {"stack", StackText(failed->frames)}})
            .Error("request processing failed with panic");
      },
      next);
}

std::shared_ptr<http::Handler> NewRequestIDMiddleware(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler(
      [next](http::ResponseWriter& w, http::Request& r) {
        const ctx::Context& c = r.Context();
        // The id goes in before next runs, so handlers further in can read it, and an id set by an
        // outer layer stays unchanged.
        if (!c.Value(kRequestIDKey)) r.SetContext(c.WithValue(kRequestIDKey, core::NewUUID()));
        next->ServeHTTP(w, r);
      },
      next);
}

Middleware NewMetricsMiddleware(std::shared_ptr<RequestMetricsRegistry> registry, core::Clock* clock) {
  return http::NewMetricsMiddleware(
      [registry](const http::Request&, int status, int64_t, core::Duration took) {
        registry->RegisterRequest(status);
        registry->RegisterRequestDuration(status, took);
      },
      clock);
}

std::shared_ptr<http::Handler> Wrap(std::shared_ptr<http::Handler> router,
                                    std::shared_ptr<RequestMetricsRegistry> registry) {
  // Recovery stands outermost so that it also catches an abort raised in the other two steps.
  return http::Chain(std::move(router),
                     {NewRecoveryMiddleware, NewRequestIDMiddleware, NewMetricsMiddleware(std::move(registry))});
}

std::string RequestID(const ctx::Context& c) {
  const std::string* id = c.Value(kRequestIDKey);
  return id ? *id : std::string();
}

bool IsLoopbackPeer(std::string_view addr) {
  std::string_view host = addr;
  // Brackets are handled first because an IPv6 address contains colons itself: "[::1]:80" gives
  // "::1". A missing closing bracket is refused.
  if (host.starts_with("[")) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "::1") return true;
  if (host.starts_with("::ffff:")) host.remove_prefix(7);
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  // Counting starts at the second part, since the prefix "127." is already matched.
  int parts = 2, digits = 0;  // "127" is the first
  for (char c : host.substr(4)) {
    if (c == '.') {
      // An empty part, as in "127..0.1", is refused.
      if (digits == 0) return false;
      ++parts, digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  // The digits test refuses a trailing dot: "127.0.0." reaches four parts, but the last is empty.
  return parts == 4 && digits > 0;
}

std::shared_ptr<http::Handler> NewLoopbackOnlyMiddleware(std::string secured_prefix,
                                                         std::shared_ptr<http::Handler> next) {
  // Told from the head alone: the server asks it too, before it reads a body.
  auto refused = [prefix = std::move(secured_prefix)](const http::Request& r) {
    return http::Canonical(r).Under(prefix) && !IsLoopbackPeer(r.remote_addr);
  };
  // The guard copies refused, so the original can be moved into StreamingBodies at the end and
  // both judge a request by the same rule.
  auto guard = http::MakeHandler(
      [refused, next](http::ResponseWriter& w, http::Request& r) {
        if (refused(r)) {
          w.WriteHeader(401);
          return;
        }
        next->ServeHTTP(w, r);
      },
      next);
  // The operations' caps reach the server through the guard; a body it refuses comes to it at
  // once and is never read, so a peer from elsewhere puts nothing of it on disk.
  return http::StreamingBodies(std::move(guard), std::move(refused));
}

}  // namespace tarvodata::internal::pkg::middleware
