#include "platform/http/conn_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/spill.h"
#include "platform/io/io.h"

namespace http {
namespace {

// A kept connection that is never read: it counts its closes.
class idleConn : public net::Conn {
 public:
  explicit idleConn(std::atomic<int>* closes) : closes_(closes) {}
  core::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  core::Error Write(std::string_view) override { return nullptr; }
  core::Error Close() override {
    if (!closed_.exchange(true)) closes_->fetch_add(1);
    return nullptr;
  }
  std::string LocalAddr() const override { return "l"; }
  std::string RemoteAddr() const override { return "r"; }

 private:
  std::atomic<int>* closes_;
  std::atomic<bool> closed_{false};
};

// Threads taking and putting back at once: no connection is handed to two takers, none is
// lost or closed while kept, the cap holds over all of them, and a thread that put none
// back finds every one kept; once the transport is gone what comes back is closed.
TEST(ConnTransport, ThreadsShareTheIdleSetAndItsCap) {
  constexpr size_t kCap = 16, kThreads = 8, kHeld = 4, kRounds = 2000;
  std::atomic<int> closes{0};
  auto t = std::make_unique<ConnTransport>(
      []() -> core::Result<std::unique_ptr<net::Conn>> { return core::errors::New("no dials here"); }, kCap);
  std::mutex mu;
  std::set<net::Conn*> out;  // handed out and not yet back
  std::atomic<bool> twice{false};
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; i++)
    threads.emplace_back([&] {
      for (size_t r = 0; r < kRounds; r++) {
        std::vector<std::unique_ptr<net::Conn>> held;
        for (size_t k = 0; k < kHeld; k++) {
          auto c = t->TakeIdle();
          if (!c) {
            c = std::make_unique<idleConn>(&closes);
            made++;
          }
          {
            std::lock_guard l(mu);
            if (!out.insert(c.get()).second) twice = true;
          }
          held.push_back(std::move(c));
        }
        for (auto& c : held) {
          {
            std::lock_guard l(mu);
            out.erase(c.get());
          }
          t->PutIdle(std::move(c));
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(twice);
  // What was put back past the cap was closed; the rest is kept, up to the cap.
  const int kept = std::min(made.load(), static_cast<int>(kCap));
  EXPECT_EQ(made.load() - closes.load(), kept);
  std::vector<std::unique_ptr<net::Conn>> left;
  std::thread([&] {
    while (auto c = t->TakeIdle()) left.push_back(std::move(c));
  }).join();
  EXPECT_EQ(static_cast<int>(left.size()), kept);
  int before = closes.load();
  for (auto& c : left) t->PutIdle(std::move(c));
  t.reset();
  EXPECT_EQ(closes.load(), before + kept);
}

// A connection kept past the idle time limit is closed, not handed out; one put back since
// is handed out.
TEST(ConnTransport, AConnectionKeptPastTheIdleLimitIsClosedNotReused) {
  std::atomic<int> closes{0};
  ConnTransport t([]() -> core::Result<std::unique_ptr<net::Conn>> { return core::errors::New("no dials here"); }, 4,
                  100 * core::Millisecond);
  t.PutIdle(std::make_unique<idleConn>(&closes));
  t.PutIdle(std::make_unique<idleConn>(&closes));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(t.TakeIdle(), nullptr);
  EXPECT_EQ(closes.load(), 2);
  auto fresh = std::make_unique<idleConn>(&closes);
  net::Conn* want = fresh.get();
  t.PutIdle(std::move(fresh));
  auto got = t.TakeIdle();
  EXPECT_EQ(got.get(), want);
  EXPECT_EQ(closes.load(), 2);
}

// A scheduler on a thread of its own, as a loop's timer would be.
struct testScheduler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> due;
  bool stop = false;
  std::thread runner{[this] {
    std::unique_lock l(mu);
    while (!stop) {
      auto next = std::min_element(due.begin(), due.end(), [](auto& a, auto& b) { return a.first < b.first; });
      if (next == due.end()) {
        cv.wait(l);
        continue;
      }
      if (std::chrono::steady_clock::now() < next->first) {
        cv.wait_until(l, next->first);
        continue;
      }
      auto fn = std::move(next->second);
      due.erase(next);
      l.unlock();
      fn();
      l.lock();
    }
  }};
  ~testScheduler() {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    cv.notify_all();
    runner.join();
  }
  ConnTransport::Scheduler Get() {
    return [this](core::Duration d, std::function<void()> fn) {
      std::lock_guard l(mu);
      due.emplace_back(std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds()), std::move(fn));
      cv.notify_all();
    };
  }
};

// With a scheduler, a connection that waited the idle limit is closed then, with no take
// to find it; one put back later waits its own time, and so do those after a quiet spell.
TEST(ConnTransport, AConnectionPastTheIdleLimitIsClosedWithoutATake) {
  testScheduler sched;
  std::atomic<int> closes{0};
  auto wait_closes = [&](int n) {
    for (int i = 0; i < 200 && closes.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return closes.load();
  };
  ConnTransport t([]() -> core::Result<std::unique_ptr<net::Conn>> { return core::errors::New("no dials here"); }, 4,
                  200 * core::Millisecond, sched.Get());
  t.PutIdle(std::make_unique<idleConn>(&closes));
  t.PutIdle(std::make_unique<idleConn>(&closes));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  t.PutIdle(std::make_unique<idleConn>(&closes));
  EXPECT_EQ(wait_closes(2), 2);
  EXPECT_EQ(closes.load(), 2) << "the later one went before its time";
  EXPECT_EQ(wait_closes(3), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t.PutIdle(std::make_unique<idleConn>(&closes));
  EXPECT_EQ(wait_closes(4), 4);
  EXPECT_EQ(t.TakeIdle(), nullptr);
}

// Large bodies stream, by their length or chunked, and arrive whole.
TEST(ConnTransport, StreamsLargeBodies) {
  httptest::Server srv([](ResponseWriter& w, Request& r) {
    auto b = io::ReadAll(*r.body);
    (void)w.Write(std::to_string(b.ok() ? b->size() : 0) + " " +
                  (b.ok() && !b->empty() ? b->substr(b->size() - 3) : "") + " " + r.header.Get("Transfer-Encoding") +
                  "|" + r.header.Get("Content-Length"));
  });
  ConnTransport t([&]() { return net::Dial(srv.Addr()); });
  std::string big(3 << 20, 'x');
  big.replace(big.size() - 3, 3, "end");
  struct Case {
    int64_t length;
    const char* want;
  } cases[] = {{static_cast<int64_t>(big.size()), "3145728 end |3145728"}, {-1, "3145728 end chunked|"}};
  for (auto& c : cases) {
    auto req = *Request::New(ctx::Context::Background(), "POST", "http://srv/up",
                             std::make_unique<io::StringReader>(big), c.length);
    auto r = t.RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*io::ReadAll(*(*r)->body), c.want);
  }
}

// The head is written by hand: a field, a Host or a target that would end a line early
// is refused before anything is dialled.
TEST(ConnTransport, RefusesLineBreaksInTheHead) {
  int dials = 0;
  ConnTransport t([&]() -> core::Result<std::unique_ptr<net::Conn>> {
    dials++;
    return core::errors::New("not dialled");
  });
  struct Case {
    const char* what;
    std::function<void(Request&)> edit;
  } cases[] = {
      {"value", [](Request& r) { r.header.Set("X-A", "1\r\nX-B: 2"); }},
      {"NUL", [](Request& r) { r.header.Set("X-A", std::string("1\0", 2)); }},
      {"name", [](Request& r) { r.header.SetRaw("X-A\r\nX-B", {"1"}); }},
      {"host", [](Request& r) { r.host = "h\r\nX-B: 2"; }},
      {"query", [](Request& r) { r.url.raw_query = "a=1 HTTP/1.1\r\nX-B: 2"; }},
  };
  for (const auto& c : cases) {
    auto req = *Request::New("GET", "http://srv/x");
    c.edit(req);
    auto r = t.RoundTrip(req);
    EXPECT_FALSE(r.ok()) << c.what;
  }
  EXPECT_EQ(dials, 0);
}

// Each dial makes a pipe whose far end answers with the scripted replies in turn, one per
// request head it reads, and records the heads.
struct Peer {
  std::vector<std::string> replies;
  std::vector<std::string> heads;
  std::vector<std::thread> threads;
  std::mutex mu;
  int dials = 0;
  size_t next = 0;

  ConnTransport::Dialer Dialer() {
    return [this]() -> core::Result<std::unique_ptr<net::Conn>> {
      auto [a, b] = net::Pipe();
      std::lock_guard l(mu);
      dials++;
      threads.emplace_back([this, far = std::shared_ptr<net::Conn>(std::move(b))] { Serve(*far); });
      return std::move(a);
    };
  }
  void Serve(net::Conn& c) {
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto r = c.Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) return;
        in.append(buf, *r);
        continue;
      }
      std::string reply;
      {
        std::lock_guard l(mu);
        heads.push_back(in.substr(0, end));
        reply = next < replies.size() ? replies[next++] : "";
      }
      in.erase(0, end + 4);
      if (reply.empty() || c.Write(reply)) return;
      if (reply.find("Content-Length") == std::string::npos && reply.find("chunked") == std::string::npos) {
        (void)c.Close();
        return;
      }
    }
  }
  ~Peer() {
    for (auto& t : threads) t.join();
  }
};

std::string Body(Response& r) { return io::ReadAll(*r.body).value_or("<error>"); }

TEST(ConnTransport, LengthChunkedAndReuse) {
  Peer p;
  p.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
               "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n\r\n",
               "HTTP/1.1 204 No Content\r\n\r\n"};
  {
    ConnTransport t(p.Dialer());
    auto req = *Request::New("GET", "http://agent/_tarvocloud/domainInfo");
    auto r = t.RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, 200);
    EXPECT_EQ(Body(**r), "hello");
    auto post = *Request::New("POST", "http://agent/_tarvocloud/agentMessage", R"({"message":"m"})");
    post.header.Set("Content-Type", "application/json");
    r = t.RoundTrip(post);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, 201);
    EXPECT_EQ(Body(**r), "abcde");
    auto empty = *Request::New("GET", "http://agent/x");
    r = t.RoundTrip(empty);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->status_code, 204);
    EXPECT_EQ(Body(**r), "");
  }
  EXPECT_EQ(p.dials, 1);  // one connection served all three
  ASSERT_EQ(p.heads.size(), 3u);
  EXPECT_EQ(p.heads[0].substr(0, p.heads[0].find("\r\n")), "GET /_tarvocloud/domainInfo HTTP/1.1");
  EXPECT_NE(p.heads[0].find("Host: agent"), std::string::npos);
  EXPECT_NE(p.heads[1].find("Content-Length: 15"), std::string::npos);
}

