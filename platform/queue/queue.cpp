/*
 * Wraps the NATS Streaming C library behind the connection, subscription and message interfaces.
 * Connect hands a shared ConnState to ConnectionImpl; Subscribe makes a SubState that holds on to
 * it, so the library's connection is destroyed after the subscriptions made on it. Messages go
 * from OnMessage, on a library thread, into the SubState's queue, and Drain runs the handler for
 * them on a separate pool. The SubState's mutex guards the queue and the closed flag, which is
 * checked before an acknowledgement uses the subscription handle. A SubState owns itself until
 * OnComplete breaks that cycle.
 */
#include "platform/queue/queue.h"

#include "platform/core/go.h"
#include "platform/core/mutex.h"

#define NATS_HAS_STREAMING
#include <nats/nats.h>

#include <deque>
#include <mutex>

namespace queue {

namespace {

// The library's detailed text of the last failure on this thread, else the status text.
core::Error StatusError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  // The stored text can belong to an earlier failure, so it counts only when its status equals s.
  // Callers get here before another library call on the thread can replace it.
  if (text && *text && last == s) return core::errors::New(text);
  return core::errors::New(natsStatus_GetText(s));
}

int64_t Millis(core::Duration d) { return d.Milliseconds(); }

// Rounds down but never below 1: 2.9 s gives 2, while 300 ms divides to 0 and becomes 1.
int WholeSeconds(core::Duration d) {
  int64_t s = d.Nanoseconds() / core::Second.Nanoseconds();
  return static_cast<int>(s < 1 ? 1 : s);
}

}  // namespace

SubOption DurableName(std::string name) {
  return [name = std::move(name)](SubOptions& o) { o.durable_name = name; };
}
SubOption AckWait(core::Duration d) {
  return [d](SubOptions& o) { o.ack_wait = d; };
}
SubOption MaxInflight(int n) {
  return [n](SubOptions& o) { o.max_in_flight = n; };
}
SubOption SetManualAckMode() {
  return [](SubOptions& o) { o.manual_ack = true; };
}
SubOption StartWithLastReceived() {
  return [](SubOptions& o) { o.start = StartPosition::kLastReceived; };
}
SubOption DeliverAllAvailable() {
  return [](SubOptions& o) { o.start = StartPosition::kFirst; };
}
// A start option given later changes start but leaves start_sequence, which Subscribe reads just
// for kSequence: StartAtSequence(5) followed by DeliverAllAvailable() ends at kFirst.
SubOption StartAtSequence(uint64_t seq) {
  return [seq](SubOptions& o) {
    o.start = StartPosition::kSequence;
    o.start_sequence = seq;
  };
}
SubOption StartAtTimeDelta(core::Duration ago) {
  return [ago](SubOptions& o) {
    o.start = StartPosition::kTimeDelta;
    o.start_delta = ago;
  };
}
SubOption StartAtTime(core::Time t) {
  return [t](SubOptions& o) {
    o.start = StartPosition::kTime;
    o.start_time = t;
  };
}
// Applies the options in list order over the defaults, so the later of two that set the same field
// wins: MaxInflight(10), then MaxInflight(20), gives 20. An empty function is skipped, as calling
// it would throw.
SubOptions MakeSubOptions(const std::vector<SubOption>& opts) {
  SubOptions o;
  for (const auto& f : opts)
    if (f) f(o);
  return o;
}

namespace {

struct ConnState {
  stanConnection* sc = nullptr;
  std::function<void(const std::string&)> on_lost;
  core::Mutex mu;
  bool closed TC_GUARDED_BY(mu) = false;

  ~ConnState() {
    if (sc) stanConnection_Destroy(sc);
  }
};

// Shared by the library's callbacks, the pool's tasks, the message handles and the
// SubscriptionImpl. subject, handler and manual_ack are set before the library learns of the
// subscription and stay unchanged, so they are read without the mutex.
struct SubState {
  std::shared_ptr<ConnState> conn;
  std::string subject;
  MessageHandler handler;
  // The library acknowledges nothing itself: an automatic acknowledgement goes after the
  // handler returns, as the library's own would.
  bool manual_ack = false;
  stanSubscription* sub = nullptr;
  core::Mutex mu;
  bool closed TC_GUARDED_BY(mu) = false;
  // Held by the library's delivery until it reports the subscription complete, so a
  // callback never outlives its state.
  std::shared_ptr<SubState> self TC_GUARDED_BY(mu);
  // Delivered, not yet handled; bounded by the subscription's maximum in flight, as the
  // server sends no more until some are acknowledged.
  std::deque<stanMsg*> pending TC_GUARDED_BY(mu);
  // True from the posting of a Drain until one finds nothing left to do, also while a Drain posts
  // its successor. OnMessage posts just when this is false, so a subscription has at most one
  // Drain and its messages are handled one at a time, in arrival order.
  bool draining TC_GUARDED_BY(mu) = false;

