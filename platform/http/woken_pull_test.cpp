// Replies pulled from a source that wakes its reader (io::Reader::Wakes: a relayed reply, whose
// bytes come from a peer of the server's own): the server reads the source where it writes the
// reply, as it comes and as the socket has room, and no thread waits on the source meanwhile, so
// replies waiting on silent sources leave the handler pool free. The bytes go out in order as
// they come, in chunks or in the declared length; a source that fails ends the connection short
// of a whole reply; the client's end and the server's stop let a silent source go.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/strings.h"
#include "platform/http/shares.h"
#include "platform/http/testutil_test.h"
#include "platform/io/io.h"

namespace {

using http_testutil::Within;

// What the test hands a source, and what the server did with it.
struct Feed {
  std::mutex mu;
  std::condition_variable cv;
  // What is given and not yet taken: bytes from off on.
  std::string bytes;
  size_t off = 0;
  bool end = false;
  core::Error err;
  std::function<void()> wake;
  // Bytes the server took, reads that found nothing, reads that waited (Read), sources let go.
  std::atomic<int64_t> taken{0};
  std::atomic<int> not_ready{0}, blocking{0}, closed{0};

  void Give(std::string p) {
    Wake([&] { bytes += p; });
  }
  // The source's end: a failure with err, else the end of the stream.
  void End(core::Error e = nullptr) {
    Wake([&] {
      end = true;
      err = std::move(e);
    });
  }

 private:
  template <typename Fn>
  void Wake(Fn change) {
    std::function<void()> w;
    {
      std::lock_guard l(mu);
      change();
      w = std::move(wake);
      wake = nullptr;
      cv.notify_all();
    }
    if (w) w();  // on this thread, outside the source's lock, as a relay's loop calls it
  }
};

class WakingSource : public io::Reader {
 public:
  explicit WakingSource(std::shared_ptr<Feed> f) : f_(std::move(f)) {}
  ~WakingSource() override { f_->closed++; }
  bool Wakes() override { return true; }
  // Waits for the far end, as a relayed body's own Read does; bounded, so that a server reading
  // it so holds the test back only that long.
  core::Result<size_t> Read(char* p, size_t n) override {
    std::unique_lock l(f_->mu);
    f_->blocking++;
    if (!f_->cv.wait_for(l, std::chrono::seconds(20), [&] { return f_->off < f_->bytes.size() || f_->end; }))
      return core::errors::New("the far end never answered");
    return Take(p, n);
  }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    std::lock_guard l(f_->mu);
    if (f_->off == f_->bytes.size() && !f_->end) {
      f_->wake = std::move(wake);
      f_->not_ready++;
      return io::ErrNotReady;
    }
    return Take(p, n);
  }

 private:
  core::Result<size_t> Take(char* p, size_t n) {
    if (f_->off < f_->bytes.size()) {
      const size_t k = std::min(n, f_->bytes.size() - f_->off);
      std::copy_n(f_->bytes.data() + f_->off, k, p);
      f_->off += k;
      if (f_->off == f_->bytes.size()) {
        f_->bytes.clear();
        f_->off = 0;
      }
      f_->taken += static_cast<int64_t>(k);
      return k;
    }
    if (f_->err) return f_->err;
    return size_t{0};
  }
  std::shared_ptr<Feed> f_;
};

// "/wake/<i>[?<size>]" pulls feed i's source, of that size when given (else to its end);
// "/small" answers "ok".
struct Pulls {
  std::vector<std::shared_ptr<Feed>> feeds;
  std::atomic<int> done{0}, pulled{0};
  explicit Pulls(size_t n) {
    for (size_t i = 0; i < n; i++) feeds.push_back(std::make_shared<Feed>());
  }
  void EndAll() {
    for (auto& f : feeds) f->End(core::errors::New("the test is over"));
  }
  std::shared_ptr<http::Handler> Handler() {
    return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/small") {
        (void)w.Write("ok");
        return;
      }
      auto parts = core::strings::Split(r.url.path, "/");  // "", "wake", i
      auto feed = feeds.at(std::stoul(std::string(parts.at(2))));
      const int64_t size = r.url.raw_query.empty() ? -1 : std::stoll(r.url.raw_query);
      std::unique_ptr<io::Reader> src = std::make_unique<WakingSource>(feed);
      w.Header().Set("Content-Type", "application/octet-stream");
      if (w.PullFrom(src, size))
        pulled++;
      else
        (void)w.ReadFrom(*src);
      done++;
    });
  }
};

