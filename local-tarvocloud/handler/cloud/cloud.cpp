#include "local-tarvocloud/handler/cloud/cloud.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "local-tarvocloud/handler/rest/middleware.h"
#include "local-tarvocloud/handler/rest/rest.h"
#include "local-tarvocloud/handler/s2s/s2s.h"
#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/handler/trusted/trusted.h"
#include "local-tarvocloud/handler/tvn/tvn.h"
#include "local-tarvocloud/handler/uploader/rest/rest.h"
#include "local-tarvocloud/handler/uploader/tvn/tvn.h"
#include "local-tarvocloud/handler/v3/v3.h"
#include "local-tarvocloud/service/init/init.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "local-tarvocloud/util/middleware/middleware.h"
#include "platform/core/fmt.h"
#include "platform/http/middleware.h"
#include "platform/log/log.h"
#include "platform/pprof/pprof.h"

namespace local_tarvocloud::handler::cloud {

namespace {

constexpr const char* kAllMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

// The profiles answer whatever the method; the profiler serves them on GET.
void addProfilingRoutes(http::Engine& engine, const std::vector<net::IPNet>& internal) {
  std::shared_ptr<http::Handler> profiles = pprof::Handler("/debug/pprof/");
  http::HandlerFn serve =
      httpHandlerToEngineHandlerFunc(http::MakeHandler([profiles](http::ResponseWriter& w, http::Request& r) {
        r.method = "GET";
        profiles->ServeHTTP(w, r);
      }));
  http::HandlerFn guard = rest::InternalNetworkOnly(internal);
  for (const char* path :
       {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile", "/debug/pprof/symbol",
        "/debug/pprof/goroutine", "/debug/pprof/heap", "/debug/pprof/threadcreate", "/debug/pprof/block"})
    for (const char* m : kAllMethods) engine.Handle(m, path, {guard, serve});
}

}  // namespace

http::HandlerFn httpToEngineHandlerFunc(http::HandlerFunc f) {
  return [f = std::move(f)](http::Context& c) { f(c.Writer(), c.Request()); };
}

http::HandlerFn httpHandlerToEngineHandlerFunc(std::shared_ptr<http::Handler> h) {
  return [h = std::move(h)](http::Context& c) { h->ServeHTTP(c.Writer(), c.Request()); };
}

Mounted MountAPI(model::Services& services, util::config::Config& cfg, const util::LogMap& logs,
                 std::shared_ptr<util::metrics::BackendRegistry> registry) {
  auto engine = std::make_shared<http::Engine>();
  logging::Logger request_log = logs.EngineLogger() ? *logs.EngineLogger() : util::StdoutLogger();
  logging::Logger recovery_log = logs.EngineRecovery() ? *logs.EngineRecovery() : util::StdoutLogger();
  engine->Use(shared::TransactionChecker);
  // No route reads more than the largest raw upload or decoded body; the routes set their own
  // caps and refuse a declared length themselves, in their own words.
  const int64_t raw_cap = cfg.App().MaxUploadBodySize > 0 ? cfg.App().MaxUploadBodySize : int64_t{64} << 20;
  engine->Use(http::BodyLimit(std::max(raw_cap, int64_t{16} << 20), false));

  auto& app = cfg.App();
  // Forwarding headers name the client only when the front proxy, inside, sent them.
  if (auto nets = net::ParseCIDRList(app.InternalNetworks); nets.ok()) util::SetTrustedProxies(*nets);
  http::RouterGroup api_v1 = engine->Group("/api/v1");
  rest::AddClientRoutes(api_v1, services, cfg);
  tvn::AddRoutes(*engine, services, cfg);
  http::RouterGroup tvc = engine->Group("/tvc/v1");
  s2s::AddRoutes(tvc, api_v1, services, cfg, registry);
  // Exactly "test": another spelling of the mode is not the test mode.
  if (app.VSAASMode || app.Mode == "test") {
    http::RouterGroup trusted_group = engine->Group("/api/v1/trusted");
    trusted::AddRoutes(trusted_group, services, cfg);
  }
  http::RouterGroup backend = engine->Group("/api/v3/tvc-backend");
  v3::AddClientRoutes(backend, services, app.VSAASMode);
  uploader::rest::AddClientRoutes(api_v1, services, cfg);
  uploader::tvn::AddRoutes(*engine, services, cfg);
  if (app.ProfilingRoutes) {
    auto nets = net::ParseCIDRList(app.InternalNetworks);
    addProfilingRoutes(*engine, nets.ok() ? *nets : std::vector<net::IPNet>{});
  }

  auto served = http::Chain(engine, {util::middleware::LoggerWithWriter(request_log, registry,
                                                                        {"/api/v1/about", "/tvc/v1/heartbeat/backend"}),
                                     util::middleware::RecoveryWithWriter(recovery_log)});
  return Mounted{engine, served};
}

core::Result<API> GetAPI(util::config::Config& cfg, const util::LogMap& logs) {
  // The container shares the configuration for the life of the process; the caller keeps it.
  std::shared_ptr<util::config::Config> shared(&cfg, [](util::config::Config*) {});
  service::init::StartupError failed;
  auto built = service::init::InitServices(shared, logs, &failed);
  if (!built) {
    logging::StderrLine(core::Sprintf("[%s] %v", failed.label, failed.err));
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // The tracker runs for the life of the process, as the container it reaches does.
  built->tracker.detach();
  Mounted m = MountAPI(*built->services, cfg, logs, built->metrics);
  return API{m.engine, m.handler, built->services->db, built->metrics, built->services};
}

}  // namespace local_tarvocloud::handler::cloud
