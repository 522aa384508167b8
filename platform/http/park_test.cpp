// A reply its HTTP/1.1 handler parks: the handler returns, the connection waits holding no thread
// and reading nothing, and the resume answers on the handler pool in the client's share.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/fmt.h"
#include "platform/http/budget.h"
#include "platform/http/clientaddr.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/server.h"
#include "platform/http/shares.h"
#include "platform/http/testutil_test.h"

namespace {

using http_testutil::DialFrom;
using http_testutil::Exchange;
using http_testutil::Within;

using Resume = http::ResponseWriter::Resume;

// Resumes handed out by parking handlers, with the context of the request each parked.
struct Parked {
  std::mutex mu;
  std::vector<Resume> resumes;
  std::vector<ctx::Context> contexts;
  void Add(Resume r, ctx::Context c) {
    std::lock_guard l(mu);
    resumes.push_back(std::move(r));
    contexts.push_back(std::move(c));
  }
  size_t Count() {
    std::lock_guard l(mu);
    return resumes.size();
  }
  Resume Take(size_t i) {
    std::lock_guard l(mu);
    return resumes.at(i);
  }
  ctx::Context Context(size_t i) {
    std::lock_guard l(mu);
    return contexts.at(i);
  }
};

// The process's shares and pool changed for one test and put back after it.
struct Restore {
  ~Restore() {
    auto& s = http::ClientShares::Process();
    s.SetTrustedProxies(http::LoopbackNetworks());
    s.SetHandlers(http::HandlerThreadsMax() / 8);
    http::HandlerThreads().SetMaxThreads(http::HandlerThreadsMax());
    http::SetHandlerWait(http::kDefaultHandlerWait);
  }
};

// Whether the peer has sent anything on fd now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string Request(const std::string& path, const std::string& client, const std::string& body = "",
                    bool close = false) {
  std::string r = (body.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: h\r\nX-Real-Ip: " + client + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) r += "Connection: close\r\n";
  return r + "\r\n" + body;
}

// The handler parks on another thread's resume, which comes once it has returned: the pool's
// thread is free and the connection reads nothing meanwhile (the request pipelined behind waits,
// its handler not run), and the reply, with the header set before the park, goes out once the
// resume came, followed by the next request's on the same connection. The body the handler left
// unread is no part of the next request.
TEST(ParkHTTP1, AResumeFromAnotherThreadAnswersAfterTheHandlerReturned) {
  Parked parked;
  std::atomic<int> served{0};
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    served++;
    if (r.url.path != "/park") {
      (void)w.Write("next " + r.url.path);
      return;
    }
    w.Header().Set("X-Before", "kept");
    auto resume = w.Park();
    ASSERT_TRUE(resume);
    parked.Add(std::move(resume), r.Context());
  }));
  const std::string client = "10.61.0.1";
  int fd = DialFrom(s.Addr(), "127.0.0.1");
  const std::string both = Request("/park", client, "unread body") + Request("/second", client, "", true);
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), ssize_t(both.size()));
  auto& shares = http::ClientShares::Process();
  ASSERT_TRUE(Within(10 * core::Second, [&] { return parked.Count() == 1 && shares.HandlersOf(client) == 0; }));
  EXPECT_EQ(shares.RequestsOf(client), 1u) << "the parked request is still served";
  EXPECT_EQ(served.load(), 1) << "the pipelined request waits for the parked reply";
  EXPECT_FALSE(Readable(fd)) << "nothing is answered before the resume";
  std::thread([&] { parked.Take(0)([](http::ResponseWriter& w) { (void)w.Write("resumed"); }); }).join();
  std::string got = Exchange(fd, "");
  ::close(fd);
  const size_t second = got.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << got;
  const std::string first = got.substr(0, second);
  EXPECT_EQ(first.substr(0, 12), "HTTP/1.1 200") << first;
  EXPECT_NE(first.find("X-Before: kept\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nresumed")) << first;
  EXPECT_TRUE(got.ends_with("\r\n\r\nnext /second")) << got;
  EXPECT_EQ(served.load(), 2);
  EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.RequestsOf(client) == 0; }));
}

