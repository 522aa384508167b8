// The entry of the cloud back end: reads the configurations in their order, resolves the
// log directories and hands everything to the service shell.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bl/registry/registry.h"
#include "local-tarvocloud/configsync/config/config.h"
#include "local-tarvocloud/main/local-tarvocloud/server.h"
#include "local-tarvocloud/main/local-tarvocloud/shell.h"
#include "local-tarvocloud/service/confirm/seal.h"
#include "local-tarvocloud/tarvorp/server/server.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/proc/proc.h"
#include "platform/winsvc/winsvc.h"

namespace lt = local_tarvocloud::main::local_tarvocloud;
namespace cloudcfg = local_tarvocloud::util::config;

int main(int argc, char** argv) {
  // Before any thread exists: the stop signals belong to the shell's signal thread.
  winsvc::BlockStopSignals();
  proc::RaiseOpenFileLimit();

  // The program carries exactly its own schema set.
  bl::RegisterAll();
  if (std::string why; !bl::OwnSetOnly(&why)) lt::StartupStop("wrong schema set", core::errors::New(why));

  // 1. The tunnel server; its reader loads the environment file first, so every later
  //    reader sees it.
  auto tvr = std::make_shared<local_tarvocloud::tarvorp::server::Config>(
      local_tarvocloud::tarvorp::server::ReadConfig(argc, argv));

  // 2. The back end.
  auto backend = cloudcfg::ReadConfig();
  if (!backend.ok()) lt::StartupStop("", backend.error());
  (*backend)->App().AppName = "local-cloud";
  // Clear passwords kept for later steps are sealed under this key: without a sound one
  // nothing could be written or read back, so the start stops here.
  if (auto sealer = local_tarvocloud::service::confirm::PasswordSealer::New((*backend)->Auth().PasswordsAtRestKey);
      !sealer.ok())
    lt::StartupStop("", core::Errorf("TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY: %w", sealer.error()));
  auto admins = cloudcfg::ReadAdminPasswords();
  if (!admins.ok()) lt::StartupStop("", admins.error());
  auto accounts = lt::StartupAccounts(*admins);
  if (!accounts.ok()) lt::StartupStop("failed create test user", accounts.error());

  // 3. The configuration synchronizer's.
  auto configsync = local_tarvocloud::configsync::config::ReadConfig();
  if (!configsync.ok()) lt::StartupStop("", configsync.error());
  // 4. The worker's.
  auto worker = std::make_shared<local_tarvocloud::main::jobrunner::config::Config>(
      local_tarvocloud::main::jobrunner::config::ReadConfig());
  worker->App.AppName = "jobrunner";

  // 5. Log directories.
  if (auto e = lt::setActualLogDirs(**backend, lt::ProcessEnvironment(), tvr.get()))
    lt::StartupStop(e->message, e->err);

  core::Error err = lt::RunServer(lt::Configs{
      *backend, tvr, *accounts, worker, std::make_shared<local_tarvocloud::configsync::config::Config>(*configsync)});
  local_tarvocloud::util::StdoutLogger().WithError(err).Error("TarvoNet server start failed");
  std::fflush(nullptr);
  std::_Exit(1);
}
