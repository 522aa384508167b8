#include "local-tarvocloud/tarvorp/server/server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/tarvorp/agent/agent.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/conn_store.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/grpc.h"
#include "local-tarvocloud/tarvorp/server/internal.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/server/public_front.h"
#include "local-tarvocloud/tarvorp/util/util.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/http_util.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "platform/config/config.h"
#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/net/ip.h"
#include "platform/net/net.h"
#include "platform/proc/proc.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::tarvorp::server {

namespace mux = lib::mux;

namespace {

std::string Get(const EnvLookup& env, const char* name) { return env(name).value_or(""); }
std::string Trimmed(const EnvLookup& env, const char* name) { return core::strings::TrimSpace(Get(env, name)); }
bool Flag(const EnvLookup& env, const char* name) { return core::strings::EqualFold(Trimmed(env, name), "true"); }

// A listen port from its variable; unset keeps the default, anything but 1..65535 is 0.
void PortSetting(const EnvLookup& env, const char* name, int& port) {
  std::string v = Trimmed(env, name);
  if (v.empty()) return;
  auto n = ::config::ParseDecimal(v);
  port = n.ok() && *n > 0 && *n <= 65535 ? static_cast<int>(*n) : 0;
}

[[noreturn]] void Fatal(const std::string& text) {
  fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// The key of a connection's source in the agent port's shares: its address, an IPv6 one by
// its /64.
std::string SourceAddress(const mux::ByteConn& c) {
  auto hp = net::SplitHostPort(c.RemoteAddr());
  return net::ShareKey(hp.ok() ? hp->first : c.RemoteAddr());
}

// Until the handlers of these ports exist, every route is unknown.
std::shared_ptr<http::Handler> NotFound() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
  });
}

}  // namespace

Config ReadEnv() { return ReadEnv(::config::ProcessEnv()); }

Config ReadEnv(const EnvLookup& env) {
  Config c;
  c.QueueURL = Trimmed(env, "TARVOCLOUD_QUEUE_URL");
  c.StanClusterID = Trimmed(env, "TARVOCLOUD_STAN_CLUSTER_ID");
  c.DockerID = Get(env, "HOSTNAME");
  c.TVRInstanceName = Get(env, "TARVORP_SERVER_NAME");
  if (c.TVRInstanceName.empty()) c.TVRInstanceName = c.DockerID;
  PortSetting(env, "TARVORP_AGENT_PORT", c.AgentPort);
  PortSetting(env, "TARVORP_INTERNAL_PORT", c.InternalPort);
  PortSetting(env, "TARVORP_PUBLIC_PORT", c.PublicPort);
  PortSetting(env, "TARVORP_GRPC_PORT", c.GRPCPort);
  c.TVRInstanceS2SAddress = c.TVRInstanceName + ":" + std::to_string(c.InternalPort);
  c.TVRInstanceAddress = c.TVRInstanceName + ":" + std::to_string(c.PublicPort);
  c.TVRPublicHost = Trimmed(env, "TARVORP_PUBLIC_ADDR");
  c.TarvoCloudAddr = Trimmed(env, "TARVORP_TARVOCLOUD_ADDR");
  c.JWTSecret = Trimmed(env, "TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET");
  c.DeviceTokenSecret = Trimmed(env, "TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET");
  c.DomainConnRedisAddr = Trimmed(env, "TARVORP_DOMAIN_CONN_REDIS_ADDR");
  c.TLSCert = Trimmed(env, "TARVORP_TLS_CERT");
  c.TLSKey = Trimmed(env, "TARVORP_TLS_PRIVATE_KEY");
  c.ConnCheckEnable = Flag(env, "TARVORP_CONN_CHECK_ENABLE");
  c.MonDomainAuthToken = Trimmed(env, "TARVORP_MON_DOMAIN_AUTH_TOKEN");
  c.LogDir = Trimmed(env, "TVRSERVER_LOG_DIR");
  c.LogLevel = Trimmed(env, "TVRSERVER_LOG_LEVEL");
  c.AuditMode = Flag(env, "TARVOCLOUD_AUDIT_MODE");
  c.TvrserverConnectedAgentsMetric = Flag(env, "TARVOCLOUD_TVRSERVER_CONNECTED_AGENTS_BY_DOMAIN");
  c.UnsecuredMode = Flag(env, "TARVORP_UNSECURED_MODE");
  c.InternalAllowedNets = Trimmed(env, "TARVORP_INTERNAL_ALLOWED_NETS");
  if (std::string v = Trimmed(env, "TARVORP_SESSION_WINDOW_BUDGET"); !v.empty()) {
    auto n = ::config::ParseDecimal(v);
    c.SessionWindowBudget = n.ok() && *n > 0 ? *n : 0;
  }
  const auto& v = local_tarvocloud::util::config::GetVersionInfo();
  c.PlanKey = v.PlanKey;
  c.BranchName = v.BranchName;
  c.BuildNumber = v.BuildNumber;
  c.RevisionNumber = v.RevisionNumber;
  // Without Redis the internal address is whatever the back end is told to use.
  if (c.DomainConnRedisAddr.empty()) c.TVRInstanceS2SAddress = Trimmed(env, "TARVOCLOUD_TVR_SERVER_ADDR");
  return c;
}

