#pragma once
// The life of one agent connection: hello, multiplexer session, self-description,
// authentication, store record, live table, messages to the agent, online event, renewal
// and removal. An idle registered connection holds no thread: its timers run on a strand
// and their blocking work on a small shared pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/lib/websocketproxy/websocketproxy.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/conn_store.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/util/proxy.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/ctx/ctx.h"
#include "platform/http/conn_transport.h"
#include "platform/http/reverse_proxy.h"
#include "platform/log/log.h"

namespace http2 {
class Transport;
}

namespace local_tarvocloud::tarvorp::server {

struct ConnServiceConfig {
  std::string publicHost, serverName, s2sAddress, address;
  bool perDomainMetrics = false;
  // Failures of the plain HTTP proxies mark the connection's record.
  bool connCheck = false;
  core::Duration wentOnlineDelay = 2 * core::Second;
  core::Duration renewalPeriod = 29 * core::Second;
  // The hello and the self-description together, however the agent spreads its bytes.
  core::Duration addDeadline = 30 * core::Second;
  // The hello alone.
  core::Duration helloTimeout = 5 * core::Second;
  // Each exchange with the agent (its self-description, a message).
  core::Duration agentTimeout = 30 * core::Second;
  // How long a relayed exchange waits for the site's next bytes.
  core::Duration relayIdle = 5 * core::Minute;
  // How long a relay's stream is kept for reuse. The agent lets a kept stream go after 120 s
  // without a request; one kept here goes well before that, so a request that cannot be sent
  // again (one with a body) meets only a close already on its way, never one the agent is
  // about to make.
  core::Duration keptStreamIdle = 60 * core::Second;
  size_t maxDomainInfo = 1 << 20;
  // What each connection's session grants the agent, every stream's first window counted.
  int64_t sessionWindowBudget = int64_t{64} << 20;
  // At stop, how long the agents together are waited for to answer "server shutdown".
  core::Duration stopMessageLimit = 10 * core::Second;
  core::Clock* clock = nullptr;  // the system clock when null
};

// The answer hook of the plain HTTP proxy without the connection check.
core::Error HTTPProxyModifyResponse(http::Response& r);

// The multiplexer settings of the tunnel end of every agent connection.
lib::mux::Config TunnelMuxConfig();

extern const core::Error ErrServerShutdown;   // "server shutdown"
extern const core::Error ErrSessionClosed;    // "yamux session closed"
extern const core::Error ErrVersionMismatch;  // "version of agent and server doesn't match"

class Conn {
 public:
  std::string ID;
  std::string Key;
  model::DomainInfoMsg domainInfo;
  logging::Logger Log;
  core::Time createTime;
  std::shared_ptr<lib::mux::Session> session;
  std::unique_ptr<http::ConnTransport> Tr;
  // The proxies' own transport: their replies may stream for as long as the caller reads,
  // so its streams carry only the relay's idle limit, not that of the agent's exchanges.
  std::unique_ptr<http::ConnTransport> proxyTr;
  std::shared_ptr<http::ReverseProxy> reverseProxy, ccProxy;
  // Calls of the gRPC port: HTTP/2 to the agent, many calls over each stream it opens.
  std::shared_ptr<http2::Transport> nblTr;
  std::shared_ptr<http::ReverseProxy> nblProxy;
  std::shared_ptr<util::RTSPProxy> rtspProxy;
  std::shared_ptr<lib::websocketproxy::WebsocketProxy> wsReverseProxy;

  core::Error Ping();
  // Whether the removal has begun.
  bool Closing() const { return closing_.load(); }
  // Waits for the removal to finish; false when the timeout ran out first.
  bool WaitClosed(core::Duration d);
  StoredConn Stored() const;

 private:
  friend class ConnService;
  // closing_ is set under mu_: the adding's last step and the online event see either the
  // removal's beginning or nothing of it.
  std::atomic<bool> closing_{false}, removed_{false}, addedToMap_{false};
  core::Mutex mu_;
  std::condition_variable cv_;
  bool closed_ TC_GUARDED_BY(mu_) = false;
  // Its adding completed before any removal began, so its offline event is owed.
  bool added_ TC_GUARDED_BY(mu_) = false;
  // Its online event is being published; the offline one waits for it.
  bool sendingOnline_ TC_GUARDED_BY(mu_) = false;
  std::string publicHost_, prefix_, s2s_, addr_;
  std::unique_ptr<lib::mux::Strand> strand_;
  std::unique_ptr<lib::mux::Timer> online_, renew_, describe_;
  std::atomic<bool> describeLate_{false};
  // What the adding's calls to the back end and every call to the store for the connection
  // (its save, renewals and marks) run under; the removal's beginning cancels it, so that the
  // stop does not wait for a back end or a store that does not answer.
  ctx::Context addCtx_;
  ctx::CancelFunc cancelAdd_;
};

// Refusals by the back end, remembered per domain and presented token so that a stranger
// with a bad token cannot lock a domain out; each key's period doubles from 5 seconds to at
// most 5 minutes.
class AgentAuthChecker {
 public:
  AgentAuthChecker(std::shared_ptr<BackendClient> backend, core::Clock& clock)
      : backend_(std::move(backend)), clock_(clock) {}
  core::Result<std::string> CheckAuthentication(const ctx::Context& c, std::string_view requestID,
                                                const logging::Logger& log, const model::DomainInfoMsg& info);

