#include "testing/edge/edge.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/scope_exit.h"
#include "platform/core/strings.h"
#include "testing/edge/h2.h"

namespace tctest::edge {

core::Duration HoldTime() {
  const char* v = std::getenv("TC_EDGE_HOLD_SECONDS");
  if (v && *v) return std::atoi(v) * core::Second;
  return 16 * core::Second;
}

void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // Thousands of connections to each of a program's listeners at once, in this process and
  // in the program.
  constexpr rlim_t kWanted = 1 << 17;
  if (r.rlim_max < kWanted) {
    rlimit raised{kWanted, kWanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  r.rlim_cur = r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

namespace {

// Runs fn inside from's namespace, or here.
void Inside(const netns::Peer* from, const std::function<void()>& fn) {
  if (!from) return fn();
  if (core::Error e = from->Run(fn)) std::fprintf(stderr, "edge: %s\n", e.Message().c_str());
}

std::string Dialled(const Target& t) { return t.from ? t.from->HostEnd(t.address) : t.address; }

// A TCP connection started here (in the namespace of the calling thread), with the receive
// buffer set before the handshake so that the window it offers is that small from the start;
// -1 when it could not even start. With source set, it leaves from that local IPv4 address.
int StartConnect(const std::string& address, int receive_buffer, const std::string& source = "") {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &ai) != 0 || !ai) return -1;
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (fd >= 0 && !source.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(ai);
  return fd;
}

// Writes what the socket takes without waiting; the bytes written.
int64_t WriteSome(int fd, std::string_view bytes) {
  int64_t sent = 0;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return sent;
}

int StatusOf(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12) return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

// The states of this network namespace's TCP sockets, by "local remote" as /proc/net/tcp
// spells them.
std::map<std::string, int> SocketStates() {
  std::map<std::string, int> out;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    auto fields = core::strings::Fields(line);
    if (fields.size() > 3)
      out[std::string(fields[1]) + " " + std::string(fields[2])] = std::stoi(std::string(fields[3]), nullptr, 16);
  }
  return out;
}

std::string Spelt(const sockaddr_in& a) {
  return core::Sprintf("%08X:%04X", int64_t{a.sin_addr.s_addr}, int64_t{ntohs(a.sin_port)});
}

// Whether the server has ended the connection. A server that closes while its replies are
// still queued towards a reader that never reads sends a FIN this end never sees (the window
// is shut), so the server's own socket, in this machine's table, tells: closing, or gone.
bool EndedByPeer(int fd, const std::map<std::string, int>& states) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED) return true;
  sockaddr_in self{}, server{};
  socklen_t n1 = sizeof self, n2 = sizeof server;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n1) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &n2) != 0 || self.sin_family != AF_INET)
    return false;
  // The servers under test run in this machine's namespace, so an end missing from its table
  // was closed and let go (an orphan that never got its FIN across is dropped in the end).
  auto it = states.find(Spelt(server) + " " + Spelt(self));
  return it == states.end() || (it->second != TCP_ESTABLISHED && it->second != TCP_CLOSE_WAIT);
}

}  // namespace

// The most memory a program held while a peer was at it.
struct PeakSampler {
  explicit PeakSampler(pid_t pid)
      : peak(ResidentBytes(pid)), threads_before(Threads(pid)), peak_threads(threads_before) {
    if (pid <= 0) return;
    thread = std::jthread([this, pid](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int64_t r = ResidentBytes(pid);
        if (r > peak) peak = r;
        int t = Threads(pid);
        if (t > peak_threads) peak_threads = t;
        core::SleepFor(20 * core::Millisecond);
      }
    });
  }
  std::atomic<int64_t> peak;
  const int threads_before;
  std::atomic<int> peak_threads;
  std::jthread thread;
};

std::unique_ptr<Held> Held::Open(const std::vector<Target>& targets, int n, const std::vector<Opening>& openings,
                                 core::Duration over) {
  if (openings.empty())
    return Open(
        targets, 0, [](size_t, int) { return Opening(); }, over);
  return Open(
      targets, n, [&](size_t, int i) { return openings[static_cast<size_t>(i) % openings.size()]; }, over);
}