  // Messages still pending at the close are freed here unacknowledged. This body runs before conn
  // is released, so the subscription handle goes ahead of its connection.
  ~SubState() {
    for (stanMsg* m : pending) stanMsg_Destroy(m);
    if (sub) stanSubscription_Destroy(sub);
  }
};

}  // namespace

struct Message::Impl {
  std::shared_ptr<SubState> sub;
  stanMsg* msg = nullptr;
  ~Impl() {
    if (msg) stanMsg_Destroy(msg);
  }
};

// The view points into the library's message, so it is valid while some copy of this Message
// exists.
std::string_view Message::Data() const {
  return std::string_view(stanMsg_GetData(impl_->msg), static_cast<size_t>(stanMsg_GetDataLength(impl_->msg)));
}
uint64_t Message::Sequence() const { return stanMsg_GetSequence(impl_->msg); }
core::Time Message::Timestamp() const { return core::Time::UnixNano(stanMsg_GetTimestamp(impl_->msg)); }
bool Message::Redelivered() const { return stanMsg_IsRedelivered(impl_->msg); }
const std::string& Message::Subject() const { return impl_->sub->subject; }

core::Error Message::Ack() const {
  if (!impl_->sub->manual_ack) return core::errors::New("stan: subscription is not in manual ack mode");
  // Held through the library call, so the subscription cannot be marked closed between the check
  // and the acknowledgement.
  core::MutexLock lock(impl_->sub->mu);
  if (impl_->sub->closed) return core::errors::New("stan: subscription closed");
  natsStatus s = stanSubscription_AckMsg(impl_->sub->sub, impl_->msg);
  return s == NATS_OK ? core::Error() : StatusError(s);
}

namespace {

// Handlers run here, not on the library's delivery threads: those are a few shared by
// every subscription, and a handler that waits (on a publish's acknowledgement, which
// they deliver, among others) would stall them all.
core::TaskPool& Handlers() {
  static auto* pool = new core::TaskPool("queue-handler", core::TaskPool::kUnbounded);
  return *pool;
}

// At most this many messages of one subscription in a row before the others' turn.
constexpr int kTurn = 32;

// The caller must have set draining. With 70 messages waiting, the first run handles 32 and posts
// itself again, the second 32 and the third 6.
void Drain(const std::shared_ptr<SubState>& st) {
  for (int n = 0;; n++) {
    stanMsg* msg = nullptr;
    {
      core::MutexLock lock(st->mu);
      if (st->closed || st->pending.empty() || n == kTurn) {
        if (!st->closed && !st->pending.empty()) {
          lock.unlock();
          Handlers().Post([st] { Drain(st); });
          return;
        }
        // Cleared under the lock that saw the queue empty: a message arriving right after finds
        // draining false and posts a new Drain, so it is not left lying.
        st->draining = false;
        return;
      }
      msg = st->pending.front();
      st->pending.pop_front();
    }
    auto impl = std::make_shared<Message::Impl>();
    impl->sub = st;
    impl->msg = msg;
    try {
      st->handler(Message(impl));
    } catch (const std::exception& e) {
      core::ReportThreadFailure("queue " + st->subject, e.what());
    } catch (...) {
      core::ReportThreadFailure("queue " + st->subject, "unknown exception");
    }
    // A handler that threw gets here too, so in automatic mode its message is acknowledged like
    // the others. impl still owns msg at this point, even if the handler kept no copy.
    if (!st->manual_ack) {
      core::MutexLock lock(st->mu);
      if (!st->closed) (void)stanSubscription_AckMsg(st->sub, msg);
    }
  }
}

// Owns msg: either the queue takes it over, or it is destroyed here because the subscription has
// closed or completed.
void OnMessage(stanConnection*, stanSubscription*, const char*, stanMsg* msg, void* closure) {
  auto* st = static_cast<SubState*>(closure);
  std::shared_ptr<SubState> keep;
  {
    core::MutexLock lock(st->mu);
    keep = st->self;
    if (keep && !st->closed) {
      st->pending.push_back(msg);
      if (st->draining) return;
      st->draining = true;
      msg = nullptr;
    }
  }
  if (msg) {
    stanMsg_Destroy(msg);
    return;
  }
  Handlers().Post([keep = std::move(keep)] { Drain(keep); });
}

void OnComplete(void* closure) {
  auto* st = static_cast<SubState*>(closure);
  // Declared before the lock and so destroyed after it: this may be the last reference, and the
  // mutex must not be destroyed while it is held.
  std::shared_ptr<SubState> drop;
  core::MutexLock lock(st->mu);
  st->closed = true;
  drop.swap(st->self);  // released after the lock
}

void OnConnectionLost(stanConnection*, const char* reason, void* closure) {
  auto* st = static_cast<ConnState*>(closure);
  if (st->on_lost) st->on_lost(reason ? reason : "");
}

class SubscriptionImpl final : public Subscription {
 public:
  explicit SubscriptionImpl(std::shared_ptr<SubState> st) : st_(std::move(st)) {}
  ~SubscriptionImpl() override { (void)Close(); }  // owners wanting the error close first

