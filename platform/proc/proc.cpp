#include "platform/proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/core/mutex.h"
#include "platform/core/path.h"
#include "platform/core/strings.h"

extern char** environ;

namespace proc {

struct Child::State {
  mutable core::Mutex mu;
  std::condition_variable cv;
  bool reaped TC_GUARDED_BY(mu) = false;
  int status TC_GUARDED_BY(mu) = 0;
  bool reader_done TC_GUARDED_BY(mu) = true;
  size_t limit = 0;  // set before the threads start
  std::string err_tail TC_GUARDED_BY(mu);
};

namespace {

core::Error ErrnoError(std::string_view what, int e) { return core::Errorf("%s: %s", what, std::strerror(e)); }

// Keeps the last limit bytes.
void AppendBounded(std::string& buf, std::string_view data, size_t limit) {
  if (data.size() >= limit) {
    buf.assign(data.substr(data.size() - limit));
    return;
  }
  buf.append(data);
  if (buf.size() > limit) buf.erase(0, buf.size() - limit);
}

// Children that must not outlive this process, however it ends (a crash or SIGKILL
// included, where no code of ours runs). A watchdog process, forked once, reads the ids of
// the children from a pipe whose writing end only this process holds; when this process
// is gone the pipe reaches its end, and the watchdog kills what is still listed: the
// process groups (a child's own children with them) and the children without a group.
class Watchdog {
 public:
  // Never destroyed: reapers use it to the end. A fork of this process (one that does not
  // exec) gets a watchdog of its own on its first Start, as the inherited one is tied to
  // the parent's life.
  static Watchdog& Get() {
    static const bool hooked = (::pthread_atfork(nullptr, nullptr, AfterForkInChild), true);
    (void)hooked;
    for (;;) {
      if (Watchdog* w = current_.load()) return *w;
      bool expected = false;
      if (making_.compare_exchange_strong(expected, true)) {
        auto* w = new Watchdog();
        current_.store(w);
        making_.store(false);
        return *w;
      }
      std::this_thread::yield();
    }
  }
  // id: a pid, or minus a process group id.
  void Add(int32_t id) { Send(id, 1); }
  void Remove(int32_t id) { Send(id, 0); }

 private:
  static constexpr int kMaxIds = 1024;

  Watchdog() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) Run(fds[0]);  // never returns
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    fd_ = fds[1];
  }

  void Send(int32_t id, int32_t op) {
    if (fd_ < 0) return;
    int32_t rec[2] = {id, op};
    // A record is far below PIPE_BUF, so concurrent writes never interleave.
    while (::write(fd_, rec, sizeof rec) < 0 && errno == EINTR) {
    }
  }

  // The watchdog: only async-signal-safe calls, as it is a fork of a threaded process.
  [[noreturn]] static void Run(int rfd) {
    // Out of this process's session, so a signal to its group (a Ctrl-C) does not end the
    // watchdog before its work; the stop signals are ignored for the same reason.
    ::setsid();
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
    // Holds nothing of this process's: listening sockets, the pipes of other children.
    bool closed = (rfd == 0 || ::close_range(0, static_cast<unsigned>(rfd - 1), 0) == 0) &&
                  ::close_range(static_cast<unsigned>(rfd + 1), ~0U, 0) == 0;
    if (!closed)  // a kernel before 5.9
      for (int fd = 0; fd < 65536; fd++)
        if (fd != rfd) ::close(fd);
    static int32_t ids[kMaxIds];
    int n = 0;
    for (;;) {
      int32_t rec[2];
      ssize_t r = ::read(rfd, rec, sizeof rec);
      if (r < 0 && errno == EINTR) continue;
      if (r != static_cast<ssize_t>(sizeof rec)) break;  // the end: the process is gone
      if (rec[1] == 1) {
        if (n < kMaxIds) ids[n++] = rec[0];
      } else {
        for (int i = 0; i < n; i++)
          if (ids[i] == rec[0]) {
            ids[i] = ids[--n];
            break;
          }
      }
    }
    for (int i = 0; i < n; i++) ::kill(ids[i], SIGKILL);
    ::_exit(0);
  }

  static void AfterForkInChild() {
    if (Watchdog* w = current_.load(); w && w->fd_ >= 0) ::close(w->fd_);
    current_.store(nullptr);
    making_.store(false);
  }

  static inline std::atomic<Watchdog*> current_{nullptr};
  static inline std::atomic<bool> making_{false};
  int fd_ = -1;
};

}  // namespace

void KillWithThisProcess(pid_t pid) {
  if (pid > 0) Watchdog::Get().Add(pid);
}
void UntieFromThisProcess(pid_t pid) {
  if (pid > 0) Watchdog::Get().Remove(pid);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return core::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal: " + core::strings::ToLower(strsignal(WTERMSIG(status)));
  }
  return core::Sprintf("wait status %d", status);
}