core::Error Validate(Config& c) {
  if (c.TVRPublicHost.empty()) return core::errors::New("publicAddr not specified");
  for (auto [name, port] :
       {std::pair{"TARVORP_AGENT_PORT", c.AgentPort}, std::pair{"TARVORP_INTERNAL_PORT", c.InternalPort},
        std::pair{"TARVORP_PUBLIC_PORT", c.PublicPort}, std::pair{"TARVORP_GRPC_PORT", c.GRPCPort}})
    if (port == 0) return core::Errorf("%s is not a port number", name);
  if (c.SessionWindowBudget <= 0) return core::errors::New("TARVORP_SESSION_WINDOW_BUDGET is not a number of bytes");
  if (c.TarvoCloudAddr.empty() && c.JWTSecret.empty()) {
    if (!c.UnsecuredMode) return ErrNoBackend;
    c.Log.Warn("cloud addr and jwtsecret not specified");
  }
  if (auto nets = ParseAllowedNets(c.InternalAllowedNets); !nets.ok())
    return core::Errorf("TARVORP_INTERNAL_ALLOWED_NETS: %v", nets.error());
  if (!c.DomainConnRedisAddr.empty()) {
    redis::Options o;
    o.addr = c.DomainConnRedisAddr;
    o.max_active = 5;
    auto p = redis::NewPool(o);
    if (!p.ok()) return core::Errorf("unable to connect to redis: %v", p.error());
    if (auto r = (*p)->Do({"PING"}); !r.ok()) return core::Errorf("unable to connect to redis: %v", r.error());
    c.RedisPool = *p;
  }
  c.Log
      .WithFields({{"tvrInstanceName", c.TVRInstanceName},
                   {"tvrInstanceS2SAddress", c.TVRInstanceS2SAddress},
                   {"tvrInstanceAddress", c.TVRInstanceAddress},
                   {"tarvoCloudAddr", c.TarvoCloudAddr},
                   {"PublicServerAddr", c.TVRPublicHost}})
      .Debug("TarvoRP server initialized!");
  return nullptr;
}

logging::Logger InitLogs(const Config& c) {
  auto level = logging::ParseLevelOr(c.LogLevel, logging::Level::kWarning);
  if (c.LogDir.empty()) return logging::NewStdoutLogger(level);
  return local_tarvocloud::util::NewFileLogWithFormatter(c.LogDir, level, "tvrserver", c.DockerID,
                                                         logging::NewJSONFormatter(), 10);
}

Config ReadConfig(int argc, char** argv) {
  if (auto e = local_tarvocloud::util::config::InitEnvironmentIfNeeded(argc, argv)) Fatal(e.Message());
  return ReadConfig();
}

Config ReadConfig() {
  auto c = ReadEnv();
  c.Log = InitLogs(c);
  if (auto e = Validate(c)) Fatal(e.Message());
  return c;
}

