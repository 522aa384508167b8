// The back-office app: its API on its port, served by its own server record.
#include "platform/metrics/metrics.h"
#include "platform/net/net.h"
#include "tarvodata/cmd/tarvodata/server.h"
#include "tarvodata/internal/app/backend/account/account.h"
#include "tarvodata/internal/app/backend/auth/auth.h"
#include "tarvodata/internal/app/backend/client/client.h"
#include "tarvodata/internal/app/backend/dashboard/dashboard.h"
#include "tarvodata/internal/app/backend/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/backend/report/report.h"
#include "tarvodata/internal/app/backend/rest/account/account.h"
#include "tarvodata/internal/app/backend/rest/auth/auth.h"
#include "tarvodata/internal/app/backend/rest/dashboard/dashboard.h"
#include "tarvodata/internal/app/backend/rest/report/report.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/app/backend/rest/restapi/server.h"
#include "tarvodata/internal/app/backend/rest/widget/widget.h"
#include "tarvodata/internal/app/backend/vsaas/vsaas.h"
#include "tarvodata/internal/app/backend/widget/widget.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"
#include "tarvodata/internal/pkg/nats/client.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::cmd::tarvodata {

namespace {

namespace be = internal::app::backend;
namespace logger = internal::pkg::logger;

// Lets the event service count through its own interface while the numbers land in the app's
// Prometheus registry. It shares ownership of that registry, so the counters last as long as the
// service can report to them.
class eventMetrics final : public be::vsaas::MetricsRegisterer {
 public:
  explicit eventMetrics(std::shared_ptr<be::metrics::prometheus::Registry> r) : r_(std::move(r)) {}
  void RegisterEvent(const std::string& t) override { r_->RegisterEvent(t); }
  void RegisterError(const std::string& t) override { r_->RegisterError(t); }
  void RegisterMessageAckError() override { r_->RegisterMessageAckError(); }

 private:
  std::shared_ptr<be::metrics::prometheus::Registry> r_;
};

// The dashboards read owners' names through the accounts.
class dashboardAccounts final : public be::dashboard::AccountClient {
 public:
  explicit dashboardAccounts(std::shared_ptr<be::client::AccountClient> c) : c_(std::move(c)) {}
  core::Result<std::map<std::string, std::string>> GetUsersNames(const ctx::Context& c,
                                                                 const std::vector<std::string>& ids) override {
    // Names and errors both pass through unchanged; the dashboards see exactly what the account
    // client answered.
    return c_->GetUsersNames(c, ids);
  }

 private:
  std::shared_ptr<be::client::AccountClient> c_;
};

// What the app keeps alive as long as its server runs.
struct backendApp {
  // StartBackend fills these one by one. The pointers are empty until then, so bindApi may run
  // only after the five services it reads have been set.
  std::shared_ptr<be::account::Service> accounts;
  std::shared_ptr<be::auth::Service> auth;
  std::shared_ptr<be::report::Service> reports;
  std::shared_ptr<be::rest::restapi::TarvoDataBackendAPI> api;
  std::shared_ptr<be::metrics::prometheus::Registry> counters;
  std::shared_ptr<be::vsaas::Service> events;
  std::shared_ptr<be::widget::Service> widgets;
  std::shared_ptr<be::dashboard::Service> dashboards;
};

// Binds the caller check and every group of the API to the app's services.
void bindApi(be::rest::restapi::TarvoDataBackendAPI& api, const backendApp& services) {
  // The auth service goes in twice: inside the authorizer that checks the caller's token, and as
  // the service behind the auth group's own operations.
  be::rest::auth::bindApi(api, be::rest::auth::NewCloudTokenAuthorizer(services.auth), services.auth);
  be::rest::report::bindApi(api, services.reports);
  be::rest::dashboard::bindApi(api, services.dashboards);
  be::rest::widget::bindApi(api, services.widgets);
  be::rest::account::bindApi(api, services.accounts);
}

}  // namespace

