#include "platform/http2/http2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/budget.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/shares.h"
#include "platform/io/io.h"
#include "platform/net/tls/tls.h"
#include "testing/subprocess/subprocess.h"
#include "testing/tlscert/tlscert.h"

namespace http2 {
namespace {

// A request body the test feeds piece by piece; Read blocks until a piece or the end comes.
class Feed : public io::Reader {
 public:
  struct Q {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> parts;
    bool end = false;
  };
  explicit Feed(std::shared_ptr<Q> q) : q_(std::move(q)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    std::unique_lock l(q_->mu);
    q_->cv.wait(l, [&] { return !q_->parts.empty() || q_->end; });
    if (q_->parts.empty()) return size_t{0};
    auto& f = q_->parts.front();
    size_t k = std::min(n, f.size());
    std::memcpy(p, f.data(), k);
    f.erase(0, k);
    if (f.empty()) q_->parts.pop_front();
    return k;
  }
  static void Push(Q& q, std::string s) {
    std::lock_guard l(q.mu);
    q.parts.push_back(std::move(s));
    q.cv.notify_all();
  }
  static void End(Q& q) {
    std::lock_guard l(q.mu);
    q.end = true;
    q.cv.notify_all();
  }

 private:
  std::shared_ptr<Q> q_;
};

// Routes of the test server: /echo answers each piece it reads at once, /big sends
// ?n bytes, /status answers its head alone with the status in it, /wait holds the call
// until the caller leaves; any other reads the body and answers with the protocol.
struct TestServer {
  std::atomic<int> cancelled{0};
  std::unique_ptr<httptest::Server> http;
  TestServer() {
    auto h = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/echo") {
        w.Header().Set("Content-Type", "application/grpc");
        w.Header().Set("X-Proto", r.proto);
        w.WriteHeader(200);
        w.Flush();
        char buf[64 << 10];
        for (;;) {
          auto n = r.body->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          if (!w.Write(std::string_view(buf, *n)).ok()) return;
          w.Flush();
        }
        w.Trailer()->Set("Grpc-Status", "0");
        w.Trailer()->Set("Grpc-Message", "fine");
      } else if (r.url.path == "/big") {
        size_t n = std::stoul(r.url.Query().Get("n"));
        std::string chunk(32 << 10, 'b');
        for (size_t sent = 0; sent < n; sent += chunk.size())
          if (!w.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), n - sent))).ok()) return;
      } else if (r.url.path == "/status") {
        w.Header().Set("Grpc-Status", "5");
        w.Header().Set("Grpc-Message", "not here");
        w.WriteHeader(200);
      } else if (r.url.path == "/wait") {
        w.WriteHeader(200);
        w.Flush();
        std::mutex mu;
        std::condition_variable cv;
        std::stop_callback cb(r.Context().StopToken(), [&] {
          std::lock_guard l(mu);
          cv.notify_all();
        });
        std::unique_lock l(mu);
        if (cv.wait_for(l, std::chrono::seconds(10), [&] { return r.Context().Done(); })) cancelled++;
      } else {
        // The body first: a reply complete while the caller still sends ends with RST_STREAM
        // NO_ERROR, which curl 7.88 takes for a failed transfer when its last DATA was late.
        (void)io::ReadAll(*r.body);
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write("plain " + r.proto);
      }
    });
    http = std::make_unique<httptest::Server>(NewH2CHandler(h));
  }
  Transport::Dialer Dialer() {
    std::string addr = http->Addr();
    return [addr] { return net::Dial(addr, 5 * core::Second); };
  }
};

struct Reply {
  int status = 0;
  std::string body;
  http::Header header, trailer;
};

Reply Call(Transport& t, std::string method, std::string path, std::string body = {}) {
  auto req = http::Request::New(method, "http://test" + path, body);
  EXPECT_TRUE(req.ok());
  auto resp = t.RoundTrip(*req);
  if (!resp.ok()) {
    ADD_FAILURE() << resp.error().Message();
    return {};
  }
  Reply r;
  r.status = (*resp)->status_code;
  r.header = (*resp)->header;
  auto b = io::ReadAll(*(*resp)->body);
  EXPECT_TRUE(b.ok());
  r.body = b.ok() ? *b : "";
  r.trailer = (*resp)->trailer;
  return r;
}

