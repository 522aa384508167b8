#pragma once
// A NATS Streaming client bound to one subject and one queue group: publishing, and one
// manual-acknowledgement subscription in its life. A lost connection is fatal: the app's
// callback counts it, then the process ends.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/queue/queue.h"
#include "tarvodata/internal/pkg/queue/queue.h"

namespace tarvodata::internal::pkg::nats {

using ConnectionLossCallback = std::function<void()>;
// What ends the process after a lost connection (the reason goes to the standard error).
using FatalHandler = std::function<void(const std::string& reason)>;

class Client final : public queue::QueueSubscriber {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Publishes on the client's subject and waits for the server's acknowledgement.
  core::Error Publish(std::string_view payload);
  // Starts the client's one subscription: manual acknowledgement, at most max_in_flight
  // unacknowledged messages, the oldest message first when the subscription is new, and
  // for a durable client the durable name "<subject>_durable".
  core::Error Subscribe(int max_in_flight, queue::MessageHandler handler) override;
  // The acknowledgement wait of the subscription Subscribe starts (the library's 30 s unless set).
  void SetAckWait(core::Duration d) { ackWait = d; }
  // Ends the subscription, keeping a durable position on the server; nothing without one.
  // Returns once no handler runs any more: a delivery the library still makes afterwards is
  // turned away unacknowledged, so the server delivers it again.
  core::Error Unsubscribe() override;
  // Unsubscribe when subscribed, then closes the connection.
  core::Error Close();

  const std::string& ClientID() const { return clientID; }
  const std::string& Subject() const { return subject; }
  const std::string& Group() const { return group; }
  bool Durable() const { return durable; }
  // The durable name the subscription uses ("" for a client that is not durable).
  std::string DurableName() const { return durable ? subject + "_durable" : ""; }

 private:
  friend core::Result<std::unique_ptr<Client>> NewNatsStreamingClient(std::string, std::string, std::string,
                                                                      std::string, std::string, bool,
                                                                      ConnectionLossCallback, FatalHandler);
  Client() = default;

  std::string clusterID;
  std::string clientID;
  std::string natsURL;
  std::string subject;
  std::string group;
  bool durable = false;
  std::optional<core::Duration> ackWait;
  std::unique_ptr<::queue::Connection> conn;
  // The handlers of the current subscription that are running.
  struct Flight {
    core::Mutex mu;
    std::condition_variable_any idle;
    int running TC_GUARDED_BY(mu) = 0;
    bool ended TC_GUARDED_BY(mu) = false;
  };
  core::Mutex mu;
  std::shared_ptr<Flight> flight TC_GUARDED_BY(mu);
  std::unique_ptr<::queue::Subscription> sub TC_GUARDED_BY(mu);
  queue::MessageHandler handler TC_GUARDED_BY(mu);
};

// Connects; the connection error is returned as is. `fatal` is for tests; by default the
// reason is written to the standard error and the process ends with status 1.
core::Result<std::unique_ptr<Client>> NewNatsStreamingClient(std::string cluster_id, std::string client_id,
                                                             std::string nats_url, std::string subject,
                                                             std::string group, bool durable,
                                                             ConnectionLossCallback on_loss = nullptr,
                                                             FatalHandler fatal = nullptr);

}  // namespace tarvodata::internal::pkg::nats
