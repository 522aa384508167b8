// Serves the dictionary's API as the program does (its middleware chain and server record,
// no keep-alive) on 127.0.0.1:PORT, for heartbeat_bench.sh to drive with wrk.
#include <cstdio>
#include <cstdlib>

#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/dictionary/rest/rest.h"
#include "tarvodata/internal/app/dictionary/rest/restapi/server.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace dict = tarvodata::internal::app::dictionary::rest;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  auto api = std::make_shared<dict::restapi::TarvoDataDictionaryAPI>(std::string(dict::Description()));
  auto requests =
      tarvodata::internal::pkg::prometheus::NewMetricsRegistry(std::make_shared<metrics::Registry>(), "dictionary");
  if (!requests.ok()) return 1;
  // The heartbeat asks no caller check: the API's own stub stays in its slot.
  dict::restapi::Server server(api);
  server.SetHandler(dict::NewHandler(*requests, (*requests)->Handler(), api));
  server.Host = "127.0.0.1";
  server.Port = std::atoi(argv[1]);
  server.GracefulTimeout = 15 * core::Second;
  if (core::Error err = server.Serve()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
