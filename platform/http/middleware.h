#pragma once
// What every program puts in front of its handlers, in one shape: a middleware wraps a
// handler, a chain applies several (outermost first). The pieces they are built of live here
// once: the reply writer that records status and size, the masking of secrets in anything
// logged of a request, the catching of a handler's abort, and request metrics.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/http/request.h"

namespace http {

using Middleware = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)>;

// h wrapped in each middleware, the first one outermost.
std::shared_ptr<Handler> Chain(std::shared_ptr<Handler> h, const std::vector<Middleware>& outermost_first);

// Passes everything on and records what the handler sent.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}
  ::http::Header& Header() override { return w_.Header(); }
  core::Result<size_t> Write(std::string_view p) override;
  void WriteHeader(int status) override;
  void Flush() override { w_.Flush(); }
  bool CanFlush() const override { return w_.CanFlush(); }
  core::Result<Hijacked> Hijack() override { return w_.Hijack(); }

  // The last status given to WriteHeader, 0 when none was (a reply written without one).
  int LastStatus() const { return last_; }
  // The status the client gets: the first one given, 200 when none was.
  int Status() const { return sent_ ? sent_ : 200; }
  // Whether the head went out (a status or body bytes).
  bool Written() const { return sent_ != 0; }
  int64_t Size() const { return size_; }

 private:
  ResponseWriter& w_;
  int last_ = 0, sent_ = 0;
  int64_t size_ = 0;
};

// Query parameters whose values never reach a log line, compared without regard to case:
// passwords, secrets, access and refresh tokens, signs and signatures ("authToken",
// "uploaderSign", "sign", "signature", "token", "password", "secret", "refresh_token", ...).
bool IsSecretParam(std::string_view name);
// Headers whose values never reach a log line: Authorization, Proxy-Authorization, Cookie,
// Set-Cookie and X-Uploader-Sign (case ignored).
bool IsSecretHeader(std::string_view name);
// The request target with the value of every secret parameter replaced by "***"; the rest
// stays byte for byte.
std::string MaskTarget(std::string_view target);
// The request line and headers as they arrived, secrets masked.
std::string DumpRequestMasked(const Request& r);

// What a handler's abort left: its text, and the frames where it was raised (a panic's own,
// else where it was caught).
struct Abort {
  std::string what;
  std::vector<void*> frames;
};
// Runs f; an abort of any kind (a panic, a standard exception, a thrown text, anything else)
// is returned, never passed on.
std::optional<Abort> CatchAbort(const std::function<void()>& f);

// Calls observe after each request with its method, the status the client got, the bytes
// of the body and the time taken (from clock, the system clock when null).
Middleware NewMetricsMiddleware(
    std::function<void(const Request& r, int status, int64_t bytes, core::Duration took)> observe,
    core::Clock* clock = nullptr);

}  // namespace http
