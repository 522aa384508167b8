// What an HTTP/2 peer that sends a body slowly, or takes a reply slowly, makes a stream's
// handler wait for: nothing. Bodies come whole (past memory into a file) before handlers start;
// replies past the peer's windows wait in the connection (past memory in a file) after their
// handlers return. Played through the real listener, as the gRPC port takes HTTP/2 over.
#include "platform/http/spill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/core/scope_exit.h"
#include "platform/http/budget.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/shares.h"
#include "platform/http/testutil_test.h"
#include "platform/http2/conns_test.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/net/reactor.h"
#include "testing/alloccount/alloc_count.h"
#include "testing/edge/h2.h"
#include "testing/edge/threads.h"

namespace http2 {
namespace {

namespace h2 = tctest::edge::h2;
using std::chrono::steady_clock;

template <typename F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = steady_clock::now() + limit;
  while (!f()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int OpenFiles() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return open; });
  }
};

// The body of `size` bytes whose byte k is Pattern(seed, k).
char Pattern(size_t seed, size_t k) { return static_cast<char>((k * 131 + seed * 7 + (k >> 11)) & 0xff); }
std::string Body(size_t seed, size_t size) {
  std::string b(size, '\0');
  for (size_t k = 0; k < size; k++) b[k] = Pattern(seed, k);
  return b;
}
std::string Digest(std::string_view body) {
  return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body));
}

// A request body that sends `first` bytes of its pattern in pieces, then waits for the gate,
// then sends the rest.
class StoppingBody : public io::Reader {
 public:
  StoppingBody(std::string body, size_t first, std::shared_ptr<Gate> g)
      : body_(std::move(body)), first_(first), g_(std::move(g)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    if (off_ == first_ && !waited_) {
      waited_ = true;
      g_->Wait();
    }
    size_t end = off_ < first_ ? first_ : body_.size();
    size_t k = std::min({n, end - off_, size_t{64} << 10});
    std::memcpy(p, body_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string body_;
  size_t first_, off_ = 0;
  bool waited_ = false;
  std::shared_ptr<Gate> g_;
};

// Reads the body whole and answers its digest; a body declared past its route's cap (1 MiB on
// /capped) is refused 413 unread, as generated servers do.
class UploadHandler : public http::Handler {
 public:
  static constexpr int64_t kCap = 1 << 20;
  std::atomic<int> started{0}, returned{0};
  std::atomic<int64_t> read{0};
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    started++;
    if (r.url.path == "/capped" && r.content_length > kCap) {
      http::Error(w, "413 Request Entity Too Large", 413);
    } else {
      auto body = io::ReadAll(*r.body);
      if (body.ok()) read += static_cast<int64_t>(body->size());
      (void)w.Write(body.ok() ? Digest(*body) : "error " + body.error().Message());
    }
    returned++;
  }
  http::BodyRoute RouteBody(const http::Request& r) const override {
    if (r.url.path == "/capped") return {.cap = kCap};
    return {};
  }
};

// A stream whose 5 MiB body comes in pieces and stops midway: its handler has not started while
// the body waits (no thread of the pool waits on the peer), and once the body is whole the
// handler reads every byte of it. The body is held in a file meanwhile, leased of the spill
// budget in its client's share, which is given back with the stream. Declared or not.
TEST(HTTP2Spill, ABodyThatStopsMidwayStartsNoHandlerUntilWhole) {
  struct Case {
    const char* name;
    bool declared;
  } cases[] = {{"declared length", true}, {"no declared length", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<UploadHandler>();
    httptest::Server s(NewH2CHandler(h));
    const std::string addr = s.Addr();
    auto& spill = http::BodyBudget::Spill();
    auto& shares = http::ClientShares::Process();
    const std::string client = c.declared ? "10.0.0.21" : "10.0.0.22";
    Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
    constexpr size_t kSize = size_t{5} << 20;
    const std::string body = Body(c.declared ? 1 : 2, kSize);
    auto g = std::make_shared<Gate>();
    auto req = http::Request::New(ctx::Context::Background(), "POST", "http://edge/upload",
                                  std::make_unique<StoppingBody>(body, kSize / 2, g), c.declared ? kSize : -1);
    ASSERT_TRUE(req.ok());
    req->header.Set("X-Real-Ip", client);
    auto call = std::async(std::launch::async, [&] { return t.RoundTrip(*req); });
    // The first half came (the windows opened for it as it was held), into the file.
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) >= static_cast<int64_t>(kSize / 2); }))
        << spill.HeldBy(client);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int files = OpenFiles();
    RecordProperty("started_while_stopped", std::to_string(h->started.load()));
    EXPECT_EQ(h->started, 0) << "the handler started before its body was whole";
    EXPECT_EQ(shares.HandlersOf(client), 0u);
    g->Release();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto resp = call.get();
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    auto got = io::ReadAll(*(*resp)->body);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), Digest(body));
    EXPECT_EQ(h->started, 1);
    EXPECT_EQ(h->read, static_cast<int64_t>(kSize));
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
    // Its file is closed (the connections are still open).
    EXPECT_TRUE(Eventually([&] { return OpenFiles() < files; })) << OpenFiles() << " open, " << files << " before";
  }
}

// A body declared past what its route takes is refused at once: its handler answers 413 while
// the caller has sent none of it.
TEST(HTTP2Spill, ABodyDeclaredPastItsRoutesCapIsRefusedUnread) {
  auto h = std::make_shared<UploadHandler>();
  httptest::Server s(NewH2CHandler(h));
  const std::string addr = s.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  auto g = std::make_shared<Gate>();
  constexpr size_t kSize = size_t{5} << 20;
  // Sends nothing until the answer came.
  auto req = http::Request::New(ctx::Context::Background(), "POST", "http://edge/capped",
                                std::make_unique<StoppingBody>(Body(3, kSize), 0, g), kSize);
  ASSERT_TRUE(req.ok());
  auto call = std::async(std::launch::async, [&] { return t.RoundTrip(*req); });
  auto ready = call.wait_for(std::chrono::seconds(5));
  g->Release();
  ASSERT_EQ(ready, std::future_status::ready) << "no answer while the body was held back";
  auto resp = call.get();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 413);
  EXPECT_EQ(h->read, 0);
  (void)io::ReadAll(*(*resp)->body);
}

// Asks for replies of `size` bytes on streams 1, 3, ... with every stream's window shut (and the
// connection's left at its first 64 KiB), for the client the x-real-ip field names.
struct ShutWindows {
  std::unique_ptr<h2::Peer> peer;
  core::Error Start(const std::string& addr, int streams, std::string_view client) {
    auto p = h2::Peer::Dial(addr, false);
    if (!p.ok()) return p.error();
    peer = std::move(*p);
    TC_CHECK(peer->Send(std::string(h2::kPreface) +
                        h2::EncodeFrame(h2::kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6))));
    (void)TC_TRY(peer->Handshake());
    std::string opening;
    for (int i = 0; i < streams; i++)
      opening += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 2 * i + 1,
                                 h2::RequestFields("/reply/" + std::to_string(i)) + h2::Literal("x-real-ip", client));
    return peer->Send(opening);
  }
  // Opens every window wide.
  core::Error Open() {
    TC_CHECK(peer->SendFrame(h2::kSettings, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6)));
    return peer->SendFrame(h2::kWindowUpdate, 0, 0, std::string("\x7f\xff\x00\x00", 4));
  }
};

// Writes a reply of kReply bytes, the pattern of its number; counts the handlers that returned.
constexpr size_t kReply = size_t{2} << 20;
// first, when given, runs before a reply's first write.
std::shared_ptr<http::Handler> ReplyHandler(std::atomic<int>& returned, std::atomic<int>& failed,
                                            std::function<void()> first = nullptr) {
  return NewH2CHandler(http::MakeHandler([&returned, &failed, first](http::ResponseWriter& w, http::Request& r) {
    if (!r.url.path.starts_with("/reply/")) {
      (void)w.Write("ok");
      return;
    }
    if (first) first();
    const size_t seed = std::stoul(std::string(r.url.path.substr(std::string_view("/reply/").size())));
    const std::string body = Body(seed, kReply);
    for (size_t off = 0; off < body.size(); off += 32 << 10)
      if (!w.Write(std::string_view(body).substr(off, 32 << 10)).ok()) {
        failed++;
        break;
      }
    returned++;
  }));
}

