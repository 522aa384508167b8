#include "local-tarvocloud/tarvorp/server/internal.h"

#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/conn_store.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/monitoring.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/util/proxy.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "local-tarvocloud/util/middleware/middleware.h"
#include "platform/core/strings.h"
#include "platform/http/engine.h"
#include "platform/http/middleware.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/pprof/pprof.h"

namespace local_tarvocloud::tarvorp::server {

namespace {

bool PeerAllowed(std::string_view remote, const std::vector<net::IPNet>& nets) {
  std::string_view host = remote;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  auto ip = net::ParseIP(host);
  if (!ip) return false;
  if (net::IsLoopback(*ip)) return true;
  for (const auto& n : nets)
    if (n.Contains(*ip)) return true;
  return false;
}

void JSONReply(http::Context& c, int code, const std::string& body) { c.JSONBytes(code, body); }

// The longest list of domains asked at once: what the server reads whole before a handler starts
// (ServerOptions::spill_limit).
constexpr int64_t kDomainListBodyLimit = int64_t{64} << 20;

class internalHandler {
 public:
  explicit internalHandler(InternalDeps d) : d_(std::move(d)) {}

  void DomainLocations(http::Context& c) {
    auto body = io::ReadAll(*c.Request().body);
    model::TVRDomainConnectionParam p;
    if (!body.ok() || body->empty() || json::Unmarshal(*body, p)) {
      c.AbortWithStatus(400);
      return;
    }
    std::vector<std::string> ids;
    if (p.DomainIDs)
      for (int64_t id : *p.DomainIDs) ids.push_back(std::to_string(id));
    // Under the request's context, which the server's close ends: a store that does not
    // answer holds no stop.
    auto found = d_.store->GetConnectionInfosByIDs(c.Request().Context(), ids, p.NeedSort);
    if (!found.ok()) {
      d_.log.WithError(found.error()).Error("getDomainConnsFromRedis");
      c.AbortWithStatus(500);
      return;
    }
    model::TVRDomainConnectionResponse out;
    out.DomainConnections = found->value_or(std::vector<model::DomainConnectionInfo>{});
    JSONReply(c, 200, json::Marshal(out));
  }

  void FullConnections(http::Context& c) {
    auto all = d_.store->GetAllConnectionInfos(c.Request().Context());
    if (!all.ok()) {
      d_.log.WithError(all.error()).Error("getDomainConnsFromRedis");
      c.String(500, all.error().Message());
      return;
    }
    model::FullConnectionResponse out;
    out.DomainConnections = all->value_or(std::vector<model::DomainConnectionInfo>{});
    out.OwnedIDs.emplace();
    for (const auto& conn : d_.conns->GetAllConns()) out.OwnedIDs->push_back(conn->domainInfo.DomainID);
    JSONReply(c, 200, json::Marshal(out));
  }

  void CloudClient(http::Context& c) {
    std::string key = c.Request().header.Get("X-Cloudclient-Connkey");
    auto conn = d_.conns->GetConn(key);
    if (!conn) {
      util::ResponseProxyNotFound(c.Writer(), key);
      return;
    }
    // The line is written where the reply ends, as the client got it: a reply the server pulls
    // from the installation as it comes (parked or not) goes on after the handler returned.
    auto logAtEnd = [log = d_.log, path = c.Request().url.path, key](http::StatusRecorder& rec) {
      rec.AtEnd([log, path, key, status = rec.Status()](int64_t size) {
        log.WithFields({{"path", path}, {"connKey", key}, {"status", status}, {"bytes", size}})
            .Debug("Served cloudclient request");
      });
    };
    // Records the status and passes every flush on.
    http::StatusRecorder w(c.Writer());
    // An installation slow to answer holds no thread of the pool: the reply resumes on a
    // recorder of its own.
    w.PassParking([&logAtEnd]() -> http::StatusRecorder::Around {
      return [logAtEnd](http::ResponseWriter& w, const std::function<void(http::ResponseWriter&)>& reply) {
        http::StatusRecorder rec(w);
        rec.CountPulled();
        reply(rec);
        logAtEnd(rec);
      };
    });
    w.CountPulled();
    if (ServeProxyParked(conn->ccProxy, w, c.Request())) return;
    conn->ccProxy->ServeHTTP(w, c.Request());
    logAtEnd(w);
  }

