// Event intake against the store's own bulk insert, side by side, on each events store in one
// run (needs the PostgreSQL, NATS and ClickHouse of scripts/services):
//   build/tarvodata/cmd/tarvodata/tarvodata_intake_bench [events] [postgres] [clickhouse]
// 1. Intake: the built program (writer batches of 20 messages, flushed by time every 30 s)
//    takes pushes of 500 events from 8 loaders, each push on a new connection, until the given
//    number of events (default 1,000,000, rounded up to whole batches) is accepted; the time
//    runs until every accepted event is a row of "events". The run is placed between two ticks
//    of the flush period, so every batch is flushed by size: a tick that found a batch filling
//    would leave the last messages a part batch waiting for the next tick, a wait of the
//    batching rather than of the intake's pace.
// 2. Direct: the same rows, as the writer prepares them, written with BulkInsert in calls of
//    10,000 rows into the same table after it was emptied.
// It prints both rates, their ratio and whether the stored rows equal the accepted events, for
// each store, then the stores' ratios side by side.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/core/uuid.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "tarvodata/internal/app/writer/event/event.h"
#include "tarvodata/internal/pkg/nats/client.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/fakehttp/configsync.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"
#include "testing/stan/server.h"
#include "testing/subprocess/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace td = tarvodata::internal;

constexpr int kLoaders = 8;
constexpr int kPushEvents = 500;
constexpr int kBatch = 20;
// The longest period at which the writer still writes a batch while it fills.
constexpr int kFlushPeriodSec = 30;
// Room a run needs before the next tick (a run of 1,000,000 events takes well under this).
constexpr core::Duration kRunRoom = 20 * core::Second;
constexpr int kDirectCall = 10000;
constexpr int64_t kCloudUser = 9501;
constexpr int64_t kDomain = 51;
constexpr const char* kToken = "bench-token";

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "intake bench: " << what << "\n";
  std::exit(1);
}

using tctest::subprocess::FreePort;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One push of kPushEvents events of the V2 layout, each on the camera the synchronizer knows.
std::string PushBody() {
  std::string body = "[";
  for (int i = 0; i < kPushEvents; i++) {
    if (i) body += ',';
    body += core::Sprintf(
        R"({"type":"detector","detector_type":"People","detector_name":"door %d","detector_id":"d%d",)"
        R"("camera_id":"cam-7","server_id":"srv","server_name":"Server","datetime":"2024-01-02T03:04:05"})",
        i % 16, i % 16);
  }
  return body + "]";
}

class Columns final : public td::app::writer::event::DictionaryClient {
 public:
  explicit Columns(td::pkg::storage::datatype::StorageColumnsTypes c) : c_(std::move(c)) {}
  core::Result<td::pkg::storage::datatype::StorageColumnsTypes> GetSchemaColumns() override { return c_; }

 private:
  td::pkg::storage::datatype::StorageColumnsTypes c_;
};

struct Store {
  std::unique_ptr<td::pkg::storage::EventsStorageClient> client;
  int64_t Count() {
    auto rs = client->GetConnection().Query("SELECT count(*) AS n FROM events");
    if (!rs.ok()) Die("count: " + rs.error().Message());
    auto rows = client->GetRowsScanFunc()(*rs);
    if (!rows.ok() || rows->empty()) Die("count rows");
    return (*rows)[0].GetFieldAsInt64("n");
  }
};

struct Outcome {
  std::string kind;
  double intake_rate = 0, direct_rate = 0;
  bool equal = false;
};