// The agent port's connections from their accept to the end of their adding.
struct Server::Admission {
  core::Mutex mu;
  std::condition_variable cv;
  int open TC_GUARDED_BY(mu) = 0;  // accepted and not yet added or gone
  int hellos TC_GUARDED_BY(mu) = 0, adding TC_GUARDED_BY(mu) = 0;
  std::map<std::string, int> hellosOf TC_GUARDED_BY(mu), addingOf TC_GUARDED_BY(mu);
  std::deque<std::shared_ptr<Waiting>> queue TC_GUARDED_BY(mu);  // oldest first
  bool stopped TC_GUARDED_BY(mu) = false;
};

// A connection whose hello is in, waiting for a slot of the adding.
struct Server::Waiting {
  std::string addr, id;
  std::unique_ptr<mux::ByteConn> c;
  core::Time began;
  std::unique_ptr<mux::Timer> timer;
};

Server::Server(Config cfg, std::shared_ptr<BackendClient> backend, std::shared_ptr<ConnStore> store,
               std::shared_ptr<Queue> queue, std::shared_ptr<Registry> registry, ProbeAgentFactory probes)
    : cfg_(std::move(cfg)), queue_(std::move(queue)), registry_(std::move(registry)), grpcProxyHandler_(NotFound()) {
  admission_ = std::make_shared<Admission>();
  ConnServiceConfig sc;
  sc.publicHost = cfg_.TVRPublicHost;
  sc.serverName = cfg_.TVRInstanceName;
  sc.s2sAddress = cfg_.TVRInstanceS2SAddress;
  sc.address = cfg_.TVRInstanceAddress;
  sc.perDomainMetrics = cfg_.TvrserverConnectedAgentsMetric;
  sc.connCheck = cfg_.ConnCheckEnable;
  sc.helloTimeout = cfg_.AgentHelloTimeout;
  sc.sessionWindowBudget = cfg_.SessionWindowBudget;
  auto checker = NewAuthChecker(backend, cfg_.Log);
  conns_ = std::make_unique<ConnService>(sc, backend, store, queue_, registry_, cfg_.Log);
  monitoring_ = std::make_unique<ConnMonitoring>(cfg_.MonDomainAuthToken, cfg_.TVRPublicHost, cfg_.Log, registry_,
                                                 std::move(probes));
  auto audit = std::make_shared<AuditSender>(cfg_.AuditMode, queue_);
  handler_ = NewPublicHandler(*conns_, cfg_.Log, registry_, checker, audit);
  checker_ = checker;
  audit_ = audit;
  // gRPC comes as HTTP/2 in clear, by prior knowledge or upgrade; plain HTTP/1.1 still passes.
  grpcProxyHandler_ =
      http2::NewH2CHandler(NewGRPCProxyHandler(*conns_, cfg_.TVRInstanceName, cfg_.Log, registry_, checker));
  InternalDeps in;
  in.log = cfg_.Log;
  in.store = store;
  in.dockerID = cfg_.DockerID;
  in.registry = registry_;
  in.conns = conns_.get();
  in.monitoring = monitoring_.get();
  in.backend = backend;
  in.memorizer = local_tarvocloud::util::memoize::NewMemoizer(60 * core::Second, 5 * core::Second);
  // Checked by Validate; a configuration built by hand with bad networks lets loopback in only.
  in.allowedNets = ParseAllowedNets(cfg_.InternalAllowedNets).value_or(std::vector<net::IPNet>{});
  internalHandler_ = NewInternalHandler(std::move(in));
}

Server::~Server() {
  StopAgentHandler();
  // The accept loop ends with its listener; it refers to this server.
  std::jthread loop;
  {
    core::MutexLock g(mu_);
    loop = std::move(acceptLoop_);
  }
  if (loop.joinable()) loop.join();
  {
    // A connection still in hand (a hello not yet read, say) refers to this server.
    core::MutexLock g(admission_->mu);
    admission_->cv.wait(g, [&]() TC_REQUIRES(admission_->mu) { return admission_->open == 0; });
  }
  monitoring_->Close();
  closing_ = true;
  std::vector<std::shared_ptr<http::Server>> servers;
  std::vector<std::shared_ptr<PublicFront>> fronts;
  std::vector<std::jthread> serving;
  {
    core::MutexLock g(mu_);
    servers = http_;
    fronts.swap(fronts_);
    serving.swap(serving_);
  }
  for (auto& h : servers) (void)h->Close();
  // Their work refers to the connections: they end before the connections go.
  for (auto& f : fronts) f->Close();
  fronts.clear();
}