// A resume called before the handler returned runs its function on the handler's thread once
// the handler has returned.
TEST(ParkHTTP1, AResumeBeforeTheHandlerReturnedRunsOnceItHas) {
  std::atomic<bool> returning{false}, after{false};
  std::thread::id handler_thread, fn_thread;
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    handler_thread = std::this_thread::get_id();
    auto resume = w.Park();
    ASSERT_TRUE(resume);
    resume([&](http::ResponseWriter& w) {
      after = returning.load();
      fn_thread = std::this_thread::get_id();
      (void)w.Write("early");
    });
    returning = true;
  }));
  int fd = DialFrom(s.Addr(), "127.0.0.1");
  std::string got = Exchange(fd, Request("/", "10.61.0.2", "", true));
  ::close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nearly")) << got;
  EXPECT_TRUE(after) << "the function ran before the handler returned";
  EXPECT_EQ(fn_thread, handler_thread);
}

// A client that goes away while its reply is parked ends the park: the request's context is
// cancelled, the request's place goes back, the connection ends, and the resume that comes
// later runs nothing. So for a client that had sent its next request ahead, whose bytes wait
// unread, and for the server closing.
TEST(ParkHTTP1, TheClientGoingAwayEndsThePark) {
  struct Case {
    const char* name;
    bool ahead;   // the next request sent before the client went
    bool reset;   // gone with a reset rather than a close
    bool server;  // the server closes instead
  } cases[] = {
      {"closed", false, false, false},
      {"closed with its next request sent", true, false, false},
      {"reset", false, true, false},
      {"the server closed", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parked parked;
    httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      auto resume = w.Park();
      ASSERT_TRUE(resume);
      parked.Add(std::move(resume), r.Context());
    }));
    const std::string client = "10.61.0.3";
    int fd = DialFrom(s.Addr(), "127.0.0.1");
    std::string req = Request("/", client);
    if (c.ahead) req += Request("/next", client);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    ASSERT_TRUE(Within(10 * core::Second, [&] { return parked.Count() == 1; }));
    auto& shares = http::ClientShares::Process();
    ASSERT_TRUE(Within(10 * core::Second, [&] { return shares.HandlersOf(client) == 0; }));
    EXPECT_FALSE(parked.Context(0).Done());
    if (c.reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (c.server)
      (void)s.server().Close();
    else
      ::close(fd);
    EXPECT_TRUE(Within(10 * core::Second, [&] { return parked.Context(0).Done(); })) << "the call is cancelled";
    EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.RequestsOf(client) == 0; }));
    EXPECT_TRUE(Within(10 * core::Second, [&] { return s.server().CountConns(http::ConnState::kActive) == 0; }));
    std::atomic<bool> ran{false};
    parked.Take(0)([&](http::ResponseWriter&) { ran = true; });
    core::SleepFor(50 * core::Millisecond);
    EXPECT_FALSE(ran);
    if (c.server) ::close(fd);
  }
}

