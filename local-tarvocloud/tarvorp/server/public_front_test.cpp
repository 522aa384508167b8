#include "local-tarvocloud/tarvorp/server/public_front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/testing/io_threads.h"
#include "local-tarvocloud/tarvorp/server/testing/tunnel_fixture.h"
#include "platform/core/scope_exit.h"
#include "platform/http/budget.h"
#include "platform/http/parser.h"
#include "platform/net/net.h"
#include "platform/net/tls/tls.h"
#include "platform/ws/ws.h"
#include "testing/edge/edge.h"
#include "testing/netns/netns.h"
#include "testing/tlscert/tlscert.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

using testsupport::Device;
using testsupport::Relay;

// A client on a connection of its own that reads replies one at a time.
struct Raw {
  std::unique_ptr<net::Conn> c;
  std::string buf;
  bool closed = false;
  // Set: a slow reader, that long before each read.
  std::chrono::microseconds pause{0};

  explicit Raw(const std::string& addr) : Raw(net::Dial(addr, 5 * core::Second)) {}
  explicit Raw(core::Result<std::unique_ptr<net::Conn>> d) {
    EXPECT_TRUE(d.ok());
    if (d.ok()) c = std::move(*d);
    if (c) {
      EXPECT_FALSE(c->SetReadTimeout(10 * core::Second));
    }
  }
  void Send(std::string_view s) { EXPECT_FALSE(c->Write(s)); }
  // false at the end of the connection (or a read that timed out: *timed_out).
  bool Fill(bool* timed_out = nullptr) {
    char tmp[16384];
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    auto n = c->Read(tmp, sizeof tmp);
    if (!n.ok() || *n == 0) {
      if (timed_out) *timed_out = !n.ok() && core::errors::Is(n.error(), net::ErrTimeout);
      closed = true;
      return false;
    }
    buf.append(tmp, *n);
    return true;
  }
  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
    bool whole = false;
  };
  Reply Next(bool head = false) {
    Reply r;
    http::detail::ResponseParser p(1 << 20);
    if (head) p.SkipBody();
    for (;;) {
      size_t used = 0;
      std::string why;
      if (!buf.empty()) {
        auto st = p.Put(buf, &used, &why);
        if (st == http::detail::ResponseParser::Status::kError) {
          ADD_FAILURE() << why << " in " << buf;
          return r;
        }
        for (auto piece : p.Body()) r.body.append(piece);
        buf.erase(0, used);
        if (p.HeaderDone() && p.Done()) break;
        if (used > 0) continue;
      }
      if (!Fill()) {
        r.whole = p.HeaderDone() && p.PutEOF();
        if (p.HeaderDone()) {
          r.status = p.Head().status;
          r.header = p.Head().header;
        }
        return r;
      }
    }
    r.status = p.Head().status;
    r.header = p.Head().header;
    r.whole = true;
    return r;
  }
  // Waits for the server to end the connection; false when it did not within the read limit.
  bool EndsWithin(core::Duration d) {
    EXPECT_FALSE(c->SetReadTimeout(d));
    bool timed_out = false;
    while (Fill(&timed_out)) {
    }
    return !timed_out;
  }
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET /tvr1/17_0" + path + " HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + Device(17) + "\r\n" + extra + "\r\n";
}

std::string Post(const std::string& path, const std::string& framing, const std::string& body) {
  return "POST /tvr1/17_0" + path + " HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + Device(17) + "\r\n" + framing +
         "\r\n\r\n" + body;
}

