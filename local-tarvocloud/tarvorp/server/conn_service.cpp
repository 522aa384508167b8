#include "local-tarvocloud/tarvorp/server/conn_service.h"

#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/core/mutex.h"
#include "platform/core/scope_exit.h"
#include "platform/core/strconv.h"
#include "platform/crypto/hash.h"
#include "platform/http2/http2.h"
#include "platform/json/json.h"

namespace local_tarvocloud::tarvorp::server {

namespace mux = lib::mux;

const core::Error ErrServerShutdown = core::errors::New("server shutdown");
const core::Error ErrSessionClosed = core::errors::New("yamux session closed");
const core::Error ErrVersionMismatch = core::errors::New("version of agent and server doesn't match");

namespace {

constexpr std::string_view kHello = "HelloFromTvrAgent";
constexpr size_t kHelloSize = kHello.size();
const core::Error ErrNotAHello = core::errors::New("not an agent's hello");
constexpr size_t kRefusalCacheLimit = 5000;
constexpr size_t kProxyIdleStreams = 128;
constexpr core::Duration kMaxRefusalPeriod = 5 * core::Minute;
constexpr const char* kProtocolVersion = "1.0.0";
// What a record's removal may still spend once the stop has begun (one of an adding the stop
// ended, of a connection it removes, or of a removal under way before it): past it the
// record's own lifetime (60 s) removes it, and a store that does not answer holds the stop no
// longer.
constexpr core::Duration kStopStoreLimit = core::Second;

void LogWithError(const logging::Logger& l, const core::Error& err, std::string_view msg) {
  if (err)
    l.WithError(err).Error(msg);
  else
    l.Debug(msg);
}

// 1 to 19 digits that fit a signed 64-bit number.
bool IsDecimalID(std::string_view id) {
  if (id.empty() || id.size() > 19) return false;
  for (char ch : id)
    if (ch < '0' || ch > '9') return false;
  return core::strconv::ParseInt(id, 10, 64).ok();
}

logging::RawJSON InfoField(const model::DomainInfoMsg& info) { return {json::Marshal(WithoutTokens(info))}; }

}  // namespace

mux::Config TunnelMuxConfig() {
  mux::Config c;
  c.AcceptBacklog = 256;
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = 30 * core::Second;
  c.ConnectionWriteTimeout = 20 * core::Second;
  c.MaxStreamWindowSize = 16000000;
  c.LogOutput = nullptr;
  // The agent never gets to open streams towards the tunnel.
  c.AcceptIncoming = false;
  return c;
}

core::Error Conn::Ping() {
  auto r = session->Ping();
  return r.ok() ? nullptr : r.error();
}

bool Conn::WaitClosed(core::Duration d) {
  lib::mux::detail::NoteBlockingCall("Conn::WaitClosed");
  core::MutexLock l(mu_);
  return cv_.wait_for(l, std::chrono::nanoseconds(d.Nanoseconds()), [&]() TC_REQUIRES(mu_) { return closed_; });
}

StoredConn Conn::Stored() const { return StoredConn{domainInfo, Key, publicHost_, prefix_, s2s_, addr_}; }

core::Result<std::string> AgentAuthChecker::CheckAuthentication(const ctx::Context& c, std::string_view requestID,
                                                                const logging::Logger& log,
                                                                const model::DomainInfoMsg& info) {
  if (info.Version != kProtocolVersion) {
    log.WithFields({{"clientVersion", info.Version}, {"serverVersion", kProtocolVersion}, {"domainId", info.DomainID}})
        .Error("Version of agent and server doesn't match");
    return ErrVersionMismatch;
  }
  const std::string& token = info.SignToken.empty() ? info.AuthToken : info.SignToken;
  std::string key = info.DomainID + ":" + crypto::Digest(crypto::Hash::kSHA256, token).value_or(token);
  auto now = clock_.Now();
  {
    core::MutexLock l(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && now.Before(it->second.until)) {
      it->second.used = ++tick_;
      return core::Errorf("auth error by cache: %s", it->second.refusal);
    }
  }
  auto r = backend_->ValidateSignTokenOnDomainConnect(c, requestID, info);
  if (!r.ok()) return r.error();
  if (r->AuthError.empty()) return r->Key;
  core::MutexLock l(mu_);
  auto& e = cache_[key];
  e.refusal = r->AuthError;
  e.until = now.Add(e.next);
  e.next = std::min(e.next * 2, kMaxRefusalPeriod);
  e.used = ++tick_;
  if (cache_.size() > kRefusalCacheLimit) {
    // Drop the least recently used tenth.
    std::vector<std::pair<uint64_t, std::string>> order;
    for (auto& [k, v] : cache_) order.emplace_back(v.used, k);
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < kRefusalCacheLimit / 10; i++) cache_.erase(order[i].second);
  }
  return core::errors::New(r->AuthError);
}

