/*
 * Speaks the NATS Streaming protocol over an ordinary NATS connection, with all its state in
 * memory under one mutex. Start connects and subscribes a handler for each protocol subject.
 * Handlers check a request, change clients, channels or subscriptions, reply, and call Pump where
 * a delivery may have become possible. An ack frees room and pumps again, while two timers resend
 * overdue messages and drop clients that stop answering heartbeats.
 */
#include "testing/stan/server.h"

#define NATS_HAS_STREAMING
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/mutex.h"
#include "testing/stan/protocol.pb.h"

namespace tctest::stan {
namespace {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

core::Error NatsError(const char* what, natsStatus s) { return core::Errorf("%s: %s", what, natsStatus_GetText(s)); }

// Refuses wildcards, blanks and empty tokens: "a.b" passes, while ".a", "a..b" and "a.*" do not.
// prev is there to notice two dots in a row.
bool ValidChannel(const std::string& s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '*' || c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
    if (c == '.' && prev == '.') return false;
    prev = c;
  }
  return true;
}

// The accepted characters leave out the "\x1f" that separates the parts of a durable's key, so an
// id cannot run into the next part.
bool ValidClientID(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Wall-clock time, because it goes out with messages and is compared with a requested start time.
// Ack deadlines use SteadyClock, which a change of the system clock does not move.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A message kept as its first delivery's bytes, made once when it is published: a batch of
// large messages then goes out with no copy or encoding per delivery.
struct StoredMsg {
  uint64_t seq;
  std::string wire;  // MsgProto, neither redelivered nor counted
  int64_t timestamp;
};

// The part of a first delivery known before the channel's lock: fields may come in any
// order, so the sequence and time are appended under the lock.
std::string DeliveryHead(const std::string& channel, std::string data) {
  tcstan::MsgProto p;
  p.set_subject(channel);
  p.set_data(std::move(data));
  std::string out;
  // The spare 32 bytes take the sequence and time, at most 10 bytes each plus their tags, so that
  // appending them under the lock does not copy the payload again.
  out.reserve(p.ByteSizeLong() + 32);
  p.AppendToString(&out);
  return out;
}

StoredMsg FirstDelivery(std::string head, uint64_t seq, int64_t timestamp) {
  tcstan::MsgProto tail;
  tail.set_sequence(seq);
  tail.set_timestamp(timestamp);
  // Protobuf encodings joined end to end parse as one message, so head and tail together are a
  // complete MsgProto.
  tail.AppendToString(&head);
  return StoredMsg{seq, std::move(head), timestamp};
}

// A message sent but not yet acknowledged. redeliveries is 0 after the first send and goes up with
// each repeat.
struct Pending {
  SteadyTime deadline;
  uint32_t redeliveries = 0;
};

struct Group;

// Owned by subs_by_id_. Channel::plain and Group::members hold bare pointers to it, so it has to
// leave those lists before it is erased there. One that is not online is a closed plain durable,
// kept for its position and its pending messages.
struct Sub {
  uint64_t id = 0;
  std::string client_id;
  std::string channel;
  std::string inbox;
  std::string ack_inbox;
  std::string durable;      // plain durable name, or the durable part of a durable queue group
  std::string durable_key;  // plain durables only
  Group* group = nullptr;
  int max_in_flight = 1024;
  std::chrono::seconds ack_wait{30};
  // The highest sequence handed out, acknowledged or not; delivery goes on from the one after it.
  uint64_t last_sent = 0;  // plain subscriptions; a group keeps its own
  // Ordered by sequence, so resends go out oldest first. Its size is the number in flight, held
  // against max_in_flight.
  std::map<uint64_t, Pending> pending;
  bool online = true;
};

// The members share one last_sent, so a new message goes to just one of them.
struct Group {
  std::string key;  // "durable:queue" for durable groups, else the queue name
  bool durable = false;
  std::vector<Sub*> members;
  uint64_t last_sent = 0;
  // Unacknowledged messages of members that left, handed to the next member with room.
  std::map<uint64_t, Pending> orphans;
  // The index in members where the next search for room begins.
  size_t next = 0;
};

// Sequences in msgs run without gaps from first_seq to last_seq, which makes an index out of a
// subtraction. After five publications with a limit of 3, first_seq is 3 and last_seq is 5, so
// sequence 4 is msgs[1].
struct Channel {
  std::string name;
  std::deque<StoredMsg> msgs;
  uint64_t first_seq = 1;
  uint64_t last_seq = 0;
  std::vector<Sub*> plain;
  std::map<std::string, std::unique_ptr<Group>> groups;

  // Null for a sequence already dropped by the limit or not yet published. The pointer lasts until
  // that message is dropped, so it is for use under the same hold of the lock.
  const StoredMsg* Get(uint64_t seq) const {
    if (seq < first_seq || seq > last_seq) return nullptr;
    return &msgs[seq - first_seq];
  }
};

struct Client {
  std::string id;
  std::string conn_id;
  std::string hb_inbox;
  // New for each registration, so a late heartbeat reply meant for a replaced client does not
  // count for its successor.
  uint64_t hb_token = 0;
  // Heartbeats sent since the last answer.
  int hb_out = 0;
  std::set<uint64_t> subs;
};

// Methods run on the NATS library's threads and on the timers. Those marked TC_REQUIRES(mu_)
// expect the caller to hold the lock, while the On... handlers, Heartbeat and Redeliver take it
// themselves and must not be called with it held.
class ServerImpl final : public Server {
 public:
  explicit ServerImpl(Options opts) : opts_(std::move(opts)) {
    // A random base keeps servers on the same NATS apart. Clients know only the discover subject
    // beforehand and learn the others from the connect response.
    std::string id = core::NewUUID();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    base_ = "_STAN." + id.substr(0, 16);
    pub_prefix_ = base_ + ".pub";
    sub_subject_ = base_ + ".sub";
    unsub_subject_ = base_ + ".unsub";
    subclose_subject_ = base_ + ".subclose";
    close_subject_ = base_ + ".close";
    ping_subject_ = base_ + ".ping";
    ack_prefix_ = base_ + ".ack";
    hb_reply_prefix_ = base_ + ".hb";
  }

  // Also runs after an explicit Shutdown, which leaves nothing behind for a second call to
  // release.
  ~ServerImpl() override { Shutdown(); }

  // An early return leaves what was already created in the members, for the destructor to release.
  // The timers start last, when the connection and subscriptions they rely on are in place.
  core::Error Run() {
    natsOptions* no = nullptr;
    natsStatus s = natsOptions_Create(&no);
    if (s != NATS_OK) return NatsError("nats options", s);
    natsOptions_SetURL(no, opts_.nats_url.c_str());
    natsOptions_SetName(no, ("stan-standin-" + opts_.cluster_id).c_str());
    natsOptions_SetMaxReconnect(no, -1);
    natsOptions_SetMaxPendingMsgs(no, 10 * 1000 * 1000);
    // Publishers wait for each ack: a reply that sits in a buffer costs them a flush cycle.
    natsOptions_SetSendAsap(no, true);
    s = natsConnection_Connect(&nc_, no);
    natsOptions_Destroy(no);
    if (s != NATS_OK) return NatsError("connecting to NATS", s);

    struct Route {
      std::string subject;
      void (ServerImpl::*fn)(natsMsg*);
    };
    const Route routes[] = {
        {opts_.discover_prefix + "." + opts_.cluster_id, &ServerImpl::OnConnect},
        {pub_prefix_ + ".>", &ServerImpl::OnPublish},
        {sub_subject_, &ServerImpl::OnSubscribe},
        {unsub_subject_, &ServerImpl::OnUnsubscribe},
        {subclose_subject_, &ServerImpl::OnSubClose},
        {close_subject_, &ServerImpl::OnClose},
        {ping_subject_, &ServerImpl::OnPing},
        {ack_prefix_ + ".*", &ServerImpl::OnAck},
        {hb_reply_prefix_ + ".*", &ServerImpl::OnHeartbeatReply},
    };
    for (const auto& r : routes) {
      // NATS keeps this address as the callback's closure. Holding each Handler by pointer keeps
      // it in place when handlers_ grows.
      auto* h = new Handler{this, r.fn};
      handlers_.emplace_back(h);
      natsSubscription* sub = nullptr;
      s = natsConnection_Subscribe(&sub, nc_, r.subject.c_str(), &ServerImpl::Dispatch, h);
      if (s != NATS_OK) return NatsError("subscribing", s);
      // Lifts the limits on queued messages, so a burst of publications is not dropped while a
      // handler waits for the lock.
      natsSubscription_SetPendingLimits(sub, -1, -1);
      subs_.push_back(sub);
    }
    // The round trip means the NATS server has processed the subscriptions, so a client connecting
    // right after Start is heard.
    s = natsConnection_FlushTimeout(nc_, 5000);
    if (s != NATS_OK) return NatsError("flushing", s);

    timers_.push_back(core::Ticker("stan-redeliver", 100 * core::Millisecond, [this] { Redeliver(); }));
    timers_.push_back(core::Ticker("stan-heartbeat", opts_.hb_interval, [this] { Heartbeat(); }));
    Log("serving cluster %q on %s", opts_.cluster_id, opts_.nats_url);
    return nullptr;
  }

  void Shutdown() override {
    // Timers go first: destroying them joins their threads, which still publish through nc_. mu_
    // must not be held here, since a tick being joined may be waiting for it.
    timers_.clear();
    for (auto* s : subs_) {
      natsSubscription_Unsubscribe(s);
      natsSubscription_Destroy(s);
    }
    subs_.clear();
    if (nc_) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
      nc_ = nullptr;
    }
  }

  void ForgetClients() override {
    core::MutexLock lock(mu_);
    // The ids are copied because DropClient erases from clients_.
    std::vector<std::string> ids;
    for (const auto& [id, c] : clients_) ids.push_back(id);
    for (const auto& id : ids) DropClient(id);
  }

  std::vector<SubscriptionInfo> Subscriptions() override {
    core::MutexLock lock(mu_);
    std::vector<SubscriptionInfo> out;
    for (const auto& [id, s] : subs_by_id_) {
      // Closed durables stay in the map but have no listener, so they are not reported.
      if (!s->online) continue;
      SubscriptionInfo i{s->client_id, s->channel,       "",
                         s->durable,   s->max_in_flight, int64_t{s->ack_wait.count()} * core::Second};
      // A durable group's key is "durable:queue".
      if (s->group)
        i.queue_group = s->group->durable ? s->group->key.substr(s->group->key.find(':') + 1) : s->group->key;
      out.push_back(std::move(i));
    }
    return out;
  }

 private:
  struct Handler {
    ServerImpl* self;
    void (ServerImpl::*fn)(natsMsg*);
  };

  static void Dispatch(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* h = static_cast<Handler*>(closure);
    // The caller is a C library, so a std::exception is reported here instead of passing through
    // it. The message is destroyed below either way, so a handler must not keep it.
    try {
      (h->self->*(h->fn))(msg);
    } catch (const std::exception& e) {
      core::ReportThreadFailure("stan-handler", e.what());
    }
    natsMsg_Destroy(msg);
  }

  template <class... A>
  void Log(std::string_view format, const A&... a) {
    if (opts_.verbose) std::fprintf(stderr, "stan-standin: %s\n", core::Sprintf(format, a...).c_str());
  }

  template <class M>
  static bool Parse(natsMsg* msg, M& out) {
    return out.ParseFromArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  }

  void Reply(natsMsg* msg, const google::protobuf::MessageLite& m) {
    const char* reply = natsMsg_GetReply(msg);
    // Without a reply subject nobody is waiting for an answer.
    if (!reply || !*reply) return;
    std::string out = m.SerializeAsString();
    natsConnection_Publish(nc_, reply, out.data(), static_cast<int>(out.size()));
  }

  // --- connections ---

  void OnConnect(natsMsg* msg) {
    tcstan::ConnectRequest req;
    tcstan::ConnectResponse resp;
    if (!Parse(msg, req)) {
      resp.set_error("invalid connect request");
      return Reply(msg, resp);
    }
    if (!ValidClientID(req.clientid())) {
      resp.set_error("invalid clientID: only alphanumeric and `-` or `_` characters allowed");
      return Reply(msg, resp);
    }
    if (req.heartbeatinbox().empty()) {
      resp.set_error("missing heartbeat inbox");
      return Reply(msg, resp);
    }
    // Only the inbox is taken out under the lock. The request below can wait 250 ms, and holding
    // the lock meanwhile would stall every handler and timer that needs it.
    std::string old_inbox;
    {
      core::MutexLock lock(mu_);
      auto it = clients_.find(req.clientid());
      if (it != clients_.end()) old_inbox = it->second.hb_inbox;
    }
    if (!old_inbox.empty()) {
      // The id is taken: refuse while its owner still answers, else the newcomer replaces it.
      natsMsg* pong = nullptr;
      natsStatus s = natsConnection_Request(&pong, nc_, old_inbox.c_str(), "", 0, 250);
      if (pong) natsMsg_Destroy(pong);
      // Any other status, such as a timeout, counts as an owner that is gone.
      if (s == NATS_OK) {
        resp.set_error("clientID already registered");
        return Reply(msg, resp);
      }
      core::MutexLock lock(mu_);
      Log("client %q replaced", req.clientid());
      DropClient(req.clientid());
    }
    {
      core::MutexLock lock(mu_);
      // The lock was free for a while, so the id is looked up again before it is claimed.
      if (clients_.count(req.clientid())) {
        resp.set_error("clientID already registered");
        return Reply(msg, resp);
      }
      Client& c = clients_[req.clientid()];
      c.id = req.clientid();
      c.conn_id = req.connid();
      c.hb_inbox = req.heartbeatinbox();
      c.hb_token = ++next_token_;
      by_token_[c.hb_token] = c.id;
      if (!c.conn_id.empty()) by_conn_[c.conn_id] = c.id;
    }
    Log("client %q connected", req.clientid());
    resp.set_pubprefix(pub_prefix_);
    resp.set_subrequests(sub_subject_);
    resp.set_unsubrequests(unsub_subject_);
    resp.set_subcloserequests(subclose_subject_);
    resp.set_closerequests(close_subject_);
    resp.set_pingrequests(ping_subject_);
    resp.set_pinginterval(req.pinginterval() > 0 ? req.pinginterval() : 5);
    resp.set_pingmaxout(req.pingmaxout() > 0 ? req.pingmaxout() : 3);
    resp.set_protocol(1);
    Reply(msg, resp);
  }

  void OnClose(natsMsg* msg) {
    tcstan::CloseRequest req;
    tcstan::CloseResponse resp;
    if (!Parse(msg, req)) {
      resp.set_error("invalid close request");
      return Reply(msg, resp);
    }
    core::MutexLock lock(mu_);
    if (!clients_.count(req.clientid())) {
      resp.set_error("unknown clientID");
    } else {
      Log("client %q closed", req.clientid());
      DropClient(req.clientid());
    }
    Reply(msg, resp);
  }

  void OnPing(natsMsg* msg) {
    tcstan::Ping req;
    tcstan::PingResponse resp;
    core::MutexLock lock(mu_);
    // Looked up by connection id: a replaced client is told so even though its client id is
    // registered again.
    if (!Parse(msg, req) || !by_conn_.count(req.connid()))
      resp.set_error("client has been replaced or is no longer registered");
    Reply(msg, resp);
  }

  void Heartbeat() {
    core::MutexLock lock(mu_);
    std::vector<std::string> dead;
    for (auto& [id, c] : clients_) {
      // With a limit of 3, three unanswered ticks bring hb_out to 3 and the fourth drops the
      // client. Dropping waits until after the loop because it erases from the map being walked.
      if (c.hb_out >= opts_.hb_fail_count) {
        dead.push_back(id);
        continue;
      }
      c.hb_out++;
      std::string reply = hb_reply_prefix_ + "." + std::to_string(c.hb_token);
      natsConnection_PublishRequest(nc_, c.hb_inbox.c_str(), reply.c_str(), "", 0);
    }
    for (const auto& id : dead) {
      Log("client %q missed %d heartbeats, dropped", id, opts_.hb_fail_count);
      DropClient(id);
    }
  }

  void OnHeartbeatReply(natsMsg* msg) {
    // The NATS server answers a request to a gone client's inbox with a "no responders"
    // status; that is a missed heartbeat, not an answer.
    if (natsMsg_IsNoResponders(msg)) return;
    std::string subject = natsMsg_GetSubject(msg);
    // The digits after the prefix and its dot. Anything that is not a number gives 0, which
    // matches nothing because tokens start at 1.
    uint64_t token = std::strtoull(subject.c_str() + hb_reply_prefix_.size() + 1, nullptr, 10);
    core::MutexLock lock(mu_);
    auto it = by_token_.find(token);
    if (it == by_token_.end()) return;
    auto c = clients_.find(it->second);
    if (c != clients_.end()) c->second.hb_out = 0;
  }

  // Ends a client: durable interest stays for its next connection, the rest goes.
  void DropClient(const std::string& id) TC_REQUIRES(mu_) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    // A copy, because the client's entry is erased before the loop uses it.
    std::set<uint64_t> subs = it->second.subs;
    by_token_.erase(it->second.hb_token);
    by_conn_.erase(it->second.conn_id);
    clients_.erase(it);
    // Channels are pumped only once all the client's subscriptions are gone. Pumping inside the
    // loop could hand a group's leftover messages to another subscription of the same client, just
    // before that one is removed too.
    std::set<Channel*> touched;
    for (uint64_t sid : subs) {
      auto s = subs_by_id_.find(sid);
      if (s == subs_by_id_.end()) continue;
      touched.insert(&channels_[s->second->channel]);
      RemoveSub(s->second.get(), /*keep_durable=*/true);
    }
    for (Channel* ch : touched) Pump(*ch);
  }