namespace {

// A probe's agent: the tunnel's own agent, or the reason it could not be made.
class MonitoringAgent : public ProbeAgent {
 public:
  MonitoringAgent(const ProbeAgentConfig& cfg, const logging::Logger& log) {
    agent::Config c;
    c.DomainID = cfg.DomainID;
    c.AuthToken = cfg.AuthToken;
    c.DefaultPrivateURL = cfg.DefaultPrivateURL;
    auto u = url::Parse(cfg.CloudURL);
    if (u.ok()) c.CloudURL = *u;
    auto a = agent::Agent::New(std::move(c), log);
    if (a.ok())
      agent_ = std::move(*a);
    else
      err_ = a.error();
  }
  core::Error RunConnectionToServerOnce(const ctx::Context& c, std::function<void()> on_connect) override {
    if (!agent_) return err_;
    agent_->OnConnect = std::move(on_connect);
    return agent_->RunConnectionToServerOnce(c);
  }
  void Disconnect(const std::string& reason) override {
    if (agent_) agent_->Disconnect(reason);
  }
  void Clean() override {
    if (agent_) agent_->Clean();
  }

 private:
  std::unique_ptr<agent::Agent> agent_;
  core::Error err_;
};

}  // namespace

ProbeAgentFactory TunnelProbeAgents() {
  return [](const ProbeAgentConfig& cfg, const logging::Logger& log) -> std::unique_ptr<ProbeAgent> {
    return std::make_unique<MonitoringAgent>(cfg, log);
  };
}

core::Result<std::unique_ptr<Server>> NewTVRServer(Config cfg) {
  auto backend = TC_TRY(NewBackendClient(cfg.TarvoCloudAddr, cfg.JWTSecret, cfg.DeviceTokenSecret, cfg.UnsecuredMode));
  std::shared_ptr<ConnStore> store = cfg.RedisPool ? NewRedisConnStore(cfg.RedisPool, cfg.Log) : NewInMemoryConnStore();
  auto queue = NewQueue(cfg.Log, cfg.QueueURL, cfg.StanClusterID, cfg.DockerID);
  auto registry = TC_TRY(InitMetrics());
  return std::make_unique<Server>(std::move(cfg), backend, store, queue, registry, TunnelProbeAgents());
}

core::Error Server::Run(int agent, int internal, int pub, int grpc) {
  auto addr = [](int port) { return core::Sprintf(":%d", port); };
  if (auto e = RunAgentConnectionHandler(addr(agent))) return e;
  // The embedding program owns the stop signals and calls StopAgentHandler itself, so no
  // signal is taken from it here.
  auto internal_l = net::Listen(addr(internal), 3 * core::Minute);
  if (!internal_l.ok()) return internal_l.error();
  auto grpc_l = ListenGRPC(addr(grpc));
  if (!grpc_l.ok()) return grpc_l.error();
  auto public_l = mux::ListenTCP(addr(pub));
  if (!public_l.ok()) return public_l.error();
  // A port that stops serving stops the tunnel, as the public port does: Run returns its
  // error and the program ends with it.
  auto go = [this](const char* name, const char* what, std::shared_ptr<http::Handler> h,
                   std::unique_ptr<net::Listener> l) {
    auto holder = std::make_shared<std::unique_ptr<net::Listener>>(std::move(l));
    auto t = core::Spawn(name, [this, what, h, holder](std::stop_token) {
      core::Error e = Serve(h, std::move(*holder));
      if (closing_) return;
      if (!e) e = http::ErrServerClosed;
      cfg_.Log.WithError(e).With("port", std::string(what)).Error("tunnel port stopped serving");
      PortLost(core::Errorf("%s stopped serving: %v", what, e));
    });
    core::MutexLock g(mu_);
    serving_.push_back(std::move(t));
  };
  go("tvr-internal", "internal port", internalHandler_, std::move(*internal_l));
  {
    // The monitoring reads this server's parts (and logs even when it has nothing to run): it
    // ends, as the ports' serving does, before the destructor lets them go.
    auto mon = core::Spawn("tvr-monitoring", [this](std::stop_token) { RunConnectionMonitoring(); });
    core::MutexLock g(mu_);
    serving_.push_back(std::move(mon));
  }
  go("tvr-grpc", "gRPC port", grpcProxyHandler_, std::move(*grpc_l));
  RunConnErrHandler();
  core::Error e = ServePublic(std::move(*public_l));
  core::MutexLock g(mu_);
  return lost_ ? lost_ : e;
}

