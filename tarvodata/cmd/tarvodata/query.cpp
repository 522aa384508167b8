// The query app: its own events store and engine over the store's dialect, its clients of the
// outside services, the account migrations, the query routes, then its API on its port.
#include "tarvodata/internal/app/query/query/query.h"

#include "platform/metrics/metrics.h"
#include "platform/net/net.h"
#include "tarvodata/cmd/tarvodata/server.h"
#include "tarvodata/internal/app/backend/account/account.h"
#include "tarvodata/internal/app/backend/client/client.h"
#include "tarvodata/internal/app/query/field/field.h"
#include "tarvodata/internal/app/query/heatmap/heatmap.h"
#include "tarvodata/internal/app/query/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/query/rest/field/field.h"
#include "tarvodata/internal/app/query/rest/heatmap/heatmap.h"
#include "tarvodata/internal/app/query/rest/query/query.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/app/query/rest/restapi/operations.h"
#include "tarvodata/internal/app/query/rest/restapi/server.h"
#include "tarvodata/internal/pkg/auth/auth.h"
#include "tarvodata/internal/pkg/client/tarvonet/tarvonet.h"
#include "tarvodata/internal/pkg/client/tarvonext/tarvonext.h"
#include "tarvodata/internal/pkg/client/tvr/tvr.h"
#include "tarvodata/internal/pkg/client/vmsmanager/vmsmanager.h"
#include "tarvodata/internal/pkg/engine/query_engine.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "tarvodata/internal/pkg/storage/factory/factory.h"

namespace tarvodata::cmd::tarvodata {

namespace {

namespace qa = internal::app::query;
namespace be = internal::app::backend;
namespace logger = internal::pkg::logger;
namespace engine = internal::pkg::engine;

// Answers the query routes' account interface from the back office's client. Both calls pass
// arguments and results through unchanged, errors included, so the routes depend on their own
// small interface and not on the back office's types.
class accounts final : public qa::rest::query::AccountClient {
 public:
  explicit accounts(std::shared_ptr<be::client::AccountClient> c) : c_(std::move(c)) {}
  core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context& c, int64_t id) override {
    return c_->GetSharedUserDomains(c, id);
  }
  core::Result<int64_t> GetUserByID(const ctx::Context& c, const std::string& id) override {
    return c_->GetUserByID(c, id);
  }

 private:
  std::shared_ptr<be::client::AccountClient> c_;
};

// Serves the field routes from the same kind of client as `accounts`, but has to translate: the
// back office's team record is cut down to the three values the routes' own Team carries.
class teams final : public qa::rest::field::AccountClient {
 public:
  explicit teams(std::shared_ptr<be::client::AccountClient> c) : c_(std::move(c)) {}
  core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context& c, int64_t id) override {
    return c_->GetSharedUserDomains(c, id);
  }
  core::Result<qa::rest::field::Team> GetTeamByID(const ctx::Context& c, const std::string& id) override {
    // A failed lookup leaves the method here with its error, so the line below works on a team
    // that was found.
    auto t = TC_TRY(c_->GetTeamByID(c, id));
    // The values are matched by position, so their order has to follow the field order of the
    // routes' Team.
    return qa::rest::field::Team{t.ID, t.Name, t.CloudID};
  }

 private:
  std::shared_ptr<be::client::AccountClient> c_;
};

class sites final : public qa::rest::query::VMSManagerClient {
 public:
  explicit sites(std::shared_ptr<internal::pkg::client::vmsmanager::RestClient> c) : c_(std::move(c)) {}
  core::Result<std::vector<std::string>> GetVsaasSiteCamerasIDs(const std::string& site) override {
    auto ids = TC_TRY(c_->GetVsaasSiteCamerasIDs(site));
    // The client can succeed and still give no list. That case becomes an empty vector, so a
    // caller sees a site without cameras and need not test for null; a real failure has already
    // left on the line above.
    return ids ? *ids : std::vector<std::string>{};
  }

 private:
  std::shared_ptr<internal::pkg::client::vmsmanager::RestClient> c_;
};

// What the app keeps alive as long as its server runs.
struct queryApp {
  // Declared first and so destroyed last among the members: the engine below is built on this
  // store's client.
  internal::pkg::storage::factory::Built store;
  std::shared_ptr<const engine::QueryEngine> engine;
  std::shared_ptr<be::account::Service> accounts;
  std::shared_ptr<qa::query::Service> service;
  std::shared_ptr<qa::field::Service> fields;
  std::shared_ptr<qa::heatmap::Service> heatmaps;
  // What the routes ask of the back office and the video management, and where they count.
  std::shared_ptr<qa::rest::query::AccountClient> teamAccounts;
  std::shared_ptr<qa::rest::field::AccountClient> teamNames;
  std::shared_ptr<qa::rest::query::VMSManagerClient> siteCameras;
  // One set of histograms shared by the query, field and heatmap routes, which all count into the
  // same registry.
  std::shared_ptr<qa::metrics::prometheus::Registry> histograms;
  // Who the caller is, asked of the back office.
  std::shared_ptr<internal::pkg::auth::TarvoDataAuthenticator> callers;
  std::shared_ptr<qa::rest::restapi::TarvoDataQueryAPI> api;
};

// Binds the caller check and every group of the API to the app's services.
void bindApi(qa::rest::restapi::TarvoDataQueryAPI& api, const queryApp& services) {
  // The service pointers are read at the moment of this call, so StartQuery fills every field used
  // here before it calls bindApi.
  api.AuthTokenAuth = internal::pkg::auth::NewTokenCheck(services.callers);
  qa::rest::query::bindApi(api, services.service, services.teamAccounts, services.siteCameras, services.histograms);
  qa::rest::field::bindApi(api, services.fields, services.teamNames, services.histograms);
  qa::rest::heatmap::bindApi(api, services.heatmaps, services.histograms);
}

}  // namespace

