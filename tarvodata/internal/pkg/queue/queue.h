#pragma once
// One received queue message as the apps handle it.
#include <functional>
#include <string_view>

#include "platform/core/error.h"

namespace tarvodata::internal::pkg::queue {

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // Acknowledges the message to the server.
  virtual core::Error Ack() = 0;
  virtual std::string_view Payload() const = 0;
};

// Runs on the subscription's delivery thread, one message at a time.
using MessageHandler = std::function<void(MessageReader&)>;

}  // namespace tarvodata::internal::pkg::queue
