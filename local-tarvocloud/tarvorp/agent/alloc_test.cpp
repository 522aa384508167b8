// Heap allocations of a small exchange relayed through the whole tunnel in one process: the
// event-loop front, the tunnel server's session, the agent and its kept site connection,
// counted through the global operator new on every thread but the test's client and site.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "local-tarvocloud/tarvorp/agent/testing/tunnel_server.h"
#include "testing/alloccount/alloc_count.h"

namespace local_tarvocloud::tarvorp::agent {
namespace {

int Connect(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads into a fixed buffer on raw sockets, so that its own reads allocate nothing.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // One whole message: a head, and the body its Content-Length names (none without one).
  // Its bytes stay in Held() until the next Next.
  bool Next() {
    Drop();
    for (;;) {
      const std::string_view h(buf_, len_);
      const size_t end = h.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        size_t body = 0;
        if (size_t cl = h.substr(0, end).find("\r\nContent-Length: "); cl != std::string_view::npos)
          body = static_cast<size_t>(std::atoi(buf_ + cl + 18));
        if (len_ >= end + 4 + body) {
          msg_ = end + 4 + body;
          return true;
        }
      }
      if (len_ == sizeof buf_) return false;
      ssize_t n = ::recv(fd_, buf_ + len_, sizeof buf_ - len_, 0);
      if (n <= 0) return false;
      len_ += static_cast<size_t>(n);
    }
  }
  std::string_view Held() const { return {buf_, msg_}; }

 private:
  void Drop() {
    std::memmove(buf_, buf_ + msg_, len_ - msg_);
    len_ -= msg_;
    msg_ = 0;
  }
  int fd_;
  char buf_[16 << 10];
  size_t len_ = 0, msg_ = 0;
};

// The installation's web server on raw sockets, a thread per connection: every request gets
// the same small reply, kept alive.
class RawSite {
 public:
  RawSite() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(lfd_, 64), 0);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    accept_ = std::thread([this] {
      tctest::alloccount::UncountThisThread();
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard l(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([fd] {
          tctest::alloccount::UncountThisThread();
          Reader r(fd);
          static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong";
          while (r.Next())
            if (!SendAll(fd, kReply)) return;
        });
      }
    });
  }
  ~RawSite() {
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    ::close(lfd_);
    std::lock_guard l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  const std::string& Addr() const { return addr_; }

 private:
  int lfd_ = -1;
  std::string addr_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// The fewest allocations per exchange of a few rounds, after one to warm the caches, the
// kept stream and the kept site connection: on a loaded machine a round now and then meets a
// stray timer or a thread starting.
template <class Round>
double FewestPerExchange(int exchanges, Round round) {
  if (!round()) return -1;
  double fewest = 1e9;
  for (int i = 0; i < 5; i++) {
    const int64_t before = tctest::alloccount::Allocations();
    if (!round()) return -1;
    fewest = std::min(fewest, static_cast<double>(tctest::alloccount::Allocations() - before) / exchanges);
  }
  return fewest;
}

TEST(RelayAllocations, ASmallExchangeThroughFrontSessionAndAgentTakesAlmostNone) {
  tctest::alloccount::UncountThisThread();
  RawSite site;
  testsupport::AgentTunnel t(site.Addr());
  const int fd = Connect(t.front_addr);
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET /tvr1/42_0/ping HTTP/1.1\r\nHost: tunnel.example\r\nX-Cloud-Auth: " + testsupport::DeviceToken(42) +
      "\r\n\r\n";
  Reader r(fd);
  constexpr int kExchanges = 300;
  const double per = FewestPerExchange(kExchanges, [&] {
    for (int i = 0; i < kExchanges; i++) {
      if (!SendAll(fd, request) || !r.Next()) return false;
      const std::string_view reply = r.Held();
      if (!reply.starts_with("HTTP/1.1 200 ") || !reply.ends_with("\r\n\r\npong")) return false;
    }
    return true;
  });
  ::close(fd);
  ASSERT_GE(per, 0) << "an exchange failed";
  RecordProperty("allocations_per_exchange", std::to_string(per));
  // The request's id, and the session's write with its callback and its list of pieces,
  // once took one or more each.
  EXPECT_LT(per, 0.25);
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::agent