TEST(ConnTransport, ABodyToTheEndIsNotReusedAndBadRepliesFail) {
  Peer p;
  p.replies = {"HTTP/1.1 200 OK\r\n\r\nall of it", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "garbage\r\n\r\n"};
  ConnTransport t(p.Dialer());
  auto req = *Request::New("GET", "http://agent/a");
  auto r = t.RoundTrip(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Body(**r), "all of it");
  r = t.RoundTrip(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Body(**r), "ok");
  EXPECT_EQ(p.dials, 2);
  r = t.RoundTrip(req);
  EXPECT_FALSE(r.ok());
}

// A site over TCP whose first connection misbehaves after its first reply: more bytes in the
// same write, more bytes 50 ms later, or its end 50 ms later. Every other request is answered
// with its own path.
struct StraySite {
  enum Kind { kSameWrite, kLater, kEndLater };
  static constexpr std::string_view kStray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  explicit StraySite(Kind k) : kind(k), l(*net::Listen("127.0.0.1:0")) {
    accepting = std::thread([this] {
      for (int n = 0;; n++) {
        auto c = l->Accept();
        if (!c.ok()) return;
        std::lock_guard g(mu);
        conns.push_back(std::shared_ptr<net::Conn>(std::move(*c)));
        serving.emplace_back([this, c = conns.back(), n] { Serve(*c, n == 0); });
      }
    });
  }
  ~StraySite() {
    (void)l->Close();
    accepting.join();
    {
      std::lock_guard g(mu);
      for (auto& c : conns) (void)c->Close();
    }
    for (auto& t : serving) t.join();
  }
  void Serve(net::Conn& c, bool first) {
    std::string in;
    char buf[16 << 10];
    for (bool replied = false;;) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto r = c.Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) return;
        in.append(buf, *r);
        continue;
      }
      const std::string head = in.substr(0, end);
      size_t length = 0;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      while (in.size() < end + 4 + length) {
        auto r = c.Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) return;
        in.append(buf, *r);
      }
      in.erase(0, end + 4 + length);
      const std::string path = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
      if (!first || replied) {
        if (c.Write(reply)) return;
        continue;
      }
      replied = true;
      if (kind == kSameWrite) reply += kStray;
      if (c.Write(reply)) return;
      if (kind == kSameWrite) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (kind == kEndLater) return (void)c.Close();
      if (c.Write(kStray)) return;
    }
  }
  Kind kind;
  std::unique_ptr<net::Listener> l;
  std::mutex mu;
  std::vector<std::shared_ptr<net::Conn>> conns;
  std::vector<std::thread> serving;
  std::thread accepting;
};

