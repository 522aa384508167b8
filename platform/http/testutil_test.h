#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/http/client.h"
#include "platform/http/clientaddr.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/shares.h"

namespace http_testutil {

// Sends raw bytes and reads until the server closes or `until` appears.
inline std::string Raw(const std::string& addr, const std::string& request, const std::string& until = "") {
  auto c = net::Dial(addr, core::Second);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return "";
  EXPECT_FALSE((*c)->SetReadTimeout(3 * core::Second));
  EXPECT_FALSE((*c)->Write(request));
  std::string out;
  char buf[4096];
  for (;;) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

inline std::string Body(http::Response& r) {
  auto b = io::ReadAll(*r.body);
  EXPECT_TRUE(b.ok()) << b.error().Message();
  return b.ok() ? *b : "";
}

// A connection to addr from a loopback address of the test's choosing ("127.0.0.2"): another
// client as the server sees it. With rcvbuf set, the kernel takes little more of a reply the
// client does not read.
inline int DialFrom(const std::string& addr, const char* from, int rcvbuf = 0) {
  auto hp = net::SplitHostPort(addr);
  EXPECT_TRUE(hp.ok());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  ::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The process's own descriptor for the server's end of the connection fd is the client's end
// of; -1 when there is none.
inline int ServerEnd(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int other = std::atoi(e->d_name);
    struct stat st {};
    if (other == fd || other == ::dirfd(d) || ::fstat(other, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage ol{}, op{};
    socklen_t oll = sizeof ol, opl = sizeof op;
    if (::getsockname(other, reinterpret_cast<sockaddr*>(&ol), &oll) != 0 ||
        ::getpeername(other, reinterpret_cast<sockaddr*>(&op), &opl) != 0)
      continue;
    if (oll == pl && opl == ll && std::memcmp(&ol, &peer, pl) == 0 && std::memcmp(&op, &local, ll) == 0) {
      found = other;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Where the server makes its spill files when nothing says otherwise.
inline std::string SpillDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

struct Fds {
  int all = 0;    // descriptors the process has open
  int files = 0;  // of them, unlinked files in the spill directory
};

inline Fds OpenFds() {
  Fds f;
  const std::string dir = SpillDir() + "/";
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return f;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    f.all++;
    char target[4096];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (t.starts_with(dir) && t.ends_with("(deleted)")) f.files++;
  }
  ::closedir(d);
  return f.all > 0 ? Fds{f.all - 1, f.files} : f;  // less the one the listing reads through
}

// Whether done() holds within d, asked every 5 ms.
template <typename Fn>
bool Within(core::Duration d, Fn done) {
  const core::Time end = core::Now().Add(d);
  for (;;) {
    if (done()) return true;
    if (!core::Now().Before(end)) return false;
    core::SleepFor(5 * core::Millisecond);
  }
}

// Writes the request and reads the reply until the server closes (or 5 s pass).
inline std::string Exchange(int fd, const std::string& request) {
  if (!request.empty()) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

inline std::string Status(const std::string& reply) { return reply.substr(0, 12); }

// n bytes that differ from those of any other seed and from themselves shifted: a body that
// reaches its handler short, out of order or mixed with another shows it.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

// Reads the body whole and answers "intact <size>" when it is Pattern(size, seed) for the seed
// its path names ("/7"), else what it got.
inline std::shared_ptr<http::Handler> PatternChecker() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    auto b = io::ReadAll(*r.body);
    if (!b.ok()) {
      (void)w.Write("broken " + b.error().Message());
      return;
    }
    const auto seed = static_cast<uint32_t>(std::stoul(r.url.path.substr(1)));
    (void)w.Write((*b == Pattern(b->size(), seed) ? "intact " : "mangled ") + std::to_string(b->size()));
  });
}

// The handler pool held to n threads with no share per client, put back after the test. With
// loopback_clients, loopback peers are counted as clients of their own, not as a trusted
// proxy's own calls.
struct BoundPool {
  explicit BoundPool(size_t n, bool loopback_clients = false) {
    auto& s = http::ClientShares::Process();
    if (loopback_clients) s.SetTrustedProxies({});
    s.SetHandlers(0);
    http::HandlerThreads().SetMaxThreads(n);
    for (int i = 0; i < 500 && http::HandlerThreads().Threads() > n; i++) core::SleepFor(10 * core::Millisecond);
  }
  ~BoundPool() {
    auto& s = http::ClientShares::Process();
    s.SetTrustedProxies(http::LoopbackNetworks());
    s.SetHandlers(http::HandlerThreadsMax() / 8);
    http::HandlerThreads().SetMaxThreads(http::HandlerThreadsMax());
  }
  BoundPool(const BoundPool&) = delete;
  BoundPool& operator=(const BoundPool&) = delete;
};

}  // namespace http_testutil
