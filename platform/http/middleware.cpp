/*
 * Wraps handlers in layers that watch a reply, and renders requests for logs with secrets masked.
 * A StatusRecorder stands between handler and writer, noting status and byte count on the way
 * through. When the writer pulls the body from a source instead, the count may be final only after
 * the handler has returned, so CountedSource and a shared PullEnd carry it to the AtEnd callback.
 * Attributes travel in the request context, so they must be attached before inner code records
 * any.
 */
#include "platform/http/middleware.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/core/block_cache.h"
#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/core/panic.h"
#include "platform/core/strings.h"
#include "platform/stack/stack.h"

namespace http {

namespace {

constexpr std::string_view kMask = "***";

using core::strings::EqualFold;

}  // namespace

// Built from the back so the first entry ends up outside: {A, B} gives A(B(h)), and A sees the
// request first. An empty list returns h itself.
std::shared_ptr<Handler> Chain(std::shared_ptr<Handler> h, const std::vector<Middleware>& outermost_first) {
  for (auto it = outermost_first.rbegin(); it != outermost_first.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

namespace {
const ctx::Key<std::shared_ptr<Attributes>> kAttributesKey{"http.Attributes"};
}  // namespace

const std::any* Attributes::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// Layers that each call this share one store: a second call finds the first one's in the context
// and returns it.
std::shared_ptr<Attributes> AttachAttributes(Request& r) {
  if (const std::shared_ptr<Attributes>* a = r.Context().Value(kAttributesKey)) return *a;
  // One for every request a logger sees: the thread keeps the block of the last ones.
  auto store = std::allocate_shared<Attributes>(core::CachedAllocator<Attributes, struct attributesTag>());
  r.SetContext(r.Context().WithValue(kAttributesKey, store));
  return store;
}

// The pointer is borrowed and lasts only while something, such as the context, holds the store.
// Null means none was attached, and RecordAttribute then drops its value.
Attributes* FindAttributes(const ctx::Context& c) {
  const std::shared_ptr<Attributes>* a = c.Value(kAttributesKey);
  return a ? a->get() : nullptr;
}

void RecordAttribute(const ctx::Context& c, std::string key, std::any value) {
  if (Attributes* a = FindAttributes(c)) a->Set(std::move(key), std::move(value));
}

// sent_ at 0 means no status yet, so a first write without WriteHeader counts as 200, even if that
// write fails. size_ grows only by what w_ accepted.
core::Result<size_t> StatusRecorder::Write(std::string_view p) {
  if (!sent_) sent_ = 200;
  auto n = w_.Write(p);
  if (n.ok()) size_ += static_cast<int64_t>(*n);
  return n;
}

core::Result<int64_t> StatusRecorder::ReadFrom(io::Reader& r) {
  if (!sent_) sent_ = 200;
  auto n = w_.ReadFrom(r);
  if (n.ok()) size_ += *n;
  return n;
}

// Shared by recorder and source, since either may go first. Whichever comes second, AtEnd or the
// source's release, runs fn; mu makes both sides agree on which that is.
struct StatusRecorder::PullEnd {
  core::Mutex mu;
  bool released TC_GUARDED_BY(mu) = false;
  std::function<void(int64_t)> fn TC_GUARDED_BY(mu);
  int64_t size TC_GUARDED_BY(mu) = 0;
};

namespace {

// A pulled source, counted as the writer reads it; letting it go ends the reply.
class CountedSource final : public TrailingReader {
 public:
  CountedSource(std::unique_ptr<io::Reader> src, std::shared_ptr<StatusRecorder::PullEnd> end, int64_t before,
                int64_t declared)
      : src_(std::move(src)), end_(std::move(end)), before_(before), declared_(declared) {}
  ~CountedSource() override {
    // The source goes first: what it holds (a relayed call) ends before the reply is told ended.
    src_.reset();
    std::function<void(int64_t)> fn;
    // A declared size wins over the bytes read: 10 written before and 90 declared give 100. Only a
    // negative one falls back to the counter.
    const int64_t size = before_ + (declared_ >= 0 ? declared_ : read_.load(std::memory_order_relaxed));
    {
      core::MutexLock l(end_->mu);
      end_->released = true;
      end_->size = size;
      // Taken out under the lock but called after it, so fn never runs with mu held.
      fn = std::move(end_->fn);
    }
    if (fn) fn(size);
  }
  core::Result<size_t> Read(char* p, size_t n) override { return Count(src_->Read(p, n)); }
  bool InMemory() const override { return src_->InMemory(); }
  bool Wakes() override { return src_->Wakes(); }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    return Count(src_->ReadOrWake(p, n, std::move(wake)));
  }
  Header TakeTrailer() override {
    if (auto* t = dynamic_cast<TrailingReader*>(src_.get())) return t->TakeTrailer();
    return {};
  }
  std::unique_ptr<io::Reader> Release() { return std::move(src_); }

 private:
  core::Result<size_t> Count(core::Result<size_t> n) {
    if (n.ok()) read_.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    return n;
  }
  std::unique_ptr<io::Reader> src_;
  std::shared_ptr<StatusRecorder::PullEnd> end_;
  const int64_t before_, declared_;
  std::atomic<int64_t> read_{0};
};

}  // namespace

bool StatusRecorder::PullFrom(std::unique_ptr<io::Reader>& src, int64_t size) {
  // With no length known, only a source that can wake its reader is offered to w_; otherwise src
  // stays with the caller.
  if (size < 0 && !(src && src->Wakes())) return false;
  std::shared_ptr<PullEnd> end;
  if (count_pulled_ && src) {
    end = std::make_shared<PullEnd>();
    src = std::make_unique<CountedSource>(std::move(src), end, size_, size);
  }
  // The cast below needs w_ to leave src in place when it refuses. The emptied wrapper then dies
  // silently, as AtEnd has not seen this PullEnd yet.
  if (!w_.PullFrom(src, size)) {
    // Left to the caller as it came.
    if (end) src = static_cast<CountedSource&>(*src).Release();
    return false;
  }
  if (!sent_) sent_ = 200;
  if (size > 0) size_ += size;
  pull_end_ = std::move(end);
  return true;
}

// Runs fn at once unless a counted source is still alive; then that source's destructor runs it,
// on whatever thread drops it.
void StatusRecorder::AtEnd(std::function<void(int64_t size)> fn) {
  int64_t size = size_;
  if (pull_end_) {
    core::MutexLock l(pull_end_->mu);
    if (!pull_end_->released) {
      pull_end_->fn = std::move(fn);
      return;
    }
    size = pull_end_->size;  // the source went already
  }
  fn(size);
}

// Only a reply with no status yet can park. The returned function holds no reference to this
// recorder, so it may run after the recorder is gone.
ResponseWriter::Resume StatusRecorder::Park() {
  if (!parking_ || sent_ != 0) return nullptr;
  auto inner = w_.Park();
  if (!inner) return nullptr;
  parked_ = true;
  return [inner = std::move(inner), around = parking_()](std::function<void(ResponseWriter&)> reply) {
    inner([around, reply = std::move(reply)](ResponseWriter& w) { around(w, reply); });
  };
}

// sent_ keeps the first status and last_ the newest: 404 then 500 leaves 404 in sent_ and 500 in
// last_. Both calls reach w_.
void StatusRecorder::WriteHeader(int status) {
  last_ = status;
  if (!sent_) sent_ = status;
  w_.WriteHeader(status);
}

bool IsSecretParam(std::string_view name) {
  // The size must match the list: a larger one leaves empty entries, and those would match an
  // empty name.
  static constexpr std::array<std::string_view, 17> kNames = {
      "authtoken",    "uploadersign", "sign",          "signature", "token",      "accesstoken",
      "access_token", "refreshtoken", "refresh_token", "password",  "secret",     "client_secret",
      "idtoken",      "id_token",     "apikey",        "code",      "input_token"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return EqualFold(n, name); });
}

bool IsSecretHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {"Authorization", "Proxy-Authorization", "Cookie",
                                                             "Set-Cookie",    "X-Uploader-Sign",     "X-Cloud-Auth",
                                                             "X-Tvn-Token",   "X-TarvoCloud-Sign",   "X-Sessioncookie"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return EqualFold(n, name); });
}

