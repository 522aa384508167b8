#include "local-tarvocloud/tarvorp/util/proxy.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "local-tarvocloud/lib/mux/reactor_side.h"
#include "local-tarvocloud/lib/mux/relay.h"
#include "local-tarvocloud/model/request_keys.h"
#include "platform/core/lines.h"
#include "platform/core/mutex.h"
#include "platform/core/path.h"
#include "platform/core/strings.h"
#include "platform/http/header_check.h"
#include "platform/url/url.h"

namespace local_tarvocloud::tarvorp::util {

namespace {

constexpr const char* kRelayStrip[] = {"Connection", "X-Real-Ip", "X-Forwarded-For", "Access-Control-Allow-Origin",
                                       "X-Cloud-Auth"};
constexpr const char* kGRPCStrip[] = {
    "Connection",   "x-real-ip",         "X-Forwarded-For", "Access-Control-Allow-Origin",
    "X-Cloud-Auth", "X-Cloud-Authority", "X-Cloud-Connkey", "X-Cloud-Auth"};

std::string Value(const http::Request& r, const ctx::Key<std::string>& k) {
  const std::string* v = r.Context().Value(k);
  return v ? *v : std::string();
}

// The parts of path split at "/" into at most four; the fourth when there is one.
std::optional<std::string_view> AfterKey(std::string_view path) {
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) return std::nullopt;
    at = slash + 1;
  }
  return path.substr(at);
}

// The escaped path goes on byte for byte; the decoded one follows from it.
void SetEscapedPath(http::Request& r, std::string escaped) {
  auto decoded = url::PathUnescape(escaped);
  r.url.path = decoded.ok() ? std::move(*decoded) : escaped;
  r.url.raw_path = std::move(escaped);
}

void DropAuthToken(http::Request& r) {
  // No query, nothing to drop: most relayed requests carry their token in a header.
  if (r.url.raw_query.empty()) return;
  auto q = url::ParseQuery(r.url.raw_query).first;
  q.Del("authToken");
  r.url.raw_query = q.Encode();
}

// A caller's cloud token never reaches the installation; its own Basic or Digest does.
bool DropsAuthorization(const http::Request& r) {
  const auto* v = r.header.Values("Authorization");
  return !v || (!v->empty() && v->front().starts_with("Bearer "));
}

namespace mux = lib::mux;

constexpr const char* kUpFailed = "rtsp proxy: client to server copy";
// The body of the 502 a client gets when no stream to the installation could be had.
constexpr std::string_view kDialFailed = "bad gateway";
constexpr const char* kDownFailed = "rtsp proxy: server to client copy";

constexpr int kToClient = 0, kToTarget = 1;  // the watch's sides

// The leg's two connections go; closing a stream waits for its frame, which no I/O
// thread may do.
void CloseBoth(std::shared_ptr<net::Conn> client, std::shared_ptr<net::Conn> target) {
  mux::RelayCloser().Post([client = std::move(client), target = std::move(target)] {
    (void)client->Close();
    (void)target->Close();
  });
}

// Ends a leg that moves nothing for too long (a leg carries one direction only, so
// either way counts) or whose peer takes nothing.
std::shared_ptr<mux::RelayWatch> WatchLeg(const RTSPProxy& p, const logging::Logger& log, std::function<void()> stop) {
  return mux::RelayWatch::Start(p.IdleLimit, p.WriteTimeout, [log, stop](mux::RelayWatch::Why why) {
    log.Info(why == mux::RelayWatch::Why::kIdle ? "rtsp proxy: no byte either way for too long, leg closed"
                                                : "rtsp proxy: a side took nothing for too long, leg closed");
    stop();
  });
}

// One leg relayed from the I/O (or reactor) threads: a read chunk in flight each way, the next read
// only once its bytes are written, so a side that stops reading holds the other back.
struct Splice {
  std::shared_ptr<net::Conn> client, target;
  std::shared_ptr<mux::AsyncConn> client_side, target_side;
  logging::Logger log;
  std::string head;  // the head and the buffered bytes, before the client's own
  std::atomic<bool> ended{false};
  mux::ReadBuffer up, down;
  std::shared_ptr<mux::RelayWatch> watch;
};

