#pragma once
// The thumbnail queue's client: one streaming connection and one queue subscription.
#include <functional>
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/log/log.h"

namespace uploader::internal::queue {

using Handler = std::function<core::Error(std::string_view data)>;

class MessagesBroker {
 public:
  virtual ~MessagesBroker() = default;
  virtual core::Error Close() = 0;
  virtual core::Error Publish(std::string_view data) = 0;
  // No message is handed out before a handler is stored.
  virtual core::Error Subscribe(Handler h) = 0;
};

struct Settings {
  std::string cluster_id, client_id, url, subject, group;
  bool durable = true;
  // Called when the connection is lost for good; the default logs at fatal level, which ends
  // the process.
  std::function<void(const std::string&)> on_lost;
};

core::Result<std::unique_ptr<MessagesBroker>> NewNatsStreamingClient(logging::Logger log, const Settings& s);

}  // namespace uploader::internal::queue
