#pragma once
// The back end's one way of talking to NATS Streaming: a connection named after the
// service and host, a JSON envelope carrying the request id across the queue, queue-group
// subscriptions with a parallel count, and the end of the process when the connection is
// lost.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/ctx/ctx.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/queue/queue.h"

namespace local_tarvocloud::util::queue {

class QueueMetrics {
 public:
  virtual ~QueueMetrics() = default;
  virtual void MeasureEventHandlingDuration(std::string_view channel, core::Duration d) = 0;
};

// Adapts any registry with a MeasureEventHandlingDuration(channel, duration) operation.
template <class M>
class QueueMetricsOf final : public QueueMetrics {
 public:
  explicit QueueMetricsOf(std::shared_ptr<M> m) : m_(std::move(m)) {}
  void MeasureEventHandlingDuration(std::string_view channel, core::Duration d) override {
    m_->MeasureEventHandlingDuration(channel, d);
  }

 private:
  std::shared_ptr<M> m_;
};

// The envelope as it is written.
struct QueueEvent {
  std::string requestId;
  json::RawMessage payload;  // the published value's JSON
  static constexpr std::string_view kGoName = "queue.QueueEvent";
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("requestId", &QueueEvent::requestId), dyn::F("payload", &QueueEvent::payload));
  }
};

// The envelope as it is read: the payload stays undecoded (empty when missing, "null" for null).
struct QueueEventUnmarshal {
  std::string requestId;
  json::RawMessage payload;
  static constexpr std::string_view kGoName = "queue.QueueEventUnmarshal";
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("requestId", &QueueEventUnmarshal::requestId),
                           dyn::F("payload", &QueueEventUnmarshal::payload));
  }
};

// An enveloped handler: a fresh context carrying the request id, and the payload bytes.
using EventHandler = std::function<core::Error(const ctx::Context&, std::string_view payload)>;
// A plain handler: the whole message body.
using PlainHandler = std::function<core::Error(std::string_view body)>;
using SubOptions = std::vector<::queue::SubOption>;

extern const core::Error ErrParallelCount;  // "parallelCount must be >= 1"

class Queue {
 public:
  virtual ~Queue() = default;
  virtual core::Error Disconnect() = 0;
  // One subscription outside any queue group: every instance gets every message.
  virtual core::Error ListenForEvent(std::string_view subject, EventHandler handler, SubOptions opts = {}) = 0;
  // parallel_count subscriptions in the service's queue group, each decoding the envelope.
  virtual core::Error ListenForExt(std::string_view subject, int parallel_count, EventHandler handler,
                                   SubOptions opts = {}) = 0;
  // parallel_count subscriptions in the service's queue group handing over the raw body.
  virtual core::Error ListenForPlainEvent(std::string_view subject, int parallel_count, PlainHandler handler,
                                          SubOptions opts = {}) = 0;
  // Publishes bytes as they are and waits for the server's acknowledgement.
  virtual core::Error PublishBytes(std::string_view subject, std::string_view data) = 0;
  virtual void SetMetrics(std::shared_ptr<QueueMetrics> m) = 0;

  // Encodes v as JSON and publishes it; an encoding failure publishes nothing.
  template <class T>
  core::Error PublishEvent(std::string_view subject, const T& v) {
    auto data = json::TryMarshal(v);
    if (!data.ok()) return data.error();
    return PublishBytes(subject, *data);
  }
  // Wraps v in a QueueEvent with the context's request id (empty without one).
  template <class T>
  core::Error PublishEventExt(const ctx::Context& c, std::string_view subject, const T& v) {
    auto payload = json::TryMarshal(v);
    if (!payload.ok()) return payload.error();
    return PublishEvent(subject, QueueEvent{RequestID(c), json::RawMessage(std::move(*payload))});
  }

  static std::string RequestID(const ctx::Context& c);
};

class NATSQueue final : public Queue {
 public:
  NATSQueue(std::string service_name, std::unique_ptr<::queue::Connection> sc, logging::Logger log);
  ~NATSQueue() override;

  core::Error Disconnect() override;
  core::Error ListenForEvent(std::string_view subject, EventHandler handler, SubOptions opts = {}) override;
  core::Error ListenForExt(std::string_view subject, int parallel_count, EventHandler handler,
                           SubOptions opts = {}) override;
  core::Error ListenForPlainEvent(std::string_view subject, int parallel_count, PlainHandler handler,
                                  SubOptions opts = {}) override;
  core::Error PublishBytes(std::string_view subject, std::string_view data) override;
  void SetMetrics(std::shared_ptr<QueueMetrics> m) override;

 private:
  core::Error Listen(std::string_view subject, std::string_view group, const SubOptions& opts,
                     std::function<core::Error(std::string_view)> on_body);

  // Handlers in flight. The library may still run a callback after the connection is
  // closed, and handlers reach services their owner frees after Disconnect: closing waits
  // for the running ones and turns later deliveries away (unacknowledged, so redelivered).
  struct Flight {
    core::Mutex mu;
    std::condition_variable_any idle;
    int running TC_GUARDED_BY(mu) = 0;
    bool ended TC_GUARDED_BY(mu) = false;
  };
  core::Error Close();

  std::string serviceName;
  std::unique_ptr<::queue::Connection> sc;
  logging::Logger log;
  std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();
  core::Mutex mu_;
  std::shared_ptr<QueueMetrics> metrics TC_GUARDED_BY(mu_);
  // Held only so they live as long as the connection; subscriptions end with it.
  std::vector<std::unique_ptr<::queue::Subscription>> subs_ TC_GUARDED_BY(mu_);
};

// Connects as serviceName + "-" + hostName; the connection-lost handler writes
// "stan connect lost <reason>" to the standard error and ends the process at once.
core::Result<std::unique_ptr<NATSQueue>> ConnectQueue(const logging::Logger& log, const std::string& service_name,
                                                      const std::string& host_name, const std::string& queue_url,
                                                      const std::string& cluster_id);

// ConnectQueue for start-up: a failure is logged ("error on attempt to connect to stan"),
// written to the standard error, and ends the process with status 1.
std::unique_ptr<NATSQueue> NewQueue(const logging::Logger& log, const std::string& service_name,
                                    const std::string& host_name, const std::string& queue_url,
                                    const std::string& cluster_id);

}  // namespace local_tarvocloud::util::queue
