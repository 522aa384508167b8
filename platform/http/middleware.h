#pragma once
// What every program puts in front of its handlers, in one shape: a middleware wraps a
// handler, a chain applies several (outermost first). The pieces they are built of live here
// once: the reply writer that records status and size, the masking of secrets in anything
// logged of a request, the catching of a handler's abort, request metrics, and the named
// values inner handlers leave for the middleware around them.
#include <any>
#include <functional>
#include <map>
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

// Named values that handlers deeper in a chain leave for the middleware around them, read
// once the inner handler has returned (who was authenticated, what a router's handlers had
// sent). A middleware attaches the store to the request's context before passing the
// request on. Handlers write it while they serve the request, on its thread; it takes no
// lock, so nothing may write it from elsewhere.
class Attributes {
 public:
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};
// The store r carries; attached to its context when it has none yet. Held by the caller, it
// outlives whatever context a handler gives the request.
std::shared_ptr<Attributes> AttachAttributes(Request& r);
// The store of a request's context, nullptr when no middleware attached one.
Attributes* FindAttributes(const ctx::Context& c);
// Records into the store of c; without one nobody outside reads it, and nothing is kept.
void RecordAttribute(const ctx::Context& c, std::string key, std::any value);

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
  ::http::Header* Trailer() override { return w_.Trailer(); }
  core::Result<int64_t> ReadFrom(io::Reader& r) override;
  // Passed on for a source of known size, which is what the log records; one of unknown size is
  // copied (ReadFrom), so that its size is what went out, unless it wakes its reader (a relayed
  // reply, pulled by the server's loop as it comes): its bytes are then not in Size(), and a
  // caller that logs them counts them at the source, or asks for CountPulled.
  bool PullFrom(std::unique_ptr<io::Reader>& src, int64_t size) override;
  // Asked before the handler runs: a source the writer pulls after the handler returned is
  // counted as it is read, and its end told to AtEnd.
  void CountPulled() { count_pulled_ = true; }
  // Whether the reply goes on after the handler returned, pulled from its source (CountPulled).
  bool PullsLater() const { return static_cast<bool>(pull_end_); }
  // Once the handler returned: fn gets the reply's size where the reply ends, which for one
  // that PullsLater is once the writer let its source go (on whichever thread does), and at
  // once otherwise.
  void AtEnd(std::function<void(int64_t size)> fn);
  // The pulled source's end, shared with the counting source the writer pulls.
  struct PullEnd;

  // Runs a parked handler's resumed reply (reply) on the writer it resumes on (w); it may wrap w
  // and do what comes after the reply.
  using Around = std::function<void(ResponseWriter& w, const std::function<void(ResponseWriter&)>& reply)>;
  // Passes Park on, for an owner that finishes a parked reply itself: once the handler parked,
  // parking gives (on the handler's thread, before it returns) the Around of its resumed reply.
  // Without it this writer does not park.
  void PassParking(std::function<Around()> parking) { parking_ = std::move(parking); }
  Resume Park() override;
  // The handler parked: its reply comes once resumed, through the Around.
  bool Parked() const { return parked_; }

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
  std::function<Around()> parking_;
  bool parked_ = false;
  bool count_pulled_ = false;
  std::shared_ptr<PullEnd> pull_end_;
};

// The one mask list. Query parameters whose values never reach a log line, case ignored:
// passwords, secrets, tokens, codes, signs ("authToken", "uploaderSign", "sign", "token",
// "password", "client_secret", "code", "input_token", "refresh_token", "apiKey", ...).
bool IsSecretParam(std::string_view name);
// Headers whose values never reach a log line: Authorization, Proxy-Authorization, Cookie,
// Set-Cookie, X-Uploader-Sign, X-Cloud-Auth, X-Tvn-Token, X-TarvoCloud-Sign, X-Sessioncookie.
bool IsSecretHeader(std::string_view name);
// The target with each secret parameter's value (up to the next "&") replaced by "***";
// the rest stays byte for byte.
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
// is returned, never passed on, except AbortHandler, which only the server handles.
std::optional<Abort> CatchAbort(const std::function<void()>& f);

// Calls observe after each request with its method, the status the client got, the bytes
// of the body and the time taken (from clock, the system clock when null).
Middleware NewMetricsMiddleware(
    std::function<void(const Request& r, int status, int64_t bytes, core::Duration took)> observe,
    core::Clock* clock = nullptr);

}  // namespace http
