// tarvodata: the analytics program. Loads its environment file and configuration, then runs
// its apps inside the service shell until it is told to stop.
#include <unistd.h>

#include <string>
#include <vector>

#include "bl/registry/registry.h"
#include "platform/proc/proc.h"
#include "platform/winsvc/winsvc.h"
#include "tarvodata/cmd/tarvodata/shell.h"
#include "tarvodata/internal/config/config.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace cfgpkg = tarvodata::internal::config;
namespace logger = tarvodata::internal::pkg::logger;

int main(int argc, char** argv) {
  winsvc::BlockStopSignals();
  proc::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (core::Error err = cfgpkg::SetEnvFromFile(args))
    logger::FatalPlain("Failed to set environment variables from provided file: ", err);
  static auto cfg = cfgpkg::LoadConfig();
  if (!cfg.ok()) logger::FatalPlain("Failed to load configuration: ", cfg.error());
  // The video server's schema: this program carries the older events revision only.
  bl::RegisterAll();
  if (std::string why; !bl::OwnSetOnly(&why)) logger::FatalPlain("video server schema: ", core::errors::New(why));
  logger::Log()
      .With("files", static_cast<int64_t>(bl::Registered().Files().size()))
      .Info("video server schema registered");
  auto srv = tarvodata::cmd::tarvodata::RunServer(*cfg);
  if (!srv.ok()) {
    logger::Log().WithError(srv.error()).Error("TarvoData server start failed");
    std::fflush(nullptr);
    _exit(1);
  }
  // The process lives on in the shell's and the servers' threads until the shell ends it.
  for (;;) ::pause();
}
