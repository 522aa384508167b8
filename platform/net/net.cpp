#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/net/rate.h"
#include "platform/net/unix.h"

namespace net {

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrClosedSentinel("use of closed network connection");
const core::errors::Sentinel kErrTimeoutSentinel("i/o timeout");
const core::errors::Sentinel kErrWouldBlockSentinel("resource temporarily unavailable");
}  // namespace
constinit const core::Error& ErrClosed = kErrClosedSentinel.error;
constinit const core::Error& ErrTimeout = kErrTimeoutSentinel.error;
constinit const core::Error& ErrWouldBlock = kErrWouldBlockSentinel.error;
const core::Error ErrNoTimeLimit = core::errors::New("no time limit");

namespace {

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return JoinHostPort(host, std::to_string(port));
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

core::Error OpError(const char* op, const std::string& addrs, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return core::Errorf("%s tcp %s: %w", op, addrs, ErrTimeout);
  return core::Errorf("%s tcp %s: %s", op, addrs, ErrnoText(err));
}

constexpr size_t kWriteProgress = 64 << 10;
// A write that has waited this long for room gives back its thread's stack below the wait
// before it waits on: thousands of slow readers may each hold a thread there.
constexpr int kRestAfterMs = 1000;
// WaitRoom offers at least this much once the socket takes bytes at all.
constexpr size_t kMinRoom = 1024;

timeval ToTimeval(core::Duration d) {
  timeval tv{};
  if (d.Nanoseconds() > 0) {
    tv.tv_sec = d.Nanoseconds() / 1000000000;
    tv.tv_usec = (d.Nanoseconds() % 1000000000) / 1000;
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  return tv;
}

class TCPConn : public Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd), local_(LocalOf(fd)), remote_(PeerOf(fd)) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TCPConn() override { ::close(fd_); }