// A kept connection that took bytes while it waited (after its reply, in the same write or
// later), or whose peer ended it, is not given the next request: that request would read
// those bytes as its reply, or meet the end with a body that cannot be sent again.
TEST(ConnTransport, AKeptConnectionThatTookBytesWhileItWaitedIsNotReused) {
  for (auto kind : {StraySite::kSameWrite, StraySite::kLater, StraySite::kEndLater}) {
    SCOPED_TRACE(kind == StraySite::kSameWrite ? "same write" : kind == StraySite::kLater ? "later" : "end later");
    StraySite site(kind);
    const std::string addr = site.l->Addr();
    ConnTransport t([addr]() { return net::Dial(addr, 5 * core::Second); });
    auto first = *Request::New("GET", "http://site/first");
    auto r = t.RoundTrip(first);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Body(**r), "/first");
    r = core::errors::New("none");
    // What comes later has come by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // With a body larger than goes with the head: it streams, and cannot be sent again.
    auto second = *Request::New(ctx::Context::Background(), "POST", "http://site/second",
                                std::make_unique<io::StringReader>(std::string(100 << 10, 'b')), 100 << 10);
    r = t.RoundTrip(second);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, 200);
    EXPECT_EQ(Body(**r), "/second");
  }
}

// A site over TCP whose n-th connection (from 0) is served by script(conn, n).
struct ScriptedSite {
  using Script = std::function<void(net::Conn&, int)>;
  explicit ScriptedSite(Script s) : script(std::move(s)), l(*net::Listen("127.0.0.1:0")) {
    accepting = std::thread([this] {
      for (int n = 0;; n++) {
        auto c = l->Accept();
        if (!c.ok()) return;
        std::lock_guard g(mu);
        conns.push_back(std::shared_ptr<net::Conn>(std::move(*c)));
        serving.emplace_back([this, c = conns.back(), n] { script(*c, n); });
      }
    });
  }
  ~ScriptedSite() { Stop(); }
  void Stop() {
    if (!accepting.joinable()) return;
    (void)l->Close();
    accepting.join();
    {
      std::lock_guard g(mu);
      for (auto& c : conns) (void)c->Close();
    }
    for (auto& t : serving) t.join();
  }
  // Reads one request head (and no body) from c; false at its end.
  static bool ReadHead(net::Conn& c, std::string* head = nullptr) {
    std::string in;
    char b;
    while (!in.ends_with("\r\n\r\n")) {
      auto r = c.Read(&b, 1);
      if (!r.ok() || *r == 0) return false;
      in += b;
    }
    if (head) *head = in;
    return true;
  }
  Script script;
  std::unique_ptr<net::Listener> l;
  std::mutex mu;
  std::vector<std::shared_ptr<net::Conn>> conns;
  std::vector<std::thread> serving;
  std::thread accepting;
};

