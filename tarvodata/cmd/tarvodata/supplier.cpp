// The supplier app: the recovery store and its migrations, its counters, the publisher on
// "tarvodata.events" and the consumer of the cloud's audit messages, the configuration
// synchronizer's client for the cameras of pushed events, the event service (which asks the
// cloud nothing: the cloud's address is only checked), the recovery service, then its API on
// its port.
#include "platform/core/uuid.h"
#include "platform/metrics/metrics.h"
#include "platform/url/url.h"
#include "tarvodata/cmd/tarvodata/server.h"
#include "tarvodata/internal/app/supplier/event/event.h"
#include "tarvodata/internal/app/supplier/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/supplier/recovery/recovery.h"
#include "tarvodata/internal/app/supplier/rest/rest.h"
#include "tarvodata/internal/app/supplier/rest/restapi/server.h"
#include "tarvodata/internal/pkg/auth/auth.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_dashboards.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_private.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_reports.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_users.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_widgets.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/nats/client.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::cmd::tarvodata {

namespace {

namespace sp = internal::app::supplier;
namespace logger = internal::pkg::logger;

// Lets the event service publish without knowing the queue client. It is the sole owner of the
// client, which therefore lives as long as the event service holds this object.
class publisher final : public sp::event::QueuePublisher {
 public:
  explicit publisher(std::unique_ptr<internal::pkg::nats::Client> c) : c_(std::move(c)) {}
  core::Error Publish(std::string_view payload) override { return c_->Publish(payload); }

 private:
  std::unique_ptr<internal::pkg::nats::Client> c_;
};

class teams final : public sp::event::Authenticator {
 public:
  explicit teams(std::shared_ptr<internal::pkg::auth::TarvoDataAuthenticator> a) : a_(std::move(a)) {}
  core::Result<internal::pkg::auth::claims::TarvoDataClaims> AuthByTarvoNetUserID(int64_t id) override {
    auto r = a_->AuthByTarvoNetUserID(id);
    namespace backoffice = internal::pkg::client::rest::tvdbackend::client::private_;
    // Only the back office's "unauthorized" answer means that the user is unknown. It is wrapped
    // together with ErrUnknownUser, so callers can test for either error. Other failures, such as
    // a lost connection, pass through unchanged and are not mistaken for an unknown user.
    if (!r.ok() && core::errors::As<backoffice::GetAuthClaimsUnauthorized>(r.error()))
      return core::Errorf("%w: %w", sp::event::ErrUnknownUser, r.error());
    return r;
  }

 private:
  std::shared_ptr<internal::pkg::auth::TarvoDataAuthenticator> a_;
};

// Passes the event service's counts on to the supplier's registry, which it shares with the
// connection loss callbacks, so both kinds of figures end up in one place.
class counters final : public sp::event::MetricsRegisterer {
 public:
  explicit counters(std::shared_ptr<sp::metrics::prometheus::Registry> r) : r_(std::move(r)) {}
  void RegisterError() override { r_->RegisterError(); }
  void RegisterEvents(int64_t n) override { r_->RegisterEvents(n); }
  void RegisterEventsDTO() override { r_->RegisterEventsDTO(); }
  void RegisterMessageAckError() override { r_->RegisterMessageAckError(); }

 private:
  std::shared_ptr<sp::metrics::prometheus::Registry> r_;
};

// Holds the parts that must live as long as the app runs. StartSupplier fills it step by step and
// hands it over in StartedApp::keep.
struct supplierApp {
  std::shared_ptr<sp::event::Service> events;
  std::shared_ptr<sp::recovery::Service> recoveries;
  // Who the caller is, asked of the back office.
  std::shared_ptr<internal::pkg::auth::TarvoDataAuthenticator> callers;
  std::shared_ptr<sp::rest::restapi::TarvoDataSupplierAPI> api;
};

// Binds the caller check and every group of the API to the app's services.
void bindApi(sp::rest::restapi::TarvoDataSupplierAPI& api, const supplierApp& services) {
  api.AuthTokenAuth = internal::pkg::auth::NewTokenCheck(services.callers);
  sp::event::bindApi(api, services.events);
  sp::recovery::bindApi(api, services.recoveries);
}

}  // namespace

