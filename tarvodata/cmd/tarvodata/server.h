#pragma once
// The assembly of the analytics program: the shared connection and clients, the apps built
// and started one after the other from the app table, the profiling server, and the ordered
// stop of everything.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/http/server.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/config/config.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::pkg::auth {
class TarvoDataAuthenticator;
}
namespace tarvodata::internal::pkg::restapi {
class APIServer;
}
namespace tarvodata::internal::pkg::test::client {
class DictionaryClient;
}
namespace tarvodata::cmd::tarvodata {

using internal::config::Config;

// An app's API server.
class webServer {
 public:
  virtual ~webServer() = default;
  // Opens the listener and serves until shut down: no error after an orderly shutdown, an
  // error when the listener cannot be opened.
  virtual core::Error Serve() = 0;
  // Asks the server to stop and returns at once; the server then gives open requests up to
  // its graceful limit before closing.
  virtual core::Error Shutdown() = 0;
  // Returns when the stop that Shutdown started has ended.
  virtual void WaitStopped() = 0;
};

// What every app's generated API server is run as: a port on every interface, plain HTTP, no
// read or write limit, and a graceful limit for the open requests at stop.
class ApiServer final : public webServer {
 public:
  ApiServer(std::string name, std::shared_ptr<http::Handler> handler, std::string address,
            core::Duration graceful = 15 * core::Second);
  ~ApiServer() override;
  core::Error Serve() override;
  core::Error Shutdown() override;
  void WaitStopped() override;
  const std::string& Address() const { return address_; }

 private:
  std::string name_, address_;
  core::Duration graceful_;
  std::unique_ptr<http::Server> server_;
  core::Mutex mu_;
  std::jthread stopper_ TC_GUARDED_BY(mu_);
};

// An app's generated API server as the host runs it: `handler` on every interface at the
// address's port, plain HTTP, no keep-alive, 15 seconds for open requests at stop. An address
// that does not split ends the process ("<name> address: ").
std::shared_ptr<webServer> NewAppServer(const std::string& name, std::unique_ptr<internal::pkg::restapi::APIServer> s,
                                        std::shared_ptr<http::Handler> handler, const std::string& address);

// What the start-up shares between the apps. Today no app needs the authenticator or the
// dictionary client; the apps that do make them in the table's shared step.
struct Shared {
  const Config* cfg = nullptr;
  std::shared_ptr<internal::pkg::postgres::Postgres> db;
  std::shared_ptr<internal::pkg::auth::TarvoDataAuthenticator> authenticator;
  std::shared_ptr<internal::pkg::test::client::DictionaryClient> dictionary;
};

// What one app's start gives back for the stop.
struct StartedApp {
  std::shared_ptr<webServer> server;
  // The app's consumer or scheduler (absent for apps without one); its own outcome logging
  // is its business, a returned error is logged with the row's message.
  std::function<core::Error()> stopService;
  // What the app's handlers use, kept until the app is gone.
  std::shared_ptr<void> keep;
};

// One row of the app table: building and starting an app, and how it is stopped.
struct AppSpec {
  std::string name;          // the request-metrics namespace: "dictionary", "writer", ...
  int port = 0;              // the app's API port
  std::string serverError;   // logged when Shutdown of its server fails
  std::string serviceError;  // logged when its service's stop fails
  // Whether the service stops before the server is asked to stop (the back office's consumer).
  bool serviceFirst = false;
  // Builds the app with a new registry and its API server on `address`; every failure inside
  // ends the process with the app's own message. Empty: the app is not part of this build.
  std::function<StartedApp(const Shared&, std::shared_ptr<metrics::Registry>, const std::string& address)> start;
};

// The dictionary row's start.
StartedApp StartDictionary(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address);
// The query row's start.
StartedApp StartQuery(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address);
// The back-office row's start.
StartedApp StartBackend(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address);
// The writer row's start.
StartedApp StartWriter(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address);
// The writer's batch size and flush period as the service takes them, or why the settings
// cannot be: a size beyond an int, a period beyond what a duration (twice over, for the
// acknowledgement wait) holds.
struct WriterBatching {
  int size = 0;
  core::Duration period;
};
core::Result<WriterBatching> WriterBatchingOf(const Config& cfg);
// The supplier row's start.
StartedApp StartSupplier(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address);
// The scheduler row's start.
StartedApp StartScheduler(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address);

// The six apps in the order they are built and stopped, on their default ports.
std::vector<AppSpec> Apps();
// The same on the ports the configuration names.
std::vector<AppSpec> Apps(const Config& cfg);

// Makes the shared authenticator and dictionary client for the apps that use them.
void MakeSharedClients(Shared& shared);

struct RunOptions {
  std::vector<AppSpec> apps = Apps();
  std::string debugAddress = "127.0.0.1:8999";
  // The address an app's server listens on, by port ("" host: every interface).
  std::function<std::string(int port)> appAddress = [](int port) { return ":" + std::to_string(port); };
};

class Server {
 public:
  // Stops everything in order; errors are logged, never returned. The app servers drain their
  // open requests (each up to its graceful limit) before the profiling server is stopped.
  void Shutdown();
  // Closes what is still open (without the order of Shutdown).
  ~Server();

 private:
  friend core::Result<std::unique_ptr<Server>> Run(const Config& cfg, RunOptions opts);
  struct App {
    AppSpec spec;
    StartedApp started;
  };
  Shared shared_;
  std::vector<App> apps_;
  std::unique_ptr<http::Server> debugWebServer_;
  std::jthread debugThread_;
};

// Starts Serve on a thread of its own; a failure to listen ends the process.
void runWebServer(std::shared_ptr<webServer> server);

// Builds and starts every app of the table and the profiling server. Failures end the process.
core::Result<std::unique_ptr<Server>> Run(const Config& cfg, RunOptions opts = {});

}  // namespace tarvodata::cmd::tarvodata