TEST(PublicFront, KeepAliveSequenceOfPlainExchanges) {
  Relay r;
  r.UseLoopFront();
  Raw c(r.FrontAddr());
  std::string big(200000, 'b');
  struct Step {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool head = false;
  } steps[] = {
      {"get", Get("/api/a"), 200, "site /api/a"},
      {"length body", Post("/echo", "Content-Length: 5", "hello"), 200, "echo 5 hello"},
      {"chunked body", Post("/echo", "Transfer-Encoding: chunked", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), 200,
       "echo chunked hello world"},
      {"empty chunked body", Post("/echo", "Transfer-Encoding: chunked", "0\r\n\r\n"), 200, "echo chunked "},
      {"body past the buffers", Post("/echo", "Content-Length: 200000", big), 200, "echo 200000 " + big},
      {"reply past the buffers", Get("/big"), 200, std::string(300000, 'x')},
      {"head", "HEAD /tvr1/17_0/api/h HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + Device(17) + "\r\n\r\n", 200, "", true},
      {"refused on the way", "GET /tvr1/17_0/api/x HTTP/1.1\r\nHost: t\r\n\r\n", 401,
       "User not authorized to have access to this url "},
      {"unknown key", "GET /tvr1/nokey/x HTTP/1.1\r\nHost: t\r\n\r\n", 502, "Proxy with key nokey not found"},
      {"after a refusal", Get("/api/b"), 200, "site /api/b"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    c.Send(s.request);
    auto got = c.Next(s.head);
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(got.status, s.status);
    EXPECT_EQ(got.body.size(), s.body.size());
    EXPECT_TRUE(got.body == s.body) << got.body.substr(0, 200);
    EXPECT_FALSE(got.header.Get("Date").empty());
  }
  // Pipelined: both requests in one write, both replies in order.
  c.Send(Get("/api/p1") + Post("/echo", "Content-Length: 3", "abc"));
  EXPECT_EQ(c.Next().body, "site /api/p1");
  EXPECT_EQ(c.Next().body, "echo 3 abc");
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(r.loop->LoopConns(), 1u);
  EXPECT_EQ(r.loop->HandedOff(), 0u);
  // A client that asks for the close gets it after its reply.
  c.Send(Get("/api/last", "Connection: close\r\n"));
  auto last = c.Next();
  EXPECT_EQ(last.body, "site /api/last");
  EXPECT_EQ(last.header.Get("Connection"), "close");
  EXPECT_TRUE(c.EndsWithin(5 * core::Second));
}

// The loop front answers every spelling of a path as the HTTP server does.
TEST(PublicFront, SameAnswersAsTheBlockingServer) {
  Relay r;
  const char* targets[] = {
      "/tvr1/17_0/_tarvocloud/domainInfo",
      "/tvr1/17_0//_tarvocloud/domainInfo",
      "/tvr1/17_0/./_tarvocloud/domainInfo",
      "/tvr1/17_0/%2e/_tarvocloud/domainInfo",
      "/tvr1/17_0/%5Ftarvocloud/domainInfo",
      "/tvr1/17_0/%5ftarvocloud%2fdomainInfo",
      "/tvr1/17_0/_TARVOCLOUD/domainInfo",
      "/tvr1/17_0/_Tarvocloud/DomainInfo",
      "/tvr1/17_0/a/%2E%2E/_tarvocloud/x",
      "/tvr1/17_0/api/x/",
      "/api/v1/about",
      "/api/v1/about/",
      "/API/v1/about",
      "/debug/download?size=10",
  };
  std::vector<std::tuple<int, std::string, size_t>> blocking;
  for (const char* t : targets) {
    size_t before = r.Seen();
    auto got = r.Do("GET", t, {{"X-Cloud-Auth", Device(17)}});
    blocking.emplace_back(got.status, got.body, r.Seen() - before);
  }
  r.UseLoopFront();
  for (size_t i = 0; i < std::size(targets); i++) {
    SCOPED_TRACE(targets[i]);
    size_t before = r.Seen();
    auto got = r.Do("GET", targets[i], {{"X-Cloud-Auth", Device(17)}});
    EXPECT_EQ(got.status, std::get<0>(blocking[i]));
    // The download's bytes are random; its length is not.
    if (std::string_view(targets[i]).starts_with("/debug/"))
      EXPECT_EQ(got.body.size(), std::get<1>(blocking[i]).size());
    else
      EXPECT_EQ(got.body, std::get<1>(blocking[i]));
    EXPECT_EQ(r.Seen() - before, std::get<2>(blocking[i])) << "reached the installation";
  }
}

// What the loop does not carry goes to the HTTP server, mid-connection too.
TEST(PublicFront, TheRestGoesToTheBlockingServer) {
  Relay r;
  r.UseLoopFront();
  {
    Raw c(r.FrontAddr());
    c.Send(Get("/api/a"));
    EXPECT_EQ(c.Next().body, "site /api/a");
    c.Send("GET /api/v1/about HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.Next().body, "OK!!!");
    // The HTTP server keeps the connection from then on.
    c.Send(Get("/api/b"));
    EXPECT_EQ(c.Next().body, "site /api/b");
    EXPECT_EQ(r.loop->HandedOff(), 1u);
  }
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.0", "GET /tvr1/17_0/api/old HTTP/1.0\r\nX-Cloud-Auth: " + Device(17) + "\r\n\r\n", 200, "site /api/old"},
      {"broken head", "GET /x HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "400 Bad Request"},
      {"no Host", "GET /tvr1/17_0/api/x HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"head too large", "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(r.FrontAddr());
    raw.Send(c.request);
    auto got = raw.Next();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(PublicFront, AHandedOffConnectionCountsOnceWhateverItsState) {
  Relay r;
  r.UseLoopFront();
  Raw c(r.FrontAddr());
  const std::string about = "GET /api/v1/about HTTP/1.1\r\nHost: t\r\n\r\n";
  c.Send(about);
  ASSERT_EQ(c.Next().body, "OK!!!");
  // The HTTP server takes the connection from active to idle and back with every
  // request; the count looks on meanwhile.
  std::atomic<bool> stop{false};
  std::set<size_t> seen;
  std::thread watch([&] {
    while (!stop.load()) seen.insert(r.loop->HandedOff());
  });
  for (int i = 0; i < 400; i++) {
    c.Send(about);
    if (c.Next().body != "OK!!!") {
      ADD_FAILURE() << "reply " << i;
      break;
    }
  }
  stop = true;
  watch.join();
  EXPECT_EQ(seen, std::set<size_t>{1});
}

// The baseline: the count once it has not changed for longer than a pool thread lingers (at
// most 30 s).
int SteadyThreads(pid_t self) {
  int base = tctest::edge::Threads(self);
  for (auto still = std::chrono::steady_clock::now(), end = still + std::chrono::seconds(30);
       std::chrono::steady_clock::now() - still < std::chrono::seconds(7) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (int n = tctest::edge::Threads(self); n != base) {
      base = n;
      still = std::chrono::steady_clock::now();
    }
  }
  return base;
}

// The HTTP server waits for a handed-off connection's next request, and for the rest of a
// head, on the reactor, as for one it accepted itself: a peer that keeps many such connections
// open, or trickles their heads, holds no thread, and a quiet one keeps its idle limit.
TEST(PublicFront, HandedOffConnectionsHoldNoThreadBetweenRequests) {
  Relay r;
  r.UseLoopFront();
  const std::string about = "GET /api/v1/about HTTP/1.1\r\nHost: t\r\n\r\n";
  const pid_t self = getpid();
  auto settle = [&](int most) { return tctest::edge::SettledThreads(self, most); };
  {
    Raw warm(r.FrontAddr());
    warm.Send(about);
    ASSERT_EQ(warm.Next().body, "OK!!!");
  }
  int base = SteadyThreads(self);
  constexpr int kConns = 64;
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < kConns; i++) {
    conns.push_back(std::make_unique<Raw>(r.FrontAddr()));
    conns.back()->Send(about);
  }
  for (auto& c : conns) ASSERT_EQ(c->Next().body, "OK!!!");
  EXPECT_EQ(r.loop->HandedOff(), static_cast<size_t>(kConns));
  // A few threads of slack for the pools' own coming and going.
  EXPECT_LE(settle(base + 4), base + 4);
  // Quiet past the first idle second, then half a head each.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t half = about.size() / 2;
  for (auto& c : conns) c->Send(about.substr(0, half));
  EXPECT_LE(settle(base + 4), base + 4);
  for (auto& c : conns) c->Send(about.substr(half));
  for (auto& c : conns) EXPECT_EQ(c->Next().body, "OK!!!");
  conns.clear();
  for (int i = 0; i < 500 && r.loop->HandedOff() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.loop->HandedOff(), 0u);
}

// A client's socket from a loopback address of the test's choosing ("127.0.0.2"): another
// client as the front sees it, with a share of connections of its own.
class fromConn : public net::Conn {
 public:
  explicit fromConn(int fd) : fd_(fd) {}
  ~fromConn() override { (void)Close(); }
  core::Result<size_t> Read(char* p, size_t n) override {
    for (;;) {
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return core::Errorf("read: %w", net::ErrTimeout);
      return core::errors::New(net::ErrnoText(errno));
    }
  }
  core::Error Write(std::string_view p) override {
    while (!p.empty()) {
      ssize_t k = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return core::errors::New(net::ErrnoText(errno));
      p.remove_prefix(static_cast<size_t>(k));
    }
    return nullptr;
  }
  core::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return nullptr;
  }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  core::Error SetReadTimeout(core::Duration d) override {
    int64_t us = d.Nanoseconds() / 1000;
    if (d.Nanoseconds() > 0 && us == 0) us = 1;
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return nullptr;
  }

 private:
  int fd_;
};

// With rcvbuf set, the kernel takes little more of a reply the client does not read.
core::Result<std::unique_ptr<net::Conn>> DialFrom(const std::string& addr, const std::string& from, int rcvbuf = 0) {
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::errors::New(net::ErrnoText(errno));
  auto c = std::make_unique<fromConn>(fd);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  ::inet_pton(AF_INET, hp->first.c_str(), &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
    return core::Errorf("dial %s from %s: %s", addr, from, net::ErrnoText(errno));
  return std::unique_ptr<net::Conn>(std::move(c));
}

// TLS as a client trusting cert alone, over c.
core::Result<std::unique_ptr<net::Conn>> TLSOver(core::Result<std::unique_ptr<net::Conn>> c,
                                                 const tctest::tlscert::Certificate& cert) {
  if (!c.ok()) return c;
  return net::tls::Client(std::move(*c), {.server_name = "localhost", .root_pem = cert.PEM()});
}

std::unique_ptr<tctest::tlscert::Certificate> UseTLSFront(Relay& r) {
  auto made = tctest::tlscert::Certificate::Make({.alt_names = "DNS:localhost,IP:127.0.0.1"});
  EXPECT_TRUE(made.ok()) << made.error().Message();
  if (!made.ok()) return nullptr;
  auto l = lib::mux::ListenTLS("127.0.0.1:0", (*made)->CertFile(), (*made)->KeyFile());
  EXPECT_TRUE(l.ok()) << l.error().Message();
  if (!l.ok()) return nullptr;
  r.UseLoopFrontOn(std::move(*l));
  return std::move(*made);
}

// Hundreds of handed-off connections, plain or under TLS, idle after a request each (HTTP/1.1,
// or HTTP/1.0 kept alive), then some halfway through their next head: the HTTP server waits
// for all of them on the reactor, so the process's threads stay where they were, a new client is
// answered meanwhile, and every connection is served on.
void HandedOffConnectionsStayOffThreads(bool tls) {
  Relay r;
  std::unique_ptr<tctest::tlscert::Certificate> cert;
  if (tls) {
    cert = UseTLSFront(r);
    ASSERT_TRUE(cert);
  } else {
    r.UseLoopFront();
  }
  auto dial = [&](const std::string& from) {
    return tls ? TLSOver(DialFrom(r.FrontAddr(), from), *cert) : DialFrom(r.FrontAddr(), from);
  };
  const std::string about = "GET /api/v1/about HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string about10 = "GET /api/v1/about HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\n\r\n";
  const pid_t self = getpid();
  auto settle = [&](int most) { return tctest::edge::SettledThreads(self, most); };
  {
    Raw warm(dial("127.0.0.1"));
    warm.Send(about);
    ASSERT_EQ(warm.Next().body, "OK!!!");
  }
  int base = SteadyThreads(self);
  // Four client addresses, each well within its share of the listener's connections.
  constexpr int kConns = 400;
  const std::vector<std::string> froms = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < kConns; i++) {
    conns.push_back(std::make_unique<Raw>(dial(froms[i % froms.size()])));
    ASSERT_TRUE(conns.back()->c) << i;
    conns.back()->Send(i % 2 ? about10 : about);
  }
  for (auto& c : conns) ASSERT_EQ(c->Next().body, "OK!!!");
  // Each one waits for its next request for as long as the idle limit lets it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(r.loop->HandedOff(), static_cast<size_t>(kConns))
      << "threads " << tctest::edge::Threads(self) << ", " << base << " before";
  // A few threads of slack for the pools' own coming and going.
  const int slack = 8;
  int idle = settle(base + slack);
  testing::Test::RecordProperty("threads_before", base);
  testing::Test::RecordProperty("threads_idle", idle);
  testing::Test::RecordProperty("thread_names_idle", tctest::edge::ThreadNames(self));
  EXPECT_LE(idle, base + slack) << "threads with " << kConns << " idle handed-off connections, " << base
                                << " before: " << tctest::edge::ThreadNames(self);
  {
    Raw probe(dial("127.0.0.1"));
    probe.Send(about10);
    EXPECT_EQ(probe.Next().body, "OK!!!");
  }
  const size_t half = about.size() / 2;
  for (size_t i = 0; i < conns.size(); i += 3) conns[i]->Send(about.substr(0, half));
  int halves = settle(base + slack);
  testing::Test::RecordProperty("threads_half_heads", halves);
  EXPECT_LE(halves, base + slack) << "threads with a third of the connections halfway through a head, " << base
                                  << " before";
  {
    Raw probe(dial("127.0.0.1"));
    probe.Send(about);
    EXPECT_EQ(probe.Next().body, "OK!!!");
  }
  for (size_t i = 0; i < conns.size(); i++) conns[i]->Send(i % 3 ? about : about.substr(half));
  for (auto& c : conns) EXPECT_EQ(c->Next().body, "OK!!!");
  conns.clear();
  for (int i = 0; i < 500 && r.loop->HandedOff() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.loop->HandedOff(), 0u);
}

TEST(PublicFront, HundredsOfHandedOffConnectionsHoldNoThread) { HandedOffConnectionsStayOffThreads(false); }

TEST(PublicFront, HundredsOfHandedOffTLSConnectionsHoldNoThread) { HandedOffConnectionsStayOffThreads(true); }

// Replies of the HTTP server over a handed-off TLS connection whose client takes them
// slowly, the connection kept alive or ended after each: what the TLS session sealed but the
// socket had no room for yet goes out before the connection ends, and the next reply comes after
// it, whole.
TEST(PublicFront, HandedOffTLSRepliesToASlowClientArriveWhole) {
  Relay r;
  auto cert = UseTLSFront(r);
  ASSERT_TRUE(cert);
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept alive" : "closed after each");
    auto dial = [&] {
      auto c = std::make_unique<Raw>(TLSOver(DialFrom(r.FrontAddr(), "127.0.0.1", 4096), *cert));
      c->pause = std::chrono::microseconds(500);
      return c;
    };
    auto c = dial();
    for (size_t size : {size_t{16385}, size_t{300001}, size_t{3} << 20, size_t{1}}) {
      SCOPED_TRACE(size);
      c->Send("GET /tvr1/17_0/pattern/" + std::to_string(size) + "/length HTTP/1.0\r\nHost: t\r\nX-Cloud-Auth: " +
              Device(17) + "\r\n" + (keep ? "Connection: keep-alive\r\n" : "") + "\r\n");
      // Nothing taken for a while: the server's writes to the client back up.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto got = c->Next();
      ASSERT_TRUE(got.whole) << got.status << " " << got.body.size();
      EXPECT_EQ(got.status, 200);
      ASSERT_EQ(got.body.size(), size);
      size_t bad = size;
      for (size_t i = 0; i < size && bad == size; i++)
        if (got.body[i] != Relay::PatternByte(i)) bad = i;
      EXPECT_EQ(bad, size) << "first wrong byte";
      if (!keep) {
        EXPECT_TRUE(c->EndsWithin(5 * core::Second));
        c = dial();
      }
    }
  }
}

TEST(PublicFront, TimeLimitsOfSlowAndIdleClients) {
  Relay r;
  PublicFrontOptions o;
  o.server.read_header_timeout = 300 * core::Millisecond;
  o.server.idle_timeout = 300 * core::Millisecond;
  o.server.body_read_timeout = 300 * core::Millisecond;
  r.UseLoopFront(o);
  {
    SCOPED_TRACE("a head that never ends");
    Raw c(r.FrontAddr());
    c.Send("GET /tvr1/17_0/api/x HTTP/1.1\r\nHo");
    EXPECT_TRUE(c.EndsWithin(5 * core::Second));
    EXPECT_EQ(c.buf, "");
  }
  {
    SCOPED_TRACE("a head trickled a byte at a time gains nothing");
    Raw c(r.FrontAddr());
    std::string req = Get("/api/x");
    core::Time start = core::Now();
    bool cut = false;
    for (char ch : req) {
      if (c.c->Write(std::string_view(&ch, 1))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (core::Now().Sub(start) > 3 * core::Second) break;
    }
    EXPECT_TRUE(cut || c.EndsWithin(5 * core::Second));
    EXPECT_EQ(c.buf.find("site"), std::string::npos);
  }
  {
    SCOPED_TRACE("an idle kept-alive connection");
    Raw c(r.FrontAddr());
    c.Send(Get("/api/x"));
    EXPECT_EQ(c.Next().body, "site /api/x");
    EXPECT_TRUE(c.EndsWithin(5 * core::Second));
  }
  {
    SCOPED_TRACE("a body that stops coming");
    Raw c(r.FrontAddr());
    c.Send(Post("/echo", "Content-Length: 10", "abc"));
    auto got = c.Next();
    EXPECT_EQ(got.status, 502);
    EXPECT_TRUE(c.EndsWithin(5 * core::Second));
  }
  {
    SCOPED_TRACE("a chunked body that breaks");
    Raw c(r.FrontAddr());
    c.Send(Post("/echo", "Transfer-Encoding: chunked", "zz\r\nabc\r\n"));
    auto got = c.Next();
    EXPECT_EQ(got.status, 400);
    EXPECT_TRUE(c.EndsWithin(5 * core::Second));
  }
  // None of it cost the port.
  Raw c(r.FrontAddr());
  c.Send(Get("/api/y"));
  EXPECT_EQ(c.Next().body, "site /api/y");
}

// Loop-served requests keep the request log line, the HTTP metrics and the in-flight gauge.
TEST(PublicFront, RequestLogAndMetrics) {
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options lo;
  lo.level = logging::Level::kDebug;
  lo.outputs.push_back({sink, logging::NewJSONFormatter()});
  Relay r;
  r.UseLoopFront({}, logging::Logger(lo));
  Raw c(r.FrontAddr());
  c.Send(Get("/api/x", "X-Request-Id: rid-1\r\n"));
  EXPECT_EQ(c.Next().body, "site /api/x");
  EXPECT_EQ(r.Last().header.Get("X-Request-Id"), "rid-1");
  c.Send("GET /tvr1/17_0/api/y HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Next().status, 401);
  std::string served, refused;
  for (int i = 0; i < 200 && refused.empty(); i++) {
    for (auto& l : sink->Lines()) {
      if (l.find("Request served") == std::string::npos) continue;
      if (l.find("rid-1") != std::string::npos) served = l;
      if (l.find("/api/y") != std::string::npos) refused = l;
    }
    if (refused.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(served.find(R"("status":200)"), std::string::npos) << served;
  EXPECT_NE(served.find(R"("bytes":11)"), std::string::npos) << served;
  EXPECT_NE(served.find(R"("path":"/tvr1/17_0/api/x")"), std::string::npos) << served;
  EXPECT_NE(refused.find(R"("status":401)"), std::string::npos) << refused;
  auto t = r.registry->Expose();
  EXPECT_NE(t.find("http_requests_total{status=\"200\"} 1"), std::string::npos) << t;
  EXPECT_NE(t.find("http_requests_total{status=\"401\"} 1"), std::string::npos) << t;
  EXPECT_NE(t.find("public_requests_inflight 0"), std::string::npos) << t;
}

// A kept stream the agent has let go costs a request without a body nothing: it goes again
// on a new stream.
// Replies of every size around the agent's read pieces, up to many of them, come whole
// and in order to a client that is slow to take them; the stream then serves the next.
TEST(PublicFront, RepliesOfAnySizeToASlowClient) {
  Relay r;
  r.UseLoopFront();
  Raw c(r.FrontAddr());
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 65536, 300001, 6u << 20};
  for (const char* framing : {"length", "chunked"}) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(framing) + " " + std::to_string(size));
      c.Send(Get("/pattern/" + std::to_string(size) + "/" + framing));
      // Nothing taken for a while: the front's writes to the client back up.
      if (size > 1 << 20) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto got = c.Next();
      ASSERT_TRUE(got.whole) << got.status << " " << got.body.size() << " " << got.header.Get("Content-Length");
      EXPECT_EQ(got.status, 200);
      ASSERT_EQ(got.body.size(), size);
      size_t bad = size;
      for (size_t i = 0; i < size && bad == size; i++)
        if (got.body[i] != Relay::PatternByte(i)) bad = i;
      EXPECT_EQ(bad, size) << "first wrong byte";
      c.Send(Get("/api/after"));
      EXPECT_EQ(c.Next().body, "site /api/after");
    }
  }
  // Two long replies asked for at once keep apart.
  c.Send(Get("/pattern/1000000/chunked") + Get("/pattern/999999/length"));
  for (size_t size : {1000000u, 999999u}) {
    auto got = c.Next();
    ASSERT_EQ(got.body.size(), size);
    for (size_t i = 0; i < size; i += 4093) ASSERT_EQ(got.body[i], Relay::PatternByte(i)) << i;
  }
  EXPECT_EQ(r.loop->HandedOff(), 0u);
}

// What the front reads from the agent ahead of a client that takes nothing is held of the
// process's budget for bodies while it waits, and given back once the reply is done. Without
// room in the budget its reads stay small and none goes ahead of a client write, and the
// reply still arrives whole. What the stream itself holds counts too: without room it is
// granted its first window only, which the wire gives it whatever the budget says.
TEST(PublicFront, AReplyReadAheadOfASlowClientIsHeldOfTheBodyBudget) {
  auto& budget = http::BodyBudget::Process();
  const int64_t limit = budget.Limit();
  // A case that fails returns early: the tests after this one must not inherit its limit.
  core::ScopeExit restore([&] { budget.SetLimit(limit); });
  struct Case {
    const char* name;
    int64_t room;  // what the budget has left for the front; 0: no limit of the test's
  } cases[] = {{"room enough", 0}, {"20 KiB of room", 20 << 10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A relay of its own: a stream kept from the case before keeps the window it was granted.
    Relay r;
    r.UseLoopFront();
    const int64_t before = budget.Held();
    if (tc.room) budget.SetLimit(before + tc.room);
    Raw c(r.FrontAddr());
    constexpr size_t kSize = 24u << 20;
    c.Send(Get("/pattern/" + std::to_string(kSize) + "/length"));
    // Nothing taken for a while: the front's writes to the client back up.
    int64_t peak = 0;
    for (int i = 0; i < 40; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      peak = std::max(peak, budget.Held() - before);
    }
    if (tc.room)
      EXPECT_LE(peak, tc.room + 2 * int64_t{lib::mux::kInitialStreamWindow});
    else
      EXPECT_GE(peak, int64_t{32} << 10) << "the front's read buffers are not counted";
    auto got = c.Next();
    ASSERT_TRUE(got.whole);
    ASSERT_EQ(got.body.size(), kSize);
    for (size_t i = 0; i < kSize; i += 4093) ASSERT_EQ(got.body[i], Relay::PatternByte(i)) << i;
    budget.SetLimit(limit);
    for (int i = 0; i < 200 && budget.Held() != before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(budget.Held(), before);
  }
}

// The agent's reply comes in pieces cut anywhere, in its head, its chunk lines and its
// body: the client gets it whole, framed as the relay frames it.
TEST(PublicFront, RepliesInPiecesCutAnywhere) {
  Relay r;
  r.UseLoopFront();
  for (const char* framing : {"length", "chunked"}) {
    for (int seed = 1; seed <= 4; seed++) {
      SCOPED_TRACE(std::string(framing) + " " + std::to_string(seed));
      Raw c(r.FrontAddr());
      c.Send(Get("/pieces/" + std::to_string(seed) + "/" + framing));
      auto got = c.Next();
      ASSERT_TRUE(got.whole);
      EXPECT_EQ(got.status, 200);
      ASSERT_EQ(got.body.size(), 40000u);
      size_t bad = got.body.size();
      for (size_t i = 0; i < got.body.size() && bad == got.body.size(); i++)
        if (got.body[i] != Relay::PatternByte(i)) bad = i;
      EXPECT_EQ(bad, got.body.size()) << "first wrong byte";
    }
  }
  EXPECT_EQ(r.loop->HandedOff(), 0u);
}

TEST(PublicFront, AKeptStreamThatIsGoneIsRetried) {
  Relay r;
  r.UseLoopFront();
  Raw c(r.FrontAddr());
  c.Send(Get("/api/a"));
  EXPECT_EQ(c.Next().body, "site /api/a");
  auto conn = r.svc->GetConn("17_0");
  ASSERT_TRUE(conn);
  auto kept = conn->proxyTr->TakeIdle();
  ASSERT_TRUE(kept) << "the stream was not kept";
  EXPECT_FALSE(kept->Close());
  conn->proxyTr->PutIdle(std::move(kept));
  c.Send(Get("/api/b"));
  auto got = c.Next();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "site /api/b");
}

// A reply followed by bytes its framing does not cover, on a stream the agent keeps open: the
// client gets the reply as framed, and the next request is not answered with those bytes.
TEST(PublicFront, BytesPastAReplysFramingAnswerNoLaterRequest) {
  Relay r;
  r.UseLoopFront();
  for (const char* when : {"now", "late"}) {
    SCOPED_TRACE(when);
    Raw c(r.FrontAddr());
    c.Send(Get(std::string("/overrun/") + when));
    auto got = c.Next();
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "first");
    // The late bytes are on their way to the kept stream meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.Send(Get("/api/next"));
    got = c.Next();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "site /api/next");
  }
  r.ReleaseStalls();
}

// The agent lets a kept stream go after its idle limit. A request with a body cannot be sent
// again once it went out, so it must not go out on that stream: it is answered by the site.
TEST(PublicFront, APostAfterTheAgentLetItsKeptStreamGoIsAnswered) {
  Relay r(false, 5 * core::Minute, logging::Logger(), 200 * core::Millisecond);
  r.UseLoopFront();
  Raw c(r.FrontAddr());
  const std::string body(512, 'p');
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    c.Send(Post("/echo", "Content-Length: 512", body));
    auto got = c.Next();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "echo 512 " + body);
    // Past the agent's limit: the stream kept from this exchange has been ended by it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
}

// A small request with its body takes a kept stream as one without a body does: the agent
// is not asked to take a stream per request.
TEST(PublicFront, PostsWithABodyReuseAKeptStream) {
  Relay r;
  r.UseLoopFront();
  Raw c(r.FrontAddr());
  const std::string body(512, 'q');
  c.Send(Post("/echo", "Content-Length: 512", body));
  ASSERT_EQ(c.Next().status, 200);
  const int before = r.agents.back()->streams_accepted.load();
  constexpr int kPosts = 200;
  for (int i = 0; i < kPosts; i++) {
    c.Send(Post("/echo", "Content-Length: 512", body));
    auto got = c.Next();
    ASSERT_EQ(got.status, 200) << i;
    ASSERT_EQ(got.body, "echo 512 " + body) << i;
  }
  // A body that came apart from its head in the odd read opens a stream; no more than that.
  EXPECT_LT(r.agents.back()->streams_accepted.load() - before, kPosts / 20);
}

// Bodies larger than a read, chunked, or sent apart from their head take a kept stream too,
// and the stream goes back for the next request once the exchange is over.
TEST(PublicFront, BodiesOfAnySizeAndFramingReuseAKeptStream) {
  Relay r;
  r.UseLoopFront();
  Raw c(r.FrontAddr());
  c.Send(Get("/api/warm"));
  ASSERT_EQ(c.Next().status, 200);
  std::string big(64 << 10, 'b');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  const std::string head = Post("/echo", "Content-Length: 700", "");
  const std::string late(700, 'l');
  struct Kind {
    const char* name;
    std::function<void()> send;
    std::string want;
  };
  std::vector<Kind> kinds = {
      {"64 KiB", [&] { c.Send(Post("/echo", "Content-Length: 65536", big)); }, "echo 65536 " + big},
      {"chunked",
       [&] { c.Send(Post("/echo", "Transfer-Encoding: chunked", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")); },
       "echo chunked hello world"},
      {"chunked in pieces",
       [&] {
         c.Send(Post("/echo", "Transfer-Encoding: chunked", "3\r\nabc\r\n"));
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         c.Send("0\r\n\r\n");
       },
       "echo chunked abc"},
      {"body after its head",
       [&] {
         c.Send(head);
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         c.Send(late);
       },
       "echo 700 " + late},
  };
  constexpr int kRounds = 10;
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const int before = r.agents.back()->streams_accepted.load();
    for (int i = 0; i < kRounds; i++) {
      k.send();
      auto got = c.Next();
      ASSERT_EQ(got.status, 200) << i;
      ASSERT_EQ(got.body, k.want) << i;
    }
    EXPECT_EQ(r.agents.back()->streams_accepted.load() - before, 0);
  }
  // A GET after them all still finds the kept stream in order.
  c.Send(Get("/api/last"));
  EXPECT_EQ(c.Next().body, "site /api/last");
}

// A kept stream that has waited its time is closed then, with no request to find it.
TEST(PublicFront, AnExpiredKeptStreamIsClosedWithoutARequest) {
  Relay r(false, 5 * core::Minute, logging::Logger(), {}, 300 * core::Millisecond);
  r.UseLoopFront();
  auto conn = r.svc->GetConn("17_0");
  ASSERT_TRUE(conn);
  const int idle = conn->session->NumStreams();
  Raw c(r.FrontAddr());
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    c.Send(Get("/api/a"));
    ASSERT_EQ(c.Next().body, "site /api/a");
    EXPECT_EQ(conn->session->NumStreams(), idle + 1) << "the stream was not kept";
    // Closed by this end, then by the agent, and forgotten: well within a few limits.
    for (int i = 0; i < 300 && conn->session->NumStreams() > idle; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(conn->session->NumStreams(), idle);
  }
}

// A client that takes nothing of a reply is let go once a write has waited the write limit;
// one that reads slowly but steadily gets its whole reply under the same limit.
TEST(PublicFront, AClientThatTakesNothingIsLetGoAndASlowOneIsNot) {
  TC_OUTSIDE_PEER(peer);
  Relay r;
  PublicFrontOptions o;
  o.server.write_timeout = core::Second;
  r.UseLoopFront(o, logging::Logger(), "0.0.0.0:0");
  const std::string addr = peer.HostEnd(r.loop_addr);
  {
    SCOPED_TRACE("takes nothing");
    auto held =
        tctest::edge::Held::Open({{.address = r.loop_addr, .from = &peer}}, 1,
                                 {tctest::edge::SlowReader(Get("/pattern/20000000/length"), 1)}, core::Duration());
    ASSERT_EQ(held->size(), 1u);
    for (int i = 0; i < 1000 && held->Now().ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held->Now().ended, 1) << held->Now().String();
  }
  {
    SCOPED_TRACE("slow but steady");
    Raw c(peer.Dial(addr));
    ASSERT_TRUE(c.c);
    c.Send(Get("/pattern/1500000/length"));
    std::string got;
    char buf[16 << 10];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() - got.find("\r\n\r\n") - 4 < 1500000) {
      auto n = c.c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.size(), 1500000u);
    for (size_t i = 0; i < body.size(); i += 4093) ASSERT_EQ(body[i], Relay::PatternByte(i)) << i;
  }
}

// The most a TCP socket's send buffer grows to (the kernel's tcp_wmem, its last field).
int64_t SendBufferMost() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  int64_t least = 0, initial = 0, most = 0;
  if (f >> least >> initial >> most) return most;
  return int64_t{4} << 20;
}

// A chunk-size line or a trailer that never ends holds the front to a bound: a client's is
// answered 400, an agent's reply is cut off and its stream let go.
TEST(PublicFront, EndlessFramingIsBounded) {
  TC_OUTSIDE_PEER(peer);
  Relay r;
  r.UseLoopFront({}, logging::Logger(), "0.0.0.0:0");
  const std::string head = "POST /tvr1/17_0/echo HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + Device(17);
  for (auto& [name, endless] : std::vector<std::pair<std::string, tctest::edge::Endless>>{
           {"chunk-size line", tctest::edge::EndlessChunkSizeLine(head)},
           {"trailer", tctest::edge::EndlessTrailer(head)}}) {
    SCOPED_TRACE(name);
    auto seen =
        tctest::edge::Flood({.address = r.loop_addr, .pid = getpid(), .from = &peer}, endless, 1, int64_t{64} << 20);
    EXPECT_EQ(seen.status(), 400) << seen.String();
    // What the client wrote counts what its own kernel held unsent when the close came, up to
    // its send buffer's largest size: on a loaded machine the reply and the close come later,
    // and that buffer has grown full.
    EXPECT_LT(seen.sent, (int64_t{8} << 20) + SendBufferMost()) << seen.String();
    EXPECT_LT(seen.Growth(), int64_t{32} << 20) << seen.String();
  }
  {
    SCOPED_TRACE("the agent's chunk-size line");
    Raw c(peer.Dial(peer.HostEnd(r.loop_addr)));
    ASSERT_TRUE(c.c);
    c.Send(Get("/endless/chunk-line"));
    EXPECT_TRUE(c.EndsWithin(10 * core::Second));
    for (int i = 0; i < 1000 && !r.endless_done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(r.endless_done);
    // The stream's window and the buffers on the way, no more.
    EXPECT_LT(r.endless_written.load(), size_t{40} << 20);
  }
  Raw c(r.FrontAddr());
  c.Send(Get("/api/after"));
  EXPECT_EQ(c.Next().body, "site /api/after");
}

// Sessions taken over by the HTTP server hold their places under the port's cap until
// they end, however the front handed them on; at the cap, connections idle between two
// requests are closed first, whether the loop or the HTTP server keeps them.
TEST(PublicFront, EveryConnectionCountsAgainstTheCapUntilItEnds) {
  TC_OUTSIDE_PEER(peer);
  constexpr int kCap = 20;
  auto next_served_within = [&](const std::string& addr, core::Duration d) {
    Raw c(peer.Dial(addr));
    if (!c.c) return false;
    c.Send(Get("/api/next"));
    (void)c.c->SetReadTimeout(d);
    return c.Next().body == "site /api/next";
  };
  {
    SCOPED_TRACE("websockets");
    Relay r;
    PublicFrontOptions o;
    o.server.max_conns = kCap;
    r.UseLoopFront(o, logging::Logger(), "0.0.0.0:0");
    const std::string addr = peer.HostEnd(r.loop_addr);
    http::Header h;
    h.Set("X-Cloud-Auth", Device(17));
    std::vector<std::unique_ptr<ws::Conn>> sockets;
    for (int i = 0; i < kCap; i++) {
      auto w = ws::DialWith(peer.Dial(), "ws://" + addr + "/tvr1/17_0/live", h);
      ASSERT_TRUE(w.ok()) << i << ": " << w.error().Message();
      sockets.push_back(std::move(*w));
    }
    for (auto& w : sockets) {
      ASSERT_FALSE(w->WriteMessage(ws::MessageType::kText, "m"));
      ASSERT_TRUE(w->ReadMessage().ok());
    }
    // The next connection waits while every place is held by a live session.
    Raw waiting(peer.Dial(addr));
    ASSERT_TRUE(waiting.c);
    waiting.Send(Get("/api/next"));
    (void)waiting.c->SetReadTimeout(core::Second);
    EXPECT_EQ(waiting.Next().status, 0) << "served past the cap";
    // A session that ends gives its place to it.
    (void)sockets.front()->Close();
    (void)waiting.c->SetReadTimeout(10 * core::Second);
    EXPECT_EQ(waiting.Next().body, "site /api/next");
  }
  struct Case {
    const char* name;
    std::string request;  // answered, then the connection idles
  } cases[] = {
      {"idle on the loop", Get("/api/idle")},
      {"idle in the HTTP server", "GET /api/v1/about HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r;
    PublicFrontOptions o;
    o.server.max_conns = kCap;
    r.UseLoopFront(o, logging::Logger(), "0.0.0.0:0");
    const std::string addr = peer.HostEnd(r.loop_addr);
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < kCap; i++) {
      idle.push_back(std::make_unique<Raw>(peer.Dial(addr)));
      ASSERT_TRUE(idle.back()->c);
      idle.back()->Send(c.request);
      ASSERT_EQ(idle.back()->Next().status, 200) << i;
    }
    EXPECT_TRUE(next_served_within(addr, 3 * core::Second)) << "no idle connection made room";
  }
}

// One client address holds at most its share of the port's connections: past it the next is
// answered 503 and closed, while another client is served and a place given back is taken.
TEST(PublicFront, AClientPastItsShareOfConnectionsIsRefused) {
  TC_OUTSIDE_PEER(peer);
  constexpr int kShare = 4;
  Relay r;
  PublicFrontOptions o;
  o.server.max_conns_per_client = kShare;
  r.UseLoopFront(o, logging::Logger(), "0.0.0.0:0");
  const std::string addr = peer.HostEnd(r.loop_addr);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < kShare; i++) {
    held.push_back(std::make_unique<Raw>(peer.Dial(addr)));
    ASSERT_TRUE(held.back()->c);
    held.back()->Send(Get("/api/idle"));
    ASSERT_EQ(held.back()->Next().status, 200) << i;
  }
  Raw past(peer.Dial(addr));
  ASSERT_TRUE(past.c);
  auto refused = past.Next();
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(past.EndsWithin(5 * core::Second));
  // Another client (this host, from loopback) is served meanwhile.
  Raw other(r.loop_addr);
  other.Send(Get("/api/other"));
  EXPECT_EQ(other.Next().body, "site /api/other");
  // A place given back is the client's again.
  held.front().reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    Raw again(peer.Dial(addr));
    if (!again.c) break;
    again.Send(Get("/api/again"));
    served = again.Next().body == "site /api/again";
    if (!served) core::SleepFor(100 * core::Millisecond);
  }
  EXPECT_TRUE(served);
}