ConnService::ConnService(ConnServiceConfig cfg, std::shared_ptr<BackendClient> backend,
                         std::shared_ptr<ConnStore> store, std::shared_ptr<Queue> queue,
                         std::shared_ptr<Registry> registry, logging::Logger log)
    : life_(std::make_shared<Life>()),
      cfg_(std::move(cfg)),
      clock_(cfg_.clock ? *cfg_.clock : core::SystemClock()),
      backend_(backend),
      store_(std::move(store)),
      queue_(std::move(queue)),
      registry_(std::move(registry)),
      log_(log.With("logTag", "connService")),
      serverLog_(log),
      auth_(backend, clock_),
      mux_(TunnelMuxConfig()),
      wentOnlineDelayNs_(cfg_.wentOnlineDelay.Nanoseconds()) {
  mux_.SessionWindowBudget = cfg_.sessionWindowBudget;
  {
    core::WriterLock l(life_->mu);
    life_->svc = this;
  }
}

ConnService::~ConnService() {
  {
    // From here on the connections' timers and jobs leave the service alone.
    core::WriterLock l(life_->mu);
    life_->svc = nullptr;
  }
  {
    core::MutexLock l(check_mu_);
    checkStop_ = true;
  }
  check_cv_.notify_all();
  checker_ = {};
  // Timers of live connections refer to the service.
  RemoveAll();
  renewals_.Stop();
  work_.Stop();
}

void ConnService::Work(std::function<void()> fn) { work_.Post(std::move(fn)); }

ctx::Context ConnService::EventContext(const Conn& c) const {
  return ctx::Context::Background().WithValue(logging::kRequestIDKey, c.ID);
}

logging::Logger ConnService::Begin(const std::string& id) {
  registry_->CountAcceptedConnection();
  auto l = log_.WithFields({{"xRequestId", id}, {"connId", id}});
  l.Debug("started addConn");
  return l;
}

void ConnService::LogHello(const logging::Logger& l, std::string_view got, const core::Error& err) {
  LogWithError(l.WithFields({{"buf", std::string(got)}, {"n", static_cast<int>(got.size())}}), err,
               "hello message read");
}

core::Result<std::shared_ptr<Conn>> ConnService::AddConnSafe(std::unique_ptr<mux::ByteConn> bc, const std::string& id) {
  auto l = Begin(id);
  // One limit for the hello and the self-description from here: an agent that trickles its
  // bytes must not hold a slot of the agent port for longer.
  core::Time began = core::Now();
  char hello[kHelloSize];
  auto herr = mux::ReadFull(*bc, hello, sizeof hello, std::min(cfg_.helloTimeout, cfg_.addDeadline));
  if (!herr && std::string_view(hello, sizeof hello) != kHello) herr = ErrNotAHello;
  LogHello(l, std::string_view(hello, herr ? 0 : sizeof hello), herr);
  if (herr) {
    // No connection record yet: only the removal count and the close.
    registry_->CountRemovedConnection();
    mux::CloseConn(*bc);
    return herr;
  }
  return AddSafe(std::move(bc), id, began);
}

// One hello being read on its connection's strand.
struct ConnService::HelloRead : std::enable_shared_from_this<HelloRead> {
  std::unique_ptr<mux::ByteConn> c;
  std::string id;
  logging::Logger log;
  core::Time began;
  core::Duration limit;
  HelloDone done;
  std::weak_ptr<Life> life;
  char buf[kHelloSize];
  size_t got = 0;
  bool late = false, stopped = false, over = false;  // strand only
  std::unique_ptr<mux::Timer> timer;

  void Start() {
    auto self = shared_from_this();
    timer = mux::NewTimer(c->strand());
    timer->Start(limit, [self](bool fired) {
      if (!fired || self->over) return;
      // The read under way ends with the close.
      self->late = true;
      self->c->Close();
    });
    Step();
  }
  // The stop: the read under way ends with the close.
  void Stop() {
    if (over) return;
    stopped = true;
    c->Close();
  }
  void Step() {
    auto self = shared_from_this();
    c->ReadSome(buf + got, kHelloSize - got, [self](core::Error e, size_t n) {
      // Each byte is checked as it comes: a peer that is no agent goes at once, and holds
      // no place of the port for the rest of the limit.
      bool agent = std::string_view(self->buf + self->got, n) == kHello.substr(self->got, n);
      self->got += n;
      if (self->stopped)
        e = ErrServerShutdown;
      else if (self->late)
        e = core::Errorf("no hello within %v", self->limit);
      if (!e && !agent) e = ErrNotAHello;
      if (!e && self->got < kHelloSize) return self->Step();
      self->Finish(e);
    });
  }
  // The connection goes on, or is counted out and closed.
  void Finish(const core::Error& err) {
    over = true;
    timer->Cancel();
    bool alive = false;
    IfAlive(life, [&](ConnService& s) {
      alive = true;
      {
        core::WriterLock lk(s.cmLock_);
        s.hellos_.erase(this);
      }
      s.LogHello(log, std::string_view(buf, err ? 0 : kHelloSize), err);
      if (!err) return done(std::move(c), began);
      s.registry_->CountRemovedConnection();
      c->Close();
      // Let go off the connection's own strand.
      s.Work([gone = std::shared_ptr<mux::ByteConn>(std::move(c))] {});
      done(nullptr, began);
    });
    if (!alive && c) c->Close();
  }
};