  core::Result<size_t> Read(char* p, size_t n) override {
    if (closed_.load()) return ErrClosed;
    if (rate_.on() && unsent_ >= kWriteProgress) {
      if (auto e = WaitTaken()) return e;
    }
    for (;;) {
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k >= 0) {
        if (k == 0 && closed_.load()) return ErrClosed;
        return static_cast<size_t>(k);
      }
      if (errno == EINTR) continue;
      if (closed_.load()) return ErrClosed;
      return OpError("read", local_ + "->" + remote_, errno);
    }
  }

  int PollFd() const override { return closed_.load() ? -1 : fd_; }
  core::Result<size_t> WriteNow(std::string_view p) override {
    if (closed_.load()) return ErrClosed;
    for (;;) {
      ssize_t k = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
        if (closed_.load()) return ErrClosed;
        return OpError("write", local_ + "->" + remote_, errno);
      }
      Moved(static_cast<size_t>(k));
      rate_.Moved(k);
      unsent_ += static_cast<size_t>(k);
      room_ -= std::min(room_, static_cast<size_t>(k));
      if (k > 0) taken_look_ = core::Time();  // what the queue held then is no measure now
      return static_cast<size_t>(k);
    }
  }
  core::Duration WriteWaitLeft() override {
    core::Time now = core::Now();
    if (!last_wait_.IsZero() && now.Sub(last_wait_) > write_timeout_) {
      waited_ = {};
      moved_ = 0;
    }
    core::Duration left = 24 * 3600 * core::Second;
    if (write_timeout_.Nanoseconds() > 0) left = std::min(left, write_timeout_ - waited_);
    if (rate_.on()) left = std::min(left, rate_.Left());
    if (left.Nanoseconds() <= 0) {
      last_wait_ = now;
      return {};
    }
    return left;
  }
  void WriteWaited(core::Duration d) override {
    waited_ = waited_ + d;
    rate_.Waited(d);
    last_wait_ = core::Now();
  }
  // WaitTaken's look without the wait: the reactor waits between looks.
  core::Result<core::Duration> TakenNow() override {
    if (closed_.load()) return ErrClosed;
    if (!rate_.on() || unsent_ < kWriteProgress) return core::Duration();
    core::Time now = core::Now();
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || static_cast<size_t>(std::max(queued, 0)) < kWriteProgress) {
      unsent_ = static_cast<size_t>(std::max(queued, 0));
      taken_look_ = core::Time();
      return core::Duration();
    }
    if (!taken_look_.IsZero()) {
      rate_.Waited(now.Sub(taken_look_));
      if (taken_queued_ > queued) rate_.Moved(taken_queued_ - queued);
    }
    taken_look_ = now;
    taken_queued_ = queued;
    core::Duration left = rate_.Left();
    if (left.Nanoseconds() <= 0) return OpError("write", local_ + "->" + remote_, EAGAIN);
    return std::min(left, core::Second);
  }
  core::Result<size_t> ReadNow(char* p, size_t n) override {
    if (closed_.load()) return ErrClosed;
    for (;;) {
      ssize_t k = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (k >= 0) {
        if (k == 0 && closed_.load()) return ErrClosed;
        return static_cast<size_t>(k);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrWouldBlock;
      if (closed_.load()) return ErrClosed;
      return OpError("read", local_ + "->" + remote_, errno);
    }
  }

  core::Error Write(std::string_view p) override {
    // Sends never block: a full socket is waited for in poll, under the write deadline.
    core::Time waiting;
    for (;;) {
      if (closed_.load()) return ErrClosed;
      ssize_t k = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          if (closed_.load()) return ErrClosed;
          return OpError("write", local_ + "->" + remote_, errno);
        }
        k = 0;
      }
      p.remove_prefix(static_cast<size_t>(k));
      Moved(static_cast<size_t>(k));
      rate_.Moved(k);
      unsent_ += static_cast<size_t>(k);
      room_ -= std::min(room_, static_cast<size_t>(k));
      if (k > 0) taken_look_ = core::Time();
      if (p.empty()) {
        if (!waiting.IsZero()) EndWait(waiting);
        return nullptr;
      }
      if (auto e = Wait(waiting)) return e;
    }
  }

  core::Result<size_t> WaitRoom(size_t most) override {
    if (closed_.load()) return ErrClosed;
    // Room found before and not yet written into is room still: the kernel only frees more.
    if (room_ >= most) return most;
    core::Time waiting;
    for (;;) {
      if (closed_.load()) return ErrClosed;
      pollfd pf{fd_, POLLOUT, 0};
      int r = ::poll(&pf, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) break;  // room, or a failure the write reports
      if (auto e = Wait(waiting)) return e;
    }
    if (!waiting.IsZero()) EndWait(waiting);
    // A quarter of what the send buffer has left, as the kernel counts it: its own overhead with
    // the bytes, which a peer with a small window makes as large again as the bytes. A write of
    // that much goes out without waiting.
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len <= SK_MEMINFO_WMEM_QUEUED * sizeof mem[0])
      return most;
    uint32_t limit = mem[SK_MEMINFO_SNDBUF], queued = mem[SK_MEMINFO_WMEM_QUEUED];
    room_ = limit > queued ? (limit - queued) / 4 : 0;
    return std::clamp<size_t>(room_, std::min<size_t>(most, kMinRoom), most);
  }

  core::Error Close() override {
    if (closed_.exchange(true)) return ErrClosed;
    // shutdown wakes threads blocked on the socket; the descriptor is released in
    // the destructor so that it cannot be reused under their feet.
    ::shutdown(fd_, SHUT_RDWR);
    return nullptr;
  }

  bool CloseWrite() override { return !closed_.load() && ::shutdown(fd_, SHUT_WR) == 0; }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Servers set these around every request; unchanged values cost no system call.
  core::Error SetReadTimeout(core::Duration d) override {
    if (d == read_timeout_) return nullptr;
    timeval tv = ToTimeval(d);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return OpError("set", local_ + "->" + remote_, errno);
    read_timeout_ = d;
    return nullptr;
  }
  core::Error SetWriteTimeout(core::Duration d) override {
    if (d == write_timeout_) return nullptr;
    write_timeout_ = d;
    waited_ = {};
    moved_ = 0;
    return nullptr;
  }
  core::Error SetWriteRate(int64_t min_bytes, core::Duration window) override {
    if (min_bytes == rate_min_ && window == rate_window_) return nullptr;
    rate_min_ = min_bytes;
    rate_window_ = window;
    rate_.Set(min_bytes, window);
    return nullptr;
  }

 private:
  // The write deadline's account. Writes (and waits for room) that find the socket full wait
  // for the peer; their waits add up, across calls, until kWriteProgress has gone out: a reply
  // sent piece by piece is held to the deadline as one large write is. A wait that begins more
  // than the deadline after the last one ended starts the account afresh.
  void Moved(size_t k) {
    moved_ += k;
    if (moved_ >= kWriteProgress) {
      moved_ = 0;
      waited_ = {};
    }
  }
  // One round of waiting for room (waiting: when this call's wait began, zero before); an error
  // once the account has waited the deadline through.
  core::Error Wait(core::Time& waiting) {
    core::Time now = core::Now();
    if (waiting.IsZero()) {
      resting_ = false;
      if (!last_wait_.IsZero() && now.Sub(last_wait_) > write_timeout_) {
        waited_ = {};
        moved_ = 0;
      }
    } else {
      waited_ = waited_ + now.Sub(waiting);
      rate_.Waited(now.Sub(waiting));
    }
    waiting = now;
    int ms = -1;
    if (write_timeout_.Nanoseconds() > 0) {
      core::Duration left = write_timeout_ - waited_;
      if (left.Nanoseconds() <= 0) {
        last_wait_ = now;
        return OpError("write", local_ + "->" + remote_, EAGAIN);
      }
      ms = static_cast<int>(std::max<int64_t>(1, (left.Nanoseconds() + 999999) / 1000000));
    }
    if (rate_.on()) {
      // Too slow on average, however much the last few bytes renewed the deadline above.
      core::Duration left = rate_.Left();
      if (left.Nanoseconds() <= 0) {
        last_wait_ = now;
        return OpError("write", local_ + "->" + remote_, EAGAIN);
      }
      int rms = static_cast<int>(std::clamp<int64_t>((left.Nanoseconds() + 999999) / 1000000, 1, INT32_MAX));
      if (ms < 0 || rms < ms) ms = rms;
    }
    // Until the call's wait has rested, a round waits no longer than the rest mark; one that
    // reaches it gives the stack back, and the rounds after wait out the rest. A wait shorter
    // than the mark costs nothing more.
    const bool cut = !resting_ && (ms < 0 || ms > kRestAfterMs);
    pollfd pf{fd_, POLLOUT, 0};
    int r = ::poll(&pf, 1, cut ? kRestAfterMs : ms);
    if (r < 0 && errno != EINTR) return OpError("write", local_ + "->" + remote_, errno);
    if (cut && r == 0) {
      resting_ = true;
      core::GiveBackStack();
    }
    return nullptr;
  }
  // Before a read, while more than kWriteProgress of what was written is still in the send
  // queue: the kernel took it, so no write waited, yet the peer has not. A peer that pipelines
  // requests and never reads gets every reply queued that way (the queue grows to megabytes),
  // and its connection would then wait for its next request with nothing timing the replies.
  // So the wait for input is a write's wait too while the queue drains: it counts on the
  // writes' floor (what the peer takes meanwhile as moved), and fails as a write past its
  // floor does. Input that arrives ends it. Looked at only once that much was written since
  // the last look, so a busy connection pays a system call per that many bytes, not per read.
  core::Error WaitTaken() {
    core::Time start = core::Now();
    int last = -1;
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || static_cast<size_t>(std::max(queued, 0)) < kWriteProgress) {
        unsent_ = static_cast<size_t>(std::max(queued, 0));
        return nullptr;
      }
      if (last > queued) rate_.Moved(last - queued);
      last = queued;
      core::Duration left = rate_.Left();
      if (left.Nanoseconds() <= 0) return OpError("write", local_ + "->" + remote_, EAGAIN);
      // A look at the queue at least every second; the read's own limit still holds.
      core::Duration d = std::min(left, core::Second);
      if (read_timeout_.Nanoseconds() > 0) {
        core::Duration rest = read_timeout_ - core::Now().Sub(start);
        if (rest.Nanoseconds() <= 0) return OpError("read", local_ + "->" + remote_, EAGAIN);
        d = std::min(d, rest);
      }
      pollfd pf{fd_, POLLIN, 0};
      core::Time before = core::Now();
      int r = ::poll(&pf, 1, static_cast<int>(std::max<int64_t>(1, (d.Nanoseconds() + 999999) / 1000000)));
      rate_.Waited(core::Now().Sub(before));
      if (closed_.load()) return ErrClosed;
      if (r < 0 && errno != EINTR) return OpError("read", local_ + "->" + remote_, errno);
      if (r > 0) return nullptr;  // input (or the end, or a failure the read reports)
    }
  }
  void EndWait(core::Time waiting) {
    core::Time now = core::Now();
    waited_ = waited_ + now.Sub(waiting);
    rate_.Waited(now.Sub(waiting));
    last_wait_ = now;
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
  core::Duration read_timeout_{}, write_timeout_{};
  core::Duration waited_{};
  size_t moved_ = 0;
  // The floor on the writes' rate over their waiting, counted for the connection's life.
  int64_t rate_min_ = 0;
  core::Duration rate_window_{};
  RateFloor rate_;
  core::Time last_wait_;
  // Bytes written since the send queue was last looked at, plus what it held then.
  size_t unsent_ = 0;
  // The call's wait under way has given the stack back already.
  bool resting_ = false;
  // TakenNow's last look at the send queue (zero: none since it drained or was written to)
  // and what it held: the time between two looks counts as the peer's wait only when nothing
  // was written between them (a connection that goes on to its next request meanwhile).
  core::Time taken_look_;
  int taken_queued_ = 0;
  // What the last look at the send buffer found free (as WaitRoom counts it), less what has
  // been written since.
  size_t room_ = 0;
};