// The first direction to end closes both; what the other then fails with is that close.
void EndSplice(const std::shared_ptr<Splice>& s, const core::Error& e, const char* what) {
  if (s->ended.exchange(true)) return;
  s->watch->Stop();
  if (e && !core::errors::Is(e, net::ErrClosed)) s->log.WithError(e).Error(what);
  CloseBoth(s->client, s->target);
}

void Pump(const std::shared_ptr<Splice>& s, mux::AsyncConn& from, mux::AsyncConn& to, int to_side, mux::ReadBuffer& buf,
          const char* what) {
  from.AsyncReadSome(buf.data(), buf.size(), [s, &from, &to, to_side, &buf, what](core::Error e, size_t n) {
    if (e || n == 0) return EndSplice(s, e, what);
    s->watch->Heard();
    // Straight from this thread while there is room; the rest, if any, by the connection's.
    size_t k = to.TryWrite(std::string_view(buf.data(), n), &e);
    if (e) return EndSplice(s, e, what);
    if (k == n) {
      buf.Filled(n);
      return Pump(s, from, to, to_side, buf, what);
    }
    s->watch->WriteBegun(to_side);
    to.AsyncWriteAll(std::string_view(buf.data() + k, n - k),
                     [s, &from, &to, to_side, &buf, what, n](core::Error e, size_t) {
                       s->watch->WriteEnded(to_side);
                       if (e) return EndSplice(s, e, what);
                       buf.Filled(n);
                       Pump(s, from, to, to_side, buf, what);
                     });
  });
}

void StartSplice(const std::shared_ptr<Splice>& s) {
  s->watch->WriteBegun(kToTarget);
  s->target_side->AsyncWriteAll(s->head, [s](core::Error e, size_t) {
    s->watch->WriteEnded(kToTarget);
    if (e) return EndSplice(s, e, kUpFailed);
    std::string().swap(s->head);
    Pump(s, *s->client_side, *s->target_side, kToTarget, s->up, kUpFailed);
  });
  Pump(s, *s->target_side, *s->client_side, kToClient, s->down, kDownFailed);
}

void PlainReply(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

ctx::Context WithOnSiteValues(const ctx::Context& c, std::string login, std::string password, std::string token) {
  // Every reader takes an absent value as empty: an empty one that shadows nothing needs no
  // node (a device's request carries none of the three).
  ctx::Context out = c;
  auto with = [&out](const ctx::Key<std::string>& key, std::string v) {
    if (v.empty() && !out.Value(key)) return;
    out = out.WithValue(key, std::move(v));
  };
  with(model::kTVNLoginKey, std::move(login));
  with(model::kTVNPasswordKey, std::move(password));
  with(model::kTVNTokenKey, std::move(token));
  return out;
}

std::pair<std::string, std::string> GetTvnCredentials(const http::Request& r) {
  const std::string* l = r.Context().Value(model::kTVNLoginKey);
  const std::string* p = r.Context().Value(model::kTVNPasswordKey);
  if (!l || !p) return {};
  return {*l, *p};
}

std::string GetTvnAuthToken(const http::Request& r) { return Value(r, model::kTVNTokenKey); }

std::string OnSiteAuthorization(const http::Request& r) {
  if (auto t = GetTvnAuthToken(r); !t.empty()) return "Bearer " + t;
  auto [login, password] = GetTvnCredentials(r);
  if (!login.empty() && !password.empty()) return http::BasicAuthorization(login, password);
  return "";
}

bool IsAgentControlPath(std::string_view escaped_path) {
  auto decoded = url::PathUnescape(escaped_path);
  // What cannot be decoded is not forwarded either.
  if (!decoded.ok()) return true;
  std::string p = core::path::Clean("/" + *decoded);
  for (std::string_view root : {"/_tarvocloud", "/api/v1/cc"})
    if (p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '/')) return true;
  return false;
}

std::string ReplacePath(std::string_view path) {
  auto rest = AfterKey(path);
  std::string out;
  out.reserve(1 + (rest ? rest->size() : 0));
  out += '/';
  if (rest) out += *rest;
  return out;
}

void HTTPDirector(http::Request& r) {
  r.url.scheme = "http";
  r.url.host = std::string(kPlaceholderHost);
  for (const char* h : kRelayStrip) r.header.Del(h);
  if (DropsAuthorization(r)) {
    r.header.Del("Authorization");
    if (auto a = OnSiteAuthorization(r); !a.empty()) r.header.Set("Authorization", a);
  }
  std::string scratch;
  SetEscapedPath(r, ReplacePath(r.url.EscapedPathView(scratch)));
  DropAuthToken(r);
}

