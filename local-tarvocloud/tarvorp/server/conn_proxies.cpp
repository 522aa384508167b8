// The proxies every registered agent connection carries, and the connection check fed by
// the failures of its plain HTTP proxy.
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "platform/core/mutex.h"
#include "platform/http/middleware.h"
#include "platform/http2/http2.h"

namespace local_tarvocloud::tarvorp::server {

namespace {

constexpr size_t kProxyErrQueue = 10;

void Discard(std::string_view) {}

// A Basic challenge of the installation never reaches the client; CORS is the cloud's.
void StripAnswer(http::Response& r) {
  if (r.status_code == 401) {
    const auto* vs = r.header.Values("WWW-Authenticate");
    if (!vs || vs->empty() || vs->front().rfind("Digest ", 0) != 0) r.header.Del("WWW-Authenticate");
  }
  r.header.Del("Access-Control-Allow-Origin");
  r.header.Del("Access-Control-Allow-Credentials");
}

}  // namespace

core::Error HTTPProxyModifyResponse(http::Response& r) {
  StripAnswer(r);
  return nullptr;
}

void ConnService::InitProxies(const std::shared_ptr<Conn>& c) {
  std::weak_ptr<Conn> weak = c;
  http::ConnTransport* tr = c->proxyTr.get();
  auto round_trip = [tr](http::Request& r) { return tr->RoundTrip(r); };
  // The same with no thread waiting on the site; an exchange under way holds the transport's state.
  auto round_trip_async = [tr](std::shared_ptr<http::Request> r, http::ReverseProxy::Done done) {
    tr->RoundTripAsync(std::move(r), std::move(done));
  };

  auto nbl = std::make_shared<http::ReverseProxy>();
  nbl->Director = util::NBLDirector;
  http2::Transport* h2 = c->nblTr.get();
  nbl->FlushInterval = core::Duration(-1);
  {
    // The request as it went to the agent, its authorization left out: the dump is the
    // line's only field, on the tunnel's own logger.
    auto log = serverLog_;
    nbl->Transport = [h2, log](http::Request& out) {
      auto r = h2->RoundTrip(out);
      if (!r.ok()) log.With("dump", http::DumpRequestMasked(out)).Error("failed proxying RezezoVI request");
      return r;
    };
    // The same, with no thread waiting for the installation's answer.
    nbl->AsyncTransport = [h2, log](std::shared_ptr<http::Request> out, http::ReverseProxy::Done done) {
      h2->RoundTripAsync(*out, [out, log, done = std::move(done)](core::Result<std::unique_ptr<http::Response>> r) {
        if (!r.ok()) log.With("dump", http::DumpRequestMasked(*out)).Error("failed proxying RezezoVI request");
        done(std::move(r));
      });
    };
    nbl->ErrorHandler = [](http::ResponseWriter& w, http::Request&, const core::Error&) { w.WriteHeader(502); };
    // The proxy's own lines go to the tunnel's log at info level, without the connection's fields.
    nbl->ErrorLog = [log = serverLog_](std::string_view line) { log.Info(line); };
  }
  c->nblProxy = nbl;

  auto plain = std::make_shared<http::ReverseProxy>();
  plain->Director = util::HTTPDirector;
  plain->Transport = round_trip;
  plain->AsyncTransport = round_trip_async;
  plain->ErrorLog = Discard;
  bool check = cfg_.connCheck;
  // A backlog of exchanges waits for a stream of this agent already: the caller may come
  // again later, and the agent is not the worse for it.
  plain->ErrorHandler = [this, weak, check](http::ResponseWriter& w, http::Request&, const core::Error& err) {
    if (core::errors::Is(err, lib::mux::ErrOpenQueueFull)) return w.WriteHeader(503);
    if (check)
      if (auto c = weak.lock()) SendErrConnToHandler(c);
    w.WriteHeader(502);
  };
  if (check) {
    plain->ModifyResponse = [this, weak](http::Response& r) -> core::Error {
      StripAnswer(r);
      if (r.status_code >= 500 && r.status_code <= 511)
        if (auto c = weak.lock()) SendErrConnToHandler(c);
      return nullptr;
    };
  } else {
    plain->ModifyResponse = HTTPProxyModifyResponse;
  }
  c->reverseProxy = plain;

  auto cc = std::make_shared<http::ReverseProxy>();
  cc->Director = util::CCDirector;
  cc->Transport = round_trip;
  cc->AsyncTransport = round_trip_async;
  cc->FlushInterval = core::Duration(-1);
  cc->ErrorLog = Discard;
  c->ccProxy = cc;

  auto wsp = std::make_shared<lib::websocketproxy::WebsocketProxy>();
  wsp->Director = util::WSDirector;
  wsp->Backend = [](const http::Request& r) { return util::WebsocketBackendURL(r.url.EscapedPath()); };
  wsp->Logger = c->Log;
  wsp->Dialer = [weak](const std::string& rawurl, const http::Header& h,
                       ws::HandshakeReply* reply) -> core::Result<std::unique_ptr<ws::Conn>> {
    auto c = weak.lock();
    if (!c) return lib::mux::ErrSessionShutdown;
    auto u = TC_TRY(url::Parse(rawurl));
    auto st = TC_TRY(c->session->OpenStream());
    return ws::Client(std::unique_ptr<net::Conn>(std::move(st)), u, h, reply);
  };
  c->wsReverseProxy = wsp;

  c->rtspProxy = std::make_shared<util::RTSPProxy>(
      [weak](std::string_view, std::string_view) -> core::Result<std::unique_ptr<net::Conn>> {
        auto c = weak.lock();
        if (!c) return lib::mux::ErrSessionShutdown;
        auto st = c->session->OpenStream();
        if (!st.ok()) return st.error();
        return std::unique_ptr<net::Conn>(std::move(*st));
      },
      c->Log, util::RTSPDirector);
  // A leg is a relayed exchange like any other: the same idle limit.
  c->rtspProxy->IdleLimit = cfg_.relayIdle;
}

void ConnService::SendErrConnToHandler(const std::shared_ptr<Conn>& c) {
  {
    core::MutexLock l(check_mu_);
    if (proxyErrChan_.size() < kProxyErrQueue) {
      proxyErrChan_.push_back(c);
      check_cv_.notify_one();
      return;
    }
  }
  log_.With("connKey", c->Key).Warn("can`t send proxy error conn to handler");
}

void ConnService::RunConnProxyErrHandler() {
  if (!cfg_.connCheck) {
    log_.Debug("tvr server conn checker skipped");
    return;
  }
  core::MutexLock l(check_mu_);
  if (checker_.joinable()) return;
  log_.Debug("tvr server conn checker started");
  checker_ = core::Spawn("tvr-conn-check", [this](std::stop_token) {
    for (;;) {
      std::shared_ptr<Conn> c;
      {
        core::MutexLock l(check_mu_);
        check_cv_.wait(l, [&]() TC_REQUIRES(check_mu_) { return checkStop_ || !proxyErrChan_.empty(); });
        if (checkStop_) return;
        c = std::move(proxyErrChan_.front());
        proxyErrChan_.pop_front();
      }
      CheckProxyErr(c);
    }
  });
}

void ConnService::CheckProxyErr(const std::shared_ptr<Conn>& c) {
  const std::string& domain = c->domainInfo.DomainID;
  if (auto it = lastDomainConnProxyErrMap_.find(domain);
      it != lastDomainConnProxyErrMap_.end() && it->second == c->Key) {
    registry_->CountConnProxyHTTPErrorReply(c->Key);
    return;
  }
  registry_->CountConnProxyHTTPError(c->Key);
  // Under the connection's context, as its renewals: the checker's end at the stop waits for no
  // store that does not answer.
  if (auto e = store_->MarkConnInfoAsError(c->addCtx_, c->Stored())) {
    log_.WithError(e).With("connKey", c->Key).Error("failed mark conn as error");
    return;
  }
  lastDomainConnProxyErrMap_[domain] = c->Key;
}

}  // namespace local_tarvocloud::tarvorp::server
