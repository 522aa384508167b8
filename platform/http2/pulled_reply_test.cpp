// A reply relayed from a dialled HTTP/2 call to an HTTP/2 caller is pulled by the server's loop
// from the call's body as it comes: the proxy's handler returns once the head went out, while
// the body, its trailer, a reset from either side and the windows of both connections are
// relayed as they come. An HTTP/1.1 caller's connection pulls it so too, in chunks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http/httptest/httptest.h"
#include "platform/http/middleware.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/testutil_test.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/net/net.h"
#include "testing/edge/h2.h"

namespace http2 {
namespace {

namespace h2 = tctest::edge::h2;
using std::chrono::steady_clock;

// A bound on every wait, so that a relay that holds the body back fails rather than hangs.
constexpr auto kPatience = std::chrono::seconds(20);

// The far end: each call answers its head at once, then what the test hands it, piece by piece.
struct Site {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  enum class End { kNone, kTrailer, kReset } end = End::kNone;
  bool caller_gone = false, returned = false;
  // A body written as fast as the caller's side takes it, when set.
  size_t flood = 0;
  // When set, the reply is its head alone, carrying this status.
  std::string status_only;
  // The reply's type (none when empty) and, when set, its length.
  std::string type = "application/grpc", length;
  std::atomic<size_t> written{0};

  void Give(std::string p) {
    std::lock_guard l(mu);
    pieces.push_back(std::move(p));
    cv.notify_all();
  }
  void Finish(End e) {
    std::lock_guard l(mu);
    end = e;
    cv.notify_all();
  }
  bool WaitReturned() {
    std::unique_lock l(mu);
    return cv.wait_for(l, kPatience, [&] { return returned; });
  }

  std::shared_ptr<http::Handler> Handler(Options opt = {}) {
    return NewH2CHandler(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
                           struct Returned {
                             Site& s;
                             ~Returned() {
                               std::lock_guard l(s.mu);
                               s.returned = true;
                               s.cv.notify_all();
                             }
                           } on_return{*this};
                           std::stop_callback gone(r.Context().StopToken(), [this] {
                             std::lock_guard l(mu);
                             caller_gone = true;
                             cv.notify_all();
                           });
                           if (!type.empty()) w.Header().Set("Content-Type", type);
                           if (!length.empty()) w.Header().Set("Content-Length", length);
                           if (!status_only.empty()) {
                             w.Header().Set("Grpc-Status", status_only);
                             return;
                           }
                           w.WriteHeader(200);
                           w.Flush();
                           if (flood > 0) {
                             const std::string chunk(16 << 10, 'f');
                             while (written < flood) {
                               if (!w.Write(chunk).ok()) return;
                               written += chunk.size();
                             }
                             return;
                           }
                           for (;;) {
                             std::unique_lock l(mu);
                             cv.wait(l, [&] { return !pieces.empty() || end != End::kNone || caller_gone; });
                             if (caller_gone) return;
                             if (!pieces.empty()) {
                               std::string p = std::move(pieces.front());
                               pieces.pop_front();
                               l.unlock();
                               if (!w.Write(p).ok()) return;
                               w.Flush();
                               continue;
                             }
                             if (end == End::kReset) throw http::AbortHandler();
                             w.Trailer()->Set("Grpc-Status", "0");
                             w.Trailer()->Set("Grpc-Message", "fine");
                             return;
                           }
                         }),
                         opt);
  }
};

// The proxy between the caller and the site, counting its handler's returns.
struct Front {
  explicit Front(const std::string& site_addr)
      : up([site_addr] { return net::Dial(site_addr, 5 * core::Second); }),
        proxy(std::make_shared<http::ReverseProxy>()) {
    proxy->Director = [](http::Request& out) {
      out.url.scheme = "http";
      out.url.host = "site";
    };
    proxy->Transport = [this](http::Request& out) { return up.RoundTrip(out); };
    proxy->ErrorLog = [](std::string_view) {};
    server.emplace(NewH2CHandler(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      proxy->ServeHTTP(w, r);
      std::lock_guard l(mu);
      returned++;
      cv.notify_all();
    })));
  }
  bool WaitReturned(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kPatience, [&] { return returned >= n; });
  }
  Transport up;
  std::shared_ptr<http::ReverseProxy> proxy;
  std::mutex mu;
  std::condition_variable cv;
  int returned = 0;
  std::optional<httptest::Server> server;
};