  // --- publications ---

  void OnPublish(natsMsg* msg) {
    tcstan::PubMsg pm;
    tcstan::PubAck ack;
    if (!Parse(msg, pm)) {
      ack.set_error("invalid publish request");
      return Reply(msg, ack);
    }
    // Set before the checks below, so a refusal also tells the publisher which message it is
    // about.
    ack.set_guid(pm.guid());
    std::string subject = natsMsg_GetSubject(msg);
    // "<prefix>.orders.new" gives "orders.new". The min keeps substr from throwing on a subject
    // shorter than the prefix.
    std::string channel = subject.substr(std::min(subject.size(), pub_prefix_.size() + 1));
    // The copy of a large message is made before the lock that every delivery waits for.
    std::string head = ValidChannel(channel) ? DeliveryHead(channel, std::move(*pm.mutable_data())) : "";
    core::MutexLock lock(mu_);
    // A connection id is preferred, because after a replacement the old client's is no longer
    // known while its client id still is. Only a publication without one is judged by client id.
    bool known = !pm.connid().empty() ? by_conn_.count(pm.connid()) > 0 : clients_.count(pm.clientid()) > 0;
    if (!known) {
      ack.set_error("unknown clientID");
      return Reply(msg, ack);
    }
    if (!ValidChannel(channel)) {
      ack.set_error("invalid channel");
      return Reply(msg, ack);
    }
    Channel& ch = GetChannel(channel);
    // The sequence is taken and the message stored under the same hold of the lock, which keeps
    // msgs free of gaps. The first message gets 1.
    ch.msgs.push_back(FirstDelivery(std::move(head), ++ch.last_seq, NowNanos()));
    while (static_cast<int64_t>(ch.msgs.size()) > opts_.max_msgs) {
      ch.msgs.pop_front();
      // Has to move with each pop, or Get would return the wrong message. Pending entries for a
      // dropped message stay until a resend finds it missing.
      ch.first_seq++;
    }
    // The ack goes out before the deliveries, so the publisher does not wait for them.
    Reply(msg, ack);
    Pump(ch);
  }