std::unique_ptr<Held> Held::Open(const std::vector<Target>& targets, int n,
                                 const std::function<Opening(size_t t, int i)>& opening, core::Duration over) {
  auto h = std::unique_ptr<Held>(new Held());
  const pid_t pid = targets.empty() ? 0 : targets.front().pid;
  h->seen_.rss_before = ResidentBytes(pid);
  h->sampler_ = std::make_unique<PeakSampler>(pid);
  if (targets.empty()) return h;
  // Connections go out on schedule whoever answers: one a server keeps waiting (its backlog
  // full, its reply slow) is finished later, up to a limit of its own, not waited for in turn.
  struct Pending {
    int fd;
    Opening o;
    core::Time due;  // the connect's (then the reply head's) limit
    bool connected = false;
    std::string head;
  };
  std::vector<Pending> pending;
  auto settle = [&](bool last) {
    std::vector<pollfd> polls;
    for (const auto& p : pending) polls.push_back({p.fd, static_cast<short>(p.connected ? POLLIN : POLLOUT), 0});
    if (polls.empty()) return;
    (void)::poll(polls.data(), polls.size(), last ? 50 : 0);
    core::Time now = core::Now();
    std::vector<Pending> still;
    for (size_t k = 0; k < pending.size(); k++) {
      Pending& p = pending[k];
      bool keep = true, held = false;
      if (!p.connected && (polls[k].revents & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          h->seen_.failed++;
          keep = false;
        } else {
          p.connected = true;
          h->seen_.opened++;
          h->seen_.sent += WriteSome(p.fd, p.o.bytes);
          p.due = now.Add(10 * core::Second);
          held = !p.o.read_head;
        }
      } else if (p.connected && (polls[k].revents & (POLLIN | POLLERR | POLLHUP))) {
        char buf[4096];
        ssize_t got = ::recv(p.fd, buf, sizeof buf, 0);
        if (got > 0) p.head.append(buf, static_cast<size_t>(got));
        if (got <= 0 || p.head.find("\r\n\r\n") != std::string::npos) {
          if (int status = StatusOf(p.head)) h->seen_.statuses[status]++;
          held = true;
        }
      }
      if (keep && !held && !now.Before(p.due)) {
        if (!p.connected) {
          h->seen_.failed++;
          keep = false;
        } else {
          held = true;  // no head in time: held as it is
        }
      }
      if (held) {
        h->fds_.push_back(p.fd);
        if (p.o.trickle > 0 || p.o.trickle_every.Nanoseconds() > 0)
          h->trickled_.push_back({p.fd, p.o.trickle, p.o.trickle_every});
      } else if (keep) {
        still.push_back(std::move(p));
      } else {
        ::close(p.fd);
      }
    }
    pending = std::move(still);
  };
  Inside(targets.front().from, [&] {
    core::Time start = core::Now();
    for (int i = 0; i < n; i++) {
      // Paced, as clients arrive: the servers' limits then also end them over a while.
      core::Time due = start.Add(core::Duration(over.Nanoseconds() / n * i));
      while (core::Now().Before(due)) {
        settle(false);
        core::Duration wait = due.Sub(core::Now());
        if (wait.Nanoseconds() > 0) core::SleepFor(std::min(wait, 10 * core::Millisecond));
      }
      for (size_t ti = 0; ti < targets.size(); ti++) {
        Opening o = opening(ti, i);
        // Each target from its own host: a socket belongs to the namespace it was made in.
        int fd = -1;
        const std::string addr = Dialled(targets[ti]);
        if (targets[ti].from == targets.front().from)
          fd = StartConnect(addr, o.receive_buffer, targets[ti].source);
        else
          Inside(targets[ti].from, [&] { fd = StartConnect(addr, o.receive_buffer, targets[ti].source); });
        if (fd < 0) {
          h->seen_.failed++;
          continue;
        }
        // A full accept queue drops the handshake and the kernel tries again a second later.
        pending.push_back({fd, std::move(o), core::Now().Add(10 * core::Second)});
      }
      if (i % 64 == 0) settle(false);
    }
    while (!pending.empty()) settle(true);
  });
  if (!h->trickled_.empty())
    h->trickler_ = std::jthread([held = h.get()](std::stop_token stop) {
      const std::string filler(64 << 10, 't');
      // The next byte's time of each connection that trickles a byte at a time, from now on:
      // connections opened over a while send theirs spread out as well.
      std::vector<core::Time> due;
      const core::Time start = core::Now();
      for (size_t k = 0; k < held->trickled_.size(); k++)
        due.push_back(start.Add(core::Duration(held->trickled_[k].every.Nanoseconds() * static_cast<int64_t>(k) /
                                               static_cast<int64_t>(held->trickled_.size()))));
      while (!stop.stop_requested()) {
        const core::Time now = core::Now();
        for (size_t k = 0; k < held->trickled_.size(); k++) {
          const auto& t = held->trickled_[k];
          size_t n = static_cast<size_t>(t.rate / 4);
          if (t.rate <= 0) {
            if (now.Before(due[k])) continue;
            due[k] = now.Add(t.every);
            n = 1;
          }
          // Never waits: what a server that stopped reading leaves unsent is not sent later.
          ssize_t sent = ::send(t.fd, filler.data(), std::min(filler.size(), n), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (sent > 0) held->trickled_bytes_ += sent;
        }
        core::SleepFor(250 * core::Millisecond);
      }
    });
  return h;
}

Held::~Held() {
  trickler_ = std::jthread();  // stopped and joined before its descriptors close
  sampler_.reset();
  for (int fd : fds_) ::close(fd);
}

Seen Held::Now() const {
  Seen s = seen_;
  s.sent += trickled_bytes_;
  const auto states = SocketStates();
  for (int fd : fds_)
    if (EndedByPeer(fd, states)) s.ended++;
  s.peak_rss = std::max<int64_t>(sampler_->peak, s.rss_before);
  s.threads_before = sampler_->threads_before;
  s.peak_threads = sampler_->peak_threads;
  return s;
}

int Seen::status() const {
  int best = 0, most = 0;
  for (const auto& [status, n] : statuses)
    if (n > most) best = status, most = n;
  return best;
}

void Seen::Add(const Seen& later) {
  opened += later.opened;
  failed += later.failed;
  ended += later.ended;
  for (const auto& [status, n] : later.statuses) statuses[status] += n;
  for (const auto& [type, n] : later.h2_frames) h2_frames[type] += n;
  sent += later.sent;
  peak_rss = std::max(peak_rss, later.peak_rss);
  peak_threads = std::max(peak_threads, later.peak_threads);
  if (reply.empty()) reply = later.reply;
}

std::string Seen::String() const {
  std::string st, fr;
  for (const auto& [status, n] : statuses) st += core::Sprintf(" %d:%d", status, n);
  for (const auto& [type, n] : h2_frames) fr += core::Sprintf(" %d:%d", type, n);
  return core::Sprintf(
      "%d opened, %d failed, %d ended, statuses {%s }, h2 frames {%s }, %d bytes sent, %d MiB more "
      "resident at the peak, threads %d before and %d at the peak%s",
      opened, failed, ended, st, fr, sent, Growth() >> 20, threads_before, peak_threads,
      reply.empty() ? "" : core::Sprintf(", the first reply %q", reply.substr(0, 256)));
}

Opening HalfHead() { return {.bytes = "GET / HTTP/1.1\r\nHost: edge\r\nX-Half: "}; }

Opening SlowReader(const std::string& request, int pipelined) {
  std::string bytes;
  bytes.reserve(request.size() * static_cast<size_t>(pipelined));
  for (int i = 0; i < pipelined; i++) bytes += request;
  return {.bytes = std::move(bytes), .receive_buffer = 2048};
}

std::vector<Opening> HandedOffHeads() {
  std::vector<Opening> out;
  for (const char* head : {
           "GET /api/v1/about HTTP/1.1\r\nHost: edge\r\n\r\n",
           "GET /debug/edge HTTP/1.1\r\nHost: edge\r\n\r\n",
           "GET /edge/0/x HTTP/1.0\r\nHost: edge\r\nConnection: keep-alive\r\n\r\n",
           "POST /edge/0/x HTTP/1.1\r\nHost: edge\r\nExpect: 100-continue\r\nContent-Length: 16\r\n\r\n",
           "GET /edge/0/x HTTP/1.1\r\nHost: edge\r\nConnection: Upgrade\r\nUpgrade: edge\r\n\r\n",
           "GET /edge/0/x HTTP/1.1\r\nHost: edge\r\nHost: other\r\n\r\n",
       })
    out.push_back({.bytes = head});
  return out;
}

Opening HeldBody(const std::string& head, int64_t declared, int64_t sent) {
  return {.bytes = head + "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
                   std::string(static_cast<size_t>(sent), 'b'),
          .read_head = true};
}

Opening TrickledBody(const std::string& head, int64_t declared) {
  Opening o = HeldBody(head, declared, 1);
  // Trickled from the start: a reply head awaited first would hold the trickle back past the
  // floor's first window.
  o.read_head = false;
  o.trickle_every = 3 * core::Second;
  return o;
}

Opening H2PrefaceOnly() { return {.bytes = std::string(h2::kPreface)}; }

Opening H2PrefaceAndSettings() {
  return {.bytes = std::string(h2::kPreface) + h2::EncodeFrame(h2::kSettings, 0, 0, "")};
}

Opening KeptAlive(const std::string& request) { return {.bytes = request, .read_head = true}; }

Opening H2ZeroWindowStreams(const std::string& path, const std::string& name, const std::string& value) {
  std::string bytes =
      std::string(h2::kPreface) + h2::EncodeFrame(h2::kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  for (uint32_t i = 0, id = 1; i < 100; i++, id += 2) {
    std::string block =
        h2::RequestFields(path) + (i == 0 ? h2::LiteralIndexed(name, value) : h2::Indexed(h2::kFirstDynamic));
    bytes += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, block);
  }
  return {.bytes = std::move(bytes)};
}

Opening H2Calls(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                std::string_view message, int calls) {
  std::string bytes = std::string(h2::kPreface) + h2::EncodeFrame(h2::kSettings, 0, 0, "");
  const std::vector<std::pair<std::string, std::string>> grpc = {{"content-type", "application/grpc"},
                                                                 {"te", "trailers"}};
  // gRPC's framing: not compressed, the length in four bytes, the message.
  std::string framed(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) framed += static_cast<char>((message.size() >> shift) & 0xff);
  framed += message;
  const size_t entered = grpc.size() + fields.size();
  for (uint32_t i = 0, id = 1; i < static_cast<uint32_t>(calls); i++, id += 2) {
    std::string block = h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") + h2::Literal(":path", path) +
                        h2::Literal(":authority", "edge");
    if (i == 0) {
      for (const auto& [name, value] : grpc) block += h2::LiteralIndexed(name, value);
      for (const auto& [name, value] : fields) block += h2::LiteralIndexed(name, value);
    } else {
      // The last entered is the table's first.
      for (size_t k = 0; k < entered; k++) block += h2::Indexed(h2::kFirstDynamic + static_cast<uint32_t>(k));
    }
    bytes += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders, id, block);
    bytes += h2::EncodeFrame(h2::kData, h2::kEndStream, id, framed);
  }
  return {.bytes = std::move(bytes)};
}