void ConnService::ReadHello(std::unique_ptr<mux::ByteConn> bc, const std::string& id, HelloDone done) {
  auto h = std::make_shared<HelloRead>();
  h->log = Begin(id);
  h->c = std::move(bc);
  h->id = id;
  h->began = core::Now();
  h->limit = cfg_.helloTimeout;
  h->done = std::move(done);
  h->life = life_;
  core::WriterLock lk(cmLock_);
  h->c->strand().Post([h] { h->Start(); });
  if (stopping_)
    h->c->strand().Post([h] { h->Stop(); });
  else
    hellos_.emplace(h.get(), h);
}

void ConnService::Refuse(std::unique_ptr<mux::ByteConn> bc, const std::string& id, const core::Error& why,
                         bool counted_in) {
  auto l = log_.WithFields({{"connId", id}, {"xRequestId", id}});
  if (!counted_in) registry_->CountAcceptedConnection();
  l.WithError(why).Error("Error on adding connection");
  registry_->CountRemovedConnection();
  mux::Strand& strand = bc->strand();
  std::shared_ptr<mux::ByteConn> c(std::move(bc));
  strand.Post([c] { c->Close(); });
}

core::Result<std::shared_ptr<Conn>> ConnService::AddAfterHello(std::unique_ptr<mux::ByteConn> bc, const std::string& id,
                                                               core::Time began) {
  return AddSafe(std::move(bc), id, began);
}

core::Result<std::shared_ptr<Conn>> ConnService::AddSafe(std::unique_ptr<mux::ByteConn> bc, const std::string& id,
                                                         core::Time began) {
  std::shared_ptr<Conn> made;
  auto r = AddConn(std::move(bc), id, began, made);
  if (r.ok()) return r;
  auto l = made ? made->Log : log_.WithFields({{"connId", id}, {"xRequestId", id}});
  l.WithError(r.error()).Error("Error on adding connection");
  if (!made) return r.error();
  // Refused by the stop: its agent is told as those the stop removed are, within the
  // stop's limit (nothing is left to do when the stop itself has it).
  if (r.error() == ErrServerShutdown)
    ShutDown({{made, made->Log}}, StopUntil());
  else
    RmConn(made, made->Log, r.error());
  return r.error();
}

