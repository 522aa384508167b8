// Serves the whole web API (GET /api/v1/domains measured) on a loopback port for
// bench/domains_bench.sh: the real engine and services over a fresh cloud database, one signed-in user with 20 domains,
// each with a connection on the tunnel stand-in. It prints one line, the address, the
// user's token, the database address and the user's id separated by spaces, then serves
// until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/tvr/tvr.h"
#include "testing/faketvr/faketvr.h"
#include "testing/pg/pg.h"

namespace v3t = local_tarvocloud::handler::v3::testing;

int main() {
  auto db = tctest::pg::CloudDatabase();
  if (!db.ok()) {
    std::fprintf(stderr, "database: %s\n", db.error().Message().c_str());
    return 1;
  }
  // As many idle database connections as the clients keep requests open, so none is closed
  // and made again between requests (pgbench keeps its connections too).
  auto engine = v3t::Engine::Start((*db)->URL(), {.audit_mode = false,
                                                  .quiet = true,
                                                  .env = {{"TARVOCLOUD_DB_MAX_IDLE_CONNS", "64"},
                                                          {"TARVOCLOUD_DB_MAX_OPEN_CONNS", "64"},
                                                          // The user's window would throttle the measurement itself.
                                                          {"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000000"},
                                                          {"TARVOCLOUD_RATE_LIMIT_BURST", "1000000"}},
                                                  .serve = local_tarvocloud::handler::cloud::testing::WebAPI()});
  if (!engine) return 1;
  // The engine's tests keep every debug line in memory; a benchmark keeps none.
  engine->Services().logs.Set("backendLogs", logging::Logger());
  tctest::faketvr::Server tvr;
  engine->Services().slots.TVRServerClient =
      std::make_shared<local_tarvocloud::util::tvr::Client>(tvr.Addr(), logging::Logger());
  auto user = engine->CreateUser();
  for (int i = 0; i < 20; i++) {
    auto d = engine->CreateDomain(user, "bench-" + std::to_string(i));
    tvr.Connect(d.ID, {});
  }
  std::printf("%s %s %s %lld\n", engine->URL().c_str(), engine->AccessToken(user, "", false).c_str(),
              (*db)->URL().c_str(), static_cast<long long>(user.ID));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