// Builds from the database upwards: repositories and migrations, services, the event queue, then
// the API and its server. A step that fails ends the process through the logger, and the code
// relies on that: results such as *counters and *queue are used straight after their check, with
// no other way out. The returned record holds all that the caller needs to run and stop the app.
StartedApp StartBackend(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address) {
  auto app = std::make_shared<backendApp>();
  auto accountRepo = std::make_shared<be::account::PostgresRepository>(s.db);
  if (auto err = accountRepo->Migrate()) logger::Fatal("account migrations failed: ", err);
  app->accounts = std::make_shared<be::account::Service>(accountRepo);
  // One client over the account service is shared by the reports, the auth service and, through
  // dashboardAccounts, the dashboards.
  auto accountClient = std::make_shared<be::client::AccountClient>(app->accounts);
  // Migrations in the order account, report, widget, the edition scripts (they keep the
  // predefined widget), dashboard.
  auto reportRepo = std::make_shared<be::report::PostgresRepository>(s.db);
  // Migrate returns an error that is empty on success, so the body of the if runs only on failure.
  if (auto err = reportRepo->Migrate(s.cfg->OemVendor)) logger::Fatal("reports migrations failed: ", err);
  auto widgetRepo = std::make_shared<be::widget::PostgresRepository>(s.db);
  if (auto err = widgetRepo->Migrate()) logger::Fatal("widget migrations failed: ", err);
  if (auto err = reportRepo->MigrateByVendor(s.cfg->OemVendor)) logger::Fatal("vendor migrations failed: ", err);
  app->reports = std::make_shared<be::report::Service>(reportRepo, accountClient);
  app->widgets = std::make_shared<be::widget::Service>(widgetRepo);
  auto dashboardRepo = std::make_shared<be::dashboard::PostgresRepository>(s.db);
  if (auto err = dashboardRepo->Migrate()) logger::Fatal("dashboard migrations failed: ", err);
  app->dashboards =
      std::make_shared<be::dashboard::Service>(dashboardRepo, std::make_shared<dashboardAccounts>(accountClient));

  // These counters and the request metrics made further down both register in the registry passed
  // in for this app.
  auto counters = be::metrics::prometheus::NewPrometheusMetricsRegistry(registry);
  if (!counters.ok()) logger::Fatal("backend metrics registry creation failed: ", counters.error());
  app->counters = *counters;
  // The fresh UUID gives each start a client name of its own; NATS Streaming refuses a client id
  // that is already connected, so a fixed name could block a quick restart. The callback holds its
  // own share of the counters, so it stays valid however long the client keeps it.
  auto queue = internal::pkg::nats::NewNatsStreamingClient(
      s.cfg->NatsClusterID, "tarvodata-vsaas-" + core::NewUUID(), s.cfg->NatsURL, "tarvodata.vsaas",
      "tarvodata.events.group.vsaas", true, [c = app->counters] { c->RegisterQueueConnectionLoss(); });
  if (!queue.ok()) logger::Fatal("nats client creation failed: ", queue.error());
  // The queue client is moved into shared ownership here, so queue must not be used afterwards.
  // The accounts and reports services must already exist, as the event service works through both.
  app->events = std::make_shared<be::vsaas::Service>(
      be::vsaas::Accounts(app->accounts), be::vsaas::Reports(app->reports),
      std::shared_ptr<internal::pkg::nats::Client>(std::move(*queue)), std::make_shared<eventMetrics>(app->counters));
  // Started after all the migrations, so an event that arrives at once finds its tables ready.
  // This also happens before the API is built, so events do not wait for the server.
  if (auto err = app->events->Start()) logger::Fatal("failed to start vsaas service: ", err);

  auto cloud = be::auth::NewTarvoNetRestClient(s.cfg->CloudURL);
  if (!cloud.ok()) logger::FatalPlain("TarvoNet client creation error:", cloud.error());
  // Has to be set before bindApi, which builds the token authorizer from it.
  app->auth = std::make_shared<be::auth::Service>(accountClient, *cloud);

  auto api = std::make_shared<be::rest::restapi::TarvoDataBackendAPI>(std::string(be::rest::Description()));
  app->api = api;
  // Comes after the last service is assigned: bindApi passes the pointers on as they stand, and
  // one still empty would be bound as null.
  bindApi(*api, *app);
  auto requests = internal::pkg::prometheus::NewMetricsRegistry(registry, "backend");
  if (!requests.ok()) logger::Fatal("backend metrics registry creation failed: ", requests.error());
  // This is the inner handler. The loopback check is wrapped around it next and so sees each
  // request first, before the API does.
  auto handler = be::rest::NewHandler(*requests, (*requests)->Handler(), api);
  // Secured routes are the program's own: callers from elsewhere never reach them.
  handler = internal::pkg::middleware::NewLoopbackOnlyMiddleware(std::string(be::rest::kBasePath) + "/secured/",
                                                                 std::move(handler));
  StartedApp started;
  started.server =
      NewAppServer("backend", std::make_unique<be::rest::restapi::Server>(app->api), std::move(handler), address);
  // Captures the event service alone, so stopping it does not depend on the rest of the app
  // record. The error from Stop goes back to the caller; this app's entry in the table carries the
  // serviceError text and the serviceFirst flag that belong to this stop.
  started.stopService = [events = app->events] { return events->Stop(); };
  // The local app pointer ends with this function; keep carries the whole record on for as long as
  // the caller holds the result.
  started.keep = app;
  return started;
}

}  // namespace tarvodata::cmd::tarvodata