core::Result<std::shared_ptr<Conn>> ConnService::AddConn(std::unique_ptr<mux::ByteConn> bc, const std::string& id,
                                                         core::Time began, std::shared_ptr<Conn>& made) {
  auto l = log_.WithFields({{"xRequestId", id}, {"connId", id}});
  core::Time deadline = began.Add(cfg_.addDeadline);
  auto c = std::make_shared<Conn>();
  c->ID = id;
  c->Log = l;
  c->createTime = clock_.Now();
  c->publicHost_ = cfg_.publicHost;
  c->prefix_ = cfg_.serverName;
  c->s2s_ = cfg_.s2sAddress;
  c->addr_ = cfg_.address;
  // Set before the connection is listed: the stop may cancel it from then on.
  std::tie(c->addCtx_, c->cancelAdd_) = ctx::Context::Background().WithValue(logging::kRequestIDKey, id).WithCancel();
  // Kept streams that waited their time are closed then, on the session's loop where it can,
  // rather than at the next draw from the pool, which may be long in coming.
  std::shared_ptr<mux::Strand> sweepStrand =
      mux::SameLoop(bc->strand(), bc->strand()) ? mux::NewStrandBeside(bc->strand()) : mux::NewStrand();
  std::shared_ptr<mux::Timer> sweepTimer = mux::NewTimer(*sweepStrand);
  http::ConnTransport::Scheduler sweep;
  if (sweepTimer)
    sweep = [sweepStrand, sweepTimer](core::Duration d, std::function<void()> fn) {
      sweepStrand->Post([sweepTimer, d, fn = std::move(fn)]() mutable {
        sweepTimer->Start(d, [fn = std::move(fn)](bool fired) {
          if (fired) fn();
        });
      });
    };
  auto s = mux::Client(std::move(bc), &mux_);
  if (!s.ok()) return s.error();
  c->session = *s;
  std::weak_ptr<mux::Session> weak = c->session;
  auto timeout = cfg_.agentTimeout;
  c->Tr = std::make_unique<http::ConnTransport>([weak, timeout]() -> core::Result<std::unique_ptr<net::Conn>> {
    auto sess = weak.lock();
    if (!sess) return mux::ErrSessionShutdown;
    auto st = sess->OpenStream();
    if (!st.ok()) return st.error();
    (void)(*st)->SetReadTimeout(timeout);
    (void)(*st)->SetWriteTimeout(timeout);
    return std::unique_ptr<net::Conn>(std::move(*st));
  });
  // Relayed requests come many at once; a stream kept for reuse costs this end a few
  // kilobytes and the agent one parked thread, while a new one costs the agent a thread
  // started per request: two kept streams made the relay a fraction of a plain proxy's speed.
  // A reply may stream for as long as the caller reads, but a site that sends nothing for
  // this long has gone and its exchange ends.
  auto idle = cfg_.relayIdle;
  c->proxyTr = std::make_unique<http::ConnTransport>(
      [weak, idle]() -> core::Result<std::unique_ptr<net::Conn>> {
        auto sess = weak.lock();
        if (!sess) return mux::ErrSessionShutdown;
        auto st = sess->OpenStream();
        if (!st.ok()) return st.error();
        (void)(*st)->SetReadTimeout(idle);
        return std::unique_ptr<net::Conn>(std::move(*st));
      },
      kProxyIdleStreams, cfg_.keptStreamIdle, std::move(sweep));
  // The proxies' parked exchanges wait for the site as long as a blocking read would, and
  // for a stream slot of the agent's backlog without a thread.
  c->proxyTr->SetWaitLimit(idle);
  // Room on a stream comes in steps of half the agent's window as its site takes the bytes: a
  // floor over seconds would cut a site that is slow but steady, one over the idle limit still
  // ends a site that takes a few bytes now and then.
  c->proxyTr->SetMinRate(1024, idle);
  c->proxyTr->SetAsyncDialer([weak, idle](std::function<void(core::Result<std::unique_ptr<net::Conn>>)> done) {
    auto sess = weak.lock();
    if (!sess) return done(mux::ErrSessionShutdown);
    sess->AsyncOpenStream([idle, done = std::move(done)](core::Result<std::unique_ptr<mux::Stream>> st) {
      if (!st.ok()) return done(st.error());
      (void)(*st)->SetReadTimeout(idle);
      done(std::unique_ptr<net::Conn>(std::move(*st)));
    });
  });
  c->nblTr = std::make_shared<http2::Transport>([weak]() -> core::Result<std::unique_ptr<net::Conn>> {
    auto sess = weak.lock();
    if (!sess) return mux::ErrSessionShutdown;
    auto st = sess->OpenStream();
    if (!st.ok()) return st.error();
    return std::unique_ptr<net::Conn>(std::move(*st));
  });
  c->strand_ = mux::NewStrand();
  bool late;
  {
    // The stop ends the addings it finds here, and none begins after it.
    core::WriterLock lk(cmLock_);
    late = stopping_;
    // The connection's logger changes as the adding goes on; the stop logs with this one.
    if (!late) adding_.emplace(c, l);
  }
  core::ScopeExit unlist([this, c] {
    core::WriterLock lk(cmLock_);
    adding_.erase(c);
  });
  if (late) {
    made = c;
    return ErrServerShutdown;
  }

  model::DomainInfoMsg info;
  auto derr = DescribeBefore(c, deadline, info);
  // A description ended by the stop's close, or one that came after the stop took the
  // connection: the stop tells the agent, counts it out and closes it.
  if (derr && c->removed_.exchange(true)) derr = ErrServerShutdown;
  if (derr == ErrServerShutdown || c->Closing()) {
    made = c;
    return ErrServerShutdown;
  }
  if (auto e = derr) {
    l.WithError(e).Error("unable to get domain info");
    registry_->CountRemovedConnection();
    c->session->Close();
    return e;
  }
  made = c;
  c->Log = c->Log.With("domainId", info.DomainID);
  auto key = auth_.CheckAuthentication(c->addCtx_, id, c->Log, info);
  LogWithError(c->Log.With("domainInfo", InfoField(info)), key.error(),
               "agentAuthChecker.CheckAuthentication completed");
  // No record for a connection the stop has ended, whether its check was cut short or not.
  if (c->Closing()) return ErrServerShutdown;
  if (!key.ok()) return core::Errorf("connection is not authenticated: %w", key.error());
  // An agent's self-description is its own word until the back end has accepted it.
  c->domainInfo = info;
  c->Key = *key;
  c->Log = c->Log.WithFields({{"domainId", info.DomainID}, {"key", c->Key}});
  InitProxies(c);
  // Under the adding's context: the stop cuts a store that does not answer short.
  auto serr = store_->SaveConnectionInfo(c->addCtx_, c->Stored());
  LogWithError(c->Log, serr, "connection stored in connStore");
  if (serr && serr != ErrAlreadyOnline && c->Closing()) {
    // Cut short, the record may have been written all the same; left, it would keep the key
    // from the agent's next connection until it expires.
    auto [cleanup, done] = ctx::Context::Background().WithTimeout(kStopStoreLimit);
    (void)store_->DeleteSavedConnectionInfo(cleanup, c->Stored());
    done();
    return ErrServerShutdown;
  }
  if (serr) {
    c->Key.clear();  // the record is not ours to delete
    return core::Errorf("unable to save connection info. Err: %s", serr.Message());
  }
  bool stopping;
  {
    core::WriterLock lk(cmLock_);
    // Once the stop has taken its snapshot, a connection registered would outlive it.
    stopping = stopping_;
    if (!stopping) {
      adding_.erase(c);
      connMap_[c->Key] = c;
      c->addedToMap_ = true;
      registry_->SetConnsTotal(static_cast<int>(connMap_.size()));
    }
  }
  if (stopping) {
    // Saved above, so ours; not under the adding's context, which the stop has canceled.
    auto [cleanup, done] = ctx::Context::Background().WithTimeout(kStopStoreLimit);
    (void)store_->DeleteConnectionInfo(cleanup, c->Stored());
    done();
    return ErrServerShutdown;
  }
  registry_->ConnAdded();
  if (cfg_.perDomainMetrics) registry_->ConnAddedToDomain(info.DomainID);
  auto text = core::Sprintf("%s %s", "Agent connected with key", c->Key);
  auto merr = SendMessageToAgent(*c, text);
  LogWithError(c->Log.With("msg", text), merr, "message to agent sent");
  if (merr) return merr;
  // Only the stop removes a registered connection before this step.
  if (!Start(c)) return ErrServerShutdown;
  return c;
}