class TCPListener : public Listener {
 public:
  TCPListener(int fd, core::Duration keep_alive) : fd_(fd), addr_(LocalOf(fd)), keep_alive_(keep_alive) {}
  // A Unix-domain listener named by its path.
  TCPListener(int fd, std::string path) : fd_(fd), addr_(std::move(path)) {}
  ~TCPListener() override {
    (void)Close();  // ErrClosed when already closed; the descriptor goes either way
    ::close(fd_);
  }

  core::Result<std::unique_ptr<Conn>> Accept() override {
    core::Duration pause = 5 * core::Millisecond;
    for (;;) {
      if (closed_.load()) return ErrClosed;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (keep_alive_.Nanoseconds() > 0) {
          int on = 1, secs = static_cast<int>(std::max<int64_t>(1, keep_alive_.Nanoseconds() / 1000000000));
          setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
          setsockopt(c, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
          setsockopt(c, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
        }
        return std::unique_ptr<Conn>(std::make_unique<TCPConn>(c));
      }
      if (closed_.load()) return ErrClosed;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection waits in the backlog while the server
        // backs off, longer each time up to a second, instead of spinning or giving up.
        core::SleepFor(pause);
        pause = std::min(pause * 2, core::Second);
        continue;
      }
      return core::Errorf("accept tcp %s: %s", addr_, ErrnoText(errno));
    }
  }

