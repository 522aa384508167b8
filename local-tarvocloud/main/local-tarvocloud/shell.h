#pragma once
// The service shell: the same handler runs under the service manager (messages to syslog
// as "TarvoNet") or in a console (messages to the standard error). It starts the servers,
// then nginx and the upload service as children, and stops them all on a stop request.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-tarvocloud/main/local-tarvocloud/server.h"
#include "platform/core/mutex.h"
#include "platform/proc/proc.h"
#include "platform/winsvc/winsvc.h"

namespace local_tarvocloud::main::local_tarvocloud {

inline constexpr std::string_view kServiceName = "TarvoNet";
// The tail of the upload service's error output kept for the log line of its end.
inline constexpr size_t kUploaderStderrLimit = 8 * 1024;

// One shell message: syslog once opened ("info", "error", anything else a warning), else
// the local time, "[level] " and the text on the standard error.
void logToSyslog(std::string_view level, std::string_view text);

// Where the children are found; empty: the folder of the program's executable.
struct ChildDirs {
  std::string program_dir;
};

// "<dir>/nginx/nginx" in "<dir>/nginx", in a process group of its own; a watcher logs its end.
core::Result<std::shared_ptr<proc::Child>> runNginxCmd(const ChildDirs& dirs);
// Kills nginx's process group.
void stopNginx(proc::Child& nginx);

// The upload service; its process exists once the runner thread has started it.
class uploaderProcess {
 public:
  std::shared_ptr<proc::Child> Process() const {
    core::MutexLock l(mu_);
    return child_;
  }
  // False when the stop came first: the caller stops the child it just started.
  bool Set(std::shared_ptr<proc::Child> c) {
    core::MutexLock l(mu_);
    if (stopped_) return false;
    child_ = std::move(c);
    return true;
  }
  // Marks the stop; the process to stop, when the runner has started it by now.
  std::shared_ptr<proc::Child> Stop() {
    core::MutexLock l(mu_);
    stopped_ = true;
    return child_;
  }

 private:
  mutable core::Mutex mu_;
  std::shared_ptr<proc::Child> child_ TC_GUARDED_BY(mu_);
  bool stopped_ TC_GUARDED_BY(mu_) = false;
};
// Launches "<dir>/uploader" with the whole environment on a runner thread.
core::Result<std::shared_ptr<uploaderProcess>> runUploader(const ChildDirs& dirs);
void stopUploader(proc::Child& uploader);

class winServiceWrapper : public winsvc::Handler {
 public:
  winServiceWrapper(Server& s, ErrCh& ch, ChildDirs dirs) : cloudServer(s), errCh(ch), dirs_(std::move(dirs)) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, winsvc::Requests& requests,
                                    winsvc::StatusSink& status) override;
  // Stops nginx, the upload service and the servers, each only when it was started.
  void stopServices();
  // Waits, up to limit, until Execute has left its start (all started, or given up): a child
  // it was starting when a failure came is then stopped too, before the process ends.
  void waitStartEnded(core::Duration limit);

  Server& cloudServer;
  ErrCh& errCh;

 private:
  void stopOnce();
  bool Stopping();
  void endStart();
  ChildDirs dirs_;
  std::once_flag stop_once_;
  core::Mutex mu_;
  // Set when the stop began (a failed server may report while the children are being
  // started): nothing is started after it, and what was started meanwhile is stopped.
  bool stopping_ TC_GUARDED_BY(mu_) = false;
  std::shared_ptr<proc::Child> nginxProcess TC_GUARDED_BY(mu_);
  std::shared_ptr<uploaderProcess> uploaderProcess_ TC_GUARDED_BY(mu_);
  bool starting_ TC_GUARDED_BY(mu_) = true;
  std::condition_variable start_cv_;
};

// Runs the shell over the built configurations; returns only with an error (the process
// ends with status 0 by itself after a normal stop).
core::Error RunServer(const Configs& cfgs, const ChildDirs& dirs = {});
// The shell over servers built elsewhere (RunServer's after NewCloudServer); they and the
// report channel must outlive the process's run.
core::Error RunShell(Server& servers, ErrCh& errCh, const ChildDirs& dirs, bool service);

}  // namespace local_tarvocloud::main::local_tarvocloud
