#include "local-tarvocloud/tarvorp/server/public.h"

#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/speedt/speedt.h"
#include "local-tarvocloud/tarvorp/util/proxy.h"
#include "local-tarvocloud/util/middleware/middleware.h"
#include "platform/core/mutex.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/http/canonical.h"
#include "platform/http/engine.h"
#include "platform/http/middleware.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/url/url.h"

namespace local_tarvocloud::tarvorp::server {

namespace {

// Without ".xml" and ".swf": the installation answers API calls and plug-ins under those,
// so they pass with a token like any other path.
constexpr std::string_view kStaticSuffixes[] = {".js", ".css", ".svg", ".png", ".ico", ".htc", ".cur", ".woff", ".ttf"};
constexpr core::Duration kUserDomainsLifetime = 60 * core::Second;

// Only a plain read of a file passes on its suffix: anything that takes the connection
// over (a websocket, an RTSP-over-HTTP leg, any other upgrade) or sends a body would carry
// whatever follows to the installation without a token.
bool IsPlainFetch(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  // A body, announced by its length or by any transfer coding, chunked or not.
  if (r.content_length != 0 || !r.transfer_encoding.empty() || r.header.Has("Transfer-Encoding")) return false;
  if (r.header.Has("Upgrade") || util::IsWebSocketRequest(r) || util::IsRTSPOverHTTPRequest(r)) return false;
  return true;
}

// The bodies the relay hands to the site as they come rather than read whole first: an RTSP
// leg's POST is a stream of commands that never ends, the bytes after an upgrade's head are the
// taken-over connection's, and a client asking to continue is told to only once the relay has
// decided on its request, so one refused (no installation, no token) is answered before it sends
// its body. Every other plain body is read whole before the handler (in memory, or in the
// server's file within its spill limit), so that its exchange waits for the installation's
// answer parked, holding no thread; a body that comes as it is sent (one asking to continue, one
// past the spill limit) is relayed as it comes by the parked exchange's loop, holding none either.
bool GoesOnAsItComes(const http::Request& r) {
  return util::IsRTSPOverHTTPRequest(r) || r.header.Has("Upgrade") || r.header.Has("Expect");
}

class backendAuthChecker : public PublicAuthChecker {
 public:
  backendAuthChecker(std::shared_ptr<BackendClient> backend, logging::Logger log, core::Clock& clock)
      : backend_(std::move(backend)), log_(std::move(log)), clock_(clock) {}

  AuthResult CheckRequestAuth(const http::Request& r, std::string_view domainID) override {
    return *Check(r, domainID, true);
  }
  std::optional<AuthResult> CheckRequestAuthNow(const http::Request& r, std::string_view domainID) override {
    return Check(r, domainID, false);
  }

 private:
  // may_call: the cloud may be asked (a user's token, an uncached list); without, such a
  // request is nullopt, for a caller that may block to ask again.
  std::optional<AuthResult> Check(const http::Request& r, std::string_view domainID, bool may_call) {
    std::string scratch;
    if (IsStaticResource(http::CanonicalPath(r.url.EscapedPathView(scratch))) && IsPlainFetch(r))
      return AuthResult{.OK = true};
    std::string from_query;
    std::string_view token = AuthTokenView(r, from_query);
    auto claims = backend_->IsAccessTokenValid(token);
    if (!claims.ok()) {
      log_.WithError(claims.error()).Error("Fail parse jwt token");
      return AuthResult{};
    }
    if (claims->Type == "device") {
      AuthResult res;
      res.OK = std::to_string(claims->DomainID) == domainID;
      // A device of a user speaks for that user only while the cloud says the account may
      // act: a blocked account's devices are refused at once.
      if (res.OK && claims->UserID != 0) {
        if (!may_call) return std::nullopt;
        res.OK = StillActive(claims->UserID, std::string(token));
      }
      res.TVCClaims = std::move(*claims);
      return res;
    }
    if (claims->Type == "accessToken") {
      auto res = HasAccessToDomain(claims->UserID, std::string(token), domainID, may_call);
      if (res) res->TVCClaims = std::move(*claims);
      return res;
    }
    return AuthResult{};
  }