  core::Error Close() override {
    if (closed_.exchange(true)) return ErrClosed;
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
    return nullptr;
  }
  std::string Addr() const override { return addr_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
  core::Duration keep_alive_;
};

core::Result<addrinfo*> Resolve(const std::string& host, const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return core::Errorf("lookup %s: %s", host, gai_strerror(rc));
  return res;
}

// glibc looks names up on threads of its own, so a dial's wait for one has the dial's
// deadline; one still running then is left to finish there, and what it holds is freed by a
// later dial. Past this many left running, dials fail at once instead of piling them up.
constexpr size_t kMaxAbandonedLookups = 256;

struct Lookup {
  std::string host, port;
  addrinfo hints{};
  gaicb cb{};
};

core::Mutex abandoned_mu;
std::vector<std::unique_ptr<Lookup>>& Abandoned() TC_REQUIRES(abandoned_mu) {
  static auto* v = new std::vector<std::unique_ptr<Lookup>>();
  return *v;
}

// Frees the look-ups left running that have finished since.
size_t ReapLookups() {
  core::MutexLock l(abandoned_mu);
  auto& v = Abandoned();
  std::erase_if(v, [](const std::unique_ptr<Lookup>& lk) {
    if (gai_error(&lk->cb) == EAI_INPROGRESS) return false;
    if (lk->cb.ar_result) freeaddrinfo(lk->cb.ar_result);
    return true;
  });
  return v.size();
}

core::Result<addrinfo*> ResolveBy(const std::string& address, const std::string& host, const std::string& port,
                                  core::Time deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address needs no look-up.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (!host.empty() && getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) return res;
  hints.ai_flags = 0;
  if (ReapLookups() >= kMaxAbandonedLookups)
    return core::Errorf("dial tcp %s: lookup %s: %w (too many look-ups still running)", address, host, ErrTimeout);
  auto lk = std::make_unique<Lookup>();
  lk->host = host;
  lk->port = port;
  lk->hints = hints;
  lk->cb.ar_name = lk->host.empty() ? nullptr : lk->host.c_str();
  lk->cb.ar_service = lk->port.c_str();
  lk->cb.ar_request = &lk->hints;
  gaicb* list[] = {&lk->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return core::Errorf("lookup %s: %s", host, gai_strerror(rc));
  for (;;) {
    core::Duration left = deadline.Sub(core::Now());
    if (left.Nanoseconds() <= 0) break;
    timespec ts{static_cast<time_t>(left.Nanoseconds() / 1000000000),
                static_cast<long>(left.Nanoseconds() % 1000000000)};
    if (gai_suspend(list, 1, &ts) != EAI_INTR) break;  // done, or the time is up
  }
  int rc = gai_error(&lk->cb);
  if (rc == EAI_INPROGRESS) {
    if (gai_cancel(&lk->cb) != EAI_CANCELED) {
      core::MutexLock l(abandoned_mu);
      Abandoned().push_back(std::move(lk));  // still running: freed once it has finished
    }
    return core::Errorf("dial tcp %s: lookup %s: %w", address, host, ErrTimeout);
  }
  if (rc != 0) return core::Errorf("lookup %s: %s", host, gai_strerror(rc));
  return lk->cb.ar_result;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto missing = [&] { return core::Errorf("address %s: missing port in address", hp); };
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return core::Errorf("address %s: missing ']' in address", hp);
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return missing();
    return std::pair{std::string(hp.substr(1, end - 1)), std::string(hp.substr(end + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing();
  if (hp.find(':') != colon) return core::Errorf("address %s: too many colons in address", hp);
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

core::Result<std::unique_ptr<Listener>> Listen(std::string_view address, core::Duration keep_alive) {
  auto hp = TC_TRY(SplitHostPort(address));
  addrinfo* res = TC_TRY(Resolve(hp.first, hp.second, true));
  core::ScopeExit free_res([&] { freeaddrinfo(res); });
  int last = 0;
  const char* step = "socket";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      step = "bind";
    } else if (::listen(fd, 1024) != 0) {
      step = "listen";
    } else {
      return std::unique_ptr<Listener>(std::make_unique<TCPListener>(fd, keep_alive));
    }
    last = errno;
    ::close(fd);
  }
  return core::Errorf("listen tcp %s: %s: %s", address, step, ErrnoText(last));
}

core::Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return core::Errorf("listen unix %s: bind: %s", path, ErrnoText(EINVAL));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Errorf("listen unix %s: socket: %s", path, ErrnoText(errno));
  const char* step = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    step = "bind";
  else if (::listen(fd, 1024) != 0)
    step = "listen";
  if (step) {
    int err = errno;
    ::close(fd);
    return core::Errorf("listen unix %s: %s: %s", path, step, ErrnoText(err));
  }
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(fd, std::string(path)));
}

core::Result<std::unique_ptr<Conn>> Dial(std::string_view address, core::Duration timeout) {
  if (timeout.Nanoseconds() <= 0) return core::Errorf("dial tcp %s: %w", address, ErrNoTimeLimit);
  // One deadline for the look-up and every address tried.
  core::Time deadline = core::Now().Add(timeout);
  auto hp = TC_TRY(SplitHostPort(address));
  addrinfo* res = TC_TRY(ResolveBy(std::string(address), hp.first, hp.second, deadline));
  core::ScopeExit free_res([&] { freeaddrinfo(res); });
  int last = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ms = static_cast<int>(std::max<int64_t>(1, deadline.Sub(core::Now()).Milliseconds()));
      int pr;
      do pr = ::poll(&p, 1, ms);
      while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        ::close(fd);
        return core::Errorf("dial tcp %s: %w", address, ErrTimeout);
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) {
      fcntl(fd, F_SETFL, flags);
      return std::unique_ptr<Conn>(std::make_unique<TCPConn>(fd));
    }
    last = errno;
    ::close(fd);
  }
  return core::Errorf("dial tcp %s: connect: %s", address, ErrnoText(last));
}