// A resume past its client's share of the handler pool, or that finds no thread within the
// pool's wait, is answered 503 as a request refused so is; another client is served.
TEST(ParkHTTP1, AResumeWithoutAPlaceInThePoolIs503) {
  struct Case {
    const char* name;
    bool pool;  // the pool's one thread is busy (else the client's one place is)
  } cases[] = {{"past the client's share", false}, {"no thread within the pool's wait", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore restore;
    auto& shares = http::ClientShares::Process();
    if (c.pool) {
      shares.SetHandlers(0);
      http::HandlerThreads().SetMaxThreads(1);
      ASSERT_TRUE(Within(10 * core::Second, [] { return http::HandlerThreads().Threads() <= 1; }));
      http::SetHandlerWait(200 * core::Millisecond);
    } else {
      shares.SetHandlers(1);
    }
    Parked parked;
    std::atomic<bool> hold{true}, holding{false};
    httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/park") {
        auto resume = w.Park();
        ASSERT_TRUE(resume);
        parked.Add(std::move(resume), r.Context());
        return;
      }
      holding = true;
      while (hold) core::SleepFor(5 * core::Millisecond);
      (void)w.Write("held");
    }));
    const std::string client = "10.61.0.4";
    int fd = DialFrom(s.Addr(), "127.0.0.1");
    const std::string req = Request("/park", client);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    ASSERT_TRUE(Within(10 * core::Second, [&] { return parked.Count() == 1 && shares.HandlersOf(client) == 0; }));
    // The place the resume would take: the client's own, or the pool's one thread for another.
    std::thread held([&] {
      int h = DialFrom(s.Addr(), "127.0.0.1");
      EXPECT_TRUE(Exchange(h, Request("/hold", c.pool ? "10.61.0.5" : client, "", true)).ends_with("held"));
      ::close(h);
    });
    ASSERT_TRUE(Within(10 * core::Second, [&] { return holding.load(); }));
    std::atomic<bool> ran{false};
    parked.Take(0)([&](http::ResponseWriter& w) {
      ran = true;
      (void)w.Write("resumed");
    });
    std::string got = Exchange(fd, "");
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got;
    EXPECT_FALSE(ran);
    hold = false;
    held.join();
    EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.RequestsOf(client) == 0; }));
  }
}

// Park is refused (null, the reply the handler's as before) where the reply cannot wait: its
// head is settled, the connection still has the request's body to give (one its route streams,
// told to continue only as the handler reads it), or the connection is taken over.
TEST(ParkHTTP1, ParkIsRefusedWhereTheReplyCannotWait) {
  struct Case {
    const char* name;
    std::string path, request;
  } cases[] = {
      {"head written", "/head", Request("/head", "10.61.0.6", "", true)},
      {"body written", "/body", Request("/body", "10.61.0.6", "", true)},
      {"body still coming", "/stream",
       "POST /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: "
       "10\r\n\r\n"},
      {"taken over", "/hijack", Request("/hijack", "10.61.0.6", "", true)},
      {"an HTTP/2 preface", "*", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> refused{-1};
    httptest::Server s(http::StreamingBodies(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/head") w.WriteHeader(202);
      if (r.url.path == "/body") (void)w.Write("some");
      if (r.url.path == "/hijack") {
        auto h = w.Hijack();
        ASSERT_TRUE(h.ok());
        refused = w.Park() == nullptr;
        (void)h->conn->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        return;
      }
      refused = w.Park() == nullptr;
      (void)w.Write("as before");
    })));
    int fd = DialFrom(s.Addr(), "127.0.0.1");
    std::string got = Exchange(fd, c.request);
    ::close(fd);
    EXPECT_EQ(refused.load(), 1);
    if (c.path != "*") {
      EXPECT_EQ(got.substr(0, 9), "HTTP/1.1 ") << got;
    }
  }
}

// A loop's reader of a body, standing in for a relaying call: it reads with ReadOrWake alone, on a
// thread of the test's, and waits for each wake.
struct WakingReader {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  // Reads body to its end or a failure: what came, and the failure (null at the end).
  core::Error ReadAll(io::Reader& body, std::string& got) {
    char buf[1000];
    for (;;) {
      {
        std::lock_guard l(mu);
        woken = false;
      }
      auto n = body.ReadOrWake(buf, sizeof buf, [this] {
        std::lock_guard l(mu);
        woken = true;
        cv.notify_all();
      });
      if (n.ok() && *n == 0) return nullptr;
      if (n.ok()) {
        got.append(buf, *n);
        continue;
      }
      if (!core::errors::Is(n.error(), io::ErrNotReady)) return n.error();
      std::unique_lock l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return woken; })) return core::errors::New("no wake");
    }
  }
};

