// The back-office app: its API on its port, served by its own server record.
#include "platform/metrics/metrics.h"
#include "platform/net/net.h"
#include "tarvodata/cmd/tarvodata/server.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/app/backend/rest/restapi/server.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::cmd::tarvodata {

namespace {

namespace be = internal::app::backend;
namespace logger = internal::pkg::logger;

class backendServer final : public webServer {
 public:
  explicit backendServer(std::unique_ptr<be::rest::restapi::Server> s) : s_(std::move(s)) {}
  core::Error Serve() override { return s_->Serve(); }
  core::Error Shutdown() override { return s_->Shutdown(); }
  void WaitStopped() override { s_->WaitStopped(); }

 private:
  std::unique_ptr<be::rest::restapi::Server> s_;
};

}  // namespace

StartedApp StartBackend(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address) {
  auto api = std::make_shared<be::rest::restapi::TarvoDataBackendAPI>(std::string(be::rest::Description()));
  auto requests = internal::pkg::prometheus::NewMetricsRegistry(registry, "backend");
  if (!requests.ok()) logger::Fatal("backend metrics registry creation failed: ", requests.error());
  auto handler = be::rest::NewHandler(*requests, (*requests)->Handler(), api);
  // Secured routes are the program's own: callers from elsewhere never reach them.
  handler = internal::pkg::middleware::NewLoopbackOnlyMiddleware(std::string(be::rest::kBasePath) + "/secured/",
                                                                 std::move(handler));
  // Every interface on its port, plain HTTP, no keep-alive, 15 seconds for open requests at stop.
  auto server = std::make_unique<be::rest::restapi::Server>(api);
  server->SetHandler(std::move(handler));
  server->GracefulTimeout = 15 * core::Second;
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) logger::Fatal("backend address: ", hp.error());
  server->Host = hp->first;
  server->Port = hp->second.empty() ? 0 : std::stoi(hp->second);
  StartedApp started;
  started.server = std::make_shared<backendServer>(std::move(server));
  started.keep = api;
  return started;
}

}  // namespace tarvodata::cmd::tarvodata
