// The process ends the cloud's queue takes, for its tests:
//   local_tarvocloud_util_queue_testchild lost NATS_URL
//     runs a stand-in of its own, connects, then has the stand-in forget it;
//   local_tarvocloud_util_queue_testchild connect-fail NATS_URL CLUSTER
//     connects to a cluster nobody serves.
// Log lines go to the standard output as JSON.
#include <cstdio>
#include <string>

#include "local-tarvocloud/util/queue/queue.h"
#include "testing/stan/server.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], url = argv[2];
  logging::Logger log = logging::NewStdoutLogger(logging::Level::kDebug);
  if (mode == "connect-fail" && argc >= 4) {
    auto q = local_tarvocloud::util::queue::NewQueue(log, "local-cloud", "testhost", url, argv[3]);
    std::printf("still running\n");
    return 0;
  }
  if (mode == "lost") {
    tctest::stan::Options so;
    so.nats_url = url;
    so.cluster_id = "lost-" + core::NewUUID().substr(0, 8);
    auto server = tctest::stan::Start(so);
    if (!server.ok()) return 3;
    auto q =
        local_tarvocloud::util::queue::NewQueue(log, "local-cloud", core::NewUUID().substr(0, 8), url, so.cluster_id);
    std::printf("connected\n");
    std::fflush(stdout);
    (*server)->ForgetClients();
    core::SleepFor(60 * core::Second);
    std::printf("still running\n");
    return 0;
  }
  return 2;
}
