// The entry of the cloud back end: reads the configurations in their order, resolves the
// log directories and hands everything to the service shell.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bl/registry/registry.h"
#include "local-tarvocloud/main/local-tarvocloud/server.h"
#include "local-tarvocloud/main/local-tarvocloud/shell.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/winsvc/winsvc.h"

namespace lt = local_tarvocloud::main::local_tarvocloud;
namespace cloudcfg = local_tarvocloud::util::config;

int main(int argc, char** argv) {
  // Before any thread exists: the stop signals belong to the shell's signal thread.
  winsvc::BlockStopSignals();

  // The program carries exactly its own schema set.
  bl::RegisterAll();
  if (std::string why; !bl::OwnSetOnly(&why)) lt::StartupStop("wrong schema set", core::errors::New(why));

  // 1. The tunnel server's configuration reader loads the environment file first; until it
  //    is part of this process the start-up loads it itself.
  if (core::Error err = cloudcfg::InitEnvironmentIfNeeded(argc, argv)) lt::StartupStop("", err);

  // 2. The back end.
  auto backend = cloudcfg::ReadConfig();
  if (!backend.ok()) lt::StartupStop("", backend.error());
  (*backend)->App().AppName = "local-cloud";
  auto admins = cloudcfg::ReadAdminPasswords();
  if (!admins.ok()) lt::StartupStop("", admins.error());
  auto accounts = lt::StartupAccounts(*admins);
  if (!accounts.ok()) lt::StartupStop("failed create test user", accounts.error());

  // 3. The configuration synchronizer's configuration is read here by its own reader.
  // 4. The worker's.
  auto worker = std::make_shared<local_tarvocloud::main::jobrunner::config::Config>(
      local_tarvocloud::main::jobrunner::config::ReadConfig());
  worker->App.AppName = "jobrunner";

  // 5. Log directories.
  if (auto e = lt::setActualLogDirs(**backend, lt::ProcessEnvironment())) lt::StartupStop(e->message, e->err);

  core::Error err = lt::RunServer(lt::Configs{*backend, *accounts, worker});
  local_tarvocloud::util::StdoutLogger().WithError(err).Error("TarvoNet server start failed");
  std::fflush(nullptr);
  std::_Exit(1);
}