// RoundTripAsync's answer, waited for by the test.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Result<std::unique_ptr<Response>>> got;
  ConnTransport::Done Done() {
    return [this](core::Result<std::unique_ptr<Response>> r) {
      std::lock_guard l(mu);
      got.emplace(std::move(r));
      cv.notify_all();
    };
  }
  bool Came() {
    std::lock_guard l(mu);
    return got.has_value();
  }
  core::Result<std::unique_ptr<Response>> Wait() {
    std::unique_lock l(mu);
    // Bounded, so that an answer that never comes fails the test instead of hanging it.
    if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return got.has_value(); }))
      return core::errors::New("no answer came");
    return std::move(*got);
  }
};

core::Result<std::unique_ptr<Response>> TripAsync(ConnTransport& t, std::shared_ptr<Request> req) {
  Answer a;
  t.RoundTripAsync(std::move(req), a.Done());
  return a.Wait();
}

// A body read as a loop reads one that wakes: what has come, then a wait for the wake.
std::string PullWhole(io::Reader& body) {
  std::string out;
  char buf[7];
  for (;;) {
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
    auto n = body.ReadOrWake(buf, sizeof buf, [&] {
      std::lock_guard l(mu);
      woke = true;
      cv.notify_all();
    });
    if (n.ok() && *n == 0) return out;
    if (n.ok()) {
      out.append(buf, *n);
      continue;
    }
    if (!core::errors::Is(n.error(), io::ErrNotReady)) return out + "<" + n.error().Message() + ">";
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return woke; })) return out + "<no wake>";
  }
}