bool ConnService::Start(const std::shared_ptr<Conn>& c) {
  {
    // Under the connection's lock: either the removal has begun, and its end publishes
    // nothing, or it has not, and its end finds the offline event owed and counted.
    core::MutexLock l(c->mu_);
    if (c->closing_) return false;
    c->added_ = true;
    core::MutexLock p(pending_mu_);
    pendingOffline_++;
  }
  std::weak_ptr<Conn> weak = c;
  std::weak_ptr<Life> life = life_;
  // The delay as it is when the connection is registered.
  core::Duration delay(wentOnlineDelayNs_.load());
  c->strand_->Post([life, weak, delay] {
    auto c = weak.lock();
    if (!c) return;
    if (c->Closing()) return;
    IfAlive(life, [&](ConnService& s) {
      c->online_ = mux::NewTimer(*c->strand_);
      c->renew_ = mux::NewTimer(*c->strand_);
      c->online_->Start(delay, [life, weak](bool fired) {
        auto c = weak.lock();
        if (!fired || !c || c->Closing()) return;
        IfAlive(life, [&](ConnService& s) {
          s.Work([&s, c] {
            {
              // Once the removal has begun, the offline event is the connection's last.
              core::MutexLock l(c->mu_);
              if (c->closing_) return;
              c->sendingOnline_ = true;
            }
            c->Log.Debug("publishDomainWentOnline is sending push notification");
            LogWithError(c->Log, s.queue_->PublishDomainWentOnline(s.EventContext(*c), c->domainInfo),
                         "domainWentOnline published");
            {
              core::MutexLock l(c->mu_);
              c->sendingOnline_ = false;
            }
            c->cv_.notify_all();
          });
        });
      });
      s.ArmRenewal(c);
    });
  });
  // The session's end removes the connection; a removal that began first ends the task.
  c->session->OnClose([life, weak] {
    auto c = weak.lock();
    if (!c) return;
    IfAlive(life, [&](ConnService& s) {
      s.Work([&s, c] {
        if (!c->Closing()) {
          c->Log.Debug("conn session closed");
          s.RmConn(c, c->Log, ErrSessionClosed);
        }
      });
    });
  });
  return true;
}