void Server::PortLost(const core::Error& err) {
  std::vector<std::shared_ptr<PublicFront>> fronts;
  {
    core::MutexLock g(mu_);
    if (lost_) return;
    lost_ = err;
    fronts = fronts_;
  }
  for (auto& f : fronts) f->Close();
}

core::Error Server::ServePublic(std::unique_ptr<mux::Listener> l) {
  auto f = std::make_shared<PublicFront>(*conns_, cfg_.Log, registry_, checker_, audit_);
  {
    // A port lost, or a stop, before the front is listed would never close it.
    core::MutexLock g(mu_);
    if (lost_) return lost_;
    if (closing_) return http::ErrServerClosed;
    fronts_.push_back(f);
  }
  return f->Serve(std::move(l));
}

core::Error Server::Serve(std::shared_ptr<http::Handler> h, std::unique_ptr<net::Listener> l) {
  auto srv = std::make_shared<http::Server>(std::move(h));
  {
    core::MutexLock g(mu_);
    if (closing_) return http::ErrServerClosed;
    http_.push_back(srv);
  }
  return srv->Serve(std::move(l));
}

core::Error Server::RunInternalHandler(const std::string& address) {
  auto l = TC_TRY(net::Listen(address, 3 * core::Minute));
  return Serve(internalHandler_, std::move(l));
}

core::Error Server::RunPublicConnectionHandler(const std::string& address) {
  auto l = mux::ListenTCP(address);
  if (!l.ok()) return l.error();
  return ServePublic(std::move(*l));
}

core::Error Server::RunGRPCProxy(const std::string& address) {
  auto l = TC_TRY(ListenGRPC(address));
  return Serve(grpcProxyHandler_, std::move(l));
}

void Server::RunConnectionMonitoring() { monitoring_->RunMonitoring(); }

void Server::RunConnErrHandler() { conns_->RunConnProxyErrHandler(); }