namespace {

// Whether the key of one "key=value" pair names a secret, read in its decoded form.
bool SecretKey(std::string_view kv) {
  auto eq = kv.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = kv.substr(0, eq);
  // Decoding first catches "%74oken=x" as token; a key with a broken escape is compared as
  // written.
  auto plain = url::QueryUnescape(key);
  return IsSecretParam(plain.ok() ? std::string_view(*plain) : key);
}

}  // namespace

std::string MaskTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  for (bool first = true;; first = false) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    if (!first) out.push_back('&');
    // A secret's value runs to the next "&", semicolons included ("password=a;b"); a pair
    // that hides a secret behind a semicolon ("x=1;token=t", which some readers split) is
    // masked whole.
    bool secret = SecretKey(kv);
    // For "x=1;token=t", x is no secret but the piece after the semicolon is, so the pair comes
    // out as "x=***".
    for (size_t start = 0; !secret && start < kv.size();) {
      auto semi = kv.find(';', start);
      if (semi == std::string_view::npos) break;
      start = semi + 1;
      secret = SecretKey(kv.substr(start, kv.find(';', start) - start));
    }
    if (secret) {
      auto eq = kv.find('=');
      out.append(kv.substr(0, eq)).append("=").append(kMask);
    } else {
      out.append(kv);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::string DumpRequestMasked(const Request& r) {
  std::string target = r.request_uri.empty() ? r.url.RequestURI() : r.request_uri;
  std::string out = r.method + " " + MaskTarget(target) + " " + (r.proto.empty() ? "HTTP/1.1" : r.proto) + "\r\n";
  std::string host = r.host.empty() ? r.url.host : r.host;
  if (!host.empty()) out += "Host: " + host + "\r\n";
  for (const auto& [k, vs] : r.header.map()) {
    if (k == "Host") continue;
    for (const auto& v : vs) out += k + ": " + (IsSecretHeader(k) ? std::string(kMask) : v) + "\r\n";
  }
  out += "\r\n";
  return out;
}

// AbortHandler has to be caught apart, or the last clause would turn it into an Abort.
std::optional<Abort> CatchAbort(const std::function<void()>& f) {
  try {
    f();
    return std::nullopt;
  } catch (const AbortHandler&) {
    throw;  // the server's to act on
  } catch (const core::PanicError& e) {
    // Callers() in a catch clause runs after unwinding and can't show the throw, so the panic's
    // own frames are preferred.
    return Abort{e.what(), e.frames.empty() ? stack::Callers() : e.frames};
  } catch (const std::exception& e) {
    return Abort{e.what(), stack::Callers()};
  } catch (const char* s) {
    return Abort{s ? s : "", stack::Callers()};
  } catch (const std::string& s) {
    return Abort{s, stack::Callers()};
  } catch (...) {
    return Abort{"unknown failure", stack::Callers()};
  }
}

Middleware NewMetricsMiddleware(std::function<void(const Request&, int, int64_t, core::Duration)> observe,
                                core::Clock* clock) {
  // clock is kept as a bare pointer and must outlive the middleware; null picks the system clock.
  // observe runs once next returns, and an exception from next skips it.
  return [observe, clock](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
    return MakeHandler(
        [observe, clock, next](ResponseWriter& w, Request& r) {
          core::Clock& clk = clock ? *clock : core::SystemClock();
          StatusRecorder rec(w);
          core::Time start = clk.Now();
          next->ServeHTTP(rec, r);
          observe(r, rec.Status(), rec.Size(), clk.Now().Sub(start));
        },
        next);
  };
}

}  // namespace http
