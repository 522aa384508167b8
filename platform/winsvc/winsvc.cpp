/*
 * Runs a service handler on the calling thread and turns the process's stop signals into Stop
 * requests for it. Run makes a request queue and a status recorder the current target; one
 * background thread waits for signals, tells the observers, then pushes a request to that target.
 * The handler reads the queue with Pop and reports its state through the recorder.
 * BlockStopSignals has to run before other threads exist, or a signal may land elsewhere. Messages
 * sent through LogLevel go to standard error until OpenEventLog has run, then to syslog.
 */
#include "platform/winsvc/winsvc.h"

#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/core/mutex.h"
#include "platform/log/log.h"

namespace winsvc {

namespace {

core::Mutex g_log_mu;
std::atomic<bool> g_log_open{false};
std::string g_ident TC_GUARDED_BY(g_log_mu);  // syslog keeps the pointer
EventLogOptions g_log_opts;                   // set before g_log_open, read after it

void Event(int prio, std::string_view text) {
  // The text is passed to syslog as an argument to "%s", so a '%' in a message is not read as a
  // format.
  std::string m = EventText(text, g_log_opts);
  ::syslog(prio, "%s", m.c_str());
}

// Holds the last reported status under its own lock, as the handler writes it while the signal
// thread reads it.
class Recorder : public StatusSink {
 public:
  void Report(const Status& s) override {
    core::MutexLock l(mu_);
    last_ = s;
  }
  Status Last() {
    core::MutexLock l(mu_);
    return last_;
  }

