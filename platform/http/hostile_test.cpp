// The server and the client against peers that try to make them hold memory or threads:
// endless chunk-size lines and trailers, readers that never read.
#include <alloca.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/mutex.h"
#include "platform/core/scope_exit.h"
#include "platform/http/budget.h"
#include "platform/http/testutil_test.h"
#include "platform/net/reactor.h"
#include "platform/net/tls/tls.h"
#include "testing/edge/edge.h"
#include "testing/tlscert/tlscert.h"

namespace {

struct Flooded {
  std::string reply;  // what the server answered before it closed
  int64_t sent = 0;   // bytes of the flood that went out
  bool cut = false;   // the server ended the connection while the flood went on
};

// Sends head, then filler without end (at most limit bytes) while reading whatever comes
// back, until the server ends the connection.
Flooded Flood(const std::string& addr, const std::string& head, std::string_view filler, int64_t limit) {
  Flooded f;
  auto c = net::Dial(addr, core::Second);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return f;
  std::shared_ptr<net::Conn> conn(std::move(*c));
  EXPECT_FALSE(conn->SetWriteTimeout(20 * core::Second));
  EXPECT_FALSE(conn->SetReadTimeout(60 * core::Second));
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      f.reply.append(buf, *n);
    }
  });
  std::string piece;
  while (piece.size() < (64 << 10)) piece += filler;
  if (!conn->Write(head)) {
    while (f.sent < limit) {
      if (conn->Write(piece)) {
        f.cut = true;
        break;
      }
      f.sent += static_cast<int64_t>(piece.size());
    }
  }
  (void)conn->CloseWrite();
  reader.join();
  return f;
}

}  // namespace

// A chunked body whose framing never ends is refused once it passes its bound, whether the
// handler reads the body or leaves it to the server's drain; the server holds at most the
// bound of it, not everything the peer sends.
TEST(HostilePeers, EndlessChunkFramingIsRefused) {
  struct Case {
    const char* name;
    std::string body_start;
    std::string filler;
  };
  const Case cases[] = {
      {"chunk size", "1", "0"},
      {"chunk extension", "1;", "e"},
      {"one trailer line", "3\r\nabc\r\n0\r\nX-Trailer: ", "v"},
      {"trailer lines", "3\r\nabc\r\n0\r\n", "X-Trailer: vvvvvvvv\r\n"},
  };
  for (bool reads : {true, false}) {
    http::ServerOptions o;
    o.max_header_bytes = 64 << 10;
    o.linger_bytes = 1 << 20;  // what a drain may drop after a refusal
    httptest::Server s(http::MakeHandler([reads](http::ResponseWriter& w, http::Request& r) {
                         if (reads) {
                           auto b = io::ReadAll(*r.body);
                           w.WriteHeader(b.ok() ? 200 : 500);
                           (void)w.Write(b.ok() ? "read" : b.error().Message());
                           return;
                         }
                         (void)w.Write("ignored");
                       }),
                       o);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reads ? ", body read" : ", body left to the server"));
      Flooded f = Flood(s.Addr(), "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body_start,
                        c.filler, int64_t{256} << 20);
      EXPECT_TRUE(f.cut) << "256 MiB of one line went in";
      EXPECT_LT(f.sent, int64_t{32} << 20);
      if (reads) {
        EXPECT_EQ(f.reply.substr(0, 13), "HTTP/1.1 400 ") << f.reply;
      } else {
        EXPECT_EQ(f.reply.substr(0, 13), "HTTP/1.1 200 ") << f.reply;
      }
      // The connection's thread ends just after its close.
      for (int i = 0; i < 500 && s.server().CountConns(http::ConnState::kActive) > 0; i++)
        core::SleepFor(10 * core::Millisecond);
      EXPECT_EQ(s.server().CountConns(http::ConnState::kActive), 0u);
    }
  }
}

namespace {

// A server that answers every connection with head and then filler without end (limit
// bytes at most), and holds the connection until the client lets go.
class FloodingServer {
 public:
  FloodingServer(std::string head, std::string filler, int64_t limit) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(*l);
    thread_ = std::thread([this, head = std::move(head), filler = std::move(filler), limit] {
      auto c = l_->Accept();
      if (!c.ok()) return;
      (void)(*c)->SetWriteTimeout(20 * core::Second);
      (void)(*c)->SetReadTimeout(20 * core::Second);
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
        req.append(buf, *n);
      }
      if ((*c)->Write(head)) return;
      std::string piece;
      while (piece.size() < (64 << 10)) piece += filler;
      while (sent_ < limit && !(*c)->Write(piece)) sent_ += static_cast<int64_t>(piece.size());
      for (;;) {  // until the client closes
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
      }
    });
  }
  ~FloodingServer() {
    (void)l_->Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + l_->Addr() + "/"; }
  int64_t sent() const { return sent_.load(); }

 private:
  std::unique_ptr<net::Listener> l_;
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

}  // namespace

// The client ends an exchange whose reply framing passes its bounds instead of taking the
// peer's bytes until its time runs out.
TEST(HostilePeers, ClientRefusesEndlessChunkFraming) {
  struct Case {
    const char* name;
    std::string body_start;
    std::string filler;
    const char* want;
  };
  const Case cases[] = {
      {"chunk extension", "1;", "e", "chunk line too long"},
      {"trailer lines", "1\r\na\r\n0\r\n", "X-Trailer: vvvvvvvv\r\n", "trailer too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodingServer srv("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body_start, c.filler,
                       int64_t{64} << 20);
    http::ClientOptions o;
    o.idle_timeout = 5 * core::Second;
    o.timeout = 60 * core::Second;
    http::Client client(o);
    core::Error err;
    auto resp = client.Get(srv.URL());
    if (!resp.ok()) {
      err = resp.error();
    } else {
      auto b = io::ReadAll(*(*resp)->body);
      err = b.ok() ? nullptr : b.error();
    }
    ASSERT_TRUE(err) << "the endless reply was taken whole";
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_LT(srv.sent(), int64_t{32} << 20);
  }
}

namespace {

// A TCP connection whose receive buffer is as small as the kernel allows it to be made
// (about 2 KiB), so what the server writes stays with the server.
int TinyWindowConn(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  EXPECT_TRUE(hp.ok());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rcv = 1024;
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  ::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

size_t OpenConns(http::Server& s) {
  return s.CountConns(http::ConnState::kNew) + s.CountConns(http::ConnState::kActive) +
         s.CountConns(http::ConnState::kIdle);
}

void ServeBig(http::ResponseWriter& w, http::Request& r) {
  size_t n = r.url.path == "/huge" ? size_t{16} << 20 : size_t{1} << 20;
  const std::string piece(64 << 10, 'r');
  for (size_t sent = 0; sent < n; sent += piece.size())
    if (!w.Write(piece).ok()) return;
}

}  // namespace

// Readers that pipeline requests for large replies and never read hold a server thread only
// until the write deadline, however many requests they queued.
TEST(HostilePeers, ReadersThatNeverReadLoseTheirConnections) {
  http::ServerOptions o;
  o.write_timeout = core::Second;
  httptest::Server s(http::MakeHandler(ServeBig), o);
  std::string pipelined;
  for (int i = 0; i < 64; i++) pipelined += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 8; i++) {
    int fd = TinyWindowConn(s.Addr());
    ASSERT_EQ(::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipelined.size()));
    fds.push_back(fd);
  }
  for (int i = 0; i < 100 && OpenConns(s.server()) < fds.size(); i++) core::SleepFor(100 * core::Millisecond);
  ASSERT_EQ(OpenConns(s.server()), fds.size());
  for (int i = 0; i < 300 && OpenConns(s.server()) > 0; i++) core::SleepFor(100 * core::Millisecond);
  EXPECT_EQ(OpenConns(s.server()), 0u) << "readers that never read still hold the server";
  for (int fd : fds) ::close(fd);
}

// The deadline is for a write that moves nothing: a reader that takes a large reply slowly,
// for many times the deadline in all, gets all of it.
TEST(HostilePeers, ASlowReaderThatKeepsReadingIsServedToTheEnd) {
  http::ServerOptions o;
  o.write_timeout = core::Second;
  httptest::Server s(http::MakeHandler(ServeBig), o);
  auto c = net::Dial(s.Addr(), core::Second);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->SetReadTimeout(20 * core::Second));
  ASSERT_FALSE((*c)->Write("GET /huge HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto start = core::Now();
  std::string got;
  char buf[256 << 10];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
    core::SleepFor(50 * core::Millisecond);
  }
  EXPECT_GT(core::Now().Sub(start), 2 * core::Second) << "the reply did not have to wait for the reader";
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << "the reply was cut after " << got.size() << " bytes";
}

namespace {

// Sets the send buffer of the listening socket at addr, which the connections it accepts
// inherit: a server-side buffer of a few KiB wakes the server's sends each time its peer
// takes a little, as a peer's kernel probing a shut window does.
bool ShrinkSendBuffers(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) return false;
  const int port = std::stoi(hp->second);
  for (int fd = 0; fd < 4096; fd++) {
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in sa{};
    socklen_t salen = sizeof sa;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &salen) != 0 || sa.sin_family != AF_INET ||
        ntohs(sa.sin_port) != port)
      continue;
    int size = 4096;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
  }
  return false;
}