// Requests over one kept connection: a sized reply, a chunked one that comes in pieces a while
// apart (its body read without waiting, woken as the rest comes), and a request with a body.
// The second and third find the connection their forerunner's body gave back.
TEST(ConnTransport, AsyncRoundTripsReuseTheConnectionAndWakeTheBodysReader) {
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptedSite site([&](net::Conn& c, int) {
    std::string head;
    auto take = [&] {
      if (!ScriptedSite::ReadHead(c, &head)) return false;
      std::lock_guard l(mu);
      heads.push_back(head);
      return true;
    };
    if (!take() || c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")) return;
    if (!take() || c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc")) return;
    for (std::string_view piece : {"\r", "\n4;x=1\r\nde", "fg\r\n0\r\nTrailer: t\r", "\n\r\n"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (c.Write(piece)) return;
    }
    if (!take()) return;
    char body[4];
    size_t got = 0;
    while (got < sizeof body) {
      auto r = c.Read(body + got, sizeof body - got);
      if (!r.ok() || *r == 0) return;
      got += *r;
    }
    (void)c.Write("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\n" + std::string(body, 4));
    ScriptedSite::ReadHead(c);
  });
  std::atomic<int> dials{0};
  const std::string addr = site.l->Addr();
  ConnTransport t([&]() {
    dials++;
    return net::Dial(addr, 5 * core::Second);
  });
  t.SetWaitLimit(30 * core::Second);

  auto r = TripAsync(t, std::make_shared<Request>(*Request::New("GET", "http://site/one")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_TRUE((*r)->body->Wakes());
  EXPECT_EQ(PullWhole(*(*r)->body), "hello");

  r = TripAsync(t, std::make_shared<Request>(*Request::New("GET", "http://site/two")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(PullWhole(*(*r)->body), "abcdefg");

  auto post = std::make_shared<Request>(*Request::New("POST", "http://site/three", "body"));
  r = TripAsync(t, post);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->status_code, 201);
  EXPECT_EQ(Body(**r), "body");
  EXPECT_EQ(dials.load(), 1);
  std::lock_guard l(mu);
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[2].substr(0, heads[2].find("\r\n")), "POST /three HTTP/1.1");
  EXPECT_NE(heads[2].find("Content-Length: 4\r\n"), std::string::npos);
}

// A kept connection whose peer ends it on the next request, before any reply, is the one a
// fresh dial retries, as RoundTrip does; a fresh connection whose peer does so fails the
// request with the end it met.
TEST(ConnTransport, AsyncRoundTripRetriesAKeptConnectionThePeerEnded) {
  ScriptedSite site([](net::Conn& c, int n) {
    if (!ScriptedSite::ReadHead(c)) return;
    if (n == 1) {
      (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
      return (void)ScriptedSite::ReadHead(c);
    }
    if (n == 2) return (void)c.Close();  // the third connection: ended at once
    if (c.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept")) return;
    // The next request on this connection meets its end.
    if (ScriptedSite::ReadHead(c)) (void)c.Close();
  });
  std::atomic<int> dials{0};
  const std::string addr = site.l->Addr();
  ConnTransport t([&]() {
    dials++;
    return net::Dial(addr, 5 * core::Second);
  });
  t.SetWaitLimit(30 * core::Second);
  auto r = TripAsync(t, std::make_shared<Request>(*Request::New("GET", "http://site/a")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Body(**r), "kept");
  r = TripAsync(t, std::make_shared<Request>(*Request::New("POST", "http://site/b", "x")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Body(**r), "fresh");
  EXPECT_EQ(dials.load(), 2);

  t.CloseIdleConnections();
  r = TripAsync(t, std::make_shared<Request>(*Request::New("GET", "http://site/c")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), io::ErrUnexpectedEOF)) << r.error().Message();
  EXPECT_EQ(dials.load(), 3);
}

// A peer that takes the request and never answers holds no thread: RoundTripAsync has returned
// while the answer is still to come. Past the wait limit the request fails as a read past its
// timeout does; without a limit the peer's end is the answer.
TEST(ConnTransport, AsyncRoundTripToASilentPeerWaitsWithoutAThreadUntilItsLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> heads{0};
  ScriptedSite site([&](net::Conn& c, int) {
    if (!ScriptedSite::ReadHead(c)) return;
    heads++;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  });
  const std::string addr = site.l->Addr();
  {
    ConnTransport t([&]() { return net::Dial(addr, 5 * core::Second); });
    t.SetWaitLimit(100 * core::Millisecond);
    auto r = TripAsync(t, std::make_shared<Request>(*Request::New("GET", "http://site/silent")));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::errors::Is(r.error(), net::ErrTimeout)) << r.error().Message();
  }
  ConnTransport t([&]() { return net::Dial(addr, 5 * core::Second); });
  Answer a;
  t.RoundTripAsync(std::make_shared<Request>(*Request::New("GET", "http://site/silent")), a.Done());
  for (int i = 0; i < 1000 && heads.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(heads.load(), 2);
  EXPECT_FALSE(a.Came());
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  site.Stop();
  auto r = a.Wait();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), io::ErrUnexpectedEOF)) << r.error().Message();
}

// A body that is not in memory, or a connection that shows no readiness, takes the exchange
// RoundTrip makes, on the caller's thread: the answer has come when RoundTripAsync returns.
TEST(ConnTransport, AsyncRoundTripWithNothingToWaitOnIsServedAsRoundTripServesIt) {
  Peer p;
  p.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  ConnTransport t(p.Dialer());
  Answer a;
  t.RoundTripAsync(std::make_shared<Request>(*Request::New("GET", "http://agent/x")), a.Done());
  ASSERT_TRUE(a.Came());
  auto r = a.Wait();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Body(**r), "ok");
  EXPECT_FALSE((*r)->body->Wakes());
}

// Bytes that tell their offset, so a piece lost, doubled or moved shows.
std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// Where two bodies first differ, for a failure's message; npos when they are the same.
size_t FirstDifference(std::string_view a, std::string_view b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ia == a.end() && ib == b.end() ? std::string::npos : static_cast<size_t>(ia - a.begin());
}

// What a site reads of a request: its head, then its body by the head's framing.
struct SiteRequest {
  std::string head, body;
  bool chunked = false;
  bool ok = false;
};

SiteRequest ReadSiteRequest(net::Conn& c) {
  SiteRequest got;
  std::string buf;
  size_t off = 0;
  auto fill = [&]() {
    char tmp[16 << 10];
    auto n = c.Read(tmp, sizeof tmp);
    if (!n.ok() || *n == 0) return false;
    buf.append(tmp, *n);
    return true;
  };
  auto line = [&](std::string& out) {
    for (;;) {
      auto nl = buf.find("\r\n", off);
      if (nl != std::string::npos) {
        out = buf.substr(off, nl - off);
        off = nl + 2;
        return true;
      }
      if (!fill()) return false;
    }
  };
  auto take = [&](size_t n) {
    while (buf.size() - off < n)
      if (!fill()) return false;
    got.body.append(buf, off, n);
    off += n;
    return true;
  };
  for (std::string l;;) {
    if (!line(l)) return got;
    if (l.empty()) break;
    got.head += l + "\r\n";
  }
  got.chunked = got.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
  if (!got.chunked) {
    auto at = got.head.find("Content-Length: ");
    if (at == std::string::npos) return got;
    got.ok = take(std::stoull(got.head.substr(at + 16)));
    return got;
  }
  for (std::string l;;) {
    if (!line(l)) return got;
    size_t size = std::stoull(l, nullptr, 16);
    if (size == 0) break;
    if (!take(size) || !line(l) || !l.empty()) return got;
  }
  for (std::string l;;) {  // the trailer, up to its empty line
    if (!line(l)) return got;
    if (l.empty()) break;
  }
  got.ok = true;
  return got;
}

// A body the server holds whole in its file goes out after the head from the exchange's own
// waits, by its declared length or chunked without one: the caller's thread is back before the
// peer has read any of it (the peer reads nothing until RoundTripAsync returned, more than the
// sockets hold), and the peer gets every byte in order.
TEST(ConnTransport, AsyncRoundTripSendsABodyInTheServersFileWithoutAThread) {
  const std::string body = PatternBytes((8 << 20) + 17);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "by length");
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
    SiteRequest seen;
    bool read_after_return = false;
    ScriptedSite site([&](net::Conn& c, int) {
      {
        std::unique_lock l(mu);
        // Bounded, so that a caller held until the answer fails the test instead of hanging it.
        read_after_return = cv.wait_for(l, std::chrono::seconds(10), [&] { return returned; });
      }
      SiteRequest got = ReadSiteRequest(c);
      {
        std::lock_guard l(mu);
        seen = got;
      }
      (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ScriptedSite::ReadHead(c);
    });
    const std::string addr = site.l->Addr();
    ConnTransport t([&]() { return net::Dial(addr, 5 * core::Second); });
    t.SetWaitLimit(30 * core::Second);

    auto file = std::make_unique<SpillFile>("test");
    ASSERT_TRUE(file->Lease(static_cast<int64_t>(body.size())));
    ASSERT_FALSE(file->Open(""));
    for (size_t off = 0; off < body.size(); off += 1 << 20)
      ASSERT_FALSE(file->Append(body.data() + off, std::min<size_t>(1 << 20, body.size() - off)));
    const int64_t length = chunked ? -1 : static_cast<int64_t>(body.size());
    auto req = std::make_shared<Request>(*Request::New(ctx::Context::Background(), "POST", "http://site/upload",
                                                       NewSpilledBody(std::move(file)), length));
    Answer a;
    t.RoundTripAsync(req, a.Done());
    {
      std::lock_guard l(mu);
      returned = true;
      cv.notify_all();
    }
    auto r = a.Wait();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Body(**r), "ok");
    std::lock_guard l(mu);
    EXPECT_TRUE(read_after_return) << "RoundTripAsync waited for the peer";
    ASSERT_TRUE(seen.ok) << seen.head;
    EXPECT_EQ(seen.head.substr(0, seen.head.find("\r\n")), "POST /upload HTTP/1.1");
    EXPECT_EQ(seen.chunked, chunked) << seen.head;
    if (!chunked) {
      EXPECT_NE(seen.head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(seen.body.size(), body.size());
    EXPECT_EQ(FirstDifference(seen.body, body), std::string::npos);
  }
}

// A caller whose context ends while its request waits for a peer that never answers is told at
// once, with the context's error, and the connection goes: the peer sees its end then, not at
// the wait limit (an hour here) nor when it answers.
TEST(ConnTransport, AsyncRoundTripEndsWithItsCallersContext) {
  std::mutex mu;
  std::condition_variable cv;
  int heads = 0, ends = 0;
  ScriptedSite site([&](net::Conn& c, int) {
    if (!ScriptedSite::ReadHead(c)) return;
    {
      std::lock_guard l(mu);
      heads++;
      cv.notify_all();
    }
    char b;
    auto r = c.Read(&b, 1);  // nothing is sent: only the connection's end ends this
    std::lock_guard l(mu);
    if (r.ok() && *r == 0) ends++;
    cv.notify_all();
  });
  const std::string addr = site.l->Addr();
  ConnTransport t([&]() { return net::Dial(addr, 5 * core::Second); });
  t.SetWaitLimit(core::Hour);
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  auto req = std::make_shared<Request>(*Request::New("GET", "http://site/silent"));
  req->SetContext(c);
  Answer a;
  t.RoundTripAsync(req, a.Done());
  req.reset();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return heads == 1; }));
  }
  EXPECT_FALSE(a.Came());
  cancel();
  auto r = a.Wait();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ctx::Canceled)) << r.error().Message();
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ends == 1; }))
      << "the peer still holds the connection";
}

