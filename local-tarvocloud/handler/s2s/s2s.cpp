#include "local-tarvocloud/handler/s2s/s2s.h"

#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/metrics/metrics.h"

namespace local_tarvocloud::handler::s2s {

void AddRoutes(http::RouterGroup& tvc, http::RouterGroup& api_v1, model::Services& services, util::config::Config& cfg,
               std::shared_ptr<util::metrics::BackendRegistry> registry) {
  const rest::Middleware mw = rest::NewMiddleware(services, cfg);
  tvc.Use(mw.InternalOnly);
  tvc.GET("/heartbeat/backend", {shared::NewHeartbeatHandler(cfg.App().HostName)});
  std::shared_ptr<http::Handler> exposition = registry->Handler();
  tvc.GET("/metrics", {[exposition](http::Context& c) { exposition->ServeHTTP(c.Writer(), c.Request()); }});
  http::RouterGroup tvr = tvc.Group("/tvr");
  rest::addS2SDomainRoutes(tvr, mw, services, cfg);
  rest::addS2SVsaasRoutes(tvc, mw, services, cfg);
  rest::addS2SFaceRoutes(tvc, mw, services, cfg);
  rest::addS2SFileRoutes(tvc, mw, services, cfg);
  rest::addUploaderAuthRoute(api_v1, mw, services, cfg);
}

}  // namespace local_tarvocloud::handler::s2s
