#pragma once
// A NATS Streaming stand-in for tests and the local run: the streaming protocol over a
// core NATS connection, with every channel held in memory. Not for production; an
// operator points the programs at a real NATS Streaming cluster.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"

namespace tctest::stan {

struct Options {
  std::string nats_url = "nats://127.0.0.1:4222";
  std::string cluster_id = "test-cluster";
  std::string discover_prefix = "_STAN.discover";
  // Server-to-client heartbeats: a client that misses this many in a row is dropped.
  core::Duration hb_interval = core::Second;
  int hb_fail_count = 3;
  // Oldest messages of a channel are dropped beyond this many.
  int64_t max_msgs = 1000000;
  bool verbose = false;
};

// What the server holds of one subscription that is open.
struct SubscriptionInfo {
  std::string client_id;
  std::string subject;
  std::string queue_group;  // empty for a plain subscription
  std::string durable;
  int max_in_flight = 0;
  core::Duration ack_wait;
};

class Server {
 public:
  virtual ~Server() = default;
  // Stops serving: unsubscribes from NATS and ends the timers.
  virtual void Shutdown() = 0;
  // Forgets every client, as a restart that kept its subjects would (tests).
  virtual void ForgetClients() = 0;
  // The subscriptions open now, as their clients asked for them (tests).
  virtual std::vector<SubscriptionInfo> Subscriptions() = 0;
};

// Connects to NATS and starts serving the cluster.
core::Result<std::unique_ptr<Server>> Start(const Options& opts);

}  // namespace tctest::stan
