/*
 * Runs the apps and the nginx child under one service handler and passes the outcome of the start
 * back to the entry point. RunServer puts the handler on a thread of its own and blocks in
 * WaitStarted until Deliver has been called. On that thread Execute builds the apps, then starts
 * nginx, hands over the server and loops on control requests. Once the loop ends it stops nginx
 * before the apps. The lock guards only the handed-over outcome; the server itself stays owned by
 * the wrapper, and callers get a plain pointer.
 */
#include "tarvodata/cmd/tarvodata/shell.h"

#include <signal.h>

#include <chrono>
#include <string>

#include "platform/core/mutex.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::cmd::tarvodata {

namespace logger = internal::pkg::logger;

void logToSyslog(std::string_view level, std::string_view message) { winsvc::LogLevel(level, message); }

core::Result<NginxProcess> runNginxCmd(const std::string& program_dir) {
  std::string dir = TC_TRY(winsvc::ProgramDir(kServiceName, program_dir));
  proc::Options o;
  o.dir = dir + "/nginx";
  o.path = o.dir + "/nginx";
  std::shared_ptr<proc::Child> child = TC_TRY(winsvc::InvokeChild(kServiceName, o));
  auto reported = std::make_shared<std::promise<void>>();
  NginxProcess p{child, reported->get_future().share()};
  // The watcher shares ownership of the child and the promise, so both stay valid even if the
  // returned NginxProcess is dropped first.
  core::Go("nginx-watcher", [child, reported] {
    if (core::Error err = child->Wait()) logToSyslog("info", core::Sprintf("nginx call failed with error %v", err));
    // Set after the message is written, so whoever waits on reported knows the log line is out.
    reported->set_value();
  });
  return p;
}

void stopNginx(const NginxProcess& p) {
  logToSyslog("info", core::Sprintf("killing nginx process: %s", std::to_string(p.child->Pid())));
  // The whole tree goes: nginx's workers share its process group.
  if (core::Error err = p.child->SignalGroup(SIGKILL)) {
    logToSyslog("error", "error killing nginx process");
    // With no signal sent there is no end to wait for, so the wait below is skipped.
    return;
  }
  logToSyslog("info", "stop nginx successfully");
  // The result is ignored: if the report does not come within five seconds, the stop goes on
  // regardless.
  p.reported.wait_for(std::chrono::seconds(5));
}

// After a failed start Execute delivers the cause, and the runner thread may deliver again when
// the runner returns an error. The second call is dropped, so the entry point sees the original
// cause.
void winServiceWrapper::Deliver(Server* s, core::Error err) {
  {
    core::MutexLock l(mu_);
    if (delivered_) return;
    delivered_ = true;
    srvCh = s;
    errCh = std::move(err);
  }
  cv_.notify_all();
}

// Blocks without a time limit. The flag is checked under the lock, so an outcome delivered before
// the call is not missed. The outcome is not used up, and err may be null.
std::optional<Server*> winServiceWrapper::WaitStarted(core::Error* err) {
  core::MutexLock l(mu_);
  cv_.wait(l, [&]() TC_REQUIRES(mu_) { return delivered_; });
  if (errCh) {
    if (err) *err = errCh;
    return std::nullopt;
  }
  return srvCh;
}

std::pair<bool, uint32_t> winServiceWrapper::Execute(const std::vector<std::string>&, winsvc::Requests& requests,
                                                     winsvc::StatusSink& status) {
  status.Report({winsvc::State::kStartPending});
  logToSyslog("info", "Starting TarvoData...");
  RunOptions opts;
  opts.apps = Apps(cfg);
  opts.debugAddress = cfg.ProfilerAddress;
  auto srv = Run(cfg, std::move(opts));
  if (!srv.ok()) {
    logToSyslog("error", core::Sprintf("Server starting failed with error: %v", srv.error()));
    Deliver(nullptr, srv.error());
    return {true, 1};
  }
  server_ = std::move(*srv);
  auto nginx = runNginxCmd();
  if (!nginx.ok()) {
    // The apps keep serving until the entry point ends the process.
    (void)server_.release();
    Deliver(nullptr, nginx.error());
    return {true, 1};
  }
  status.Report({winsvc::State::kRunning, winsvc::kAcceptStop | winsvc::kAcceptShutdown});
  Deliver(server_.get(), nullptr);
  // The loop also ends when Pop has nothing more to give, and the same orderly stop follows.
  while (auto r = requests.Pop()) {
    if (r->cmd == winsvc::Cmd::kInterrogate) {
      status.Report(r->current_status);
      continue;
    }
    if (r->cmd == winsvc::Cmd::kStop || r->cmd == winsvc::Cmd::kShutdown) break;
    logger::Log().With("cmd", static_cast<int>(r->cmd)).Debug("unexpected control request");
  }
  status.Report({winsvc::State::kStopPending});
  stopNginx(*nginx);
  server_->Shutdown();
  status.Report({winsvc::State::kStopped});
  return {false, 0};
}

// The wrapper keeps a reference to cfg and the runner thread goes on using it after this function
// returns, so cfg must live as long as the process.
core::Result<Server*> RunServer(const Config& cfg) {
  bool service = winsvc::StartedByServiceManager();
  // The shell's messages are the whole event text here, without the event id.
  if (service) TC_CHECK(winsvc::OpenEventLog(kServiceName, {.event_id_prefix = false}));
  // The wrapper lives until the process ends.
  auto wrapper = std::make_shared<winServiceWrapper>(cfg);
  core::Go("service-runner", [wrapper, service] {
    core::Error err = service ? winsvc::RunService(kServiceName, *wrapper) : winsvc::RunConsole(kServiceName, *wrapper);
    // After a failed start the entry point reports the error and ends the process itself.
    if (!err) proc::Exit(0);
    wrapper->Deliver(nullptr, err);
  });
  core::Error err;
  auto s = wrapper->WaitStarted(&err);
  if (!s) return err;
  return *s;
}

}  // namespace tarvodata::cmd::tarvodata