// 20 streams ask for 2 MiB each with their windows shut: every handler returns while the peer
// reads nothing (the replies wait in memory within the connection's budget, the rest in files);
// then the peer opens its windows and gets every reply whole and exact. What the replies held
// goes back once they went out.
TEST(HTTP2Spill, RepliesPastShutWindowsLetTheirHandlersReturn) {
  constexpr int kStreams = 20;
  std::atomic<int> returned{0}, failed{0};
  httptest::Server s(ReplyHandler(returned, failed));
  auto& spill = http::BodyBudget::Spill();
  auto& shares = http::ClientShares::Process();
  const std::string client = "10.0.0.23";
  const int files = OpenFiles();
  ShutWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), kStreams, client));
  bool all = Eventually([&] { return returned == kStreams; }, std::chrono::seconds(15));
  RecordProperty("returned_while_shut", std::to_string(returned.load()));
  EXPECT_TRUE(all) << returned << " of " << kStreams << " handlers returned";
  EXPECT_TRUE(Eventually([&] { return shares.HandlersOf(client) == 0; })) << shares.HandlersOf(client);
  EXPECT_GT(spill.HeldBy(client), 0);
  EXPECT_LE(QueuedBytes(), int64_t{1} << 20);
  ASSERT_FALSE(z.Open());
  std::map<uint32_t, std::string> got;
  std::set<uint32_t> ended;
  auto f = z.peer->Until(
      [&](const h2::Frame& f) {
        if (f.type == h2::kData) got[f.stream] += f.payload;
        if (f.type == h2::kRstStream) ADD_FAILURE() << "stream " << f.stream << " reset, code " << f.ErrorCode();
        if ((f.type == h2::kData && (f.flags & h2::kEndStream)) || f.type == h2::kRstStream) ended.insert(f.stream);
        return ended.size() == static_cast<size_t>(kStreams);
      },
      60 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << ended.size() << " replies";
  for (int i = 0; i < kStreams; i++) {
    const std::string& b = got[2 * i + 1];
    EXPECT_EQ(b.size(), kReply) << "stream " << 2 * i + 1;
    EXPECT_TRUE(b == Body(i, kReply)) << "stream " << 2 * i + 1 << " differs";
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  z.peer->Close();
  EXPECT_TRUE(Eventually([&] { return OpenFiles() <= files + 1; })) << OpenFiles() << " open, " << files << " before";
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
}

// Replies whose handlers returned and whose peer takes none of them for the write limit are
// reset, their files given back; the connection serves on.
TEST(HTTP2Spill, SpilledRepliesTheirPeerTakesNothingOfEndAtTheWriteLimit) {
  std::atomic<int> returned{0}, failed{0};
  Options o;
  o.write_timeout = core::Second;
  httptest::Server s(NewH2CHandler(ReplyHandler(returned, failed), o));
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.25";
  ShutWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), 4, client));
  EXPECT_TRUE(Eventually([&] { return returned == 4; })) << returned;
  std::set<uint32_t> reset;
  auto f = z.peer->Until(
      [&](const h2::Frame& f) {
        if (f.type == h2::kRstStream) {
          EXPECT_EQ(f.ErrorCode(), h2::kCancel) << f.stream;
          reset.insert(f.stream);
        }
        return reset.size() == 4;
      },
      20 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << reset.size() << " streams reset";
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  ASSERT_FALSE(z.peer->SendFrame(h2::kSettings, 0, 0, std::string("\x00\x04\x00\x01\x00\x00", 6)));
  ASSERT_FALSE(z.peer->SendHeaders(9, h2::RequestFields("/text")));
  auto r = z.peer->Until(
      [](const h2::Frame& f) { return f.stream == 9 && (f.type == h2::kHeaders || f.type == h2::kRstStream); },
      10 * core::Second);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->type, h2::kHeaders);
  z.peer->Close();
}

// What spilled bodies and replies lease goes back when their streams are reset and when their
// connection drops, and their files are closed.
TEST(HTTP2Spill, SpillLeasesGoBackWhenStreamsAreResetOrTheConnectionDrops) {
  auto h = std::make_shared<UploadHandler>();
  std::atomic<int> returned{0}, failed{0};
  auto replies = ReplyHandler(returned, failed);
  httptest::Server s(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path.starts_with("/reply/"))
      replies->ServeHTTP(w, r);
    else
      h->ServeHTTP(w, r);
  })));
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.24";
  const int files = OpenFiles();
  const std::string five_mib = std::to_string(5 << 20);
  auto upload = [&](h2::Peer& p, uint32_t id) {
    ASSERT_FALSE(p.SendHeaders(id,
                               h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") +
                                   h2::Literal(":path", "/upload") + h2::Literal(":authority", "edge") +
                                   h2::Literal("content-length", five_mib) + h2::Literal("x-real-ip", client),
                               false));
    // Within the stream's first window.
    for (int i = 0; i < 32; i++) ASSERT_FALSE(p.SendFrame(h2::kData, 0, id, std::string(16 << 10, 'u')));
  };
  {
    SCOPED_TRACE("request bodies");
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE((*p)->Handshake().ok());
    upload(**p, 1);
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) >= int64_t{5} << 20; })) << spill.HeldBy(client);
    ASSERT_FALSE((*p)->SendFrame(h2::kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
    upload(**p, 3);
    upload(**p, 5);
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) >= int64_t{10} << 20; })) << spill.HeldBy(client);
    (*p)->Close();
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
    EXPECT_EQ(h->started, 0);
  }
  {
    SCOPED_TRACE("replies");
    ShutWindows z;
    ASSERT_FALSE(z.Start(s.Addr(), 4, client));
    EXPECT_TRUE(Eventually([&] { return returned == 4; })) << returned;
    EXPECT_GT(spill.HeldBy(client), 0);
    const int64_t four = spill.HeldBy(client);
    ASSERT_FALSE(z.peer->SendFrame(h2::kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) < four; })) << spill.HeldBy(client);
    z.peer->Close();
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  }
  EXPECT_TRUE(Eventually([&] { return OpenFiles() <= files + 1; })) << OpenFiles() << " open, " << files << " before";
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
}

// Frames of the raw peer's own making need the 31-bit numbers of WINDOW_UPDATE and SETTINGS.
uint32_t Be32(std::string_view p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(p[3]));
}

// One stream's body sent by hand as the server's windows let it: what the peer may send is what
// the windows it was given add up to, so what the server let in is seen on the wire.
struct WindowedUpload {
  std::unique_ptr<h2::Peer> peer;
  std::string body;
  std::string path = "/upload";
  size_t sent = 0;
  int64_t stream_left = 65535, conn_left = 65535;
  std::string reply;
  bool replied = false;

  core::Error Start(std::unique_ptr<net::Conn> conn, std::string_view client) {
    auto p = h2::Peer::Over(std::move(conn));
    if (!p.ok()) return p.error();
    peer = std::move(*p);
    auto settings = TC_TRY(peer->Handshake());
    if (auto w = settings.Setting(4)) stream_left = *w;
    return peer->SendHeaders(1,
                             h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") +
                                 h2::Literal(":path", path) + h2::Literal(":authority", "edge") +
                                 h2::Literal("content-length", std::to_string(body.size())) +
                                 h2::Literal("x-real-ip", client),
                             false);
  }
  // Sends what the windows let out.
  core::Error Send() {
    while (sent < body.size()) {
      const int64_t n = std::min<int64_t>({16 << 10, stream_left, conn_left, static_cast<int64_t>(body.size() - sent)});
      if (n <= 0) return nullptr;
      const bool last = sent + static_cast<size_t>(n) == body.size();
      TC_CHECK(peer->SendFrame(h2::kData, last ? h2::kEndStream : 0, 1, std::string_view(body).substr(sent, n)));
      sent += static_cast<size_t>(n);
      stream_left -= n;
      conn_left -= n;
    }
    return nullptr;
  }
  void Take(const h2::Frame& f) {
    if (f.type == h2::kWindowUpdate && f.payload.size() == 4)
      (f.stream == 0 ? conn_left : stream_left) += Be32(f.payload) & 0x7fffffff;
    if (f.stream == 1 && f.type == h2::kData) reply += f.payload;
    if (f.stream == 1 && (f.flags & h2::kEndStream) && (f.type == h2::kData || f.type == h2::kHeaders)) replied = true;
    if (f.stream == 1 && f.type == h2::kRstStream) replied = true;
  }
  // Sends what the windows let out, then learns of every window the server opened until it has
  // answered a PING: once a round opens none, the server holds the body back. False when a
  // round failed.
  bool SendUntilHeld() {
    for (int round = 0; round < 1000; round++) {
      const size_t before = sent;
      if (Send()) return false;
      if (sent == body.size()) return true;
      if (peer->SendFrame(h2::kPing, 0, 0, std::string(8, 'w'))) return false;
      auto f = peer->Until(
          [&](const h2::Frame& f) {
            Take(f);
            return f.type == h2::kPing && (f.flags & h2::kAck);
          },
          30 * core::Second);
      if (!f.ok()) return false;
      if (sent == before && (stream_left <= 0 || conn_left <= 0)) return true;
    }
    return false;
  }
  // Sends the rest as the windows open and reads the reply to its end.
  core::Error Finish() {
    while (!replied) {
      TC_CHECK(Send());
      auto f = TC_TRY(peer->Next(30 * core::Second));
      Take(f);
    }
    return nullptr;
  }
};