Child::~Child() = default;

core::Result<std::shared_ptr<Child>> Start(const Options& opts) {
  Watchdog& watchdog = Watchdog::Get();  // made before any pipe of the child exists
  auto st = std::make_shared<Child::State>();
  st->limit = opts.stderr_limit;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  core::ScopeExit cleanup([&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  });

  int errpipe[2] = {-1, -1};
  if (opts.stderr_limit > 0 && ::pipe2(errpipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (errpipe[1] >= 0)
    posix_spawn_file_actions_adddup2(&fa, errpipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without close-on-exec (Asio's listeners among them) would otherwise
  // live on in the child and keep this program's ports after it ends.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  // The child starts with no blocked signals and the default dispositions, whatever this
  // process has set up for itself.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_s;
  argv_s.push_back(opts.path);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.path.c_str(), &fa, &attr, argv.data(), environ);
  if (errpipe[1] >= 0) ::close(errpipe[1]);
  if (rc != 0) {
    if (errpipe[0] >= 0) ::close(errpipe[0]);
    return core::Errorf("fork/exec %s: %s", opts.path, std::strerror(rc));
  }

  const int32_t watched = opts.new_group ? -pid : pid;
  watchdog.Add(watched);
  auto child = std::shared_ptr<Child>(new Child());
  child->pid_ = pid;
  child->group_ = opts.new_group;
  child->st_ = st;

  if (errpipe[0] >= 0) {
    {
      core::MutexLock l(st->mu);  // no thread runs yet; the lock is for the analysis
      st->reader_done = false;
    }
    int fd = errpipe[0];
    core::Go("proc-stderr", [st, fd] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        core::MutexLock l(st->mu);
        AppendBounded(st->err_tail, std::string_view(buf, static_cast<size_t>(n)), st->limit);
      }
      ::close(fd);
      {
        core::MutexLock l(st->mu);
        st->reader_done = true;
      }
      st->cv.notify_all();
    });
  }

  // The reaper first waits without reaping, so that the pid stays the child's (a zombie)
  // until it is marked ended under the lock; Signal never hits a reused pid.
  core::Go("proc-reaper", [st, pid, watched, &watchdog] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // A lone child leaves the watchdog's list while its pid cannot be reused (it is a
    // zombie); a group once it has no member left, which its id stays reserved for.
    if (watched > 0) watchdog.Remove(watched);
    core::MutexLock l(st->mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (watched < 0 && ::kill(watched, 0) != 0) watchdog.Remove(watched);
    st->status = status;
    st->reaped = true;
    st->cv.notify_all();
  });
  return child;
}

core::Error Child::Wait() {
  core::MutexLock l(st_->mu);
  st_->cv.wait(l, [&]() TC_REQUIRES(st_->mu) { return st_->reaped; });
  // A grandchild may hold the error pipe open; the tail is then what arrived so far.
  st_->cv.wait_for(l, std::chrono::seconds(1), [&]() TC_REQUIRES(st_->mu) { return st_->reader_done; });
  int s = st_->status;
  if (WIFEXITED(s) && WEXITSTATUS(s) == 0) return nullptr;
  return core::errors::New(ExitText(s));
}

std::optional<core::Error> Child::WaitFor(core::Duration limit) {
  {
    core::MutexLock l(st_->mu);
    if (!st_->cv.wait_for(l, std::chrono::nanoseconds(limit.Nanoseconds()),
                          [&]() TC_REQUIRES(st_->mu) { return st_->reaped; }))
      return std::nullopt;
  }
  return Wait();
}

bool Child::Ended() const {
  core::MutexLock l(st_->mu);
  return st_->reaped;
}

core::Error Child::Signal(int sig) {
  core::MutexLock l(st_->mu);
  if (st_->reaped) return core::errors::New("os: process already finished");
  if (::kill(pid_, sig) != 0) return ErrnoError("kill", errno);
  return nullptr;
}

core::Error Child::SignalGroup(int sig) {
  if (!group_) return Signal(sig);
  if (::kill(-pid_, sig) != 0) return ErrnoError(core::Sprintf("kill process group %d", pid_), errno);
  return nullptr;
}

std::string Child::Stderr() const {
  core::MutexLock l(st_->mu);
  return st_->err_tail;
}

core::Result<std::string> ExecutableDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  return core::path::Dir(std::string_view(buf, static_cast<size_t>(n)));
}

namespace {
sigset_t SetOf(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  return set;
}
}  // namespace

void Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

uint64_t RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised{r.rlim_max, r.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return static_cast<uint64_t>(r.rlim_cur);
}

void BlockSignals(std::initializer_list<int> sigs) {
  sigset_t set = SetOf(sigs);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitSignal(std::initializer_list<int> sigs) {
  sigset_t set = SetOf(sigs);
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace proc
