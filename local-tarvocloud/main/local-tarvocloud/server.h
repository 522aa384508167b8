#pragma once
// The servers of the cloud process, built once at start-up, and their stop sequence.
// The back end's HTTP server is here; the tunnel server, the configuration synchronizer
// and the worker join this record (their configurations, construction, start and stop)
// where the comments of server.cpp mark their places.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/handler/cloud/cloud.h"
#include "local-tarvocloud/main/jobrunner/config/config.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/db/db.h"
#include "platform/http/engine.h"
#include "platform/http/server.h"

namespace local_tarvocloud::main::jobrunner::service {
class JobRunnerContext;
}
namespace local_tarvocloud::main::jobrunner::sender {
class Registry;
class EmailProcessor;
class SMSProcessor;
}  // namespace local_tarvocloud::main::jobrunner::sender
namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}
namespace local_tarvocloud::tarvorp::server {
struct Config;
class Server;
}  // namespace local_tarvocloud::tarvorp::server

namespace local_tarvocloud::configsync::config {
struct Config;
}
namespace local_tarvocloud::configsync::service {
class Service;
}
namespace local_tarvocloud::configsync::rest::restapi {
class Server;
}

namespace local_tarvocloud::main::local_tarvocloud {

namespace config = ::local_tarvocloud::util::config;
namespace util = ::local_tarvocloud::util;

inline constexpr std::string_view kBackendAddress = ":8000";
inline constexpr core::Duration kBackendShutdownLimit = 5 * core::Second;

// A start-up stop: "<local time> [<message>] <error>" on the standard error, exit status 1.
[[noreturn]] void StartupStop(std::string_view message, const core::Error& err);

// The two reports the shell waits for: everything started (srvCh) and a start failure
// (errCh). Each holds one value; a second error is dropped, the first already ends the
// process.
class ErrCh {
 public:
  void Send(core::Error err) {
    {
      core::MutexLock l(mu_);
      if (err_) return;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }
  void SendStarted() {
    {
      core::MutexLock l(mu_);
      started_ = true;
    }
    cv_.notify_all();
  }
  // The next report: an error, or nullopt for "all started".
  std::optional<core::Error> Next() {
    core::MutexLock l(mu_);
    cv_.wait(l, [&]() TC_REQUIRES(mu_) { return started_ || err_.has_value(); });
    if (started_) {
      started_ = false;
      return std::nullopt;
    }
    core::Error e = *err_;
    err_.reset();
    return e;
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::optional<core::Error> err_ TC_GUARDED_BY(mu_);
  bool started_ TC_GUARDED_BY(mu_) = false;
};

// The process environment as the start-up reads and changes it (a seam for tests).
struct Environment {
  std::function<std::optional<std::string>(const std::string&)> get;
  std::function<core::Error(const std::string&, const std::string&)> set;
};
Environment ProcessEnvironment();

// Makes the log directories absolute against "ALLUSERSPROFILE" (on Linux, when it is
// unset, the user configuration folder). Fails with the message of a start-up stop.
struct LogDirError {
  std::string message;
  core::Error err;
};
// The tunnel server's directory likewise, its logger then rebuilt for it.
std::optional<LogDirError> setActualLogDirs(config::Config& backend, const Environment& env,
                                            tarvorp::server::Config* tvr = nullptr);

// ---- start-up accounts ----

struct StartupAccount {
  std::string login;
  std::string password;
};
// "Admin1" and "Admin2" with their passwords; an empty password names its setting.
core::Result<std::vector<StartupAccount>> StartupAccounts(const config::AdminEnv& env);

// ---- the back end ----

struct backend {
  std::shared_ptr<http::Server> server;
  std::shared_ptr<config::Config> config;
  std::shared_ptr<::db::Pool> pool;
  // The locator the web API was built over; the start-up accounts go through its user service.
  std::shared_ptr<model::Services> services;
  std::vector<StartupAccount> startup_accounts;
  std::shared_ptr<http::Engine> engine;

  // Ensures the start-up accounts in one transaction: a missing one is created as an
  // administrator, a present one that is not is promoted; passwords stay as they are.
  core::Error createUsers();
  // Shuts the HTTP server down within 5 seconds.
  core::Error shutdown();
};

// What the web API's composition root gives the start-up.
using API = handler::cloud::API;

// Brings the cloud's schema up to date, reporting progress as (level, text).
core::Error MigrateCloud(::db::Pool& pool, const std::function<void(std::string_view, std::string_view)>& log);

// The notification worker: its context, metrics and the processors its subscriptions call.
struct jobrunnerServer {
  std::shared_ptr<jobrunner::service::JobRunnerContext> context;
  std::shared_ptr<jobrunner::sender::Registry> metrics;
  std::shared_ptr<jobrunner::sender::EmailProcessor> email;
  std::shared_ptr<jobrunner::sender::SMSProcessor> sms;
};
// Builds the worker: its database, queue connection and metrics, then the e-mail and SMS
// processors, each subscribing when its sender is configured.
core::Result<jobrunnerServer> createJobrunnerServer(const jobrunner::config::Config& cfg, const util::LogMap& logs);
struct tvr {
  std::shared_ptr<tarvorp::server::Server> server;
  std::shared_ptr<tarvorp::server::Config> config;
};

struct configSync {
  std::shared_ptr<configsync::service::Service> service;
  std::shared_ptr<configsync::rest::restapi::Server> server;
};
// Builds the configuration synchronizer between its start and stop lines ("configsync"): the
// API description and its flattened form checked, the API object and the REST server on its
// port, the service with its going-online subscription, the handlers bound; a failure stops
// the start-up.
configSync createConfigServer(const configsync::config::Config& cfg, const config::VersionEnv& version);

// The one record of the process.
class Server {
 public:
  tvr Tvr;
  backend Backend;
  configSync ConfigSync;
  jobrunnerServer jobrunner;
  std::shared_ptr<util::LogMap> logMap;

  // Ensures the start-up accounts, then listens on addr (empty: the configured address, else
  // :8000) and serves on a thread of its own; failures go to errCh ("failed create test
  // user: ...", "failed start backend server: ...").
  void RunBackendWindows(ErrCh& errCh, std::string addr = "");
  // Runs the tunnel server on a thread of its own; a port of it that cannot be had ends
  // the process at once (status 1), without the stop sequence.
  void RunTvrServer();
  // Serves the configuration synchronizer on a thread of its own; a failure goes to errCh
  // ("failed start configsync server: ..."), which stops every part.
  void RunConfigSyncServer(ErrCh& errCh);
  // The stop sequence; runs at most once.
  void Shutdown();

 private:
  std::atomic<bool> stopping_{false};
  std::once_flag shutdown_once_;
};

// The configurations the start-up reads, in its order.
struct Configs {
  std::shared_ptr<config::Config> backend;
  std::shared_ptr<tarvorp::server::Config> tvr;
  std::vector<StartupAccount> accounts;
  std::shared_ptr<jobrunner::config::Config> jobrunner;  // null: no worker in this process
  // null: no configuration synchronizer in this process.
  std::shared_ptr<configsync::config::Config> configsync;
};

// Builds the servers in their order; nothing listens yet. Stops the start-up on failure.
std::unique_ptr<Server> NewCloudServer(const Configs& cfgs);

}  // namespace local_tarvocloud::main::local_tarvocloud
