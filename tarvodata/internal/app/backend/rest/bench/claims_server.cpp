// Serves the claims of a cloud user id on 127.0.0.1:PORT for claims_bench.sh to drive with wrk:
// "backoffice" is the back office as the program assembles it (its middleware chain, the
// secured-route guard and its server record, no keep-alive); "plain" is a bare HTTP handler
// running the same two SELECTs through platform/db and writing the same JSON.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/db/db.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "platform/url/url.h"
#include "tarvodata/internal/app/backend/account/account.h"
#include "tarvodata/internal/app/backend/auth/auth.h"
#include "tarvodata/internal/app/backend/client/client.h"
#include "tarvodata/internal/app/backend/rest/auth/auth.h"
#include "tarvodata/internal/app/backend/rest/models/models.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/app/backend/rest/restapi/server.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace be = tarvodata::internal::app::backend;

namespace {

// Prints the message to stderr and gives 1, so that main can return the call itself as its exit
// status; a wrong command line ends with 2 instead.
int Fail(const core::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it is there.
  if (argc != 4 || (std::strcmp(argv[1], "backoffice") != 0 && std::strcmp(argv[1], "plain") != 0)) {
    std::fprintf(stderr, "usage: %s backoffice|plain PORT DATABASE_URL\n", argv[0]);
    return 2;
  }
  auto db = tarvodata::internal::pkg::postgres::Postgres::Connect(argv[3], false);
  if (!db.ok()) return Fail(db.error());
  auto repo = std::make_shared<be::account::PostgresRepository>(*db);
  // The migration comes before the lookup below, which reads the tables it sets up.
  if (auto err = repo->Migrate()) return Fail(err);
  auto accounts = std::make_shared<be::account::Service>(repo);
  ctx::Context c;
  // The row is made only when the lookup fails, so a second run against the same database finds
  // the user of the first and adds nothing.
  if (!accounts->GetUserByCloudID(c, 42).ok()) {
    be::account::User u{.Name = "u42", .CloudID = 42};
    be::account::Team t{.Name = "t42", .CloudID = 42};
    if (auto err = accounts->CreateUser(c, u, t, false, false)) return Fail(err);
  }
  const std::string address = std::string("127.0.0.1:") + argv[2];

  if (std::strcmp(argv[1], "plain") == 0) {
    // The handler keeps this reference, not a copy; db lives in main, which stays inside
    // ListenAndServe while requests are served.
    db::Queryer& q = (*db)->GetConnection();
    auto h = http::MakeHandler([&q](http::ResponseWriter& w, http::Request& r) {
      auto [values, bad] = url::ParseQuery(r.url.raw_query);
      // A query that does not parse gives id 0, and so does a missing or non-numeric userId, since
      // atoll returns 0 for both: "userId=abc" looks up cloud id 0.
      int64_t id = bad ? 0 : std::atoll(values.Get("userId").c_str());
      std::string user, team, name;
      // One id serves both lookups, as the seeded user and team share cloud id 42.
      auto u = q.Query("SELECT id::text FROM users WHERE cloud_id = $1 AND deleted_at IS NULL LIMIT 1", id);
      auto t = q.Query("SELECT id::text, name FROM teams WHERE cloud_id = $1 AND deleted_at IS NULL LIMIT 1", id);
      // The order matters: a result is used only after its ok() check, and a row is scanned only
      // after Next() has found it. A failed query, an absent user and an absent team all end in
      // the same 401.
      if (!u.ok() || !t.ok() || !u->Next() || !t->Next() || u->Scan(user) || t->Scan(team, name)) {
        w.WriteHeader(401);
        return;
      }
      be::rest::models::AuthClaims a;
      a.TeamCloudID = id;
      a.TeamID = team;
      a.TeamName = name;
      a.UserCloudID = id;
      a.UserID = user;
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(json::Marshal(a) + "\n");
    });
    http::ServerOptions o;
    o.keep_alives = false;
    http::Server server(h, o);
    // In this mode any return from the server ends the program with 1; "backoffice" below ends
    // with 0 when Serve gives no error.
    return Fail(server.ListenAndServe(address));
  }

  // The auth service takes a cloud client, so one is built here too, addressed to port 1 of the
  // loopback.
  auto cloud = be::auth::NewTarvoNetRestClient("http://127.0.0.1:1");
  if (!cloud.ok()) return Fail(cloud.error());
  auto auth = std::make_shared<be::auth::Service>(std::make_shared<be::client::AccountClient>(accounts), *cloud);
  auto api = std::make_shared<be::rest::restapi::TarvoDataBackendAPI>(std::string(be::rest::Description()));
  be::rest::auth::bindApi(*api, be::rest::auth::NewCloudTokenAuthorizer(auth), auth);
  auto requests =
      tarvodata::internal::pkg::prometheus::NewMetricsRegistry(std::make_shared<metrics::Registry>(), "backend");
  if (!requests.ok()) return Fail(requests.error());
  auto handler = be::rest::NewHandler(*requests, (*requests)->Handler(), api);
  // Wrapped last, this check is the outermost layer and sees a request before the handler built
  // above.
  handler = tarvodata::internal::pkg::middleware::NewLoopbackOnlyMiddleware(
      std::string(be::rest::kBasePath) + "/secured/", std::move(handler));
  be::rest::restapi::Server server(api);
  server.SetHandler(handler);
  server.Host = "127.0.0.1";
  server.Port = std::atoi(argv[2]);
  server.GracefulTimeout = 15 * core::Second;
  if (core::Error err = server.Serve()) return Fail(err);
  return 0;
}
