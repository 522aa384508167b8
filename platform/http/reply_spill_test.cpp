// Replies past what the server keeps in memory for a slow reader, kept in a temporary file that
// the reactor writes from as the peer takes it: the handler returns and its thread goes back,
// the peer gets every byte in order, and the file and its lease go when the reply is out, when
// the peer goes, or when the server stops.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/core/strings.h"
#include "platform/http/budget.h"
#include "platform/http/testutil_test.h"
#include "platform/io/io.h"
#include "platform/net/reactor.h"

namespace {

using http_testutil::Fds;
using http_testutil::OpenFds;

constexpr size_t kMiB = size_t{1} << 20;

using http_testutil::Within;

bool BudgetsBack() {
  return Within(5 * core::Second,
                [] { return http::BodyBudget::Spill().Held() == 0 && http::BodyBudget::Process().Held() == 0; });
}

// What the handlers have done: "/big/<MiB>/<seed>" writes Pattern(MiB, seed) a MiB at a time
// under its Content-Length and counts itself done after its last write; "/small" answers "ok".
struct Replies {
  std::atomic<int> started{0}, done{0};
  std::shared_ptr<http::Handler> Handler() {
    return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/small") {
        (void)w.Write("ok");
        return;
      }
      started++;
      auto parts = core::strings::Split(r.url.path, "/");  // "", "big", size, seed
      const size_t size = std::stoul(std::string(parts.at(2))) * kMiB;
      const std::string body =
          http_testutil::Pattern(size, static_cast<uint32_t>(std::stoul(std::string(parts.at(3)))));
      w.Header().Set("Content-Length", std::to_string(size));
      for (size_t at = 0; at < size; at += kMiB) (void)w.Write(std::string_view(body).substr(at, kMiB));
      done++;
    });
  }
};

// A client from its own loopback address; with a small receive buffer, the kernel takes little
// of a reply the client does not read.
int Dial(const std::string& addr, const char* from, bool small_buffer = false) {
  return http_testutil::DialFrom(addr, from, small_buffer ? 4096 : 0);
}

void Send(int fd, const std::string& request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

// One reply read off fd: its head and its body, by its Content-Length.
struct Reply {
  std::string head, body;
  bool whole = false;
};
Reply ReadReply(int fd) {
  Reply r;
  std::string got;
  char buf[64 << 10];
  size_t end = std::string::npos;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    got.append(buf, static_cast<size_t>(n));
  }
  r.head = got.substr(0, end + 4);
  r.body = got.substr(end + 4);
  const size_t at = r.head.find("Content-Length: ");
  if (at == std::string::npos) return r;
  const size_t length = std::stoul(r.head.substr(at + 16));
  r.body.reserve(length);
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - r.body.size()), 0);
    if (n <= 0) return r;
    r.body.append(buf, static_cast<size_t>(n));
  }
  r.whole = r.body.size() == length;
  return r;
}

size_t Queued(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return static_cast<size_t>(n);
}

// A reply of 32 MiB to a client that reads nothing for a while: the handler is done at once
// while the client holds little of it, and the client then reads it whole, byte for byte, then
// the reply to the request it pipelined behind it, and is answered its next request on the same
// connection.
TEST(SpilledReplies, ASlowReadersLargeReplyLetsItsHandlerReturn) {
  Replies h;
  httptest::Server s(h.Handler());
  int fd = Dial(s.Addr(), "127.0.0.81", true);
  Send(fd, Get("/big/32/1") + Get("/small"));
  const bool returned = Within(5 * core::Second, [&] { return h.done.load() == 1; });
  const size_t queued = Queued(fd);
  const int64_t on_disk = http::BodyBudget::Spill().Held();
  if (!returned) ::close(fd);
  ASSERT_TRUE(returned) << "the handler still writes to a client that reads nothing; " << h.started.load()
                        << " started";
  EXPECT_LT(queued, 4 * kMiB) << "the client's kernel holds that much of the reply";
  EXPECT_GT(on_disk, int64_t{16 << 20}) << "the reply's end waits on disk";
  core::SleepFor(500 * core::Millisecond);  // the client still reads nothing
  Reply r = ReadReply(fd);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 ")) << r.head;
  EXPECT_TRUE(r.whole) << r.body.size();
  EXPECT_TRUE(r.body == http_testutil::Pattern(32 * kMiB, 1)) << "the reply is not what the handler wrote";
  Reply pipelined = ReadReply(fd);
  EXPECT_TRUE(pipelined.head.starts_with("HTTP/1.1 200 ")) << pipelined.head;
  EXPECT_EQ(pipelined.body, "ok");
  Send(fd, Get("/small"));
  Reply next = ReadReply(fd);
  EXPECT_TRUE(next.head.starts_with("HTTP/1.1 200 ")) << next.head;
  EXPECT_EQ(next.body, "ok");
  ::close(fd);
  EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held();
}

