#pragma once
// NATS Streaming client: one connection to a streaming cluster, synchronous publishing
// and subscriptions with queue groups, durable names, manual acknowledgement, ack wait,
// maximum in flight and start positions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"

namespace queue {

struct ConnectOptions {
  std::string url;  // "nats://host:port"
  std::string cluster_id;
  std::string client_id;  // unique per connection; also names the underlying NATS connection
  core::Duration connect_wait = 2 * core::Second;
  core::Duration pub_ack_wait = 30 * core::Second;
  int max_pub_acks_in_flight = 16384;
  // A ping every ping_interval (whole seconds, at least one); the connection counts as
  // lost after ping_max_out unanswered in a row.
  core::Duration ping_interval = 5 * core::Second;
  int ping_max_out = 3;
  // Called on a library thread when the connection to the streaming server is lost for
  // good (never on Close), with the reason.
  std::function<void(const std::string& reason)> on_connection_lost;
};

enum class StartPosition { kNewOnly, kLastReceived, kTimeDelta, kTime, kSequence, kFirst };

struct SubOptions {
  std::string durable_name;
  core::Duration ack_wait = 30 * core::Second;  // whole seconds, at least one
  int max_in_flight = 1024;
  bool manual_ack = false;
  StartPosition start = StartPosition::kNewOnly;
  uint64_t start_sequence = 0;  // kSequence
  core::Duration start_delta;   // kTimeDelta: messages at most this old
  core::Time start_time;        // kTime: messages from this instant on
};

// The per-subscription options in the form callers pass them along.
using SubOption = std::function<void(SubOptions&)>;
SubOption DurableName(std::string name);
SubOption AckWait(core::Duration d);
SubOption MaxInflight(int n);
SubOption SetManualAckMode();
SubOption StartWithLastReceived();
SubOption DeliverAllAvailable();
SubOption StartAtSequence(uint64_t seq);
SubOption StartAtTimeDelta(core::Duration ago);
SubOption StartAtTime(core::Time t);
SubOptions MakeSubOptions(const std::vector<SubOption>& opts);

// One delivered message. A cheap handle: it may be kept after the handler returns (to
// acknowledge later), as long as its subscription lives.
class Message {
 public:
  struct Impl;
  explicit Message(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::string_view Data() const;
  uint64_t Sequence() const;
  core::Time Timestamp() const;
  bool Redelivered() const;
  const std::string& Subject() const;
  // Acknowledges to the server (manual-ack subscriptions); fails once the subscription
  // is closed.
  core::Error Ack() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs one message at a time per subscription, in order, on a thread of a pool the
// subscriptions share; one handler that waits holds up no other subscription.
using MessageHandler = std::function<void(const Message&)>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Ends delivery; a durable subscription keeps its position on the server.
  virtual core::Error Close() = 0;
  // Ends delivery and removes durable interest.
  virtual core::Error Unsubscribe() = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Publishes and waits for the server's acknowledgement (or the pub ack wait).
  virtual core::Error Publish(std::string_view subject, std::string_view data) = 0;
  // queue_group empty: a plain subscription.
  virtual core::Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject, std::string_view queue_group,
                                                                const SubOptions& opts, MessageHandler handler) = 0;
  // Closes the streaming connection (subscriptions end; durables keep their position).
  virtual core::Error Close() = 0;
};

core::Result<std::unique_ptr<Connection>> Connect(const ConnectOptions& opts);

}  // namespace queue