// An agent that answers pings but acknowledges no stream holds its own backlog and no
// more: requests to it past a backlog of waiting ones are answered 503 at once, and another
// installation's requests (with a body, with a user's token not yet known) answer within a
// second meanwhile.
TEST(PublicFront, AnAgentThatAcknowledgesNoStreamStallsNoOtherInstallation) {
  TC_OUTSIDE_PEER(peer);
  Relay r;
  r.AddAgent();  // "17_5", well behaved
  PublicFrontOptions o;
  o.server.max_conns_per_client = 0;  // the flood and the probes share one address here
  r.UseLoopFront(o, logging::Logger(), "0.0.0.0:0");
  const std::string addr = peer.HostEnd(r.loop_addr);
  r.agents[0]->StopAccepting();
  // Its backlog of unacknowledged streams, a backlog of opens waiting for one, and more.
  constexpr int kFlood = 2 * 256 + 200;
  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < kFlood; i++) {
    flood.push_back(std::make_unique<Raw>(peer.Dial(addr)));
    ASSERT_TRUE(flood.back()->c);
    flood.back()->Send(Get("/api/flood"));
  }
  auto flooded = std::chrono::steady_clock::now();
  auto probe = [&](const std::string& request, const std::string& want) {
    Raw c(peer.Dial(addr));
    if (!c.c) return std::string("no connection");
    auto start = core::Now();
    c.Send(request);
    (void)c.c->SetReadTimeout(core::Second);
    auto got = c.Next();
    auto took = core::Now().Sub(start);
    if (got.status != 200 || got.body != want) return core::Sprintf("%d %q after %v", got.status, got.body, took);
    if (took > core::Second) return core::Sprintf("took %v", took);
    return std::string();
  };
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe("POST /tvr1/17_5/echo HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + Device(17) +
                        "\r\nContent-Length: 2\r\n\r\nhi",
                    "echo 2 hi"),
              "");
    EXPECT_EQ(
        probe("GET /tvr1/17_5/api/u HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + testsupport::Access(1000 + i) + "\r\n\r\n",
              "site /api/u"),
        "");
  }
  // Those past the backlogs were refused at once, those that waited for a stream in vain
  // are refused once the wait's limit passed; the rest wait for the agent's reply.
  std::this_thread::sleep_until(flooded + std::chrono::seconds(12));
  std::map<int, int> statuses;
  for (auto& c : flood) {
    (void)c->c->SetReadTimeout(10 * core::Millisecond);
    statuses[c->Next().status]++;
  }
  EXPECT_GE(statuses[503], kFlood - 2 * 256 - 20) << ::testing::PrintToString(statuses);
  EXPECT_GE(statuses[502], 256 - 20) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[503] + statuses[502] + statuses[0], kFlood) << ::testing::PrintToString(statuses);
}

TEST(PublicFront, CloseEndsEveryConnection) {
  Relay r;
  r.UseLoopFront();
  Raw idle(r.FrontAddr());
  idle.Send(Get("/api/x"));
  EXPECT_EQ(idle.Next().body, "site /api/x");
  Raw stalled(r.FrontAddr());
  stalled.Send(Get("/stall"));
  r.loop->Close();
  EXPECT_TRUE(idle.EndsWithin(5 * core::Second));
  EXPECT_TRUE(stalled.EndsWithin(5 * core::Second));
  // Each lets go of the front just after its socket closes.
  for (int i = 0; i < 500 && r.loop->LoopConns() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.loop->LoopConns(), 0u);
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