Opening IdleRTSPLeg(const std::string& head) {
  return {.bytes = head + "\r\nAccept: application/x-rtsp-tunnelled\r\nx-sessioncookie: edge-" +
                   core::NewUUID().substr(0, 8) + "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
          .read_head = true};
}

Endless EndlessChunks(const std::string& head) {
  return {.opening = head + "\r\nTransfer-Encoding: chunked\r\n\r\n",
          .filler = core::Sprintf("%x\r\n", 64 << 10) + std::string(64 << 10, 'z') + "\r\n"};
}

Endless EndlessChunkSizeLine(const std::string& head) {
  return {.opening = head + "\r\nTransfer-Encoding: chunked\r\n\r\n1;",
          .filler = std::string(64 << 10, 'e'),
          .until_end = true};
}

Endless EndlessTrailer(const std::string& head) {
  std::string lines;
  for (int i = 0; i < 64; i++) lines += "X-Trailer: " + std::string(1011, 't') + "\r\n";
  return {
      .opening = head + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", .filler = std::move(lines), .until_end = true};
}

Endless H2HeaderFlood(const std::string& authority) {
  // The request's fields, then one large field entered into the table, which every later
  // byte of the block names again.
  const std::string block = h2::RequestFields("/", authority) + h2::LiteralIndexed("x-edge", std::string(4000, 'b'));
  const std::string again(16384, h2::Indexed(h2::kFirstDynamic)[0]);
  return {.opening = std::string(h2::kPreface) + h2::EncodeFrame(h2::kSettings, 0, 0, "") +
                     h2::EncodeFrame(h2::kHeaders, h2::kEndStream, 1, block),
          .filler = h2::EncodeFrame(h2::kContinuation, 0, 1, again),
          .h2 = true};
}

Endless WebsocketGiantFragment(const std::string& head) {
  // The first fragment of a binary message (no FIN), claiming 60 MiB: under a 64 MiB limit
  // on whole messages, so a reader that joins fragments before it passes them on holds it all.
  std::string frame = "\x02";
  frame += static_cast<char>(0x80 | 127);
  const uint64_t claimed = uint64_t{60} << 20;
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((claimed >> shift) & 0xff);
  frame += std::string(4, '\0');  // a mask of zeros leaves the payload as sent
  return {.opening = head +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
          .read_head = true,
          .after_head = std::move(frame),
          .filler = std::string(64 << 10, 'w')};
}

std::string NestedQuery(int levels) {
  std::string q;
  for (int i = 0; i < levels; i++) q += R"({"fields":[{"field":"id"}],"subquery":)";
  q += R"({"fields":[{"field":"id"}],"table":"events"})";
  q.append(static_cast<size_t>(levels), '}');
  return q;
}
// One exchange from a socket bound to source: the reply's start until its first line ended, the
// connection ended or end passed.
std::string AskFrom(const std::string& address, const std::string& source, const std::string& ask, core::Time end) {
  int fd = StartConnect(address, 0, source);
  if (fd < 0) return "cannot connect from " + source;
  core::ScopeExit close([fd] { ::close(fd); });
  auto wait = [&](short events) {
    core::Duration left = end.Sub(core::Now());
    if (left.Nanoseconds() <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.Milliseconds()) + 1) == 1;
  };
  int err = 0;
  socklen_t len = sizeof err;
  if (!wait(POLLOUT) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    return "no connection from " + source;
  std::string_view rest = ask;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN && wait(POLLOUT)) {
      continue;
    } else {
      return "";
    }
  }
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n") == std::string::npos && wait(POLLIN)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