Outcome Measure(const std::string& kind, int64_t total) {
  int64_t pushes = (total + kPushEvents - 1) / kPushEvents;
  pushes = (pushes + kBatch - 1) / kBatch * kBatch;
  // The apps on ports picked free.
  const int backend = FreePort(), writer = FreePort(), supplier = FreePort();
  if (Env("TC_NATS_URL").empty()) Die("TC_NATS_URL not set");

  auto pg = tctest::pg::Database::Empty();
  if (!pg.ok()) Die("PostgreSQL: " + pg.error().Message());
  std::unique_ptr<tctest::clickhouse::Database> ch;
  if (kind == "clickhouse") {
    auto c = tctest::clickhouse::Database::New();
    if (!c.ok()) Die("ClickHouse: " + c.error().Message());
    ch = std::move(*c);
  }
  tctest::stan::Options so;
  so.nats_url = Env("TC_NATS_URL");
  so.cluster_id = "intake-bench-" + core::NewUUID();
  auto stan = tctest::stan::Start(so);
  if (!stan.ok()) Die("streaming stand-in: " + stan.error().Message());

  tctest::fakehttp::Server cloud;
  cloud.Answer({.body = core::Sprintf(R"({"result":"Ok","statusCode":200,"resultObject":{"active":true,"UserID":%d,)"
                                      R"("OrganizationID":%d,"DomainID":%d}})",
                                      kCloudUser, kCloudUser, kDomain)});
  tctest::fakehttp::ConfigSync sync;
  sync.SetCameras(kToken, R"({"cameras":[{"accessPoint":"hosts/cam-7","displayId":"7","displayName":"Gate",)"
                          R"("groups":[{"groupId":"g","groupName":"G"}]}]})");

  std::string dir = (fs::temp_directory_path() / ("tarvodata-intake-bench-" + core::NewUUID())).string();
  fs::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> env = {
      {"ALLUSERSPROFILE", dir},
      {"TARVODATA_LOG_DIR", "logs"},
      {"TARVODATA_LOG_LEVEL", "error"},
      {"NGINX_PORT", std::to_string(FreePort())},
      {"TARVODATA_PROFILER_ADDRESS", "127.0.0.1:" + std::to_string(FreePort())},
      {"TARVODATA_DB_URL", (*pg)->URL()},
      {"TARVODATA_NATS_URL", Env("TC_NATS_URL")},
      {"TARVODATA_NATS_CLUSTER_ID", so.cluster_id},
      {"TARVODATA_EVENTS_STORAGE_TYPE", kind},
      {"TARVODATA_EVENTS_STORAGE_BATCH_SIZE", std::to_string(kBatch)},
      {"TARVODATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC", std::to_string(kFlushPeriodSec)},
      {"TARVODATA_CLOUD_URL", cloud.URL()},
      {"TARVODATA_BACKEND_URL", "http://127.0.0.1:" + std::to_string(backend) + "/api/v1/tvd-backend"},
      {"TARVODATA_BACKEND_PORT", std::to_string(backend)},
      {"TARVODATA_WRITER_PORT", std::to_string(writer)},
      {"TARVODATA_SUPPLIER_PORT", std::to_string(supplier)},
      {"TARVODATA_DICTIONARY_PORT", std::to_string(FreePort())},
      {"TARVODATA_QUERY_PORT", std::to_string(FreePort())},
      {"TARVODATA_SCHEDULER_PORT", std::to_string(FreePort())},
      {"TARVODATA_CONFIGSYNC_ADDRESS", sync.URL()},
  };
  if (ch) env.push_back({"TARVODATA_CLICKHOUSE_URL", ch->URL()});
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("INVOCATION_ID");

  // The writer's ticks fall a whole number of periods after a moment between these two.
  core::Time launched = core::Now();
  auto program =
      tctest::subprocess::Child::Start({tctest::subprocess::BuiltProgram("tarvodata/cmd/tarvodata/tarvodata")});
  if (!program.ok()) Die(program.error().Message());
  // Its standard output is read away so that it never blocks on a full pipe.
  std::thread drain([&] {
    while ((*program)->ReadLine(3600 * core::Second)) {
    }
  });
  auto get = [](const std::string& url) {
    http::Client c;
    auto req = http::Request::New("GET", url);
    auto resp = c.Do(*req);
    return resp.ok() ? (*resp)->status_code : 0;
  };
  bool up = false;
  for (int i = 0; i < 3000 && !up; i++) {
    up = get("http://127.0.0.1:" + std::to_string(supplier) + "/api/v1/data/heartbeat") == 200 &&
         get("http://127.0.0.1:" + std::to_string(writer) + "/api/v1/tvd-writer/heartbeat") == 200;
    if (!up) core::SleepFor(40 * core::Millisecond);
  }
  if (!up) Die("the program did not come up");
  core::Time came_up = core::Now();

  // The customer, and a copy of every message the writer gets.
  auto vsaas = td::pkg::nats::NewNatsStreamingClient(so.cluster_id, "bench-" + core::NewUUID(), Env("TC_NATS_URL"),
                                                     "tarvodata.vsaas", "", false);
  if (!vsaas.ok()) Die(vsaas.error().Message());
  if (auto err = (*vsaas)->Publish(
          core::Sprintf(R"({"type":"tvdEventCreateCustomer","userID":%d,"userName":"B","orgID":%d,"orgName":"B"})",
                        kCloudUser, kCloudUser)))
    Die(err.Message());
  for (int i = 0; i < 600; i++) {
    int64_t n = 0;
    auto q = (*pg)->Pool().Query("SELECT count(*) FROM teams WHERE cloud_id = $1", kCloudUser);
    if (q.ok() && q->Next() && !q->Scan(n) && n == 1) break;
    core::SleepFor(50 * core::Millisecond);
  }
  std::mutex seen_mu;
  std::string seen;
  auto copy = td::pkg::nats::NewNatsStreamingClient(so.cluster_id, "bench-" + core::NewUUID(), Env("TC_NATS_URL"),
                                                    "tarvodata.events", "", false);
  if (!copy.ok()) Die(copy.error().Message());
  if (auto err = (*copy)->Subscribe(1000, [&](td::pkg::queue::MessageReader& m) {
        std::lock_guard l(seen_mu);
        if (seen.empty()) seen = std::string(m.Payload());
        (void)m.Ack();
      }))
    Die(err.Message());

  const std::string body = PushBody();
  auto push = [&]() {
    // A client of its own: a new connection for every push.
    http::Client c(http::ClientOptions{.timeout = 60 * core::Second});
    auto req =
        http::Request::New("POST", "http://127.0.0.1:" + std::to_string(supplier) + "/api/v1/data/any/push", body);
    req->header.Set("Authorization", kToken);
    req->header.Set("Content-Type", "application/json");
    auto resp = c.Do(*req);
    if (!resp.ok()) return 0;
    (void)io::ReadAll(*(*resp)->body);
    return (*resp)->status_code;
  };

  // A first batch of pushes shows that every key is a column and the rows arrive; then the
  // table is emptied.
  for (int i = 0; i < kBatch; i++)
    if (push() != 200) Die("a first push was refused");
  Store store;
  if (kind == "postgres") {
    auto c = td::pkg::storage::postgres::NewEventsStorageClient((*pg)->URL(), {}, 0, {});
    if (!c.ok()) Die(c.error().Message());
    store.client = std::move(*c);
  } else {
    auto c = td::pkg::storage::clickhouse::NewEventsStorageClient(ch->URL(), "standalone", {});
    if (!c.ok()) Die(c.error().Message());
    store.client = std::move(*c);
  }
  for (int i = 0; i < 600 && store.Count() < kBatch * kPushEvents; i++) core::SleepFor(50 * core::Millisecond);
  if (store.Count() != kBatch * kPushEvents) Die("the first push's rows did not arrive; see " + dir + "/logs/data.log");
  const std::string empty = kind == "postgres" ? "TRUNCATE events" : "TRUNCATE TABLE events";
  if (auto r = store.client->GetConnection().Exec(empty); !r.ok()) Die(r.error().Message());

  // Too close to the next tick: the run starts just after it.
  const core::Duration period = kFlushPeriodSec * core::Second;
  core::Duration since = core::Now().Sub(launched);
  for (int64_t k = 1; k * period - kRunRoom <= since; k++) {
    core::Duration after_tick = came_up.Sub(launched) + k * period + 200 * core::Millisecond;
    if (since < after_tick) {
      core::SleepFor(after_tick - since);
      break;
    }
  }

  std::atomic<int64_t> next{0}, accepted{0}, refused{0};
  core::Time start = core::Now();
  std::vector<std::thread> loaders;
  for (int i = 0; i < kLoaders; i++)
    loaders.emplace_back([&] {
      // A refused push is tried again (a few times), so the run ends on a whole batch.
      while (next.fetch_add(1) < pushes)
        for (int tries = 0; tries < 5; tries++) {
          if (push() == 200) {
            accepted += 1;
            break;
          }
          refused += 1;
        }
    });
  for (auto& t : loaders) t.join();
  core::Time pushed = core::Now();
  int64_t want = accepted * kPushEvents, stored = 0;
  // Since when the count stood at its last value below the whole.
  int64_t last = -1;
  core::Time last_since = core::Now();
  for (int i = 0; i < 6000; i++) {
    stored = store.Count();
    if (stored >= want) break;
    if (stored != last) last = stored, last_since = core::Now();
    core::SleepFor(100 * core::Millisecond);
  }
  core::Time done = core::Now();
  double intake_s = done.Sub(start).Seconds();
  // A tick of the flush period that found a batch filling flushed it early, so the last
  // messages make a part batch that waits for the next tick (up to a period, 1 s here): a wait
  // of the batching, not of the intake's pace.
  double tail_s = 0;
  if (last >= 0 && want - last < kDirectCall && done.Sub(last_since) > 200 * core::Millisecond)
    tail_s = done.Sub(last_since).Seconds();

  // How much of that time the writer spent in its flushes.
  std::string flushes;
  {
    http::Client c;
    auto req = http::Request::New("GET", "http://127.0.0.1:" + std::to_string(writer) + "/api/v1/tvd-writer/metrics");
    auto resp = c.Do(*req);
    if (resp.ok()) {
      std::string text = io::ReadAll(*(*resp)->body).value_or("");
      for (const char* m : {"writer_batch_flush_duration_seconds_sum", "writer_batch_flush_duration_seconds_count"})
        for (size_t at = text.find(m); at != std::string::npos; at = text.find(m, at + 1))
          if (at == 0 || text[at - 1] == '\n') flushes += text.substr(at, text.find('\n', at) - at) + "\n";
    }
  }
  (*program)->Kill(SIGTERM);
  (void)(*program)->Wait(60 * core::Second);
  drain.join();
  (void)(*copy)->Unsubscribe();

  // The writer's rows of one message, made again by the writer's own preparation.
  std::string msg;
  {
    std::lock_guard l(seen_mu);
    msg = seen;
  }
  if (msg.empty()) Die("no message was seen on the events subject");
  td::pkg::event::EventsDTO dto;
  json::Decoder dec(msg);
  dec.UseNumber();
  if (auto err = dec.Decode(dto)) Die(err.Message());
  td::pkg::storage::datatype::StorageColumnsTypes types;
  {
    auto rows = (*pg)->Pool().Query("SELECT table_name, name, type FROM columns");
    if (!rows.ok()) Die(rows.error().Message());
    while (rows->Next()) {
      std::string t, n, ty;
      if (auto err = rows->Scan(t, n, ty)) Die(err.Message());
      types[t + "." + n] = ty;
    }
  }
  td::app::writer::event::Service prep(td::app::writer::event::Service::Options{
      nullptr, nullptr, nullptr, std::make_shared<Columns>(types), 1, core::Second});
  auto one = prep.PrepareEventsStmts(dto);
  if (!one.ok()) Die(one.error().Message());
  {
    // Diagnostics: what one flush of 20 messages costs the writer besides the insert.
    core::Time t0 = core::Now();
    for (int i = 0; i < 20; i++) {
      td::pkg::event::EventsDTO d;
      json::Decoder dd(msg);
      dd.UseNumber();
      (void)dd.Decode(d);
    }
    core::Time t1 = core::Now();
    for (int i = 0; i < 20; i++) {
      td::pkg::event::EventsDTO d;
      json::Decoder dd(msg);
      dd.UseNumber();
      (void)dd.Decode(d);
      (void)prep.PrepareEventsStmts(d);
    }
    core::Time t2 = core::Now();
    for (int i = 0; i < 20; i++) {
      auto rows = (*pg)->Pool().Query("SELECT name, type, is_nullable, table_name FROM columns");
      int n = 0;
      while (rows.ok() && rows->Next()) n++;
    }
    core::Time t3 = core::Now();
    for (int i = 0; i < 20; i++) (void)td::app::writer::event::RowsFromPayload(msg, types);
    core::Time t4 = core::Now();
    std::cout << "per 20 messages: decode " << t1.Sub(t0).Seconds() << " s, decode+prepare " << t2.Sub(t1).Seconds()
              << " s, catalogue reads " << t3.Sub(t2).Seconds() << " s, rows from the text " << t4.Sub(t3).Seconds()
              << " s\n";
  }
  std::vector<td::pkg::storage::bulk::Item> call;
  while (static_cast<int>(call.size()) < kDirectCall) call.insert(call.end(), one->begin(), one->end());
  call.resize(kDirectCall);
  if (auto r = store.client->GetConnection().Exec(empty); !r.ok()) Die(r.error().Message());
  int64_t calls = (want + kDirectCall - 1) / kDirectCall;
  core::Time direct_start = core::Now();
  for (int64_t i = 0; i < calls; i++)
    if (auto err = store.client->BulkInsert(call)) Die("bulk insert: " + err.Message());
  double direct_s = core::Now().Sub(direct_start).Seconds();
  int64_t direct_rows = store.Count();
  // Diagnostics: the calls above reuse one row list, warm in the caches; the writer's rows
  // are made anew for each batch on other threads. The same calls with a fresh copy each
  // (made outside the time) show what that costs.
  double fresh_s = 0;
  constexpr int kFreshCalls = 20;
  for (int i = 0; i < kFreshCalls; i++) {
    std::vector<td::pkg::storage::bulk::Item> fresh;
    std::thread([&] { fresh = call; }).join();
    core::Time t = core::Now();
    if (auto err = store.client->BulkInsert(fresh)) Die("bulk insert: " + err.Message());
    fresh_s += core::Now().Sub(t).Seconds();
  }

  // Diagnostics: how much of an insertion is left once its body has gone: a stream of the
  // same rows, finished after a pause long enough for every row to be sent.
  double tail_ms = 0;
  {
    auto rows = std::make_shared<const std::vector<td::pkg::storage::bulk::Item>>(call);
    constexpr int kStreams = 10;
    for (int i = 0; i < kStreams; i++) {
      auto stream = store.client->BeginBulkInsert();
      stream->Add([rows] { return rows; });
      core::SleepFor(300 * core::Millisecond);
      core::Time t = core::Now();
      if (auto err = stream->Finish()) Die("stream: " + err.Message());
      tail_ms += core::Now().Sub(t).Seconds() * 1e3 / kStreams;
    }
  }
  std::cout << "an insertion's time left once all its rows were sent: " << tail_ms << " ms (a whole call "
            << direct_s * 1e3 / calls << " ms)\n";
  double intake_rate = static_cast<double>(stored) / intake_s;
  double direct_rate = static_cast<double>(direct_rows) / direct_s;
  std::cout << "store " << kind << "\n"
            << "intake: " << accepted << " pushes accepted (" << refused << " refused), " << want
            << " events accepted, " << stored << " rows stored in " << intake_s << " s (pushing took "
            << pushed.Sub(start).Seconds() << " s): " << intake_rate << " events/s\n"
            << "direct: " << direct_rows << " rows in " << calls << " BulkInsert calls of " << kDirectCall << " in "
            << direct_s << " s: " << direct_rate << " rows/s\n"
            << "ratio intake/direct: " << intake_rate / direct_rate << "\n"
            << "the last " << (tail_s > 0 ? want - last : 0) << " rows, a part batch, waited " << tail_s
            << " s for the flush by time; ratio without that wait: "
            << static_cast<double>(stored) / (intake_s - tail_s) / direct_rate << "\n"
            << "direct with a fresh copy of the rows for each call: " << kFreshCalls * kDirectCall / fresh_s
            << " rows/s\n"
            << "writer flushes:\n"
            << flushes << "stored rows equal accepted events: " << (stored == want ? "yes" : "no") << "\n";
  fs::remove_all(dir);
  (*stan)->Shutdown();
  return Outcome{kind, intake_rate, direct_rate, stored == want};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t total = argc > 1 ? std::atoll(argv[1]) : 1000000;
  std::vector<std::string> kinds;
  for (int i = 2; i < argc; i++) kinds.emplace_back(argv[i]);
  if (kinds.empty()) kinds = {"postgres", "clickhouse"};
  for (const auto& k : kinds)
    if (k != "postgres" && k != "clickhouse") Die("store is postgres or clickhouse");
  std::vector<Outcome> out;
  for (const auto& k : kinds) out.push_back(Measure(k, total));
  // Each ratio from its own run of intake and direct insert, side by side.
  std::cout << "\n" << total << " events          intake/s     direct/s     ratio  rows equal\n";
  bool all = true;
  for (const auto& o : out) {
    std::cout << core::Sprintf("%-20s %12.0f %12.0f %9.3f  %s\n", o.kind, o.intake_rate, o.direct_rate,
                               o.intake_rate / o.direct_rate, o.equal ? "yes" : "no");
    all = all && o.equal;
  }
  return all ? 0 : 2;
}
