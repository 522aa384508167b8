#pragma once
// The tunnel server: its configuration from the environment, its parts, the four ports and
// the stop sequence.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/log/log.h"

namespace http {
class Server;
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
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
  bool ConnCheckEnable = false;
  std::string MonDomainAuthToken;
  std::string LogDir, LogLevel;
  bool AuditMode = false;
  bool TvrserverConnectedAgentsMetric = false;
  // Only with this set may the tunnel run without a back end, accepting every agent.
  bool UnsecuredMode = false;
};

// The variables as they are, before checks.
Config ReadEnv(const EnvLookup& env);
// From the process environment.
Config ReadEnv();
// Completes and checks: "publicAddr not specified", "cloud addr and jwtsecret not specified"
// (unless in unsecured mode), "unable to connect to redis: ..."; opens the Redis pool.
core::Error Validate(Config& c);
// ReadEnv, the logger and Validate; a configuration that cannot be used ends the process.
Config ReadConfig();
// JSON lines on the standard output and, with a log directory, in "tvrserver[-host].log".
logging::Logger InitLogs(const Config& c);

class Server {
 public:
  Server(Config cfg, std::shared_ptr<BackendClient> backend, std::shared_ptr<ConnStore> store,
         std::shared_ptr<Queue> queue, std::shared_ptr<Registry> registry);
  ~Server();

  // The agent, internal, public and gRPC ports (":%d"); serves the public port on the
  // calling thread.
  core::Error Run(int agent, int internal, int pub, int grpc);
  core::Error RunAgentConnectionHandler(const std::string& address);
  // Accepts until the stop sequence; each connection is counted and added on a task of its own.
  void RunAgentConnectionHandlerWithListener(std::shared_ptr<lib::mux::Listener> l);
  // Waits for SIGINT or SIGTERM, then stops the agent side.
  void ListenSignalToShutdown();
  // Once: closes the agent port, removes every connection with "server shutdown", waits up
  // to 2 seconds for their offline events, then disconnects the queue.
  void StopAgentHandler();
  core::Result<std::shared_ptr<Conn>> AddConn(std::unique_ptr<lib::mux::ByteConn> c, const std::string& id);

  ConnService& conns() { return *conns_; }
  Registry& metrics() { return *registry_; }

 private:
  Config cfg_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<ConnService> conns_;
  std::mutex mu_;
  std::shared_ptr<lib::mux::Listener> agentListener_;
  std::atomic<bool> stopped_{false};
  std::vector<std::unique_ptr<http::Server>> http_;
};

core::Result<std::unique_ptr<Server>> NewTVRServer(Config cfg);

}  // namespace local_tarvocloud::tarvorp::server