// A download copied from its reader (ReadFrom) to a client that reads nothing: what the socket
// cannot take goes on to the reply's file, so the handler returns while the client holds little
// of it; the client then reads it whole, byte for byte, and is answered its next request on the
// same connection.
TEST(SpilledReplies, ASlowReadersDownloadFromAReaderLetsItsHandlerReturn) {
  constexpr size_t kSize = 24 * kMiB;
  const std::string body = http_testutil::Pattern(kSize, 9);
  std::atomic<int> done{0};
  httptest::Server s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/small") {
      (void)w.Write("ok");
      return;
    }
    w.Header().Set("Content-Length", std::to_string(kSize));
    io::ViewReader from(body);
    (void)w.ReadFrom(from);
    done++;
  });
  int fd = Dial(s.Addr(), "127.0.0.87", true);
  Send(fd, Get("/file"));
  const bool returned = Within(5 * core::Second, [&] { return done.load() == 1; });
  const size_t queued = Queued(fd);
  const int64_t on_disk = http::BodyBudget::Spill().Held();
  if (!returned) ::close(fd);
  ASSERT_TRUE(returned) << "the handler still copies to a client that reads nothing; " << queued
                        << " bytes at the client, " << on_disk << " on disk";
  EXPECT_LT(queued, 4 * kMiB) << "the client's kernel holds that much of the reply";
  EXPECT_GT(on_disk, int64_t{16 << 20}) << "the download's end waits on disk";
  core::SleepFor(500 * core::Millisecond);  // the client still reads nothing
  Reply got = ReadReply(fd);
  EXPECT_TRUE(got.head.starts_with("HTTP/1.1 200 ")) << got.head;
  EXPECT_TRUE(got.whole) << got.body.size();
  EXPECT_TRUE(got.body == body) << "the reply is not what the reader held";
  Send(fd, Get("/small"));
  Reply next = ReadReply(fd);
  EXPECT_TRUE(next.head.starts_with("HTTP/1.1 200 ")) << next.head;
  EXPECT_EQ(next.body, "ok");
  ::close(fd);
  EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held();
}

// A client whose replies hold its share of the disk budget: the handler of its next large reply
// waits for the client to take what is kept, as it always did, while another client's requests
// (a large reply among them) are served at once; both replies then reach the slow client whole.
TEST(SpilledReplies, PastTheClientsDiskShareTheHandlerWaitsAndOthersAreServed) {
  Replies h;
  httptest::Server s(h.Handler());
  auto& disk = http::BodyBudget::Spill();
  const int64_t share = disk.ClientShare();
  ASSERT_GT(share, 0);
  // Two replies, each past half the share.
  const size_t size = static_cast<size_t>(share) / kMiB * 5 / 8;
  int first = Dial(s.Addr(), "127.0.0.82");
  Send(first, Get(fmt::format("/big/{}/2", size)));
  ASSERT_TRUE(Within(10 * core::Second, [&] { return h.done.load() == 1; })) << "the first reply fits the share";
  int second = Dial(s.Addr(), "127.0.0.82");
  Send(second, Get(fmt::format("/big/{}/3", size)));
  EXPECT_TRUE(Within(10 * core::Second, [&] { return disk.Held() > share - int64_t{256 << 10}; })) << disk.Held();
  core::SleepFor(300 * core::Millisecond);
  EXPECT_EQ(h.started.load(), 2);
  EXPECT_EQ(h.done.load(), 1) << "the second reply's handler went on past the client's share";
  EXPECT_LE(disk.Held(), share);
  // Another client meanwhile: a small reply at once, and a large one kept on disk too.
  int other = Dial(s.Addr(), "127.0.0.83");
  const core::Time asked = core::Now();
  Send(other, Get("/small"));
  Reply ok = ReadReply(other);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_LT(core::Now().Sub(asked), 2 * core::Second);
  Send(other, Get("/big/32/4"));
  EXPECT_TRUE(Within(10 * core::Second, [&] { return h.done.load() == 2; })) << "the other client's handler waits";
  EXPECT_EQ(h.done.load(), 2) << "the slow client's second handler went on";
  Reply r4 = ReadReply(other);
  EXPECT_TRUE(r4.whole && r4.body == http_testutil::Pattern(32 * kMiB, 4));
  ::close(other);
  // The slow client reads both: every byte, in order.
  Reply r2 = ReadReply(first);
  EXPECT_TRUE(r2.whole && r2.body == http_testutil::Pattern(size * kMiB, 2)) << r2.body.size();
  Reply r3 = ReadReply(second);
  EXPECT_TRUE(r3.whole && r3.body == http_testutil::Pattern(size * kMiB, 3)) << r3.body.size();
  EXPECT_TRUE(Within(5 * core::Second, [&] { return h.done.load() == 3; }));
  ::close(first);
  ::close(second);
  EXPECT_TRUE(BudgetsBack()) << "disk " << disk.Held();
}

