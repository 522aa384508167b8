#include "local-tarvocloud/service/calculator/calculator.h"

#include <algorithm>
#include <cmath>

#include "local-tarvocloud/service/calculator/client/client.h"
#include "local-tarvocloud/service/calculator/client/client_calc_controller.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/core/scope_exit.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::service::calculator {

const core::Error ErrMaxCPULoadExceeded = core::errors::New("max CPU load per server exceeded");

namespace {

namespace m = models;
namespace cc = client::calc_controller;

// The calculator's keys are 32-bit; a larger value keeps its low 32 bits.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Toward zero, as a whole number; values outside 64 bits are clamped rather than undefined.
int64_t Trunc(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

std::vector<std::optional<m::StreamRequest>> ConvertStreams(const model::SiteCameraGroup& g) {
  std::vector<std::optional<m::StreamRequest>> out;
  if (!g.Streams) return out;
  for (const auto& s : *g.Streams)
    out.push_back(m::StreamRequest{.Bitrate = s.Bitrate,
                                   .CodecName = s.Codec,
                                   .Detectors = s.Detectors,
                                   .Fps = Low32(s.FPS),
                                   .Resolution = s.Resolution});
  return out;
}

std::vector<std::optional<m::APICameraRequest>> ConvertCameraRequests(const model::Site& site) {
  std::vector<std::optional<m::APICameraRequest>> out;
  if (!site.CameraGroups) return out;
  for (const auto& g : *site.CameraGroups)
    out.push_back(m::APICameraRequest{.CameraCount = Low32(g.CamerasCount),
                                      .PercentRecordsPerDay = Low32(g.PercentRecordsPerDay),
                                      .Streams = ConvertStreams(g)});
  return out;
}

class Service : public model::CalculatorService {
 public:
  explicit Service(Options o)
      : max_cpu_(o.max_cpu_load_per_server), benchmarks_(std::move(o.cpu_benchmarks)), limit_(o.call_limit),
        // The reply may rightly take the whole per-call limit to start.
        http_(http::ClientOptions{.idle_timeout = o.call_limit}) {
    transport_ = openapi::httpapi::NewTransport({.host = o.addr, .base_path = "/calc", .schemes = {o.scheme}}, &http_);
    client_ = cc::New(transport_.get(), &openapi::DefaultFormats());
  }

  core::Result<model::SiteResourcesSupervisor> CalculateResources(const ctx::Context& c,
                                                                  const model::Site& s) override {
    m::APIPlatformRequest pr{.ArchiveDays = Low32(s.ArchiveDepth),
                             .CameraRequests = ConvertCameraRequests(s),
                             .MaxCPULoadPerServer = Low32(max_cpu_),
                             .Product = "TARVO_NEXT"};
    if (!benchmarks_.empty()) pr.CPUBenchmarks = benchmarks_;
    auto [bc, cancel] = c.WithTimeout(limit_);  // a call under a context takes no other limit
    core::ScopeExit done(cancel);
    auto r = client_->GetUpdateInfoUsingGET(cc::NewGetUpdateInfoUsingGETParams()
                                                .WithCalcRequest(m::CalcRequest{.PlatformRequest = std::move(pr)})
                                                .WithContext(bc));
    if (!r.ok()) return r.error();
    m::CalcResponse reply = (*r)->Payload.value_or(m::CalcResponse{});
    auto log = util::LoggerWithCtxData(&c);
    if (log.Enabled(logging::Level::kDebug)) {
      auto text = reply.MarshalBinary();
      log.With("params", text.ok() ? *text : std::string()).Debug("Response from platform calculator");
    }
    return CreateSiteResources(reply);
  }

  core::Result<std::vector<model::Detector>> GetDetectors(const ctx::Context& c) override {
    auto [bc, cancel] = c.WithTimeout(limit_);
    core::ScopeExit done(cancel);
    auto r = client_->GetDetectorsUsingGET(cc::NewGetDetectorsUsingGETParams().WithContext(bc));
    if (!r.ok()) return r.error();
    std::vector<model::Detector> out;
    for (const auto& d : (*r)->Payload) {
      m::Detector v = d.value_or(m::Detector{});
      out.push_back(model::Detector{.ID = v.ID,
                                    .Definition = v.Definition,
                                    .Experimental = v.Experimental,
                                    .NoneDetector = v.NoneDetector,
                                    .X32Available = v.X32Available,
                                    .X64Available = v.X64Available});
    }
    return out;
  }

  core::Result<std::vector<model::Resolution>> GetResolutions(const ctx::Context& c) override {
    auto [bc, cancel] = c.WithTimeout(limit_);
    core::ScopeExit done(cancel);
    auto r = client_->GetResolutionsUsingGET(cc::NewGetResolutionsUsingGETParams().WithContext(bc));
    if (!r.ok()) return r.error();
    std::vector<model::Resolution> out;
    for (const auto& d : (*r)->Payload) {
      m::Resolution v = d.value_or(m::Resolution{});
      out.push_back(model::Resolution{.ID = v.ID,
                                      .Definition = v.Definition,
                                      .Multiplication = v.Multiplication,
                                      .Resolution = v.Resolution,
                                      .Width = v.Width,
                                      .Height = v.Height});
    }
    return out;
  }

 private:
  core::Result<model::SiteResourcesSupervisor> CreateSiteResources(const m::CalcResponse& reply) const {
    int64_t cpu = 0;
    if (reply.Platforms)
      for (const auto& p : *reply.Platforms) {
        if (!p) continue;
        // Exact names only: a platform that differs in case is another platform.
        if (std::find(benchmarks_.begin(), benchmarks_.end(), p->Platform) == benchmarks_.end()) continue;
        int64_t load = Trunc(p->CPULoadPerServer);
        if (load > max_cpu_ && p->NServers == 1) return ErrMaxCPULoadExceeded;
        cpu = load;
      }
    int64_t memory = 0;
    if (reply.ServerMemory) {
      double size = reply.ServerMemory->MemorySize;
      if (reply.ServerMemory->MemoryUnit == "GIGABYTE")
        size *= 1024;
      else if (reply.ServerMemory->MemoryUnit == "TERABYTE")
        size *= 1048576;
      memory = Trunc(size);
    }
    return model::SiteResourcesSupervisor{
        .CPUPercent = cpu, .ArchiveSize = Trunc(reply.ArchiveGigabytes), .MemorySize = memory};
  }

  int64_t max_cpu_;
  std::vector<std::string> benchmarks_;
  core::Duration limit_;
  http::Client http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  std::unique_ptr<cc::ClientService> client_;
};

}  // namespace

std::shared_ptr<model::CalculatorService> NewCalculatorService(Options o) {
  return std::make_shared<Service>(std::move(o));
}

std::shared_ptr<model::CalculatorService> NewCalculatorService(const util::config::AppEnv& env) {
  return NewCalculatorService(Options{.addr = env.PlatformCalculatorAddr,
                                      .scheme = env.PlatformCalculatorScheme,
                                      .max_cpu_load_per_server = env.PlatformCalculatorMaxCPULoadPerServer,
                                      .cpu_benchmarks = env.PlatformCalculatorCPUBenchmarks});
}

}  // namespace local_tarvocloud::service::calculator