// Joins the readers the handler started, taken out under mu: a reader ends by taking mu.
void JoinAll(std::mutex& mu, std::vector<std::thread>& readers) {
  std::vector<std::thread> started;
  {
    std::lock_guard l(mu);
    started.swap(readers);
  }
  for (auto& t : started) t.join();
}

// Takes r's body, still coming, out of the request for a loop's reader, and parks w's reply: the
// body and the resume (null when the park was refused).
std::pair<std::shared_ptr<io::Reader>, Resume> HandOverAndPark(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<io::Reader> body = std::move(r.body);
  r.body = std::make_unique<io::StringReader>("");
  return {std::move(body), w.Park()};
}

using Reply = std::function<void(http::ResponseWriter&)>;

// Starts a WakingReader of body on a thread of readers, under mu: once the body ended, done runs
// under mu with what came and the failure (null at the end), and the reply it makes answers
// through resume.
void StartReader(std::mutex& mu, std::vector<std::thread>& readers, std::shared_ptr<io::Reader> body, Resume resume,
                 std::function<Reply(const std::string& in, const core::Error& e)> done) {
  std::lock_guard l(mu);
  readers.emplace_back([&mu, body = std::move(body), resume = std::move(resume), done = std::move(done)] {
    WakingReader reader;
    std::string in;
    core::Error e = reader.ReadAll(*body, in);
    Reply reply;
    {
      std::lock_guard l(mu);
      reply = done(in, e);
    }
    resume(std::move(reply));
  });
}

// The head of a POST of client's to "/stream" that asks to continue, its body length bytes.
std::string AskingHead(const std::string& client, size_t length) {
  return "POST /stream HTTP/1.1\r\nHost: h\r\nX-Real-Ip: " + client +
         "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends head on fd and reads the 100 that tells the client to go on.
void AskToContinue(int fd, const std::string& head) {
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string cont(kContinue.size(), '\0');
  ASSERT_EQ(::recv(fd, cont.data(), cont.size(), MSG_WAITALL), ssize_t(cont.size()));
  ASSERT_EQ(cont, kContinue);
}

// A handler that hands a body still coming to a loop's reader (BodyStreams) may park its reply:
// it returns while the client still sends, the reader reads the rest through the server, and the
// connection reads nothing past the body (a pipelined request waits, its handler not run) until
// the body ended and the reply went; then the next request is served on the same connection.
// A client asking to continue is told to once the body is handed over.
TEST(ParkHTTP1, AReplyParksWhileALoopStillReadsItsBody) {
  std::atomic<int> served{0};
  std::atomic<bool> streams{false};
  std::mutex mu;
  std::string read_err = "not read";
  std::string got;
  std::vector<std::thread> readers;
  httptest::Server s(http::StreamingBodies(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    served++;
    if (r.url.path != "/stream") {
      (void)w.Write("next " + r.url.path);
      return;
    }
    streams = http::BodyStreams(r);
    if (!streams) return;
    auto [body, resume] = HandOverAndPark(w, r);
    ASSERT_TRUE(resume);
    StartReader(mu, readers, body, resume, [&](const std::string& in, const core::Error& e) -> Reply {
      got = in;
      read_err = e ? e.Message() : "";
      return [n = in.size()](http::ResponseWriter& w) { (void)w.Write("read " + std::to_string(n)); };
    });
  })));
  const std::string client = "10.61.0.9";
  const std::string body = http_testutil::Pattern(300000, 7);
  int fd = DialFrom(s.Addr(), "127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(AskToContinue(fd, AskingHead(client, body.size())));
  const size_t half = body.size() / 2;
  ASSERT_EQ(::send(fd, body.data(), half, MSG_NOSIGNAL), ssize_t(half));
  auto& shares = http::ClientShares::Process();
  EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.HandlersOf(client) == 0 && served == 1; }))
      << "the handler still runs while the body comes";
  EXPECT_TRUE(streams.load());
  EXPECT_EQ(shares.RequestsOf(client), 1u) << "the parked request is still served";
  EXPECT_FALSE(Readable(fd)) << "nothing is answered before the body ended";
  const std::string rest = body.substr(half) + Request("/second", client, "", true);
  std::string reply = Exchange(fd, rest);
  ::close(fd);
  JoinAll(mu, readers);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(read_err, "");
    EXPECT_TRUE(got == body) << "the body read differs from the one sent: " << got.size() << " bytes";
  }
  const size_t second = reply.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_TRUE(reply.substr(0, second).ends_with("\r\n\r\nread " + std::to_string(body.size()))) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nnext /second")) << reply;
  EXPECT_EQ(served.load(), 2);
  EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.RequestsOf(client) == 0; }));
}

