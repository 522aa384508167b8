#pragma once
// The service shell on Linux: the program runs as a service (started by the service manager:
// messages to syslog as "TarvoData") or in a console (messages to the standard error). SIGINT,
// SIGTERM and SIGHUP stop it through the same handler; the front web server nginx runs as a
// child in a process group of its own and is killed with its group at stop.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvodata/cmd/tarvodata/server.h"

namespace tarvodata::cmd::tarvodata {

inline constexpr std::string_view kServiceName = "TarvoData";

// Service states and control commands, with the numbers service managers use.
enum class State { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
enum class Command { kStop = 1, kInterrogate = 4, kShutdown = 5 };

// Blocks the stop signals in the calling thread, so that every thread made after it leaves
// them to the shell's signal thread. Called first thing in main.
void BlockStopSignals();

// Whether the service manager started the program (systemd sets INVOCATION_ID for a unit).
bool IsServiceMode();

// One message of the shell: syslog in service mode (info, error, anything else a warning),
// else "[level] message" on the standard error after the time stamp.
void logToSyslog(std::string_view level, std::string_view message);

// The nginx child.
struct NginxProcess {
  pid_t pid = -1;
  // Set by the watcher once the child has ended and its end was reported.
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Ended> ended = std::make_shared<Ended>();
};
// Starts "<program dir>/nginx/nginx" in that folder, in a process group of its own, with the
// environment inherited and its output discarded; a watcher reports its end.
core::Result<NginxProcess> runNginxCmd(const std::string& program_dir = "");
// Kills nginx with its process group and waits (a few seconds at most) for the watcher to
// see it end, so that nginx is gone before the apps stop.
void stopNginx(const NginxProcess& p);

// The stream of change requests the handler works through.
class Requests {
 public:
  void Push(int cmd);
  int Pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;
};

// The service handler.
class serviceWrapper {
 public:
  explicit serviceWrapper(const Config& cfg) : cfg(cfg) {}
  // Reports start pending, runs the apps and nginx, reports running, handles change requests
  // until stop or shutdown, then stops nginx and everything else. Returns (service-specific
  // exit code flag, exit code).
  std::pair<bool, uint32_t> Execute(Requests& requests);

  State state() const { return state_.load(); }
  // The outcome of the start: exactly one of them, once Execute has got that far.
  std::optional<Server*> WaitStarted(core::Error* err);

  const Config& cfg;

 private:
  void Deliver(Server* s, core::Error err);
  std::atomic<State> state_{State::kStopped};
  std::mutex mu_;
  std::condition_variable cv_;
  bool delivered_ = false;
  Server* srvCh = nullptr;
  core::Error errCh;
  std::unique_ptr<Server> server_;
};

// Starts the shell: the handler runs on the runner's thread, a signal thread turns the stop
// signals into change requests. Returns the started Server or the start error. After a
// completed start the process ends with status 0 once the handler has stopped everything.
core::Result<Server*> RunServer(const Config& cfg);

}  // namespace tarvodata::cmd::tarvodata
