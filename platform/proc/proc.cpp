#include "platform/proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

std::string ExitText(int status) {
  if (WIFEXITED(status)) return core::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal: " + core::strings::ToLower(strsignal(WTERMSIG(status)));
  }
  return core::Sprintf("wait status %d", status);
}

Child::~Child() = default;

core::Result<std::shared_ptr<Child>> Start(const Options& opts) {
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
  core::Go("proc-reaper", [st, pid] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    core::MutexLock l(st->mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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