Answer Ask(const std::string& address, const std::string& target, core::Duration limit, const std::string& body,
           const std::string& source, const std::string& content_type) {
  Answer a;
  core::Time start = core::Now();
  const std::string ask = body.empty()
                              ? "GET " + target + " HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n\r\n"
                              : "POST " + target +
                                    " HTTP/1.1\r\nHost: edge\r\nConnection: close\r\nContent-Type: " + content_type +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!source.empty()) {
    a.reply = AskFrom(address, source, ask, start.Add(limit));
  } else {
    auto c = net::Dial(address, limit);
    if (!c.ok()) {
      a.reply = c.error().Message();
      return a;
    }
    if ((*c)->SetReadTimeout(limit) || (*c)->Write(ask)) return a;
    char buf[4096];
    core::Time end = start.Add(limit);
    while (a.reply.find("\r\n") == std::string::npos) {
      core::Duration left = end.Sub(core::Now());
      if (left.Nanoseconds() <= 0 || (*c)->SetReadTimeout(left)) break;
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      a.reply.append(buf, *n);
    }
  }
  a.took = core::Now().Sub(start);
  if (a.reply.starts_with("HTTP/1.") && a.reply.size() >= 12 && a.took <= limit)
    a.status = std::atoi(a.reply.substr(9, 3).c_str());
  return a;
}