  // Asks the cloud whether the token still speaks for its user; a refusal also drops what
  // is kept of that user, so nothing of a blocked account outlives the answer.
  bool StillActive(int64_t userID, const std::string& token) {
    if (core::Error err = backend_->CheckTokenActive(token)) {
      log_.WithError(err).Error("token refused by the cloud");
      Drop(std::to_string(userID));
      return false;
    }
    return true;
  }

  struct Entry {
    DomainResponse domains;
    core::Time until;
  };

  std::optional<AuthResult> HasAccessToDomain(int64_t userID, const std::string& token, std::string_view domainID,
                                              bool may_call) {
    std::string key = std::to_string(userID);
    auto cached = Get(key);
    if (!may_call) return std::nullopt;
    // The list is kept to spare the cloud its domain tokens; whether the user may still act
    // is asked on every hit, so blocking the account (or ending its session) takes effect
    // at once instead of when the list expires.
    if (cached && !StillActive(userID, token)) return AuthResult{};
    if (!cached) {
      auto fetched = backend_->SendUserDomainsRequest(token);
      if (!fetched.ok()) {
        log_.WithError(fetched.error()).Error("Fail SendUserDomainsRequest");
        return AuthResult{};
      }
      Put(key, *fetched);
      cached = std::move(*fetched);
    }
    for (const auto& d : cached->Domains) {
      if (std::to_string(d.ID) != domainID) continue;
      AuthResult res;
      res.OK = !(d.Token.empty() && cached->Password.empty());
      res.TVNLogin = cached->Login;
      res.TVNPassword = cached->Password;
      res.TVNToken = d.Token;
      return res;
    }
    return AuthResult{};
  }

  std::optional<DomainResponse> Get(const std::string& key) {
    core::MutexLock l(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end() || !clock_.Now().Before(it->second.until)) return std::nullopt;
    return it->second.domains;
  }
  void Drop(const std::string& key) {
    core::MutexLock l(mu_);
    cache_.erase(key);
  }
  void Put(const std::string& key, DomainResponse d) {
    core::MutexLock l(mu_);
    core::Time now = clock_.Now();
    // Expired entries go once a lifetime has passed since the last sweep.
    if (!now.Before(nextSweep_)) {
      std::erase_if(cache_, [&](const auto& kv) { return !now.Before(kv.second.until); });
      nextSweep_ = now.Add(kUserDomainsLifetime);
    }
    cache_[key] = Entry{std::move(d), now.Add(kUserDomainsLifetime)};
  }

