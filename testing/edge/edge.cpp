#include "testing/edge/edge.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/strings.h"

namespace tctest::edge {

core::Duration HoldTime() {
  const char* v = std::getenv("TC_EDGE_HOLD_SECONDS");
  if (v && *v) return std::atoi(v) * core::Second;
  return 16 * core::Second;
}

void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  r.rlim_cur = r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

core::Result<std::unique_ptr<HalfSent>> HalfSent::Open(const std::vector<std::string>& addresses, int n,
                                                       core::Duration over) {
  auto h = std::unique_ptr<HalfSent>(new HalfSent());
  core::Time start = core::Now();
  for (int i = 0; i < n; i++) {
    // Paced, as clients arrive: the servers' limits then also end them over a while.
    core::Time due = start.Add(core::Duration(over.Nanoseconds() / n * i));
    if (core::Duration wait = due.Sub(core::Now()); wait.Nanoseconds() > 0) core::SleepFor(wait);
    for (const auto& a : addresses) {
      // A full accept queue drops the handshake and the kernel tries again a second later.
      auto c = net::Dial(a, 10 * core::Second);
      if (!c.ok()) return core::Errorf("connection %d to %s: %v", i, a, c.error());
      if (auto e = (*c)->Write("GET / HTTP/1.1\r\nHost: edge\r\nX-Half: ")) return core::Errorf("write %s: %v", a, e);
      h->conns_.push_back(std::move(*c));
    }
  }
  return h;
}

Answer Ask(const std::string& address, const std::string& target, core::Duration limit) {
  Answer a;
  core::Time start = core::Now();
  auto c = net::Dial(address, limit);
  if (!c.ok()) {
    a.reply = c.error().Message();
    return a;
  }
  if ((*c)->SetReadTimeout(limit) ||
      (*c)->Write("GET " + target + " HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n\r\n"))
    return a;
  char buf[4096];
  core::Time end = start.Add(limit);
  while (a.reply.find("\r\n") == std::string::npos) {
    core::Duration left = end.Sub(core::Now());
    if (left.Nanoseconds() <= 0 || (*c)->SetReadTimeout(left)) break;
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    a.reply.append(buf, *n);
  }
  a.took = core::Now().Sub(start);
  if (a.reply.starts_with("HTTP/1.") && a.reply.size() >= 12 && a.took <= limit)
    a.status = std::atoi(a.reply.substr(9, 3).c_str());
  return a;
}

std::vector<std::string> ProbeFor(const std::vector<Probe>& probes, core::Duration hold,
                                  const std::function<bool()>& alive) {
  std::vector<std::string> failures;
  core::Time end = core::Now().Add(hold);
  int round = 0;
  do {
    if (!alive()) {
      failures.push_back(core::Sprintf("round %d: the program has ended", round));
      return failures;
    }
    for (const auto& p : probes) {
      Answer a = Ask(p.address, p.target, kProbeLimit);
      if (a.status == 0 || (p.want && a.status != p.want))
        failures.push_back(core::Sprintf("round %d: %s%s answered %d after %v: %s", round, p.address, p.target,
                                         a.status, a.took, a.reply.substr(0, 80)));
    }
    round++;
    core::SleepFor(250 * core::Millisecond);
  } while (core::Now().Before(end));
  return failures;
}

int64_t ResidentBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
  return 0;
}