http::Request Call(const std::string& addr) {
  auto req = *http::Request::New("POST", "http://" + addr + "/pkg.Svc/Call", "");
  req.header.Set("Content-Type", "application/grpc");
  req.header.Set("Te", "trailers");
  return req;
}

// Reads exactly n bytes of body.
std::string ReadN(io::Reader& r, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto k = r.Read(got.data() + have, n - have);
    if (!k.ok()) return "error: " + k.error().Message();
    if (*k == 0) return "end after " + got.substr(0, have);
    have += *k;
  }
  return got;
}

TEST(HTTP2PulledReply, TheHeadGoesOutAndTheHandlerReturnsBeforeTheBody) {
  Site site;
  httptest::Server back(site.Handler());
  Front front(back.Addr());
  Transport client([addr = front.server->Addr()] { return net::Dial(addr, 5 * core::Second); });
  auto req = Call(front.server->Addr());
  auto resp = client.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 200);
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "application/grpc");
  // The site has sent its head and nothing more: the proxy's thread is back already.
  ASSERT_TRUE(front.WaitReturned(1)) << "the proxy's handler waits for the site's body";

  // A trickle: each piece reaches the caller before the next one is sent.
  for (std::string piece : {"one", "two-", "three"}) {
    site.Give(piece);
    EXPECT_EQ(ReadN(*(*resp)->body, piece.size()), piece);
  }
  site.Finish(Site::End::kTrailer);
  char c;
  auto end = (*resp)->body->Read(&c, 1);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ((*resp)->trailer.Get("Grpc-Status"), "0");
  EXPECT_EQ((*resp)->trailer.Get("Grpc-Message"), "fine");
  EXPECT_TRUE(site.WaitReturned());
}

// gRPC's status without a message stays a head alone: a caller reads the call's end from it.
TEST(HTTP2PulledReply, AReplyOfItsHeadAloneStaysOne) {
  Site site;
  site.status_only = "5";
  httptest::Server back(site.Handler());
  Front front(back.Addr());
  Transport client([addr = front.server->Addr()] { return net::Dial(addr, 5 * core::Second); });
  auto req = Call(front.server->Addr());
  auto resp = client.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 200);
  EXPECT_EQ((*resp)->header.Get("Grpc-Status"), "5");
  EXPECT_EQ((*resp)->content_length, 0) << "the head came without the stream's end";
  auto body = io::ReadAll(*(*resp)->body);
  EXPECT_TRUE(body.ok() && body->empty());
}