// A write of a spilled body that the disk holds up (the test holds the first one) holds up
// nothing else: the loop of its connection runs what it is handed, other connections are
// answered, and the peer is let send no more than the stream holds in memory while nothing of
// it can be written. Once the write is let go the windows open again and the body reaches its
// handler whole.
TEST(HTTP2Spill, AWriteTheDiskHoldsUpLeavesTheLoopServingOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  http::SpillFile::SetWriteHookForTests([&] {
    std::unique_lock l(mu);
    if (go) return;
    held = true;
    cv.notify_all();
    // Until the others were answered; bounded, so that a loop held up here fails the test
    // rather than hangs it.
    if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return go; })) go = true;
  });
  auto release = [&] {
    {
      std::lock_guard l(mu);
      go = true;
    }
    cv.notify_all();
  };
  core::ScopeExit unhook([&] {
    release();
    http::SpillFile::SetWriteHookForTests(nullptr);
  });
  auto wait_for = [&](const bool& what) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return what; });
  };
  auto h = std::make_shared<UploadHandler>();
  httptest::Server s(NewH2CHandler(h));
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.26";
  constexpr size_t kSize = size_t{8} << 20;
  WindowedUpload up;
  up.body = Body(26, kSize);
  auto conn = net::Dial(s.Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  const int fd = (*conn)->PollFd();
  ASSERT_FALSE(up.Start(std::move(*conn), client));
  const int server_end = http_testutil::ServerEnd(fd);
  ASSERT_GE(server_end, 0);
  ASSERT_TRUE(up.SendUntilHeld()) << "the windows stopped being answered, " << up.sent << " bytes sent";
  ASSERT_TRUE(wait_for(held)) << "no write of the body began, " << up.sent << " bytes sent";

  bool ran = false;
  ASSERT_TRUE(net::Reactor::Process().Soon(server_end, [&](net::Reactor::Wake) {
    {
      std::lock_guard l(mu);
      ran = true;
    }
    cv.notify_all();
  }));
  EXPECT_TRUE(wait_for(ran)) << "the connection's loop waits for the disk";
  // Connections of their own, spread over the loops.
  std::vector<std::unique_ptr<h2::Peer>> probes;
  for (int i = 0; i < 16; i++) {
    auto p = h2::Peer::Dial(s.Addr());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_TRUE((*p)->Handshake().ok());
    ASSERT_FALSE((*p)->SendHeaders(1, h2::RequestFields("/probe") + h2::Literal("x-real-ip", "10.0.0.27")));
    probes.push_back(std::move(*p));
  }
  for (size_t i = 0; i < probes.size(); i++) {
    auto r = probes[i]->Until([](const h2::Frame& f) { return f.stream == 1 && f.type != h2::kWindowUpdate; },
                              20 * core::Second);
    ASSERT_TRUE(r.ok()) << "probe " << i << ": " << r.error().Message();
    EXPECT_EQ(r->type, h2::kHeaders) << "probe " << i;
  }
  // Still held: the body is past what memory holds for it, and the peer sent no more than the
  // windows it had before the disk stopped (the stream's and what memory took of it).
  EXPECT_TRUE(up.SendUntilHeld());
  RecordProperty("sent_while_held", std::to_string(up.sent));
  EXPECT_LE(up.sent, size_t{2} << 20) << "the peer was let send what nothing could write";
  EXPECT_EQ(h->started, 16) << "the upload's handler started before its body was whole";

  release();
  ASSERT_FALSE(up.Finish()) << up.sent << " bytes sent";
  EXPECT_EQ(up.sent, kSize);
  EXPECT_EQ(up.reply, Digest(up.body));
  EXPECT_EQ(h->started, 17);
  EXPECT_EQ(h->read, static_cast<int64_t>(kSize));
  up.peer->Close();
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
}

// The disk held as a slow one would: the first write (or read) of a spilled body waits, on the
// thread that makes it, until the test lets it go; those after it go on. Bounded, so that a
// thread held up here fails the test rather than hangs it.
class HeldDisk {
 public:
  enum What { kWrites, kReads };
  explicit HeldDisk(What what) : what_(what), st_(std::make_shared<State>()) {
    auto hook = [st = st_] {
      std::unique_lock l(st->mu);
      if (st->go) return;
      st->held = true;
      st->cv.notify_all();
      if (!st->cv.wait_for(l, std::chrono::seconds(60), [&] { return st->go; })) st->go = true;
    };
    if (what_ == kWrites)
      http::SpillFile::SetWriteHookForTests(hook);
    else
      http::SpillFile::SetReadHookForTests(hook);
  }
  ~HeldDisk() {
    Release();
    if (what_ == kWrites)
      http::SpillFile::SetWriteHookForTests(nullptr);
    else
      http::SpillFile::SetReadHookForTests(nullptr);
  }
  // Whether the first one began.
  bool WaitHeld() {
    std::unique_lock l(st_->mu);
    return st_->cv.wait_for(l, std::chrono::seconds(30), [&] { return st_->held; });
  }
  void Release() {
    {
      std::lock_guard l(st_->mu);
      st_->go = true;
    }
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, go = false;
  };
  What what_;
  std::shared_ptr<State> st_;
};

// While the disk holds up a spilled body's first write, all the peer sent of it is in memory
// (the file has none of it): every byte of it is leased of the process's budget for bodies, in
// the client's share, and goes back once the body is in its file and read.
TEST(HTTP2Spill, WhatMemoryHoldsOfABodyTheDiskHoldsUpIsLeased) {
  auto h = std::make_shared<UploadHandler>();
  httptest::Server s(NewH2CHandler(h));
  // Let go before the server ends, however the test does.
  HeldDisk disk(HeldDisk::kWrites);
  auto& memory = http::BodyBudget::Process();
  const std::string client = "10.0.0.30";
  WindowedUpload up;
  up.body = Body(30, size_t{8} << 20);
  auto conn = net::Dial(s.Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE(up.Start(std::move(*conn), client));
  ASSERT_TRUE(up.SendUntilHeld()) << "the windows stopped being answered, " << up.sent << " bytes sent";
  ASSERT_TRUE(disk.WaitHeld()) << "no write of the body began, " << up.sent << " bytes sent";
  // Taken in: the server answered a PING sent after the last of them.
  ASSERT_TRUE(up.SendUntilHeld());
  RecordProperty("sent_while_held", std::to_string(up.sent));
  RecordProperty("leased_while_held", std::to_string(memory.HeldBy(client)));
  EXPECT_GT(up.sent, size_t{256} << 10);
  EXPECT_GE(memory.HeldBy(client), static_cast<int64_t>(up.sent)) << "bytes held in memory unleased";

  disk.Release();
  ASSERT_FALSE(up.Finish()) << up.sent << " bytes sent";
  EXPECT_EQ(up.reply, Digest(up.body));
  up.peer->Close();
  EXPECT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0; })) << memory.HeldBy(client);
}