  // Creates the channel on first use. Channels are not erased while the server lives, so the
  // reference stays good when others are added.
  Channel& GetChannel(const std::string& name) TC_REQUIRES(mu_) {
    Channel& ch = channels_[name];
    if (ch.name.empty()) ch.name = name;
    return ch;
  }

  // --- subscriptions ---

  uint64_t StartAfter(const Channel& ch, const tcstan::SubscriptionRequest& req) TC_REQUIRES(mu_) {
    // Gives the sequence before the first one wanted, ready to be a last_sent. With 3 to 5 kept,
    // First gives 2, LastReceived 4 and the default, new messages only, 5. SequenceStart is
    // clamped: asking for 1 gives 2, and asking for 9 gives 5.
    switch (req.startposition()) {
      case tcstan::LastReceived:
        return ch.last_seq > 0 ? ch.last_seq - 1 : 0;
      case tcstan::TimeDeltaStart: {
        // Finds the oldest kept message within the requested span. If all are older, delivery
        // starts with the next publication.
        int64_t from = NowNanos() - req.starttimedelta();
        for (const auto& m : ch.msgs)
          if (m.timestamp >= from) return m.seq - 1;
        return ch.last_seq;
      }
      case tcstan::SequenceStart: {
        uint64_t s = std::max<uint64_t>(req.startsequence(), ch.first_seq);
        return std::min(s, ch.last_seq + 1) - 1;
      }
      case tcstan::First:
        return ch.first_seq - 1;
      default:
        return ch.last_seq;
    }
  }