// A blocking socket as a connection, its timeouts the socket's own: a client from an address
// the test bound it to (DialFrom).
class SocketConn : public net::Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }
  core::Result<size_t> Read(char* p, size_t n) override {
    ssize_t k = ::recv(fd_, p, n, 0);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return core::Errorf("recv: %w", net::ErrTimeout);
    if (k < 0) return core::Errorf("recv: %s", net::ErrnoText(errno));
    return static_cast<size_t>(k);
  }
  core::Error Write(std::string_view p) override {
    while (!p.empty()) {
      ssize_t k = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
      if (k <= 0) return core::Errorf("send: %s", net::ErrnoText(errno));
      p.remove_prefix(static_cast<size_t>(k));
    }
    return nullptr;
  }
  core::Error SetReadTimeout(core::Duration d) override {
    const int64_t us = d.Nanoseconds() / 1000;
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (us > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return nullptr;
  }
  core::Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return nullptr;
  }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 protected:
  int fd_;
};

// A peer with a tiny window that takes a little now and then: at most 2 KiB every 100 ms.
class TricklingConn : public SocketConn {
 public:
  using SocketConn::SocketConn;
  core::Result<size_t> Read(char* p, size_t n) override {
    core::SleepFor(100 * core::Millisecond);
    ssize_t k = ::recv(fd_, p, std::min<size_t>(n, 2048), 0);
    if (k < 0) return core::Errorf("recv: %s", net::ErrnoText(errno));
    return static_cast<size_t>(k);
  }
  // Its reads wait as long as the peer's pace needs: no time-out of the socket's.
  core::Error SetReadTimeout(core::Duration) override { return nullptr; }
};

// A body of n bytes that counts what was taken of it.
class CountingReader : public io::Reader {
 public:
  explicit CountingReader(int64_t n) : left_(n) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(p, 'd', k);
    left_ -= static_cast<int64_t>(k);
    taken += static_cast<int64_t>(k);
    return k;
  }
  std::atomic<int64_t> taken{0};

 private:
  int64_t left_;
};

// A loopback listener whose connections have small send buffers (ShrinkSendBuffers), through
// TLS with tc's certificate when tc is given; its address in addr. Null when it cannot be made.
std::unique_ptr<net::Listener> ShrunkListener(const tctest::tlscert::Certificate* tc, std::string* addr) {
  auto inner = net::Listen("127.0.0.1:0");
  if (!inner.ok()) return nullptr;
  *addr = (*inner)->Addr();
  if (!ShrinkSendBuffers(*addr)) return nullptr;
  std::unique_ptr<net::Listener> l = std::move(*inner);
  if (!tc) return l;
  auto t = net::tls::NewListener(std::move(l), {tc->CertFile(), tc->KeyFile(), ""});
  return t.ok() ? std::move(*t) : nullptr;
}

// A loopback listener through TLS with tc's certificate; its address in addr. Null when it
// cannot be made.
std::unique_ptr<net::Listener> TLSListener(const tctest::tlscert::Certificate& tc, std::string* addr) {
  auto inner = net::Listen("127.0.0.1:0");
  if (!inner.ok()) return nullptr;
  *addr = (*inner)->Addr();
  auto t = net::tls::NewListener(std::move(*inner), {tc.CertFile(), tc.KeyFile(), ""});
  return t.ok() ? std::move(*t) : nullptr;
}

}  // namespace

// A peer that takes a large reply a little at a time, far slower than the write deadline's
// 64 KiB per limit, yet often enough that every send moves some bytes: the connection ends
// within about the deadline, in clear and through TLS alike, whether the handler writes the
// reply in large pieces, in small ones it flushes (each goes out within the deadline), or
// copies it from a reader.
TEST(HostilePeers, AReaderThatTakesAFewBytesNowAndThenLosesItsConnection) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  enum class Writes { kLargePieces, kSmallFlushed, kFromReader };
  struct Case {
    bool tls;
    Writes writes;
    const char* name;
  } cases[] = {
      {false, Writes::kLargePieces, "in clear, 64 KiB pieces"},
      {false, Writes::kSmallFlushed, "in clear, 1 KiB pieces flushed"},
      {false, Writes::kFromReader, "in clear, copied from a reader"},
      {true, Writes::kLargePieces, "through TLS, 64 KiB pieces"},
      {true, Writes::kSmallFlushed, "through TLS, 1 KiB pieces flushed"},
  };
  for (const auto& tcase : cases) {
    const bool tls = tcase.tls;
    SCOPED_TRACE(tcase.name);
    http::ServerOptions o;
    o.write_timeout = core::Second;
    constexpr int64_t kSize = 16 << 20;
    http::Server srv(http::MakeHandler([writes = tcase.writes](http::ResponseWriter& w, http::Request&) {
                       if (writes == Writes::kFromReader) {
                         CountingReader r(kSize);
                         (void)w.ReadFrom(r);
                         return;
                       }
                       const std::string p(writes == Writes::kLargePieces ? 64 << 10 : 1 << 10, 'r');
                       for (int64_t sent = 0; sent < kSize; sent += static_cast<int64_t>(p.size())) {
                         if (!w.Write(p).ok()) return;
                         if (writes == Writes::kSmallFlushed) w.Flush();
                       }
                     }),
                     o);
    std::string addr;
    std::unique_ptr<net::Listener> l = ShrunkListener(tls ? &tc : nullptr, &addr);
    ASSERT_TRUE(l);
    std::jthread serving([&srv, l = std::move(l)]() mutable { (void)srv.Serve(std::move(l)); });
    std::unique_ptr<net::Conn> c = std::make_unique<TricklingConn>(TinyWindowConn(addr));
    if (tls) {
      auto t = net::tls::Client(std::move(c), {.server_name = "edge", .root_pem = tc.PEM()});
      ASSERT_TRUE(t.ok()) << t.error().Message();
      c = std::move(*t);
    }
    ASSERT_FALSE(c->Write("GET /huge HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    const core::Time start = core::Now();
    int64_t got = 0;
    bool ended = false;
    char buf[4096];
    // 16 MiB at this pace would take over 10 minutes.
    while (core::Now().Sub(start) < 20 * core::Second) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) {
        ended = true;
        break;
      }
      got += static_cast<int64_t>(*n);
    }
    const core::Duration took = core::Now().Sub(start);
    EXPECT_TRUE(ended) << "still served after " << took.String() << ", " << got << " bytes taken";
    EXPECT_LT(took.Milliseconds(), 10000) << took.String();
    // Through TLS the end may come before the first whole record has, at this pace.
    if (!tls) {
      EXPECT_GT(got, 0);
    }
    (void)c->Close();
    (void)srv.Close();
  }
}

// A ClientHello sent a byte a second, each well within the 10 s limit of a request head: the
// server's defaults end the connection about 10 s after it opened, as in clear.
TEST(HostilePeers, AClientHelloTrickledAByteASecondIsCutAtTheHeadLimit) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  http::Server srv(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); }));
  std::string addr;
  std::unique_ptr<net::Listener> l = TLSListener(tc, &addr);
  ASSERT_TRUE(l);
  std::jthread serving([&srv, l = std::move(l)]() mutable { (void)srv.Serve(std::move(l)); });
  auto c = net::Dial(addr);
  ASSERT_TRUE(c.ok());
  // The record header claims 512 bytes; they come one by one.
  std::string hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, static_cast<char>(0xfc), 0x03, 0x03};
  hello.resize(517, 'h');
  const core::Time start = core::Now();
  bool ended = false;
  ASSERT_FALSE((*c)->SetReadTimeout(core::Second));
  for (size_t i = 0; i < hello.size() && core::Now().Sub(start) < 30 * core::Second; i++) {
    if ((*c)->Write(std::string_view(&hello[i], 1))) {
      ended = true;
      break;
    }
    char buf[64];
    auto n = (*c)->Read(buf, sizeof buf);  // waits the second between bytes
    if (n.ok() || !core::errors::Is(n.error(), net::ErrTimeout)) {
      ended = true;
      break;
    }
  }
  const core::Duration took = core::Now().Sub(start);
  EXPECT_TRUE(ended) << "still open after " << took.String();
  EXPECT_GE(took.Milliseconds(), 9000) << took.String();
  EXPECT_LT(took.Milliseconds(), 13000) << took.String();
  (void)(*c)->Close();
  (void)srv.Close();
}

