// The server and the client against peers that try to make them hold memory or threads:
// endless chunk-size lines and trailers, readers that never read.
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "platform/core/mutex.h"
#include "platform/http/testutil_test.h"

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
