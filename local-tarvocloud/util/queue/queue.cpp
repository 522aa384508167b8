/*
 * Connects to a message broker, publishes bytes and runs handlers for incoming messages. The three
 * ListenFor methods all end in Listen, which wraps a body handler with counting, timing and error
 * logging and stores the subscription. Two locks are in play: mu_ guards the metrics and the
 * subscription list, while the one in flight_ guards the count of running handlers that Close
 * waits on.
 */
#include "local-tarvocloud/util/queue/queue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/core/mutex.h"

namespace local_tarvocloud::util::queue {

const core::Error ErrParallelCount = core::errors::New("parallelCount must be >= 1");

std::string Queue::RequestID(const ctx::Context& c) {
  const std::string* id = c.Value(logging::kRequestIDKey);
  return id ? *id : std::string();
}

NATSQueue::NATSQueue(std::string service_name, std::unique_ptr<::queue::Connection> conn, logging::Logger l)
    : serviceName(std::move(service_name)), sc(std::move(conn)), log(std::move(l)) {}

// Callbacks hold a plain this, so running handlers must finish before the members go away; Close
// waits for them. Its error has nowhere to go here.
NATSQueue::~NATSQueue() {
  if (sc) (void)Close();
}

core::Error NATSQueue::Disconnect() { return Close(); }

// Returns only once no handler is running, even if closing the connection failed. It must not be
// called from inside a handler: that handler's own count would keep the wait from ending.
core::Error NATSQueue::Close() {
  core::Error err = sc->Close();
  core::MutexLock lock(flight_->mu);
  flight_->ended = true;
  flight_->idle.wait(lock, [&]() TC_REQUIRES(flight_->mu) { return flight_->running == 0; });
  return err;
}

core::Error NATSQueue::PublishBytes(std::string_view subject, std::string_view data) {
  return sc->Publish(subject, data);
}

void NATSQueue::SetMetrics(std::shared_ptr<QueueMetrics> m) {
  core::MutexLock lock(mu_);
  metrics = std::move(m);
}

core::Error NATSQueue::Listen(std::string_view subject, std::string_view group, const SubOptions& opts,
                              std::function<core::Error(std::string_view)> on_body) {
  std::string channel(subject);
  // Each callback has its own copy of flight_, so one that comes after Close can see ended and
  // return without touching the queue.
  auto handle = [this, flight = flight_, channel, on_body = std::move(on_body)](const ::queue::Message& m) {
    {
      core::MutexLock lock(flight->mu);
      // The test and the increment share one lock, so Close either counts this handler or the
      // handler sees ended; nothing slips between.
      if (flight->ended) return;
      flight->running++;
    }
    // Declared before measure and so destroyed after it: the count drops only when the metrics and
    // the log have been used, which keeps Close waiting until then.
    core::ScopeExit landed([&] {
      core::MutexLock lock(flight->mu);
      if (--flight->running == 0) flight->idle.notify_all();
    });
    std::shared_ptr<QueueMetrics> mx;
    {
      // Only the pointer is copied under the lock, so a slow handler does not block SetMetrics or
      // other messages. A message keeps the metrics it started with.
      core::MutexLock lock(mu_);
      mx = metrics;
    }
    auto start = std::chrono::steady_clock::now();
    // Runs on failure too, so failed messages are timed as well.
    core::ScopeExit measure([&] {
      if (mx)
        mx->MeasureEventHandlingDuration(channel, core::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                     std::chrono::steady_clock::now() - start)
                                                                     .count()));
    });
    // A failed message is still acknowledged: it is logged and dropped, never redelivered.
    if (core::Error err = on_body(m.Data()))
      log.WithFields({{"channel", channel}, {"error", err}}).Error("error handling event");
  };
  auto sub = sc->Subscribe(subject, group, ::queue::MakeSubOptions(opts), std::move(handle));
  if (!sub.ok()) return sub.error();
  // Taken only after Subscribe returns, because a message may arrive at once and its callback
  // needs mu_ too.
  core::MutexLock lock(mu_);
  subs_.push_back(std::move(*sub));
  return nullptr;
}