// One address at its share of a TLS listener's connections, each silent or its ClientHello begun
// and never ended, and one more past the share: that one is refused without its handshake being
// waited for, so the accept loop goes on and a client from another address is served at once.
TEST(HostilePeers, AConnectionPastItsShareOverTLSHoldsNoOtherClient) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  // Loopback peers counted as clients of their own, not as a trusted proxy's calls.
  http::ClientShares::Process().SetTrustedProxies({});
  core::ScopeExit trusted([] { http::ClientShares::Process().SetTrustedProxies(http::LoopbackNetworks()); });
  http::ServerOptions o;
  o.max_conns_per_client = 4;
  http::Server srv(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); }), o);
  std::string addr;
  std::unique_ptr<net::Listener> l = TLSListener(tc, &addr);
  ASSERT_TRUE(l);
  std::jthread serving([&srv, l = std::move(l)]() mutable { (void)srv.Serve(std::move(l)); });
  core::ScopeExit stop([&srv] { (void)srv.Close(); });
  // The start of a ClientHello whose record claims 512 bytes, the rest never sent.
  const std::string hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, static_cast<char>(0xfc), 0x03, 0x03};
  std::vector<int> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(http_testutil::DialFrom(addr, "127.0.0.1"));
    if (i % 2) {
      ASSERT_EQ(::send(held.back(), hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
    }
  }
  for (int i = 0; i < 100 && OpenConns(srv) < held.size(); i++) core::SleepFor(20 * core::Millisecond);
  ASSERT_EQ(OpenConns(srv), held.size());
  // Past the share, its hello begun and never ended. It is ahead of the other client in the
  // backlog, so the accept loop meets it first.
  const int past = http_testutil::DialFrom(addr, "127.0.0.1");
  ASSERT_EQ(::send(past, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  core::ScopeExit close_all([&] {
    ::close(past);
    for (int fd : held) ::close(fd);
  });
  const core::Time start = core::Now();
  auto t = net::tls::Client(std::make_unique<SocketConn>(http_testutil::DialFrom(addr, "127.0.0.2")),
                            {.server_name = "edge", .root_pem = tc.PEM(), .handshake_timeout = core::Second});
  ASSERT_TRUE(t.ok()) << "no handshake for another client after " << core::Now().Sub(start).String() << ": "
                      << t.error().Message();
  ASSERT_FALSE((*t)->Write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_FALSE((*t)->SetReadTimeout(core::Second));
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = (*t)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    reply.append(buf, *n);
  }
  const core::Duration took = core::Now().Sub(start);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  EXPECT_LT(took.Milliseconds(), 1000) << took.String();
  // The one past the share is closed unanswered: a 503 could go only through a handshake.
  timeval tv{2, 0};
  ::setsockopt(past, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t got = ::recv(past, buf, sizeof buf, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "past the share: " << got << " " << std::strerror(errno);
  (void)(*t)->Close();
}

// A reply over TLS to a peer slower than the server, through a socket that takes a record only
// in part: the records left half sent go out first and whole, whether the rest of the reply
// waits on the reactor or on the writer, and the peer reads exactly what the handler wrote.
TEST(HostilePeers, ATLSReplyToASlowReaderArrivesWhole) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  auto byte = [](size_t i) { return static_cast<char>('a' + (i * 7 + i / 1000) % 26); };
  constexpr size_t kSize = 400 << 10;
  for (size_t piece : {size_t{700}, size_t{10} << 10, size_t{64} << 10}) {
    SCOPED_TRACE(piece);
    http::Server srv(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Length", std::to_string(kSize));
      for (size_t at = 0; at < kSize; at += piece) {
        std::string p;
        for (size_t i = at; i < std::min(kSize, at + piece); i++) p.push_back(byte(i));
        if (!w.Write(p).ok()) return;
        w.Flush();
      }
    }));
    std::string addr;
    std::unique_ptr<net::Listener> l = ShrunkListener(&tc, &addr);
    ASSERT_TRUE(l);
    std::jthread serving([&srv, l = std::move(l)]() mutable { (void)srv.Serve(std::move(l)); });
    auto raw = net::Dial(addr, 5 * core::Second);
    ASSERT_TRUE(raw.ok());
    auto c = net::tls::Client(std::move(*raw), {.server_name = "edge", .root_pem = tc.PEM()});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // Two requests on one connection: the second's reply follows whatever the first left.
    ASSERT_FALSE((*c)->Write("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
    (void)(*c)->SetReadTimeout(10 * core::Second);
    // Where each reply's body starts, once both are whole.
    auto bodies = [&](const std::string& got) {
      std::vector<size_t> at;
      for (size_t from = 0; at.size() < 2;) {
        size_t head = got.find("\r\n\r\n", from);
        if (head == std::string::npos || got.size() < head + 4 + kSize) return std::vector<size_t>();
        at.push_back(head + 4);
        from = head + 4 + kSize;
      }
      return at;
    };
    std::string got;
    char buf[4096];
    for (int reads = 1; bodies(got).empty(); reads++) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
      if (reads % 8 == 0) core::SleepFor(2 * core::Millisecond);
    }
    const auto at = bodies(got);
    ASSERT_EQ(at.size(), 2u) << got.size() << " bytes read";
    for (int reply = 0; reply < 2; reply++) {
      std::string_view b(got.data() + at[reply], kSize);
      size_t wrong = 0;
      while (wrong < kSize && b[wrong] == byte(wrong)) wrong++;
      EXPECT_EQ(wrong, kSize) << "reply " << reply << " differs from byte " << wrong;
    }
    (void)(*c)->Close();
    (void)srv.Close();
  }
}

// Connections over TLS wait on the reactor as those in clear do: peers partway through their
// hello and peers that finished it and send their head slowly hold no thread, and another
// client's request over TLS is answered meanwhile, its reply in records of the reactor's.
TEST(HostilePeers, TLSConnectionsWaitingForTheirPeerHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  http::ServerOptions o;
  o.max_conns_per_client = 0;  // every peer here is one address
  http::Server srv(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                     auto b = io::ReadAll(*r.body);
                     (void)w.Write("ok " + std::to_string(b.ok() ? b->size() : 0));
                   }),
                   o);
  std::string addr;
  std::unique_ptr<net::Listener> l = TLSListener(tc, &addr);
  ASSERT_TRUE(l);
  std::jthread serving([&srv, l = std::move(l)]() mutable { (void)srv.Serve(std::move(l)); });
  auto secure = [&]() -> core::Result<std::unique_ptr<net::Conn>> {
    auto c = TC_TRY(net::Dial(addr, 5 * core::Second));
    return net::tls::Client(std::move(c), {.server_name = "edge", .root_pem = tc.PEM()});
  };
  auto ask = [&](std::string_view request) {
    auto c = secure();
    if (!c.ok()) return c.error().Message();
    if (auto e = (*c)->Write(request)) return e.Message();
    (void)(*c)->SetReadTimeout(5 * core::Second);
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  ASSERT_NE(ask("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("ok 0"), std::string::npos);
  const int before = tctest::edge::Threads(::getpid());
  constexpr int kEach = 150;
  std::vector<std::unique_ptr<net::Conn>> held;
  const std::string hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, static_cast<char>(0xfc), 0x03, 0x03};
  for (int i = 0; i < kEach; i++) {
    auto c = net::Dial(addr, 5 * core::Second);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE((*c)->Write(hello));  // of a hello of 517 bytes
    held.push_back(std::move(*c));
    auto t = secure();
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_FALSE((*t)->Write("POST / HTTP/1.1\r\nHost: h\r\n"));  // of a head
    held.push_back(std::move(*t));
  }
  core::SleepFor(1500 * core::Millisecond);
  // Threads of the tests before may still be ending on a loaded machine.
  for (int i = 0; i < 50 && tctest::edge::Threads(::getpid()) >= before + 32; i++)
    core::SleepFor(100 * core::Millisecond);
  EXPECT_LT(tctest::edge::Threads(::getpid()), before + 32) << 2 * kEach << " connections waiting";
  const std::string body(100 << 10, 'b');
  EXPECT_NE(
      ask("POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 102400\r\n\r\n" + body).find("ok 102400"),
      std::string::npos);
  // The slow heads are still served once whole.
  for (size_t i = 1; i < 11; i += 2) {
    ASSERT_FALSE(held[i]->Write("Content-Length: 3\r\n\r\nabc"));
    (void)held[i]->SetReadTimeout(5 * core::Second);
    std::string got;
    char buf[512];
    while (got.find("ok 3") == std::string::npos) {
      auto n = held[i]->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_NE(got.find("ok 3"), std::string::npos) << got;
  }
  held.clear();
  (void)srv.Close();
}

namespace {

// The server's end, in this process, of the connection the client made from port.
int ServerEndOf(int port) {
  for (int fd = 0; fd < 4096; fd++) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

int LocalPort(int fd) {
  sockaddr_in self{};
  socklen_t n = sizeof self;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) == 0 ? ntohs(self.sin_port) : -1;
}

int Queued(int fd, unsigned long request) {
  int n = -1;
  return ::ioctl(fd, request, &n) == 0 ? n : -1;
}

// Waits until v has not changed for a while (at most 10 s); its last value.
int64_t Settled(const std::atomic<int64_t>& v) {
  int64_t last = -1;
  for (int i = 0; i < 100; i++) {
    int64_t now = v.load();
    if (now == last && now > 0) return now;
    last = now;
    core::SleepFor(100 * core::Millisecond);
  }
  return v.load();
}

}  // namespace

// A download copied from its reader to a peer that takes nothing: once the socket is full, no
// byte has been read from the reader that the socket has not taken or that does not wait on
// disk (leased of the spill budget), so the reply holds no piece of it in memory while it waits
// for the deadline; in clear and through TLS alike, with replies spilled to disk and without.
TEST(HostilePeers, ADownloadWhosePeerTakesNothingHoldsNoPieceOfIt) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  for (const int mode : {0, 1, 2, 3}) {
    const bool spill = mode >= 2, tls = mode % 2 == 1;
    SCOPED_TRACE(tls ? "through TLS" : "in clear");
    SCOPED_TRACE(spill ? "spilling" : "without a file");
    http::ServerOptions o;
    o.write_timeout = 30 * core::Second;
    if (!spill) o.spill_limit = 0;
    constexpr int64_t kSize = 8 << 20;
    core::Mutex mu;
    std::shared_ptr<CountingReader> body;
    http::Server srv(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
                       auto b = std::make_shared<CountingReader>(kSize);
                       {
                         core::MutexLock l(mu);
                         body = b;
                       }
                       w.Header().Set("Content-Length", std::to_string(kSize));
                       (void)w.ReadFrom(*b);
                     }),
                     o);
    // Small socket buffers on both sides, so that a piece read ahead is large beside them.
    std::string addr;
    std::unique_ptr<net::Listener> l = ShrunkListener(tls ? &tc : nullptr, &addr);
    ASSERT_TRUE(l);
    std::jthread serving([&srv, l = std::move(l)]() mutable { (void)srv.Serve(std::move(l)); });
    const int fd = TinyWindowConn(addr);
    // Through TLS the client reads for its handshake only.
    std::unique_ptr<net::Conn> c = std::make_unique<TricklingConn>(fd);
    if (tls) {
      auto t = net::tls::Client(std::move(c), {.server_name = "edge", .root_pem = tc.PEM()});
      ASSERT_TRUE(t.ok()) << t.error().Message();
      c = std::move(*t);
    }
    ASSERT_FALSE(c->Write("GET /file HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::shared_ptr<CountingReader> b;
    for (int i = 0; i < 100 && !b; i++) {
      core::SleepFor(50 * core::Millisecond);
      core::MutexLock lk(mu);
      b = body;
    }
    ASSERT_TRUE(b);
    int64_t taken = Settled(b->taken);
    // A loaded machine may pause the copy to disk past what Settled waits.
    for (int i = 0; spill && i < 100 && taken < kSize; i++) {
      core::SleepFor(100 * core::Millisecond);
      taken = b->taken.load();
    }
    int server = ServerEndOf(LocalPort(fd));
    ASSERT_GE(server, 0);
    // What went into the sockets (the head among it, and through TLS the records' own bytes)
    // and sits there: the server's queue and the client's, which reads nothing.
    int in_sockets = Queued(server, SIOCOUTQ) + Queued(fd, SIOCINQ);
    // Within the client's share of the disk the whole download is read, to wait there.
    const int64_t on_disk = http::BodyBudget::Spill().Held();
    if (spill) {
      EXPECT_EQ(taken, kSize);
    } else {
      EXPECT_LT(taken, kSize);
      EXPECT_EQ(on_disk, 0);
    }
    // The sockets' own accounting may make the last write wait for a few hundred bytes.
    EXPECT_LT(taken - in_sockets - on_disk, 2048) << "read " << taken << " bytes of the body, " << in_sockets
                                                  << " bytes in the sockets, " << on_disk << " on disk";
    (void)c->Close();
    (void)srv.Close();
  }
}

// Requests pipelined behind one the server is answering are read ahead by no more than a
// head's read, however many wait: thousands of such connections hold little each.
TEST(HostilePeers, RequestsPipelinedBehindOneBeingAnsweredAreReadAheadLittle) {
  constexpr int kAnswered = 2000, kBehind = 1300;
  const std::string get = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string pipelined;
  for (int i = 0; i < kAnswered + kBehind; i++) pipelined += get;
  std::atomic<int> calls{0};
  std::latch all_sent(1), release(1);
  // The first request waits until every one has reached the server's socket, so that each
  // read finds as much as it asks for; the last one answered is held.
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    int n = ++calls;
    if (n == 1) all_sent.wait();
    if (n == kAnswered) release.wait();
    (void)w.Write("ok");
  }));
  auto c = net::Dial(s.Addr(), core::Second);
  ASSERT_TRUE(c.ok());
  std::shared_ptr<net::Conn> conn(std::move(*c));
  ASSERT_FALSE(conn->SetWriteTimeout(10 * core::Second));
  std::jthread drain([conn] {
    char buf[16384];
    for (;;) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
    }
  });
  ASSERT_FALSE(conn->Write(pipelined));
  all_sent.count_down();
  for (int i = 0; i < 200 && calls < kAnswered; i++) core::SleepFor(50 * core::Millisecond);
  ASSERT_EQ(calls.load(), kAnswered);
  core::SleepFor(200 * core::Millisecond);
  auto hp = net::SplitHostPort(conn->LocalAddr());
  ASSERT_TRUE(hp.ok());
  int server = ServerEndOf(std::stoi(hp->second));
  ASSERT_GE(server, 0);
  // What the server has read, less the requests it has taken.
  const int64_t read = static_cast<int64_t>(pipelined.size()) - Queued(server, SIOCINQ);
  const int64_t read_ahead = read - int64_t{kAnswered} * static_cast<int64_t>(get.size());
  EXPECT_LT(read_ahead, 8 << 10) << "read ahead " << read_ahead << " bytes";
  release.count_down();
  (void)conn->Close();
}