// A client whose spilled body, held in memory while the disk is slow, would pass its share of the
// budget for bodies is answered 503 at its share, as past the budget; another client's body is
// served meanwhile, and the first client's leases go back once the disk lets its write go.
TEST(HTTP2Spill, AClientPastItsShareWhileTheDiskIsSlowIsRefusedAndOthersServed) {
  constexpr int64_t kShare = 512 << 10;
  auto& memory = http::BodyBudget::Process();
  auto& spill = http::BodyBudget::Spill();
  memory.SetClientShare(kShare);
  core::ScopeExit share([&] { memory.SetClientShare(0); });
  auto h = std::make_shared<UploadHandler>();
  httptest::Server s(NewH2CHandler(h));
  HeldDisk disk(HeldDisk::kWrites);
  const std::string addr = s.Addr();
  const std::string slow = "10.0.0.31", other = "10.0.0.32";
  auto post = [](Transport& t, const std::string& body,
                 const std::string& client) -> core::Result<std::unique_ptr<http::Response>> {
    auto req = http::Request::New(ctx::Context::Background(), "POST", "http://edge/upload",
                                  std::make_unique<io::StringReader>(body), static_cast<int64_t>(body.size()));
    if (!req.ok()) return req.error();
    req->header.Set("X-Real-Ip", client);
    return t.RoundTrip(*req);
  };
  Transport ts([addr] { return net::Dial(addr, 5 * core::Second); });
  const std::string big = Body(31, size_t{8} << 20);
  auto call = std::async(std::launch::async, [&] { return post(ts, big, slow); });
  ASSERT_TRUE(disk.WaitHeld()) << "no write of the body began";
  const bool answered = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "no answer while the client held " << memory.HeldBy(slow) << " bytes of memory";
  EXPECT_LE(memory.HeldBy(slow), kShare);
  if (answered) {
    auto resp = call.get();
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 503);
    (void)io::ReadAll(*(*resp)->body);
  }
  {
    SCOPED_TRACE("another client, while the disk is held");
    Transport to([addr] { return net::Dial(addr, 5 * core::Second); });
    const std::string small = Body(32, size_t{256} << 10);
    auto resp = post(to, small, other);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    auto got = io::ReadAll(*(*resp)->body);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), Digest(small));
  }
  disk.Release();
  if (!answered) (void)call.get();
  EXPECT_EQ(h->started, 1) << "the refused body reached its handler";
  EXPECT_TRUE(Eventually([&] { return memory.HeldBy(slow) == 0; })) << memory.HeldBy(slow);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(slow) == 0; })) << spill.HeldBy(slow);
}

// Reads the body as it comes (its route streams it: none of it goes to a file) and answers its
// digest.
class StreamingDigest : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto body = io::ReadAll(*r.body);
    (void)w.Write(body.ok() ? Digest(*body) : "error " + body.error().Message());
  }
  http::BodyRoute RouteBody(const http::Request&) const override { return {.streams = true}; }
};

// Reads the body whole and answers its digest (/upload), or relays it through a call to `back`
// and answers what that does.
class RelayHandler : public http::Handler {
 public:
  explicit RelayHandler(Transport& back) : back_(back) {}
  std::atomic<int> started{0};
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    started++;
    if (r.url.path == "/probe") {
      (void)w.Write("ok");
      return;
    }
    if (r.url.path == "/upload") {
      auto body = io::ReadAll(*r.body);
      (void)w.Write(body.ok() ? Digest(*body) : "error " + body.error().Message());
      return;
    }
    auto out = http::Request::New(r.Context(), "POST", "http://back/up", std::move(r.body), r.content_length);
    if (!out.ok()) return http::Error(w, out.error().Message(), 500);
    auto resp = back_.RoundTrip(*out);
    if (!resp.ok()) return http::Error(w, resp.error().Message(), 502);
    auto b = io::ReadAll(*(*resp)->body);
    (void)w.Write(b.ok() ? *b : "error " + b.error().Message());
  }

 private:
  Transport& back_;
};

// A spilled body read back from its file while the disk holds up the read, by its handler or by
// the loop of the call its handler relays it through, holds up no other stream of its
// connection: one opened meanwhile is answered. Once the read goes on the body comes whole.
TEST(HTTP2Spill, ABodyReadBackWhileTheDiskHoldsItUpLeavesItsConnectionServing) {
  for (const char* path : {"/upload", "/relay"}) {
    SCOPED_TRACE(path);
    // Takes the relayed body as it comes, in memory.
    httptest::Server back(NewH2CHandler(std::make_shared<StreamingDigest>()));
    const std::string back_addr = back.Addr();
    Transport to_back([back_addr] { return net::Dial(back_addr, 5 * core::Second); });
    auto h = std::make_shared<RelayHandler>(to_back);
    httptest::Server s(NewH2CHandler(h));
    HeldDisk disk(HeldDisk::kReads);
    WindowedUpload up;
    up.body = Body(33, size_t{3} << 20);
    up.path = path;
    auto conn = net::Dial(s.Addr(), 5 * core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE(up.Start(std::move(*conn), "10.0.0.33"));
    // All of it, as the windows open.
    while (up.sent < up.body.size()) {
      ASSERT_FALSE(up.Send());
      auto f = up.peer->Next(30 * core::Second);
      ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << up.sent << " bytes sent";
      up.Take(*f);
    }
    ASSERT_TRUE(disk.WaitHeld()) << "no read of the body began";
    ASSERT_FALSE(up.peer->SendHeaders(3, h2::RequestFields("/probe")));
    auto r = up.peer->Until(
        [&](const h2::Frame& f) {
          up.Take(f);
          return f.stream == 3 && f.type != h2::kWindowUpdate;
        },
        20 * core::Second);
    EXPECT_TRUE(r.ok()) << "no answer on the connection while its body's read was held: " << r.error().Message();
    if (r.ok()) {
      EXPECT_EQ(r->type, h2::kHeaders);
    }
    disk.Release();
    ASSERT_FALSE(up.Finish());
    EXPECT_EQ(up.reply, Digest(up.body));
    up.peer->Close();
  }
}

// Reads a little of its body back, waits to be let go, then reads the rest: says how that went.
class PausingReader : public http::Handler {
 public:
  Gate paused, resume;
  std::promise<std::string> outcome;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    char first[4096];
    auto n = r.body->Read(first, sizeof first);
    paused.Release();
    resume.Wait();
    auto rest = io::ReadAll(*r.body);
    outcome.set_value(!n.ok() || !rest.ok() ? "failed" : "ended after " + std::to_string(*n + rest->size()) + " bytes");
    (void)w.Write("done");
  }
};

