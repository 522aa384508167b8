#include "local-tarvocloud/main/local-tarvocloud/server.h"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "local-tarvocloud/configsync/config/config.h"
#include "local-tarvocloud/configsync/handlers/handlers.h"
#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "local-tarvocloud/configsync/rest/restapi/server.h"
#include "local-tarvocloud/configsync/service/service.h"
#include "local-tarvocloud/main/jobrunner/sender/email.h"
#include "local-tarvocloud/main/jobrunner/sender/sms.h"
#include "local-tarvocloud/main/jobrunner/service/service.h"
#include "local-tarvocloud/service/init/init.h"
#include "local-tarvocloud/tarvorp/server/server.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/wait_until.h"
#include "platform/core/path.h"
#include "platform/core/strings.h"
#include "platform/dyn/fields.h"
#include "platform/http/budget.h"
#include "platform/http/shares.h"
#include "platform/json/json.h"
#include "platform/net/ip.h"
#include "platform/winsvc/winsvc.h"

namespace local_tarvocloud::main::local_tarvocloud {

namespace {

// The version record as the start and stop lines carry it.
struct versionFields {
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("PlanKey", &versionFields::PlanKey), dyn::F("BranchName", &versionFields::BranchName),
                           dyn::F("BuildNumber", &versionFields::BuildNumber),
                           dyn::F("RevisionNumber", &versionFields::RevisionNumber));
  }
};

logging::Value VersionValue(const config::VersionEnv& v) {
  return logging::RawJSON{json::Marshal(versionFields{v.PlanKey, v.BranchName, v.BuildNumber, v.RevisionNumber})};
}

}  // namespace

void StartupStop(std::string_view message, const core::Error& err) {
  logging::StderrLine(core::Sprintf("[%s] %v", message, err));
  std::fflush(nullptr);
  std::_Exit(1);
}

Environment ProcessEnvironment() {
  return {[](const std::string& k) -> std::optional<std::string> {
            const char* v = std::getenv(k.c_str());
            if (!v) return std::nullopt;
            return std::string(v);
          },
          [](const std::string& k, const std::string& v) -> core::Error {
            if (::setenv(k.c_str(), v.c_str(), 1) != 0) return core::Errorf("setenv %s: invalid argument", k);
            return nullptr;
          }};
}

std::optional<LogDirError> setActualLogDirs(config::Config& backend, const Environment& env,
                                            tarvorp::server::Config* tvr) {
  // The user configuration folder must be known, as on the other platform ("AppData");
  // here also XDG_CONFIG_HOME or HOME/.config.
  std::string user_config;
  if (auto app = env.get("AppData"); app && !app->empty()) {
    user_config = *app;
  } else if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    user_config = *xdg;
  } else if (auto home = env.get("HOME"); home && !home->empty()) {
    user_config = *home + "/.config";
  } else {
    return LogDirError{"failed to fetch dir path for logs",
                       core::errors::New("neither $XDG_CONFIG_HOME nor $HOME are defined")};
  }
  std::string base = env.get("ALLUSERSPROFILE").value_or("");
  if (base.empty()) base = user_config;

  if (tvr && (tvr->LogDir.empty() || tvr->LogDir[0] != '/')) {
    tvr->LogDir = core::path::Join({base, tvr->LogDir});
    tvr->Log = tarvorp::server::InitLogs(*tvr);
  }

  std::string& dir = backend.Logs().LogDir;
  if (dir.empty() || dir[0] != '/') dir = core::path::Join({base, dir});

  std::string up = env.get("UPLOADER_LOG_DIR").value_or("");
  if (up.empty() || up[0] != '/') {
    if (core::Error err = env.set("UPLOADER_LOG_DIR", core::path::Join({base, up})))
      return LogDirError{"failed set uploader log dir", err};
  }
  return std::nullopt;
}

// ---- start-up accounts ----

core::Result<std::vector<StartupAccount>> StartupAccounts(const config::AdminEnv& env) {
  std::vector<StartupAccount> out;
  const std::pair<const char*, const std::string*> accounts[] = {{"Admin1", &env.Admin1Password},
                                                                 {"Admin2", &env.Admin2Password}};
  for (const auto& [login, password] : accounts) {
    // No built-in password: an account without its setting is not created.
    if (password->empty())
      return core::Errorf("%s_%s_PASSWORD can`t be empty", config::kPrefix,
                          std::string(login) == "Admin1" ? "ADMIN1" : "ADMIN2");
    out.push_back({login, *password});
  }
  return out;
}