void CCDirector(http::Request& r) {
  r.url.scheme = "http";
  r.url.host = std::string(kPlaceholderHost);
}

void NBLDirector(http::Request& r) {
  r.url.scheme = "http";
  r.url.host = std::string(kPlaceholderHost);
  for (const char* h : kGRPCStrip) r.header.Del(h);
  r.header.Del("Authorization");
  if (auto a = OnSiteAuthorization(r); !a.empty()) r.header.Set("Authorization", a);
}

core::Error RTSPDirector(http::Request& r) {
  const std::string escaped = r.url.EscapedPath();
  auto rest = AfterKey(escaped);
  if (!rest) return core::Errorf("path %q names nothing past the connection key", r.url.path);
  SetEscapedPath(r, "/" + std::string(*rest));
  if (!r.header.Has("Host")) r.header.Set("Host", r.host);
  for (const char* h : kRelayStrip) r.header.Del(h);
  if (DropsAuthorization(r)) r.header.Del("Authorization");
  DropAuthToken(r);
  return nullptr;
}

void WSDirector(const http::Request& r, http::Header& h) {
  if (auto a = OnSiteAuthorization(r); !a.empty()) h.Add("Authorization", a);
}

std::optional<std::string> WebsocketBackendURL(std::string_view escaped_path) {
  auto rest = AfterKey(escaped_path);
  if (!rest) return std::nullopt;
  return "ws://" + std::string(kPlaceholderHost) + "/" + std::string(*rest);
}

bool HeaderContains(const http::Request& r, std::string_view name, std::string_view token) {
  return HeaderContains(r.header, name, token);
}

bool HeaderContains(const http::Header& h, std::string_view name, std::string_view token) {
  const auto* vs = h.Values(name);
  if (!vs || vs->empty()) return false;
  for (auto part : core::strings::Split(vs->front(), ","))
    if (core::strings::ToLower(core::strings::TrimSpace(part)) == token) return true;
  return false;
}

bool IsWebSocketRequest(const http::Request& r) {
  return HeaderContains(r, "Connection", "upgrade") && HeaderContains(r, "Upgrade", "websocket");
}

bool IsRTSPOverHTTP(const http::Header& h) {
  return !h.Get("x-sessioncookie").empty() || HeaderContains(h, "Content-Type", "application/x-rtsp-tunnelled");
}

bool IsRTSPOverHTTPRequest(const http::Request& r) { return IsRTSPOverHTTP(r.header); }

bool IsWebSocketFields(const http::FieldList& f) {
  return f.FirstHasToken("Connection", "upgrade") && f.FirstHasToken("Upgrade", "websocket");
}

bool IsRTSPOverHTTPFields(const http::FieldList& f) {
  const auto* cookie = f.First("X-Sessioncookie");
  return (cookie && !cookie->value.empty()) || f.FirstHasToken("Content-Type", "application/x-rtsp-tunnelled");
}

void ResponseRequestNotAuthenticated(http::ResponseWriter& w, const http::Request& r) {
  PlainReply(w, 401, core::Sprintf("User not authorized to have access to this url %s", r.url.host));
}

void ResponseProxyNotFound(http::ResponseWriter& w, std::string_view key) {
  PlainReply(w, 502, core::Sprintf("Proxy with key %s not found", key));
}

void ResponseForbiddenPath(http::ResponseWriter& w) { PlainReply(w, 403, "Forbidden"); }

void ResponseIncorrectAuthority(http::ResponseWriter& w, std::string_view authority) {
  PlainReply(w, 502, core::Sprintf("Incorrect authority %s", authority));
}

void ResponseInternalServerError(http::ResponseWriter& w, const core::Error& err) {
  PlainReply(w, 500, err ? err.Message() : std::string());
}

std::string RawResponse(int status, std::string_view body) {
  return core::Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n%s",
                       status, http::StatusText(status), body.size(), body);
}

void RTSPProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto taken = w.Hijack();
  if (!taken.ok()) {
    log_.WithError(taken.error()).Error("rtsp proxy: taking the client connection over failed");
    http::Error(w, "internal server error", 500);
    return;
  }
  std::shared_ptr<net::Conn> client(std::move(taken->conn));
  std::string buffered = std::move(taken->buffered);

  http::Request out;
  out.SetContext(r.Context());
  out.method = r.method;
  out.url = r.url;
  out.header = r.header;
  out.host = r.host;
  if (director_) {
    if (auto e = director_(out)) {
      log_.WithError(e).Debug("rtsp proxy: request not forwarded");
      (void)client->Close();
      return;
    }
  }
  if (auto cookie = out.header.Get("X-Sessioncookie"); !cookie.empty()) {
    out.header.Del("X-Sessioncookie");
    out.header.SetRaw("x-sessioncookie", {cookie});
  }
  // The head below is written by hand, so nothing the caller or director set may split it.
  if (auto e = http::CheckHeader(out.header); e || core::HasLineBreak(out.url.RequestURI())) {
    log_.WithError(e ? e : core::Errorf("line break in the request target")).Debug("rtsp proxy: request not forwarded");
    (void)client->Write(RawResponse(400, "bad request"));
    (void)client->Close();
    return;
  }
  auto dialed = dial_("tcp", out.url.host);
  if (!dialed.ok()) {
    // Why the stream could not be had is the tunnel's own affair: logged, never sent.
    log_.WithError(dialed.error()).Error("error from dialer");
    (void)client->Write(RawResponse(502, kDialFailed));
    (void)client->Close();
    return;
  }
  std::shared_ptr<net::Conn> target(std::move(*dialed));

  std::string head = out.method + " " + out.url.RequestURI() + " HTTP/1.1\r\n";
  for (const auto& [k, vs] : out.header.map())
    if (!vs.empty()) head += k + ": " + vs.front() + "\r\n";
  head += "\r\n";

  if (auto cs = mux::RelaySideOf(*client), ts = mux::RelaySideOf(*target); cs && ts) {
    auto s = mux::MakeRelayState<Splice>();
    s->client = std::move(client);
    s->target = std::move(target);
    s->client_side = std::move(cs);
    s->target_side = std::move(ts);
    s->log = log_;
    s->head = std::move(head) + buffered;
    // As when a task each way copied it, the server counts a leg it served as taken over until
    // the leg ends; a connection the loops serve is counted by theirs.
    if (!mux::AsyncSideOf(*s->client)) s->client->Keep(std::move(taken->hold));
    std::weak_ptr<Splice> weak = s;
    s->watch = WatchLeg(*this, log_, [weak] {
      if (auto s = weak.lock()) EndSplice(s, nullptr, "");
    });
    StartSplice(s);
    return;
  }
  // Connections neither the loops nor the reactor can drive are copied by a task each way.
  struct {
    core::Mutex mu;
    std::condition_variable cv;
    int done TC_GUARDED_BY(mu) = 0;
  } fin;
  auto finished = [&] {
    {
      core::MutexLock l(fin.mu);
      fin.done++;
    }
    fin.cv.notify_all();
  };
  auto watch = WatchLeg(*this, log_, [client, target] { CloseBoth(client, target); });
  auto write = [&watch](net::Conn& to, int side, std::string_view p) {
    watch->WriteBegun(side);
    core::Error e = to.Write(p);
    watch->WriteEnded(side);
    return e;
  };
  auto copy = [&](net::Conn& from, net::Conn& to, int side) -> core::Error {
    char buf[32 * 1024];
    for (;;) {
      auto n = from.Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) return nullptr;
      watch->Heard();
      if (auto e = write(to, side, std::string_view(buf, *n))) return e;
    }
  };
  std::jthread up([&] {
    core::Error e = write(*target, kToTarget, head);
    if (!e && !buffered.empty()) e = write(*target, kToTarget, buffered);
    if (!e) e = copy(*client, *target, kToTarget);
    if (e && !core::errors::Is(e, net::ErrClosed)) log_.WithError(e).Error("rtsp proxy: client to server copy");
    finished();
  });
  std::jthread down([&] {
    if (auto e = copy(*target, *client, kToClient); e && !core::errors::Is(e, net::ErrClosed))
      log_.WithError(e).Error("rtsp proxy: server to client copy");
    finished();
  });
  {
    core::MutexLock l(fin.mu);
    fin.cv.wait(l, [&]() TC_REQUIRES(fin.mu) { return fin.done > 0; });
  }
  watch->Stop();
  (void)client->Close();
  (void)target->Close();
}

}  // namespace local_tarvocloud::tarvorp::util