std::vector<std::string> ProbeFor(const std::vector<Probe>& probes, core::Duration hold,
                                  const std::function<bool()>& alive, core::Duration limit) {
  std::vector<std::string> failures;
  core::Time end = core::Now().Add(hold);
  int round = 0;
  do {
    if (!alive()) {
      failures.push_back(core::Sprintf("round %d: the program has ended", round));
      return failures;
    }
    for (const auto& p : probes) {
      Answer a = Ask(p.address, p.target, limit, p.body, p.source, p.content_type);
      if (a.status == 0 || (p.want && a.status != p.want) || (p.not_refused && a.status == 503))
        failures.push_back(core::Sprintf("round %d: %s%s answered %d after %v: %s", round, p.address, p.target,
                                         a.status, a.took, a.reply.substr(0, 80)));
    }
    round++;
    core::SleepFor(250 * core::Millisecond);
  } while (core::Now().Before(end));
  return failures;
}

std::jthread Drain(subprocess::Child& c) {
  return std::jthread([&c](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)c.ReadLine(50 * core::Millisecond);
      (void)c.Stderr();
    }
  });
}

int64_t ResidentBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
  return 0;
}

int Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

int SettledThreads(pid_t pid, int most) {
  int n = Threads(pid);
  for (int i = 0; i < 1500 && n > most; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = Threads(pid);
  }
  return n;
}

int Descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return ec && n == 0 ? -1 : n;
}

int DescriptorLimit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Max open files")) {
      auto fields = core::strings::Fields(line.substr(14));
      return fields.empty() ? -1 : std::atoi(std::string(fields[0]).c_str());
    }
  return -1;
}

std::vector<Opening> IdleHTTP1(const std::string& request) { return {Opening(), HalfHead(), KeptAlive(request)}; }

std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream f(it->path() / "comm");
    std::string name;
    if (std::getline(f, name)) names[name]++;
  }
  std::string out;
  for (const auto& [name, k] : names) out += core::Sprintf("%s%s:%d", out.empty() ? "" : " ", name, k);
  return out;
}

std::string IdleOutcome::String() const {
  return core::Sprintf(
      "%s; threads %d at rest, %d at most while the kept-alive requests were answered, %d settled, %d at most while "
      "all were held (at rest: %s; held: %s); %d ended by the time all were open, the threads settled %v after "
      "the answers; the program held %d descriptors of its limit of %d; %d probes late%s",
      seen.String(), threads_before, threads_answering, threads_settled, threads_peak, names_before, names_held,
      ended_held, settled_after, descriptors_held, descriptor_limit, late.size(),
      late.empty() ? "" : ", the first: " + late.front());
}

