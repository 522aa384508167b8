#pragma once
#include <condition_variable>
// The tunnel server: its configuration from the environment, its parts, the four ports and
// the stop sequence.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/tarvorp/server/monitoring.h"
#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/log/log.h"

namespace http {
class Handler;
class Request;
class Response;
class Server;
}  // namespace http
namespace net {
class Listener;
}
namespace redis {
class Pool;
}
namespace local_tarvocloud::lib::mux {
class ByteConn;
class Listener;
}  // namespace local_tarvocloud::lib::mux

namespace local_tarvocloud::tarvorp::server {

class BackendClient;
class ConnStore;
class Queue;
class Registry;
class ConnService;
class Conn;
class AuditSender;
class PublicAuthChecker;
class PublicFront;

// Looks a variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct Config {
  std::string QueueURL, StanClusterID;
  std::string TVRInstanceName, TVRInstanceS2SAddress, TVRInstanceAddress;
  std::string ServiceName = "tarvorp";
  std::string TVRPublicHost, TarvoCloudAddr;
  std::string JWTSecret, DeviceTokenSecret;
  logging::Logger Log;
  std::string DockerID;
  std::string DomainConnRedisAddr;
  std::string TLSCert, TLSKey;
  std::shared_ptr<redis::Pool> RedisPool;
  // The agent port: a connection's hello is read without a thread within AgentHelloTimeout;
  // at most AgentHellosAtOnce are being read at once, AgentHellosPerAddress of one source
  // address (more are closed at once). Then at most AgentAddsAtOnce connections are being
  // added at once, AgentAddsPerAddress of one source address; the others wait their turn,
  // without a thread, at most AgentHelloTimeout again. A source address is counted by
  // net::ShareKey (an IPv6 address by its /64).
  int AgentAddsAtOnce = 64;
  int AgentAddsPerAddress = 8;
  int AgentHellosAtOnce = 1024;
  int AgentHellosPerAddress = 64;
  core::Duration AgentHelloTimeout = 5 * core::Second;
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
  bool ConnCheckEnable = false;
  std::string MonDomainAuthToken;
  std::string LogDir, LogLevel;
  bool AuditMode = false;
  bool TvrserverConnectedAgentsMetric = false;
  // Only with this set may the tunnel run without a back end, accepting every agent.
  bool UnsecuredMode = false;
  // Comma-separated networks whose peers the internal port answers besides loopback.
  std::string InternalAllowedNets;
  // The ports it listens on, every interface: agents, internal, public relay, gRPC. A value
  // that is no port number reads as 0, which Validate refuses.
  int AgentPort = 8080, InternalPort = 8889, PublicPort = 8888, GRPCPort = 8890;
  // What the session of each agent connection grants the agent, all its streams together and
  // their first windows counted, in bytes ("TARVORP_SESSION_WINDOW_BUDGET"). A value that is no positive number
  // reads as 0, which Validate refuses.
  int64_t SessionWindowBudget = int64_t{64} << 20;
};

// The variables as they are, before checks.
Config ReadEnv(const EnvLookup& env);
// From the process environment.
Config ReadEnv();
// Completes and checks: "publicAddr not specified", "<variable> is not a port number", "cloud addr and jwtsecret not
// specified" (unless in unsecured mode), the internal port's networks, "unable to connect to redis:
// ..."; opens the Redis pool.
core::Error Validate(Config& c);
// ReadEnv, the logger and Validate; a configuration that cannot be used ends the process.
Config ReadConfig();
// The same after loading the environment file named by the command line's "pathToEnv".
Config ReadConfig(int argc, char** argv);
// JSON lines on the standard output and, with a log directory, in "tvrserver[-host].log".
logging::Logger InitLogs(const Config& c);

class Server {
 public:
  // probes: the agents of the self-monitoring; without them it never runs.
  Server(Config cfg, std::shared_ptr<BackendClient> backend, std::shared_ptr<ConnStore> store,
         std::shared_ptr<Queue> queue, std::shared_ptr<Registry> registry, ProbeAgentFactory probes = nullptr);
  ~Server();