// A caller that goes while its body (in the server's file) waits for room at a peer that reads
// none of it is told at once with its context's end; the connection goes, and so do the file
// and its lease, not at the wait limit (an hour here).
TEST(ConnTransport, AsyncRoundTripWithABodyInAFileEndsWithItsCallersContext) {
  const std::string body = PatternBytes(32 << 20);
  std::mutex mu;
  std::condition_variable cv;
  int heads = 0, ends = 0;
  ScriptedSite site([&](net::Conn& c, int) {
    if (!ScriptedSite::ReadHead(c)) return;
    {
      std::lock_guard l(mu);
      heads++;
      cv.notify_all();
    }
    // Nothing of the body is read until the caller went; then the rest runs out at the close.
    {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(30), [&] { return ends < 0; });
    }
    char b[64 << 10];
    for (;;) {
      auto r = c.Read(b, sizeof b);
      if (!r.ok() || *r == 0) break;
    }
    std::lock_guard l(mu);
    ends = 1;
    cv.notify_all();
  });
  const std::string addr = site.l->Addr();
  ConnTransport t([&]() { return net::Dial(addr, 5 * core::Second); });
  t.SetWaitLimit(core::Hour);
  const int64_t held_before = BodyBudget::Spill().Held();
  auto file = std::make_unique<SpillFile>("test");
  ASSERT_TRUE(file->Lease(static_cast<int64_t>(body.size())));
  ASSERT_FALSE(file->Open(""));
  for (size_t off = 0; off < body.size(); off += 1 << 20)
    ASSERT_FALSE(file->Append(body.data() + off, std::min<size_t>(1 << 20, body.size() - off)));
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  auto req = std::make_shared<Request>(*Request::New(c, "POST", "http://site/upload", NewSpilledBody(std::move(file)),
                                                     static_cast<int64_t>(body.size())));
  Answer a;
  t.RoundTripAsync(req, a.Done());
  req.reset();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return heads == 1; }));
  }
  EXPECT_FALSE(a.Came());
  cancel();
  auto r = a.Wait();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ctx::Canceled)) << r.error().Message();
  // A piece being read off the loop as the caller went holds the file until it is read.
  for (int i = 0; i < 1000 && BodyBudget::Spill().Held() != held_before; i++) core::SleepFor(10 * core::Millisecond);
  EXPECT_EQ(BodyBudget::Spill().Held(), held_before) << "the body's file still holds its lease";
  std::unique_lock l(mu);
  ends = -1;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ends == 1; }))
      << "the peer still holds the connection";
}