IdleOutcome IdleHold(const std::vector<IdleAt>& at, int n, pid_t pid, const std::vector<Probe>& probes,
                     const std::function<bool()>& alive, core::Duration probe_for, core::Duration over,
                     core::Duration settle) {
  IdleOutcome o;
  o.descriptor_limit = DescriptorLimit(pid);
  o.threads_before = Threads(pid);
  o.names_before = ThreadNames(pid);
  // A batch: one listener's forms of one phase and the connections they take of its number.
  struct Batch {
    const IdleAt* at;
    std::vector<Opening> forms;
    int count;
  };
  std::vector<Batch> phases[2];
  for (const auto& l : at) {
    for (int phase = 0; phase < 2; phase++) {
      Batch b{&l, {}, 0};
      for (const auto& f : l.forms)
        if (f.read_head == (phase == 0)) b.forms.push_back(f);
      // The first phase's share rounded down, the rest the second's.
      const int all = l.n ? l.n : n;
      b.count = static_cast<int>(all * b.forms.size() / l.forms.size());
      if (phase == 1) b.count = all - (phases[0].empty() || phases[0].back().at != &l ? 0 : phases[0].back().count);
      if (b.count > 0) phases[phase].push_back(std::move(b));
    }
  }
  std::vector<std::unique_ptr<Held>> held;
  // The batches of a phase by their count, the counts opened side by side: those of a
  // listener's own number over the last second of the others' time.
  auto open = [&](const std::vector<Batch>& batches) {
    std::vector<std::pair<int, std::vector<const Batch*>>> groups;
    for (const auto& b : batches) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == b.count; });
      if (g == groups.end()) g = groups.insert(groups.end(), {b.count, {}});
      g->second.push_back(&b);
    }
    std::vector<std::unique_ptr<Held>> opened(groups.size());
    std::vector<std::thread> openers;
    for (size_t k = 0; k < groups.size(); k++)
      openers.emplace_back([&, k] {
        const auto& [count, bs] = groups[k];
        std::vector<Target> targets;
        for (const Batch* b : bs) targets.push_back({.address = b->at->address, .pid = pid, .source = b->at->source});
        const bool own = bs.front()->at->n != 0;
        if (own && over > core::Second) core::SleepFor(over - core::Second);
        // bs named again: clang 14 lets no lambda take a binding.
        opened[k] = Held::Open(
            targets, count,
            [&, &bs = bs](size_t t, int i) { return bs[t]->forms[static_cast<size_t>(i) % bs[t]->forms.size()]; },
            own ? core::Second : over);
      });
    for (auto& t : openers) t.join();
    for (auto& h : opened) held.push_back(std::move(h));
  };
  open(phases[0]);
  for (const auto& h : held) o.threads_answering = std::max(o.threads_answering, h->Now().peak_threads);
  // The handler threads that answered them end once idle for their linger.
  core::Time until = core::Now().Add(settle);
  const core::Time answered_at = core::Now();
  while (Threads(pid) > o.threads_before && core::Now().Before(until)) core::SleepFor(100 * core::Millisecond);
  const core::Duration settled_after = core::Now().Sub(answered_at);
  o.threads_settled = Threads(pid);
  const size_t answered = held.size();
  open(phases[1]);
  o.descriptors_held = Descriptors(pid);
  o.names_held = ThreadNames(pid);
  o.settled_after = settled_after;
  for (const auto& h : held) o.ended_held += h->Now().ended;
  o.late = ProbeFor(probes, probe_for, alive, core::Second);
  o.threads_peak = o.threads_settled;
  for (size_t k = 0; k < held.size(); k++) {
    Seen s = held[k]->Now();
    if (k >= answered) o.threads_peak = std::max(o.threads_peak, s.peak_threads);
    if (k == 0)
      o.seen = s;
    else
      o.seen.Add(s);
  }
  return o;
}

