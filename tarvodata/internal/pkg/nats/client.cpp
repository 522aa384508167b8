/*
 * Connects to the streaming server and carries messages between it and the app's handler. Each
 * delivery passes through a lambda that counts itself into a Flight shared with the client, wraps
 * the message and calls the handler. Unsubscribe marks that Flight as ended, waits until its count
 * is zero and only then closes the subscription; Close does the same before it closes the
 * connection. Acknowledging is left to the handler.
 */
#include "tarvodata/internal/pkg/nats/client.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/log/log.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::pkg::nats {

namespace {

class messageWrapper final : public queue::MessageReader {
 public:
  explicit messageWrapper(::queue::Message m) : msg(std::move(m)) {}
  core::Error Ack() override { return msg.Ack(); }
  std::string_view Payload() const override { return msg.Data(); }
  uint64_t Sequence() const override { return msg.Sequence(); }
  // The wrapper given to a handler lives only for that call; the copy made here lets the message
  // be acknowledged after it.
  std::unique_ptr<queue::MessageReader> Keep() const override { return std::make_unique<messageWrapper>(msg); }

 private:
  ::queue::Message msg;  // a shared handle
};

// Goes by the error's text in any letter case, so "Not Supported" and "unsupported" both match.
bool NotSupported(const core::Error& err) {
  return core::strings::Contains(core::strings::ToLower(err.Message()), "support");
}

}  // namespace

core::Result<std::unique_ptr<Client>> NewNatsStreamingClient(std::string cluster_id, std::string client_id,
                                                             std::string nats_url, std::string subject,
                                                             std::string group, bool durable,
                                                             ConnectionLossCallback on_loss, FatalHandler fatal) {
  ::queue::ConnectOptions o;
  o.url = nats_url;
  o.cluster_id = cluster_id;
  o.client_id = client_id;
  // Captures the callbacks alone and no Client, so it does not depend on the client's lifetime.
  o.on_connection_lost = [on_loss = std::move(on_loss), fatal = std::move(fatal)](const std::string& reason) {
    if (on_loss) on_loss();
    if (fatal) {
      fatal(reason);
      return;
    }
    logging::StderrLine(reason.empty() ? "connection to the streaming server lost" : reason);
    // From a library thread while every other thread still runs: no static destructors.
    std::fflush(nullptr);
    std::_Exit(1);
  };
  auto conn = TC_TRY(::queue::Connect(o));
  std::unique_ptr<Client> c(new Client());
  c->clusterID = std::move(cluster_id);
  c->clientID = std::move(client_id);
  c->natsURL = std::move(nats_url);
  c->subject = std::move(subject);
  c->group = std::move(group);
  c->durable = durable;
  c->conn = std::move(conn);
  return c;
}

// Members are destroyed in reverse order of declaration, so the subscription goes before its
// connection.
Client::~Client() = default;

core::Error Client::Publish(std::string_view payload) { return conn->Publish(subject, payload); }

core::Error Client::Subscribe(int max_in_flight, queue::MessageHandler h) {
  if (!h) return core::errors::New("handler can't be nil");
  core::MutexLock l(mu);
  // Unsubscribe never clears the handler, which makes this hold for the client's whole life. A
  // failed attempt leaves it unset, so Subscribe may be tried again.
  if (handler) return core::errors::New("subscription present");
  ::queue::SubOptions o;
  o.manual_ack = true;
  o.max_in_flight = max_in_flight;
  o.start = ::queue::StartPosition::kFirst;
  o.durable_name = DurableName();
  if (ackWait) o.ack_wait = *ackWait;
  // Shared with the lambda, so a delivery that comes after the client has dropped its pointer
  // still finds the ended flag.
  auto f = std::make_shared<Flight>();
  auto s = conn->Subscribe(subject, group, o, [h, f](const ::queue::Message& m) {
    {
      core::MutexLock l(f->mu);
      if (f->ended) return;
      f->running++;
    }
    messageWrapper w(m);
    h(w);
    core::MutexLock l(f->mu);
    if (--f->running == 0) f->idle.notify_all();
  });
  if (!s.ok()) return s.error();
  sub = std::move(*s);
  flight = std::move(f);
  handler = std::move(h);
  return nullptr;
}

// Must not be called from a handler: it would wait for that handler's own return.
core::Error Client::Unsubscribe() {
  std::shared_ptr<Flight> f;
  {
    core::MutexLock l(mu);
    if (!sub) return nullptr;
    f = flight;
    if (f) {
      core::MutexLock fl(f->mu);
      f->ended = true;
    }
  }
  // No handler starts now; those running finish first, their acknowledgements with them, or
  // their messages would come again. Outside the client's lock: a running handler may publish.
  if (f) {
    core::MutexLock l(f->mu);
    f->idle.wait(l, [&]() TC_REQUIRES(f->mu) { return f->running == 0; });
  }
  core::MutexLock l(mu);
  if (!sub) return nullptr;  // another Unsubscribe ended it meanwhile
  if (core::Error err = sub->Close()) {
    // The subscription is kept on any other error, so a later call tries again.
    if (!NotSupported(err)) return err;
    TC_CHECK(sub->Unsubscribe());
  }
  sub.reset();
  flight.reset();
  return nullptr;
}

core::Error Client::Close() {
  TC_CHECK(Unsubscribe());
  return conn->Close();
}

}  // namespace tarvodata::internal::pkg::nats
