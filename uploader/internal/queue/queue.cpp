/*
 * Connects to a NATS streaming server, publishes to one subject and passes the messages of that
 * subject to a single handler. NewNatsStreamingClient connects and subscribes at once, but
 * deliveries wait until Subscribe stores a handler. A message is acknowledged only after the
 * handler succeeds, so a handler may see the same message more than once.
 */
#include "uploader/internal/queue/queue.h"

#include <condition_variable>
#include <mutex>

#include "platform/core/mutex.h"
#include "platform/queue/queue.h"

namespace uploader::internal::queue {

namespace {

class NatsStreamingClient : public MessagesBroker {
 public:
  NatsStreamingClient(logging::Logger log, Settings s) : log_(std::move(log)), s_(std::move(s)) {}

  core::Error Start() {
    ::queue::ConnectOptions o;
    o.url = s_.url;
    o.cluster_id = s_.cluster_id;
    o.client_id = s_.client_id;
    logging::Logger log = log_;
    std::string id = s_.client_id;
    auto on_lost = s_.on_lost;
    // Captures copies rather than this, so the callback does not depend on the client still
    // existing.
    o.on_connection_lost = [log, id, on_lost](const std::string& reason) {
      if (on_lost) return on_lost(reason);
      log.With("error", reason).Fatal(core::Sprintf("connection to nats lost for client with ID: %s", id));
    };
    conn_ = TC_TRY(::queue::Connect(o));
    ::queue::SubOptions so;
    so.manual_ack = true;
    // A durable name lets the server remember the position across restarts; subject "a" gives
    // "a_durable".
    if (s_.durable) so.durable_name = s_.subject + "_durable";
    sub_ = TC_TRY(conn_->Subscribe(s_.subject, s_.group, so, [this](const ::queue::Message& m) { Deliver(m); }));
    return nullptr;
  }

  // The connection is closed even if closing the subscription fails, and the first error is
  // returned. The null checks allow for a Start that stopped halfway.
  core::Error Close() override {
    core::Error err;
    if (sub_) err = sub_->Close();
    core::Error cerr = conn_ ? conn_->Close() : nullptr;
    return err ? err : cerr;
  }
  core::Error Publish(std::string_view data) override { return conn_->Publish(s_.subject, data); }
  core::Error Subscribe(Handler h) override {
    core::MutexLock lk(mu_);
    handler_ = std::move(h);
    cv_.notify_all();
    return nullptr;
  }

 private:
  void Deliver(const ::queue::Message& m) {
    Handler h;
    {
      core::MutexLock lk(mu_);
      cv_.wait(lk, [&]() TC_REQUIRES(mu_) { return handler_ != nullptr; });
      // Copied so that the handler runs without the lock and a slow one does not block Subscribe.
      h = handler_;
    }
    logging::Logger l = log_.With("nats_client", s_.client_id);
    if (core::Error e = h(m.Data())) {
      l.WithError(e).Error("message handler failed");
      return;  // redelivered after the ack wait
    }
    l.Debug("message handler successfully invoked");
    if (core::Error e = m.Ack())
      l.WithError(e).Error("failed to send ACK to broker");
    else
      l.Debug("ACK successfully sent");
  }

  logging::Logger log_;
  Settings s_;
  std::unique_ptr<::queue::Connection> conn_;
  std::unique_ptr<::queue::Subscription> sub_;
  core::Mutex mu_;
  std::condition_variable cv_;
  Handler handler_ TC_GUARDED_BY(mu_);
};

}  // namespace

core::Result<std::unique_ptr<MessagesBroker>> NewNatsStreamingClient(logging::Logger log, const Settings& s) {
  auto c = std::make_unique<NatsStreamingClient>(std::move(log), s);
  // Close releases whatever Start had opened; its own error is dropped so the caller sees why
  // Start failed.
  if (core::Error e = c->Start()) {
    (void)c->Close();
    return e;
  }
  return std::unique_ptr<MessagesBroker>(std::move(c));
}

}  // namespace uploader::internal::queue