core::Error backend::createUsers() {
  if (!services) return core::errors::New("no database");
  std::vector<service::init::StartupAccount> accounts;
  for (const auto& a : startup_accounts) accounts.push_back({a.login, a.password});
  return service::init::CreateStartupUsers(*services, accounts);
}

core::Error backend::shutdown() {
  if (!server) return nullptr;
  return server->Shutdown(kBackendShutdownLimit);
}

// ---- the worker ----

core::Result<jobrunnerServer> createJobrunnerServer(const jobrunner::config::Config& cfg, const util::LogMap& logs) {
  const logging::Logger* common = logs.CommonLogs();
  auto bracket =
      util::LogStartStop(common ? *common : util::StdoutLogger(),
                         VersionValue(config::VersionEnv{cfg.Version.PlanKey, cfg.Version.BranchName,
                                                         cfg.Version.BuildNumber, cfg.Version.RevisionNumber}),
                         "jobrunner");
  auto ctx = jobrunner::service::InitJobrunnerServices(cfg, logs);
  if (!ctx.ok()) return ctx.error();
  auto reg = jobrunner::sender::NewRegistry();
  if (!reg.ok()) return reg.error();
  std::shared_ptr<jobrunner::service::JobRunnerContext> shared = std::move(*ctx);
  auto emails = jobrunner::sender::NewEmailProcessor(*shared, *reg);
  if (!emails.ok()) return emails.error();
  auto sms = jobrunner::sender::NewSMSProcessor(*shared, *reg);
  if (!sms.ok()) return sms.error();
  if (const logging::Logger* jl = logs.JobLogs()) jl->Debug("Jobs initialized");
  bracket.Finish();
  return jobrunnerServer{shared, *reg, *emails, *sms};
}

// ---- the configuration synchronizer ----

configSync createConfigServer(const ::local_tarvocloud::configsync::config::Config& cfg,
                              const config::VersionEnv& version) {
  namespace cs = ::local_tarvocloud::configsync;
  auto bracket = util::LogStartStop(util::StdoutLogger(), VersionValue(version), "configsync");
  // 1. The description, as written and flattened, must load; the API object is made from it.
  util::ValidateSpec(cs::rest::restapi::DescriptionJSON, cs::rest::restapi::FlatDescriptionJSON);
  auto api = std::make_shared<cs::rest::restapi::ConfigurationSynchronizerAPI>(
      std::string(cs::rest::restapi::DescriptionJSON));
  // 2. The REST server on its port.
  auto srv = std::make_shared<cs::rest::restapi::Server>(api);
  srv->Port = cfg.Port;
  // 3. The service (queue, token check, tunnel client, store) and its going-online subscription.
  auto svc = cs::service::NewService(cfg);
  if (!svc.ok()) StartupStop("connecting DB", svc.error());
  if (core::Error err = (*svc)->SubscribeDomainWentOnline()) StartupStop("failed subscribe domain went online", err);
  // 4. The handlers bound, then the server's handler made of the configured API.
  cs::handlers::bindApi(*api, *svc);
  srv->ConfigureAPI({cfg.InternalNetworks});
  util::StdoutLogger()
      .With("svc", core::Sprintf("0x%x", reinterpret_cast<uintptr_t>(svc->get())))
      .Debug("createConfigServer");
  bracket.Finish();
  return configSync{*svc, srv};
}

// ---- the process ----

void Server::RunBackendWindows(ErrCh& errCh, std::string addr) {
  if (addr.empty() && Backend.config) addr = Backend.config->App().BackendAddr;
  if (addr.empty()) addr = std::string(kBackendAddress);
  core::Go("backend", [this, &errCh, addr] {
    if (core::Error err = Backend.createUsers()) {
      if (err.Message().find("error.confirm.email.user.exists") == std::string::npos) {
        errCh.Send(core::Errorf("failed create test user: %s", err.Message()));
        // The process is ending; this thread listens no further.
        return;
      }
    }
    core::Error err = Backend.server->ListenAndServe(addr);
    if (err && !(stopping_.load() && core::errors::Is(err, http::ErrServerClosed)))
      errCh.Send(core::Errorf("failed start backend server: %s", err.Message()));
  });
}