// Callers that go while their answers come, at every point of the exchange: each hears once,
// the answer or its context's end, and the connections of those that went are not reused.
TEST(ConnTransport, AsyncRoundTripsCancelledAsTheyEndHearOnce) {
  ScriptedSite site([](net::Conn& c, int) {
    while (ScriptedSite::ReadHead(c))
      if (c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
  });
  const std::string addr = site.l->Addr();
  ConnTransport t([&]() { return net::Dial(addr, 5 * core::Second); }, 8);
  t.SetWaitLimit(30 * core::Second);
  constexpr int kTrips = 300;
  struct Heard {
    std::atomic<int> times{0};
    std::atomic<bool> ok{false}, cancelled{false};
  };
  std::vector<Heard> heard(kTrips);
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  std::vector<std::jthread> cancellers;
  for (int i = 0; i < kTrips; i++) {
    auto made = ctx::Context::Background().WithCancel();
    auto req = std::make_shared<Request>(*Request::New("GET", "http://site/x"));
    req->SetContext(made.first);
    // One in three callers went before asking; the others go from another thread, beside the
    // exchange or after it.
    if (i % 3 == 0) {
      made.second();
    } else {
      cancellers.emplace_back([cancel = made.second, i] {
        if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
        cancel();
      });
    }
    t.RoundTripAsync(req, [&, i](core::Result<std::unique_ptr<Response>> r) {
      heard[i].times++;
      if (r.ok()) {
        heard[i].ok = (*r)->status_code == 200;  // its body goes unread, on the reactor
      } else {
        heard[i].cancelled = core::errors::Is(r.error(), ctx::Canceled);
      }
      std::lock_guard l(mu);
      answered++;
      cv.notify_all();
    });
  }
  cancellers.clear();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return answered >= kTrips; })) << answered;
  }
  for (int i = 0; i < kTrips; i++) {
    EXPECT_EQ(heard[i].times.load(), 1) << i;
    EXPECT_TRUE(heard[i].ok || heard[i].cancelled) << i;
    if (i % 3 == 0) {
      EXPECT_TRUE(heard[i].cancelled) << i;
    }
  }
  // What is kept still serves.
  auto r = TripAsync(t, std::make_shared<Request>(*Request::New("GET", "http://site/y")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Body(**r), "ok");
}

