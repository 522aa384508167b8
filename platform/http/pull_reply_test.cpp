// Replies pulled from their handler's source (ResponseWriter::PullFrom): the handler returns at
// once, each piece of the source is read on the pool only when the connection has room for it,
// and no thread waits for a slow reader between pieces. The bytes arrive whole and in order
// whatever the source's reads return; a source that fails ends the connection short of a whole
// reply; the server's stop and the floor on a reply's rate end a pending pull and close its source.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/core/go.h"
#include "platform/core/strings.h"
#include "platform/http/budget.h"
#include "platform/http/middleware.h"
#include "platform/http/shares.h"
#include "platform/http/testutil_test.h"
#include "platform/io/io.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

using http_testutil::Within;

// What the test's sources have done: bytes read, whether one is gone (closed).
struct SourceState {
  std::atomic<int64_t> read{0};
  std::atomic<int> closed{0};
};

// Pattern(size, seed) in reads of at most a few KiB each (short of what was asked), failing at
// fail_at when that is 0 or more, or ending there when end_short.
class PatternSource : public io::Reader {
 public:
  PatternSource(std::shared_ptr<SourceState> st, size_t size, uint32_t seed, int64_t fail_at = -1,
                bool end_short = false)
      : st_(std::move(st)), data_(http_testutil::Pattern(size, seed)), fail_at_(fail_at), end_short_(end_short) {}
  ~PatternSource() override { st_->closed++; }
  core::Result<size_t> Read(char* p, size_t n) override {
    if (fail_at_ >= 0 && at_ >= static_cast<size_t>(fail_at_)) {
      if (end_short_) return size_t{0};
      return core::errors::New("the store went away");
    }
    // 1 to 7 KiB, never all that was asked: the server must go on reading, not take a short
    // read for the end.
    size_t want = std::min(n, 1024 + (at_ / 4096 % 7) * 1024);
    want = std::min(want, data_.size() - at_);
    if (fail_at_ >= 0) want = std::min(want, static_cast<size_t>(fail_at_) - at_);
    std::copy_n(data_.data() + at_, want, p);
    at_ += want;
    st_->read += static_cast<int64_t>(want);
    return want;
  }

 private:
  std::shared_ptr<SourceState> st_;
  std::string data_;
  size_t at_ = 0;
  int64_t fail_at_;
  bool end_short_;
};

// "/pull/<KiB>/<seed>[/fail/<at>|/short/<at>][?unsized]" pulls a PatternSource of that many KiB;
// "/small" answers "ok". A writer that cannot pull copies the source as a download did before.
struct Pulls {
  std::shared_ptr<SourceState> st = std::make_shared<SourceState>();
  std::atomic<int> started{0}, done{0}, pulled{0};
  std::shared_ptr<http::Handler> Handler() {
    return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/small") {
        (void)w.Write("ok");
        return;
      }
      started++;
      auto parts = core::strings::Split(r.url.path, "/");  // "", "pull", KiB, seed[, how, at]
      const size_t size = std::stoul(std::string(parts.at(2))) << 10;
      int64_t at = -1;
      bool end_short = false;
      if (parts.size() >= 6) {
        at = std::stoll(std::string(parts.at(5)));
        end_short = parts.at(4) == "short";
      }
      std::unique_ptr<io::Reader> src = std::make_unique<PatternSource>(
          st, size, static_cast<uint32_t>(std::stoul(std::string(parts.at(3)))), at, end_short);
      const bool sized = r.url.raw_query != "unsized";
      w.Header().Set("Content-Type", "application/octet-stream");
      if (w.PullFrom(src, sized ? static_cast<int64_t>(size) : -1))
        pulled++;
      else
        (void)w.ReadFrom(*src);
      done++;
    });
  }
};

int Dial(const std::string& addr, const char* from, bool small_buffer = false) {
  return http_testutil::DialFrom(addr, from, small_buffer ? 4096 : 0);
}

void Send(int fd, const std::string& request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
}