namespace {

// A kept-alive connection that made one request and now waits.
std::unique_ptr<net::Conn> IdleConn(const std::string& addr) {
  auto c = net::Dial(addr, core::Second);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return nullptr;
  EXPECT_FALSE((*c)->SetReadTimeout(10 * core::Second));
  EXPECT_FALSE((*c)->Write("GET /idle HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    auto n = (*c)->Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok() && *n > 0);
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  return std::move(*c);
}

// Whether the server ended the connection (an end of stream or a reset within the limit).
bool EndedByServer(net::Conn& c, core::Duration limit) {
  (void)c.SetReadTimeout(limit);
  char b;
  auto n = c.Read(&b, 1);
  return n.ok() ? *n == 0 : !core::errors::Is(n.error(), net::ErrTimeout);
}

std::string Ask(const std::string& addr, const std::string& path, core::Duration limit) {
  auto c = net::Dial(addr, core::Second);
  if (!c.ok()) return c.error().Message();
  (void)(*c)->SetReadTimeout(limit);
  if ((*c)->Write("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) return "write failed";
  std::string got;
  char buf[1024];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) return got.empty() ? n.error().Message() : got;
    if (*n == 0) return got;
    got.append(buf, *n);
  }
}

}  // namespace

// Keeps every connection a request for /take hands over, as a websocket or RTSP session
// does while it lives; other requests are answered "served".
class Sessions {
 public:
  std::shared_ptr<http::Handler> Handler() {
    return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path != "/take") {
        (void)w.Write("served");
        return;
      }
      auto h = w.Hijack();
      ASSERT_TRUE(h.ok());
      (void)h->conn->Write("taken");
      core::MutexLock l(mu_);
      held_.push_back(std::move(h->conn));
    });
  }
  size_t size() {
    core::MutexLock l(mu_);
    return held_.size();
  }
  // Ends the newest session.
  void EndOne() {
    core::MutexLock l(mu_);
    held_.pop_back();
  }

 private:
  core::Mutex mu_;
  std::vector<std::unique_ptr<net::Conn>> held_ TC_GUARDED_BY(mu_);
};

// Sessions a handler took over keep their places under the cap while they live: past the
// cap the next connection waits until one of them ends.
TEST(HostilePeers, TakenOverConnectionsHoldTheirPlaces) {
  http::ServerOptions o;
  o.max_conns = 2;
  Sessions sessions;
  httptest::Server s(sessions.Handler(), o);
  std::vector<std::unique_ptr<net::Conn>> clients;
  for (int i = 0; i < 2; i++) {
    auto c = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write("GET /take HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
    char buf[16];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    clients.push_back(std::move(*c));
  }
  EXPECT_NE(Ask(s.Addr(), "/next", core::Second).find("i/o timeout"), std::string::npos)
      << "a third connection was served past the cap";
  sessions.EndOne();  // its place is free
  EXPECT_NE(Ask(s.Addr(), "/next", 10 * core::Second).find("served"), std::string::npos);
}

// Connections handed in count too: the server's own cap refuses those past it, and a slot
// handed in with a connection stays taken for as long as the connection lives, taken over
// or not.
TEST(HostilePeers, HandedConnectionsCountUntilTheyEnd) {
  http::ServerOptions o;
  o.max_conns = 2;
  Sessions sessions;
  http::Server srv(sessions.Handler(), o);
  std::vector<std::unique_ptr<net::Conn>> peers;
  for (int i = 0; i < 2; i++) {
    auto [a, b] = net::Pipe();
    srv.ServeConn(std::move(b));
    peers.push_back(std::move(a));
  }
  auto [a, b] = net::Pipe();
  srv.ServeConn(std::move(b));
  (void)a->Write("GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto refused = io::ReadAll(*a);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->substr(0, 12), "HTTP/1.1 503") << *refused;

  // A front's own cap: its slot goes in with the connection.
  net::ConnCap front(10);
  auto [fa, fb] = net::Pipe();
  srv.ServeConn(std::move(fb), front.TryTake());
  EXPECT_EQ(front.InUse(), 1u);
  (void)fa->Write("GET /take HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 500 && sessions.size() == 0; i++) core::SleepFor(10 * core::Millisecond);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(front.InUse(), 1u) << "the taken-over connection lost its place";
  sessions.EndOne();
  EXPECT_EQ(front.InUse(), 0u);
  for (auto& p : peers) (void)p->Close();
  (void)fa->Close();
}

// Once the listener is within 10% of its cap, connections that wait idle for their next
// request are closed to make room; connections in the middle of a request are not.
TEST(HostilePeers, NearTheCapIdleConnectionsAreClosedFirst) {
  http::ServerOptions o;
  o.max_conns = 10;
  o.idle_timeout = 120 * core::Second;
  std::latch release(1);
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                       if (r.url.path == "/hold") release.wait();
                       (void)w.Write("ok");
                     }),
                     o);
  std::vector<std::unique_ptr<net::Conn>> busy;
  for (int i = 0; i < 3; i++) {
    auto c = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    busy.push_back(std::move(*c));
  }
  std::vector<std::unique_ptr<net::Conn>> idle;
  for (int i = 0; i < 7; i++) idle.push_back(IdleConn(s.Addr()));
  // The cap is full: the next connections get places only by the idle ones' going.
  for (int i = 0; i < 3; i++)
    EXPECT_NE(Ask(s.Addr(), "/next", 10 * core::Second).find("\r\n\r\nok"), std::string::npos) << "request " << i;
  int ended = 0;
  for (auto& c : idle) ended += EndedByServer(*c, 200 * core::Millisecond);
  EXPECT_GE(ended, 1);
  release.count_down();
  for (auto& c : busy) {
    std::string got;
    char buf[1024];
    (void)c->SetReadTimeout(10 * core::Second);
    while (got.find("\r\n\r\nok") == std::string::npos) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << "a busy connection was closed: " << got;
  }
}