// A client that goes while a parked exchange's loop still reads its body fails that read, and the
// exchange ends: its place in the client's share goes back.
TEST(ParkHTTP1, AClientThatGoesMidBodyFailsTheLoopsRead) {
  std::mutex mu;
  std::string read_err = "not read";
  std::vector<std::thread> readers;
  httptest::Server s(http::StreamingBodies(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    ASSERT_TRUE(http::BodyStreams(r));
    auto [body, resume] = HandOverAndPark(w, r);
    ASSERT_TRUE(resume);
    StartReader(mu, readers, body, resume, [&](const std::string&, const core::Error& e) -> Reply {
      read_err = e ? e.Message() : "";
      return [](http::ResponseWriter& w) { w.WriteHeader(502); };
    });
  })));
  const std::string client = "10.61.0.10";
  int fd = DialFrom(s.Addr(), "127.0.0.1");
  const std::string req = AskingHead(client, 100000) + std::string(5000, 'b');
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  auto& shares = http::ClientShares::Process();
  EXPECT_TRUE(Within(10 * core::Second, [&] {
    std::lock_guard l(mu);
    return !readers.empty() && shares.HandlersOf(client) == 0;
  }));
  ::close(fd);
  EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.RequestsOf(client) == 0; }));
  JoinAll(mu, readers);
  std::lock_guard l(mu);
  EXPECT_NE(read_err, "") << "the body of a client gone read as whole";
  EXPECT_NE(read_err, "not read");
}

// A client that goes while a parked exchange's loop holds its body unread (the loop waits on
// something else, a window at the far end) ends the exchange all the same: its request's context
// is cancelled and its place in the client's share goes back.
TEST(ParkHTTP1, AClientThatGoesWhileTheLoopReadsNothingEndsTheExchange) {
  std::mutex mu;
  std::shared_ptr<io::Reader> held;
  Resume resume;
  ctx::Context rc;
  httptest::Server s(http::StreamingBodies(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    ASSERT_TRUE(http::BodyStreams(r));
    auto [body, res] = HandOverAndPark(w, r);
    ASSERT_TRUE(res);
    std::lock_guard l(mu);
    held = std::move(body);
    resume = std::move(res);
    rc = r.Context();
  })));
  const std::string client = "10.61.0.12";
  int fd = DialFrom(s.Addr(), "127.0.0.1");
  const std::string req = AskingHead(client, 100000) + std::string(5000, 'b');
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  auto& shares = http::ClientShares::Process();
  EXPECT_TRUE(Within(10 * core::Second, [&] {
    std::lock_guard l(mu);
    return held && shares.HandlersOf(client) == 0;
  }));
  ::close(fd);
  EXPECT_TRUE(Within(10 * core::Second, [&] {
    std::lock_guard l(mu);
    return rc.Done();
  })) << "the exchange of a client gone goes on";
  EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.RequestsOf(client) == 0; }));
  std::lock_guard l(mu);
  held.reset();
  resume = nullptr;
}

