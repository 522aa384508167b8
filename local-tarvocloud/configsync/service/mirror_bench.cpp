// One mirror pass of an installation served by the loopback tunnel server, beside one
// multi-row INSERT of the same camera rows on the same pool. Compare the cameras/s counters of
// the first pass with the insert's; "statements" is what one pass sends to PostgreSQL (BEGIN
// and COMMIT included) and stays the same whatever the installation's size.
//
//   TC_PG_URL=... build/local-tarvocloud/configsync/service/local_tarvocloud_configsync_mirror_bench
#include <benchmark/benchmark.h>

#include <atomic>

#include "local-tarvocloud/configsync/service/clients/store.h"
#include "local-tarvocloud/configsync/service/service.h"
#include "platform/db/db.h"
#include "testing/faketvr/faketvr.h"
#include "testing/pg/pg.h"

namespace {

namespace cs = local_tarvocloud::configsync;
namespace cm = local_tarvocloud::model;

// The slow-statement callback belongs to the process and not to one World, so the count runs on
// across benchmarks. A pass is measured as the difference of two readings, not by the value
// itself.
std::atomic<int64_t> g_statements{0};

// Accepts each subscription and publish and drops it, so that the time of a pass covers the tunnel
// fetch, the diff and the store but no message broker. A null core::Error means success, which
// lets SyncConfigForDomain run to its end.
class QuietQueue final : public cs::service::QueueService {
 public:
  core::Error OnDeleteNodeEvent(NodeHandler) override { return nullptr; }
  core::Error OnDomainWentOnline(DomainHandler) override { return nullptr; }
  core::Error PublishDomainCameraConfigChanged(const ctx::Context&, int64_t) override { return nullptr; }
  core::Error PublishDomainGroupConfigChanged(const ctx::Context&, int64_t) override { return nullptr; }
};

// Only the number varies, so the same i names the same camera in both versions of the list and in
// the two plain inserts.
std::string AccessPoint(int i) { return "hosts/N1/DeviceIpint." + std::to_string(i) + "/SourceEndpoint.video:0:0"; }

// The installation's list: cameras [from, from + n), those below `changed` in a new version.
std::string CameraList(int from, int n, int changed) {
  std::string body = R"({"nodeName":"N1","cameras":[)";
  // `changed` is compared with the camera's number, not with its place in the list: CameraList(1,
  // 10, 2) holds cameras 1 to 10, and camera 1 alone has version 2.0.
  for (int i = from; i < from + n; i++) {
    // Compared with `from` and not with 0, because a list may start at a later camera and must not
    // open with a comma.
    if (i > from) body += ",";
    body += R"({"accessPoint":")" + AccessPoint(i) + R"(","displayId":")" + std::to_string(i) +
            R"(","displayName":"Camera )" + std::to_string(i) + R"(","comment":"hall","groupIds":["g1","g2"],)" +
            R"("geoLatitude":55.75,"geoLongitude":37.61,"geoAzimuth":90,"model":"M-200","vendor":"V",)" +
            R"("version":")" + (i < changed ? "2.0" : "1.0") +
            R"(","ipAddress":"10.0.0.1","vmsUid":"hosts/N1/DeviceIpint.)" + std::to_string(i) + R"(","nodeName":"N1"})";
  }
  return body + "]}";
}

// Members are destroyed in reverse order: the service goes first, then the tunnel server and this
// reference to the store, and the database last, after everything that may still hold a connection
// to it.
struct World {
  std::unique_ptr<tctest::pg::Database> db;
  std::shared_ptr<cs::service::clients::PGStore> store;
  tctest::faketvr::Server tvr;
  std::unique_ptr<cs::service::Service> svc;

