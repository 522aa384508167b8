#pragma once
// The service shell on Linux: the program runs as a service (started by the service manager:
// messages to syslog as "TarvoData") or in a console (messages to the standard error). SIGINT,
// SIGTERM and SIGHUP stop it through the same handler; the front web server nginx runs as a
// child in a process group of its own and is killed with its group at stop.
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/proc/proc.h"
#include "platform/winsvc/winsvc.h"
#include "tarvodata/cmd/tarvodata/server.h"

namespace tarvodata::cmd::tarvodata {

inline constexpr std::string_view kServiceName = "TarvoData";

// One message of the shell: syslog in service mode (info, error, anything else a warning),
// else "[level] message" on the standard error after the time stamp.
void logToSyslog(std::string_view level, std::string_view message);

// The nginx child.
struct NginxProcess {
  std::shared_ptr<proc::Child> child;
  // Ready once the watcher has seen the child end and reported it.
  std::shared_future<void> reported;
};
// Starts "<program dir>/nginx/nginx" in that folder, in a process group of its own, with the
// environment inherited and its output discarded; a watcher reports its end.
core::Result<NginxProcess> runNginxCmd(const std::string& program_dir = "");
// Kills nginx with its process group and waits (a few seconds at most) for the watcher to
// report its end, so that nginx is gone before the apps stop.
void stopNginx(const NginxProcess& p);

// The service handler.
class winServiceWrapper : public winsvc::Handler {
 public:
  explicit winServiceWrapper(const Config& cfg) : cfg(cfg) {}
  // Reports start pending, runs the apps and nginx, reports running, handles change requests
  // until stop or shutdown, then stops nginx and everything else. Returns (service-specific
  // exit code flag, exit code).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, winsvc::Requests& requests,
                                    winsvc::StatusSink& status) override;

  // The outcome of the start: exactly one of them, once Execute has got that far.
  std::optional<Server*> WaitStarted(core::Error* err);
  // Hands the entry point its outcome; only the first call counts.
  void Deliver(Server* s, core::Error err);

  const Config& cfg;

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  bool delivered_ TC_GUARDED_BY(mu_) = false;
  Server* srvCh TC_GUARDED_BY(mu_) = nullptr;
  core::Error errCh TC_GUARDED_BY(mu_);
  std::unique_ptr<Server> server_;
};

// Starts the shell: the handler runs on the runner's thread, which takes the stop signals as
// change requests. Returns the started Server or the start error. After a completed start the
// process ends with status 0 once the handler has stopped everything.
core::Result<Server*> RunServer(const Config& cfg);

}  // namespace tarvodata::cmd::tarvodata