  core::Error Close() override { return End(&stanSubscription_Close); }
  core::Error Unsubscribe() override { return End(&stanSubscription_Unsubscribe); }

 private:
  // The first Close or Unsubscribe to succeed settles the matter, and later calls, the
  // destructor's included, return no error. After a failure ended_ stays false, so the call can be
  // repeated.
  core::Error End(natsStatus (*fn)(stanSubscription*)) {
    {
      core::MutexLock lock(st_->mu);
      if (ended_) return nullptr;
    }
    // Called without the mutex, which OnMessage and OnComplete take on library threads. A handler
    // already running is not waited for; Drain sees closed before its next message.
    natsStatus s = fn(st_->sub);
    if (s != NATS_OK) return StatusError(s);
    core::MutexLock lock(st_->mu);
    ended_ = true;
    st_->closed = true;
    return nullptr;
  }

  std::shared_ptr<SubState> st_;
  bool ended_ = false;
};

class ConnectionImpl final : public Connection {
 public:
  explicit ConnectionImpl(std::shared_ptr<ConnState> st) : st_(std::move(st)) {}
  ~ConnectionImpl() override { (void)Close(); }  // owners wanting the error close first

  core::Error Publish(std::string_view subject, std::string_view data) override {
    // The library takes a null-terminated name, which a string_view does not promise.
    std::string channel(subject);
    natsStatus s = stanConnection_Publish(st_->sc, channel.c_str(), data.data(), static_cast<int>(data.size()));
    return s == NATS_OK ? core::Error() : StatusError(s);
  }

  core::Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject, std::string_view queue_group,
                                                        const SubOptions& o, MessageHandler handler) override {
    if (!handler) return core::errors::New("queue: nil message handler");
    stanSubOptions* so = nullptr;
    natsStatus s = stanSubOptions_Create(&so);
    if (s != NATS_OK) return StatusError(s);
    core::ScopeExit free_opts([&] { stanSubOptions_Destroy(so); });
    if (!o.durable_name.empty()) s = stanSubOptions_SetDurableName(so, o.durable_name.c_str());
    // The first option to fail leaves its status in s and the rest are skipped, so one check after
    // the switch is enough. An ack_wait of 2500 ms is passed as 2000, one of 400 ms as 1000.
    if (s == NATS_OK) s = stanSubOptions_SetAckWait(so, int64_t{WholeSeconds(o.ack_wait)} * 1000);
    if (s == NATS_OK) s = stanSubOptions_SetMaxInflight(so, o.max_in_flight);
    // Manual for the library whatever o.manual_ack says: otherwise it would acknowledge as soon as
    // OnMessage returns, with the message merely queued. o.manual_ack decides whether Drain
    // acknowledges.
    if (s == NATS_OK) s = stanSubOptions_SetManualAckMode(so, true);
    if (s == NATS_OK) {
      switch (o.start) {
        case StartPosition::kNewOnly:
          break;
        case StartPosition::kLastReceived:
          s = stanSubOptions_StartWithLastReceived(so);
          break;
        case StartPosition::kTimeDelta:
          s = stanSubOptions_StartAtTimeDelta(so, Millis(o.start_delta));
          break;
        case StartPosition::kTime:
          s = stanSubOptions_StartAtTime(so, o.start_time.UnixMilli());
          break;
        case StartPosition::kSequence:
          s = stanSubOptions_StartAtSequence(so, o.start_sequence);
          break;
        case StartPosition::kFirst:
          s = stanSubOptions_DeliverAllAvailable(so);
          break;
      }
    }
    if (s != NATS_OK) return StatusError(s);

    auto st = std::make_shared<SubState>();
    st->conn = st_;
    st->subject = std::string(subject);
    st->handler = std::move(handler);
    st->manual_ack = o.manual_ack;
    std::string group(queue_group);
    {
      // Deliveries wait here until the subscription handle is in place.
      core::MutexLock lock(st->mu);
      // The library gets just a raw pointer, so the SubState keeps itself alive until OnComplete
      // or the failure branch below lets go.
      st->self = st;
      if (group.empty())
        s = stanConnection_Subscribe(&st->sub, st_->sc, st->subject.c_str(), &OnMessage, st.get(), so);
      else
        s = stanConnection_QueueSubscribe(&st->sub, st_->sc, st->subject.c_str(), group.c_str(), &OnMessage, st.get(),
                                          so);
      if (s != NATS_OK) {
        core::Error err = StatusError(s);
        st->self.reset();
        return err;
      }
      stanSubscription_SetOnCompleteCB(st->sub, &OnComplete, st.get());
    }
    return std::unique_ptr<Subscription>(std::make_unique<SubscriptionImpl>(std::move(st)));
  }