namespace {

// What an aborted reply had sent, then the failure a client would see on the wire.
class CutBody : public io::Reader {
 public:
  explicit CutBody(std::string s) : s_(std::move(s)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    if (off_ == s_.size()) return io::ErrUnexpectedEOF;
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(p, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

}  // namespace

http::Response Server::ServePublicRequest(http::Request& r) {
  local_tarvocloud::util::CloseNotifyingRecorder rec;
  bool aborted = false;
  try {
    handler_->ServeHTTP(rec, r);
  } catch (const http::AbortHandler&) {
    aborted = true;
  }
  http::Response out;
  out.status_code = rec.code;
  out.status = core::Sprintf("%d %s", rec.code, http::StatusText(rec.code));
  // Headers set after a body was written never reached the client.
  out.header = rec.wrote_header() ? rec.sent_header : rec.Header();
  if (aborted) {
    out.content_length = -1;
    out.body = std::make_unique<CutBody>(std::move(rec.body));
    return out;
  }
  out.content_length = static_cast<int64_t>(rec.body.size());
  out.body = std::make_unique<io::StringReader>(std::move(rec.body));
  return out;
}

void Server::UpdateSendDomainWentOnlineMsgDelay(core::Duration d) { conns_->SetWentOnlineDelay(d); }

core::Error Server::RunAgentConnectionHandler(const std::string& address) {
  auto l = cfg_.TLSKey.empty() ? mux::ListenTCP(address) : mux::ListenTLS(address, cfg_.TLSCert, cfg_.TLSKey);
  if (!l.ok()) return core::Errorf("Err listen %s: %v", address, l.error());
  std::shared_ptr<mux::Listener> shared(std::move(*l));
  core::MutexLock g(mu_);
  acceptLoop_ = std::jthread([this, shared] { RunAgentConnectionHandlerWithListener(shared); });
  return nullptr;
}

void Server::RunAgentConnectionHandlerWithListener(std::shared_ptr<mux::Listener> l) {
  {
    core::MutexLock g(mu_);
    if (stopped_) {
      (void)l->Close();
      return;
    }
    agentListener_ = l;
  }
  std::shared_ptr<util::RWMetrics> counter(registry_, static_cast<util::RWMetrics*>(registry_.get()));
  auto& a = *admission_;
  core::Duration pause = 5 * core::Millisecond;
  for (;;) {
    // Accepting costs no slot: the hello is read on the loop, so that silent connections
    // hold nothing but their sockets, and no adding slot, while they last.
    auto c = l->Accept();
    if (!c.ok()) {
      if (stopped_ || core::errors::Is(c.error(), net::ErrClosed)) {
        if (stopped_)
          cfg_.Log.Debug("agent connection handler stopped");
        else
          cfg_.Log.WithError(c.error()).Error("listener got error and exit");
        return;
      }
      // Out of descriptors (or another passing failure): the port stays, the next try
      // comes after a pause that grows to a second.
      cfg_.Log.WithError(c.error()).Error("agent port accept failed, retrying");
      core::SleepFor(pause);
      pause = std::min(pause * 2, core::Second);
      continue;
    }
    pause = 5 * core::Millisecond;
    if (stopped_) {
      mux::CloseConn(**c);
      continue;
    }
    std::string addr = SourceAddress(**c);
    auto conn = util::NewMetricsConnWrapper(std::move(*c), counter);
    auto id = local_tarvocloud::util::RandomID();
    core::Error full;
    {
      core::MutexLock g(a.mu);
      if (a.stopped)
        full = ErrServerShutdown;
      else if (a.hellos >= std::max(cfg_.AgentHellosAtOnce, 1))
        full = core::errors::New("too many agent connections reading their hello");
      else if (a.hellosOf[addr] >= std::max(cfg_.AgentHellosPerAddress, 1))
        full = core::Errorf("too many agent connections of %s reading their hello", addr);
      if (!full) {
        a.hellos++;
        a.hellosOf[addr]++;
        a.open++;
      } else if (a.hellosOf[addr] == 0) {
        a.hellosOf.erase(addr);
      }
    }
    if (full) {
      conns_->Refuse(std::move(conn), id, full);
      continue;
    }
    conns_->ReadHello(std::move(conn), id, [this, addr, id](std::unique_ptr<mux::ByteConn> c, core::Time began) {
      HelloRead(addr, id, std::move(c), began);
    });
  }
}

// On the connection's strand.
void Server::HelloRead(const std::string& addr, const std::string& id, std::unique_ptr<mux::ByteConn> c,
                       core::Time began) {
  auto& a = *admission_;
  auto w = std::make_shared<Waiting>();
  w->addr = addr;
  w->id = id;
  w->c = std::move(c);
  w->began = began;
  bool now = false, stop = false;
  {
    core::MutexLock g(a.mu);
    a.hellos--;
    if (--a.hellosOf[addr] == 0) a.hellosOf.erase(addr);
    if (!w->c) {
      // Its hello failed: it is closed and counted already.
      a.open--;
      a.cv.notify_all();
      return;
    }
    stop = a.stopped;
    now = !stop && a.adding < std::max(cfg_.AgentAddsAtOnce, 1) &&
          a.addingOf[addr] < std::max(cfg_.AgentAddsPerAddress, 1);
    if (now) {
      a.adding++;
      a.addingOf[addr]++;
    }
  }
  if (stop) {
    conns_->Refuse(std::move(w->c), w->id, ErrServerShutdown, true);
    core::MutexLock g(a.mu);
    a.open--;
    a.cv.notify_all();
    return;
  }
  if (now) return StartAdd(std::move(w));
  // Its turn comes from an adding that ends (AddDone), or it goes. The timer is set before
  // the connection can be handed on; once it has been, the timer finds it gone and leaves
  // everything alone.
  w->timer = mux::NewTimer(w->c->strand());
  std::shared_ptr<Admission> adm = admission_;
  core::Duration wait = cfg_.AgentHelloTimeout;
  w->timer->Start(wait, [this, adm, w, wait](bool fired) {
    if (!fired) return;
    {
      core::MutexLock g(adm->mu);
      auto it = std::find(adm->queue.begin(), adm->queue.end(), w);
      if (it == adm->queue.end()) return;
      adm->queue.erase(it);
    }
    conns_->Refuse(std::move(w->c), w->id, core::Errorf("no adding slot within %v", wait), true);
    core::MutexLock g(adm->mu);
    adm->open--;
    adm->cv.notify_all();
  });
  core::MutexLock g(a.mu);
  a.queue.push_back(w);
}

void Server::StartAdd(std::shared_ptr<Waiting> w) {
  try {
    core::Go("tvr-add-conn", [this, w] {
      (void)conns_->AddAfterHello(std::move(w->c), w->id, w->began);
      AddDone(w->addr);
    });
  } catch (const std::exception&) {
    // No thread to add it on: this connection goes, the port stays.
    conns_->Refuse(std::move(w->c), w->id, core::errors::New("unable to start adding an agent connection"), true);
    AddDone(w->addr);
  }
}

void Server::AddDone(const std::string& addr) {
  auto& a = *admission_;
  std::vector<std::shared_ptr<Waiting>> next;
  {
    // Notified under the lock: the last one's notice may let the server be destroyed.
    core::MutexLock g(a.mu);
    a.adding--;
    if (--a.addingOf[addr] == 0) a.addingOf.erase(addr);
    a.open--;
    // The slots go to those that have waited longest, each within its address's share.
    for (auto it = a.queue.begin(); it != a.queue.end() && a.adding < std::max(cfg_.AgentAddsAtOnce, 1);) {
      if (a.addingOf[(*it)->addr] < std::max(cfg_.AgentAddsPerAddress, 1)) {
        a.adding++;
        a.addingOf[(*it)->addr]++;
        next.push_back(std::move(*it));
        it = a.queue.erase(it);
      } else {
        ++it;
      }
    }
    a.cv.notify_all();
  }
  for (auto& w : next) StartAdd(std::move(w));
}

core::Result<std::shared_ptr<Conn>> Server::AddConn(std::unique_ptr<mux::ByteConn> c, const std::string& id) {
  return conns_->AddConnSafe(std::move(c), id);
}

void Server::ListenSignalToShutdown() {
  proc::WaitSignal({SIGINT, SIGTERM});
  StopAgentHandler();
}

void Server::StopAgentHandler() {
  std::shared_ptr<mux::Listener> l;
  {
    core::MutexLock g(mu_);
    if (stopped_.exchange(true)) return;
    l = std::move(agentListener_);
  }
  if (l) (void)l->Close();
  std::deque<std::shared_ptr<Waiting>> waiting;
  {
    core::MutexLock g(admission_->mu);
    admission_->stopped = true;
    waiting.swap(admission_->queue);
  }
  for (auto& w : waiting) {
    conns_->Refuse(std::move(w->c), w->id, ErrServerShutdown, true);
    core::MutexLock g(admission_->mu);
    admission_->open--;
    admission_->cv.notify_all();
  }
  conns_->RemoveAll();
  if (!conns_->WaitOfflineEvents(2 * core::Second)) cfg_.Log.Warn("offline events still pending at stop");
  if (auto e = queue_->Disconnect()) cfg_.Log.WithError(e).Error("queue disconnect");
}

}  // namespace local_tarvocloud::tarvorp::server