TEST(HTTP2, UnaryAndTrailersAndReplyOfHeadersAlone) {
  TestServer s;
  Transport t(s.Dialer());
  auto r = Call(t, "POST", "/echo", "hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header.Get("X-Proto"), "HTTP/2.0");
  EXPECT_EQ(r.trailer.Get("Grpc-Status"), "0");
  EXPECT_EQ(r.trailer.Get("Grpc-Message"), "fine");
  EXPECT_FALSE(r.header.Has("Grpc-Status"));

  auto st = Call(t, "POST", "/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.header.Get("Grpc-Status"), "5");
  EXPECT_EQ(st.header.Get("Grpc-Message"), "not here");
  EXPECT_TRUE(st.trailer.empty());
  EXPECT_EQ(st.body, "");
  EXPECT_EQ(t.NumConns(), 1u);
}

// Each message goes out only after the answer to the one before: anything holding a body
// back until its end stalls this exchange. A gRPC call's handler starts with its head.
TEST(HTTP2, PingPongStreamsBothWays) {
  TestServer s;
  Transport t(s.Dialer());
  auto q = std::make_shared<Feed::Q>();
  auto req = http::Request::New(ctx::Context::Background(), "POST", "http://test/echo", std::make_unique<Feed>(q), -1);
  ASSERT_TRUE(req.ok());
  req->header.Set("Content-Type", "application/grpc");
  auto done = std::async(std::launch::async, [&]() -> std::string {
    auto resp = t.RoundTrip(*req);
    if (!resp.ok()) return "round trip: " + resp.error().Message();
    for (int i = 0; i < 20; i++) {
      std::string msg = "message " + std::to_string(i);
      Feed::Push(*q, msg);
      std::string got(msg.size(), '\0');
      size_t have = 0;
      while (have < got.size()) {
        auto n = (*resp)->body->Read(got.data() + have, got.size() - have);
        if (!n.ok() || *n == 0) return "read " + std::to_string(i);
        have += *n;
      }
      if (got != msg) return "got " + got;
    }
    Feed::End(*q);
    auto rest = io::ReadAll(*(*resp)->body);
    if (!rest.ok() || !rest->empty()) return "tail";
    return (*resp)->trailer.Get("Grpc-Status");
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    Feed::End(*q);
    FAIL() << "the exchange stalled";
  }
  EXPECT_EQ(done.get(), "0");
}

// Far more than the windows in both directions at once, with the caller reading only
// after it has queued everything: flow control must hold both ends without loss.
TEST(HTTP2, LargeBodiesBothWaysUnderFlowControl) {
  TestServer s;
  Transport t(s.Dialer(), Options{.stream_window = 64 << 10, .conn_window = 128 << 10});
  std::string up(6 << 20, '\0');
  for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<char>((i * 131) >> 7);
  auto r = Call(t, "POST", "/echo", up);
  EXPECT_EQ(r.body.size(), up.size());
  EXPECT_TRUE(r.body == up);
  auto big = Call(t, "GET", "/big?n=20000000");
  EXPECT_EQ(big.body.size(), 20000000u);
}

TEST(HTTP2, ManyCallsShareOneConnection) {
  TestServer s;
  Transport t(s.Dialer());
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 24; i++)
    calls.push_back(std::async(std::launch::async, [&, i] { return Call(t, "POST", "/echo", std::to_string(i)); }));
  for (int i = 0; i < 24; i++) EXPECT_EQ(calls[i].get().body, std::to_string(i));
  EXPECT_EQ(t.NumConns(), 1u);
  t.CloseIdleConnections();
  for (int i = 0; i < 50 && t.NumConns(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.NumConns(), 0u);
  EXPECT_EQ(Call(t, "POST", "/echo", "again").body, "again");
}

// Handlers of one connection that return together hand their replies over at once, one of
// them sending all it finds queued: every reply still arrives whole, with its own fields read
// back through the header table (values repeated and new, evicting each other), its body and
// its trailer, whether it goes whole with its head, past what its stream holds, or after a
// body sent as it was written; HEAD and head-only replies among them, and calls that the
// caller resets while their handlers wait, whose replies find their streams gone.
TEST(HTTP2, RepliesFinishedTogetherArriveWholeWithTheirOwnFields) {
  constexpr int kGroup = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto body_of = [](int i, size_t n) {
    std::string b(n, '\0');
    for (size_t k = 0; k < n; k++) b[k] = static_cast<char>('a' + (i + k) % 26);
    return b;
  };
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    const int i = std::stoi(r.url.Query().Get("i"));
    const size_t n = std::stoul(r.url.Query().Get("n"));
    {
      // Released in groups, so their replies are handed over together.
      std::unique_lock l(mu);
      const int group = arrived++ / kGroup;
      cv.notify_all();
      cv.wait_for(l, std::chrono::milliseconds(200), [&] { return arrived >= (group + 1) * kGroup; });
    }
    // Its caller is gone by the time it answers.
    if (r.url.Query().Has("late")) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w.Header().Set("X-Id", std::to_string(i));
    w.Header().Set("X-Tag", "tag-" + std::to_string(i % 7));
    w.Header().Set("X-Fresh", "fresh-" + std::to_string(i) + "-" + std::string(40 + i % 50, 'f'));
    if (n == 0) {
      w.WriteHeader(200);
      return;
    }
    if (i % 3 == 0) w.Trailer()->Set("X-Sum", std::to_string(i * 7));
    (void)w.Write(body_of(i, n));
  });
  // A thousand streams leave each an even share of 1 KiB: a reply of 1.5 KiB is held back
  // whole (under 2 KiB) yet goes past what its stream holds.
  httptest::Server srv(NewH2CHandler(h, Options{.max_concurrent_streams = 1000}));
  std::string addr = srv.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  const size_t sizes[] = {0, 5, 800, 1500, 2048, 9000, 70000};
  constexpr int kThreads = 16, kCalls = 40;
  std::atomic<int> bad{0}, reset{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++)
    threads.emplace_back([&, th] {
      for (int c = 0; c < kCalls; c++) {
        const int i = th * kCalls + c;
        const size_t n = sizes[i % std::size(sizes)];
        const bool head = i % 11 == 5;
        std::string path = "/r?i=" + std::to_string(i) + "&n=" + std::to_string(n);
        if (i % 17 == 3) {
          path += "&late=1";
          // The caller gives up while the handler still runs.
          auto [rc, cancel] = ctx::Context::Background().WithCancel();
          auto req = http::Request::New(rc, "GET", "http://test" + path, nullptr, 0);
          std::thread leave([cancel = cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cancel();
          });
          if (req.ok() && !t.RoundTrip(*req).ok()) reset++;
          leave.join();
          continue;
        }
        Reply r = Call(t, head ? "HEAD" : "GET", path);
        const std::string want = head ? "" : body_of(i, n);
        if (r.status != 200 || r.header.Get("X-Id") != std::to_string(i) ||
            r.header.Get("X-Tag") != "tag-" + std::to_string(i % 7) ||
            r.header.Get("X-Fresh") != "fresh-" + std::to_string(i) + "-" + std::string(40 + i % 50, 'f') ||
            r.body != want || r.trailer.Get("X-Sum") != (n > 0 && i % 3 == 0 ? std::to_string(i * 7) : "")) {
          bad++;
          ADD_FAILURE() << "call " << i << " (" << n << " bytes" << (head ? ", HEAD" : "") << "): status " << r.status
                        << ", X-Id " << r.header.Get("X-Id") << ", body " << r.body.size() << " bytes"
                        << (r.body == want ? "" : " (wrong)") << ", X-Sum " << r.trailer.Get("X-Sum");
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reset.load(), 0);
  // No call broke the connection (a fault of the header table's order would end it).
  EXPECT_EQ(t.NumConns(), 1u);
  // Groups that are all there is: nothing comes after them to send what the last of them
  // handed over while another sent the rest.
  for (int round = 0; round < 20; round++) {
    std::vector<std::future<Reply>> group;
    for (int k = 0; k < kGroup; k++)
      group.push_back(
          std::async(std::launch::async, [&, k] { return Call(t, "GET", "/r?i=" + std::to_string(k) + "&n=5"); }));
    bool stuck = false;
    for (auto& f : group) stuck |= f.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    if (stuck) {
      ADD_FAILURE() << "round " << round << ": a finished reply was never sent";
      // Another reply sends what waits, so the calls end.
      while (std::any_of(group.begin(), group.end(),
                         [](auto& f) { return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }))
        (void)Call(t, "GET", "/r?i=1&n=5");
    }
    for (int k = 0; k < kGroup; k++) EXPECT_EQ(group[k].get().body, body_of(k, 5));
  }
}

TEST(HTTP2, TheCallerLeavingEndsTheHandlersContext) {
  TestServer s;
  Transport t(s.Dialer());
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  auto req = http::Request::New(c, "GET", "http://test/wait", nullptr, 0);
  ASSERT_TRUE(req.ok());
  auto resp = t.RoundTrip(*req);
  ASSERT_TRUE(resp.ok());
  cancel();
  char b[16];
  EXPECT_FALSE((*resp)->body->Read(b, sizeof b).ok());
  for (int i = 0; i < 200 && !s.cancelled; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.cancelled, 1);
}

// Request bodies waiting for handlers that have not read them yet are held of the process's
// budget for bodies: past it a handler's read fails and what still comes is dropped, and all
// of it is given back as the streams end. A stream whose HEADERS come once the bodies of the
// others have filled the budget is refused before its handler runs (REFUSED_STREAM): how many
// are refused there rather than at their body depends on how the frames interleave.
TEST(HTTP2, BodiesWaitingForTheirReaderHoldOfTheProcessBudget) {
  auto& budget = http::BodyBudget::Process();
  const int64_t limit = budget.Limit();
  constexpr int64_t kLimit = 2 << 20;
  budget.SetLimit(kLimit);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0}, refused{0}, whole{0};
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    ran++;
    {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(60), [&] { return open; });
    }
    auto b = io::ReadAll(*r.body);
    if (!b.ok() && core::errors::Is(b.error(), http::ErrBodyBudget)) refused++;
    if (b.ok() && b->size() == (1u << 20)) whole++;
    (void)w.Write("done");
  });
  // Bodies held in memory alone: past it the budget refuses them, as here (one spilled to a file
  // comes whole; HTTP2Spill plays that).
  Options o;
  o.spill_limit = 0;
  httptest::Server srv(NewH2CHandler(h, o));
  const std::string addr = srv.Addr();
  Transport t([addr] { return net::Dial(addr, 5 * core::Second); });
  struct Outcome {
    std::string body, error;
  };
  constexpr int kCalls = 16;
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < kCalls; i++)
    calls.push_back(std::async(std::launch::async, [&]() -> Outcome {
      auto req = http::Request::New("POST", "http://test/held", std::string(1 << 20, 'u'));
      if (!req.ok()) return {"", req.error().Message()};
      auto resp = t.RoundTrip(*req);
      if (!resp.ok()) return {"", resp.error().Message()};
      auto b = io::ReadAll(*(*resp)->body);
      return {b.ok() ? *b : "", b.ok() ? "" : b.error().Message()};
    }));
  // The bodies come as far as the windows let them while no handler reads, until the budget
  // has no room for another frame; then a little longer, for the frames on their way.
  int64_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int after_full = 0; after_full < 50 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = std::max(seen, budget.Held());
    if (seen >= kLimit - (64 << 10)) after_full++;
  }
  EXPECT_LE(seen, kLimit);
  {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  int refused_at_headers = 0;
  for (auto& c : calls) {
    Outcome o = c.get();
    if (o.error.empty()) {
      EXPECT_EQ(o.body, "done");
    } else {
      EXPECT_NE(o.error.find("stream reset (code 7)"), std::string::npos) << o.error;
      refused_at_headers++;
    }
  }
  EXPECT_EQ(ran, kCalls - refused_at_headers) << "a stream refused at its HEADERS reached its handler";
  EXPECT_GT(refused + refused_at_headers, 0) << "held at most " << seen << " bytes of the budget";
  EXPECT_EQ(refused + whole + refused_at_headers, kCalls)
      << refused << " refused at their body, " << refused_at_headers << " at their HEADERS, " << whole << " whole";
  for (int i = 0; i < 1000 && budget.Held() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(budget.Held(), 0);
  budget.SetLimit(limit);
}

// A plain HTTP/1.1 request the h2c handler does not take over is its handler's, and so is what
// that handler's route says of its body: one declared past the route's cap is refused before any
// of it is sent, and a chunked one once it runs past the cap, its end never sent. A server that heard nothing of the
// cap would wait for either body whole.
TEST(HTTP2, APlainRequestsBodyIsAsItsHandlersRouteSays) {
  constexpr int64_t kCap = int64_t{2} << 20;
  class Capped : public http::Handler {
   public:
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      if (r.content_length <= kCap) {
        auto b = io::ReadLimited(*r.body, static_cast<size_t>(kCap) + 1);
        if (b.ok() && b->size() <= static_cast<size_t>(kCap)) {
          (void)w.Write("whole " + std::to_string(b->size()));
          return;
        }
      }
      w.WriteHeader(413);
    }
    http::BodyRoute RouteBody(const http::Request&) const override { return {.cap = kCap}; }
  };
  httptest::Server srv(NewH2CHandler(std::make_shared<Capped>()));
  const std::string head = "POST /up HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n";
  std::string chunks;
  while (chunks.size() < static_cast<size_t>(kCap) + (1 << 20))
    chunks += "10000\r\n" + std::string(64 << 10, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {{"declared", head + "Content-Length: " + std::to_string(kCap + 1) + "\r\n\r\n"},
               {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = net::Dial(srv.Addr(), 5 * core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // Past the server's floor on a body's rate, which answers a body waited on 408.
    ASSERT_FALSE((*conn)->SetReadTimeout(30 * core::Second));
    ASSERT_FALSE((*conn)->SetWriteTimeout(30 * core::Second));
    ASSERT_FALSE((*conn)->Write(c.request));
    std::string reply;
    char buf[4096];
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      reply.append(buf, *n);
    }
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413") << reply.substr(0, 200);
  }
}

// The body of a request that upgrades to h2c is read before the switch and held of the
// process's budget until its stream's handler takes it; when the budget has no room for it,
// the request stays on HTTP/1.1 and its body is streamed to the handler there (one that asks
// to continue: the server reads no such body ahead, and refuses one past the client's share
// before any handler sees it). It is held in the share of the client the request came from
// (here the one the trusted proxy names).
TEST(HTTP2, AnUpgradingRequestsBodyIsHeldOfTheProcessBudget) {
  auto& budget = http::BodyBudget::Process();
  const int64_t limit = budget.Limit();
  constexpr size_t kBody = 512 << 10;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, started = false;
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::unique_lock l(mu);
      started = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
    }
    auto b = io::ReadAll(*r.body);
    (void)w.Write(r.proto + " " + std::to_string(b.ok() ? b->size() : 0));
  });
  httptest::Server srv(NewH2CHandler(h));
  struct Case {
    const char* name;
    int64_t limit;
    bool upgraded;
    const char* expect;
  } cases[] = {{"room for it", 64 << 20, true, ""}, {"no room for it", 256 << 10, false, "Expect: 100-continue\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    budget.SetLimit(c.limit);
    {
      std::lock_guard l(mu);
      open = started = false;
    }
    const int64_t before = budget.Held();
    auto conn = net::Dial(srv.Addr(), 5 * core::Second);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(http::ClientShares::Process().Trusted("127.0.0.1"));
    ASSERT_FALSE((*conn)->Write(
        "POST /up HTTP/1.1\r\nHost: edge\r\nConnection: Upgrade, HTTP2-Settings\r\n"
        "X-Real-IP: 10.0.0.3\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n" +
        std::string(c.expect) + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'u')));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return started; }));
    }
    const int64_t held = budget.Held() - before;
    if (c.upgraded) {
      EXPECT_GE(held, static_cast<int64_t>(kBody));
      EXPECT_GE(budget.HeldBy("10.0.0.3"), static_cast<int64_t>(kBody)) << "the client's share";
    } else
      EXPECT_LT(held, static_cast<int64_t>(kBody));
    {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    }
    (void)(*conn)->SetReadTimeout(10 * core::Second);
    std::string got;
    char buf[4096];
    while (got.find(c.upgraded ? "HTTP/2.0 " : "HTTP/1.1 ") == std::string::npos ||
           got.find(std::to_string(kBody)) == std::string::npos) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.starts_with("HTTP/1.1 101 "), c.upgraded) << got.substr(0, 40);
    EXPECT_NE(got.find((c.upgraded ? "HTTP/2.0 " : "HTTP/1.1 ") + std::to_string(kBody)), std::string::npos)
        << got.substr(0, 200);
    (void)(*conn)->Close();
    for (int i = 0; i < 200 && budget.Held() != before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(budget.Held(), before);
    EXPECT_EQ(budget.HeldBy("10.0.0.3"), 0);
  }
  budget.SetLimit(limit);
}