// A client that goes mid-reply, and a server stopped mid-reply: the file and its lease go back
// and no descriptor is left open.
TEST(SpilledReplies, ADisconnectOrAStopMidReplyGivesTheFileBack) {
  ASSERT_TRUE(BudgetsBack());
  // The process's reactor makes its descriptors on first use and keeps them: made before the
  // count, so only what the server and its replies hold is counted.
  (void)net::Reactor::Process();
  const Fds before = OpenFds();
  {
    Replies h;
    httptest::Server s(h.Handler());
    const Fds serving = OpenFds();
    int fd = Dial(s.Addr(), "127.0.0.84", true);
    Send(fd, Get("/big/32/5"));
    ASSERT_TRUE(Within(5 * core::Second, [&] { return h.done.load() == 1; }));
    EXPECT_GT(http::BodyBudget::Spill().Held(), 0);
    EXPECT_EQ(OpenFds().files, serving.files + 1) << "the reply's file";
    char buf[64 << 10];
    size_t got = 0;
    while (got < 2 * kMiB) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held();
    EXPECT_TRUE(Within(5 * core::Second, [&] { return OpenFds().all == serving.all; }))
        << OpenFds().all << " descriptors open, " << serving.all << " before";

    // The server stops while another reply waits on disk.
    fd = Dial(s.Addr(), "127.0.0.84", true);
    Send(fd, Get("/big/32/6"));
    ASSERT_TRUE(Within(5 * core::Second, [&] { return h.done.load() == 2; }));
    EXPECT_GT(http::BodyBudget::Spill().Held(), 0);
    EXPECT_FALSE(s.server().Close());
    EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held();
    EXPECT_TRUE(Within(5 * core::Second, [&] { return OpenFds().files == serving.files; }));
    ::close(fd);
  }
  EXPECT_TRUE(Within(5 * core::Second, [&] { return OpenFds().all == before.all; }))
      << OpenFds().all << " descriptors open, " << before.all << " before";
}

// Reads exactly n bytes off fd (within its receive timeout); what came.
std::string ReadN(int fd, size_t n) {
  std::string got;
  got.reserve(n);
  char buf[64 << 10];
  while (got.size() < n) {
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

// A handler that flushes part of a large reply and waits before its last byte: what it flushed
// reaches the client while it waits, though the reply's end waits on disk for a client that
// was reading nothing when it was written.
TEST(SpilledReplies, WhatAHandlerFlushesReachesTheClientWhileItWaits) {
  std::atomic<bool> seen{false}, flushed{false};
  constexpr size_t kSize = 8 * kMiB;
  const std::string body = http_testutil::Pattern(kSize, 7);
  httptest::Server s([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Length", std::to_string(kSize + 1));
    for (size_t at = 0; at < kSize; at += kMiB) (void)w.Write(std::string_view(body).substr(at, kMiB));
    w.Flush();
    flushed = true;
    (void)Within(10 * core::Second, [&] { return seen.load(); });
    (void)w.Write("!");
  });
  int fd = Dial(s.Addr(), "127.0.0.85", true);
  Send(fd, Get("/"));
  ASSERT_TRUE(Within(5 * core::Second, [&] { return flushed.load(); }));
  EXPECT_GT(http::BodyBudget::Spill().Held(), 0) << "the reply's end waits on disk";
  std::string got;
  char buf[4096];
  size_t end = std::string::npos;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  std::string rest = got.substr(end + 4);
  rest += ReadN(fd, kSize - rest.size());
  EXPECT_EQ(rest.size(), kSize) << "what the handler flushed did not come while it waits";
  EXPECT_TRUE(rest == body);
  seen = true;
  EXPECT_EQ(ReadN(fd, 1), "!");
  ::close(fd);
  EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held();
}

// A handler that takes its connection over after a reply whose end waits on disk: the peer
// gets the whole reply first, then what the new owner writes.
TEST(SpilledReplies, AConnectionTakenOverAfterAKeptReplyWritesAfterIt) {
  constexpr size_t kSize = 8 * kMiB;
  const std::string body = http_testutil::Pattern(kSize, 8);
  httptest::Server s([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Length", std::to_string(kSize));
    for (size_t at = 0; at < kSize; at += kMiB) (void)w.Write(std::string_view(body).substr(at, kMiB));
    w.Flush();
    auto h = w.Hijack();
    if (!h.ok()) return;
    (void)h->conn->Write("after");
    (void)h->conn->Close();
  });
  int fd = Dial(s.Addr(), "127.0.0.86", true);
  Send(fd, Get("/"));
  core::SleepFor(500 * core::Millisecond);  // nothing read meanwhile
  Reply r = ReadReply(fd);
  EXPECT_TRUE(r.whole && r.body == body) << r.body.size();
  EXPECT_EQ(ReadN(fd, 16), "after");
  ::close(fd);
  EXPECT_TRUE(BudgetsBack()) << "disk " << http::BodyBudget::Spill().Held();
}

}  // namespace