 private:
  struct Entry {
    std::string refusal;
    core::Time until;
    core::Duration next{5 * core::Second};
    uint64_t used = 0;
  };
  std::shared_ptr<BackendClient> backend_;
  core::Clock& clock_;
  core::Mutex mu_;
  std::map<std::string, Entry> cache_ TC_GUARDED_BY(mu_);
  uint64_t tick_ TC_GUARDED_BY(mu_) = 0;
};

class ConnService {
 public:
  ConnService(ConnServiceConfig cfg, std::shared_ptr<BackendClient> backend, std::shared_ptr<ConnStore> store,
              std::shared_ptr<Queue> queue, std::shared_ptr<Registry> registry, logging::Logger log);
  ~ConnService();

  // The adding of an accepted connection; on failure it is already removed and closed.
  core::Result<std::shared_ptr<Conn>> AddConnSafe(std::unique_ptr<lib::mux::ByteConn> c, const std::string& id);
  // The adding's first step without a thread: the connection is counted and its hello read
  // on its strand within helloTimeout. Then done runs there, with the connection and when
  // the adding began, or with null once it has been closed and counted out. The service
  // must outlive what it has started this way.
  using HelloDone = std::function<void(std::unique_ptr<lib::mux::ByteConn>, core::Time began)>;
  void ReadHello(std::unique_ptr<lib::mux::ByteConn> c, const std::string& id, HelloDone done);
  // The rest of the adding, after ReadHello (it blocks: the agent, the back end, the store).
  core::Result<std::shared_ptr<Conn>> AddAfterHello(std::unique_ptr<lib::mux::ByteConn> c, const std::string& id,
                                                    core::Time began);
  // A connection not added after all, for why: counted in and out, logged, closed.
  void Refuse(std::unique_ptr<lib::mux::ByteConn> c, const std::string& id, const core::Error& why,
              bool counted_in = false);
  std::shared_ptr<Conn> GetConn(const std::string& key) const;
  // How long a relayed exchange waits for the site's next bytes.
  core::Duration RelayIdle() const { return cfg_.relayIdle; }
  std::vector<std::shared_ptr<Conn>> GetAllConns() const;
  // At most once per connection; err (when set) is told to the agent first.
  void RmConn(const std::shared_ptr<Conn>& c, const logging::Logger& log, const core::Error& err);
  core::Error SendMessageToAgent(Conn& c, const std::string& text);
  core::Error RequestConnInfo(Conn& c, model::DomainInfoMsg& out);
  // Removes every live connection with "server shutdown", and so ends every adding under way
  // (a hello being read, one waiting for its agent's self-description, for the back end's
  // check or for the store's save included), told to all the agents at once,
  // each closed once it has answered, and waited for at most stopMessageLimit in all. From
  // then on an adding is refused with "server shutdown" instead.
  void RemoveAll();
  // Waits until every started renewal task has published its offline event.
  bool WaitOfflineEvents(core::Duration d);
  // The delay before the online event of connections registered from now on.
  void SetWentOnlineDelay(core::Duration d) { wentOnlineDelayNs_.store(d.Nanoseconds()); }
  // Reports a failing connection to the check without waiting; a full queue drops it.
  void SendErrConnToHandler(const std::shared_ptr<Conn>& c);
  // Starts the check's loop (once); with the check off it only logs that it is skipped.
  void RunConnProxyErrHandler();