// A reply resumed while its body still comes (the far end answered early) goes out as a handler's
// would: the loop's reader finds the body closed from then on, what is left of the body is
// dropped by the server, and the next request on the connection is served.
TEST(ParkHTTP1, AReplyResumedWhileItsBodyStillComesLeavesTheRestToTheServer) {
  std::atomic<int> served{0};
  std::mutex mu;
  std::shared_ptr<io::Reader> kept;
  Resume resume_kept;
  httptest::Server s(http::StreamingBodies(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    served++;
    if (r.url.path != "/stream") {
      (void)w.Write("next " + r.url.path);
      return;
    }
    ASSERT_TRUE(http::BodyStreams(r));
    auto [body, resume] = HandOverAndPark(w, r);
    ASSERT_TRUE(resume);
    std::lock_guard l(mu);
    kept = body;
    resume_kept = resume;
  })));
  const std::string client = "10.61.0.11";
  int fd = DialFrom(s.Addr(), "127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(AskToContinue(fd, AskingHead(client, 10000)));
  auto& shares = http::ClientShares::Process();
  ASSERT_TRUE(Within(10 * core::Second, [&] {
    std::lock_guard l(mu);
    return resume_kept && shares.HandlersOf(client) == 0;
  }));
  std::thread([&] {
    std::lock_guard l(mu);
    resume_kept([](http::ResponseWriter& w) { (void)w.Write("early"); });
  }).join();
  std::string reply;
  char buf[4096];
  while (reply.find("early") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << reply;
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  {
    std::lock_guard l(mu);
    char b[16];
    auto n = kept->ReadOrWake(b, sizeof b, [] {});
    EXPECT_FALSE(n.ok()) << "the loop still reads a body the exchange let go";
  }
  std::string rest = std::string(10000, 'r') + Request("/second", client, "", true);
  reply += Exchange(fd, rest);
  ::close(fd);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nnext /second")) << reply;
  EXPECT_EQ(served.load(), 2);
}

// The chunks of body from off to end, in chunks of piece bytes.
std::string Chunks(const std::string& body, size_t off, size_t end, size_t piece) {
  std::string out;
  for (; off < end; off += piece) {
    const size_t k = std::min(piece, end - off);
    out += core::Sprintf("%x\r\n", k) + body.substr(off, k) + "\r\n";
  }
  return out;
}

// Waits (up to 10 s) until neither the disk budget nor the memory budget holds anything.
bool BudgetsBack() {
  return Within(10 * core::Second,
                [] { return http::BodyBudget::Spill().Held() == 0 && http::BodyBudget::Process().Held() == 0; });
}

constexpr int64_t kSmallSpillLimit = int64_t{4} << 20;

// A server whose handler hands a chunked body, handed over once its file holds more than the
// spill limit, to a loop's reader and parks its reply, answering with what the reader got.
struct SpilledStream {
  std::mutex mu;
  std::string got;
  std::string read_err = "not read";
  bool streams = false;
  std::vector<std::thread> readers;
  std::unique_ptr<httptest::Server> s;
  SpilledStream() {
    http::ServerOptions o;
    o.spill_limit = kSmallSpillLimit;
    s = std::make_unique<httptest::Server>(
        http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard l(mu);
            streams = http::BodyStreams(r);
            if (!streams) return;
          }
          auto [body, resume] = HandOverAndPark(w, r);
          ASSERT_TRUE(resume);
          StartReader(mu, readers, body, resume, [this](const std::string& in, const core::Error& e) -> Reply {
            got = in;
            read_err = e ? e.Message() : "";
            return [n = in.size()](http::ResponseWriter& w) { (void)w.Write("read " + std::to_string(n)); };
          });
        }),
        o);
  }
  ~SpilledStream() { JoinAll(mu, readers); }
  std::string Head(const std::string& client) {
    return "POST /spilled HTTP/1.1\r\nHost: h\r\nX-Real-Ip: " + client +
           "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  }
};