void ConnService::ArmRenewal(const std::shared_ptr<Conn>& c) {
  std::weak_ptr<Conn> weak = c;
  std::weak_ptr<Life> life = life_;
  c->renew_->Start(cfg_.renewalPeriod, [life, weak](bool fired) {
    auto c = weak.lock();
    if (!fired || !c || c->Closing()) return;
    IfAlive(life, [&](ConnService& s) { s.renewals_.Post([&s, c] { s.Renew(c); }); });
  });
}

void ConnService::Renew(const std::shared_ptr<Conn>& c) {
  if (c->Closing()) return;
  // Under the connection's context: the stop's removal cuts a store that does not answer
  // short, so a renewal under way holds neither the stop nor the service's end.
  if (auto e = store_->ExtendConnectionInfoTTL(c->addCtx_, c->Stored())) {
    c->Log.WithError(e).Error("unable to extend conn ttl");
    // A record that vanished (an emptied database, a lost lifetime) is saved again unless
    // somebody else holds the key by now. Any other failure (the store out of reach) is
    // only logged: the record is still there, and saving it again would find it.
    if (IsRecordGone(e)) {
      auto again = store_->SaveConnectionInfo(c->addCtx_, c->Stored());
      if (again == ErrAlreadyOnline) {
        RmConn(c, c->Log, core::Errorf("unable to save connection info. Err: %s", again.Message()));
        return;
      }
    }
  }
  std::weak_ptr<Life> life = life_;
  c->strand_->Post([life, c] { IfAlive(life, [&](ConnService& s) { s.ArmRenewal(c); }); });
}

// The renewal task's end: exactly one offline event for a connection that was added.
void ConnService::Finish(const std::shared_ptr<Conn>& c) {
  {
    core::MutexLock l(c->mu_);
    if (!c->added_) return;
    // An online event under way goes out before it.
    c->cv_.wait(l, [&]() TC_REQUIRES(c->mu_) { return !c->sendingOnline_; });
  }
  c->Log.Debug("publishDomainWentOffline is sending push notification");
  LogWithError(c->Log, queue_->PublishDomainWentOffline(EventContext(*c), c->domainInfo),
               "domainWentOffline published");
  core::MutexLock l(pending_mu_);
  pendingOffline_--;
  pending_cv_.notify_all();
}

void ConnService::RmConn(const std::shared_ptr<Conn>& c, const logging::Logger& log, const core::Error& err) {
  if (!BeginRemoval(c)) return;
  if (err) {
    if (auto e = SendMessageToAgent(*c, err.Message())) log.WithError(e).Error("sendMessageToAgent failed");
  }
  {
    core::MutexLock l(pending_mu_);
    removing_++;
  }
  core::ScopeExit counted([this] {
    core::MutexLock l(pending_mu_);
    if (--removing_ == 0) pending_cv_.notify_all();
  });
  EndRemoval(c, log, err, removals_.first);
}

bool ConnService::BeginRemoval(const std::shared_ptr<Conn>& c) {
  if (!c || c->removed_.exchange(true)) return false;
  registry_->CountRemovedConnection();
  // Only a connection counted in on registration is counted out.
  if (cfg_.perDomainMetrics && c->addedToMap_) registry_->ConnRemovedFromDomain(c->domainInfo.DomainID);
  {
    core::MutexLock l(c->mu_);
    c->closing_ = true;
  }
  // Ends the adding's call to the back end or the store under way, if any.
  if (c->cancelAdd_) c->cancelAdd_();
  if (c->strand_) {
    c->strand_->Post([c] {
      if (c->online_) c->online_->Cancel();
      if (c->renew_) c->renew_->Cancel();
    });
  }
  return true;
}

void ConnService::EndRemoval(const std::shared_ptr<Conn>& c, const logging::Logger& log, const core::Error& err,
                             const ctx::Context& store) {
  c->session->Close();
  // Registered first: the key of one still being added may be changing.
  if (c->addedToMap_ && !c->Key.empty()) {
    {
      core::WriterLock lk(cmLock_);
      auto it = connMap_.find(c->Key);
      if (it != connMap_.end() && it->second == c) connMap_.erase(it);
      registry_->SetConnsTotal(static_cast<int>(connMap_.size()));
      registry_->ConnRemoved(clock_.Now().Sub(c->createTime));
    }
    // Its outcome does not matter any more.
    (void)store_->DeleteConnectionInfo(store, c->Stored());
  }
  log.With("rmErr", err).Debug("Removed connection from pool");
  Finish(c);
  {
    core::MutexLock l(c->mu_);
    c->closed_ = true;
  }
  c->cv_.notify_all();
}