  // A constructor has no result to return, so a failed step just leaves `svc` null, and Ready()
  // turns that into a skipped benchmark.
  World() {
    static bool counting = [] {
      // The function-local static installs the callback once, however many Worlds are built; a
      // second installation is never attempted. The threshold of one tick makes ordinary
      // statements count as slow, which turns the slow log into a statement counter.
      db::SetSlowStatementLog(core::Duration(1), [](std::string_view, core::Duration) { g_statements++; });
      return true;
    }();
    (void)counting;
    auto d = tctest::pg::Database::Empty();
    if (!d.ok()) return;
    db = std::move(*d);
    auto s = cs::service::clients::NewStore(db->URL(), logging::Logger(), 1);
    if (!s.ok()) return;
    store = *s;
    // Domain 7 is connected with the capability of listing cameras. The benchmarks sync that same
    // id, and the array insert writes it as a literal.
    cm::ConnectionInfo conn;
    conn.DomainInfoMsg = cm::DomainInfoMsg{};
    conn.DomainInfoMsg->Capabilities = cm::AgentCapabilities{std::vector<std::string>{"agent.cap.list.cameras"}};
    tvr.Connect(7, conn);
    // The backend is null because a mirror pass checks no token; in Service only the two Auth
    // functions use it.
    svc = std::make_unique<cs::service::Service>(cs::config::Config{}, logging::Logger(),
                                                 std::make_shared<QuietQueue>(), nullptr,
                                                 cs::service::NewTVRClient(tvr.Addr(), logging::Logger()), store);
  }
  // On false the caller must return at once, since `svc` is null then and `store` may be too.
  bool Ready(benchmark::State& state) {
    if (!svc) state.SkipWithError("no database: set TC_PG_URL to the server of scripts/services");
    return svc != nullptr;
  }
  // The sync records go with the cameras, so that neither table grows from one iteration to the
  // next.
  void Clear() { (void)store->Pool().Exec("TRUNCATE cf_cameras, cf_syncs"); }
};

