// Heap allocations of the serving core for a small request, over HTTP/1.1 and over HTTP/2,
// counted through the global operator new on every thread but the test's client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/http/engine.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http2/http2.h"
#include "testing/alloccount/alloc_count.h"

namespace {

// A blocking loopback client on raw sockets, so that its own reads and writes allocate nothing.
class Client {
 public:
  explicit Client(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // At least one more byte into the buffer; false at the end or on an error.
  bool More() {
    if (len_ == sizeof buf_) return false;
    ssize_t n = ::recv(fd_, buf_ + len_, sizeof buf_ - len_, 0);
    if (n <= 0) return false;
    len_ += static_cast<size_t>(n);
    return true;
  }
  std::string_view Held() const { return {buf_, len_}; }
  void Drop(size_t n) {
    std::memmove(buf_, buf_ + n, len_ - n);
    len_ -= n;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  char buf_[16 << 10];
  size_t len_ = 0;
};

std::shared_ptr<http::Handler> PingHandler() {
  auto e = std::make_shared<http::Engine>();
  e->Use([](http::Context& c) { c.Next(); });
  e->GET("/ping", {[](http::Context& c) { c.String(200, "pong"); }});
  return http2::NewH2CHandler(e);
}

// The fewest allocations per request of a few rounds, after one to warm the caches: on a
// loaded machine a round now and then meets a stray timer or a thread starting.
template <class Round>
double FewestPerRequest(int requests, Round round) {
  if (!round()) return -1;
  double fewest = 1e9;
  for (int i = 0; i < 5; i++) {
    const int64_t before = tctest::alloccount::Allocations();
    if (!round()) return -1;
    fewest = std::min(fewest, static_cast<double>(tctest::alloccount::Allocations() - before) / requests);
  }
  return fewest;
}

TEST(Allocations, ASmallHTTP1RequestTakesAlmostNone) {
  tctest::alloccount::UncountThisThread();
  httptest::Server srv(PingHandler());
  Client c(srv.Addr());
  ASSERT_TRUE(c.ok());
  constexpr int kRequests = 500;
  constexpr std::string_view kRequest = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const double per = FewestPerRequest(kRequests, [&] {
    for (int i = 0; i < kRequests; i++) {
      if (!c.Send(kRequest)) return false;
      // The reply ends with its body, which is all of what follows its head.
      for (;;) {
        const std::string_view h = c.Held();
        const size_t end = h.find("\r\n\r\n");
        if (end != std::string_view::npos && h.size() >= end + 8) {
          if (!h.starts_with("HTTP/1.1 200 ") || h.substr(end + 4, 4) != "pong") return false;
          c.Drop(end + 8);
          break;
        }
        if (!c.More()) return false;
      }
    }
    return true;
  });
  ASSERT_GE(per, 0) << "a request failed";
  RecordProperty("allocations_per_request", std::to_string(per));
  // Its body's view, its context and the pool's start once took one or more each.
  EXPECT_LT(per, 0.25);
}

// Frames of a connection with prior knowledge, written by hand.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

TEST(Allocations, ASmallHTTP2RequestTakesLessThanOne) {
  tctest::alloccount::UncountThisThread();
  httptest::Server srv(PingHandler());
  Client c(srv.Addr());
  ASSERT_TRUE(c.ok());
  constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kGoAway = 7, kWindow = 8;
  constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
  // The connection's window opened all the way: the replies' bodies never wait for it.
  std::string start = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(kSettings, 0, 0, "") +
                      Frame(kWindow, 0, 0, std::string_view("\x7f\xff\x00\x00", 4));
  ASSERT_TRUE(c.Send(start));
  // GET http://x/ping: :method GET and :scheme http from the static table, :path and
  // :authority literal, not indexed.
  constexpr std::string_view kBlock = "\x82\x86\x04\x05/ping\x01\x01x";
  constexpr int kStreams = 10, kBatches = 50;
  uint32_t next_id = 1;
  std::string batch;
  const double per = FewestPerRequest(kStreams * kBatches, [&] {
    for (int b = 0; b < kBatches; b++) {
      batch.clear();
      for (int i = 0; i < kStreams; i++, next_id += 2)
        batch += Frame(kHeaders, kEndStream | kEndHeaders, next_id, kBlock);
      if (!c.Send(batch)) return false;
      for (int ended = 0; ended < kStreams;) {
        const std::string_view h = c.Held();
        if (h.size() < 9) {
          if (!c.More()) return false;
          continue;
        }
        const size_t len =
            (static_cast<uint8_t>(h[0]) << 16) | (static_cast<uint8_t>(h[1]) << 8) | static_cast<uint8_t>(h[2]);
        if (h.size() < 9 + len) {
          if (!c.More()) return false;
          continue;
        }
        const uint8_t type = static_cast<uint8_t>(h[3]), flags = static_cast<uint8_t>(h[4]);
        if (type == kRst || type == kGoAway) return false;
        // :status 200 is the static table's eighth entry, which the encoder always indexes.
        if (type == kHeaders && (len == 0 || static_cast<uint8_t>(h[9]) != 0x88)) return false;
        if (type == kSettings && !(flags & kAck) && !c.Send(Frame(kSettings, kAck, 0, ""))) return false;
        if ((type == kHeaders || type == kData) && (flags & kEndStream)) ended++;
        c.Drop(9 + len);
      }
    }
    return true;
  });
  ASSERT_GE(per, 0) << "a request failed";
  RecordProperty("allocations_per_request", std::to_string(per));
  // Its context and cancel, its stream's blocks made on a loop and let go on a handler's
  // thread, and nghttp2's own once took over three together; a connection's read buffer, the
  // pool's queue and the hand-over of its replies one every few requests.
  EXPECT_LT(per, 0.5);
}

}  // namespace