 private:
  core::Mutex mu_;
  Status last_ TC_GUARDED_BY(mu_);
};

// One signal thread per process feeds whichever runner is current.
struct Target {
  std::shared_ptr<Requests> requests;
  std::shared_ptr<Recorder> status;
};
core::Mutex g_target_mu;
// Empty while no handler runs; a signal then reaches the observers and makes no request.
Target g_target TC_GUARDED_BY(g_target_mu);
std::once_flag g_signals_once;
std::vector<std::function<void(int)>> g_observers TC_GUARDED_BY(g_target_mu);

core::Error Run(std::string_view name, Handler& h) {
  auto requests = std::make_shared<Requests>();
  auto status = std::make_shared<Recorder>();
  {
    core::MutexLock l(g_target_mu);
    // A later Run takes over the target, and signals then go to its queue only.
    g_target = {requests, status};
  }
  std::call_once(g_signals_once, [] {
    // The thread loops without end and outlives the Run that started it, so it captures nothing
    // and works on the globals.
    core::Go("service-signals", [] {
      for (;;) {
        int sig = proc::WaitSignal({SIGINT, SIGTERM, SIGHUP});
        std::vector<std::function<void(int)>> observers;
        {
          core::MutexLock l(g_target_mu);
          // Copied so the observers run without the lock; a slow one then doesn't hold up Run or
          // OnStopSignal.
          observers = g_observers;
        }
        for (const auto& o : observers) o(sig);
        core::MutexLock l(g_target_mu);
        if (!g_target.requests) continue;
        ChangeRequest r;
        r.cmd = Cmd::kStop;
        r.current_status = g_target.status->Last();
        // Pushed with g_target_mu held, so Run can't clear the target in between. The locks inside
        // Last and Push are taken after it; keep that order.
        g_target.requests->Push(r);
      }
    });
  });
  auto [specific, code] = h.Execute({std::string(name)}, *requests, *status);
  (void)specific;
  {
    core::MutexLock l(g_target_mu);
    // Clears the target only if it is still this call's own, so a newer runner keeps its signals.
    if (g_target.requests == requests) g_target = {};
  }
  // Only the code decides: 3 becomes the error "exit status 3", whatever the flag says.
  if (code != 0) return core::Errorf("exit status %d", code);
  return nullptr;
}

}  // namespace

void OnStopSignal(std::function<void(int)> observer) {
  core::MutexLock l(g_target_mu);
  g_observers.push_back(std::move(observer));
}

void Status::GoFormat(std::string& out, const core::FmtSpec&) const {
  out += core::Sprintf("{State:%d Accepts:%d CheckPoint:%d WaitHint:%d}", static_cast<uint32_t>(state), accepts,
                       check_point, wait_hint);
}

void ChangeRequest::GoFormat(std::string& out, const core::FmtSpec&) const {
  out += core::Sprintf("{Cmd:%d EventType:%d EventData:%d CurrentStatus:%+v}", static_cast<uint32_t>(cmd), event_type,
                       event_data, current_status);
}

void Requests::Push(ChangeRequest r) {
  {
    core::MutexLock l(mu_);
    // A request pushed after Close is dropped silently.
    if (closed_) return;
    q_.push_back(r);
  }
  cv_.notify_one();
}

std::optional<ChangeRequest> Requests::Pop() {
  core::MutexLock l(mu_);
  // The condition is checked before waiting and after each wake-up, so a request queued earlier is
  // not missed. After Close the remaining requests are still handed out before nullopt.
  cv_.wait(l, [&]() TC_REQUIRES(mu_) { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  ChangeRequest r = q_.front();
  q_.pop_front();
  return r;
}

void Requests::Close() {
  {
    core::MutexLock l(mu_);
    closed_ = true;
  }
  // Close concerns each waiting thread, while one pushed request needs only one to wake.
  cv_.notify_all();
}

bool StartedByServiceManager() {
  const char* inv = std::getenv("INVOCATION_ID");
  // A variable that is set but empty counts as not set.
  return inv && *inv;
}

core::Result<bool> IsAnInteractiveSession() {
  if (StartedByServiceManager()) return false;
  return ::getppid() != 1;
}

void BlockStopSignals() {
  // The same three signals that Run waits for; change both lists together.
  proc::BlockSignals({SIGINT, SIGTERM, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);
}

core::Error RunConsole(std::string_view name, Handler& h) { return Run(name, h); }
core::Error RunService(std::string_view name, Handler& h) { return Run(name, h); }

core::Error OpenEventLog(std::string_view ident, EventLogOptions opts) {
  core::MutexLock l(g_log_mu);
  // The early return also keeps g_ident from being reassigned, which could free the buffer syslog
  // still points to.
  if (g_log_open.load()) return nullptr;
  g_ident = std::string(ident);
  g_log_opts = opts;
  ::openlog(g_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // Stored last: a thread that loads true here also sees g_log_opts, which it reads without the
  // lock.
  g_log_open = true;
  return nullptr;
}

std::string EventText(std::string_view message, const EventLogOptions& opts) {
  if (!opts.event_id_prefix) return std::string(message);
  // With the prefix on, "started" becomes "[1] started".
  return core::Sprintf("[%d] %s", 1, message);
}

bool EventLogOpen() { return g_log_open.load(); }
void EventInfo(std::string_view text) { Event(LOG_INFO, text); }
void EventWarning(std::string_view text) { Event(LOG_WARNING, text); }
void EventError(std::string_view text) { Event(LOG_ERR, text); }

void LogLevel(std::string_view level, std::string_view text) {
  if (!EventLogOpen()) {
    logging::StderrLine(core::Sprintf("[%s] %s", level, text));
    return;
  }
  if (level == "info")
    EventInfo(text);
  else if (level == "error")
    EventError(text);
  else
    EventWarning(text);
}

core::Result<std::string> ProgramDir(std::string_view service, const std::string& dir) {
  if (!dir.empty()) return dir;
  auto d = proc::ExecutableDir();
  if (!d.ok()) {
    LogLevel("error", core::Sprintf("failed to get CWD for %s service. Error: %v", service, d.error()));
    return d.error();
  }
  return *d;
}

core::Result<std::shared_ptr<proc::Child>> InvokeChild(std::string_view service, const proc::Options& opts) {
  LogLevel("info",
           core::Sprintf("trying to invoke %s for %s service with working dir %s", opts.path, service, opts.dir));
  auto child = proc::Start(opts);
  // The child's output is not collected at start: the texts carry an empty one.
  if (!child.ok()) {
    LogLevel("error", core::Sprintf("invoke %s for %s service with working dir %s failed with error %v. Output: %s",
                                    opts.path, service, opts.dir, child.error(), ""));
    return child.error();
  }
  LogLevel("info", core::Sprintf("invoke %s for %s service with working dir %s successfully completed. Output: %s",
                                 opts.path, service, opts.dir, ""));
  return *child;
}

}  // namespace winsvc
