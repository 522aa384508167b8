#pragma once
// Child processes of a long-running server: started in a process group of their own (so
// the whole tree can be killed at once), with the environment inherited, output discarded
// or the error output kept in a bounded buffer; and the stop signals of the process, taken
// from one thread instead of asynchronous handlers.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"

namespace proc {

struct Options {
  std::string path;               // an absolute or relative path, not looked up in PATH
  std::vector<std::string> args;  // without the program name
  std::string dir;                // working directory; empty: the caller's
  // The leader of a new process group (the group id is the child's pid).
  bool new_group = true;
  // Keep the last this many bytes of the child's standard error; 0 discards it.
  size_t stderr_limit = 0;
};

// One started child. The first Wait reaps it; later calls and other threads get the
// same outcome.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Blocks until the child has ended: nullptr for exit status 0, else an error whose text
  // tells how it ended ("exit status 3", "signal: killed").
  core::Error Wait();
  // Waits at most limit; nullopt when the child is still running.
  std::optional<core::Error> WaitFor(core::Duration limit);
  bool Ended() const;
  // Signals the child alone; "os: process already finished" once it was reaped.
  core::Error Signal(int sig);
  // Signals every process of the child's group, also after the leader has ended.
  core::Error SignalGroup(int sig);
  // The kept tail of the child's standard error (complete once Wait returned).
  std::string Stderr() const;

  struct State;

 private:
  friend core::Result<std::shared_ptr<Child>> Start(const Options& opts);
  Child() = default;
  pid_t pid_ = -1;
  bool group_ = false;
  std::shared_ptr<State> st_;
};

// Starts the child. A program that cannot be run (missing, not executable, a bad working
// directory) is the error, and no child is left behind.
core::Result<std::shared_ptr<Child>> Start(const Options& opts);

// Ties a process started by other means (a pid) to this process's life, as Start does
// for its children: it is killed when this process ends, however it ends. Untie it as
// soon as it is reaped, before its pid can be reused.
void KillWithThisProcess(pid_t pid);
void UntieFromThisProcess(pid_t pid);

// How a wait status reads: "exit status N", "signal: killed".
std::string ExitText(int status);

// The folder of the running program's executable (symbolic links resolved).
core::Result<std::string> ExecutableDir();

// Ends the process with the status at once, after flushing every C stream: no static
// destructors run, since other threads may still be serving.
[[noreturn]] void Exit(int code);

// Lifts the soft limit on open descriptors to the hard one. Every connection, spilled body and
// served tunnel stream holds descriptors, and the usual soft default of 1024 is reached long
// before the connection shares are. Returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

// Blocks the given signals in the calling thread; threads made afterwards inherit the
// mask, so only a thread waiting in WaitSignal receives them. Call first thing in main.
void BlockSignals(std::initializer_list<int> sigs);
// Waits for one of the given (blocked) signals and returns its number.
int WaitSignal(std::initializer_list<int> sigs);

}  // namespace proc