// A chunked body past the spill limit, its first part in the server's file when the handler
// starts and the rest trickled after: the handler hands it to a loop's reader and parks, no pool
// thread waits while the rest comes, the reader gets it byte for byte (the file's part, then the
// connection's), and the file and what it held of the budgets go back.
TEST(ParkHTTP1, AChunkedBodyPastTheSpillLimitParksWithItsFileAndTheRest) {
  SpilledStream st;
  const std::string client = "10.61.0.12";
  const size_t size = static_cast<size_t>(kSmallSpillLimit) + (size_t{1} << 20);
  const std::string body = http_testutil::Pattern(size, 9);
  const http_testutil::Fds before = http_testutil::OpenFds();
  int fd = DialFrom(st.s->Addr(), "127.0.0.1");
  // All but the last 64 KiB, which come once the exchange is seen parked.
  const size_t first = size - (64 << 10);
  const std::string sent = st.Head(client) + Chunks(body, 0, first, 4099);
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
  auto& shares = http::ClientShares::Process();
  EXPECT_TRUE(Within(10 * core::Second,
                     [&] {
                       std::lock_guard l(st.mu);
                       return st.streams && !st.readers.empty() && shares.HandlersOf(client) == 0 &&
                              shares.RequestsOf(client) == 1;
                     }))
      << "handlers " << shares.HandlersOf(client) << ": a thread waits for the rest of the body";
  EXPECT_FALSE(Readable(fd)) << "nothing is answered before the body ended";
  // The rest, a few chunks at a time, each once the last went; the pool stays free throughout.
  for (size_t off = first; off < size; off += 16 << 10) {
    const std::string part = Chunks(body, off, std::min(size, off + (16 << 10)), 1000);
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    core::SleepFor(50 * core::Millisecond);
    EXPECT_EQ(shares.HandlersOf(client), 0u) << "a thread reads the trickled rest";
  }
  const std::string reply = Exchange(fd, "0\r\n\r\n");
  ::close(fd);
  JoinAll(st.mu, st.readers);
  {
    std::lock_guard l(st.mu);
    EXPECT_EQ(st.read_err, "");
    EXPECT_EQ(st.got.size(), body.size());
    EXPECT_TRUE(st.got == body) << "the body read differs from the one sent";
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nread " + std::to_string(size))) << reply.substr(0, 200);
  EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.RequestsOf(client) == 0; }));
  EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held() << ", memory "
                             << http::BodyBudget::Process().Held();
  EXPECT_TRUE(Within(10 * core::Second, [&] { return http_testutil::OpenFds().files == before.files; }))
      << "the body's file is still open";
}

// The same body's client goes while the loop still reads the rest: the read fails, the exchange
// ends, and the file and the budgets go back.
TEST(ParkHTTP1, AChunkedBodyPastTheSpillLimitWhoseClientGoesLeavesNothing) {
  SpilledStream st;
  const std::string client = "10.61.0.13";
  const size_t size = static_cast<size_t>(kSmallSpillLimit) + (size_t{1} << 20);
  const std::string body = http_testutil::Pattern(size, 10);
  const http_testutil::Fds before = http_testutil::OpenFds();
  int fd = DialFrom(st.s->Addr(), "127.0.0.1");
  const std::string sent = st.Head(client) + Chunks(body, 0, size - (64 << 10), 4099);
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
  auto& shares = http::ClientShares::Process();
  EXPECT_TRUE(Within(10 * core::Second,
                     [&] {
                       std::lock_guard l(st.mu);
                       return st.streams && !st.readers.empty() && shares.HandlersOf(client) == 0 &&
                              shares.RequestsOf(client) == 1;
                     }))
      << "handlers " << shares.HandlersOf(client) << ": a thread waits for the rest of the body";
  ::close(fd);
  EXPECT_TRUE(Within(10 * core::Second, [&] { return shares.RequestsOf(client) == 0; }));
  JoinAll(st.mu, st.readers);
  {
    std::lock_guard l(st.mu);
    EXPECT_NE(st.read_err, "") << "the body of a client gone read as whole";
    EXPECT_NE(st.read_err, "not read");
  }
  EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held() << ", memory "
                             << http::BodyBudget::Process().Held();
  EXPECT_TRUE(Within(10 * core::Second, [&] { return http_testutil::OpenFds().files == before.files; }))
      << "the body's file is still open";
}

}  // namespace
