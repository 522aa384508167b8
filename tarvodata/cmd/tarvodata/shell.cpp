#include "tarvodata/cmd/tarvodata/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::cmd::tarvodata {

namespace logger = internal::pkg::logger;

namespace {

std::mutex g_syslog_mu;
std::atomic<bool> g_syslog_open{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void EndProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Go's texts for how a child ended.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return core::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return core::Sprintf("wait status %d", status);
}

core::Result<std::string> ProgramDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return core::Errorf("readlink /proc/self/exe: %s", std::strerror(errno));
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

bool IsServiceMode() {
  const char* inv = std::getenv("INVOCATION_ID");
  return inv && *inv;
}

void logToSyslog(std::string_view level, std::string_view message) {
  if (!g_syslog_open.load()) {
    logger::StderrLine(core::Sprintf("[%s] %s", level, message));
    return;
  }
  int prio = level == "info" ? LOG_INFO : level == "error" ? LOG_ERR : LOG_WARNING;
  std::string m(message);
  ::syslog(prio, "%s", m.c_str());
}

core::Result<NginxProcess> runNginxCmd(const std::string& program_dir) {
  std::string dir = program_dir;
  if (dir.empty()) {
    auto d = ProgramDir();
    if (!d.ok()) {
      logToSyslog("error", core::Sprintf("failed to get CWD for %s service. Error: %v", kServiceName, d.error()));
      return d.error();
    }
    dir = *d;
  }
  std::string workdir = dir + "/nginx";
  std::string cmd = workdir + "/nginx";
  logToSyslog("info",
              core::Sprintf("trying to invoke %s for %s service with working dir %s", cmd, kServiceName, workdir));

  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::Errorf("pipe: %s", std::strerror(errno));
  char* argv[] = {cmd.data(), nullptr};
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return core::Errorf("fork/exec %s: %s", cmd, std::strerror(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int e = 0;
    if (::chdir(workdir.c_str()) != 0) {
      e = errno;
    } else {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execv(cmd.c_str(), argv);
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got = ::read(report[0], &child_errno, sizeof child_errno);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    core::Error err = core::Errorf("fork/exec %s: %s", cmd, std::strerror(child_errno));
    logToSyslog("error", core::Sprintf("invoke %s for %s service with working dir %s failed with error %v. Output: %s",
                                       cmd, kServiceName, workdir, err, ""));
    return err;
  }
  logToSyslog("info", core::Sprintf("invoke %s for %s service with working dir %s successfully completed. Output: %s",
                                    cmd, kServiceName, workdir, ""));
  NginxProcess p;
  p.pid = pid;
  core::Go("nginx-watcher", [pid, ended = p.ended] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      logToSyslog("info", core::Sprintf("nginx call failed with error %s", ExitText(status)));
    {
      std::lock_guard l(ended->mu);
      ended->done = true;
    }
    ended->cv.notify_all();
  });
  return p;
}

void stopNginx(const NginxProcess& p) {
  logToSyslog("info", core::Sprintf("killing nginx process: %s", std::to_string(p.pid)));
  if (p.pid <= 0 || ::kill(-p.pid, SIGKILL) != 0) {
    logToSyslog("error", "error killing nginx process");
    return;
  }
  logToSyslog("info", "stop nginx successfully");
  std::unique_lock l(p.ended->mu);
  p.ended->cv.wait_for(l, std::chrono::seconds(5), [&] { return p.ended->done; });
}

void Requests::Push(int cmd) {
  {
    std::lock_guard l(mu_);
    q_.push_back(cmd);
  }
  cv_.notify_one();
}

int Requests::Pop() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !q_.empty(); });
  int c = q_.front();
  q_.pop_front();
  return c;
}

void serviceWrapper::Deliver(Server* s, core::Error err) {
  {
    std::lock_guard l(mu_);
    if (delivered_) return;
    delivered_ = true;
    srvCh = s;
    errCh = std::move(err);
  }
  cv_.notify_all();
}

std::optional<Server*> serviceWrapper::WaitStarted(core::Error* err) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return delivered_; });
  if (errCh) {
    if (err) *err = errCh;
    return std::nullopt;
  }
  return srvCh;
}

std::pair<bool, uint32_t> serviceWrapper::Execute(Requests& requests) {
  state_ = State::kStartPending;
  logToSyslog("info", "Starting TarvoData...");
  auto srv = Run(cfg);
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
  state_ = State::kRunning;
  Deliver(server_.get(), nullptr);
  for (;;) {
    int cmd = requests.Pop();
    if (cmd == static_cast<int>(Command::kInterrogate)) continue;  // the state stands as reported
    if (cmd == static_cast<int>(Command::kStop) || cmd == static_cast<int>(Command::kShutdown)) break;
    logger::Log().With("cmd", cmd).Debug("unexpected control request");
  }
  state_ = State::kStopPending;
  stopNginx(*nginx);
  server_->Shutdown();
  state_ = State::kStopped;
  return {false, 0};
}

core::Result<Server*> RunServer(const Config& cfg) {
  if (IsServiceMode()) {
    std::lock_guard l(g_syslog_mu);
    if (!g_syslog_open.load()) {
      ::openlog("TarvoData", LOG_PID | LOG_NDELAY, LOG_DAEMON);
      g_syslog_open = true;
    }
  }
  auto wrapper = std::make_shared<serviceWrapper>(cfg);
  auto requests = std::make_shared<Requests>();
  core::Go("service-signals", [requests] {
    sigset_t set = StopSignals();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      requests->Push(static_cast<int>(sig == SIGTERM ? Command::kShutdown : Command::kStop));
    }
  });
  core::Go("service-runner", [wrapper, requests] {
    auto [specific, code] = wrapper->Execute(*requests);
    (void)code;
    // After a failed start the entry point reports the error and ends the process itself.
    if (!specific) EndProcess(0);
  });
  core::Error err;
  auto s = wrapper->WaitStarted(&err);
  if (!s) return err;
  return *s;
}

}  // namespace tarvodata::cmd::tarvodata
