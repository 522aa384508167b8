// Calculations per second of the calculator service beside the HTTP client alone sending
// the same GET with the same body bytes, both against the same stand-in calculator.
#include <benchmark/benchmark.h>

#include "local-tarvocloud/service/calculator/calculator.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "testing/calcfake/calcfake.h"

namespace {

namespace calc = local_tarvocloud::service::calculator;
namespace model = local_tarvocloud::model;

tctest::calcfake::Calculator& Fake() {
  static tctest::calcfake::Calculator* fake = [] {
    auto* f = new tctest::calcfake::Calculator();
    f->Calc({.body = R"({"platforms":[{"platform":"P1","cpuLoadPerServer":42.5,"nServers":1,"nCameras":12}],)"
                     R"("serverMemory":{"memorySize":8,"memoryUnit":"GIGABYTE"},"archiveGigabytes":512.4})"});
    return f;
  }();
  return *fake;
}

model::Site Site() {
  model::Site s;
  s.ArchiveDepth = 14;
  std::vector<model::SiteCameraGroup> groups;
  for (int i = 0; i < 3; ++i) {
    model::SiteCameraGroupStream st{.Resolution = "1920x1080", .FPS = 25, .Codec = "H264", .Bitrate = 2.0};
    st.Detectors = std::vector<std::string>{"detector.facial.recognition"};
    model::SiteCameraGroup g{.CamerasCount = 4, .PercentRecordsPerDay = 100};
    g.Streams = std::vector<model::SiteCameraGroupStream>{st};
    groups.push_back(g);
  }
  s.CameraGroups = groups;
  return s;
}

void BM_CalculateResources(benchmark::State& state) {
  auto& fake = Fake();
  auto svc = calc::NewCalculatorService(calc::Options{.addr = fake.Addr(), .scheme = "http", .cpu_benchmarks = {"P1"}});
  model::Site s = Site();
  ctx::Context c;
  int64_t n = 0;
  for (auto _ : state) {
    auto r = svc->CalculateResources(c, s);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->CPUPercent);
    if (++n % 1000 == 0) fake.Clear();  // the fake keeps every request it saw
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The HTTP client alone with the very bytes the service sends.
void BM_HTTPClientSameRequest(benchmark::State& state) {
  auto& fake = Fake();
  {
    auto svc =
        calc::NewCalculatorService(calc::Options{.addr = fake.Addr(), .scheme = "http", .cpu_benchmarks = {"P1"}});
    (void)svc->CalculateResources(ctx::Context(), Site());
  }
  const std::string body = fake.Last().body;
  const std::string url = "http://" + fake.Addr() + "/calc/api/v1/calc";
  http::Client client;
  int64_t n = 0;
  for (auto _ : state) {
    auto req = http::Request::New("GET", url, body);
    req->header.Set("Accept", "application/json");
    req->header.Set("Content-Type", "application/json");
    auto resp = client.Do(*req);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    auto got = io::ReadAll(*(*resp)->body);
    benchmark::DoNotOptimize(got);
    if (++n % 1000 == 0) fake.Clear();
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CalculateResources)->UseRealTime();
BENCHMARK(BM_HTTPClientSameRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
