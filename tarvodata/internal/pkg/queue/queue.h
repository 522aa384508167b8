#pragma once
// One received queue message as the apps handle it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/error.h"

namespace tarvodata::internal::pkg::queue {

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // Acknowledges the message to the server.
  virtual core::Error Ack() = 0;
  virtual std::string_view Payload() const = 0;
  // The message's sequence on its channel, the same at every delivery of it; 0 when the
  // transport gives none.
  virtual uint64_t Sequence() const { return 0; }
  // The same message as a reader of its own, valid after the handler returned (a batch
  // keeps it until its flush acknowledges it).
  virtual std::unique_ptr<MessageReader> Keep() const = 0;
};

// Runs one message at a time per subscription, in order.
using MessageHandler = std::function<void(MessageReader&)>;

// What the apps' consumers subscribe through (the queue client meets it).
class QueueSubscriber {
 public:
  virtual ~QueueSubscriber() = default;
  virtual core::Error Subscribe(int max_in_flight, MessageHandler handler) = 0;
  virtual core::Error Unsubscribe() = 0;
};

}  // namespace tarvodata::internal::pkg::queue