// curl as an outside client: HTTP/1.1 as before, the upgrade to h2c, prior knowledge.
TEST(HTTP2, CleartextByUpgradeAndPriorKnowledge) {
  TestServer s;
  struct Case {
    const char* flag;
    std::string want;
  } cases[] = {
      {"--http1.1", "plain HTTP/1.1"}, {"--http2", "plain HTTP/2.0"}, {"--http2-prior-knowledge", "plain HTTP/2.0"}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.flag);
    auto child = tctest::subprocess::Child::Start(
        {"/usr/bin/curl", "-sS", k.flag, "-d", "x=1", "-w", " %{http_version}\n", s.http->URL() + "/text"});
    ASSERT_TRUE(child.ok()) << child.error().Message();
    auto line = (*child)->ReadLine(10 * core::Second);
    ASSERT_TRUE(line) << (*child)->Stderr();
    std::string version = std::string(k.flag) == "--http1.1" ? " 1.1" : " 2";
    EXPECT_EQ(*line, k.want + version);
    EXPECT_EQ((*child)->Wait(10 * core::Second), 0);
  }
}

}  // namespace
}  // namespace http2

namespace http2 {
namespace {

// HTTP/2 inside TLS, both ends ours: reads and writes of one connection run at once on two
// threads, so a TLS state that let a blocked read hold up writes would stall the exchange.
TEST(HTTP2, OverTLSWithTheCertificateChecked) {
  auto own = tctest::tlscert::Certificate::Make({.common_name = "Anonymous"});
  ASSERT_TRUE(own.ok()) << own.error().Message();
  auto other = tctest::tlscert::Certificate::Make({.common_name = "Other"});
  ASSERT_TRUE(other.ok()) << other.error().Message();
  auto l = *net::tls::NewListener(*net::Listen("127.0.0.1:0"), {(*own)->CertFile(), (*own)->KeyFile(), ""});
  std::string addr = l->Addr();
  auto h = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    auto body = io::ReadAll(*r.body);
    (void)w.Write(r.proto + " " + (body.ok() ? *body : "?"));
  });
  std::jthread loop([&] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      auto holder = std::make_shared<std::unique_ptr<net::Conn>>(std::move(*c));
      std::thread([holder, h] { ServeConn(std::move(*holder), "", h); }).detach();
    }
  });
  struct Case {
    const char* name;
    std::string server_name, root;
    bool ok;
  } cases[] = {{"its own certificate", "Anonymous", (*own)->PEM(), true},
               {"another name", "example.com", (*own)->PEM(), false},
               {"another root", "Anonymous", (*other)->PEM(), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t([&]() -> core::Result<std::unique_ptr<net::Conn>> {
      auto conn = TC_TRY(net::Dial(addr, 5 * core::Second));
      return net::tls::Client(std::move(conn), {.server_name = c.server_name, .root_pem = c.root, .alpn = {"h2"}});
    });
    auto req = *http::Request::New("POST", "https://Anonymous/x", std::string(3 << 20, 'z'));
    auto resp = t.RoundTrip(req);
    ASSERT_EQ(resp.ok(), c.ok) << (resp.ok() ? "" : resp.error().Message());
    if (!c.ok) continue;
    auto body = io::ReadAll(*(*resp)->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), std::string("HTTP/2.0 ").size() + (3 << 20));
    EXPECT_EQ(body->substr(0, 9), "HTTP/2.0 ");
  }
  (void)l->Close();
  loop = {};
}

}  // namespace
}  // namespace http2
