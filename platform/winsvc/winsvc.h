#pragma once
// The host layer of a program that runs as a system service or in a console with the
// same behaviour: a handler receives change requests (stop, shutdown, interrogate) and
// reports its state. On Linux the requests come from the stop signals SIGINT, SIGTERM and
// SIGHUP (no other signal: a child's end must not stop the server), and the event log is
// syslog under the service's name.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

namespace winsvc {

// Numbers as service managers use them.
enum class State : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
enum class Cmd : uint32_t { kStop = 1, kInterrogate = 4, kShutdown = 5 };
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct Status {
  State state = State::kStopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  // Go's %+v of the record: "{State:4 Accepts:5 CheckPoint:0 WaitHint:0}".
  void GoFormat(std::string& out, const core::FmtSpec& spec) const;
};

struct ChangeRequest {
  Cmd cmd = Cmd::kInterrogate;
  uint32_t event_type = 0;
  uint32_t event_data = 0;
  Status current_status;
  // "{Cmd:1 EventType:0 EventData:0 CurrentStatus:{State:4 ...}}"
  void GoFormat(std::string& out, const core::FmtSpec& spec) const;
};

// A channel of change requests; Pop returns nullopt once it is closed and drained.
class Requests {
 public:
  void Push(ChangeRequest r);
  std::optional<ChangeRequest> Pop();
  void Close();

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> q_ TC_GUARDED_BY(mu_);
  bool closed_ TC_GUARDED_BY(mu_) = false;
};

// Where the handler reports its state.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(const Status& s) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs the service until a stop; returns (service-specific exit code flag, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Requests& requests,
                                            StatusSink& status) = 0;
};

// Whether the service manager started the program (systemd sets INVOCATION_ID for a unit).
bool StartedByServiceManager();
// Whether the program runs in a console rather than under the service manager: not started
// by it, and its parent is not init (as a daemon's is).
core::Result<bool> IsAnInteractiveSession();

// Blocks the stop signals in the calling thread and its future threads (call first thing
// in main, before any thread exists), so that only the runner's signal thread takes them;
// a broken pipe is ignored.
void BlockStopSignals();

// Called on the signal thread with each stop signal, before it becomes a Stop request; for
// servers that take the stop signals themselves beside the runner.
void OnStopSignal(std::function<void(int)> observer);

// Runs the handler on the calling thread with the name as its only argument. Each stop
// signal becomes a Stop request carrying the last reported status. An exit code other
// than 0 is returned as an error.
core::Error RunConsole(std::string_view name, Handler& h);
// The same under the service manager (Linux has no separate dispatcher).
core::Error RunService(std::string_view name, Handler& h);

// ---- event log ----

struct EventLogOptions {
  // "[1] " (the event id) before each message; off: the message is the whole text.
  bool event_id_prefix = true;
};
// Opens syslog under the ident once per process; later calls do nothing.
core::Error OpenEventLog(std::string_view ident, EventLogOptions opts = {});
// The text an event with this message gets under the options.
std::string EventText(std::string_view message, const EventLogOptions& opts);
bool EventLogOpen();
// Event id 1 in every message, as on the other platform.
void EventInfo(std::string_view text);
void EventWarning(std::string_view text);
void EventError(std::string_view text);

// One message of a service shell by level name: once the event log is open, "info" is an
// information event, "error" an error event and anything else a warning; before, the
// standard-error line "[level] text".
void LogLevel(std::string_view level, std::string_view text);

// ---- helper programs of a service ----

// The folder the service's helper programs are found in: dir when set, else the folder of
// the executable; a failure is logged ("failed to get CWD for <service> service. ...").
core::Result<std::string> ProgramDir(std::string_view service, const std::string& dir = "");

// Starts a helper program of the service, logging the attempt and its outcome ("trying to
// invoke ...", then "... successfully completed" or "... failed with error ..."); a program
// that cannot be started is the error.
core::Result<std::shared_ptr<proc::Child>> InvokeChild(std::string_view service, const proc::Options& opts);

}  // namespace winsvc