void Server::RunTvrServer() {
  if (!Tvr.server) return;
  core::Go("tvr", [this] {
    auto bracket = util::LogStartStop(Tvr.config->Log, VersionValue(Backend.config->Version()), "tvr server");
    core::Error err =
        Tvr.server->Run(Tvr.config->AgentPort, Tvr.config->InternalPort, Tvr.config->PublicPort, Tvr.config->GRPCPort);
    StartupStop("tvr server", err);
  });
}

void Server::RunConfigSyncServer(ErrCh& errCh) {
  if (!ConfigSync.server) return;
  // Once serving, the server takes the interrupt and termination signals itself: the first
  // stops it, later ones are only logged.
  winsvc::OnStopSignal([srv = ConfigSync.server](int sig) {
    if (sig == SIGINT || sig == SIGTERM) srv->Interrupt();
  });
  core::Go("configsync", [this, &errCh] {
    // The synchronizer's own failure, wrapped once more as this start step's.
    auto run = [this]() -> core::Error {
      if (core::Error err = ConfigSync.server->Serve())
        return core::Errorf("failed start configsync server: %s", err.Message());
      return nullptr;
    };
    if (core::Error err = run()) errCh.Send(core::Errorf("failed start config sync server: %s", err.Message()));
  });
}

void Server::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    stopping_ = true;
    // 1. The tunnel server's agent side.
    if (Tvr.server) Tvr.server->StopAgentHandler();
    // 2. The back end.
    if (core::Error err = Backend.shutdown()) util::StdoutLogger().WithError(err).Error("backend server shutdown");
    // 3. The configuration synchronizer.
    if (ConfigSync.server) (void)ConfigSync.server->Shutdown();
  });
}

std::unique_ptr<Server> NewCloudServer(const Configs& cfgs) {
  auto s = std::make_unique<Server>();
  // 1. The back end.
  config::Config& cfg = *cfgs.backend;
  http::BodyBudget::Process().SetLimit(cfg.App().MaxBodyMemory);
  http::SetClientShares(cfg.App().MaxBodyMemoryPerClient, cfg.App().MaxConnsPerClient, cfg.App().MaxRequestsPerClient);
  // A raw upload the setting admits is spilled to disk whole before its handler starts, and what
  // its route reads of it counts in memory: each share holds one, however high the cap is raised.
  http::SetLargestWholeBody(cfg.App().MaxUploadBodySize);
  http::SetHandlerThreads(cfg.App().HandlerThreads, cfg.App().MaxHandlersPerClient);
  http::SetHandlerWait(cfg.App().HandlerWait);
  // The proxies whose forwarded client address is believed are the internal networks.
  if (auto nets = ::net::ParseCIDRList(cfg.App().InternalNetworks); nets.ok())
    http::ClientShares::Process().SetTrustedProxies(std::move(*nets));
  s->logMap = util::InitLogs(cfg.Logs().LogLevel, cfg.Logs().LogDir, cfg.App().HostName);
  const logging::Logger* common = s->logMap->CommonLogs();
  {
    auto bracket = util::LogStartStop(common ? *common : util::StdoutLogger(), VersionValue(cfg.Version()), "backend");
    auto api = handler::cloud::GetAPI(cfg, *s->logMap);
    if (!api.ok()) StartupStop("failed init services", api.error());
    s->Backend.config = cfgs.backend;
    s->Backend.engine = api->engine;
    s->Backend.pool = api->pool;
    s->Backend.server = std::make_shared<http::Server>(api->handler);
    s->Backend.services = api->services;
    s->Backend.startup_accounts = cfgs.accounts;
    bracket.Finish();
  }
  // 2. The tunnel server.
  if (cfgs.tvr) {
    auto t = tarvorp::server::NewTVRServer(*cfgs.tvr);
    if (!t.ok()) StartupStop("failed init tvr server", t.error());
    s->Tvr.server = std::move(*t);
    s->Tvr.config = cfgs.tvr;
  }
  // 3. The configuration synchronizer.
  if (cfgs.configsync) s->ConfigSync = createConfigServer(*cfgs.configsync, cfg.Version());
  // 4. The worker.
  if (cfgs.jobrunner) {
    auto jr = createJobrunnerServer(*cfgs.jobrunner, *s->logMap);
    if (!jr.ok()) StartupStop("failed init jobrunner", jr.error());
    s->jobrunner = *jr;
  }
  return s;
}

}  // namespace local_tarvocloud::main::local_tarvocloud
