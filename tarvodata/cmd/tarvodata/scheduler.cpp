// The report scheduler app: its queue client for report mails, the exporter and upload
// clients, the task service with its runner, its own caller check, then its API on its port.
// No migration runs: no task store is defined yet, and an id recorded now would hide a later
// store's first migration.
#include "platform/core/go.h"
#include "platform/core/uuid.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/cmd/tarvodata/server.h"
#include "tarvodata/internal/app/scheduler/client/client.h"
#include "tarvodata/internal/app/scheduler/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/scheduler/rest/rest.h"
#include "tarvodata/internal/app/scheduler/rest/restapi/server.h"
#include "tarvodata/internal/app/scheduler/task/task.h"
#include "tarvodata/internal/pkg/auth/auth.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/nats/client.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::cmd::tarvodata {

namespace {

namespace sch = internal::app::scheduler;
namespace logger = internal::pkg::logger;

// Lets the task service publish through its own interface while the queue client stays hidden. The
// client is owned here alone, and the service in turn owns the publisher.
class natsPublisher final : public sch::task::Publisher {
 public:
  explicit natsPublisher(std::unique_ptr<internal::pkg::nats::Client> c) : c_(std::move(c)) {}
  core::Error Publish(std::string_view payload) override { return c_->Publish(payload); }
  core::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<internal::pkg::nats::Client> c_;
};

struct schedulerApp {
  std::shared_ptr<sch::task::Service> tasks;
  // Who the caller is, asked of the back office.
  std::shared_ptr<internal::pkg::auth::TarvoDataAuthenticator> callers;
  std::shared_ptr<sch::rest::restapi::TarvoDataSchedulerAPI> api;
  // Declared last so that it is destroyed first: a jthread joins on destruction, so the members
  // above are still there until InitScheduler has returned.
  std::jthread loading;
};

// Binds the caller check: the API declares only the common routes, which the handler binds.
void bindApi(sch::rest::restapi::TarvoDataSchedulerAPI& api, const schedulerApp& services) {
  api.AuthTokenAuth = internal::pkg::auth::NewTokenCheck(services.callers);
}

}  // namespace

// Makes the metrics, the queue, exporter and upload clients, then the task service that takes them
// over, and only then the caller check, API and server. Loading of the tasks runs beside the rest
// of the start, so the function can return before it is done.
StartedApp StartScheduler(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address) {
  const Config& cfg = *s.cfg;
  auto app = std::make_shared<schedulerApp>();
  // Made before the queue client because the connection-loss callback below captures it.
  auto counters = sch::metrics::prometheus::NewPrometheusMetricsRegistry(registry);
  if (!counters.ok()) logger::Fatal("scheduler metrics registry creation failed: ", counters.error());
  // The broker accepts a client id only once at a time within a cluster, so a fresh UUID is added
  // at each start. A restarted scheduler therefore does not clash with an id the broker still
  // holds. The callback keeps its own share of the counters.
  auto queue = internal::pkg::nats::NewNatsStreamingClient(
      cfg.NatsClusterID, "tarvodata-scheduler-" + core::NewUUID(), cfg.NatsURL, "cloud.notification.email",
      "tarvodata.scheduled_reports.group", true, [c = *counters] { c->RegisterQueueConnectionLoss(); });
  if (!queue.ok()) logger::FatalPlain("broker creation error:", queue.error());
  auto exporter = sch::client::NewExporterClient(cfg.ExporterURL, cfg.ExporterRequestTimeoutSec);
  if (!exporter.ok()) logger::Fatal("failed to create exporter client: ", exporter.error());
  auto uploader =
      sch::client::NewUploaderClient(cfg.UploaderURL, cfg.CloudURL, cfg.UploaderSignSecret, cfg.UploaderFileExpiration);
  if (!uploader.ok()) logger::Fatal("failed to create uploader client: ", uploader.error());
  // Queue, exporter and uploader are moved into the service, so these locals must not be used
  // afterwards. The counters are shared instead, as the queue's callback needs them too.
  app->tasks =
      std::make_shared<sch::task::Service>(std::make_unique<natsPublisher>(std::move(*queue)), std::move(*exporter),
                                           std::move(*uploader), *counters, cfg.OemVendor);
  // On its own thread, so slow loading does not hold up the API or the apps started later. The
  // lambda holds its own share of the service, and an error is reported from this thread because
  // StartScheduler may have returned by then.
  app->loading = core::Spawn("scheduler-init", [tasks = app->tasks](std::stop_token) {
    if (auto err = tasks->InitScheduler(ctx::Context::Background()))
      logger::Log().WithError(err).Fatal("failed to init scheduler");
  });

  // Built from the back office's URL for this app alone; the query app takes the shared
  // authenticator instead.
  auto auth = internal::pkg::auth::NewTarvoDataAuthenticator(cfg.TarvoDataBackendURL);
  if (!auth.ok()) logger::FatalPlain("authenticator creation failed:", auth.error());
  app->callers = *auth;
  app->api = std::make_shared<sch::rest::restapi::TarvoDataSchedulerAPI>(std::string(sch::rest::Description()));
  bindApi(*app->api, *app);
  auto requests = internal::pkg::prometheus::NewMetricsRegistry(registry, "scheduler");
  if (!requests.ok()) logger::Fatal("scheduler metrics registry creation failed: ", requests.error());
  auto handler = sch::rest::NewHandler(*requests, (*requests)->Handler(), app->api);
  StartedApp started;
  started.server =
      NewAppServer("scheduler", std::make_unique<sch::rest::restapi::Server>(app->api), std::move(handler), address);
  // Called by Server::Shutdown, before or after the server is asked to stop as the row's
  // serviceFirst says. The closure shares the service and does not rely on `app`.
  started.stopService = [tasks = app->tasks] { return tasks->Stop(); };
  started.keep = app;
  return started;
}

}  // namespace tarvodata::cmd::tarvodata
