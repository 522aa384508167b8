// The dictionary app: its events store, the catalogues' and the store's migrations in their
// order, then its API on its port.
#include "platform/metrics/metrics.h"
#include "platform/net/net.h"
#include "tarvodata/cmd/tarvodata/server.h"
#include "tarvodata/internal/app/dictionary/rest/rest.h"
#include "tarvodata/internal/app/dictionary/rest/restapi/server.h"
#include "tarvodata/internal/app/dictionary/rest/schema/schema.h"
#include "tarvodata/internal/app/dictionary/rest/table/table.h"
#include "tarvodata/internal/app/dictionary/rest/timeperiod/timeperiod.h"
#include "tarvodata/internal/app/dictionary/schema/migrations.h"
#include "tarvodata/internal/app/dictionary/startup/startup.h"
#include "tarvodata/internal/pkg/auth/auth.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::cmd::tarvodata {

namespace {

namespace dict = internal::app::dictionary;
namespace logger = internal::pkg::logger;

// Gives the REST layer the columns through its own small interface. It only borrows the Schema,
// which must outlive it; dictionaryApp declares schema before columns, so the adapter's own
// pointer is released first.
class schemaColumns final : public dict::rest::schema::ColumnsSource {
 public:
  explicit schemaColumns(dict::schema::Schema& s) : s_(s) {}
  core::Result<std::vector<dict::schema::Column>> GetColumns(const ctx::Context& c) override {
    return s_.GetColumns(c);
  }

 private:
  dict::schema::Schema& s_;
};

// What the app keeps alive as long as its server runs.
struct dictionaryApp {
  // The order of members matters: each comes after what it is built from, and destruction runs
  // backwards. The schema is made from repo, the storage connection and parts.ddl, so it goes
  // before all of them.
  dict::startup::Parts parts;
  std::unique_ptr<dict::schema::PostgresRepository> repo;
  std::unique_ptr<dict::schema::Schema> schema;
  std::shared_ptr<dict::schema::FieldService> fields;
  std::shared_ptr<schemaColumns> columns;
  std::shared_ptr<dict::table::Service> tables;
  std::shared_ptr<dict::timeperiod::Service> periods;
  // Who the caller is, asked of the back office.
  std::shared_ptr<internal::pkg::auth::TarvoDataAuthenticator> callers;
  std::shared_ptr<dict::rest::restapi::TarvoDataDictionaryAPI> api;
};

// Binds the caller check and every group of the API to the app's services.
void bindApi(dict::rest::restapi::TarvoDataDictionaryAPI& api, const dictionaryApp& services) {
  // services.callers must be set by now, since the token check is made from the pointer as it
  // stands.
  api.AuthTokenAuth = internal::pkg::auth::NewTokenCheck(services.callers);
  dict::rest::schema::bindApi(api, services.fields, services.columns);
  dict::rest::table::bindApi(api, services.tables);
  dict::rest::timeperiod::bindApi(api, services.periods);
}

}  // namespace

// The order is fixed by what each step needs: the storage parts, the schema catalogue's
// migrations, the schema over both, the migrator over the schema, and only then the services and
// the API. As failures end the process, a server is returned only when all migrations have
// succeeded.
StartedApp StartDictionary(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address) {
  auto app = std::make_shared<dictionaryApp>();
  // The schema does not exist yet, so the parts get a function that looks it up when called and
  // yields null until it is made below. The pointer is raw because app will own the parts: a
  // shared one kept inside them would hold app alive for good.
  auto parts = dict::startup::BuildParts(*s.cfg, [raw = app.get()] { return raw->schema.get(); });
  if (!parts.ok()) logger::Fatal("", parts.error());
  // Moved into app before anything refers into it: storage, the ddl and the tables used below must
  // come from the copy that lives on, not from the local result.
  app->parts = std::move(*parts);
  auto& storage = app->parts.built.Client().GetConnection();

  app->repo = std::make_unique<dict::schema::PostgresRepository>(s.db);
  if (auto err = app->repo->Migrate()) logger::Fatal("Schema migrations failed: ", err);
  app->schema = std::make_unique<dict::schema::Schema>(*app->repo, storage, *app->parts.ddl);
  // Needed only during the start, so it is a local; what it works on belongs to app or is the
  // shared database.
  dict::schema::Migrator migrator(s.db, *app->parts.tables, *app->schema, *app->parts.ddl, storage);
  if (auto err = migrator.Migrate()) logger::FatalPlain("Schema update error: ", err);

  // Unlike app->repo, this repository and the time period one are shared pointers handed to their
  // services, so app needs no members for them.
  auto tables = std::make_shared<dict::table::PostgresRepository>(s.db);
  if (auto err = tables->Migrate()) logger::Fatal("Tables migrations failed: ", err);
  auto periods = std::make_shared<dict::timeperiod::PostgresRepository>(s.db);
  if (auto err = periods->Migrate()) logger::Fatal("Timeperiod migrations failed: ", err);

  app->fields = std::make_shared<dict::schema::FieldService>(*app->repo);
  app->columns = std::make_shared<schemaColumns>(*app->schema);
  app->tables = std::make_shared<dict::table::Service>(tables);
  app->periods = std::make_shared<dict::timeperiod::Service>(periods);
  // The authenticator made once in MakeSharedClients, which therefore has to run before this app
  // starts.
  app->callers = s.authenticator;
  app->api = std::make_shared<dict::rest::restapi::TarvoDataDictionaryAPI>(std::string(dict::rest::Description()));
  bindApi(*app->api, *app);

  auto requests = internal::pkg::prometheus::NewMetricsRegistry(registry, "dictionary");
  if (!requests.ok()) logger::Fatal("dictionary metrics registry creation failed: ", requests.error());
  auto handler = dict::rest::NewHandler(*requests, (*requests)->Handler(), app->api);
  // Secured routes are the program's own: callers from elsewhere never reach them.
  handler = internal::pkg::middleware::NewLoopbackOnlyMiddleware(std::string(dict::rest::kBasePath) + "/secured/",
                                                                 std::move(handler));
  StartedApp started;
  started.server =
      NewAppServer("dictionary", std::make_unique<dict::rest::restapi::Server>(app->api), std::move(handler), address);
  // No stopService is set: this app has only its server to stop, and its entry in the table has no
  // serviceError either.
  started.keep = app;
  return started;
}

}  // namespace tarvodata::cmd::tarvodata