namespace {

// Asks for path on c and reads until the handler's "ok" answer for it has come.
std::string AskOn(net::Conn& c, const std::string& path) {
  if (c.Write("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n")) return "write failed";
  std::string got;
  char buf[1024];
  while (got.find("ok" + path) == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// n connections to addr, each answered its first request; fewer when one could not be.
std::vector<std::unique_ptr<net::Conn>> Served(const std::string& addr, int n) {
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < n; i++) {
    auto c = net::Dial(addr, core::Second);
    if (!c.ok() || (*c)->SetReadTimeout(10 * core::Second) ||
        AskOn(**c, "/first").find("ok/first") == std::string::npos) {
      ADD_FAILURE() << "connection " << i << " was not served";
      break;
    }
    conns.push_back(std::move(*c));
  }
  return conns;
}

// What the stacks of this process's threads hold resident (mappings of the default thread
// stack's size), in bytes.
int64_t ResidentStacks() {
  pthread_attr_t a;
  size_t size = 0;
  if (pthread_getattr_default_np(&a) == 0) {
    (void)pthread_attr_getstacksize(&a, &size);
    pthread_attr_destroy(&a);
  }
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool stack = false;
  int64_t total = 0;
  while (std::getline(f, line)) {
    if (line.starts_with("Size:")) stack = std::stoll(line.substr(5)) == static_cast<int64_t>(size >> 10);
    if (stack && line.starts_with("Rss:")) total += std::stoll(line.substr(4)) << 10;
  }
  return total;
}

}  // namespace

// Connections that wait for their next request keep little of what serving the last one
// touched: past a second of waiting, the stack a deep handler used is given back, and the
// connection serves its next request as before.
TEST(HostilePeers, ConnectionsWaitingForTheirNextRequestGiveBackTheirStacks) {
  constexpr int kConns = 100;
  constexpr size_t kDeep = 64 << 10;
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    // A handler that runs deep: every page of its array is touched.
    volatile char deep[kDeep];
    for (size_t i = 0; i < kDeep; i += 512) deep[i] = static_cast<char>(i);
    (void)w.Write("ok" + r.url.path + std::to_string(deep[kDeep - 512]));
  }));
  const int64_t before = ResidentStacks();
  auto conns = Served(s.Addr(), kConns);
  ASSERT_EQ(conns.size(), size_t{kConns});
  const int64_t served = ResidentStacks() - before;
  // Each has touched the handler's array.
  ASSERT_GT(served, int64_t{kConns} * static_cast<int64_t>(kDeep) / 2) << served;
  core::SleepFor(2500 * core::Millisecond);
  const int64_t waiting = ResidentStacks() - before;
  EXPECT_LT(waiting, int64_t{kConns} * (16 << 10))
      << "served " << (served >> 10) << " KiB, waiting " << (waiting >> 10) << " KiB";
  for (int i = 0; i < kConns; i++)
    EXPECT_NE(AskOn(*conns[static_cast<size_t>(i)], "/next").find("ok/next"), std::string::npos) << "connection " << i;
}

// Kept-alive connections waiting for their next request hold a thread each only while few
// others do: past that they wait on the reactor from their reply on, so a thousand served in a
// row cost the process no thousand threads, and each is served again.
TEST(HostilePeers, ManyKeptAliveConnectionsWaitWithoutAThreadEach) {
  tctest::edge::RaiseDescriptorLimit();
  constexpr int kConns = 1000;
  httptest::Server s(
      http::MakeHandler([](http::ResponseWriter& w, http::Request& r) { (void)w.Write("ok" + r.url.path); }));
  // Threads of the tests before may still be ending on a loaded machine.
  int before = tctest::edge::Threads(::getpid());
  for (int i = 0; i < 50 && before > 64; i++) {
    core::SleepFor(100 * core::Millisecond);
    before = tctest::edge::Threads(::getpid());
  }
  auto conns = Served(s.Addr(), kConns);
  ASSERT_EQ(conns.size(), size_t{kConns});
  const int served = tctest::edge::Threads(::getpid());
  // The few that may wait on threads of their own, and the threads that served the rest.
  EXPECT_LT(served, before + 128 + 64) << kConns << " connections served, " << before << " threads before";
  for (int i = 0; i < kConns; i += 7)
    EXPECT_NE(AskOn(*conns[static_cast<size_t>(i)], "/next").find("ok/next"), std::string::npos) << "connection " << i;
}

// Connections that wait for their next request hold no read buffer once they rest: the
// buffer is made again only when the next request's first byte has come. (Fewer than wait on
// threads of their own at most: a quarter of the handler pool.)
TEST(HostilePeers, ConnectionsWaitingForTheirNextRequestHoldNoReadBuffer) {
  constexpr int kConns = 50;
  httptest::Server s(
      http::MakeHandler([](http::ResponseWriter& w, http::Request& r) { (void)w.Write("ok" + r.url.path); }));
  auto conns = Served(s.Addr(), kConns);
  ASSERT_EQ(conns.size(), size_t{kConns});
  // Every connection has read its request; none has waited a second yet (most of them).
  const int64_t served = static_cast<int64_t>(mallinfo2().uordblks);
  core::SleepFor(2500 * core::Millisecond);
  const int64_t resting = static_cast<int64_t>(mallinfo2().uordblks);
  // A head's read buffer is 4 KiB a connection.
  EXPECT_GT(served - resting, int64_t{kConns} * (3 << 10))
      << "held while served " << (served >> 10) << " KiB, while resting " << (resting >> 10) << " KiB";
  for (int i = 0; i < kConns; i++)
    EXPECT_NE(AskOn(*conns[static_cast<size_t>(i)], "/next").find("ok/next"), std::string::npos) << "connection " << i;
}

namespace {

// Touches size bytes of stack below the caller's frame, then returns.
[[gnu::noinline]] int RunDeep(size_t size) {
  auto* deep = static_cast<volatile char*>(alloca(size));
  for (size_t i = 0; i < size; i += 512) deep[i] = static_cast<char>(i);
  return deep[size - 512];
}

// n bytes of 'r', made as they are read.
class Bytes : public io::Reader {
 public:
  explicit Bytes(size_t n) : left_(n) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    n = std::min(n, left_);
    std::memset(p, 'r', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

}  // namespace

// A connection whose reply waits in a write for a peer that reads nothing keeps little of the
// stack its handler ran deep in: past a second of waiting, what lies below the write is given
// back, and the reply still goes out whole once the peer reads. The same holds for a reply
// copied from a reader, which waits for room before each piece.
TEST(HostilePeers, RepliesWaitingForSlowReadersGiveBackTheirStacks) {
  constexpr int kConns = 50;
  constexpr size_t kDeep = 128 << 10;
  constexpr size_t kReply = 8 << 20;
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    (void)RunDeep(kDeep);
    static const std::string piece(64 << 10, 'r');
    w.Header().Set("Content-Length", std::to_string(kReply));
    if (r.url.path == "/copied") {
      Bytes body(kReply);
      (void)w.ReadFrom(body);
      return;
    }
    for (size_t sent = 0; sent < kReply; sent += piece.size())
      if (!w.Write(piece).ok()) return;
  }));
  for (const std::string path : {"/written", "/copied"}) {
    SCOPED_TRACE(path);
    const int64_t before = ResidentStacks();
    std::vector<int> fds;
    for (int i = 0; i < kConns; i++) {
      int fd = TinyWindowConn(s.Addr());
      const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
      ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
      fds.push_back(fd);
    }
    // Each has run the handler's deep call, then its reply filled the socket.
    core::SleepFor(300 * core::Millisecond);
    const int64_t served = ResidentStacks() - before;
    core::SleepFor(2500 * core::Millisecond);
    const int64_t waiting = ResidentStacks() - before;
    EXPECT_LT(waiting, int64_t{kConns} * (32 << 10))
        << "served " << (served >> 10) << " KiB, waiting " << (waiting >> 10) << " KiB";
    // The reply goes out whole once read.
    {
      int fd = fds.front();
      std::string got;
      char buf[65536];
      timeval tv{10, 0};
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
      int rcv = 256 << 10;
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv), 0);
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        auto head = got.find("\r\n\r\n");
        if (head != std::string::npos && got.size() - head - 4 >= kReply) break;
      }
      auto head = got.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
      EXPECT_EQ(got.size() - head - 4, kReply);
    }
    for (int fd : fds) ::close(fd);
    core::SleepFor(200 * core::Millisecond);
  }
}