void BM_MirrorFirstPass(benchmark::State& state) {
  World w;
  if (!w.Ready(state)) return;
  int n = static_cast<int>(state.range(0));
  w.tvr.Answer("/api/v1/cc/domain/cameras", {.body = CameraList(0, n, 0)});
  int64_t statements = 0;
  // The mirror is emptied before each iteration, so all n cameras are additions every time.
  for (auto _ : state) {
    state.PauseTiming();
    w.Clear();
    // Read after Clear(), which keeps the TRUNCATE out of the count as well as out of the time.
    int64_t before = g_statements.load();
    state.ResumeTiming();
    if (core::Error e = w.svc->SyncConfigForDomain(ctx::Context(), 7)) state.SkipWithError(e.Message().c_str());
    // Overwritten in each iteration: the counter reports the last pass, not a sum.
    statements = g_statements.load() - before;
  }
  // kIsRate divides the total by the elapsed time: 50 iterations of 1000 cameras in 10 seconds
  // give 5000 cameras/s.
  state.counters["cameras/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["statements"] = static_cast<double>(statements);
}

// Every pass moves between two versions of the installation: a tenth of the cameras changed,
// a hundredth added and as many removed.
void BM_MirrorChangedPass(benchmark::State& state) {
  World w;
  if (!w.Ready(state)) return;
  int n = static_cast<int>(state.range(0));
  // Integer division would give 10 / 100 = 0 for the small size, so both figures are held at 1 or
  // more and each pass has something to add, remove and change.
  int moved = std::max(1, n / 100), changed = std::max(1, n / 10);
  // For n = 1000, moved is 10 and changed is 100. The second list holds cameras 10 to 1009, with
  // 10 to 109 at version 2.0, so going to it removes 0 to 9, adds 1000 to 1009 and changes 100.
  // `moved` is added to the limit because the numbers below it are absent from that list.
  const std::string versions[2] = {CameraList(0, n, 0), CameraList(moved, n, moved + changed)};
  w.tvr.Answer("/api/v1/cc/domain/cameras", {.body = versions[0]});
  // An untimed pass stores the first version, so the first timed one, which starts with
  // versions[1], already meets a filled mirror.
  if (core::Error e = w.svc->SyncConfigForDomain(ctx::Context(), 7)) return state.SkipWithError(e.Message().c_str());
  int64_t statements = 0;
  int next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    w.tvr.Answer("/api/v1/cc/domain/cameras", {.body = versions[next]});
    // Flips between 1 and 0, so no pass gets the list that the pass before it stored.
    next ^= 1;
    int64_t before = g_statements.load();
    state.ResumeTiming();
    if (core::Error e = w.svc->SyncConfigForDomain(ctx::Context(), 7)) state.SkipWithError(e.Message().c_str());
    statements = g_statements.load() - before;
  }
  state.counters["cameras/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["statements"] = static_cast<double>(statements);
}

// The same rows in one INSERT ... VALUES of bound parameters on the store's pool.
void BM_MultiRowInsert(benchmark::State& state) {
  World w;
  if (!w.Ready(state)) return;
  int n = static_cast<int>(state.range(0));
  // The text depends on n alone and is built once, outside the timed loop; the iterations differ
  // in their arguments.
  std::string sql =
      "INSERT INTO cf_cameras (id, vms_uid, node_name, domain_id, access_point, display_id, display_name, comment, "
      "group_ids, geo_latitude, geo_longitude, geo_azimuth, model, vendor, version, ip_address) VALUES ";
  // PostgreSQL's protocol takes at most 65535 parameters in a statement. A thousand rows need
  // 16000; 4096 rows would need 65536 and no longer fit.
  constexpr int kCols = 16;
  for (int i = 0; i < n; i++) {
    sql += i ? ",(" : "(";
    for (int c = 0; c < kCols; c++) {
      // The values are all passed as strings, so each placeholder is cast to its column's type.
      // The order here must match the column list above and the value list below.
      static const char* casts[kCols] = {"uuid",  "text",   "text",   "bigint", "text", "text", "text", "text",
                                         "jsonb", "float8", "float8", "float8", "text", "text", "text", "text"};
      // Placeholders count on across rows: the third column of the second row (i = 1, c = 2) is 1
      // * 16 + 2 + 1, written as $19::text.
      sql += (c ? ",$" : "$") + std::to_string(i * kCols + c + 1) + "::" + casts[c];
    }
    sql += ")";
  }
  std::vector<db::Arg> args;
  for (auto _ : state) {
    state.PauseTiming();
    w.Clear();
    args.clear();
    for (int i = 0; i < n; i++) {
      for (const std::string& v :
           {core::NewUUID(), "hosts/N1/DeviceIpint." + std::to_string(i), std::string("N1"), std::string("7"),
            AccessPoint(i), std::to_string(i), "Camera " + std::to_string(i), std::string("hall"),
            std::string(R"(["g1","g2"])"), std::string("55.75"), std::string("37.61"), std::string("90"),
            std::string("M-200"), std::string("V"), std::string("1.0"), std::string("10.0.0.1")})
        args.emplace_back(v);
    }
    state.ResumeTiming();
    auto r = w.store->Pool().ExecArgs(sql, std::span<const db::Arg>(args));
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["cameras/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

// The same rows as one INSERT from parallel arrays, the shape the store itself sends: the
// floor of any pass that writes them.
void BM_ArrayInsert(benchmark::State& state) {
  World w;
  if (!w.Ready(state)) return;
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    w.Clear();
    // Only the columns that differ between cameras travel as arrays; the constant ones stand in
    // the SQL. The statement therefore has five parameters for any n.
    std::vector<std::string> id, uid, ap, display, name;
    for (int i = 0; i < n; i++) {
      id.push_back(core::NewUUID());
      uid.push_back("hosts/N1/DeviceIpint." + std::to_string(i));
      ap.push_back(AccessPoint(i));
      display.push_back(std::to_string(i));
      name.push_back("Camera " + std::to_string(i));
    }
    state.ResumeTiming();
    // unnest lines the arrays up by position, so all five must have the same length; a shorter one
    // would be filled up with NULLs.
    auto r = w.store->Pool().Exec(
        "INSERT INTO cf_cameras (id, vms_uid, node_name, domain_id, access_point, display_id, display_name, comment, "
        "group_ids, geo_latitude, geo_longitude, geo_azimuth, model, vendor, version, ip_address) SELECT x.id, "
        "x.uid, 'N1', 7, x.ap, x.display, x.name, 'hall', '[\"g1\",\"g2\"]'::jsonb, 55.75, 37.61, 90, 'M-200', 'V', "
        "'1.0', '10.0.0.1' FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], $5::text[]) AS x(id, uid, ap, "
        "display, name)",
        id, uid, ap, display, name);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["cameras/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

// Real time is used because much of a pass is spent waiting for the database, which the CPU time
// of this thread would leave out.
BENCHMARK(BM_MirrorFirstPass)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MirrorChangedPass)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiRowInsert)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArrayInsert)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