  core::Error Close() override {
    {
      core::MutexLock lock(st_->mu);
      if (st_->closed) return nullptr;
      // Set before the library call, so the destructor does not close a second time after an
      // explicit Close. A failure is reported to the first caller alone.
      st_->closed = true;
    }
    natsStatus s = stanConnection_Close(st_->sc);
    return s == NATS_OK ? core::Error() : StatusError(s);
  }

 private:
  std::shared_ptr<ConnState> st_;
};

}  // namespace

constexpr int kDeliveryThreads = 2;

core::Result<std::unique_ptr<Connection>> Connect(const ConnectOptions& o) {
  natsOptions* no = nullptr;
  stanConnOptions* so = nullptr;
  core::ScopeExit free_opts([&] {
    if (so) stanConnOptions_Destroy(so);
    if (no) natsOptions_Destroy(no);
  });
  // Every subscription's deliveries share the library's few threads (one of its own each
  // otherwise); they only queue a message for the handlers' pool.
  static const natsStatus pool = nats_SetMessageDeliveryPoolSize(kDeliveryThreads);
  // The pool size is set once per process, so a failure there makes each later Connect fail as
  // well.
  if (pool != NATS_OK) return StatusError(pool);
  natsStatus s = natsOptions_Create(&no);
  if (s == NATS_OK) s = natsOptions_SetURL(no, o.url.c_str());
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(no, true);
  if (s == NATS_OK) s = natsOptions_SetName(no, o.client_id.c_str());
  // -1 lets the NATS layer reconnect without end; the streaming pings set below decide when the
  // connection counts as lost.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(no, -1);
  if (s == NATS_OK) s = stanConnOptions_Create(&so);
  if (s == NATS_OK) s = stanConnOptions_SetNATSOptions(so, no);
  if (s == NATS_OK) s = stanConnOptions_SetConnectionWait(so, Millis(o.connect_wait));
  if (s == NATS_OK) s = stanConnOptions_SetPubAckWait(so, Millis(o.pub_ack_wait));
  if (s == NATS_OK) s = stanConnOptions_SetMaxPubAcksInflight(so, o.max_pub_acks_in_flight, 1.0f);
  if (s == NATS_OK) s = stanConnOptions_SetPings(so, WholeSeconds(o.ping_interval), o.ping_max_out);
  auto st = std::make_shared<ConnState>();
  st->on_lost = o.on_connection_lost;
  if (s == NATS_OK) s = stanConnOptions_SetConnectionLostHandler(so, &OnConnectionLost, st.get());
  if (s != NATS_OK) return StatusError(s);
  s = stanConnection_Connect(&st->sc, o.cluster_id.c_str(), o.client_id.c_str(), so);
  if (s != NATS_OK) {
    core::Error err = StatusError(s);
    // Keeps ~ConnState from destroying a connection that was not made.
    st->sc = nullptr;
    return err;
  }
  return std::unique_ptr<Connection>(std::make_unique<ConnectionImpl>(std::move(st)));
}

}  // namespace queue
