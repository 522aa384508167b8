/*
 * Runs the process as a service or in a console: one thread starts the servers and children and
 * then handles control requests, while the calling thread waits on the error channel. A failure
 * there and a stop request both lead to the same one-time stop. Because a stop can overlap the
 * start, `mu_` guards the stop mark and the child handles together: a child is either stored in
 * time for the stop to find it, or stopped by the thread that launched it.
 */
#include "local-tarvocloud/main/local-tarvocloud/shell.h"

#include <signal.h>

#include <string>

#include "local-tarvocloud/util/logs.h"
#include "platform/core/mutex.h"

namespace local_tarvocloud::main::local_tarvocloud {

namespace {

core::Mutex g_eventlog_mu;

}  // namespace

void logToSyslog(std::string_view level, std::string_view text) { winsvc::LogLevel(level, text); }

core::Result<std::shared_ptr<proc::Child>> runNginxCmd(const ChildDirs& dirs) {
  std::string dir = TC_TRY(winsvc::ProgramDir(kServiceName, dirs.program_dir));
  proc::Options o;
  o.dir = dir + "/nginx";
  o.path = o.dir + "/nginx";
  std::shared_ptr<proc::Child> c = TC_TRY(winsvc::InvokeChild(kServiceName, o));
  // The thread holds its own reference, so the child object lasts until `Wait` returns even if the
  // wrapper never stores it.
  core::Go("nginx-waiter", [c] {
    if (core::Error err = c->Wait()) logToSyslog("info", core::Sprintf("nginx call failed with error %v", err));
  });
  return c;
}

void stopNginx(proc::Child& nginx) {
  logToSyslog("info", core::Sprintf("killing nginx process: %s", std::to_string(nginx.Pid())));
  // The whole tree goes: nginx's workers share its process group.
  if (core::Error err = nginx.SignalGroup(SIGKILL)) {
    logToSyslog("error", "error killing nginx process");
    return;
  }
  nginx.WaitFor(5 * core::Second);
  logToSyslog("info", "stop nginx successfully");
}

// Returns before the process exists. The result carries an error only when the program folder
// cannot be found; a failed launch is just logged by the runner thread.
core::Result<std::shared_ptr<uploaderProcess>> runUploader(const ChildDirs& dirs) {
  std::string dir = TC_TRY(winsvc::ProgramDir(kServiceName, dirs.program_dir));
  std::string cmd = dir + "/uploader";
  logToSyslog("info", core::Sprintf("start uploader from %s", cmd));
  proc::Options o;
  o.path = cmd;
  o.stderr_limit = kUploaderStderrLimit;
  // No group of its own, so `stopUploader` signals this one process, where `stopNginx` signals a
  // group.
  o.new_group = false;
  logToSyslog("info", "uploader invoked successfully");
  auto handle = std::make_shared<uploaderProcess>();
  core::Go("uploader-runner", [handle, o] {
    auto child = proc::Start(o);
    if (!child.ok()) {
      logToSyslog("error", core::Sprintf("run uploader call failed with error %v %s", child.error(), ""));
      return;
    }
    // A refused `Set` means `Stop` has already run and returned null, so no other thread holds
    // this child and it must be killed here. `Wait` follows in both cases.
    if (!handle->Set(*child)) stopUploader(**child);
    if (core::Error err = (*child)->Wait())
      logToSyslog("error", core::Sprintf("run uploader call failed with error %v %s", err, (*child)->Stderr()));
  });
  return handle;
}

void stopUploader(proc::Child& uploader) {
  logToSyslog("info", "killing uploader process");
  if (core::Error err = uploader.Signal(SIGKILL)) {
    logToSyslog("error", core::Sprintf("stop uploader process failed: %+v", err));
    return;
  }
  uploader.WaitFor(5 * core::Second);
  logToSyslog("info", "stop uploader successfully");
}

// Gives {true, 1} when the start is given up and {false, 0} once the request loop has ended.
std::pair<bool, uint32_t> winServiceWrapper::Execute(const std::vector<std::string>& args, winsvc::Requests& requests,
                                                     winsvc::StatusSink& status) {
  // However the start ends, a failure path waiting for it is let go.
  struct StartEnd {
    winServiceWrapper* w;
    bool done = false;
    // Runs again from the destructor after the explicit call below; `done` keeps `endStart` to one
    // call.
    void End() {
      if (!done) w->endStart();
      done = true;
    }
    ~StartEnd() { End(); }
  } start_end{this};
  status.Report({winsvc::State::kStartPending});
  logToSyslog("info", "TarvoNet starting...");
  cloudServer.RunTvrServer();
  cloudServer.RunConfigSyncServer(errCh);
  cloudServer.RunBackendWindows(errCh);
  logToSyslog("info", "TarvoNet started");

  logToSyslog("info", "Nginx starting...");
  // Only spares a needless launch: a stop can still begin right after this check, so `stopping_`
  // is read again under the lock before the child is stored.
  if (Stopping()) return {true, 1};
  auto nginx = runNginxCmd(dirs_);
  if (!nginx.ok()) {
    logToSyslog("error", core::Sprintf("Nginx failed: %v", nginx.error()));
    // Wakes the loop in `RunShell`, which stops what is already running and returns this error.
    errCh.Send(nginx.error());
    return {true, 1};
  }
  {
    core::MutexLock l(mu_);
    if (stopping_) {
      // Released first because `stopNginx` waits for the process, and `stopOnce` and `Stopping`
      // need the same mutex meanwhile.
      l.unlock();
      stopNginx(**nginx);
      return {true, 1};
    }
    nginxProcess = *nginx;
  }
  logToSyslog("info", "Nginx started");
  logToSyslog("info", "Uploader starting...");
  if (Stopping()) return {true, 1};
  auto up = runUploader(dirs_);
  if (!up.ok()) {
    logToSyslog("error", core::Sprintf("uploader failed: %v", up.error()));
    errCh.Send(up.error());
    return {true, 1};
  }
  logToSyslog("info", "Uploader started");
  {
    core::MutexLock l(mu_);
    if (stopping_) {
      l.unlock();
      // Null when the runner has not launched the process yet; the mark left by `Stop` then makes
      // the runner kill it.
      if (auto started = (*up)->Stop()) stopUploader(*started);
      return {true, 1};
    }
    uploaderProcess_ = *up;
  }
  winsvc::Status running{winsvc::State::kRunning, winsvc::kAcceptStop | winsvc::kAcceptShutdown};
  status.Report(running);
  // Called here because the destructor runs only after the request loop; a server failing later
  // would otherwise hold `waitStartEnded` for its whole limit.
  start_end.End();
  errCh.SendStarted();

  while (auto r = requests.Pop()) {
    logToSyslog("info", core::Sprintf("change: %+v", *r));
    if (r->cmd == winsvc::Cmd::kInterrogate) {
      status.Report(r->current_status);
      continue;
    }
    if (r->cmd == winsvc::Cmd::kStop || r->cmd == winsvc::Cmd::kShutdown) {
      // Reported before the stop, which can spend up to five seconds waiting on each child.
      status.Report({winsvc::State::kStopPending});
      stopServices();
      break;
    }
    util::StdoutLogger().With("cmd", static_cast<uint32_t>(r->cmd)).Debug("unexpected control request");
  }
  status.Report({winsvc::State::kStopped});
  return {false, 0};
}

// A second caller blocks in `call_once` until the first has finished, so both return with the stop
// complete.
void winServiceWrapper::stopServices() {
  // Once: a failure report may arrive while a stop request is being handled.
  std::call_once(stop_once_, [this] { stopOnce(); });
}

void winServiceWrapper::endStart() {
  {
    // Cleared under the mutex so that a waiter cannot test the old value and then miss the
    // notification.
    core::MutexLock l(mu_);
    starting_ = false;
  }
  start_cv_.notify_all();
}

// Returns at once if the start has already ended, and gives no sign of whether the limit ran out.
void winServiceWrapper::waitStartEnded(core::Duration limit) {
  core::MutexLock l(mu_);
  start_cv_.wait_for(l, std::chrono::nanoseconds(limit.Nanoseconds()), [&]() TC_REQUIRES(mu_) { return !starting_; });
}

bool winServiceWrapper::Stopping() {
  core::MutexLock l(mu_);
  return stopping_;
}

void winServiceWrapper::stopOnce() {
  std::shared_ptr<proc::Child> nginx;
  std::shared_ptr<proc::Child> uploader;
  {
    core::MutexLock l(mu_);
    // Marked in the same locked section that collects the children: whatever was stored before is
    // picked up here, and `Execute` stores nothing afterwards.
    stopping_ = true;
    nginx = nginxProcess;
    // An upload service its runner has not started yet is stopped by the runner.
    if (uploaderProcess_) uploader = uploaderProcess_->Stop();
  }
  // Done outside the lock, since both calls wait; a child that was never stored is null and
  // skipped.
  if (nginx) stopNginx(*nginx);
  if (uploader) stopUploader(*uploader);
  cloudServer.Shutdown();
}

core::Error RunServer(const Configs& cfgs, const ChildDirs& dirs) {
  auto interactive = winsvc::IsAnInteractiveSession();
  if (!interactive.ok()) return interactive.error();
  // Always on the standard error: the event log is not open yet.
  logging::StderrLine(core::Sprintf("[info] interactive mode: %t", *interactive));
  bool service = !*interactive;
  if (service) {
    core::MutexLock l(g_eventlog_mu);
    if (core::Error err = winsvc::OpenEventLog(kServiceName)) {
      logToSyslog("error", core::Sprintf("could not open event log %v", err));
      StartupStop("", core::Errorf("could not open event log: %v", err));
    }
  }
  logToSyslog("info", "Create Tarvonet server...if the base is unavailable, it will be wait 15 minutes for connect");
  std::unique_ptr<Server> servers = NewCloudServer(cfgs);
  // Static because the server threads and the wrapper still refer to it after this function
  // returns an error.
  static ErrCh errCh;
  // The servers live until the process ends.
  return RunShell(*servers.release(), errCh, dirs, service);
}

core::Error RunShell(Server& servers, ErrCh& errCh, const ChildDirs& dirs, bool service) {
  // The wrapper lives until the process ends.
  auto* wrapper = new winServiceWrapper(servers, errCh, dirs);
  core::Go("service-runner", [wrapper, service] {
    core::Error err = service ? winsvc::RunService(kServiceName, *wrapper) : winsvc::RunConsole(kServiceName, *wrapper);
    // A failed start leaves the stop and the exit to the main thread.
    if (!err) proc::Exit(0);
  });
  // An empty value is the mark from `SendStarted`, after which the loop keeps listening; the first
  // error ends it. A normal stop exits the process from the runner thread, so this function never
  // returns for it.
  for (;;) {
    std::optional<core::Error> r = errCh.Next();
    if (!r) {
      logToSyslog("info", "all services started");
      continue;
    }
    // Must come before the wait: it sets `stopping_`, which makes a start in progress give up
    // instead of launching the next child.
    wrapper->stopServices();
    // The start may be inside a child's launch: it stops what it launched once it sees the stop.
    wrapper->waitStartEnded(10 * core::Second);
    return *r;
  }
}

}  // namespace local_tarvocloud::main::local_tarvocloud