  void OnSubscribe(natsMsg* msg) {
    tcstan::SubscriptionRequest req;
    tcstan::SubscriptionResponse resp;
    if (!Parse(msg, req)) {
      resp.set_error("invalid subscription request");
      return Reply(msg, resp);
    }
    core::MutexLock lock(mu_);
    auto cl = clients_.find(req.clientid());
    // The first check that fails names the error. Colons are refused in both names because a
    // durable group's key is "durable:queue", which Subscriptions splits at the first colon.
    std::string err;
    if (cl == clients_.end())
      err = "unknown clientID";
    else if (!ValidChannel(req.subject()))
      err = "invalid subject";
    else if (req.inbox().empty())
      err = "invalid inbox";
    else if (req.maxinflight() < 1)
      err = "invalid MaxInflight";
    else if (req.ackwaitinsecs() < 1)
      err = "invalid AckWait";
    else if (req.qgroup().find(':') != std::string::npos)
      err = "invalid queue group name";
    else if (req.durablename().find(':') != std::string::npos)
      err = "invalid durable name";
    if (!err.empty()) {
      resp.set_error(err);
      return Reply(msg, resp);
    }
    Channel& ch = GetChannel(req.subject());
    Sub* sub = nullptr;
    bool resumed = false;
    if (req.qgroup().empty() && !req.durablename().empty()) {
      std::string key = req.clientid() + "\x1f" + req.subject() + "\x1f" + req.durablename();
      auto d = durables_.find(key);
      if (d != durables_.end()) {
        // A closed durable gets its old Sub back, with last_sent and pending as they were, so the
        // start position in this request is ignored. One that is still online cannot be taken a
        // second time.
        sub = subs_by_id_[d->second].get();
        if (sub->online) {
          resp.set_error("duplicate durable registration");
          return Reply(msg, resp);
        }
        resumed = true;
      } else {
        sub = NewSub(req, ch);
        sub->durable_key = key;
        sub->last_sent = StartAfter(ch, req);
        durables_[key] = sub->id;
        ch.plain.push_back(sub);
      }
    } else if (!req.qgroup().empty()) {
      std::string key = req.durablename().empty() ? req.qgroup() : req.durablename() + ":" + req.qgroup();
      auto& g = ch.groups[key];
      // The member that creates the group decides where it starts. Later ones join at the shared
      // position, whatever start they ask for.
      if (!g) {
        g = std::make_unique<Group>();
        g->key = key;
        g->durable = !req.durablename().empty();
        g->last_sent = StartAfter(ch, req);
      } else if (g->members.empty()) {
        // A durable group coming back: what its members left unacknowledged goes first.
        for (auto& [seq, p] : g->orphans) p.deadline = SteadyClock::now();
      }
      sub = NewSub(req, ch);
      sub->durable = req.durablename();
      sub->group = g.get();
      g->members.push_back(sub);
    } else {
      sub = NewSub(req, ch);
      sub->last_sent = StartAfter(ch, req);
      ch.plain.push_back(sub);
    }
    // Set for resumed durables too, which may come back with another inbox and other limits.
    sub->client_id = req.clientid();
    sub->inbox = req.inbox();
    sub->max_in_flight = req.maxinflight();
    sub->ack_wait = std::chrono::seconds(req.ackwaitinsecs());
    sub->online = true;
    cl->second.subs.insert(sub->id);
    resp.set_ackinbox(sub->ack_inbox);
    Log("client %q subscribed to %q (queue %q, durable %q, start %d)", req.clientid(), req.subject(), req.qgroup(),
        req.durablename(), static_cast<int>(req.startposition()));
    // Goes out before any message, since it carries the ack inbox the client needs to acknowledge
    // one.
    Reply(msg, resp);
    // A durable coming back gets what it left unacknowledged first, in order, before
    // anything newer, so a consumer with one message in flight keeps the channel's order.
    if (resumed) ResendPending(ch, sub);
    Pump(ch);
  }

