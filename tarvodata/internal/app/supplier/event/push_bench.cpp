// One push of 500 events as a loader sends them, on the camera the synchronizer knows, from the
// route's decoded values to the published text: written straight from the values, and converted
// to objects first as a push of the older layout is.
#include <benchmark/benchmark.h>

#include "platform/core/core.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/supplier/event/event.h"

namespace {

namespace ev = tarvodata::internal::app::supplier::event;
namespace td = tarvodata::internal;

class Pub final : public ev::QueuePublisher {
 public:
  core::Error Publish(std::string_view p) override {
    bytes += p.size();
    return nullptr;
  }
  size_t bytes = 0;
};

class Sub final : public td::pkg::queue::QueueSubscriber {
 public:
  core::Error Subscribe(int, td::pkg::queue::MessageHandler) override { return nullptr; }
  core::Error Unsubscribe() override { return nullptr; }
};

class Teams final : public ev::Authenticator {
 public:
  core::Result<td::pkg::auth::claims::TarvoDataClaims> AuthByTarvoNetUserID(int64_t) override {
    return td::pkg::auth::claims::TarvoDataClaims{};
  }
};

class Counters final : public ev::MetricsRegisterer {
 public:
  void RegisterError() override {}
  void RegisterEvents(int64_t) override {}
  void RegisterEventsDTO() override {}
  void RegisterMessageAckError() override {}
};

class Sync final : public ev::ConfigSyncClient {
 public:
  core::Result<std::map<std::string, ev::Camera>> GetDomainCameras(const std::string&) override {
    return std::map<std::string, ev::Camera>{{"cam-7", {"hosts/cam-7", "7", "Gate", "g1", "Yard"}}};
  }
};

std::string Body() {
  std::string body = "[";
  for (int i = 0; i < 500; i++) {
    if (i) body += ',';
    body += core::Sprintf(
        R"({"type":"detector","detector_type":"People","detector_name":"door %d","detector_id":"d%d",)"
        R"("camera_id":"cam-7","server_id":"srv","server_name":"Server","datetime":"2024-01-02T03:04:05"})",
        i % 16, i % 16);
  }
  return body + "]";
}

std::vector<::json::Value> Decode(const std::string& body) {
  std::vector<::json::Value> out;
  ::json::Decoder d(body);
  d.UseNumber();
  if (d.Decode(out)) core::Panic("bad push");
  return out;
}

void Run(benchmark::State& state, bool objects) {
  auto pub = std::make_shared<Pub>();
  ev::Service svc{pub, std::make_shared<Sub>(), std::make_shared<Teams>(), std::make_shared<Counters>(),
                  std::make_shared<Sync>()};
  const auto events = Decode(Body());
  for (auto _ : state) {
    core::Error err;
    if (objects) {
      std::vector<sharedutil::json::Object> o;
      o.reserve(events.size());
      for (const auto& e : events) o.emplace_back(sharedutil::json::FromJSON(e).AsMap());
      err = svc.ProcessDataloaderEvents("t", "team", 17, 5, std::move(o));
    } else {
      err = svc.ProcessDataloaderPush("t", "team", 17, 5, events);
    }
    if (err) core::Panic(err.Message());
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetBytesProcessed(static_cast<int64_t>(pub->bytes));
}

// The route's reading of the body, the same for both ways; for the share of the whole.
void BM_RouteDecode(benchmark::State& state) {
  const std::string body = Body();
  for (auto _ : state) benchmark::DoNotOptimize(Decode(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_PushStraight(benchmark::State& s) { Run(s, false); }
void BM_PushAsObjects(benchmark::State& s) { Run(s, true); }
BENCHMARK(BM_RouteDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushStraight)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushAsObjects)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