  std::shared_ptr<BackendClient> backend_;
  logging::Logger log_;
  core::Clock& clock_;
  core::Mutex mu_;
  std::map<std::string, Entry> cache_ TC_GUARDED_BY(mu_);
  core::Time nextSweep_ TC_GUARDED_BY(mu_);
};

}  // namespace

void AuthResult::InjectIntoRequest(http::Request& r) const {
  r.SetContext(util::WithOnSiteValues(r.Context(), TVNLogin, TVNPassword, TVNToken));
}

std::shared_ptr<PublicAuthChecker> NewAuthChecker(std::shared_ptr<BackendClient> backend, logging::Logger log,
                                                  core::Clock* clock) {
  return std::make_shared<backendAuthChecker>(std::move(backend), std::move(log), clock ? *clock : core::SystemClock());
}

std::string GetConnKeyFromRequest(const http::Request& r) {
  if (auto h = r.header.Get("X-Cloud-Connkey"); !h.empty()) return h;
  // Read where the director cuts the path, so an escaped "/" in the key cannot shift what follows it.
  std::string scratch;
  std::string_view p = r.url.EscapedPathView(scratch);
  // The third piece between slashes.
  for (int i = 0; i < 2; i++) {
    size_t slash = p.find('/');
    if (slash == std::string_view::npos) return std::string();
    p.remove_prefix(slash + 1);
  }
  p = p.substr(0, p.find('/'));
  auto key = url::PathUnescape(p);
  return key.ok() ? *key : std::string(p);
}

std::string_view AuthTokenView(const http::Request& r, std::string& from_query) {
  // Only a query needs decoding into room of its own; a header's token is read where it lies.
  if (!r.url.raw_query.empty()) {
    from_query = r.url.Query().Get("authToken");
    if (!from_query.empty()) return from_query;
  }
  auto first = [&](std::string_view key) -> std::string_view {
    const auto* v = r.header.Values(key);
    return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
  };
  std::string_view h = first("X-Cloud-Auth");
  if (h.empty()) h = first("Authorization");
  if (h.starts_with("Bearer ")) h.remove_prefix(7);
  return h;
}

std::string GetAuthTokenFromRequest(const http::Request& r) {
  std::string from_query;
  return std::string(AuthTokenView(r, from_query));
}

bool ServeProxyParked(const std::shared_ptr<http::ReverseProxy>& proxy, http::ResponseWriter& w, http::Request& r,
                      std::function<void(int status)> after) {
  if (!proxy->AsyncTransport) return false;
  // An HTTP/1 body the server has whole, in memory or in its file, goes on with the call and
  // waits on no peer; one still coming (asking to continue, or past the spill limit) is read by
  // the call's loop as the client sends it (a client asking to continue is told to now). A
  // taken-over connection's bytes stay the blocking relay's. An HTTP/2 stream's body, whole or
  // still coming, is its server's reader, which the call's loop pulls as DATA comes, the
  // stream's windows opening as it takes them and the server's floor watching the wait.
  std::optional<bool> streamed;
  if (r.proto_major < 2)
    streamed = HTTP1BodyParks(r);
  else if (r.content_length == 0 || (r.body && r.body->Wakes()))
    streamed = r.content_length != 0;
  if (!streamed) return false;
  auto resume = w.Park();
  if (!resume) return false;
  // What the error handler and the reply's rules see of the request once the handler returned.
  auto head = http::ReverseProxy::HeadOf(r);
  auto relay = [proxy, head, resume, after = std::move(after)](core::Result<std::unique_ptr<http::Response>> resp) {
    auto got = std::make_shared<core::Result<std::unique_ptr<http::Response>>>(std::move(resp));
    resume([proxy, head, got, after](http::ResponseWriter& w) {
      http::StatusRecorder rec(w);
      proxy->ServeReply(rec, *head, std::move(*got));
      if (after) after(rec.Status());
    });
  };
  if (!proxy->ServeAsync(r, relay, *streamed)) relay(core::errors::New("no transport"));
  return true;
}

std::optional<bool> HTTP1BodyParks(http::Request& r) {
  if (r.content_length == 0 || http::BodyWhole(r)) return false;
  if (r.header.Has("Upgrade") || !http::BodyStreams(r)) return std::nullopt;
  return true;
}

bool IsStaticResource(std::string_view path) {
  // Compared in place: every relayed request asks.
  for (std::string_view s : kStaticSuffixes)
    if (path.ends_with(s)) return true;
  return false;
}

PublicRelay::PublicRelay(ConnService& conns, logging::Logger log, std::shared_ptr<Registry> registry,
                         std::shared_ptr<PublicAuthChecker> checker, std::shared_ptr<AuditSender> audit)
    : conns_(conns),
      log_(std::move(log)),
      registry_(std::move(registry)),
      checker_(std::move(checker)),
      audit_(std::move(audit)) {}

std::optional<PublicDecision> PublicRelay::Decide(http::ResponseWriter& w, http::Request& r, bool* would_block) {
  // Every decision below and the directors take the path in the one form the routers
  // clean it to, escapes kept: the bytes decided on are the bytes the agent receives.
  {
    std::string scratch;
    std::string canonical = http::CanonicalPath(r.url.EscapedPathView(scratch));
    auto decoded = url::PathUnescape(canonical);
    if (!decoded.ok()) {
      http::Error(w, "invalid escape in the request path", 400);
      return std::nullopt;
    }
    r.url.path = std::move(*decoded);
    r.url.raw_path = std::move(canonical);
  }
  std::string key = GetConnKeyFromRequest(r);
  auto conn = conns_.GetConn(key);
  if (!conn) {
    util::ResponseProxyNotFound(w, key);
    return std::nullopt;
  }
  AuthResult auth;
  if (would_block) {
    auto now = checker_->CheckRequestAuthNow(r, conn->domainInfo.DomainID);
    if (!now) {
      *would_block = true;
      return std::nullopt;
    }
    auth = std::move(*now);
  } else {
    auth = checker_->CheckRequestAuth(r, conn->domainInfo.DomainID);
  }
  if (!auth.OK) {
    util::ResponseRequestNotAuthenticated(w, r);
    return std::nullopt;
  }
  // The agent's own routes (its domain token among them) are not the installation's.
  std::string scratch;
  if (util::IsAgentControlPath(util::ReplacePath(r.url.EscapedPathView(scratch)))) {
    conn->Log.With("path", r.url.path).Warn("relay refused an agent control path");
    util::ResponseForbiddenPath(w);
    return std::nullopt;
  }
  auth.InjectIntoRequest(r);
  return PublicDecision{.conn = std::move(conn), .auth = std::move(auth), .path = r.url.path};
}

bool PublicRelay::Audits(const PublicDecision& d) {
  std::string p = d.path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  return core::strings::HasSuffix(core::strings::ToLower(p), "webclient");
}

namespace {

void SendAudit(AuditSender& audit, const PublicDecision& d) {
  if (!PublicRelay::Audits(d)) return;
  model::AuditMessageParams m;
  if (d.auth.TVCClaims) {
    m.UserID = d.auth.TVCClaims->UserID;
    m.Email = d.auth.TVCClaims->UserName;
  }
  auto id = core::strconv::ParseInt(d.conn->domainInfo.DomainID, 10, 64);
  m.DomainID = id.ok() ? *id : 0;
  (void)audit.SendMessage(m);
}

}  // namespace

void PublicRelay::Audited(const PublicDecision& d) { SendAudit(*audit_, d); }

void PublicRelay::Serve(http::ResponseWriter& w, http::Request& r) {
  auto d = Decide(w, r);
  if (!d) return;
  registry_->StartServingPublicRequest();
  // Counted until the reply ended, here or, for a parked one, where it resumes.
  struct Finish {
    explicit Finish(std::shared_ptr<Registry> r) : m(std::move(r)) {}
    Finish(Finish&&) noexcept = default;
    ~Finish() {
      if (m) m->FinishServingPublicRequest();
    }
    std::shared_ptr<Registry> m;
  } finish{registry_};
  auto& conn = d->conn;
  auto l = conn->Log.With("path", d->path);
  if (util::IsWebSocketRequest(r)) {
    l.Debug("Serve websocket request");
    // Nothing past the key names no endpoint of the installation.
    if (!util::WebsocketBackendURL(r.url.EscapedPath())) {
      w.WriteHeader(400);
      return;
    }
    conn->wsReverseProxy->ServeHTTP(w, r);
    return;
  }
  if (util::IsRTSPOverHTTPRequest(r)) {
    l.Debug("Serve RTSP over HTTP request");
    conn->rtspProxy->ServeHTTP(w, r);
    return;
  }
  l.Debug("Serve simple request");
  // An installation that is slow to answer (or never does) holds no thread of the pool: the
  // count and the audit go with the parked reply.
  struct Parked {
    Finish finish;
    PublicDecision d;
  };
  auto proxy = conn->reverseProxy;
  auto parked = std::make_shared<Parked>(Parked{Finish(std::move(finish.m)), std::move(*d)});
  if (ServeProxyParked(proxy, w, r, [parked, audit = audit_](int) { SendAudit(*audit, parked->d); })) return;
  finish.m = std::move(parked->finish.m);
  proxy->ServeHTTP(w, r);
  Audited(parked->d);
}

std::shared_ptr<http::Handler> NewPublicHandler(ConnService& conns, logging::Logger log,
                                                std::shared_ptr<Registry> registry,
                                                std::shared_ptr<PublicAuthChecker> checker,
                                                std::shared_ptr<AuditSender> audit) {
  auto h = std::make_shared<PublicRelay>(conns, log, registry, std::move(checker), std::move(audit));
  auto e = std::make_shared<http::Engine>();
  e->GET("/api/v1/about", {[](http::Context& c) { c.String(200, "OK!!!"); }});
  auto download = speedt::GetHandlerFunc([log](core::Duration d, uint64_t size, const std::string& speed) {
    log.WithFields({{"duration", d.String()}, {"size", static_cast<int64_t>(size)}, {"speed", speed}})
        .Debug("download served");
  });
  e->Any("/debug/download", {[download](http::Context& c) { download(c.Writer(), c.Request()); }});
  e->NoRoute({[h](http::Context& c) { h->Serve(c.Writer(), c.Request()); }});
  return http::StreamingBodies(http::Chain(e, {local_tarvocloud::util::middleware::LoggerWithWriter(log, registry),
                                               local_tarvocloud::util::middleware::RecoveryWithWriter(log)}),
                               GoesOnAsItComes);
}

}  // namespace local_tarvocloud::tarvorp::server