// A stream reset while its handler reads its spilled body back: the handler's next read fails,
// rather than ending early as if what it had read were the whole body. The file's lease goes.
TEST(HTTP2Spill, AStreamResetWhileItsSpilledBodyIsReadBackFailsTheNextRead) {
  auto h = std::make_shared<PausingReader>();
  auto outcome = h->outcome.get_future();
  httptest::Server s(NewH2CHandler(h));
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.34";
  WindowedUpload up;
  up.body = Body(34, size_t{3} << 20);
  auto conn = net::Dial(s.Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE(up.Start(std::move(*conn), client));
  while (up.sent < up.body.size()) {
    ASSERT_FALSE(up.Send());
    auto f = up.peer->Next(30 * core::Second);
    ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << up.sent << " bytes sent";
    up.Take(*f);
  }
  h->paused.Wait();
  ASSERT_FALSE(up.peer->SendFrame(h2::kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));
  // Taken in before the handler reads on.
  ASSERT_FALSE(up.peer->SendFrame(h2::kPing, 0, 0, std::string(8, 'r')));
  auto f =
      up.peer->Until([](const h2::Frame& f) { return f.type == h2::kPing && (f.flags & h2::kAck); }, 20 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  h->resume.Release();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "failed");
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  up.peer->Close();
}

// A stream reset, or a connection that drops, while a piece of its body is being written: the
// write ends on its own once the disk lets it go, and the body's file and leases (of the disk
// and of memory) go back; the connection of the stream reset serves on.
TEST(HTTP2Spill, AStreamThatEndsWhileItsBodyIsWrittenGivesItsFileAndLeasesBack) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "the connection drops" : "the stream is reset");
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, go = false;
    http::SpillFile::SetWriteHookForTests([&] {
      std::unique_lock l(mu);
      if (go) return;
      held = true;
      cv.notify_all();
      if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return go; })) go = true;
    });
    auto release = [&] {
      {
        std::lock_guard l(mu);
        go = true;
      }
      cv.notify_all();
    };
    core::ScopeExit unhook([&] {
      release();
      http::SpillFile::SetWriteHookForTests(nullptr);
    });
    auto h = std::make_shared<UploadHandler>();
    httptest::Server s(NewH2CHandler(h));
    auto& spill = http::BodyBudget::Spill();
    auto& memory = http::BodyBudget::Process();
    const std::string client = drop ? "10.0.0.29" : "10.0.0.28";
    const int files = OpenFiles();
    WindowedUpload up;
    up.body = Body(28, size_t{8} << 20);
    auto conn = net::Dial(s.Addr(), 5 * core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE(up.Start(std::move(*conn), client));
    ASSERT_TRUE(up.SendUntilHeld());
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held; })) << "no write of the body began";
    }
    if (drop) {
      up.peer->Close();
    } else {
      ASSERT_FALSE(up.peer->SendFrame(h2::kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));
      // Taken in before the write is let go.
      ASSERT_FALSE(up.peer->SendFrame(h2::kPing, 0, 0, std::string(8, 'r')));
      auto f = up.peer->Until([](const h2::Frame& f) { return f.type == h2::kPing && (f.flags & h2::kAck); },
                              20 * core::Second);
      ASSERT_TRUE(f.ok()) << f.error().Message();
    }
    EXPECT_GT(spill.HeldBy(client), 0) << "the file went before its write ended";
    release();
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
    EXPECT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0; })) << memory.HeldBy(client);
    // The client's end is open until its peer goes; the server's too while the stream's
    // connection serves on.
    EXPECT_TRUE(Eventually([&] { return OpenFiles() <= files + (drop ? 1 : 2); }))
        << OpenFiles() << " open, " << files << " before";
    EXPECT_EQ(h->started, 0);
    if (!drop) {
      ASSERT_FALSE(up.peer->SendHeaders(3, h2::RequestFields("/after")));
      auto r = up.peer->Until([](const h2::Frame& f) { return f.stream == 3 && f.type != h2::kWindowUpdate; },
                              20 * core::Second);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->type, h2::kHeaders);
      up.peer->Close();
    }
    EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
  }
}

// One reply of kReply bytes (stream 1, the pattern of 0) held back by its shut window until its
// handler returned, most of it in its file; then its windows open, and the disk holds up the
// first read of that file (HeldDisk) while what memory held goes out.
struct HeldReply {
  ShutWindows z;
  std::map<uint32_t, std::string> got;
  bool ended = false;

  core::Error Start(const std::string& addr, std::string_view client, std::atomic<int>& returned, HeldDisk& disk) {
    TC_CHECK(z.Start(addr, 1, client));
    if (!Eventually([&] { return returned == 1; })) return core::errors::New("the handler did not return");
    if (http::BodyBudget::Spill().HeldBy(client) <= 0) return core::errors::New("nothing of the reply spilled");
    TC_CHECK(z.peer->SendFrame(h2::kWindowUpdate, 0, 1, std::string("\x7f\xff\x00\x00", 4)));
    TC_CHECK(z.peer->SendFrame(h2::kWindowUpdate, 0, 0, std::string("\x7f\xff\x00\x00", 4)));
    if (!disk.WaitHeld()) return core::errors::New("no read of the reply's file began");
    return nullptr;
  }
  void Take(const h2::Frame& f) {
    if (f.type == h2::kData) got[f.stream] += f.payload;
    if (f.stream == 1 && (f.type == h2::kRstStream || (f.type == h2::kData && (f.flags & h2::kEndStream))))
      ended = true;
  }
  // Frames until the server answered a PING sent now: false when it did not within the limit.
  bool Pinged(char tag) {
    if (z.peer->SendFrame(h2::kPing, 0, 0, std::string(8, tag))) return false;
    auto f = z.peer->Until(
        [&](const h2::Frame& f) {
          Take(f);
          return f.type == h2::kPing && (f.flags & h2::kAck);
        },
        20 * core::Second);
    return f.ok();
  }
};

// A spilled reply whose read back from its file the disk holds up holds up no other stream of
// its connection: one opened meanwhile is answered. Once the read goes on the reply comes whole
// and exact, and its file's lease goes back.
TEST(HTTP2Spill, AReplyReadBackWhileTheDiskHoldsItUpLeavesItsConnectionServing) {
  std::atomic<int> returned{0}, failed{0};
  httptest::Server s(ReplyHandler(returned, failed));
  // Let go before the server ends, however the test does.
  HeldDisk disk(HeldDisk::kReads);
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.35";
  const int64_t before = spill.HeldBy(client);
  HeldReply r;
  ASSERT_FALSE(r.Start(s.Addr(), client, returned, disk));
  ASSERT_FALSE(r.z.peer->SendHeaders(3, h2::RequestFields("/text") + h2::Literal("x-real-ip", client)));
  auto probe = r.z.peer->Until(
      [&](const h2::Frame& f) {
        r.Take(f);
        return f.stream == 3 && f.type != h2::kWindowUpdate;
      },
      20 * core::Second);
  EXPECT_TRUE(probe.ok()) << "no answer on the connection while its reply's read was held: " << probe.error().Message();
  if (probe.ok()) {
    EXPECT_EQ(probe->type, h2::kHeaders);
  }
  RecordProperty("sent_while_held", std::to_string(r.got[1].size()));
  EXPECT_LT(r.got[1].size(), kReply);
  EXPECT_FALSE(r.ended) << "the reply ended while its file's read was held";
  disk.Release();
  auto f = r.z.peer->Until(
      [&](const h2::Frame& f) {
        r.Take(f);
        return r.ended;
      },
      30 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << r.got[1].size() << " bytes of the reply";
  EXPECT_EQ(f->type, h2::kData) << "the reply was reset";
  EXPECT_EQ(r.got[1].size(), kReply);
  EXPECT_TRUE(r.got[1] == Body(0, kReply)) << "the reply differs";
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == before; })) << spill.HeldBy(client);
  r.z.peer->Close();
}

// A stream reset, or a connection that drops, while its spilled reply's read is held up by the
// disk: the connection takes that in meanwhile (it answers a PING, or lets the connection go),
// and once the disk lets the read go the reply's file and its lease go back; the connection of
// the stream reset serves on.
TEST(HTTP2Spill, AReplyThatEndsWhileItsFileIsReadGivesItsFileAndLeaseBack) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "the connection drops" : "the stream is reset");
    std::atomic<int> returned{0}, failed{0};
    httptest::Server s(ReplyHandler(returned, failed));
    HeldDisk disk(HeldDisk::kReads);
    auto& spill = http::BodyBudget::Spill();
    const std::string client = drop ? "10.0.0.37" : "10.0.0.36";
    const int64_t before = spill.HeldBy(client);
    const int files = OpenFiles();
    HeldReply r;
    ASSERT_FALSE(r.Start(s.Addr(), client, returned, disk));
    if (drop) {
      r.z.peer->Close();
      EXPECT_TRUE(
          Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }, std::chrono::seconds(20)))
          << "the connection did not end while its reply's read was held";
    } else {
      ASSERT_FALSE(r.z.peer->SendFrame(h2::kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));
      // Taken in before the read is let go.
      EXPECT_TRUE(r.Pinged('r')) << "no answer on the connection while its reply's read was held";
    }
    EXPECT_GT(spill.HeldBy(client), before) << "the file went before its read ended";
    disk.Release();
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == before; })) << spill.HeldBy(client);
    // The client's end is open until its peer goes; the server's too while the stream's
    // connection serves on.
    EXPECT_TRUE(Eventually([&] { return OpenFiles() <= files + (drop ? 1 : 2); }))
        << OpenFiles() << " open, " << files << " before";
    if (!drop) {
      ASSERT_FALSE(r.z.peer->SendHeaders(3, h2::RequestFields("/text") + h2::Literal("x-real-ip", client)));
      auto f = r.z.peer->Until([](const h2::Frame& f) { return f.stream == 3 && f.type != h2::kWindowUpdate; },
                               20 * core::Second);
      ASSERT_TRUE(f.ok()) << f.error().Message();
      EXPECT_EQ(f->type, h2::kHeaders);
      EXPECT_TRUE(r.got[1].size() < kReply) << "the reset reply came whole";
      r.z.peer->Close();
    }
    EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
  }
}