// Builds from the bottom up: store, dialect and engine first, then the outside clients, the
// accounts, the services, and last the API with its handler and server. Each result is checked by
// a Fatal that ends the process, which is why the following lines dereference it without another
// test. The dictionary client and authenticator come from Shared, which Run fills before it starts
// the first app.
StartedApp StartQuery(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address) {
  const Config& cfg = *s.cfg;
  auto app = std::make_shared<queryApp>();
  auto store = internal::pkg::storage::factory::NewForApp(internal::pkg::storage::factory::App::kQuery, cfg);
  if (!store.ok()) logger::Fatal("", store.error());
  // The store moves into the app before Client() is called on it, so the engine gets its client
  // from the object that stays and not from the emptied local.
  app->store = std::move(*store);
  // The query builder is chosen by the configured events storage type. A type without a dialect
  // ends the start here, before the outside clients are made and before the account migrations
  // touch the database.
  auto dialect = engine::DialectForStorageType(cfg.EventsStorageType);
  if (!dialect.ok()) logger::Fatal("failed to detect events storage dialect: ", dialect.error());
  app->engine =
      std::make_shared<const engine::QueryEngine>(app->store.Client(), engine::NewQueryBuilderForDialect(*dialect));

  namespace cl = internal::pkg::client;
  auto cloud = cl::tarvonet::NewRestClient(cfg.CloudURL);
  if (!cloud.ok()) logger::Fatal("failed to create TarvoNet rest client: ", cloud.error());
  auto vms = cl::vmsmanager::NewRestClient(cfg.VmsManagerAddress);
  if (!vms.ok()) logger::Fatal("failed to create vms manager rest client: ", vms.error());
  auto tvr = cl::tvr::NewRestClient(cfg.TvrServerAddress);
  if (!tvr.ok()) logger::Fatal("failed to create tvr server rest client: ", tvr.error());
  // Built on top of the tvr client, so that one has to exist first; the public address is given as
  // a second, separate setting.
  auto video = cl::tarvonext::NewClient(*tvr, cfg.TvrServerPublicAddress);
  if (!video.ok()) logger::Fatal("failed to parse tvr server public url: ", video.error());

  // Accounts live in the shared database connection, not in the app's own events store.
  auto accountRepo = std::make_shared<be::account::PostgresRepository>(s.db);
  // Migrations finish before the service is made on the repository and long before the server
  // exists, so no request can meet an account schema that is still being changed.
  if (auto err = accountRepo->Migrate()) logger::Fatal("account migrations failed: ", err);
  app->accounts = std::make_shared<be::account::Service>(accountRepo);
  // Works on the account service object in this same process. The one client then stands behind
  // both adapters, `accounts` and `teams`.
  auto accountClient = std::make_shared<be::client::AccountClient>(app->accounts);

  // The query and field services each get an engine of their own from NewEngine, but both wrap the
  // one app->engine and so read the same store.
  app->service =
      std::make_shared<qa::query::Service>(qa::query::NewEngine(app->engine), s.dictionary, *video, *cloud);
  // Registered in the same registry as the request metrics further down. Run makes a new registry
  // for each app, so equal metric names in two apps do not meet.
  auto histograms = qa::metrics::prometheus::NewPrometheusMetricsRegistry(registry);
  if (!histograms.ok()) logger::Fatal("query metrics registry creation failed: ", histograms.error());

  app->fields = std::make_shared<qa::field::Service>(qa::query::NewEngine(app->engine), s.dictionary, *cloud, *vms,
                                                     cfg.OemVendor);
  app->heatmaps = std::make_shared<qa::heatmap::Service>(*video);
  app->teamAccounts = std::make_shared<accounts>(accountClient);
  app->teamNames = std::make_shared<teams>(accountClient);
  app->siteCameras = std::make_shared<sites>(*vms);
  app->histograms = *histograms;
  app->callers = s.authenticator;
  app->api = std::make_shared<qa::rest::restapi::TarvoDataQueryAPI>(std::string(qa::rest::Description()));
  // Comes after the last service field is set and before the handler is built from the API.
  bindApi(*app->api, *app);
  auto requests = internal::pkg::prometheus::NewMetricsRegistry(registry, "query");
  if (!requests.ok()) logger::Fatal("query metrics registry creation failed: ", requests.error());
  // The API's handler is the inner layer. The loopback check is wrapped around it afterwards, so
  // it sees a request first.
  auto handler = qa::rest::NewHandler(*requests, (*requests)->Handler(), app->api);
  // Secured routes are the program's own: callers from elsewhere never reach them.
  handler = internal::pkg::middleware::NewLoopbackOnlyMiddleware(std::string(qa::rest::kBasePath) + "/secured/",
                                                                 std::move(handler));
  StartedApp started;
  // The generated server is made from the API, but what it serves is `handler`: NewAppServer sets
  // it, so the loopback check is part of the path.
  started.server =
      NewAppServer("query", std::make_unique<qa::rest::restapi::Server>(app->api), std::move(handler), address);
  // Keeps the whole queryApp alive through a pointer to void, which still destroys it as a
  // queryApp. stopService stays empty because this app has no consumer, and Server::Shutdown then
  // skips that step.
  started.keep = app;
  return started;
}

}  // namespace tarvodata::cmd::tarvodata