// A connection whose next request came with the last one (pipelined) is not an idle one: the
// listener filling up between the two requests leaves the second one answered.
TEST(HostilePeers, APipelinedRequestIsAnsweredWhileTheCapFills) {
  http::ServerOptions o;
  o.max_conns = 10;
  o.idle_timeout = 120 * core::Second;
  std::atomic<bool> filled{false};
  // The moment after a reply, stretched until the cap has filled, as a loaded machine may.
  o.conn_state = [&](const net::Conn&, http::ConnState st) {
    for (int i = 0; st == http::ConnState::kIdle && i < 500 && !filled; i++) core::SleepFor(10 * core::Millisecond);
  };
  httptest::Server s(
      http::MakeHandler([](http::ResponseWriter& w, http::Request& r) { (void)w.Write("ok" + r.url.path); }), o);
  auto c = net::Dial(s.Addr(), core::Second);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
  ASSERT_FALSE((*c)->Write("GET /first HTTP/1.1\r\nHost: h\r\n\r\nGET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got;
  char buf[1024];
  auto read_until = [&](std::string_view want) {
    while (got.find(want) == std::string::npos) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      got.append(buf, *n);
    }
  };
  read_until("ok/first");
  ASSERT_NE(got.find("ok/first"), std::string::npos) << got;
  std::vector<std::unique_ptr<net::Conn>> others;
  for (int i = 0; i < 9; i++) others.push_back(IdleConn(s.Addr()));
  core::SleepFor(300 * core::Millisecond);  // past the shedding's own pace
  filled = true;
  read_until("ok/second");
  EXPECT_NE(got.find("ok/second"), std::string::npos) << "the pipelined request went unanswered: " << got;
}

namespace {

// A body sent a byte now and then (each well within the per-read limit) ends with 408 once it
// falls below the floor on its rate, whatever its handler does with the failed read; one sent
// at a fair rate for longer than the window is read whole.
TEST(HostilePeers, ABodyTrickledBelowTheFloorEndsWith408) {
  http::ServerOptions o;
  o.rate_window = 2 * core::Second;  // the floor's mechanism, faster than the shipped 10 s
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                       auto b = io::ReadAll(*r.body);
                       if (!b.ok()) {
                         w.WriteHeader(400);
                         (void)w.Write("broken body");
                         return;
                       }
                       (void)w.Write("read " + std::to_string(b->size()));
                     }),
                     o);
  struct Case {
    const char* name;
    size_t piece;  // bytes sent every 100 ms
    std::string want;
  } cases[] = {{"a byte every 100 ms", 1, "HTTP/1.1 408 "}, {"4 KiB every 100 ms", 4096, "HTTP/1.1 200 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t total = c.piece * 60;  // 6 s of it: three windows
    auto conn = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(conn.ok());
    std::shared_ptr<net::Conn> cn(std::move(*conn));
    ASSERT_FALSE(cn->SetReadTimeout(20 * core::Second));
    std::string reply;
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        auto n = cn->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
        reply.append(buf, *n);
      }
    });
    core::Time start = core::Now();
    ASSERT_FALSE(cn->Write(
        "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"));
    for (size_t sent = 0; sent < total && !cn->Write(std::string(c.piece, 'x')); sent += c.piece)
      core::SleepFor(100 * core::Millisecond);
    reader.join();
    EXPECT_EQ(reply.substr(0, 13), c.want) << reply;
    EXPECT_LT(core::Now().Sub(start), 15 * core::Second);
  }
}

// Bytes of a body that reach its socket after the loop last looked for them, but before its call
// at the body's deadline runs (the loop busy meanwhile), came on time: they are read and counted
// before the body is judged, and the body, whole with them, reaches its handler. Here the loop is
// held past the deadline, and a call queued before the deadline sends the rest just before it.
TEST(HostilePeers, ABodysBytesThatCameBeforeItsDeadlineWasJudgedCount) {
  http::ServerOptions o;
  o.rate_window = 2 * core::Second;  // the floor's mechanism, faster than the shipped 10 s
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                       auto b = io::ReadAll(*r.body);
                       (void)w.Write(b.ok() ? "read " + std::to_string(b->size()) : "broken body");
                     }),
                     o);
  constexpr size_t kHalf = 4096;  // past the floor's 2 KiB a window
  int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.71");
  ASSERT_GE(fd, 0);
  core::ScopeExit close_fd([&] { ::close(fd); });
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head =
      "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(2 * kHalf) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  int end = -1;
  for (int i = 0; i < 10000 && end < 0; i++) {
    end = http_testutil::ServerEnd(fd);
    if (end < 0) core::SleepFor(core::Millisecond);
  }
  ASSERT_GE(end, 0);
  auto taken = [end] {
    for (int i = 0; i < 10000 && Queued(end, SIOCINQ) != 0; i++) core::SleepFor(core::Millisecond);
    return Queued(end, SIOCINQ) == 0;
  };
  ASSERT_TRUE(taken());
  // The floor's clock runs from the last read of the first half: its deadline comes more than a
  // window after sent and at most 1.1 windows after read.
  const core::Time sent = core::Now();
  const std::string half(kHalf, 'x');
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
  ASSERT_TRUE(taken());
  const core::Time read = core::Now();
  const core::Time past_deadline = read.Add(o.rate_window + o.rate_window / 10 + 300 * core::Millisecond);

  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, queued = false;
    int calls = 1, ran = 0;  // the loop's calls the test queued, and those that returned
  };
  auto held = std::make_shared<Held>();
  ASSERT_TRUE(net::Reactor::Process().Soon(end, [held, past_deadline](net::Reactor::Wake) {
    std::unique_lock l(held->mu);
    held->started = true;
    held->cv.notify_all();
    held->cv.wait_for(l, std::chrono::seconds(20), [&] { return held->queued; });
    l.unlock();
    while (core::Now().Before(past_deadline)) core::SleepFor(10 * core::Millisecond);
    l.lock();
    held->ran++;
    held->cv.notify_all();
  }));
  // However the test ends, the loop is let go before what it uses goes.
  core::ScopeExit let_go([held] {
    std::unique_lock l(held->mu);
    held->queued = true;
    held->cv.notify_all();
    held->cv.wait_for(l, std::chrono::seconds(30), [&] { return held->ran == held->calls; });
  });
  {
    std::unique_lock l(held->mu);
    ASSERT_TRUE(held->cv.wait_for(l, std::chrono::seconds(20), [&] { return held->started; }));
  }
  // Due before the body's deadline, this call runs before the body's, in the same round.
  const bool queued = net::Reactor::Process().Soon(end, [held, fd, end, half](net::Reactor::Wake) {
    if (::send(fd, half.data(), half.size(), MSG_NOSIGNAL) == ssize_t(half.size()))
      for (int i = 0; i < 10000 && Queued(end, SIOCINQ) < static_cast<int>(half.size()); i++)
        core::SleepFor(core::Millisecond);
    std::lock_guard l(held->mu);
    held->ran++;
    held->cv.notify_all();
  });
  const bool in_order = core::Now().Before(sent.Add(o.rate_window));
  {
    std::lock_guard l(held->mu);
    held->queued = true;
    held->calls += queued;
  }
  held->cv.notify_all();
  ASSERT_TRUE(queued);
  ASSERT_TRUE(in_order) << "the second call was queued after the body's deadline";
  std::string reply = http_testutil::Exchange(fd, "");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("read " + std::to_string(2 * kHalf))) << reply.substr(0, 200);
}

// Bodies of a megabyte each, trickled well above the floor on their rate but for longer than its
// window, from many connections: they are read on the reactor, so the process's threads stay
// near what they were while the bodies come, and each, once whole, reaches its handler intact.
TEST(HostilePeers, MegabyteBodiesTrickledAboveTheFloorHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  http::ServerOptions o;
  o.max_conns_per_client = 0;    // one listener's share of connections is past the test's
  o.rate_window = core::Second;  // the floor's mechanism, faster than the shipped 10 s
  o.min_rate = 64 << 10;         // the bodies come at about 330 KB/s
  httptest::Server s(http_testutil::PatternChecker(), o);
  // From eight addresses: 25 MB each, within a client's share of the process's body budget.
  constexpr int kConns = 200, kFrom = 8;
  constexpr size_t kBody = 1000000, kPieces = 10;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFrom; i++) bodies.push_back(http_testutil::Pattern(kBody, static_cast<uint32_t>(i)));
  const int before = tctest::edge::Threads(::getpid());
  std::vector<int> fds;
  for (int i = 0; i < kConns; i++) {
    const std::string from = "127.0.0." + std::to_string(10 + i % kFrom);
    int fd = http_testutil::DialFrom(s.Addr(), from.c_str());
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string head = "POST /" + std::to_string(i % kFrom) +
                             " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    fds.push_back(fd);
  }
  // Counted while the bodies come, before the last piece makes them whole: 3 s of them.
  int most = 0;
  constexpr size_t kPiece = kBody / kPieces;
  for (size_t piece = 0; piece < kPieces; piece++) {
    if (piece > 0) most = std::max(most, tctest::edge::Threads(::getpid()));
    for (int i = 0; i < kConns; i++) {
      const char* at = bodies[static_cast<size_t>(i % kFrom)].data() + piece * kPiece;
      ASSERT_EQ(::send(fds[static_cast<size_t>(i)], at, kPiece, MSG_NOSIGNAL), ssize_t(kPiece)) << "connection " << i;
    }
    if (piece + 1 < kPieces) core::SleepFor(300 * core::Millisecond);
  }
  EXPECT_LT(most, before + 32) << kConns << " bodies of a megabyte coming slowly; " << before << " threads before";
  int intact = 0;
  for (int fd : fds) {
    std::string reply = http_testutil::Exchange(fd, "");
    if (reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("intact " + std::to_string(kBody)))
      intact++;
    else
      ADD_FAILURE() << reply.substr(0, 200);
    ::close(fd);
  }
  EXPECT_EQ(intact, kConns);
  auto& budget = http::BodyBudget::Process();
  for (int i = 0; i < 200 && budget.Held() != 0; i++) core::SleepFor(10 * core::Millisecond);
  EXPECT_EQ(budget.Held(), 0) << "what the reactor read went back";
}