Flood EndlessChunked(const std::string& address, const std::string& head, pid_t pid, int64_t give_up) {
  Flood f;
  f.rss_before = f.peak_rss = ResidentBytes(pid);
  auto c = net::Dial(address, 5 * core::Second);
  if (!c.ok()) return f;
  net::Conn& conn = **c;
  (void)conn.SetWriteTimeout(10 * core::Second);
  (void)conn.SetReadTimeout(60 * core::Second);
  std::atomic<bool> done{false};
  std::atomic<int> status{0};
  std::atomic<bool> closed{false};
  // The reply may come while the body is still going out: read it as it comes.
  std::thread reader([&] {
    std::string got;
    char buf[4096];
    while (!done) {
      auto n = conn.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) {
        closed = true;
        break;
      }
      got.append(buf, *n);
      if (got.starts_with("HTTP/1.") && got.size() >= 12) {
        status = std::atoi(got.substr(9, 3).c_str());
        break;
      }
    }
    done = true;
  });
  std::atomic<int64_t> peak{f.peak_rss};
  std::thread sampler([&] {
    while (!done) {
      int64_t r = ResidentBytes(pid);
      if (r > peak) peak = r;
      core::SleepFor(10 * core::Millisecond);
    }
  });
  const std::string chunk = core::Sprintf("%x\r\n", 64 << 10) + std::string(64 << 10, 'z') + "\r\n";
  if (!conn.Write(head + "\r\nTransfer-Encoding: chunked\r\n\r\n")) {
    while (!done && f.sent < give_up) {
      if (auto e = conn.Write(chunk)) {
        // A server that merely stopped reading has not closed anything.
        closed = !core::errors::Is(e, net::ErrTimeout);
        break;
      }
      f.sent += 64 << 10;
    }
  }
  // A refusal that came with the last writes is still read.
  for (int i = 0; i < 100 && !done && closed; i++) core::SleepFor(10 * core::Millisecond);
  done = true;
  (void)conn.Close();
  reader.join();
  sampler.join();
  f.status = status;
  f.closed = closed;
  f.peak_rss = peak;
  return f;
}

Runner Unprivileged() {
  Runner r;
  if (::geteuid() != 0) {
    r.uid = ::getuid();
    r.gid = ::getgid();
    return r;
  }
  // A user no other process has, so that its task count is the program's alone.
  r.uid = r.gid = static_cast<uid_t>(61000 + ::getpid() % 3000);
  r.prefix = {"/usr/bin/setpriv",
              "--reuid=" + std::to_string(r.uid),
              "--regid=" + std::to_string(r.gid),
              "--clear-groups",
              "--inh-caps=-all",
              "--"};
  return r;
}

core::Error GiveTo(const Runner& r, const std::string& path) {
  if (r.prefix.empty()) return nullptr;
  std::error_code ec;
  auto own = [&](const std::filesystem::path& p) {
    // A hard link shares its owner with a file elsewhere (a built program): left as it is.
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return core::Error();
    if (::lchown(p.c_str(), r.uid, r.gid) != 0) return core::Errorf("chown %s failed", p.string());
    return core::Error();
  };
  TC_CHECK(own(path));
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    TC_CHECK(own(it->path()));
  if (ec) return core::Errorf("walk %s: %s", path, ec.message());
  return nullptr;
}

int TasksOf(uid_t uid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + pid + "/status");
    std::string line;
    bool mine = false;
    while (std::getline(f, line)) {
      if (line.starts_with("Uid:")) mine = std::atoll(line.c_str() + 4) == static_cast<long long>(uid);
      if (mine && line.starts_with("Threads:")) n += std::atoi(line.c_str() + 8);
    }
  }
  ::closedir(d);
  return n;
}

namespace {

// Sets the soft limit of the process's tasks (a negative soft: back to the hard limit). Done
// from a child running as the process's user: another user's limits need a capability that a
// container's root may lack, the process's own user never does within the hard limit.
core::Error SetTaskLimit(pid_t pid, uid_t uid, gid_t gid, int64_t soft) {
  pid_t child = ::fork();
  if (child < 0) return core::errors::New("fork failed");
  if (child == 0) {
    if ((::getuid() != uid && (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))) ::_exit(2);
    rlimit r{};
    if (::prlimit(pid, RLIMIT_NPROC, nullptr, &r) != 0) ::_exit(3);
    r.rlim_cur = soft < 0 ? r.rlim_max : static_cast<rlim_t>(soft);
    ::_exit(::prlimit(pid, RLIMIT_NPROC, &r, nullptr) == 0 ? 0 : 4);
  }
  int st = 0;
  if (::waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return core::Errorf("setting the task limit of %d failed (%d)", int64_t{pid}, int64_t{WEXITSTATUS(st)});
  return nullptr;
}

}  // namespace

core::Error Squeeze(pid_t pid, uid_t uid, gid_t gid) {
  int n = TasksOf(uid);
  if (n <= 0) return core::Errorf("no tasks of user %d", static_cast<int64_t>(uid));
  return SetTaskLimit(pid, uid, gid, n);
}

core::Error Release(pid_t pid, uid_t uid, gid_t gid) { return SetTaskLimit(pid, uid, gid, -1); }

}  // namespace tctest::edge