  // Sends everything pending without looking at deadlines or room: these messages already count as
  // in flight. Those the channel no longer keeps are forgotten.
  void ResendPending(const Channel& ch, Sub* s) TC_REQUIRES(mu_) {
    auto now = SteadyClock::now();
    for (auto it = s->pending.begin(); it != s->pending.end();) {
      const StoredMsg* m = ch.Get(it->first);
      if (!m) {
        it = s->pending.erase(it);
        continue;
      }
      uint32_t n = it->second.redeliveries + 1;
      Send(ch, s, *m, n);
      it->second = Pending{now + s->ack_wait, n};
      ++it;
    }
  }

  // Sets the identity only; OnSubscribe adds the position, inbox and limits. The ack inbox ends in
  // the id, which lets OnAck find the subscription directly.
  Sub* NewSub(const tcstan::SubscriptionRequest& req, Channel& ch) TC_REQUIRES(mu_) {
    auto s = std::make_unique<Sub>();
    s->id = ++next_sub_;
    s->channel = ch.name;
    s->durable = req.durablename();
    s->ack_inbox = ack_prefix_ + "." + std::to_string(s->id);
    Sub* raw = s.get();
    subs_by_id_[s->id] = std::move(s);
    return raw;
  }

  void OnUnsubscribe(natsMsg* msg) { EndSub(msg, /*keep_durable=*/false); }
  void OnSubClose(natsMsg* msg) { EndSub(msg, /*keep_durable=*/true); }

