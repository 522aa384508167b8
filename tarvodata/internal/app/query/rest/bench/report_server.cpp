// Serves a report preset on 127.0.0.1:PORT for report_bench.sh to drive with wrk:
// "api" is the query API as the program assembles it (caller check with a warm memo, the
// middleware chain, the route, conversion, the batch with its completion of rows and the
// reply); "direct" is a bare HTTP handler running the engine's statements and arguments for
// the same preset queries on the same store connection and writing the rows as JSON.
// "fill N" writes N people events of one team into the store first.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/query/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/query/query/query.h"
#include "tarvodata/internal/app/query/rest/query/internal.h"
#include "tarvodata/internal/app/query/rest/query/query.h"
#include "tarvodata/internal/app/query/rest/query/testing/fakes.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/app/query/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/engine/query_engine.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"

namespace qa = tarvodata::internal::app::query;
namespace engine = tarvodata::internal::pkg::engine;
namespace storage = tarvodata::internal::pkg::storage;
namespace cast = sharedutil::cast;

namespace {

// Prints the error and returns 1, so that main can report and leave in one statement.
int Fail(const core::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}

// The order matters: Fill lists its values by position against these names. A new column needs a
// value at the same place there and a definition in both CREATE TABLE statements.
const std::vector<std::string> kColumns = {"id",        "team__id",      "domain__id",
                                           "time_utc",  "datetime",      "utc_offset",
                                           "camera_id", "detector_type", "detector_people_state",
                                           "phase"};

// Links the field names used in queries to the columns of the events table. "time.date" and
// "time.hour" share the datetime column, while "time.utc" has its own.
engine::EventsFieldsDescriptors Descriptors() {
  engine::EventsFieldsDescriptors d;
  d["camera"] = {.Key = "camera_id", .Value = "camera_id", .Type = "dictionary"};
  d["detector.type"] = {.Key = "detector_type", .Type = "set"};
  d["detector.people.state"] = {.Key = "detector_people_state", .Type = "set"};
  d["phase"] = {.Key = "phase", .Type = "set"};
  d["time.utc"] = {.Key = "time_utc", .Type = "datetime"};
  for (const char* f : {"time.date", "time.hour"}) d[f] = {.Key = "datetime", .Type = "datetime"};
  return d;
}

core::Error Fill(storage::EventsStorageClient& c, bool pg, int64_t n) {
  const char* ddl = pg ? "CREATE TABLE IF NOT EXISTS events (id bigint, team__id text, domain__id bigint, time_utc "
                         "timestamp, datetime timestamp, utc_offset integer, camera_id text, detector_type text, "
                         "detector_people_state text, phase text)"
                       : "CREATE TABLE IF NOT EXISTS events (id Int64, team__id String, domain__id Int64, time_utc "
                         "DateTime, datetime DateTime, utc_offset Nullable(Int32), camera_id String, detector_type "
                         "String, detector_people_state String, phase String) ENGINE = MergeTree() ORDER BY id";
  // An existing table is kept with its rows, so a second fill adds to the first, with ids starting
  // from 0 again.
  TC_CHECK(c.GetConnection().Exec(ddl).error());
  core::Time t = core::Now().UTC().Truncate(core::Hour).Add(-24 * core::Hour);
  std::vector<storage::bulk::Item> batch;
  for (int64_t i = 0; i < n; ++i) {
    // Events lie one second apart and start over after a day: event 86399 falls on the last second
    // and event 86400 has the time of event 0 again. As the start is a full hour 24 hours back,
    // none lies past the beginning of the current hour.
    core::Time at = t.Add(core::Duration((i % 86400) * 1000000000LL));
    // Values follow from the index, so repeated fills have the same spread: i = 17 gives "cam1"
    // and, as 17 % 3 is 2, the state "in". Every third event, from 0 on, is "out".
    batch.push_back({kColumns,
                     {static_cast<long long>(i), "team-a", 1LL, at, at, cast::Value(int32_t{0}),
                      "cam" + std::to_string(i % 16), "People", i % 3 ? "in" : "out", "happened"},
                     "events"});
    // Sends a full batch or whatever is left at the last event, so no tail is lost: 25000 events
    // go out as 10000, 10000 and 5000. With a count of 0 only the table is created.
    if (batch.size() == 10000 || i + 1 == n) {
      TC_CHECK(c.BulkInsert(batch));
      batch.clear();
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // All five arguments are required in each mode. The fourth is a port when serving and a count
  // when filling; the preset is read by the direct mode only, since in "api" mode it comes with
  // the request.
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s api|direct|fill postgres|clickhouse STORE_URL PORT|COUNT PRESET\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1], kind = argv[2], url = argv[3], preset = argv[5];
  // Any store kind other than "postgres" selects ClickHouse.
  bool pg = kind == "postgres";
  std::unique_ptr<storage::EventsStorageClient> store;
  if (pg) {
    auto c = storage::postgres::NewEventsStorageClient(url, {}, 0);
    if (!c.ok()) return Fail(c.error());
    store = std::move(*c);
  } else {
    auto c = storage::clickhouse::NewEventsStorageClient(url, "standalone");
    if (!c.ok()) return Fail(c.error());
    store = std::move(*c);
  }
  if (mode == "fill") {
    if (auto err = Fill(*store, pg, std::atoll(argv[4]))) return Fail(err);
    return 0;
  }
  auto real = std::make_shared<engine::QueryEngine>(
      *store, engine::NewQueryBuilderForDialect(pg ? engine::DialectPostgres : engine::DialectClickHouse));
  engine::EventsTables tables = {"events"};
  auto descriptors = Descriptors();
  std::shared_ptr<http::Handler> h;
  // Any mode other than "fill" and "api" ends up in the direct branch.
  if (mode == "api") {
    auto dict = std::make_shared<qa::rest::query::testing::Dictionary>();
    // The service gets the same tables and descriptors that the direct mode prepares its
    // statements with, so both modes describe the store alike.
    dict->tables = tables;
    dict->descriptors = descriptors;
    auto service = std::make_shared<qa::query::Service>(qa::query::NewEngine(real), dict,
                                                        std::make_shared<qa::rest::query::testing::Video>(),
                                                        std::make_shared<qa::rest::query::testing::Cloud>());
    auto registry = std::make_shared<::metrics::Registry>();
    auto histograms = qa::metrics::prometheus::NewPrometheusMetricsRegistry(registry);
    auto api = std::make_shared<qa::rest::restapi::TarvoDataQueryAPI>(std::string(qa::rest::Description()));
    qa::rest::query::bindApi(*api, service, std::make_shared<qa::rest::query::testing::Accounts>(),
                             std::make_shared<qa::rest::query::testing::Sites>(), *histograms);
    auto requests = tarvodata::internal::pkg::prometheus::NewMetricsRegistry(registry, "query");
    // A caller whose claims the memo holds already.
    tarvodata::internal::pkg::auth::claims::TarvoDataClaims caller;
    // Team and domain match what Fill writes; with other values the queries would not be scoped to
    // those rows.
    caller.TeamID = "team-a";
    caller.Domains = {1};
    auto principal = std::any(tarvodata::internal::pkg::auth::claims::Principal(
        std::make_shared<const tarvodata::internal::pkg::auth::claims::TarvoDataClaims>(caller)));
    // The check ignores the token's text and hands out the principal built above, so each request
    // runs with the same team and domain.
    api->AuthTokenAuth = [principal](std::string_view) {
      openapi::AuthResult<std::any> r;
      r.applied = true;
      r.principal = principal;
      return r;
    };
    h = qa::rest::NewHandler(*requests, (*requests)->Handler(), api);
  } else {
    // The statements the API runs for the preset, prepared once.
    qa::rest::models::TimePeriod period;
    period.Type = "forever";
    auto queries = qa::rest::query::reportBuilders().at(preset)(period, {});
    std::vector<std::optional<qa::rest::models::Query>> batch(queries.begin(), queries.end());
    std::vector<qa::query::BatchItem> items;
    // The conversion fills items and returns a message that is empty on success. Team and domain
    // are those of the "api" caller, so both modes ask for the same rows.
    if (auto m = qa::rest::query::convertQueriesFromRequest(batch, "team-a", {1}, false, items); !m.empty())
      return Fail(core::errors::New(m));
    std::vector<engine::ClauseSQL> statements;
    for (const auto& it : items) {
      auto s = real->Prepare(tables, descriptors, *it.Query);
      if (!s.ok()) return Fail(s.error());
      // Placeholders are rewritten to the store's form here, once per statement and for its number
      // of arguments, so a request has only to send text and arguments.
      s->text = store->SetVarsPlaceholders(s->text, static_cast<int>(s->args.size()));
      statements.push_back(std::move(*s));
    }
    auto scan = store->GetRowsScanFunc();
    // The handler borrows this pointer. The store is owned by main, which stays in ListenAndServe
    // while requests are served.
    storage::EventsStorageClient* conn = store.get();
    h = http::MakeHandler([statements, scan, conn](http::ResponseWriter& w, http::Request&) {
      std::string out = "{\"result\":[";
      for (size_t i = 0; i < statements.size(); ++i) {
        auto rs = conn->GetConnection().Query(statements[i].text, statements[i].args);
        // A failing query ends the request with status 500 and no body, as nothing has been
        // written yet. A result that cannot be scanned becomes null at its place instead, and the
        // other results still go out.
        if (!rs.ok()) {
          w.WriteHeader(500);
          return;
        }
        auto rows = scan(*rs);
        if (i) out += ',';
        out += rows.ok() ? json::Marshal(*rows) : "null";
      }
      out += "]}\n";
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(out);
    });
  }
  http::ServerOptions o;
  // With keep-alives off each request also pays for a new connection, equally in both serving
  // modes.
  o.keep_alives = false;
  http::Server server(h, o);
  // The call returns only when serving has ended or could not start, and the program then leaves
  // with 1.
  return Fail(server.ListenAndServe("127.0.0.1:" + std::string(argv[4])));
}