namespace {

// One connection of a flood: the writer sends, the reader watches the replies.
struct FloodConn {
  std::unique_ptr<net::Conn> c;
  std::atomic<bool> done{false}, ended{false}, head{false};
  std::atomic<int> status{0};
  std::atomic<int64_t> sent{0};
  std::map<int, int> frames;  // the reader's until it is joined
  std::string reply;          // so is the start of what came
};

void ReadReplies(FloodConn& f, const Endless& e) {
  std::string got;
  char buf[16384];
  bool in_head = e.read_head;
  while (!f.done) {
    auto n = f.c->Read(buf, sizeof buf);
    if (!n.ok() && core::errors::Is(n.error(), net::ErrTimeout)) continue;
    if (!n.ok() || *n == 0) {
      f.ended = true;
      break;
    }
    got.append(buf, *n);
    if (f.reply.size() < 256) f.reply.append(buf, std::min<size_t>(*n, 256 - f.reply.size()));
    if (in_head) {
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      f.status = StatusOf(got);
      f.head = true;
      got.erase(0, end + 4);
      in_head = false;
    }
    if (e.h2) {
      while (got.size() >= 9) {
        size_t len = (size_t{static_cast<uint8_t>(got[0])} << 16) | (size_t{static_cast<uint8_t>(got[1])} << 8) |
                     static_cast<uint8_t>(got[2]);
        if (got.size() < 9 + len) break;
        int type = static_cast<uint8_t>(got[3]);
        f.frames[type]++;
        got.erase(0, 9 + len);
        if (type == h2::kRstStream || type == h2::kGoAway) f.done = true;
      }
    } else if (!e.read_head) {
      if (f.status) {
        got.clear();  // the rest of a reply the sending goes on after
      } else if (int status = StatusOf(got)) {
        f.status = status;
        got.clear();
        if (e.until_end) continue;
        f.done = true;
        // Wakes a write the server no longer takes.
        (void)f.c->CloseWrite();
        break;
      }
    } else {
      got.clear();  // the upgraded protocol's frames
    }
  }
  f.done = true;
}

void WriteEndlessly(FloodConn& f, const Endless& e, int64_t give_up) {
  auto put = [&](std::string_view bytes) {
    if (core::Error err = f.c->Write(bytes)) {
      // A server that merely stopped reading has not ended anything, nor has an answer.
      if (!f.done && !core::errors::Is(err, net::ErrTimeout)) f.ended = true;
      return false;
    }
    f.sent += static_cast<int64_t>(bytes.size());
    return true;
  };
  if (!put(e.opening)) return;
  if (e.read_head) {
    for (int i = 0; i < 1000 && !f.head && !f.done; i++) core::SleepFor(10 * core::Millisecond);
    if (!f.head || f.status != 101 || !put(e.after_head)) return;
  }
  if (e.filler.empty()) {
    for (int i = 0; i < 6000 && !f.done; i++) core::SleepFor(10 * core::Millisecond);
    return;
  }
  while (!f.done && f.sent < give_up)
    if (!put(e.filler)) break;
  // A refusal that came with the last writes is still read, as is one that came while the
  // writes went faster than the reader was given time to look.
  for (int i = 0; i < 100 && !f.done && (f.ended || f.sent >= give_up); i++) core::SleepFor(10 * core::Millisecond);
}

}  // namespace

Seen Flood(const Target& t, const Endless& e, int n, int64_t give_up) {
  Seen s;
  s.rss_before = ResidentBytes(t.pid);
  std::vector<std::unique_ptr<FloodConn>> conns;
  Inside(t.from, [&] {
    for (int i = 0; i < n; i++) {
      auto c = net::Dial(Dialled(t), 5 * core::Second);
      if (!c.ok()) {
        s.failed++;
        continue;
      }
      auto f = std::make_unique<FloodConn>();
      f->c = std::move(*c);
      (void)f->c->SetWriteTimeout(10 * core::Second);
      (void)f->c->SetReadTimeout(core::Second);
      conns.push_back(std::move(f));
    }
  });
  s.opened = static_cast<int>(conns.size());
  {
    PeakSampler peak(t.pid);
    std::vector<std::jthread> threads;
    for (auto& f : conns) {
      threads.emplace_back([&f, &e] { ReadReplies(*f, e); });
      threads.emplace_back([&f, &e, give_up] {
        WriteEndlessly(*f, e, give_up);
        f->done = true;
      });
    }
    threads.clear();  // joined
    s.peak_rss = std::max<int64_t>(peak.peak, s.rss_before);
    s.threads_before = peak.threads_before;
    s.peak_threads = peak.peak_threads;
  }
  for (auto& f : conns) {
    (void)f->c->Close();
    if (f->status) s.statuses[f->status]++;
    if (f->ended) s.ended++;
    if (s.reply.empty()) s.reply = f->reply;
    s.sent += f->sent;
    for (const auto& [type, k] : f->frames) s.h2_frames[type] += k;
  }
  return s;
}
std::string RowOutcome::String() const {
  return core::Sprintf(
      "after %v: peer %s; descriptors %d before, %d held; %d rounds of probes during; %d heartbeats late%s%s%s; "
      "%d failed after%s%s%s",
      took, seen.String(), descriptors_before, descriptors_held, probe_rounds, late.size(),
      late.empty() ? "" : ", the first: ", late.empty() ? "" : late.front(),
      during.empty() ? "" : core::Sprintf("; %d probes late during, the first: %s", during.size(), during.front()),
      after.size(), after.empty() ? "" : ", the first: ", after.empty() ? "" : after.front(),
      alive ? "" : "; the program has ended");
}

