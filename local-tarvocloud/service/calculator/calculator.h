#pragma once
// The platform calculator of hosted sites: sizes a site from its camera groups and passes
// on the calculator's catalogues of detectors and resolutions.
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_services.h"
#include "platform/core/core.h"

namespace local_tarvocloud::util::config {
struct AppEnv;
}

namespace local_tarvocloud::service::calculator {

// A counted platform that would need more than the allowed load on its one server.
extern const core::Error ErrMaxCPULoadExceeded;  // "max CPU load per server exceeded"

struct Options {
  std::string addr;  // host, with port when needed
  std::string scheme = "https";
  int64_t max_cpu_load_per_server = 70;  // percent
  std::vector<std::string> cpu_benchmarks;
  core::Duration call_limit = 120 * core::Second;  // per call, within the caller's context
};

std::shared_ptr<model::CalculatorService> NewCalculatorService(const util::config::AppEnv& env);
std::shared_ptr<model::CalculatorService> NewCalculatorService(Options o);

}  // namespace local_tarvocloud::service::calculator