  void NoRoute(http::Context& c) {
    http::Request& r = c.Request();
    std::string key = GetConnKeyFromRequest(r);
    auto conn = d_.conns->GetConn(key);
    if (!conn) {
      util::ResponseProxyNotFound(c.Writer(), key);
      return;
    }
    const std::string domain = conn->domainInfo.DomainID;
    auto creds = d_.memorizer->Memoize(domain, [&]() -> local_tarvocloud::util::memoize::Outcome {
      auto r = d_.backend->SendTokenizeDomainRequest(domain);
      if (!r.ok()) return {{}, r.error()};
      return {std::make_any<DomainResponse>(std::move(*r)), nullptr};
    });
    if (creds.err) {
      util::ResponseInternalServerError(c.Writer(), creds.err);
      return;
    }
    const auto* d = std::any_cast<DomainResponse>(&creds.value);
    AuthResult a;
    if (d) {
      a.TVNLogin = d->Login;
      a.TVNPassword = d->Password;
      if (!d->Domains.empty()) a.TVNToken = d->Domains.front().Token;
    }
    a.InjectIntoRequest(r);
    conn->Log.With("path", r.url.path).Debug("Serve simple internal request");
    // An installation slow to answer holds no thread of the pool.
    if (ServeProxyParked(conn->reverseProxy, c.Writer(), r)) return;
    conn->reverseProxy->ServeHTTP(c.Writer(), r);
  }

  InternalDeps d_;
};

}  // namespace

core::Result<std::vector<net::IPNet>> ParseAllowedNets(std::string_view text) { return net::ParseCIDRList(text); }

std::shared_ptr<http::Handler> NewInternalHandler(InternalDeps deps) {
  auto h = std::make_shared<internalHandler>(std::move(deps));
  const InternalDeps& d = h->d_;
  auto e = std::make_shared<http::Engine>();
  // The TCP peer decides; forwarding headers can be written by anybody.
  e->Use([h](http::Context& c) {
    if (!PeerAllowed(c.Request().remote_addr, h->d_.allowedNets)) c.AbortWithStatus(403);
  });
  auto profiler = pprof::Handler("/debug/pprof/");
  e->Any("/debug/pprof/*name", {[profiler](http::Context& c) { profiler->ServeHTTP(c.Writer(), c.Request()); }});
  // The list is read whole; a body the server would not read whole first (past its spill limit)
  // is refused from its head, not read on a pool thread as it comes.
  e->GET("/tvr/api/v1/tvrDomainConnections",
         {http::BodyLimit(kDomainListBodyLimit), [h](http::Context& c) { h->DomainLocations(c); }});
  e->GET("/tvr/api/v1/stopMonitoring", {[h](http::Context& c) {
           h->d_.monitoring->Stop();
           c.Writer().WriteHeader(200);
         }});
  e->GET("/tvr/api/v1/startMonitoring", {[h](http::Context& c) {
           h->d_.monitoring->RunMonitoring();
           c.Writer().WriteHeader(200);
         }});
  e->GET("/tvr/api/v1/fullConnectionsInfo", {[h](http::Context& c) { h->FullConnections(c); }});
  e->GET("/tvc/v1/heartbeat/tvrserver", {handler::shared::NewHeartbeatHandler(d.dockerID)});
  auto metrics = ::metrics::Handler(d.registry->promRegistry());
  e->GET("/tvc/v1/metrics", {[metrics](http::Context& c) { metrics->ServeHTTP(c.Writer(), c.Request()); }});
  e->Any("/api/v1/cc/*action", {[h](http::Context& c) { h->CloudClient(c); }});
  e->NoRoute({[h](http::Context& c) { h->NoRoute(c); }});
  return http::Chain(
      e, {local_tarvocloud::util::middleware::LoggerWithWriter(d.log.With("logTag", "tvrInternal"), d.registry,
                                                               {"/tvc/v1/heartbeat/tvrserver", "/tvc/v1/metrics"}),
          local_tarvocloud::util::middleware::RecoveryWithWriter(d.log)});
}

}  // namespace local_tarvocloud::tarvorp::server