std::string Get(const std::string& path, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// Reads off fd, a piece at a time, pausing between pieces (a slow reader).
struct Wire {
  int fd;
  core::Duration pause;
  std::string got;
  bool eof = false;
  bool More() {
    char buf[16 << 10];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
    if (pause.Nanoseconds() > 0) core::SleepFor(pause);
    return true;
  }
  // The head of the next reply, consumed; empty at the end of the stream.
  std::string Head() {
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos)
      if (!More()) return "";
    std::string h = got.substr(0, end + 4);
    got.erase(0, end + 4);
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
  // A chunked body; whole is set once its last chunk came.
  std::string Chunked(bool& whole) {
    whole = false;
    std::string body;
    for (;;) {
      size_t eol;
      while ((eol = got.find("\r\n")) == std::string::npos)
        if (!More()) return body;
      const size_t n = std::stoul(got.substr(0, eol), nullptr, 16);
      got.erase(0, eol + 2);
      std::string piece = Take(n + 2);
      if (piece.size() < n + 2 || piece.substr(n) != "\r\n") return body;
      if (n == 0) {
        whole = true;
        return body;
      }
      body += piece.substr(0, n);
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

// The client's share of the disk kept for slow readers, small for the test: a copied reply
// past it holds its handler's thread.
struct SmallDiskShare {
  int64_t was = http::BodyBudget::Spill().ClientShare();
  SmallDiskShare() { http::BodyBudget::Spill().SetClientShare(int64_t{2} << 20); }
  ~SmallDiskShare() { http::BodyBudget::Spill().SetClientShare(was); }
};

// A slow reader of a 24 MiB reply, many times what its client may keep on disk: the handler
// returns at once, and while the client reads, a thread of the pool runs only for the moments a
// piece is read. The client gets every byte in order, then the reply it pipelined behind, then
// an answer on the same connection; the source is closed once it is read.
TEST(PulledReplies, ASlowReaderHoldsNoPoolThreadAndGetsEveryByte) {
  SmallDiskShare share;
  Pulls h;
  httptest::Server s(h.Handler());
  int fd = Dial(s.Addr(), "127.0.0.91", true);
  Send(fd, Get("/pull/24576/5") + Get("/small"));
  const bool returned = Within(5 * core::Second, [&] { return h.done.load() == 1; });
  ASSERT_TRUE(returned) << "the handler still waits for a client that reads nothing";
  EXPECT_EQ(h.pulled.load(), 1);
  EXPECT_LT(h.st->read.load(), int64_t{4 << 20}) << "the source is read ahead of the client";
  // The client reads slowly; another thread looks at the pool meanwhile.
  std::atomic<bool> reading{true};
  std::atomic<int> looks{0}, busy{0};
  std::thread sampler([&] {
    while (reading.load()) {
      looks++;
      if (http::HandlerThreads().Busy() > 0) busy++;
      core::SleepFor(core::Millisecond);
    }
  });
  Wire wire{fd, 100 * core::Microsecond};
  const std::string head = wire.Head();
  const std::string body = wire.Take(LengthOf(head));
  reading = false;
  sampler.join();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_EQ(LengthOf(head), 24 * kMiB) << head;
  EXPECT_EQ(body.size(), 24 * kMiB);
  EXPECT_TRUE(body == http_testutil::Pattern(24 * kMiB, 5)) << "the reply is not the source's bytes in order";
  EXPECT_GT(looks.load(), 100);
  EXPECT_LT(busy.load() * 10, looks.load())
      << busy.load() << " of " << looks.load() << " looks found a pool thread busy while the client read";
  EXPECT_EQ(wire.Head().substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_EQ(wire.Take(2), "ok");
  Send(fd, Get("/small"));
  EXPECT_EQ(wire.Head().substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_EQ(wire.Take(2), "ok");
  EXPECT_TRUE(Within(2 * core::Second, [&] { return h.st->closed.load() == 1; }));
  ::close(fd);
}

// A source of unknown size goes out in chunks, whole and in order, and the connection serves
// the next request; a HEAD of a sized one gets its length and no body, its source never read.
TEST(PulledReplies, UnsizedGoesInChunksAndHeadReadsNothing) {
  Pulls h;
  httptest::Server s(h.Handler());
  int fd = Dial(s.Addr(), "127.0.0.92");
  Wire wire{fd, core::Duration()};
  Send(fd, Get("/pull/3000/7?unsized"));
  const std::string head = wire.Head();
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  bool whole = false;
  const std::string body = wire.Chunked(whole);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(body == http_testutil::Pattern(3000 << 10, 7)) << body.size();
  Send(fd, Get("/pull/3000/7", "HEAD") + Get("/small"));
  const std::string head2 = wire.Head();
  EXPECT_TRUE(head2.starts_with("HTTP/1.1 200 ")) << head2;
  EXPECT_EQ(LengthOf(head2), size_t{3000} << 10) << head2;
  EXPECT_EQ(wire.Head().substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_EQ(wire.Take(2), "ok");
  EXPECT_EQ(h.pulled.load(), 2);
  EXPECT_EQ(h.st->read.load(), int64_t{3000} << 10) << "the HEAD's source was read";
  EXPECT_TRUE(Within(2 * core::Second, [&] { return h.st->closed.load() == 2; }));
  ::close(fd);
}

// A source that fails (or ends) midway: the connection ends there, the reply short of its length
// or of its last chunk, so the client cannot take it for a whole one; the source is closed.
TEST(PulledReplies, ASourceFailingMidwayEndsTheConnection) {
  Pulls h;
  http::ServerOptions o;
  o.error_log = [](const std::string&) {};
  httptest::Server s(h.Handler(), o);
  struct Case {
    std::string path;
    bool chunked;
  };
  const std::vector<Case> cases = {{"/pull/8192/3/fail/3000000", false},
                                   {"/pull/8192/3/short/3000000", false},
                                   {"/pull/8192/3/fail/3000000?unsized", true}};
  int closed = 0;
  for (const auto& c : cases) {
    int fd = Dial(s.Addr(), "127.0.0.93");
    Wire wire{fd, core::Duration()};
    Send(fd, Get(c.path) + Get("/small"));
    const std::string head = wire.Head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << c.path << ": " << head;
    std::string body;
    if (c.chunked) {
      bool whole = true;
      body = wire.Chunked(whole);
      EXPECT_FALSE(whole) << c.path << ": the last chunk came";
    } else {
      body = wire.Take(LengthOf(head));
      EXPECT_LT(body.size(), 8 * kMiB) << c.path;
    }
    // A chunk's end goes out with the next chunk's size line: the last one before the failure
    // stays unfinished.
    if (c.chunked) {
      EXPECT_GT(body.size(), size_t{3000000} - (128 << 10)) << c.path;
      EXPECT_LE(body.size(), size_t{3000000}) << c.path;
    } else {
      EXPECT_EQ(body.size(), size_t{3000000}) << c.path;
    }
    EXPECT_TRUE(body == http_testutil::Pattern(8 * kMiB, 3).substr(0, body.size())) << c.path;
    EXPECT_TRUE(wire.Ended()) << c.path << ": the connection goes on";
    EXPECT_EQ(wire.got.find("HTTP/1.1"), std::string::npos) << c.path << ": the next request was answered";
    closed++;
    EXPECT_TRUE(Within(2 * core::Second, [&] { return h.st->closed.load() == closed; })) << c.path;
    ::close(fd);
  }
}

// The server's stop ends a pull waiting for a client that reads nothing, and the floor on a
// reply's rate ends one whose client takes too little: either way the source is closed, soon.
TEST(PulledReplies, TheStopAndTheRateFloorEndPendingPulls) {
  {
    Pulls h;
    httptest::Server s(h.Handler());
    int fd = Dial(s.Addr(), "127.0.0.94", true);
    Send(fd, Get("/pull/65536/1"));
    ASSERT_TRUE(Within(5 * core::Second, [&] { return h.done.load() == 1 && h.st->read.load() > 0; }));
    core::SleepFor(100 * core::Millisecond);
    EXPECT_EQ(h.st->closed.load(), 0);
    EXPECT_FALSE(s.server().Close());
    EXPECT_TRUE(Within(2 * core::Second, [&] { return h.st->closed.load() == 1; })) << "the stop left the pull pending";
    EXPECT_LT(h.st->read.load(), int64_t{64} << 20);
    ::close(fd);
  }
  {
    Pulls h;
    http::ServerOptions o;
    o.min_rate = 4 << 20;
    o.rate_window = core::Second;
    o.error_log = [](const std::string&) {};
    httptest::Server s(h.Handler(), o);
    int fd = Dial(s.Addr(), "127.0.0.95", true);
    Send(fd, Get("/pull/65536/1"));
    ASSERT_TRUE(Within(5 * core::Second, [&] { return h.done.load() == 1; }));
    EXPECT_TRUE(Within(5 * core::Second, [&] { return h.st->closed.load() == 1; }))
        << "a client taking nothing keeps its pull";
    Wire wire{fd, core::Duration()};
    const std::string head = wire.Head();
    EXPECT_LT(wire.Take(64 * kMiB).size(), 64 * kMiB);
    EXPECT_TRUE(wire.Ended());
    ::close(fd);
  }
}

// The request log's recorder passes a sized source on, recording its status and size; one of
// unknown size it copies, recording what went out: either way the client gets it whole.
TEST(PulledReplies, TheRecorderPassesSizedSourcesOnAndCopiesOthers) {
  auto st = std::make_shared<SourceState>();
  std::atomic<int> pulled{0}, status{0};
  std::atomic<int64_t> size{-1};
  httptest::Server s([&](http::ResponseWriter& w, http::Request& r) {
    http::StatusRecorder rec(w);
    const bool sized = r.url.raw_query != "unsized";
    std::unique_ptr<io::Reader> src = std::make_unique<PatternSource>(st, 2 * kMiB, 9);
    if (rec.PullFrom(src, sized ? int64_t(2 * kMiB) : -1))
      pulled++;
    else
      (void)rec.ReadFrom(*src);
    status = rec.Status();
    size = rec.Size();
  });
  int fd = Dial(s.Addr(), "127.0.0.96");
  Wire wire{fd, core::Duration()};
  Send(fd, Get("/d"));
  const std::string head = wire.Head();
  EXPECT_TRUE(wire.Take(LengthOf(head)) == http_testutil::Pattern(2 * kMiB, 9));
  EXPECT_EQ(pulled.load(), 1);
  EXPECT_EQ(status.load(), 200);
  EXPECT_EQ(size.load(), int64_t(2 * kMiB));
  Send(fd, Get("/d?unsized"));
  EXPECT_NE(wire.Head().find("Transfer-Encoding: chunked"), std::string::npos);
  bool whole = false;
  EXPECT_TRUE(wire.Chunked(whole) == http_testutil::Pattern(2 * kMiB, 9));
  EXPECT_TRUE(whole);
  EXPECT_EQ(pulled.load(), 1);
  EXPECT_EQ(status.load(), 200);
  EXPECT_EQ(size.load(), int64_t(2 * kMiB));
  ::close(fd);
}

}  // namespace