// A spilled reply whose handler still writes while the disk holds up the read of its file: the
// handler's bytes go on into the file meanwhile and it returns, and the peer gets the reply in
// its order once the read goes on.
TEST(HTTP2Spill, AHandlerWritesOnWhileItsSpilledReplysReadIsHeld) {
  const std::string body = Body(5, kReply);
  Gate half;
  std::atomic<bool> at_half{false}, returned{false};
  std::atomic<int> failed{0};
  httptest::Server s(NewH2CHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    for (size_t off = 0; off < body.size(); off += 32 << 10) {
      if (off == body.size() / 2) {
        at_half = true;
        half.Wait();
      }
      if (!w.Write(std::string_view(body).substr(off, 32 << 10)).ok()) {
        failed++;
        break;
      }
    }
    returned = true;
  })));
  core::ScopeExit let_go([&] { half.Release(); });
  HeldDisk disk(HeldDisk::kReads);
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.38";
  ShutWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), 1, client));
  ASSERT_TRUE(Eventually([&] { return at_half.load(); })) << "the handler did not write half its reply";
  EXPECT_GT(spill.HeldBy(client), 0) << "nothing of the reply spilled";
  ASSERT_FALSE(z.peer->SendFrame(h2::kWindowUpdate, 0, 1, std::string("\x7f\xff\x00\x00", 4)));
  ASSERT_FALSE(z.peer->SendFrame(h2::kWindowUpdate, 0, 0, std::string("\x7f\xff\x00\x00", 4)));
  ASSERT_TRUE(disk.WaitHeld()) << "no read of the reply's file began";
  half.Release();
  EXPECT_TRUE(Eventually([&] { return returned.load(); }, std::chrono::seconds(20)))
      << "the handler waits for the read of its reply's file";
  disk.Release();
  std::string got;
  auto f = z.peer->Until(
      [&](const h2::Frame& f) {
        if (f.stream == 1 && f.type == h2::kData) got += f.payload;
        return f.stream == 1 && (f.type == h2::kRstStream || (f.type == h2::kData && (f.flags & h2::kEndStream)));
      },
      30 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << got.size() << " bytes of the reply";
  EXPECT_EQ(f->type, h2::kData) << "the reply was reset";
  EXPECT_EQ(got.size(), kReply);
  EXPECT_TRUE(got == body) << "the reply differs";
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  z.peer->Close();
}

// The frames of stream 1 of a reply taken as they come: its bytes, and whether it ended (its last
// DATA, or a reset with its code).
struct Taken {
  std::map<uint32_t, std::string> got;
  std::set<uint32_t> ended;
  std::map<uint32_t, uint32_t> reset;
  void Take(const h2::Frame& f) {
    if (f.type == h2::kData) got[f.stream] += f.payload;
    if (f.type == h2::kRstStream) reset[f.stream] = f.ErrorCode();
    if ((f.type == h2::kData && (f.flags & h2::kEndStream)) || f.type == h2::kRstStream) ended.insert(f.stream);
  }
  // Frames for d, or until done says enough: false when it never did.
  template <typename F>
  bool For(h2::Peer& p, std::chrono::milliseconds d, F done) {
    const auto until = steady_clock::now() + d;
    while (!done()) {
      if (steady_clock::now() >= until) return false;
      auto f = p.Next(100 * core::Millisecond);
      if (f.ok()) Take(*f);
    }
    return true;
  }
};

// Reads its body back as a loop relaying it would (ReadOrWake, waiting for each wake it is
// promised) once start has run, and answers its digest, or "error " and why the read failed.
class WokenReader : public http::Handler {
 public:
  explicit WokenReader(std::function<void(const http::Request&)> start) : start_(std::move(start)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    start_(r);
    std::mutex mu;
    std::condition_variable cv;
    int woken = 0;
    std::string got;
    char buf[16 << 10];
    for (;;) {
      int seen;
      {
        std::lock_guard l(mu);
        seen = woken;
      }
      auto n = r.body->ReadOrWake(buf, sizeof buf, [&] {
        std::lock_guard l(mu);
        woken++;
        cv.notify_all();
      });
      if (!n.ok() && core::errors::Is(n.error(), io::ErrNotReady)) {
        std::unique_lock l(mu);
        if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return woken > seen; })) {
          (void)w.Write("error no wake came");
          return;
        }
        continue;
      }
      if (!n.ok()) {
        (void)w.Write("error " + n.error().Message());
        return;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    (void)w.Write(Digest(got));
  }

 private:
  std::function<void(const http::Request&)> start_;
};

// A spilled body read back by a loop while its client's share of the body budget is spent (by
// its other bodies) but for less than the least piece: the piece it would read ahead is refused,
// and the read fails as that of a body past the budget does, nothing of the file read into
// memory; the body's file and leases go back. With room for less than a whole piece but more
// than the least, the same body read back the same way comes whole in smaller pieces, within the
// share; with room, whole.
TEST(HTTP2Spill, ABodyReadBackPastTheClientsShareFailsAsPastTheBudget) {
  auto& memory = http::BodyBudget::Process();
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.46";
  ASSERT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0; }));
  // What the share has left once the handler starts; 0: nothing of it taken.
  std::atomic<int64_t> room{0};
  std::atomic<int64_t> others{0};
  core::ScopeExit give([&] {
    if (int64_t n = others.exchange(0)) memory.Give(n, client);
  });
  auto h = std::make_shared<WokenReader>([&](const http::Request& r) {
    // All the share but room, taken as the handler starts: the body is whole in its file.
    if (room == 0) return;
    const int64_t n = memory.ClientShare() - memory.HeldBy(r.client) - room;
    if (memory.Take(n, r.client)) others = n;
  });
  httptest::Server s(NewH2CHandler(h));
  constexpr auto kLeast = static_cast<int64_t>(http::kLeastSpillPiece);
  struct Case {
    const char* name;
    int64_t room;
    bool whole;
  } cases[] = {{"less than the least piece left", kLeast / 2, false},
               {"less than a whole piece left", 5 * kLeast, true},
               {"room in the share", 0, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    room = tc.room;
    WindowedUpload up;
    up.body = Body(46, size_t{3} << 20);
    auto conn = net::Dial(s.Addr(), 5 * core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE(up.Start(std::move(*conn), client));
    ASSERT_FALSE(up.Finish()) << up.sent << " bytes sent";
    if (tc.room) {
      EXPECT_GT(others.load(), 0) << "the share was not spent";
    }
    EXPECT_EQ(up.reply, tc.whole ? Digest(up.body) : "error " + http::ErrBodyBudget.Message());
    EXPECT_LE(memory.HeldBy(client), memory.ClientShare());
    if (int64_t n = others.exchange(0)) memory.Give(n, client);
    up.peer->Close();
    EXPECT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0; })) << memory.HeldBy(client);
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  }
}

