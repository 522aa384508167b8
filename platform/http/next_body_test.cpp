// What of a request body a pool thread would wait for on a kept-alive connection is waited for
// on the reactor instead: the body of a request that follows another (pipelined behind it, or
// sent soon after its reply, asking to continue or not) is read before its handler starts, as a
// first request's is, and what a handler left unread of a body is dropped there after the reply.
// Clients trickling such bodies hold no thread of the handler pool, and another client is served
// meanwhile.
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/http/clientaddr.h"
#include "platform/http/shares.h"
#include "platform/http/testutil_test.h"

namespace {

using http_testutil::BoundPool;
using http_testutil::DialFrom;

// Reads until what appears (true) or the socket's receive limit passes; what was read is
// appended to got.
bool RecvUntil(int fd, std::string_view what, std::string& got) {
  char buf[4096];
  while (got.find(what) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool Send(int fd, std::string_view s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// A client from another address asks once while the others hold what they hold: it must be
// answered at once, with a reply ending in done.
void ExpectProbeServed(const std::string& addr, const char* from, std::string_view done, const std::string& held) {
  const int probe = DialFrom(addr, from);
  timeval tv{3, 0};
  ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const core::Time asked = core::Now();
  const std::string reply =
      http_testutil::Exchange(probe, "GET /probe HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const double waited = core::Now().Sub(asked).Seconds();
  ::close(probe);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with(done))
      << "after " << waited << " s: " << reply.substr(0, 200);
  EXPECT_LT(waited, 1.0) << "the probe waited for a thread " << held << " held";
}

TEST(NextRequestBodies, TrickledBodiesOfFollowingRequestsHoldNoPoolThread) {
  constexpr size_t kPool = 4;
  constexpr int kConns = 8;  // twice the pool
  constexpr size_t kBody = 8192, kFirstPiece = 512;
  BoundPool pool(kPool, true);
  ASSERT_LE(http::HandlerThreads().Threads(), kPool);
  std::atomic<int> uploads{0};
  httptest::Server s(http::MakeHandler([&uploads](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path != "/up") {
      (void)w.Write(r.url.path == "/first" ? "first done" : "probe done");
      return;
    }
    uploads++;
    auto b = io::ReadAll(*r.body);
    (void)w.Write(b.ok() ? "got " + std::to_string(b->size()) + "." : "broken " + b.error().Message());
  }));
  const std::string get = "GET /first HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string body = http_testutil::Pattern(kBody, 7);
  std::vector<int> fds;
  std::vector<std::string> got(kConns);
  // Each first request is served at once, though the connections before hold trickling bodies.
  double slowest = 0;
  auto first_done = [&](int i) {
    const core::Time asked = core::Now();
    const bool ok = RecvUntil(fds[static_cast<size_t>(i)], "first done", got[i]);
    slowest = std::max(slowest, core::Now().Sub(asked).Seconds());
    if (!ok) ADD_FAILURE() << "connection " << i << "'s first request was not answered: " << got[i];
    return ok;
  };
  for (int i = 0; i < kConns; i++) {
    const std::string from = "127.0.0." + std::to_string(40 + i);
    const int fd = DialFrom(s.Addr(), from.c_str());
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fds.push_back(fd);
    // Four ways of following a first request: pipelined behind it, and sent once its reply
    // came, with and without asking to continue.
    const int way = i % 4;
    const bool asks = way == 3;
    const std::string post = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBody) + "\r\n" +
                             (asks ? "Expect: 100-continue\r\n" : "") + "\r\n";
    if (way < 2) {
      ASSERT_TRUE(Send(fd, get + post + body.substr(0, kFirstPiece)));
      (void)first_done(i);
      continue;
    }
    ASSERT_TRUE(Send(fd, get));
    if (!first_done(i)) continue;
    ASSERT_TRUE(Send(fd, post));
    if (asks && !RecvUntil(fd, "HTTP/1.1 100 Continue\r\n\r\n", got[i])) {
      ADD_FAILURE() << "connection " << i << " was not told to continue: " << got[i];
      continue;
    }
    ASSERT_TRUE(Send(fd, body.substr(0, kFirstPiece)));
  }
  EXPECT_LT(slowest, 1.0) << "a first request waited for a thread that trickling bodies held";
  // The bodies trickle (well within their floor's first window); a client from elsewhere is
  // served at once, though there are more of them than the pool has threads.
  core::SleepFor(300 * core::Millisecond);
  ExpectProbeServed(s.Addr(), "127.0.0.99", "probe done", std::to_string(kConns) + " trickling bodies");
  EXPECT_EQ(uploads.load(), 0) << "handlers started while their bodies came";
  for (int i = 0; i < kConns; i++) {
    const int fd = fds[static_cast<size_t>(i)];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(Send(fd, body.substr(kFirstPiece)));
    EXPECT_TRUE(RecvUntil(fd, "got " + std::to_string(kBody) + ".", got[i])) << "connection " << i << ": " << got[i];
    // Told to continue once only, by the reactor.
    EXPECT_EQ(got[i].find("100 Continue"), got[i].rfind("100 Continue")) << "connection " << i;
    ::close(fd);
  }
  EXPECT_EQ(uploads.load(), kConns);
}

// Handlers that answer before reading bodies the server hands them as they come (a streamed
// route): what is left of each, of declared length or chunked, within what is drained for the
// connection's next request, trickles in. The reactor drops it, so more such connections than the
// pool has threads leave another client served at once; once the rest has come each connection
// serves its next request.
TEST(NextRequestBodies, BodiesLeftUnreadTrickledAfterTheReplyHoldNoPoolThread) {
  constexpr size_t kPool = 4;
  constexpr int kConns = 8;  // twice the pool
  constexpr size_t kBody = 64 << 10, kFirstPiece = 512;
  BoundPool pool(kPool, true);
  ASSERT_LE(http::HandlerThreads().Threads(), kPool);
  http::ServerOptions o;
  o.streamed_body = [](const http::Header&) { return true; };
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                       (void)w.Write(r.url.path == "/up" ? "early done" : r.url.path + " done");
                     }),
                     o);
  const std::string body = http_testutil::Pattern(kBody, 9);
  auto chunk = [](std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  std::vector<int> fds;
  std::vector<std::string> got(kConns);
  double slowest = 0;
  for (int i = 0; i < kConns; i++) {
    const std::string from = "127.0.0." + std::to_string(60 + i);
    const int fd = DialFrom(s.Addr(), from.c_str());
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fds.push_back(fd);
    const bool chunked = i % 2 == 1;
    const std::string head =
        std::string("POST /up HTTP/1.1\r\nHost: h\r\n") +
        (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(kBody) + "\r\n") + "\r\n";
    const std::string first = body.substr(0, kFirstPiece);
    ASSERT_TRUE(Send(fd, head + (chunked ? chunk(first) : first)));
    const core::Time asked = core::Now();
    if (!RecvUntil(fd, "early done", got[i])) ADD_FAILURE() << "connection " << i << " was not answered: " << got[i];
    slowest = std::max(slowest, core::Now().Sub(asked).Seconds());
  }
  EXPECT_LT(slowest, 1.0) << "a request waited for a thread that bodies left unread held";
  core::SleepFor(300 * core::Millisecond);
  ExpectProbeServed(s.Addr(), "127.0.0.98", "/probe done", std::to_string(kConns) + " bodies left unread");
  for (int i = 0; i < kConns; i++) {
    const int fd = fds[static_cast<size_t>(i)];
    timeval rtv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
    const std::string rest = body.substr(kFirstPiece);
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    if (!Send(fd, (i % 2 == 1 ? chunk(rest) + "0\r\n\r\n" : rest) + next) || !RecvUntil(fd, "/next done", got[i]))
      ADD_FAILURE() << "connection " << i << " did not serve its next request: "
                    << got[i].substr(got[i].size() > 300 ? got[i].size() - 300 : 0);
    ::close(fd);
  }
}

}  // namespace
