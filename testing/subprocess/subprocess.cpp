#include "testing/subprocess/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "platform/proc/proc.h"

extern char** environ;

namespace tctest::subprocess {

core::Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return core::errors::New("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::unique_ptr<Child> c(new Child());
  int rc = posix_spawn(&c->pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  c->in_ = in[1];
  c->out_ = out[0];
  c->err_ = err[0];
  if (rc != 0) return core::Errorf("spawning %s: error %d", argv[0], rc);
  // A test that crashes or is killed by its time limit leaves no server behind (ports,
  // folders, load).
  proc::KillWithThisProcess(c->pid_);
  return c;
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(5 * core::Second);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

std::optional<std::string> Child::ReadLine(core::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
  for (;;) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<size_t>(n));
  }
}

std::string Child::Stderr() {
  std::string all;
  char buf[4096];
  int fl = fcntl(err_, F_GETFL);
  fcntl(err_, F_SETFL, fl | O_NONBLOCK);
  for (;;) {
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

void Child::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Kill(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Child::Wait(core::Duration limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      proc::UntieFromThisProcess(pid_);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    core::SleepFor(20 * core::Millisecond);
  }
}

std::string BuiltProgram(const std::string& rel_path) {
  if (const char* b = std::getenv("TC_BINARY_DIR"); b && *b) return std::string(b) + "/" + rel_path;
  // build/<dir of the test>/<test>: walk up until the relative path exists.
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (; !p.empty() && p != p.root_path(); p = p.parent_path())
    if (std::filesystem::exists(p / rel_path)) return (p / rel_path).string();
  return rel_path;
}

namespace {

// Test processes run side by side and each picks ports at random; a port is held by its
// picker only until the program under test binds it, so two processes could meet on one.
// A lock on a file named after the port, kept for the life of the test process (the kernel
// drops it when the process ends, however it ends), makes a pick unique across them.
bool ReservePort(int port) {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string d = std::string(t && *t ? t : "/tmp") + "/tctest-ports";
    mkdir(d.c_str(), 01777);
    chmod(d.c_str(), 01777);
    return d;
  }();
  int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Without the folder there is nothing to share: fall back to the bind check alone.
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // fd stays open on purpose: the lock lasts as long as this process
}

}  // namespace

int FreePort(std::vector<std::unique_ptr<net::Listener>>* hold) {
  int ephemeral = 32768;
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> ephemeral;
  constexpr int kLowest = 10000;
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  for (int i = 0; i < 100 && ephemeral > kLowest + 1000; i++) {
    int port;
    {
      std::lock_guard lock(mu);
      port = std::uniform_int_distribution<int>(kLowest, ephemeral - 1)(rng);
    }
    auto l = net::Listen("127.0.0.1:" + std::to_string(port));
    if (!l.ok() || !ReservePort(port)) continue;
    if (hold) hold->push_back(std::move(*l));
    return port;
  }
  // No room below the range: any port the system gives.
  auto l = net::Listen("127.0.0.1:0");
  if (!l.ok()) return 0;
  std::string a = (*l)->Addr();
  int port = std::stoi(a.substr(a.rfind(':') + 1));
  if (hold) hold->push_back(std::move(*l));
  return port;
}

}  // namespace tctest::subprocess