 private:
  core::Result<std::shared_ptr<Conn>> AddConn(std::unique_ptr<lib::mux::ByteConn> c, const std::string& id,
                                              core::Time began, std::shared_ptr<Conn>& made);
  core::Result<std::shared_ptr<Conn>> AddSafe(std::unique_ptr<lib::mux::ByteConn> c, const std::string& id,
                                              core::Time began);
  logging::Logger Begin(const std::string& id);
  struct HelloRead;
  void LogHello(const logging::Logger& l, std::string_view got, const core::Error& err);
  core::Error DescribeBefore(const std::shared_ptr<Conn>& c, core::Time deadline, model::DomainInfoMsg& out);
  // The adding's last step: false, and nothing started, when a removal has begun.
  bool Start(const std::shared_ptr<Conn>& c);
  void ArmRenewal(const std::shared_ptr<Conn>& c);
  void Renew(const std::shared_ptr<Conn>& c);
  void Finish(const std::shared_ptr<Conn>& c);
  // The removal's two halves around the message to the agent; false when another removal
  // of the connection has begun.
  bool BeginRemoval(const std::shared_ptr<Conn>& c);
  // store: the context of the record's removal.
  void EndRemoval(const std::shared_ptr<Conn>& c, const logging::Logger& log, const core::Error& err,
                  const ctx::Context& store = ctx::Context::Background());
  // Removes those of conns whose removal has not begun with "server shutdown" (each logged
  // on the logger paired with it), told to all their agents at once and waited for until
  // `until` at the latest.
  void ShutDown(const std::vector<std::pair<std::shared_ptr<Conn>, logging::Logger>>& conns,
                std::chrono::steady_clock::time_point until);
  // When the stop's wait for the agents ends (from now on when no stop has begun).
  std::chrono::steady_clock::time_point StopUntil() const;
  struct Telling;
  void Work(std::function<void()> fn);
  void InitProxies(const std::shared_ptr<Conn>& c);
  void CheckProxyErr(const std::shared_ptr<Conn>& c);
  ctx::Context EventContext(const Conn& c) const;

  // What timers and jobs posted to the connections' strands reach the service through: they
  // may run after it has gone, and then find it gone. The destructor waits for those
  // running.
  struct Life {
    core::SharedMutex mu;
    ConnService* svc TC_GUARDED_BY(mu);
  };
  std::shared_ptr<Life> life_;
  template <class F>
  static void IfAlive(const std::weak_ptr<Life>& w, F&& fn) {
    auto l = w.lock();
    if (!l) return;
    core::ReaderLock g(l->mu);
    if (l->svc) fn(*l->svc);
  }

  ConnServiceConfig cfg_;
  core::Clock& clock_;
  std::shared_ptr<BackendClient> backend_;
  std::shared_ptr<ConnStore> store_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Registry> registry_;
  logging::Logger log_;
  logging::Logger serverLog_;  // the tunnel's own, without the service's tag
  AgentAuthChecker auth_;
  lib::mux::Config mux_;
  std::atomic<int64_t> wentOnlineDelayNs_;

  mutable core::SharedMutex cmLock_;
  std::map<std::string, std::shared_ptr<Conn>> connMap_ TC_GUARDED_BY(cmLock_);
  // Connections from their session's start to their registration or refusal, with the
  // logger they had then: the stop ends them with the live ones.
  std::map<std::shared_ptr<Conn>, logging::Logger> adding_ TC_GUARDED_BY(cmLock_);
  // Set with the stop's snapshot of connMap_ and adding_: no adding goes on after it.
  bool stopping_ TC_GUARDED_BY(cmLock_) = false;
  // Hellos being read: the stop ends them, rather than waiting out their limit.
  std::map<const HelloRead*, std::weak_ptr<HelloRead>> hellos_ TC_GUARDED_BY(cmLock_);
  // The end of the stop's one wait for the agents it tells.
  std::chrono::steady_clock::time_point stopUntil_ TC_GUARDED_BY(cmLock_);

  // Blocking work of the connections' timers, run in order of arrival: events and
  // removals, and renewals apart, so that a slow event sink never lets a live connection's
  // record expire.
  core::TaskPool work_{"conn-work", 4}, renewals_{"conn-renew", 2};

  // The connection check: reports of the plain HTTP proxies and the one loop taking them.
  core::Mutex check_mu_;
  std::condition_variable check_cv_;
  std::deque<std::shared_ptr<Conn>> proxyErrChan_ TC_GUARDED_BY(check_mu_);
  bool checkStop_ TC_GUARDED_BY(check_mu_) = false;
  std::map<std::string, std::string> lastDomainConnProxyErrMap_;  // used by the loop only
  std::jthread checker_ TC_GUARDED_BY(check_mu_);

  core::Mutex pending_mu_;
  std::condition_variable pending_cv_;
  int pendingOffline_ TC_GUARDED_BY(pending_mu_) = 0;

  // What RmConn removes records under: no limit of its own, ended by the stop once the stop's
  // limit for the store has passed (from removalsUntil_ on).
  const std::pair<ctx::Context, ctx::CancelFunc> removals_ = ctx::Context::Background().WithCancel();
  int removing_ TC_GUARDED_BY(pending_mu_) = 0;  // RmConn's removals under way
  std::chrono::steady_clock::time_point removalsUntil_ TC_GUARDED_BY(cmLock_);
};

}  // namespace local_tarvocloud::tarvorp::server