  void EndSub(natsMsg* msg, bool keep_durable) {
    tcstan::UnsubscribeRequest req;
    tcstan::SubscriptionResponse resp;
    if (!Parse(msg, req)) {
      resp.set_error("invalid unsubscribe request");
      return Reply(msg, resp);
    }
    core::MutexLock lock(mu_);
    Sub* found = nullptr;
    auto cl = clients_.find(req.clientid());
    if (cl != clients_.end()) {
      for (uint64_t id : cl->second.subs) {
        Sub* s = subs_by_id_[id].get();
        // The subscription may be named by its ack inbox or by the client's own inbox.
        if ((s->ack_inbox == req.inbox() || s->inbox == req.inbox()) && s->channel == req.subject()) found = s;
      }
    }
    if (!found) {
      resp.set_error("invalid subscription");
      return Reply(msg, resp);
    }
    // Taken before RemoveSub, which may free `found`.
    Channel& ch = channels_[found->channel];
    RemoveSub(found, keep_durable);
    Reply(msg, resp);
    Pump(ch);
  }

  // Takes a subscription off line. keep_durable: a durable keeps its place (closed
  // rather than unsubscribed).
  void RemoveSub(Sub* s, bool keep_durable) TC_REQUIRES(mu_) {
    // DropClient has already erased the client, so not finding it here is normal.
    auto cl = clients_.find(s->client_id);
    if (cl != clients_.end()) cl->second.subs.erase(s->id);
    Channel& ch = channels_[s->channel];
    if (Group* g = s->group) {
      g->members.erase(std::remove(g->members.begin(), g->members.end(), s), g->members.end());
      // What this member left unacknowledged passes to the group with its redelivery count, for
      // Pump to hand out.
      for (auto& [seq, p] : s->pending) g->orphans.emplace(seq, p);
      // An empty group survives only if it is durable and its last member closed instead of
      // unsubscribing. Otherwise its position and leftover messages go with it.
      if (g->members.empty() && !(g->durable && keep_durable)) {
        // A copy, since erasing the group destroys the string it came from.
        std::string key = g->key;
        ch.groups.erase(key);
      }
      subs_by_id_.erase(s->id);
      return;
    }
    if (!s->durable_key.empty() && keep_durable) {
      // Stays in plain, durables_ and subs_by_id_. Pump and Redeliver pass over it until
      // OnSubscribe brings it back.
      s->online = false;
      s->inbox.clear();
      return;
    }
    ch.plain.erase(std::remove(ch.plain.begin(), ch.plain.end(), s), ch.plain.end());
    if (!s->durable_key.empty()) durables_.erase(s->durable_key);
    // Frees s, so it has to come after the last use of its fields.
    subs_by_id_.erase(s->id);
  }