namespace {

// One direction of a pipe: bytes written by one end, read by the other.
struct PipeBuffer {
  core::Mutex mu;
  std::condition_variable cv;
  std::string data TC_GUARDED_BY(mu);
  bool closed TC_GUARDED_BY(mu) = false;
};

class PipeConn : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out, std::string local, std::string remote)
      : in_(std::move(in)), out_(std::move(out)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeConn() override { (void)Close(); }  // ErrClosed when already closed

  core::Result<size_t> Read(char* p, size_t n) override {
    core::MutexLock lk(in_->mu);
    in_->cv.wait(lk, [&]() TC_REQUIRES(in_->mu) { return !in_->data.empty() || in_->closed; });
    if (in_->data.empty()) return closed_self_.load() ? core::Result<size_t>(ErrClosed) : core::Result<size_t>(0);
    size_t k = std::min(n, in_->data.size());
    std::memcpy(p, in_->data.data(), k);
    in_->data.erase(0, k);
    return k;
  }
  core::Error Write(std::string_view p) override {
    core::MutexLock lk(out_->mu);
    if (out_->closed) return closed_self_.load() ? ErrClosed : io::ErrClosedPipe;
    out_->data.append(p);
    out_->cv.notify_all();
    return nullptr;
  }
  core::Error Close() override {
    if (closed_self_.exchange(true)) return ErrClosed;
    for (auto* b : {in_.get(), out_.get()}) {
      core::MutexLock lk(b->mu);
      b->closed = true;
      b->cv.notify_all();
    }
    return nullptr;
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<PipeBuffer> in_, out_;
  std::string local_, remote_;
  std::atomic<bool> closed_self_{false};
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe() {
  auto a = std::make_shared<PipeBuffer>(), b = std::make_shared<PipeBuffer>();
  return {std::make_unique<PipeConn>(a, b, "pipe:1", "pipe:2"), std::make_unique<PipeConn>(b, a, "pipe:2", "pipe:1")};
}

core::Result<size_t> Conn::ReadNow(char*, size_t) { return ErrWouldBlock; }
core::Result<size_t> Conn::WriteNow(std::string_view) { return size_t{0}; }

}  // namespace net
