#include "local-tarvocloud/tarvorp/server/grpc.h"

#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/util/proxy.h"
#include "local-tarvocloud/util/general.h"
#include "platform/http/canonical.h"
#include "platform/http/middleware.h"

namespace local_tarvocloud::tarvorp::server {

namespace {

class grpcProxyHandler : public http::Handler {
 public:
  grpcProxyHandler(ConnService& conns, std::string name, logging::Logger log, std::shared_ptr<Registry> registry,
                   std::shared_ptr<PublicAuthChecker> checker)
      : conns_(conns),
        name_(std::move(name)),
        log_(std::move(log)),
        registry_(std::move(registry)),
        checker_(std::move(checker)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    core::Time start = core::Now();
    std::string id = r.header.Get("X-Request-Id");
    if (id.empty()) id = local_tarvocloud::util::RandomID();
    r.header.Set("X-Request-Id", id);
    auto l = log_.WithFields({{"xRequestId", id}, {"path", r.url.path}});
    l.With("dump", http::DumpRequestMasked(r)).Debug("received grpc request for proxy");
    std::string authority = r.header.Get("X-Cloud-Authority");
    if (authority != name_) {
      l.Error("response incorrect authority");
      util::ResponseIncorrectAuthority(w, authority);
      return;
    }
    std::string key = GetConnKeyFromRequest(r);
    auto conn = conns_.GetConn(key);
    if (!conn) {
      l.With("connKey", key).Error("proxy with key not found");
      util::ResponseProxyNotFound(w, key);
      return;
    }
    l = conn->Log.WithFields({{"xRequestId", id}, {"path", r.url.path}});
    auto auth = checker_->CheckRequestAuth(r, conn->domainInfo.DomainID);
    if (!auth.OK) {
      l.Error("user not authorized to have access to url");
      util::ResponseRequestNotAuthenticated(w, r);
      return;
    }
    // The agent's own routes are not the installation's. The path goes on in the form
    // decided on, escapes and all.
    std::string canonical = http::CanonicalPath(r.url.EscapedPath());
    auto decoded = url::PathUnescape(canonical);
    if (!decoded.ok() || util::IsAgentControlPath(canonical)) {
      l.Warn("grpc proxy refused an agent control path");
      util::ResponseForbiddenPath(w);
      return;
    }
    r.url.path = std::move(*decoded);
    r.url.raw_path = std::move(canonical);
    auth.InjectIntoRequest(r);
    registry_->StartServingPublicRequest();
    struct Finish {
      Registry& m;
      ~Finish() { m.FinishServingPublicRequest(); }
    } finish{*registry_};
    http::StatusRecorder rec(w);
    conn->nblProxy->ServeHTTP(rec, r);
    l.WithFields({{"status", rec.Status()}, {"duration", core::Now().Sub(start).String()}, {"size", rec.Size()}})
        .Debug("Served nbl proxy request");
  }

 private:
  ConnService& conns_;
  std::string name_;
  logging::Logger log_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<PublicAuthChecker> checker_;
};

}  // namespace

std::shared_ptr<http::Handler> NewGRPCProxyHandler(ConnService& conns, std::string serverName, logging::Logger log,
                                                   std::shared_ptr<Registry> registry,
                                                   std::shared_ptr<PublicAuthChecker> checker) {
  return std::make_shared<grpcProxyHandler>(conns, std::move(serverName), std::move(log), std::move(registry),
                                            std::move(checker));
}

core::Result<std::unique_ptr<net::Listener>> ListenGRPC(const std::string& address) {
  return net::Listen(address, 3 * core::Minute);
}

}  // namespace local_tarvocloud::tarvorp::server