// Builds the app from the bottom up: storage, counters, queue clients, services, then the API on
// top. A failing step goes to logger::Fatal, and the lines after it use the result without another
// check, so they rely on Fatal not returning.
StartedApp StartSupplier(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address) {
  const Config& cfg = *s.cfg;
  auto app = std::make_shared<supplierApp>();
  auto recoveryRepo = std::make_shared<sp::recovery::PostgresRepository>(s.db);
  // Runs on the shared connection that the repository also uses, and before the recovery service
  // is created, so the service finds its tables in place.
  if (auto err = s.db->Migrate(sp::recovery::kMigrationsTable, sp::recovery::Migrations()))
    logger::Fatal("recovery migrations failed: ", err);
  auto own = sp::metrics::prometheus::NewPrometheusMetricsRegistry(registry);
  if (!own.ok()) logger::Fatal("supplier metrics registry creation failed: ", own.error());
  // The callback holds its own share of the registry, so it stays valid for as long as a queue
  // client may call it. Both clients get the same callback, and a loss on either raises the same
  // counter.
  auto loss = [m = *own] { m->RegisterQueueConnectionLoss(); };
  // NATS Streaming refuses a second client with an ID already in use in the cluster. The new UUID
  // keeps this client apart from the audit client below and from other running copies of the
  // program.
  auto pub = internal::pkg::nats::NewNatsStreamingClient(cfg.NatsClusterID, "tarvodata-supplier-" + core::NewUUID(),
                                                         cfg.NatsURL, "tarvodata.events", "tarvodata.events.group",
                                                         true, loss);
  if (!pub.ok()) logger::Fatal("nats client creation failed: ", pub.error());
  // A separate client, because each is created for one subject and group: the first publishes the
  // events, this one takes in the cloud's audit messages.
  auto audit = internal::pkg::nats::NewNatsStreamingClient(cfg.NatsClusterID, "tarvodata-supplier-" + core::NewUUID(),
                                                           cfg.NatsURL, "tarvodata.cloud.audit",
                                                           "tarvodata.cloud.audit.group", true, loss);
  if (!audit.ok()) logger::Fatal("nats client creation failed: ", audit.error());
  auto configSync = sp::event::NewConfigSyncRestClient(cfg.ConfigSyncAddress);
  if (!configSync.ok()) logger::Fatal("ConfigSync client creation failed: ", configSync.error());
  // No domain fields are asked for, so no cloud client is kept; its setting still has to be one.
  if (auto cloud = url::Parse(cfg.CloudURL); !cloud.ok())
    logger::Fatal("TarvoNet client creation failed: ", cloud.error());
  // The queue clients and the configuration client are moved into the service, so pub, audit and
  // configSync must not be used after this. The counters are shared instead, as the callbacks
  // still need them.
  app->events = std::make_shared<sp::event::Service>(
      std::make_shared<publisher>(std::move(*pub)), std::shared_ptr<internal::pkg::nats::Client>(std::move(*audit)),
      std::make_shared<teams>(s.authenticator), std::make_shared<counters>(*own), std::move(*configSync));
  // Started before the API is built, so a service that cannot start ends the program before the
  // app's server exists.
  if (auto err = app->events->Start()) logger::Fatal("failed to start events processing service: ", err);
  app->recoveries = std::make_shared<sp::recovery::Service>(recoveryRepo);
  // The same authenticator looks up the users of events, through teams, and checks the callers of
  // the API.
  app->callers = s.authenticator;

  app->api = std::make_shared<sp::rest::restapi::TarvoDataSupplierAPI>(std::string(sp::rest::Description()));
  // Reads events, recoveries and callers from app, so all three must be set by now.
  bindApi(*app->api, *app);
  // Request figures go into the registry passed in, next to the supplier's own counters, and are
  // told apart by the app's name.
  auto requests = internal::pkg::prometheus::NewMetricsRegistry(registry, "supplier");
  if (!requests.ok()) logger::Fatal("supplier metrics registry creation failed: ", requests.error());
  auto handler = sp::rest::NewHandler(*requests, (*requests)->Handler(), app->api);
  StartedApp started;
  started.server =
      NewAppServer("supplier", std::make_unique<sp::rest::restapi::Server>(app->api), std::move(handler), address);
  // Takes its own share of the event service, so the stop works whatever else has been released.
  // An error from Stop is returned to the caller rather than handled here.
  started.stopService = [events = app->events] { return events->Stop(); };
  // Ties the services and the API to the lifetime of the returned StartedApp; the local pointer
  // ends with this function.
  started.keep = app;
  return started;
}

}  // namespace tarvodata::cmd::tarvodata
