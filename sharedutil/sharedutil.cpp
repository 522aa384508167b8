#include "sharedutil/sharedutil.h"

#include <map>
#include <mutex>

#include "platform/core/mutex.h"
#include "platform/http/canonical.h"
#include "platform/net/ip.h"
#include "platform/net/net.h"
#include "platform/sortid/sortid.h"
#include "platform/stack/stack.h"
#include "platform/url/url.h"

namespace sharedutil {

namespace {

// What the failure reply carries: a fixed text, Location left out (places are for the log).
struct jsonError {
  std::optional<std::string> Message;
  std::string Location;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Message", &jsonError::Message, dyn::kOmitEmpty),
                           dyn::F("Location", &jsonError::Location, dyn::kOmitEmpty));
  }
};

class Wrapped : public http::Handler {
 public:
  Wrapped(std::shared_ptr<Middleware> m, std::shared_ptr<http::Handler> next)
      : m_(std::move(m)), next_(std::move(next)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { m_->ServeHTTP(w, r, *next_); }
  http::BodyRoute RouteBody(const http::Request& r) const override { return next_->RouteBody(r); }

 private:
  std::shared_ptr<Middleware> m_;
  std::shared_ptr<http::Handler> next_;
};

}  // namespace

std::string RandomID() { return sortid::New(); }

const ctx::Key<std::string>& TextKey(std::string_view name) { return ctx::TextKey(name); }

std::string RequestIDFromContext(const ctx::Context& c, std::string_view key_name) {
  const std::string* v = c.Value(TextKey(key_name));
  return v ? *v : "";
}

const logging::Logger& Log() {
  static const logging::Logger l = logging::NewStdoutLogger(logging::Level::kDebug);
  return l;
}

Wrapper Middleware::Handler() {
  auto self = shared_from_this();
  return [self](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return std::make_shared<Wrapped>(self, std::move(next));
  };
}

core::Error Middleware::ExcludeURL(std::string_view u) {
  auto parsed = url::Parse(u);
  if (!parsed.ok()) return parsed.error();
  excludeURLs.emplace_back(u);
  return nullptr;
}

void Middleware::ServeHTTP(http::ResponseWriter& w, http::Request& r, http::Handler& next) {
  // The path in its canonical form: a doubled slash or a dot segment does not make an
  // excluded path another one, nor another path an excluded one.
  const std::string routed = http::CanonicalPath(r.url.EscapedPath());
  if (std::find(excludeURLs.begin(), excludeURLs.end(), routed) != excludeURLs.end()) {
    next.ServeHTTP(w, r);
    return;
  }
  core::Time start = clock.Now();
  std::string id = r.header.Get("X-Request-Id");
  if (id.empty()) id = RandomID();
  r.SetContext(r.Context().WithValue(TextKey(requestIDContextKey), id));
  // Only the front web server on this machine may name the client; anyone else is the client.
  std::string remote = r.remote_addr;
  if (std::string real = r.header.Get("X-Real-IP"); !real.empty()) {
    auto peer = net::SplitHostPort(r.remote_addr);
    auto ip = peer.ok() ? net::ParseIP(peer->first) : std::nullopt;
    if (ip && net::IsLoopback(*ip)) remote = real;
  }
  // Tokens and signatures in the query stay out of the log, through the one mask list.
  std::string target = http::MaskTarget(r.request_uri.empty() ? r.url.RequestURI() : r.request_uri);
  logging::Logger log =
      Logger.WithFields({{"xRequestId", id}, {"request", target}, {"method", r.method}, {"remote", remote}});
  if (logStarting) log.Debug("started handling request");
  ResponseWriterDecorator d(w);
  d.Header().Add("X-Request-Id", id);
  if (auto failed = http::CatchAbort([&] { next.ServeHTTP(d, r); })) {
    std::vector<void*> frames = std::move(failed->frames);
    if (frames.size() > 32) frames.resize(32);
    auto syms = stack::Symbolize(frames);
    std::string stack_text;
    for (const auto& f : syms) stack_text += core::Sprintf("%s:%d %s\n", f.file, f.line, f.function);
    log.WithFields({{"stack", stack_text}, {"err", failed->what}}).Error("panic while serving request");
    // The failure's text and place are for the log: the client learns only that it failed.
    jsonError body{std::string("internal server error"), {}};
    d.Header().Set("Content-Type", "application/json; charset=utf-8");
    d.WriteHeader(500);
    auto text = json::Encode(body);
    if (text.ok()) (void)d.Write(*text);
  }
  log.WithFields({{"status", d.LastStatus()}, {"took", clock.Since(start)}}).Debug("completed handling request");
}

Wrapper NewDefaultMiddleware(logging::Logger logger, std::string key) {
  auto m = std::make_shared<Middleware>(std::move(logger), std::move(key));
  m->SetLogStarting(true);
  return m->Handler();
}

}  // namespace sharedutil