// Many spilled replies read back at once while the disk holds their reads: each piece on its way
// from a file is leased of the body budget in the client's share from the moment its read is asked
// for (those waiting for a spill thread too), so the budget counts every one of them; once the
// reads go on every reply comes whole and exact, and the budget ends where it began.
TEST(HTTP2Spill, ManyRepliesReadBackAtOnceAreCountedInTheBodyBudget) {
  constexpr int kStreams = 12;
  constexpr auto kPiece = static_cast<int64_t>(http::kSpillPiece);
  std::atomic<int> returned{0}, failed{0};
  httptest::Server s(ReplyHandler(returned, failed));
  auto& memory = http::BodyBudget::Process();
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.41";
  ASSERT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0 && QueuedBytes() == 0; }));
  const int64_t before = memory.Held();
  HeldDisk disk(HeldDisk::kReads);
  ShutWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), kStreams, client));
  ASSERT_TRUE(Eventually([&] { return returned == kStreams; })) << returned << " handlers returned";
  ASSERT_FALSE(z.Open());
  ASSERT_TRUE(disk.WaitHeld()) << "no read of a reply's file began";
  Taken t;
  // Both counts at one moment (the total the same before and after the client's): pieces are
  // leased and go back meanwhile.
  int64_t client_then = 0, total_then = 0;
  const bool counted = t.For(*z.peer, std::chrono::seconds(20), [&] {
    for (int64_t again = -1; again != total_then;) {
      total_then = memory.Held();
      client_then = memory.HeldBy(client);
      again = memory.Held();
    }
    return client_then >= kStreams * kPiece;
  });
  RecordProperty("held_while_reading", std::to_string(memory.HeldBy(client)));
  EXPECT_TRUE(counted) << "the client holds " << memory.HeldBy(client) << " bytes of the budget while " << kStreams
                       << " pieces are read back";
  // The process's total counts them too.
  EXPECT_GE(total_then, client_then);
  EXPECT_TRUE(t.ended.empty()) << "a reply ended while its file's read was held";
  disk.Release();
  ASSERT_TRUE(t.For(*z.peer, std::chrono::seconds(60), [&] { return t.ended.size() == kStreams; }))
      << t.ended.size() << " replies ended";
  for (int i = 0; i < kStreams; i++) {
    const uint32_t id = 2 * i + 1;
    EXPECT_EQ(t.reset.count(id), 0u) << "stream " << id << " reset, code " << t.reset[id];
    EXPECT_TRUE(t.got[id] == Body(i, kReply)) << "stream " << id << " got " << t.got[id].size() << " bytes";
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0; })) << memory.HeldBy(client);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  z.peer->Close();
  EXPECT_TRUE(Eventually([&] { return memory.Held() == before; })) << memory.Held() - before;
}

// A spilled reply of client's, past its shut windows, that comes once they open, whole and exact
// (bounded: one that stops or is reset fails the test). spend runs as the handler starts, its
// stream open and holding its own floor, before it writes; look after every frame.
void SpilledReplyComesWhole(const std::string& client, std::function<void()> spend, const std::function<void()>& look) {
  std::atomic<int> returned{0}, failed{0};
  httptest::Server s(ReplyHandler(returned, failed, std::move(spend)));
  auto& spill = http::BodyBudget::Spill();
  ShutWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), 1, client));
  ASSERT_TRUE(Eventually([&] { return returned == 1; })) << "the handler did not return";
  EXPECT_GT(spill.HeldBy(client), int64_t{1} << 20) << "the reply is not in its file";
  ASSERT_FALSE(z.Open());
  Taken t;
  ASSERT_TRUE(t.For(*z.peer, std::chrono::seconds(60),
                    [&] {
                      look();
                      return !t.ended.empty();
                    }))
      << t.got[1].size() << " bytes of the reply, and no end";
  EXPECT_EQ(t.reset.count(1), 0u) << "the reply was reset, code " << t.reset[1];
  EXPECT_TRUE(t.got[1] == Body(0, kReply)) << t.got[1].size() << " bytes, not the reply";
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  z.peer->Close();
}

// A spilled reply whose client's share of the body budget is spent (by its other bodies) when its
// windows open: the reply never waits for room, it goes on a least piece at a time taken past the
// share and comes whole and exact; what the client holds past its share meanwhile is never more
// than that one piece, and what the reply held goes back.
TEST(HTTP2Spill, ASpilledReplyPastTheClientsShareComesWholeALeastPieceAtATime) {
  auto& memory = http::BodyBudget::Process();
  const std::string client = "10.0.0.42";
  ASSERT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0; }));
  // All the share the stream does not hold, taken as its handler starts: what it writes past
  // its own floor goes to its file.
  std::atomic<int64_t> others{0};
  core::ScopeExit give([&] { memory.Give(others, client); });
  int64_t past = INT64_MIN;
  SpilledReplyComesWhole(
      client,
      [&] {
        const int64_t rest = memory.ClientShare() - memory.HeldBy(client);
        if (rest > 0 && memory.Take(rest, client)) others = rest;
        EXPECT_EQ(memory.HeldBy(client), memory.ClientShare()) << "the share was not spent";
      },
      [&] { past = std::max(past, memory.HeldBy(client) - memory.ClientShare()); });
  RecordProperty("most_past_the_share", std::to_string(past));
  EXPECT_LE(past, static_cast<int64_t>(http::kLeastSpillPiece)) << "more than one least piece past the share";
  EXPECT_TRUE(Eventually([&] { return memory.HeldBy(client) == others; })) << memory.HeldBy(client) - others;
}

// The same with the process's whole budget spent (bytes taken anyway, as a stream's first window
// is): the reply still comes whole, and what the process holds past its limit meanwhile is never
// more than the reply's one least piece.
TEST(HTTP2Spill, ASpilledReplyPastTheProcesssBudgetComesWholeALeastPieceAtATime) {
  auto& memory = http::BodyBudget::Process();
  const std::string client = "10.0.0.47";
  ASSERT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0; }));
  ASSERT_GT(memory.Limit(), memory.Held());
  // All the process's budget, taken as the handler starts.
  std::atomic<int64_t> rest{0};
  core::ScopeExit give([&] { memory.Give(rest); });
  int64_t past = INT64_MIN;
  SpilledReplyComesWhole(
      client,
      [&] {
        rest = memory.Limit() - memory.Held();
        memory.TakeAnyway(rest);
      },
      [&] { past = std::max(past, memory.Held() - memory.Limit()); });
  RecordProperty("most_past_the_limit", std::to_string(past));
  EXPECT_LE(past, static_cast<int64_t>(http::kLeastSpillPiece)) << "more than one least piece past the limit";
  EXPECT_TRUE(Eventually([&] { return memory.HeldBy(client) == 0; })) << memory.HeldBy(client);
}

// A connection served on a thread of its own, its descriptor unseen (a stream of a tunnel): a reply
// past its shut windows waits in its file, and once the windows open it comes whole and exact,
// read back as on a socket the reactor watches; the file's lease goes back.
TEST(HTTP2Spill, ASpilledReplyOnAConnectionWithoutADescriptorComesWhole) {
  std::atomic<int> returned{0}, failed{0};
  auto h = ReplyHandler(returned, failed);
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.43";
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::jthread serve([&l, h] {
    auto conn = (*l)->Accept();
    if (conn.ok()) ServeConn(std::make_unique<http2_testutil::NoFdConn>(std::move(*conn)), "", h);
  });
  ShutWindows z;
  ASSERT_FALSE(z.Start((*l)->Addr(), 1, client));
  ASSERT_TRUE(Eventually([&] { return returned == 1; })) << "the handler did not return";
  EXPECT_GT(spill.HeldBy(client), 0) << "nothing of the reply spilled";
  ASSERT_FALSE(z.Open());
  Taken t;
  ASSERT_TRUE(t.For(*z.peer, std::chrono::seconds(30), [&] { return !t.ended.empty(); }))
      << t.got[1].size() << " bytes of the reply";
  EXPECT_EQ(t.reset.count(1), 0u) << "the reply was reset, code " << t.reset[1];
  EXPECT_TRUE(t.got[1] == Body(0, kReply)) << t.got[1].size() << " bytes, not the reply";
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  z.peer->Close();
  (void)(*l)->Close();
}

// Every spilled file the server has open in dir, its descriptor turned into one that cannot be
// read: a disk that fails the read back. The number stays the file's, closed with it.
void BreakReads(const std::string& dir) {
  const int broken = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (broken < 0) return;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with(dir + "/")) continue;
    (void)::dup3(broken, std::stoi(e.path().filename().string()), O_CLOEXEC);
  }
  ::close(broken);
}