TEST(HTTP2PulledReply, ResetsGoBothWays) {
  struct Case {
    const char* name;
    bool caller_resets;
  } cases[] = {{"the caller resets", true}, {"the site resets", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Site site;
    httptest::Server back(site.Handler());
    Front front(back.Addr());
    Transport client([addr = front.server->Addr()] { return net::Dial(addr, 5 * core::Second); });
    auto req = Call(front.server->Addr());
    auto resp = client.RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    ASSERT_TRUE(front.WaitReturned(1));
    site.Give("part");
    EXPECT_EQ(ReadN(*(*resp)->body, 4), "part");
    if (tc.caller_resets) {
      (*resp).reset();  // the caller gives up: its stream is reset
      ASSERT_TRUE(site.WaitReturned());
      std::lock_guard l(site.mu);
      EXPECT_TRUE(site.caller_gone) << "the site's call goes on after its caller left";
    } else {
      site.Finish(Site::End::kReset);
      // A part must not reach the caller looking whole.
      char buf[64];
      auto r = (*resp)->body->Read(buf, sizeof buf);
      EXPECT_FALSE(r.ok()) << "read " << (r.ok() ? *r : 0) << " bytes";
    }
  }
}

// The caller's windows shut: the proxy stops reading the site's reply, and the site's windows
// shut in turn, so that neither end's queue grows past its bound; opened again, the whole body
// comes.
TEST(HTTP2PulledReply, AShutWindowStopsTheSite) {
  constexpr size_t kBody = 24 << 20;
  Site site;
  site.flood = kBody;
  Options back_opt;
  back_opt.spill_limit = 0;  // the site's writer waits for its window rather than keep a file
  httptest::Server back(site.Handler(back_opt));
  Front front(back.Addr());

  auto p = h2::Peer::Dial(front.server->Addr(), false);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto& peer = **p;
  // SETTINGS_INITIAL_WINDOW_SIZE 0: no byte of any stream's body may come yet.
  std::string zero_window = std::string("\x00\x04", 2) + std::string(4, '\0');
  ASSERT_FALSE(peer.Send(std::string(h2::kPreface) + h2::EncodeFrame(h2::kSettings, 0, 0, zero_window)));
  ASSERT_TRUE(peer.Handshake().ok());
  std::string block = h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") +
                      h2::Literal(":path", "/pkg.Svc/Call") + h2::Literal(":authority", "front") +
                      h2::Literal("content-type", "application/grpc") + h2::Literal("te", "trailers");
  ASSERT_FALSE(peer.SendHeaders(1, block));
  auto head = peer.Until([](const h2::Frame& f) { return f.type == h2::kHeaders && f.stream == 1; }, 10 * core::Second);
  ASSERT_TRUE(head.ok()) << head.error().Message();
  ASSERT_TRUE(front.WaitReturned(1)) << "the proxy's handler waits for the caller's window";

  // The site writes until its windows and queues are full, then waits: its count stops.
  size_t last = site.written.load();
  for (int still = 0, looks = 0; still < 10 && looks < 400 && last < kBody; looks++) {
    core::SleepFor(100 * core::Millisecond);
    const size_t now = site.written.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  // What the proxy's call may take in (its stream window) and the queues of the site and the
  // proxy, with room to spare; far below the body.
  EXPECT_LT(site.written.load(), size_t{6} << 20) << "the proxy reads on while its caller takes nothing";

  // Opened: the rest comes, whole.
  auto grow = [](uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    return s;
  };
  ASSERT_FALSE(peer.Send(h2::EncodeFrame(h2::kWindowUpdate, 0, 0, grow(0x7fffffff - 65535)) +
                         h2::EncodeFrame(h2::kWindowUpdate, 0, 1, grow(0x7fffffff))));
  size_t got = 0;
  bool bad = false, ended = false;
  auto last_frame = peer.Until(
      [&](const h2::Frame& f) {
        if (f.stream != 1) return false;
        if (f.type == h2::kRstStream) return true;
        if (f.type == h2::kData) {
          got += f.payload.size();
          if (f.payload.find_first_not_of('f') != std::string::npos) bad = true;
        }
        ended = (f.flags & h2::kEndStream) != 0;
        return ended;
      },
      60 * core::Second);
  ASSERT_TRUE(last_frame.ok()) << last_frame.error().Message() << " after " << got;
  EXPECT_NE(last_frame->type, h2::kRstStream) << "reset, code " << last_frame->ErrorCode();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(bad);
  EXPECT_EQ(got, kBody);
  peer.Close();
}

// The same proxy before HTTP/1.1 callers, behind the request log's recorder.
struct Front1 {
  explicit Front1(const std::string& site_addr)
      : up([site_addr] { return net::Dial(site_addr, 5 * core::Second); }),
        proxy(std::make_shared<http::ReverseProxy>()) {
    proxy->Director = [](http::Request& out) {
      out.url.scheme = "http";
      out.url.host = "site";
    };
    proxy->Transport = [this](http::Request& out) { return up.RoundTrip(out); };
    proxy->ErrorLog = [](std::string_view) {};
    http::ServerOptions o;
    o.error_log = [](const std::string&) {};
    server.emplace(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
                     http::StatusRecorder rec(w);
                     proxy->ServeHTTP(rec, r);
                     std::lock_guard l(mu);
                     returned++;
                     status = rec.Status();
                     cv.notify_all();
                   }),
                   o);
  }
  bool WaitReturned(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kPatience, [&] { return returned >= n; });
  }
  Transport up;
  std::shared_ptr<http::ReverseProxy> proxy;
  std::mutex mu;
  std::condition_variable cv;
  int returned = 0, status = 0;
  std::optional<httptest::Server> server;
};

const std::string kCall1 = "GET /pkg.Svc/Call HTTP/1.1\r\nHost: front\r\n\r\n";