namespace {

std::function<core::Error(std::string_view)> Enveloped(EventHandler handler) {
  return [handler = std::move(handler)](std::string_view body) -> core::Error {
    QueueEventUnmarshal ev;
    // A body that is not a valid envelope returns its error here and the handler is not called;
    // Listen logs it.
    TC_CHECK(json::Unmarshal(body, ev));
    // The context starts from Background, so it carries the sender's request id, which RequestID
    // reads back, but no deadline or cancellation.
    ctx::Context c = ctx::Context::Background().WithValue(logging::kRequestIDKey, ev.requestId);
    return handler(c, ev.payload.bytes());
  };
}

}  // namespace

core::Error NATSQueue::ListenForEvent(std::string_view subject, EventHandler handler, SubOptions opts) {
  log.With("subject", subject).Debug("queue.ListenForEvent called");
  // The group is empty here, while the other two listeners pass serviceName. In NATS the members
  // of a queue group split the messages between them.
  return Listen(subject, "", opts, Enveloped(std::move(handler)));
}

core::Error NATSQueue::ListenForExt(std::string_view subject, int parallel_count, EventHandler handler,
                                    SubOptions opts) {
  log.WithFields({{"subject", subject}, {"count", parallel_count}}).Debug("queue.ListenFor called");
  if (parallel_count < 1) return ErrParallelCount;
  auto on_body = Enveloped(std::move(handler));
  // A count of 3 makes three subscriptions in one group, each with its own copy of the handler,
  // which may therefore run in parallel. If one fails, the earlier ones stay in place.
  for (int i = 0; i < parallel_count; i++) TC_CHECK(Listen(subject, serviceName, opts, on_body));
  return nullptr;
}

core::Error NATSQueue::ListenForPlainEvent(std::string_view subject, int parallel_count, PlainHandler handler,
                                           SubOptions opts) {
  log.With("subject", subject).Debug("queue.ListenForTarvoDataEvent called");
  // The handler gets the raw body, with no envelope decoded and no request id passed on.
  for (int i = 0; i < parallel_count; i++) TC_CHECK(Listen(subject, serviceName, opts, handler));
  return nullptr;
}

core::Result<std::unique_ptr<NATSQueue>> ConnectQueue(const logging::Logger& log, const std::string& service_name,
                                                      const std::string& host_name, const std::string& queue_url,
                                                      const std::string& cluster_id) {
  ::queue::ConnectOptions o;
  o.url = queue_url;
  o.cluster_id = cluster_id;
  // Service "orders" on host "web1" becomes "orders-web1". NATS Streaming refuses a second client
  // with an id already in use in the cluster.
  o.client_id = service_name + "-" + host_name;
  o.on_connection_lost = [](const std::string& reason) {
    if (reason.empty()) return;
    // Nothing is closed first: the process cannot go on without its queue.
    std::fprintf(stderr, "stan connect lost %s\n", reason.c_str());
    // _Exit need not flush streams and runs no destructors or exit handlers, so the message is
    // pushed out first.
    std::fflush(stderr);
    std::_Exit(1);
  };
  auto conn = ::queue::Connect(o);
  if (!conn.ok()) {
    log.WithFields(
           {{"queueURL", queue_url}, {"clientID", o.client_id}, {"stanClusterID", cluster_id}, {"error", conn.error()}})
        .Error("error on attempt to connect to stan");
    // The failure is logged and handed back, leaving the caller to decide; NewQueue ends the
    // process instead.
    return conn.error();
  }
  return std::make_unique<NATSQueue>(service_name, std::move(*conn), log);
}

std::unique_ptr<NATSQueue> NewQueue(const logging::Logger& log, const std::string& service_name,
                                    const std::string& host_name, const std::string& queue_url,
                                    const std::string& cluster_id) {
  auto q = ConnectQueue(log, service_name, host_name, queue_url, cluster_id);
  if (!q.ok()) {
    std::fprintf(stderr, "error on attempt to connect to stan: %s\n", q.error().Message().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return std::move(*q);
}

}  // namespace local_tarvocloud::util::queue