// A site over TCP whose receive buffer is kept small from its connections' first byte (set
// before it listens): what it reads a little at a time shows at the sender as room a little at
// a time, not once megabytes have gone. serve gets each connection's socket, which blocks.
struct NarrowSite {
  explicit NarrowSite(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 2048;
    EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    accepting_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        timeval tv{30, 0};  // a test that goes wrong ends rather than hangs
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard g(mu_);
        if (stopped_) {
          ::close(c);
          return;
        }
        conns_.push_back(c);
        serving_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~NarrowSite() {
    {
      std::lock_guard g(mu_);
      stopped_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    for (auto& t : serving_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::string addr_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

// A dial to addr whose socket's send buffer is small, for the same reason.
core::Result<std::unique_ptr<net::Conn>> DialNarrow(const std::string& addr) {
  auto c = net::Dial(addr, 5 * core::Second);
  if (!c.ok()) return c;
  int size = 4096;
  if (::setsockopt((*c)->PollFd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    return core::errors::New("cannot set the send buffer");
  return c;
}

// A site's reading of a request: what it took, piece bytes at a time with a pause between,
// until enough says it has all it wants (or the connection ends).
std::string Trickle(int fd, size_t piece, std::chrono::milliseconds pause,
                    const std::function<bool(const std::string&)>& enough) {
  std::string got;
  std::vector<char> buf(piece);
  while (!enough(got)) {
    auto n = ::recv(fd, buf.data(), piece, 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  return got;
}

std::shared_ptr<Request> SpilledPost(const std::string& body) {
  auto file = std::make_unique<SpillFile>("test");
  EXPECT_TRUE(file->Lease(static_cast<int64_t>(body.size())));
  EXPECT_FALSE(file->Open(""));
  EXPECT_FALSE(file->Append(body.data(), body.size()));
  return std::make_shared<Request>(*Request::New(ctx::Context::Background(), "POST", "http://site/upload",
                                                 NewSpilledBody(std::move(file)), static_cast<int64_t>(body.size())));
}

// A site that takes the body in the server's file a few bytes at a time, each soon enough to
// renew the wait limit but slower than the floor over a window, ends the exchange with the
// floor's error (a 502 at the proxy) rather than holding it for as long as it trickles.
TEST(ConnTransport, AsyncRoundTripToASiteTakingTheBodyBelowTheFloorEnds) {
  NarrowSite site([](int fd) {
    // 16 bytes each 20 ms, 800 bytes a second, to the end of the connection.
    (void)Trickle(fd, 16, std::chrono::milliseconds(20), [](const std::string&) { return false; });
  });
  ConnTransport t([&] { return DialNarrow(site.Addr()); });
  t.SetWaitLimit(10 * core::Second);
  t.SetMinRate(1024, core::Second);
  auto r = TripAsync(t, SpilledPost(PatternBytes(1 << 20)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ErrSiteTooSlow)) << r.error().Message();
}

// A site that takes the body slowly, for longer than a window of the floor, but above it gets all of
// it in order and answers.
TEST(ConnTransport, AsyncRoundTripToASiteTakingTheBodyAboveTheFloorIsServed) {
  const std::string body = PatternBytes(48 << 10);
  std::mutex mu;
  std::string seen;
  NarrowSite site([&](int fd) {
    // 256 bytes each 10 ms: about 25 KB a second, some 25 times the floor.
    std::string got = Trickle(fd, 256, std::chrono::milliseconds(10), [&](const std::string& in) {
      auto end = in.find("\r\n\r\n");
      return end != std::string::npos && in.size() >= end + 4 + body.size();
    });
    {
      std::lock_guard l(mu);
      seen = got;
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    char b;
    (void)::recv(fd, &b, 1, 0);  // until the transport lets the connection go
  });
  ConnTransport t([&] { return DialNarrow(site.Addr()); });
  t.SetWaitLimit(10 * core::Second);
  t.SetMinRate(1024, core::Second);
  auto r = TripAsync(t, SpilledPost(body));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Body(**r), "ok");
  t.CloseIdleConnections();
  std::lock_guard l(mu);
  auto end = seen.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(seen.size() - end - 4, body.size());
  EXPECT_EQ(FirstDifference(std::string_view(seen).substr(end + 4), body), std::string::npos);
}

// A dial to addr whose descriptor is the same as like's modulo every count of threads the
// process's reactor may have (1 to 4): the reactor watches the two on one thread.
core::Result<std::unique_ptr<net::Conn>> DialBeside(const std::string& addr, int like) {
  for (int tries = 0; tries < 20; tries++) {
    // The lowest descriptors free are taken up to one of the number wanted, which the dial's
    // socket then gets.
    std::vector<int> held;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd % 12 == like % 12) {
        ::close(fd);
        break;
      }
      held.push_back(fd);
    }
    auto c = net::Dial(addr, 5 * core::Second);
    for (int fd : held) ::close(fd);
    if (!c.ok() || (*c)->PollFd() % 12 == like % 12) return c;
  }
  return core::errors::New("no descriptor of the number wanted");
}

// The one retry of a kept connection the peer ended is dialed off the reactor: while its
// dialer waits, another exchange whose connection the same reactor thread watches gets its
// answer, and the retry then gets its own.
TEST(ConnTransport, AsyncRetryWhoseDialerWaitsLeavesTheReactorFree) {
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false, dialing = false, release = false;
  ScriptedSite site([&](net::Conn& c, int n) {
    if (!ScriptedSite::ReadHead(c)) return;
    if (n == 1) {
      (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
      return (void)ScriptedSite::ReadHead(c);
    }
    if (c.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept")) return;
    if (!ScriptedSite::ReadHead(c)) return;
    // Ended once the caller is back: the exchange meets the end on the reactor, not on its
    // caller's thread.
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return returned; });
    (void)c.Close();
  });
  const std::string addr = site.l->Addr();
  int dials = 0, kept_fd = -1;
  ConnTransport t([&]() -> core::Result<std::unique_ptr<net::Conn>> {
    {
      std::unique_lock l(mu);
      if (dials++ == 1) {
        dialing = true;
        cv.notify_all();
        // Bounded, so that a reactor held here fails the test instead of hanging it.
        cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
      }
    }
    auto c = net::Dial(addr, 5 * core::Second);
    std::lock_guard l(mu);
    if (c.ok() && kept_fd < 0) kept_fd = (*c)->PollFd();
    return c;
  });
  t.SetWaitLimit(30 * core::Second);
  auto r = TripAsync(t, std::make_shared<Request>(*Request::New("GET", "http://site/a")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Body(**r), "kept");

  Answer retried;
  t.RoundTripAsync(std::make_shared<Request>(*Request::New("GET", "http://site/b")), retried.Done());
  int like;
  {
    std::unique_lock l(mu);
    returned = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return dialing; })) << "no retry was dialed";
    like = kept_fd;
  }
  auto let_dial = [&] {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  };

  // The other site answers only once its caller is back, so the answer is read by the reactor.
  std::atomic<bool> asked{false};
  ScriptedSite other([&](net::Conn& c, int) {
    if (!ScriptedSite::ReadHead(c)) return;
    for (int i = 0; i < 3000 && !asked.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother");
    ScriptedSite::ReadHead(c);
  });
  const std::string other_addr = other.l->Addr();
  ConnTransport o([&] { return DialBeside(other_addr, like); });
  o.SetWaitLimit(30 * core::Second);
  Answer beside;
  o.RoundTripAsync(std::make_shared<Request>(*Request::New("GET", "http://other/c")), beside.Done());
  asked = true;
  auto got = beside.Wait();
  let_dial();
  // Heard before anything is asserted: the dialer uses what this test holds.
  r = retried.Wait();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Body(**got), "other");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Body(**r), "fresh");
  std::lock_guard l(mu);
  EXPECT_EQ(dials, 2);
}

}  // namespace
}  // namespace http