  void OnAck(natsMsg* msg) {
    tcstan::Ack ack;
    if (!Parse(msg, ack)) return;
    std::string subject = natsMsg_GetSubject(msg);
    uint64_t id = std::strtoull(subject.c_str() + ack_prefix_.size() + 1, nullptr, 10);
    core::MutexLock lock(mu_);
    auto it = subs_by_id_.find(id);
    if (it == subs_by_id_.end()) return;
    Sub* s = it->second.get();
    // Nothing erased means a repeated ack or, in a group, a message that has moved on. The search
    // then covers the other members and the messages waiting for one.
    if (s->pending.erase(ack.sequence()) == 0 && s->group) {
      // Redelivery may have moved the message to another member.
      for (Sub* m : s->group->members)
        if (m->pending.erase(ack.sequence())) break;
      s->group->orphans.erase(ack.sequence());
    }
    // The ack may have made room for another message.
    Pump(channels_[s->channel]);
  }

  // --- delivery ---

  void Send(const Channel&, Sub* s, const StoredMsg& m, uint32_t redeliveries) TC_REQUIRES(mu_) {
    // First deliveries send the stored bytes as they are. Only a repeat pays for decoding and
    // encoding, to add its flag and count.
    if (redeliveries == 0) {
      natsConnection_Publish(nc_, s->inbox.c_str(), m.wire.data(), static_cast<int>(m.wire.size()));
      return;
    }
    tcstan::MsgProto p;
    p.ParseFromString(m.wire);
    p.set_redelivered(true);
    p.set_redeliverycount(redeliveries);
    std::string out = p.SerializeAsString();
    natsConnection_Publish(nc_, s->inbox.c_str(), out.data(), static_cast<int>(out.size()));
  }

  static bool HasRoom(const Sub* s) { return static_cast<int>(s->pending.size()) < s->max_in_flight; }

  // Goes round the members from g.next, so load is shared. With three members, next at 1 and
  // member 1 full, it returns member 2 and sets next to 0. `avoid` is returned only when it alone
  // has room, and null means nobody has.
  Sub* NextWithRoom(Group& g, const Sub* avoid = nullptr) TC_REQUIRES(mu_) {
    Sub* fallback = nullptr;
    for (size_t i = 0; i < g.members.size(); i++) {
      Sub* m = g.members[(g.next + i) % g.members.size()];
      if (!HasRoom(m)) continue;
      if (m == avoid) {
        fallback = m;
        continue;
      }
      g.next = (g.next + i + 1) % g.members.size();
      return m;
    }
    return fallback;
  }

