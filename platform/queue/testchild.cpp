// A second subscriber process for the queue contract tests.
//   platform_queue_testchild URL CLUSTER CLIENT CHANNEL [--group G] [--durable D]
//                            [--manual] [--ack-first N] [--all]
// Prints "ready" once subscribed and "msg <data>" for each delivery; with --manual it
// acknowledges only the first N deliveries. Ends (closing its connection) at EOF on stdin.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/mutex.h"
#include "platform/queue/queue.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: platform_queue_testchild URL CLUSTER CLIENT CHANNEL [options]\n");
    return 2;
  }
  queue::ConnectOptions co;
  co.url = argv[1];
  co.cluster_id = argv[2];
  co.client_id = argv[3];
  std::string channel = argv[4], group;
  queue::SubOptions so;
  int ack_first = -1;
  for (int i = 5; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--group" && i + 1 < argc)
      group = argv[++i];
    else if (a == "--durable" && i + 1 < argc)
      so.durable_name = argv[++i];
    else if (a == "--manual")
      so.manual_ack = true;
    else if (a == "--ack-first" && i + 1 < argc)
      ack_first = std::atoi(argv[++i]);
    else if (a == "--all")
      so.start = queue::StartPosition::kFirst;
  }
  auto conn = queue::Connect(co);
  if (!conn.ok()) {
    std::fprintf(stderr, "connect: %s\n", conn.error().Message().c_str());
    return 1;
  }
  core::Mutex out;  // one line of stdout at a time
  std::atomic<int> seen{0};
  auto sub = (*conn)->Subscribe(channel, group, so, [&](const queue::Message& m) {
    int n = ++seen;
    if (so.manual_ack && (ack_first < 0 || n <= ack_first)) (void)m.Ack();
    core::MutexLock lock(out);
    std::printf("msg %.*s\n", static_cast<int>(m.Data().size()), m.Data().data());
    std::fflush(stdout);
  });
  if (!sub.ok()) {
    std::fprintf(stderr, "subscribe: %s\n", sub.error().Message().c_str());
    return 1;
  }
  {
    core::MutexLock lock(out);
    std::printf("ready\n");
    std::fflush(stdout);
  }
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin)) {
  }
  (void)(*sub)->Close();
  (void)(*conn)->Close();
  return 0;
}
