#pragma once
// The shared utility module: request-logging middleware with request ids, the id
// maker, JSON text of a value and the module's own logger.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/http/middleware.h"
#include "platform/http/request.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace sharedutil {

// A new 20-character request id (12 bytes in base 32, 0-9 a-v).
std::string RandomID();

// The context key of a text name: one key per name in the process (ctx::TextKey), so
// handlers find by name what the middleware attached; logging::kRequestIDKeyText names
// logging::kRequestIDKey, the key the error replies and log helpers read the request id from.
const ctx::Key<std::string>& TextKey(std::string_view name);
// The request id attached under the named key, or "".
std::string RequestIDFromContext(const ctx::Context& c, std::string_view key_name);

// The module's logger: JSON lines on the standard output at debug level.
const logging::Logger& Log();

// The JSON text of v; a value that cannot be encoded ends the process.
template <class T>
std::string GetJSON(const T& v) {
  auto r = json::TryMarshal(v);
  if (!r.ok()) Log().WithError(r.error()).Fatal("GetJSON");
  return r.ok() ? *r : std::string();
}

// The reply writer around the handler; LastStatus() is the status it set, 0 until then.
using ResponseWriterDecorator = http::StatusRecorder;

class realClock {
 public:
  core::Time Now() const { return core::Now(); }
  core::Duration Since(core::Time t) const { return core::Now().Sub(t); }
};

using Wrapper = http::Middleware;

class Middleware : public std::enable_shared_from_this<Middleware> {
 public:
  Middleware(logging::Logger logger, std::string request_id_context_key)
      : Logger(std::move(logger)), requestIDContextKey(std::move(request_id_context_key)) {}

  // Wraps a handler so that every request runs through ServeHTTP.
  Wrapper Handler();
  void ServeHTTP(http::ResponseWriter& w, http::Request& r, http::Handler& next);
  void SetLogStarting(bool v) { logStarting = v; }
  // The text must read as a URL reference; it is kept unchanged and matched exactly.
  core::Error ExcludeURL(std::string_view u);
  const std::vector<std::string>& ExcludedURLs() const { return excludeURLs; }

  logging::Logger Logger;
  std::string requestIDContextKey;
  bool logStarting = false;
  realClock clock;
  std::vector<std::string> excludeURLs;
};

// Start lines logged, the system clock, no excluded paths.
Wrapper NewDefaultMiddleware(logging::Logger logger, std::string request_id_context_key);

}  // namespace sharedutil