std::vector<std::string> RowOutcome::Failed(int listeners, bool held, int64_t budget, int cap) const {
  std::vector<std::string> failed;
  if (!late.empty()) failed.push_back(core::Sprintf("%d heartbeats late", late.size()));
  if (!during.empty()) failed.push_back(core::Sprintf("%d probes late while the peer went on", during.size()));
  if (probed && probe_rounds == 0) failed.push_back("no probe asked while the peer went on");
  if (max_threads > 0 && seen.peak_threads >= max_threads)
    failed.push_back(core::Sprintf("%d threads at the peak", seen.peak_threads));
  if (seen.Growth() >= budget) failed.push_back(core::Sprintf("%d MiB more resident", seen.Growth() >> 20));
  if (!after.empty()) failed.push_back(core::Sprintf("%d heartbeats failed after", after.size()));
  if (!alive) failed.push_back("the program has ended");
  // Those the caps let in, and those near a cap holds before it sheds its idle ones.
  if (held && descriptors_held - descriptors_before > listeners * (cap + cap / 10))
    failed.push_back(core::Sprintf("%d descriptors more held", descriptors_held - descriptors_before));
  return failed;
}

RowOutcome Play(const Row& row, const std::vector<Probe>& heartbeats, pid_t pid, const std::function<bool()>& alive) {
  // Room for a loaded machine to end thousands of connections once their limit is up.
  constexpr core::Duration kMargin = 15 * core::Second;
  // How long a flood goes on in rounds while it is probed.
  constexpr core::Duration kFloodProbed = 3 * core::Second;
  RowOutcome o;
  o.max_threads = row.max_threads;
  core::Time start = core::Now();
  o.descriptors_before = Descriptors(pid);
  // Probes from this side (another address than the peer's) while the peer goes on, until the
  // limit has passed.
  std::atomic<bool> peer_done{false};
  std::atomic<int> rounds{0};
  std::jthread prober;
  if (row.probe_from.Nanoseconds() > 0) {
    o.probed = true;
    std::vector<Probe> all = heartbeats;
    all.insert(all.end(), row.probes.begin(), row.probes.end());
    prober = std::jthread([&o, &peer_done, &rounds, all, from = row.probe_from, alive] {
      core::SleepFor(from);
      while (!peer_done.load()) {
        rounds++;
        auto f = ProbeFor(all, core::Duration(), alive, core::Second);
        o.during.insert(o.during.end(), f.begin(), f.end());
        if (o.during.size() > 64) break;
      }
    });
  }
  std::unique_ptr<Held> held;
  if (row.flood) {
    o.seen = row.flood();
    // Rounds of the flood for a few seconds of probes, and at least two whole rounds of them.
    const core::Time end = start.Add(row.probe_from + kFloodProbed);
    while (o.probed && (core::Now().Before(end) || rounds.load() < 3) && core::Now().Before(start.Add(kMargin)))
      o.seen.Add(row.flood());
  }
  if (row.hold) {
    held = row.hold();
    // What the program let in once the peer had opened everything, before any limit ended it.
    core::SleepFor(core::Second);
    o.descriptors_held = Descriptors(pid);
  }
  // The limit runs from the last connection's opening. The margin after it is room to end what
  // the peer holds: once the program has ended every held connection there is nothing left to
  // wait for.
  if (row.hold || row.limit.Nanoseconds() > 0) {
    core::SleepFor(row.limit);
    const core::Time margin_end = core::Now().Add(kMargin);
    auto all_ended = [&] {
      if (!held) return false;
      Seen now = held->Now();
      return now.opened > 0 && now.ended >= now.opened;
    };
    while (core::Now().Before(margin_end) && !all_ended()) core::SleepFor(250 * core::Millisecond);
  }
  peer_done = true;
  if (prober.joinable()) prober.join();
  o.probe_rounds = rounds.load();
  if (held) o.seen = held->Now();
  o.descriptors_held = std::max(o.descriptors_held, Descriptors(pid));
  o.late = ProbeFor(heartbeats, 2 * core::Second, alive, core::Second);
  if (held) {
    Seen peak = held->Now();
    o.seen.peak_rss = std::max(o.seen.peak_rss, peak.peak_rss);
    held.reset();
  }
  o.after = ProbeFor(heartbeats, core::Duration(), alive);
  o.alive = alive();
  o.took = core::Now().Sub(start);
  return o;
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
  core::SleepFor(6 * core::Second);  // the handler threads' linger of 5 s, and a margin
  int n = TasksOf(uid);
  if (n <= 0) return core::Errorf("no tasks of user %d", static_cast<int64_t>(uid));
  return SetTaskLimit(pid, uid, gid, n);
}

core::Error Release(pid_t pid, uid_t uid, gid_t gid) { return SetTaskLimit(pid, uid, gid, -1); }

}  // namespace tctest::edge