core::Error ConnService::SendMessageToAgent(Conn& c, const std::string& text) {
  if (!c.session || c.session->IsClosed()) return nullptr;
  auto req = http::Request::New("POST", "http://tunnel/_tarvocloud/agentMessage", json::Marshal(model::AgentMsg{text}));
  if (!req.ok()) return req.error();
  auto r = c.Tr->RoundTrip(*req);
  if (!r.ok()) return r.error();
  (void)io::ReadAtMost(*(*r)->body, 0);  // the reply is not looked at
  return nullptr;
}

// The self-description within what is left of the adding's time; the session ends when
// the time runs out. The domain id goes into store keys and metric labels, so anything but
// a plain decimal number is refused here.
core::Error ConnService::DescribeBefore(const std::shared_ptr<Conn>& c, core::Time deadline,
                                        model::DomainInfoMsg& out) {
  core::Duration left = deadline.Sub(core::Now());
  if (left.Nanoseconds() <= 0) left = core::Duration(1);
  std::weak_ptr<mux::Session> weak = c->session;
  std::weak_ptr<Conn> wc = c;
  c->describe_ = mux::NewTimer(*c->strand_);
  c->strand_->Post([c, left, weak, wc] {
    c->describe_->Start(left, [wc, weak](bool fired) {
      auto c = wc.lock();
      if (!fired || !c) return;
      c->describeLate_ = true;
      // On this loop the close is only begun: the session's strand may be this loop's.
      if (auto s = weak.lock()) s->Close();
    });
  });
  auto e = RequestConnInfo(*c, out);
  c->strand_->Post([c] { c->describe_->Cancel(); });
  if (c->describeLate_)
    return core::Errorf("error while getting conn info: %s",
                        core::Sprintf("no domain information within %v of the connect", cfg_.addDeadline));
  if (e) return e;
  if (!IsDecimalID(out.DomainID)) return core::Errorf("invalid domain id %q in domain information", out.DomainID);
  return nullptr;
}

core::Error ConnService::RequestConnInfo(Conn& c, model::DomainInfoMsg& out) {
  auto req = http::Request::New("GET", "http://tunnel/_tarvocloud/domainInfo");
  if (!req.ok()) return core::Errorf("error on creating new request for RequestConnInfo: %s", req.error().Message());
  auto r = c.Tr->RoundTrip(*req);
  if (!r.ok()) return core::Errorf("error while getting conn info: %s", r.error().Message());
  // Read no further than the limit: an endless body must not hold the adding.
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*r)->body->Read(buf, sizeof buf);
    if (!n.ok()) return core::Errorf("error while reading response for getting conn info: %s", n.error().Message());
    if (*n == 0) break;
    body.append(buf, *n);
    if (body.size() > cfg_.maxDomainInfo)
      return core::Errorf("error while reading response for getting conn info: %s", "body over 1 MiB");
  }
  if (auto e = json::Unmarshal(body, out))
    return core::Errorf("unable to unmarshal json while getting conn info: %s", e.Message());
  return nullptr;
}