  // Sends whatever each subscription of the channel has room for.
  void Pump(Channel& ch) TC_REQUIRES(mu_) {
    auto now = SteadyClock::now();
    for (Sub* s : ch.plain) {
      if (!s->online) continue;
      while (HasRoom(s) && s->last_sent < ch.last_seq) {
        // Jumps over messages the limit has dropped: last_sent 2 with first_seq 6 gives 6. Get
        // finds it because a max_msgs of at least 1 keeps the newest message.
        uint64_t seq = std::max(s->last_sent + 1, ch.first_seq);
        s->last_sent = seq;
        Send(ch, s, *ch.Get(seq), 0);
        // The ack may arrive at once, but OnAck waits for the lock, so it finds this entry in
        // place.
        s->pending[seq] = Pending{now + s->ack_wait, 0};
      }
    }
    for (auto& [key, g] : ch.groups) {
      if (g->members.empty()) continue;
      // Messages left by departed members go before new ones. They have been sent once already, so
      // they count as redeliveries.
      for (auto it = g->orphans.begin(); it != g->orphans.end();) {
        const StoredMsg* m = ch.Get(it->first);
        if (!m) {
          it = g->orphans.erase(it);
          continue;
        }
        Sub* to = NextWithRoom(*g);
        // All members are full. The rest wait for a later call, such as the one after the next
        // ack.
        if (!to) break;
        uint32_t n = it->second.redeliveries + 1;
        Send(ch, to, *m, n);
        to->pending[it->first] = Pending{now + to->ack_wait, n};
        it = g->orphans.erase(it);
      }
      while (g->last_sent < ch.last_seq) {
        Sub* to = NextWithRoom(*g);
        if (!to) break;
        uint64_t seq = std::max(g->last_sent + 1, ch.first_seq);
        g->last_sent = seq;
        Send(ch, to, *ch.Get(seq), 0);
        to->pending[seq] = Pending{now + to->ack_wait, 0};
      }
    }
  }

  // Sends again what was not acknowledged within the ack wait.
  void Redeliver() {
    core::MutexLock lock(mu_);
    auto now = SteadyClock::now();
    for (auto& entry : channels_) {
      Channel& ch = entry.second;  // a plain reference: older compilers capture no bindings
      bool any = false;
      auto redo = [&](Sub* s) TC_REQUIRES(mu_) {
        for (auto it = s->pending.begin(); it != s->pending.end();) {
          // Not due yet. Deadlines in one map can differ in order from the sequences, so the walk
          // goes on instead of stopping.
          if (it->second.deadline > now) {
            ++it;
            continue;
          }
          const StoredMsg* m = ch.Get(it->first);
          if (!m) {
            it = s->pending.erase(it);
            continue;
          }
          Sub* to = s;
          if (s->group && s->group->members.size() > 1) {
            // Another member may get it; the one that sat on it keeps it only if no other has room.
            Sub* other = NextWithRoom(*s->group, s);
            if (other) to = other;
          }
          uint32_t n = it->second.redeliveries + 1;
          Send(ch, to, *m, n);
          // Resending to the same subscription leaves its number in flight unchanged, so room is
          // not checked. A move to another member takes a slot there and frees one here.
          if (to == s) {
            it->second = Pending{now + s->ack_wait, n};
            ++it;
          } else {
            // The new deadline lies after `now`, so this pass does not send the message again when
            // it reaches that member.
            to->pending[it->first] = Pending{now + to->ack_wait, n};
            it = s->pending.erase(it);
          }
          any = true;
        }
      };
      // A closed durable has no inbox to send to. Its messages wait for ResendPending.
      for (Sub* s : ch.plain)
        if (s->online) redo(s);
      for (auto& [key, g] : ch.groups) {
        std::vector<Sub*> members = g->members;
        for (Sub* s : members) redo(s);
      }
      if (any || !ch.groups.empty()) Pump(ch);
    }
  }

  Options opts_;
  std::string base_, pub_prefix_, sub_subject_, unsub_subject_, subclose_subject_, close_subject_, ping_subject_,
      ack_prefix_, hb_reply_prefix_;
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
  // Their addresses are in use by NATS as closures, so they have to outlive the subscriptions.
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::vector<std::jthread> timers_;

  // Every client, channel and subscription, taken by the NATS callbacks and the timers alike.
  core::Mutex mu_;
  std::map<std::string, Client> clients_ TC_GUARDED_BY(mu_);
  // From connection id to client id; clients that gave no connection id are not in it.
  std::unordered_map<std::string, std::string> by_conn_ TC_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::string> by_token_ TC_GUARDED_BY(mu_);
  // A std::map, so the Channel pointers and references taken by the methods survive insertions.
  std::map<std::string, Channel> channels_ TC_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::unique_ptr<Sub>> subs_by_id_ TC_GUARDED_BY(mu_);
  // From durable key to subscription id, for closed durables as well as open ones.
  std::map<std::string, uint64_t> durables_ TC_GUARDED_BY(mu_);
  // Ids are not reused, so a late ack for a removed subscription finds nothing.
  uint64_t next_sub_ TC_GUARDED_BY(mu_) = 0;
  uint64_t next_token_ TC_GUARDED_BY(mu_) = 0;
};

}  // namespace

core::Result<std::unique_ptr<Server>> Start(const Options& opts) {
  auto s = std::make_unique<ServerImpl>(opts);
  // On failure the unique_ptr destroys the half-started server, and its destructor releases the
  // connection and subscriptions made so far.
  if (core::Error err = s->Run()) return err;
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace tctest::stan