// A read back of a spilled reply that the disk fails resets that stream alone, INTERNAL_ERROR,
// and its file's lease goes back; another stream of the same connection is served after it.
TEST(HTTP2Spill, AFailedReadOfASpilledReplyResetsItsStreamAlone) {
  std::atomic<int> returned{0}, failed{0};
  const std::string dir = std::filesystem::temp_directory_path() / ("replies-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  core::ScopeExit rm([&] { std::filesystem::remove_all(dir); });
  Options o;
  o.spill_dir = dir;
  httptest::Server s(NewH2CHandler(ReplyHandler(returned, failed), o));
  auto& spill = http::BodyBudget::Spill();
  const std::string client = "10.0.0.44";
  ShutWindows z;
  ASSERT_FALSE(z.Start(s.Addr(), 1, client));
  ASSERT_TRUE(Eventually([&] { return returned == 1; })) << "the handler did not return";
  EXPECT_GT(spill.HeldBy(client), 0) << "nothing of the reply spilled";
  http::SpillFile::SetReadHookForTests([dir] { BreakReads(dir); });
  core::ScopeExit unhook([] { http::SpillFile::SetReadHookForTests(nullptr); });
  ASSERT_FALSE(z.Open());
  Taken t;
  ASSERT_TRUE(t.For(*z.peer, std::chrono::seconds(20), [&] { return !t.ended.empty(); }))
      << t.got[1].size() << " bytes of the reply, and no end";
  ASSERT_EQ(t.reset.count(1), 1u) << "the reply ended as if whole";
  EXPECT_EQ(t.reset[1], h2::kInternalError);
  EXPECT_LT(t.got[1].size(), kReply);
  EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
  ASSERT_FALSE(z.peer->SendHeaders(3, h2::RequestFields("/text") + h2::Literal("x-real-ip", client)));
  std::string text;
  auto r = z.peer->Until(
      [&](const h2::Frame& f) {
        if (f.stream == 3 && f.type == h2::kData) text += f.payload;
        return f.stream == 3 && ((f.flags & h2::kEndStream) || f.type == h2::kRstStream);
      },
      20 * core::Second);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_NE(r->type, h2::kRstStream);
  EXPECT_EQ(text, "ok");
  z.peer->Close();
  EXPECT_TRUE(Eventually([&] { return s.server().CountConns(http::ConnState::kHijacked) == 0; }));
}

// A piece of a spilled reply read back while the process is out of memory, so that the reactor
// cannot take the work that hands it back to the connection: the stream is reset
// (INTERNAL_ERROR) rather than left waiting for a hand-back that never comes, the piece's lease
// of the body budget and the file's of the spill budget go back, the file is closed, and
// another stream of the same connection is served after it. On a socket the listener serves,
// and on a connection without a descriptor, whose writes go from a thread of its own.
TEST(HTTP2Spill, ASpilledReplyReadBackTheReactorCannotTakeResetsItsStream) {
  for (const bool fd : {true, false}) {
    SCOPED_TRACE(fd ? "a socket" : "a connection without a descriptor");
    std::atomic<int> returned{0}, failed{0};
    auto h = ReplyHandler(returned, failed);
    std::optional<httptest::Server> s;
    std::unique_ptr<net::Listener> l;
    std::jthread serve;
    // Before serve is joined, however the test ends: an accept still waiting ends with it.
    core::ScopeExit stop([&l] {
      if (l) (void)l->Close();
    });
    std::string addr;
    if (fd) {
      s.emplace(h);
      addr = s->Addr();
    } else {
      auto made = net::Listen("127.0.0.1:0");
      ASSERT_TRUE(made.ok()) << made.error().Message();
      l = std::move(*made);
      addr = l->Addr();
      serve = std::jthread([&l, h] {
        auto conn = l->Accept();
        if (conn.ok()) ServeConn(std::make_unique<http2_testutil::NoFdConn>(std::move(*conn)), "", h);
      });
    }
    auto& spill = http::BodyBudget::Spill();
    auto& budget = http::BodyBudget::Process();
    const std::string client = fd ? "10.0.0.46" : "10.0.0.47";
    const int64_t held_before = budget.HeldBy(client);
    const int files = OpenFiles();
    ShutWindows z;
    ASSERT_FALSE(z.Start(addr, 1, client));
    ASSERT_TRUE(Eventually([&] { return returned == 1; })) << "the handler did not return";
    EXPECT_GT(spill.HeldBy(client), 0) << "nothing of the reply spilled";
    // On the spill thread, just before its read: nothing allocates between the read and the
    // hand-back's post, whose callback is the next allocation made there.
    std::atomic<int> reads{0};
    http::SpillFile::SetReadHookForTests([&reads] {
      if (reads++ == 0) tctest::alloccount::FailNextAllocationOnThisThread();
    });
    core::ScopeExit unhook([] { http::SpillFile::SetReadHookForTests(nullptr); });
    ASSERT_FALSE(z.Open());
    Taken t;
    ASSERT_TRUE(t.For(*z.peer, std::chrono::seconds(20), [&] { return !t.ended.empty(); }))
        << t.got[1].size() << " bytes of the reply, and no end after " << reads << " reads back";
    EXPECT_EQ(reads, 1) << "read back on after the hand-back failed";
    ASSERT_EQ(t.reset.count(1), 1u) << "the reply ended as if whole";
    EXPECT_EQ(t.reset[1], h2::kInternalError);
    EXPECT_LT(t.got[1].size(), kReply);
    EXPECT_TRUE(Eventually([&] { return spill.HeldBy(client) == 0; })) << spill.HeldBy(client);
    EXPECT_TRUE(Eventually([&] { return budget.HeldBy(client) == held_before; }))
        << budget.HeldBy(client) << " held of the body budget, " << held_before << " before";
    // The client's end and the server's of the connection that serves on.
    EXPECT_TRUE(Eventually([&] { return OpenFiles() <= files + 2; })) << OpenFiles() << " open, " << files << " before";
    ASSERT_FALSE(z.peer->SendHeaders(3, h2::RequestFields("/text") + h2::Literal("x-real-ip", client)));
    std::string text;
    auto r = z.peer->Until(
        [&](const h2::Frame& f) {
          if (f.stream == 3 && f.type == h2::kData) text += f.payload;
          return f.stream == 3 && ((f.flags & h2::kEndStream) || f.type == h2::kRstStream);
        },
        20 * core::Second);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_NE(r->type, h2::kRstStream);
    EXPECT_EQ(text, "ok");
    z.peer->Close();
    if (fd) {
      EXPECT_TRUE(Eventually([&] { return s->server().CountConns(http::ConnState::kHijacked) == 0; }));
    }
  }
}

// In a child of its own, whose spill threads have never started: once the address space is full
// no thread can start, so the read back of a spilled reply finds none. The stream is reset
// (INTERNAL_ERROR) rather than left waiting for a read that never comes, its file's lease goes
// back, and the connection serves on once threads can start. Exits 0 when every step went as it
// should.
void SpilledReplyWithoutThread() {
  ::alarm(60);
  {
    std::atomic<int> returned{0}, failed{0};
    httptest::Server s(ReplyHandler(returned, failed));
    auto& spill = http::BodyBudget::Spill();
    const std::string client = "10.0.0.45";
    ShutWindows z;
    if (z.Start(s.Addr(), 1, client)) std::_Exit(10);
    if (!Eventually([&] { return returned == 1; })) std::_Exit(11);
    if (spill.HeldBy(client) <= 0) std::_Exit(12);
    Taken t;
    {
      tctest::edge::NoThreads full;
      if (!full.ok()) std::_Exit(13);
      if (z.Open()) std::_Exit(14);
      const bool ended = t.For(*z.peer, std::chrono::seconds(20), [&] { return !t.ended.empty(); });
      if (!full.Release()) std::_Exit(15);
      if (!ended) {
        std::fprintf(stderr, "no end of the reply, %zu bytes of it\n", t.got[1].size());
        std::_Exit(16);
      }
    }
    if (t.reset.count(1) != 1 || t.reset[1] != h2::kInternalError) {
      std::fprintf(stderr, "the reply ended with %zu bytes, reset %zu\n", t.got[1].size(), t.reset.count(1));
      std::_Exit(17);
    }
    if (!Eventually([&] { return spill.HeldBy(client) == 0; })) std::_Exit(18);
    if (z.peer->SendHeaders(3, h2::RequestFields("/text") + h2::Literal("x-real-ip", client))) std::_Exit(19);
    auto r = z.peer->Until([](const h2::Frame& f) { return f.stream == 3 && f.type != h2::kWindowUpdate; },
                           10 * core::Second);
    if (!r.ok() || r->type != h2::kHeaders) std::_Exit(20);
    z.peer->Close();
  }
  std::_Exit(0);
}

TEST(HTTP2Spill, NoThreadToReadASpilledReplyBackResetsItsStream) {
  tctest::edge::ExpectCleanExitWithoutThreads(SpilledReplyWithoutThread);
}

}  // namespace
}  // namespace http2