std::shared_ptr<Conn> ConnService::GetConn(const std::string& key) const {
  core::ReaderLock l(cmLock_);
  auto it = connMap_.find(key);
  return it == connMap_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Conn>> ConnService::GetAllConns() const {
  core::ReaderLock l(cmLock_);
  std::vector<std::shared_ptr<Conn>> out;
  for (auto& [k, c] : connMap_) out.push_back(c);
  return out;
}

// One message on its own stream, without a thread: done runs once, on the session's strand,
// when the agent's reply begins or the exchange failed.
struct ConnService::Telling : std::enable_shared_from_this<Telling> {
  std::shared_ptr<Conn> c;
  std::string bytes;
  std::unique_ptr<mux::Stream> st;
  char reply[256];
  std::function<void(const core::Error&)> done;

  void Start() {
    auto self = shared_from_this();
    c->session->AsyncOpenStream([self](core::Result<std::unique_ptr<mux::Stream>> r) {
      if (!r.ok()) return self->Done(r.error());
      self->st = std::move(*r);
      self->st->AsyncWrite(self->bytes, [self](core::Error e, size_t) {
        if (e) return self->Done(e);
        self->st->AsyncRead(self->reply, sizeof self->reply, [self](core::Error e, size_t n) {
          self->Done(e ? e : n == 0 ? mux::ErrEOF : nullptr);
        });
      });
    });
  }
  void Done(const core::Error& e) {
    auto d = std::move(done);
    done = nullptr;
    if (d) d(e);
  }
};

void ConnService::RemoveAll() {
  std::vector<std::pair<std::shared_ptr<Conn>, logging::Logger>> all;
  std::chrono::steady_clock::time_point until, removalsUntil;
  {
    // The snapshot and the flag together: an adding is listed before them, and is in the
    // snapshot, or finds the flag.
    core::WriterLock lk(cmLock_);
    if (!stopping_) {
      stopping_ = true;
      auto now = std::chrono::steady_clock::now();
      stopUntil_ = now + std::chrono::nanoseconds(cfg_.stopMessageLimit.Nanoseconds());
      removalsUntil_ = now + std::chrono::nanoseconds(kStopStoreLimit.Nanoseconds());
    }
    until = stopUntil_;
    removalsUntil = removalsUntil_;
    for (auto& [k, c] : connMap_) all.emplace_back(c, c->Log);
    // Those being added too: one waiting for its agent's self-description would otherwise
    // hold the stop's end until its adding limit.
    all.insert(all.end(), adding_.begin(), adding_.end());
    // A hello being read still owns its connection (it leaves this list before handing it
    // on), so its strand is there to post to.
    for (auto& [p, w] : hellos_)
      if (auto h = w.lock()) h->c->strand().Post([h] { h->Stop(); });
    hellos_.clear();
  }
  ShutDown(all, until);
  // Removals begun before the stop (an agent that left, a record found taken) have the stop's
  // limit for their records too: the stop's offline events wait for them.
  {
    core::MutexLock l(pending_mu_);
    pending_cv_.wait_until(l, removalsUntil, [&]() TC_REQUIRES(pending_mu_) { return removing_ == 0; });
  }
  removals_.second();
}

std::chrono::steady_clock::time_point ConnService::StopUntil() const {
  core::ReaderLock lk(cmLock_);
  if (stopping_) return stopUntil_;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(cfg_.stopMessageLimit.Nanoseconds());
}

void ConnService::ShutDown(const std::vector<std::pair<std::shared_ptr<Conn>, logging::Logger>>& conns,
                           std::chrono::steady_clock::time_point until) {
  std::vector<std::pair<std::shared_ptr<Conn>, logging::Logger>> mine;
  for (auto& c : conns)
    if (BeginRemoval(c.first)) mine.push_back(c);
  if (mine.empty()) return;
  // Every agent is told at once, and all of them together get one limit: agents that do
  // not answer hold the stop no longer than that, however many they are.
  struct Left {
    core::Mutex mu;
    std::condition_variable cv;
    size_t n TC_GUARDED_BY(mu) = 0;
  };
  auto left = std::make_shared<Left>();
  // The exchange as the agents' transport would write it.
  std::string body = json::Marshal(model::AgentMsg{ErrServerShutdown.Message()});
  std::string bytes;
  if (auto req = http::Request::New("POST", "http://tunnel/_tarvocloud/agentMessage", body); req.ok())
    if (auto head = http::ConnTransportHead(*req, static_cast<int64_t>(body.size())); head.ok()) bytes = *head + body;
  {
    core::MutexLock l(left->mu);
    left->n = mine.size();
  }
  for (auto& [c, log] : mine) {
    auto t = std::make_shared<Telling>();
    t->c = c;
    t->bytes = bytes;
    t->done = [left, log = log, c = c](const core::Error& e) {
      if (e) log.WithError(e).Error("sendMessageToAgent failed");
      // Told, or past telling: its connection does not wait for the other agents. The
      // close is begun off the session's own strand, which this may be.
      if (c->strand_)
        c->strand_->Post([weak = std::weak_ptr<mux::Session>(c->session)] {
          if (auto s = weak.lock()) s->Close();
        });
      core::MutexLock l(left->mu);
      if (--left->n == 0) left->cv.notify_all();
    };
    if (bytes.empty() || !c->session || c->session->IsClosed()) {
      t->Done(nullptr);
      continue;
    }
    t->Start();
  }
  {
    core::MutexLock l(left->mu);
    if (!left->cv.wait_until(l, until, [&]() TC_REQUIRES(left->mu) { return left->n == 0; }))
      log_.With("unanswered", static_cast<int>(left->n)).Warn("agents not answering the stop message");
  }
  // The sessions' close ends the exchanges still under way. The records' removals share one
  // limit: a store that stopped answering holds the stop no longer than that, however many
  // agents there are (a record left behind ends with its lifetime).
  auto [store, cancel] = ctx::Context::Background().WithTimeout(kStopStoreLimit);
  for (auto& [c, log] : mine) EndRemoval(c, log, ErrServerShutdown, store);
  cancel();
}

bool ConnService::WaitOfflineEvents(core::Duration d) {
  core::MutexLock l(pending_mu_);
  return pending_cv_.wait_for(l, std::chrono::nanoseconds(d.Nanoseconds()),
                              [&]() TC_REQUIRES(pending_mu_) { return pendingOffline_ == 0; });
}

}  // namespace local_tarvocloud::tarvorp::server