void Send(int fd, const std::string& request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
}

std::string Get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// What the client has read off fd (whose reads time out after 5 s).
struct Wire {
  int fd;
  std::string got;
  bool eof = false;
  bool More() {
    char buf[64 << 10];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads until what it has holds s; false when the stream ended (or stalled) first.
  bool Until(const std::string& s) {
    while (got.find(s) == std::string::npos)
      if (!More()) return false;
    return true;
  }
  // The head of the next reply, consumed; empty at the end of the stream.
  std::string Head() {
    if (!Until("\r\n\r\n")) return "";
    const size_t end = got.find("\r\n\r\n") + 4;
    std::string h = got.substr(0, end);
    got.erase(0, end);
    return h;
  }
  // n bytes, consumed; fewer at the end of the stream.
  std::string Take(size_t n) {
    while (got.size() < n)
      if (!More()) break;
    std::string b = got.substr(0, std::min(n, got.size()));
    got.erase(0, b.size());
    return b;
  }
  // A chunked body, consumed; whole is set once its last chunk came.
  std::string Chunked(bool& whole) {
    whole = false;
    std::string body;
    for (;;) {
      if (!Until("\r\n")) return body;
      const size_t eol = got.find("\r\n");
      const size_t n = std::stoul(got.substr(0, eol), nullptr, 16);
      got.erase(0, eol + 2);
      std::string data = Take(n + 2);
      if (data.size() < n + 2 || data.substr(n) != "\r\n") return body + data.substr(0, std::min(n, data.size()));
      if (n == 0) {
        whole = true;
        return body;
      }
      body += data.substr(0, n);
    }
  }
  // Whether the server ended the connection (nothing more comes).
  bool Ended() {
    while (More()) {
    }
    return eof;
  }
};

size_t LengthOf(const std::string& head) {
  const size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? std::string::npos : std::stoul(head.substr(at + 16));
}

// Made after the server: a server still reading a source with Read would wait out its bound
// while it stops, so the sources end first.
struct EndFeeds {
  Pulls& h;
  ~EndFeeds() { h.EndAll(); }
};

// The pool and the shares changed for one test and put back after it.
struct Restore {
  ~Restore() {
    http::ClientShares::Process().SetHandlers(http::HandlerThreadsMax() / 8);
    http::HandlerThreads().SetMaxThreads(http::HandlerThreadsMax());
  }
};

// Six replies wait on sources that give nothing, three times the pool's two threads: every
// handler has returned, no thread of the pool is busy and no source is read with a wait, and
// another client is answered at once. Each reply then gets its bytes as its source gives them,
// ends whole, and its connection serves the next request.
TEST(WokenPulls, SilentSourcesLeaveThePoolFree) {
  constexpr int kWaiting = 6;
  Restore restore;
  http::ClientShares::Process().SetHandlers(0);
  http::HandlerThreads().SetMaxThreads(2);
  ASSERT_TRUE(Within(10 * core::Second, [] { return http::HandlerThreads().Threads() <= 2; }));
  Pulls h(kWaiting);
  httptest::Server s(h.Handler());
  EndFeeds end{h};
  std::vector<int> fds;
  std::vector<Wire> wires;
  for (int i = 0; i < kWaiting; i++) {
    fds.push_back(http_testutil::DialFrom(s.Addr(), "127.0.0.101"));
    wires.push_back(Wire{fds.back()});
    Send(fds.back(), Get("/wake/" + std::to_string(i)));
  }
  for (int i = 0; i < kWaiting; i++) {
    const std::string head = wires[i].Head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  }
  ASSERT_TRUE(Within(5 * core::Second, [&] { return h.done.load() == kWaiting; }));
  EXPECT_EQ(h.pulled.load(), kWaiting);
  EXPECT_TRUE(Within(2 * core::Second, [] { return http::HandlerThreads().Busy() == 0; }))
      << http::HandlerThreads().Busy() << " pool threads stay busy with replies waiting on their sources";

  int other = http_testutil::DialFrom(s.Addr(), "127.0.0.102");
  Wire ow{other};
  Send(other, Get("/small"));
  const std::string head = ow.Head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << "another client is not answered while the replies wait";
  EXPECT_EQ(ow.Take(2), "ok");
  ::close(other);

  for (int i = 0; i < kWaiting; i++) {
    const std::string given = "given-" + std::to_string(i);
    h.feeds[i]->Give(given);
    EXPECT_TRUE(wires[i].Until(given)) << i << ": bytes given did not go out";
  }
  for (int i = 0; i < kWaiting; i++) {
    h.feeds[i]->Give("-more");
    h.feeds[i]->End();
    bool whole = false;
    EXPECT_EQ(wires[i].Chunked(whole), "given-" + std::to_string(i) + "-more");
    EXPECT_TRUE(whole) << i;
    Send(fds[i], Get("/small"));
    EXPECT_TRUE(wires[i].Head().starts_with("HTTP/1.1 200 ")) << i;
    EXPECT_EQ(wires[i].Take(2), "ok") << i;
    EXPECT_EQ(h.feeds[i]->blocking.load(), 0) << i << ": a thread waited on the source";
    EXPECT_GT(h.feeds[i]->not_ready.load(), 0) << i;
    EXPECT_TRUE(Within(2 * core::Second, [&] { return h.feeds[i]->closed.load() == 1; })) << i;
    ::close(fds[i]);
  }
}

// Pipelined on one connection: a reply of unknown size goes out in chunks, the bytes as they
// comes; a sized one in its length, its source let go once that much came; a HEAD of a sized one
// gets its length alone, its source never read; then the next request is answered. A wait for the
// source longer than the rate floor's window is no wait for the peer: the reply goes on.
TEST(WokenPulls, BytesGoOutInOrderAsTheyCome) {
  Pulls h(3);
  http::ServerOptions o;
  o.min_rate = 64 << 10;
  o.rate_window = 100 * core::Millisecond;
  httptest::Server s(h.Handler(), o);
  EndFeeds end{h};
  int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.103");
  Wire wire{fd};
  const std::string sized = "0123456789abcdefghij";
  Send(fd, Get("/wake/0") + Get("/wake/1?" + std::to_string(sized.size())) +
               Get("/wake/2?" + std::to_string(sized.size()), "HEAD") + Get("/small"));

  const std::string head = wire.Head();
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  const std::vector<std::string> gifts = {"alpha", "bravo-", std::string(32 << 10, 'c') + "charlie", "delta"};
  std::string sent;
  for (const auto& p : gifts) {
    h.feeds[0]->Give(p);
    sent += p;
    // Out before the next is given; its chunk's end comes with what follows.
    EXPECT_TRUE(wire.Until(p.substr(p.size() - 5))) << p.size();
  }
  core::SleepFor(300 * core::Millisecond);  // three windows of the floor, waiting on the source
  h.feeds[0]->Give("echo");
  sent += "echo";
  h.feeds[0]->End();
  bool whole = false;
  EXPECT_TRUE(wire.Chunked(whole) == sent);
  EXPECT_TRUE(whole);

  const std::string head1 = wire.Head();
  EXPECT_TRUE(head1.starts_with("HTTP/1.1 200 ")) << head1;
  EXPECT_EQ(LengthOf(head1), sized.size()) << head1;
  h.feeds[1]->Give(sized.substr(0, 7));
  EXPECT_EQ(wire.Take(7), sized.substr(0, 7));
  h.feeds[1]->Give(sized.substr(7));
  EXPECT_EQ(wire.Take(sized.size() - 7), sized.substr(7));
  // Its whole length came: the source goes without being asked for its end.
  EXPECT_TRUE(Within(2 * core::Second, [&] { return h.feeds[1]->closed.load() == 1; }));

  const std::string head2 = wire.Head();
  EXPECT_TRUE(head2.starts_with("HTTP/1.1 200 ")) << head2;
  EXPECT_EQ(LengthOf(head2), sized.size()) << head2;
  EXPECT_TRUE(wire.Head().starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(wire.Take(2), "ok");
  EXPECT_EQ(h.feeds[2]->not_ready.load() + h.feeds[2]->taken.load(), 0) << "the HEAD's source was read";
  EXPECT_EQ(h.feeds[2]->closed.load(), 1);
  for (const auto& f : h.feeds) EXPECT_EQ(f->blocking.load(), 0);
  ::close(fd);
}

// A source with far more than the socket takes, all of it there at once: the server reads it
// only as the socket has room, holding little more than the socket's buffers while the client reads nothing,
// and the client then gets every byte in order.
TEST(WokenPulls, TheSocketsRoomPacesTheSource) {
  constexpr size_t kBody = 32 << 20;
  Pulls h(1);
  httptest::Server s(h.Handler());
  EndFeeds end{h};
  int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.104", 4096);
  Wire wire{fd};
  const std::string body = http_testutil::Pattern(kBody, 11);
  h.feeds[0]->Give(body);
  Send(fd, Get("/wake/0?" + std::to_string(kBody)));
  ASSERT_TRUE(Within(5 * core::Second, [&] { return h.done.load() == 1 && h.feeds[0]->taken.load() > 0; }));
  // What the socket's buffers take, and a read or two more.
  int64_t last = -1;
  for (int still = 0; still < 5;) {
    core::SleepFor(50 * core::Millisecond);
    const int64_t now = h.feeds[0]->taken.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_LT(last, int64_t{8} << 20) << "the source is read ahead of a client that reads nothing";
  const std::string head = wire.Head();
  EXPECT_EQ(LengthOf(head), kBody) << head;
  const std::string got = wire.Take(kBody);
  EXPECT_EQ(got.size(), kBody);
  EXPECT_TRUE(got == body) << "the reply is not the source's bytes in order";
  EXPECT_EQ(h.feeds[0]->blocking.load(), 0);
  ::close(fd);
}

// A source that fails midway, or ends short of its length: the connection ends there, short of
// the last chunk or of the length, and the request pipelined behind is not answered.
TEST(WokenPulls, AFailingSourceEndsTheConnection) {
  struct Case {
    std::string target;
    bool chunked, fails;
  };
  const std::vector<Case> cases = {
      {"/wake/0", true, true}, {"/wake/0?100", false, true}, {"/wake/0?100", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.fails ? " failing" : " ending short"));
    Pulls h(1);
    http::ServerOptions o;
    o.error_log = [](const std::string&) {};
    httptest::Server s(h.Handler(), o);
    EndFeeds end{h};
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.105");
    Wire wire{fd};
    Send(fd, Get(c.target) + Get("/small"));
    const std::string head = wire.Head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    h.feeds[0]->Give("first-bytes");
    EXPECT_TRUE(wire.Until("first-bytes"));
    h.feeds[0]->End(c.fails ? core::errors::New("the far end reset the call") : nullptr);
    if (c.chunked) {
      bool whole = true;
      EXPECT_EQ(wire.Chunked(whole), "first-bytes");
      EXPECT_FALSE(whole) << "the last chunk came";
    } else {
      EXPECT_EQ(wire.Take(100), "first-bytes");
    }
    EXPECT_TRUE(wire.Ended()) << "the connection goes on";
    EXPECT_EQ(wire.got.find("HTTP/1.1"), std::string::npos) << "the next request was answered";
    EXPECT_TRUE(Within(2 * core::Second, [&] { return h.feeds[0]->closed.load() == 1; }));
    ::close(fd);
  }
}

// A reply waiting on a source that never gives: the client's end lets the source go (with or
// without a request it pipelined behind), and so does the server's stop.
TEST(WokenPulls, TheClientsEndAndTheStopLetASilentSourceGo) {
  struct Case {
    const char* name;
    bool pipelined, stop;
  } cases[] = {{"the client leaves", false, false},
               {"the client leaves with a request pipelined", true, false},
               {"the server stops", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pulls h(1);
    httptest::Server s(h.Handler());
    EndFeeds end{h};
    int fd = http_testutil::DialFrom(s.Addr(), "127.0.0.106");
    Wire wire{fd};
    Send(fd, Get("/wake/0") + (c.pipelined ? Get("/small") : ""));
    EXPECT_TRUE(wire.Head().starts_with("HTTP/1.1 200 "));
    ASSERT_TRUE(Within(5 * core::Second, [&] { return h.done.load() == 1; }));
    core::SleepFor(50 * core::Millisecond);
    EXPECT_EQ(h.feeds[0]->closed.load(), 0);
    if (c.stop)
      EXPECT_FALSE(s.server().Close());
    else
      ::close(fd);
    EXPECT_TRUE(Within(5 * core::Second, [&] { return h.feeds[0]->closed.load() == 1; }))
        << "the reply still waits on its source";
    if (c.stop) {
      EXPECT_TRUE(wire.Ended());
      ::close(fd);
    }
    EXPECT_EQ(h.feeds[0]->blocking.load(), 0);
  }
}

}  // namespace
