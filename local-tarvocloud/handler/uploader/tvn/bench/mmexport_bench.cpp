// A 32 MiB exported file posted by an on-site server to POST "/tvn/api/v2/mmexport" (the
// whole web API on a loopback port, its domain token checked, the file passed on to the
// upload service and its rows written) against the same bytes uploaded straight to the
// upload service with the same signed domain quota, both through the same libcurl client.
// One run prints both; the ratio of their times is the cloud's overhead (PostgreSQL, Redis
// and the streaming stand-in of scripts/services):
//   build/local-tarvocloud/handler/uploader/tvn/local_tarvocloud_handler_uploader_tvn_mmexport_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/service/uploader/uploader.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "testing/pg/pg.h"

namespace {

namespace lt = local_tarvocloud;
using lt::handler::v3::testing::Engine;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

constexpr int64_t kSize = int64_t{32} << 20;
constexpr int64_t kQuota = int64_t{1} << 50;

struct World {
  std::unique_ptr<tctest::pg::Database> db;
  std::unique_ptr<Engine> engine;
  lt::model::Domain domain;
  std::string token, body;
  http::Client client{http::ClientOptions{.timeout = 60 * core::Second}};
};

World& W() {
  static World* w = [] {
    auto* w = new World();
    auto d = tctest::pg::CloudDatabase();
    if (!d.ok()) Fail(d.error().Message());
    w->db = std::move(*d);
    w->engine = Engine::Start(
        w->db->URL(), {.audit_mode = false,
                       .uploader = true,
                       .quiet = true,
                       .env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "100000"}, {"TARVOCLOUD_RATE_LIMIT_BURST", "100000"}},
                       .serve = lt::handler::cloud::testing::WebAPI()});
    if (!w->engine) Fail("the engine did not start");
    w->domain = w->engine->CreateDomain(w->engine->CreateUser());
    if (w->db->Pool().Exec("UPDATE domain SET mm_size = $2 WHERE id = $1", w->domain.ID, kQuota).error())
      Fail("no quota");
    w->token = w->engine->DomainToken(w->domain);
    w->body.assign(static_cast<size_t>(kSize), 'x');
    for (size_t i = 0; i < w->body.size(); i += 4096) w->body[i] = static_cast<char>(i / 4096);
    return w;
  }();
  return *w;
}

void Post(benchmark::State& state, const std::string& url, const std::map<std::string, std::string>& headers) {
  World& w = W();
  for (auto _ : state) {
    auto req = http::Request::New("POST", url, w.body);
    if (!req.ok()) Fail(req.error().Message());
    req->header.Set("Content-Type", "application/octet-stream");
    for (const auto& [k, v] : headers) req->header.Set(k, v);
    auto resp = w.client.Do(*req);
    if (!resp.ok()) Fail(resp.error().Message());
    auto text = io::ReadAll(*(*resp)->body);
    if ((*resp)->status_code != 200) Fail(url + ": " + (text.ok() ? *text : ""));
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_CloudMmexport(benchmark::State& state) {
  World& w = W();
  Post(state, w.engine->URL() + "/tvn/api/v2/mmexport?name=bench.pdf&reason=bench", {{"Authorization", w.token}});
}

void BM_UploaderDirect(benchmark::State& state) {
  World& w = W();
  std::string id = std::to_string(w.domain.ID), quota = std::to_string(kQuota);
  std::string url = w.engine->UploaderURL() + "/api/v1/uploader/file?name=bench.pdf&type=mmexport" +
                    "&mimeType=application/pdf&fileSize=" + std::to_string(kSize) +
                    "&entityType=domain&entityId=" + id + "&dailySize=" + quota + "&monthlySize=" + quota;
  std::string sign =
      lt::service::uploader::CalculateQuotaSign(Engine::kUploaderSignSecret, "domain", w.domain.ID, kQuota, kQuota);
  Post(state, url, {{"X-Uploader-Sign", sign}});
}

// Interleaved, so a slow moment of the machine falls on both.
BENCHMARK(BM_UploaderDirect)->Iterations(6)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudMmexport)->Iterations(6)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