// Reads the caller's socket (whose reads time out after 5 s) until what came holds s; false when
// the stream ended or stalled first.
bool ReadUntil(int fd, std::string& got, std::string_view s) {
  char buf[4096];
  while (got.find(s) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Whether the caller's connection ends, what came before its end added to got.
bool Ends(int fd, std::string& got) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(HTTP1PulledReply, TheHandlerReturnsAndTheBodyGoesOutAsItComes) {
  Site site;
  httptest::Server back(site.Handler());
  Front1 front(back.Addr());
  int fd = http_testutil::DialFrom(front.server->Addr(), "127.0.0.1");
  ASSERT_EQ(::send(fd, kCall1.data(), kCall1.size(), MSG_NOSIGNAL), ssize_t(kCall1.size()));
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, got, "\r\n\r\n"));
  const std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
  got.erase(0, head.size());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/grpc"), std::string::npos) << head;
  // The site has sent its head and nothing more: the proxy's thread is back already.
  EXPECT_TRUE(front.WaitReturned(1)) << "the proxy's handler waits for the site's body";

  // A trickle: each write reaches the caller before the next one is sent.
  for (std::string bytes : {"one", "two-", "three"}) {
    site.Give(bytes);
    EXPECT_TRUE(ReadUntil(fd, got, bytes)) << bytes;
  }
  site.Finish(Site::End::kTrailer);
  EXPECT_TRUE(ReadUntil(fd, got, "\r\n0\r\n\r\n"));
  EXPECT_EQ(got, "3\r\none\r\n4\r\ntwo-\r\n5\r\nthree\r\n0\r\n\r\n") << "no trailer goes out over HTTP/1.1";
  EXPECT_TRUE(site.WaitReturned());
  {
    std::lock_guard l(front.mu);
    EXPECT_EQ(front.status, 200);
  }
  // The connection goes on to the next call.
  got.clear();
  ASSERT_EQ(::send(fd, kCall1.data(), kCall1.size(), MSG_NOSIGNAL), ssize_t(kCall1.size()));
  EXPECT_TRUE(ReadUntil(fd, got, "\r\n0\r\n\r\n")) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  ::close(fd);
}

// A reply of known length without a type gets the one its first bytes show, as a copied reply
// always did: its head waits for them.
TEST(HTTP1PulledReply, AReplyWithoutATypeGetsTheOneItsBytesShow) {
  Site site;
  site.type = "";
  site.length = "5";
  httptest::Server back(site.Handler());
  Front1 front(back.Addr());
  int fd = http_testutil::DialFrom(front.server->Addr(), "127.0.0.1");
  ASSERT_EQ(::send(fd, kCall1.data(), kCall1.size(), MSG_NOSIGNAL), ssize_t(kCall1.size()));
  site.Give("hello");
  site.Finish(Site::End::kTrailer);
  std::string got;
  EXPECT_TRUE(ReadUntil(fd, got, "\r\n\r\nhello")) << got;
  EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
  ::close(fd);
}

// The site's reset ends the caller's connection short of the last chunk; the caller's end resets
// the site's call.
TEST(HTTP1PulledReply, AResetOrTheCallersEndEndsTheOtherSide) {
  struct Case {
    const char* name;
    bool caller_leaves;
  } cases[] = {{"the site resets", false}, {"the caller leaves", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Site site;
    httptest::Server back(site.Handler());
    Front1 front(back.Addr());
    int fd = http_testutil::DialFrom(front.server->Addr(), "127.0.0.1");
    ASSERT_EQ(::send(fd, kCall1.data(), kCall1.size(), MSG_NOSIGNAL), ssize_t(kCall1.size()));
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, got, "\r\n\r\n"));
    site.Give("some");
    EXPECT_TRUE(ReadUntil(fd, got, "some"));
    if (tc.caller_leaves) {
      ::close(fd);
      EXPECT_TRUE(site.WaitReturned());
      std::lock_guard l(site.mu);
      EXPECT_TRUE(site.caller_gone) << "the site's call goes on after its caller left";
    } else {
      site.Finish(Site::End::kReset);
      EXPECT_TRUE(Ends(fd, got)) << "the caller's connection goes on";
      EXPECT_EQ(got.find("\r\n0\r\n"), std::string::npos) << "a cut reply reached the caller looking whole";
      ::close(fd);
    }
    site.Finish(Site::End::kReset);  // a call still going ends before the servers do
  }
}

}  // namespace
}  // namespace http2