  // The agent, internal, public and gRPC ports (":%d"). Every port is open before any is
  // served, so a port that cannot be had is the error; then the public port is served on
  // the calling thread until it stops.
  core::Error Run(int agent, int internal, int pub, int grpc);
  core::Error RunAgentConnectionHandler(const std::string& address);
  // Each serves its port until the process ends (or the server is destroyed).
  core::Error RunInternalHandler(const std::string& address);
  core::Error RunPublicConnectionHandler(const std::string& address);
  core::Error RunGRPCProxy(const std::string& address);
  void RunConnectionMonitoring();
  // Starts the connection check's loop when the check is on.
  void RunConnErrHandler();
  // Accepts until the stop sequence; each connection is counted, its hello read on the
  // event loop, and then added on a task of its own.
  void RunAgentConnectionHandlerWithListener(std::shared_ptr<lib::mux::Listener> l);
  // Waits for SIGINT or SIGTERM, then stops the agent side.
  void ListenSignalToShutdown();
  // Once: closes the agent port, removes every connection with "server shutdown", waits up
  // to 2 seconds for their offline events, then disconnects the queue. A connection still
  // being added (waiting for its agent's self-description, say) is ended with them, and one
  // whose adding comes later is refused with "server shutdown".
  void StopAgentHandler();
  core::Result<std::shared_ptr<Conn>> AddConn(std::unique_ptr<lib::mux::ByteConn> c, const std::string& id);
  // The public relay's answer to r, recorded in memory (status 200 unless set).
  http::Response ServePublicRequest(http::Request& r);
  // The delay before the online event of connections registered from now on.
  void UpdateSendDomainWentOnlineMsgDelay(core::Duration d);

  ConnService& conns() { return *conns_; }
  Registry& metrics() { return *registry_; }
  ConnMonitoring& monitoring() { return *monitoring_; }

 private:
  Config cfg_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<ConnService> conns_;
  std::unique_ptr<ConnMonitoring> monitoring_;
  std::shared_ptr<http::Handler> handler_, internalHandler_, grpcProxyHandler_;
  core::Mutex mu_;
  std::shared_ptr<lib::mux::Listener> agentListener_ TC_GUARDED_BY(mu_);
  std::jthread acceptLoop_ TC_GUARDED_BY(mu_);
  std::atomic<bool> stopped_{false};
  // What the agent port holds: connections reading their hello, waiting for a slot of the
  // adding, being added.
  struct Admission;
  struct Waiting;
  std::shared_ptr<Admission> admission_;
  void HelloRead(const std::string& addr, const std::string& id, std::unique_ptr<lib::mux::ByteConn> c,
                 core::Time began);
  void StartAdd(std::shared_ptr<Waiting> w);
  void AddDone(const std::string& addr);
  std::vector<std::shared_ptr<http::Server>> http_ TC_GUARDED_BY(mu_);
  // The public port's parts and its fronts, kept for the destructor.
  std::shared_ptr<PublicAuthChecker> checker_;
  std::shared_ptr<AuditSender> audit_;
  std::vector<std::shared_ptr<PublicFront>> fronts_ TC_GUARDED_BY(mu_);
  // The internal and gRPC ports' serving, and the monitoring's run; the first port that stops
  // serving is lost_, and the public port stops with it.
  std::vector<std::jthread> serving_ TC_GUARDED_BY(mu_);
  std::atomic<bool> closing_{false};
  core::Error lost_ TC_GUARDED_BY(mu_);
  void PortLost(const core::Error& err);
  core::Error ServePublic(std::unique_ptr<lib::mux::Listener> l);

  // A server for the handler over the open listener, kept for the destructor.
  core::Error Serve(std::shared_ptr<http::Handler> h, std::unique_ptr<net::Listener> l);
};

core::Result<std::unique_ptr<Server>> NewTVRServer(Config cfg);
// The self-monitoring's probes: a fresh tunnel agent each.
ProbeAgentFactory TunnelProbeAgents();

}  // namespace local_tarvocloud::tarvorp::server