// A body of 1 MiB sent at once is read whole into memory before its handler starts and one a byte
// longer into a file: both arrive intact (SpilledBodies has the other edges).
TEST(HostilePeers, BodiesAtAndPastTheReadAheadArriveIntact) {
  httptest::Server s(http_testutil::PatternChecker());
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    const std::string head =
        "POST /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    std::string reply = http_testutil::Raw(s.Addr(), head + http_testutil::Pattern(size, 3));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("intact " + std::to_string(size))) << reply.substr(0, 200);
  }
}

// A body read ahead is let go as its handler takes it: once a handler has read its megabyte
// (keeping none of it), the connection holds neither the buffer it was read into nor any of the
// budget, while the handler runs on; and the start of the next request, sent with the body, is
// served after it.
TEST(HostilePeers, ABodyReadAheadIsLetGoOnceItsHandlerHasReadIt) {
  constexpr int kConns = 20;
  constexpr size_t kBody = 1 << 20;
  const std::string body = http_testutil::Pattern(kBody, 5);
  std::atomic<int> read{0};
  std::latch measured(1);
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path != "/hold") {
      (void)w.Write("next");
      return;
    }
    size_t got = 0;
    bool same = true;
    char buf[16 << 10];
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      same = same && got + *n <= body.size() && std::memcmp(buf, body.data() + got, *n) == 0;
      got += *n;
    }
    read++;
    measured.wait();
    (void)w.Write((same && got == body.size() ? "intact " : "mangled ") + std::to_string(got));
  }));
  auto& budget = http::BodyBudget::Process();
  const int64_t baseline = static_cast<int64_t>(mallinfo2().uordblks);
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < kConns; i++) {
    auto c = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
    ASSERT_FALSE((*c)->Write("POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                             body + "GET /next HTTP/1.1\r\nHo"));
    conns.push_back(std::move(*c));
  }
  for (int i = 0; i < 1000 && read.load() < kConns; i++) core::SleepFor(10 * core::Millisecond);
  ASSERT_EQ(read.load(), kConns);
  const int64_t held = static_cast<int64_t>(mallinfo2().uordblks) - baseline;
  const int64_t leased = budget.Held();
  measured.count_down();
  EXPECT_LT(held, int64_t{kConns} * (256 << 10))
      << kConns << " bodies read by their handlers still hold " << (held >> 10) << " KiB";
  EXPECT_EQ(leased, 0) << "bodies read by their handlers still leased";
  for (auto& c : conns) {
    std::string reply;
    char buf[4096];
    while (!reply.ends_with("intact " + std::to_string(kBody)) && reply.find("mangled") == std::string::npos) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      reply.append(buf, *n);
    }
    EXPECT_TRUE(reply.ends_with("intact " + std::to_string(kBody))) << reply.substr(0, 200);
    ASSERT_FALSE(c->Write("st: h\r\nConnection: close\r\n\r\n"));
    auto next = io::ReadAll(*c);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->starts_with("HTTP/1.1 200 ")) << next->substr(0, 200);
    EXPECT_TRUE(next->ends_with("next")) << next->substr(0, 200);
  }
}

// Readers that pipeline thousands of small requests and never read, from a 2 KiB receive
// buffer, lose their connections at the reply's rate floor at the shipped defaults: the kernel
// takes a few bytes of replies now and then, which renews no limit.
TEST(HostilePeers, PipelinedSmallRepliesThatNobodyReadsEndAtTheRateFloor) {
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(R"({"version":"1.0.0","name":"about","build":"e2e"})");
  }));
  std::string pipelined;
  for (int i = 0; i < 3000; i++) pipelined += "GET /api/v1/about HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 8; i++) {
    int fd = TinyWindowConn(s.Addr());
    ASSERT_EQ(::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipelined.size()));
    fds.push_back(fd);
  }
  core::Time start = core::Now();
  for (int i = 0; i < 100 && OpenConns(s.server()) < fds.size(); i++) core::SleepFor(100 * core::Millisecond);
  ASSERT_EQ(OpenConns(s.server()), fds.size());
  while (OpenConns(s.server()) > 0 && core::Now().Sub(start) < 45 * core::Second)
    core::SleepFor(100 * core::Millisecond);
  EXPECT_EQ(OpenConns(s.server()), 0u) << "readers that never read still hold the server after "
                                       << core::Now().Sub(start).Seconds() << " s";
  EXPECT_LT(core::Now().Sub(start), 30 * core::Second);
  for (int fd : fds) ::close(fd);
}

}  // namespace

// A reply of up to a megabyte that its peer is slow to take waits for it on the reactor, held
// under the body budget: its handler's thread is free at once, and the peer still gets all of
// it, in order.
TEST(HostilePeers, AMegabyteReplyToASlowReaderHoldsNoThread) {
  constexpr size_t kReply = 768 << 10, kPiece = 32 << 10;
  std::string body(kReply, '\0');
  for (size_t i = 0; i < kReply; i++) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  std::atomic<int> done{0};
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Length", std::to_string(kReply));
    for (size_t off = 0; off < kReply; off += kPiece)
      if (!w.Write(std::string_view(body).substr(off, kPiece)).ok()) break;
    done++;
  }));
  ASSERT_TRUE(ShrinkSendBuffers(s.Addr()));
  const int before = tctest::edge::Threads(::getpid());
  const int64_t held_before = http::BodyBudget::Process().Held();
  constexpr int kPeers = 32;
  std::vector<int> fds;
  const std::string ask = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  for (int i = 0; i < kPeers; i++) {
    fds.push_back(TinyWindowConn(s.Addr()));
    ASSERT_EQ(::send(fds.back(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  }
  // Each handler ends once its reply is written or kept; none waits for its peer (which would
  // end it only once the writes' floor fails, after the 10 s of its window).
  for (int i = 0; i < 50 && done.load() < kPeers; i++) core::SleepFor(100 * core::Millisecond);
  EXPECT_EQ(done.load(), kPeers);
  EXPECT_GT(http::BodyBudget::Process().Held(), held_before) << "kept replies are held of the budget";
  {
    int fd = fds.front();
    timeval tv{10, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    std::string got;
    char buf[65536];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + kReply) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    auto at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(got.substr(at + 4) == body) << "got " << got.size() - at - 4 << " body bytes";
  }
  // The others' replies still wait, on no thread (the pool's idle ones end within seconds).
  for (int i = 0; i < 100 && tctest::edge::Threads(::getpid()) >= before + 8; i++)
    core::SleepFor(100 * core::Millisecond);
  EXPECT_LT(tctest::edge::Threads(::getpid()), before + 8);
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 100 && http::BodyBudget::Process().Held() > held_before; i++)
    core::SleepFor(100 * core::Millisecond);
  EXPECT_EQ(http::BodyBudget::Process().Held(), held_before) << "the peers that left gave their replies back";
}

namespace {

// Answers a body it does not want before reading any of it; other requests get theirs echoed.
std::shared_ptr<http::Handler> RefusesUploads() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/up") {
      w.WriteHeader(401);
      (void)w.Write("401 unauthorized");
      return;
    }
    auto b = io::ReadAll(*r.body);
    (void)w.Write("ok " + (b.ok() ? *b : b.error().Message()));
  });
}

// Reads one reply with a declared length (at most 5 s); what came, whole or not.
std::string ReadReply(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto at = got.find("\r\n\r\n");
    if (at != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < at && got.size() >= at + 4 + std::stoul(got.substr(cl + 16))) return got;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Uploads refused before their bodies are read, whose peers go on trickling the bodies: each
// reply arrives whole and ends (the server half-closes), what still comes is dropped on the
// reactor, so the process's threads stay near what they were, another client is served
// meanwhile, and the trickle renews no limit: each connection ends at the linger's bound.
TEST(HostilePeers, RefusedUploadsTrickledOnHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  httptest::Server s(RefusesUploads());
  constexpr int kConns = 200, kFrom = 10;
  // Past what the server reads whole before its handler: the handler has the head at once. Half
  // of them say that they close after it: those have no drain for a next request to go through.
  const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n";
  const int before = tctest::edge::Threads(::getpid());
  // One after another, each reply read before the next request goes: a thread the server held
  // per refused upload shows as one more each time, not as the handlers' pool's burst.
  std::vector<int> fds;
  int most = 0, whole = 0;
  core::Time first;
  for (int i = 0; i < kConns; i++) {
    const std::string from = "127.0.0." + std::to_string(10 + i % kFrom);
    int fd = http_testutil::DialFrom(s.Addr(), from.c_str());
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string ask = head + (i % 2 ? "Connection: close\r\n\r\n" : "\r\n") + std::string(1000, 'b');
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
    fds.push_back(fd);
    std::string reply = ReadReply(fd);
    if (i == 0) first = core::Now();
    if (reply.starts_with("HTTP/1.1 401 ") && reply.ends_with("\r\n\r\n401 unauthorized"))
      whole++;
    else
      ADD_FAILURE() << reply.substr(0, 200);
    if (i % 10 == 9) most = std::max(most, tctest::edge::Threads(::getpid()));
  }
  EXPECT_EQ(whole, kConns);
  {
    // Another client, with a body, is answered meanwhile.
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.99");
    std::string reply = http_testutil::Exchange(
        fd, "POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
    ::close(fd);
    EXPECT_EQ(http_testutil::Status(reply), "HTTP/1.1 200") << reply;
    EXPECT_TRUE(reply.ends_with("ok hello")) << reply;
  }
  // The peers go on sending, a little every quarter second, until a second before the first
  // one's linger runs out (5 s from its reply).
  const std::string bit(64, 'b');
  int ended_early = 0;
  std::vector<bool> ended(kConns, false);
  while (core::Now().Before(first.Add(4 * core::Second))) {
    core::SleepFor(250 * core::Millisecond);
    for (int i = 0; i < kConns; i++) {
      if (ended[i]) continue;
      if (::send(fds[i], bit.data(), bit.size(), MSG_NOSIGNAL) != ssize_t(bit.size())) {
        ended[i] = true;
        ended_early++;
      }
    }
    most = std::max(most, tctest::edge::Threads(::getpid()));
  }
  EXPECT_EQ(ended_early, 0) << "connections the server ended while their peers sent within the linger";
  EXPECT_LT(most, before + 32) << kConns << " refused uploads trickled on; " << before << " threads before";
  // Still counted while they drain.
  EXPECT_GE(s.server().CountConns(http::ConnState::kActive), static_cast<size_t>(kConns - ended_early));
  // Each reply ended with the server's half-close, the body still coming.
  int eof = 0;
  for (int fd : fds) {
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) eof++;
  }
  EXPECT_EQ(eof, kConns) << "replies whose end the server sent";
  // Trickled on past the linger's bound (5 s from the reply), each connection ends.
  const core::Time until = core::Now().Add(10 * core::Second);
  int open = kConns;
  while (open > 0 && core::Now().Before(until)) {
    core::SleepFor(250 * core::Millisecond);
    open = 0;
    for (int i = 0; i < kConns; i++) {
      if (ended[i]) continue;
      if (::send(fds[i], bit.data(), bit.size(), MSG_NOSIGNAL) != ssize_t(bit.size()))
        ended[i] = true;
      else
        open++;
    }
  }
  EXPECT_EQ(open, 0) << "connections still draining long past the linger's bound";
  for (int i = 0; i < 200 && s.server().CountConns(http::ConnState::kActive) > 0; i++)
    core::SleepFor(50 * core::Millisecond);
  EXPECT_EQ(s.server().CountConns(http::ConnState::kActive), 0u);
  for (int fd : fds) ::close(fd);
}

// A connection dropping a refused body on the reactor ends when the server closes.
TEST(HostilePeers, ClosingTheServerEndsARefusedUploadsDrain) {
  auto s = std::make_unique<httptest::Server>(RefusesUploads());
  int fd = http_testutil::DialFrom(s->Addr(), "127.0.0.10");
  const std::string ask = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\nbbbb";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  std::string reply = ReadReply(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  core::SleepFor(100 * core::Millisecond);
  ASSERT_EQ(::send(fd, "bbbb", 4, MSG_NOSIGNAL), 4) << "the drain goes on";
  EXPECT_EQ(s->server().CountConns(http::ConnState::kActive), 1u);
  const core::Time start = core::Now();
  EXPECT_FALSE(s->server().Close());
  s.reset();  // waits for every connection to end
  EXPECT_LT(core::Now().Sub(start), 2 * core::Second) << "the close waited for the linger's bound";
  ::close(fd);
}

// A socket the server serves that closes the server once, from within the server's own look at
// it: just after the reply's first short write (the peer takes nothing), or just after a read of
// the body that finds nothing more there once the reply is out. That is where the reactor's next
// step is a watch of the socket, and where another thread's Close can land under load.
class ClosesTheServerMidLook : public net::Conn {
 public:
  // fired is the test's: the server deletes this socket once the close has ended its connection.
  ClosesTheServerMidLook(std::unique_ptr<net::Conn> in, std::function<void()> close,
                         std::shared_ptr<std::atomic<bool>> fired)
      : in_(std::move(in)), close_(std::move(close)), fired_(std::move(fired)) {}
  core::Result<size_t> Read(char* p, size_t n) override { return in_->Read(p, n); }
  core::Error Write(std::string_view p) override {
    if (!p.empty()) replied_ = true;
    return in_->Write(p);
  }
  core::Error Close() override { return in_->Close(); }
  std::string LocalAddr() const override { return in_->LocalAddr(); }
  std::string RemoteAddr() const override { return in_->RemoteAddr(); }
  core::Error SetReadTimeout(core::Duration d) override { return in_->SetReadTimeout(d); }
  core::Error SetWriteTimeout(core::Duration d) override { return in_->SetWriteTimeout(d); }
  core::Error SetWriteRate(int64_t b, core::Duration w) override { return in_->SetWriteRate(b, w); }
  bool CloseWrite() override { return in_->CloseWrite(); }
  core::Result<size_t> WaitRoom(size_t most) override { return in_->WaitRoom(most); }
  int PollFd() const override { return in_->PollFd(); }
  int PollWriteFd() const override { return in_->PollWriteFd(); }
  bool HasBuffered() const override { return in_->HasBuffered(); }
  core::Result<size_t> ReadNow(char* p, size_t n) override {
    auto r = in_->ReadNow(p, n);
    if (replied_ && !r.ok() && core::errors::Is(r.error(), net::ErrWouldBlock)) Fire();
    return r;
  }
  core::Result<size_t> WriteNow(std::string_view p) override {
    auto r = in_->WriteNow(p);
    if (r.ok() && *r > 0) replied_ = true;
    if (r.ok() && *r < p.size()) Fire();
    return r;
  }
  core::Duration WriteWaitLeft() override { return in_->WriteWaitLeft(); }
  void WriteWaited(core::Duration d) override { in_->WriteWaited(d); }
  core::Result<core::Duration> TakenNow() override { return in_->TakenNow(); }

 private:
  void Fire() {
    if (!fired_->exchange(true)) close_();
  }
  std::unique_ptr<net::Conn> in_;
  std::function<void()> close_;
  std::shared_ptr<std::atomic<bool>> fired_;
  std::atomic<bool> replied_{false};
};

// A server's Close that lands while a connection's reactor is between a look at its socket and
// the watch for the next ends that connection at once, whatever its wait would have been: a
// refused upload's drop (long or short) or a reply the peer takes nothing of.
TEST(HostilePeers, ACloseBetweenALookAndItsWatchEndsTheConnection) {
  struct Case {
    const char* name;
    std::string ask;
  } cases[] = {
      {"a linger", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\nbbbb"},
      {"a short body's drop", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nbbbb"},
      {"a reply nobody reads", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  auto refuses = RefusesUploads();
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/big") {
      (void)w.Write(std::string(16 << 20, 'r'));
      return;
    }
    refuses->ServeHTTP(w, r);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Streamed: a short body goes to the handler at once, which leaves it for the drop.
    http::ServerOptions o;
    o.streamed_body = [](const http::Header&) { return true; };
    auto srv = std::make_unique<http::Server>(h, o);
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    int fd = http_testutil::DialFrom((*l)->Addr(), "127.0.0.10", 4096);
    auto in = (*l)->Accept();
    ASSERT_TRUE(in.ok());
    http::Server* raw = srv.get();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    srv->ServeConn(std::make_unique<ClosesTheServerMidLook>(
        std::move(*in), [raw] { (void)raw->Close(); }, fired));
    ASSERT_EQ(::send(fd, c.ask.data(), c.ask.size(), MSG_NOSIGNAL), ssize_t(c.ask.size()));
    for (int i = 0; i < 500 && !fired->load(); i++) core::SleepFor(10 * core::Millisecond);
    ASSERT_TRUE(fired->load()) << "the server never came to the look";
    const core::Time start = core::Now();
    srv.reset();  // waits for every connection to end
    EXPECT_LT(core::Now().Sub(start), 2 * core::Second) << "the close waited out the connection's watch";
    ::close(fd);
  }
}

// A shutdown waits for a refused upload's drain no longer than the linger's bound, however the
// peer goes on sending, and serves nobody new meanwhile.
TEST(HostilePeers, AShutdownEndsARefusedUploadsDrainAtItsBound) {
  httptest::Server s(RefusesUploads());
  int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.10");
  const std::string ask = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\nbbbb";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  std::string reply = ReadReply(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load() && ::send(fd, "bbbb", 4, MSG_NOSIGNAL) == 4) core::SleepFor(100 * core::Millisecond);
  });
  const core::Time start = core::Now();
  EXPECT_FALSE(s.server().Shutdown(20 * core::Second));
  EXPECT_LT(core::Now().Sub(start), 10 * core::Second) << "the shutdown waited past the linger's bound";
  EXPECT_EQ(s.server().CountConns(http::ConnState::kActive), 0u);
  stop = true;
  trickle.join();
  ::close(fd);
}
