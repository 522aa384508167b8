#pragma once
// Test support: request bodies a client sends over HTTP/1.1 (by length or chunked), the echo the
// relay's installation makes of them, and what the shares tell of an exchange while its body
// comes. Included by tests only.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local-tarvocloud/tarvorp/server/testing/tunnel_fixture.h"
#include "platform/core/fmt.h"
#include "platform/http/shares.h"
#include "platform/net/net.h"

namespace local_tarvocloud::tarvorp::server::testsupport {

// The bodies a request carries, by their length or chunked.
struct BodyCase {
  const char* name;
  size_t size;
  bool chunked;
};

inline void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

inline std::string PatternBody(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = Relay::PatternByte(i);
  return s;
}

// The framing fields, the head's end and the body as the client sends them: a chunked body in
// chunks of odd sizes.
inline std::string Framed(const BodyCase& c, const std::string& body) {
  if (!c.chunked) return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t off = 0, k = 1; off < body.size(); off += k, k = k * 7 % 5003 + 1) {
    k = std::min(k, body.size() - off);
    out += core::Sprintf("%x\r\n", k) + body.substr(off, k) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Reads c's reply to its end: a 200 whose body, by its framing, is want.
inline void ExpectEchoReply(net::Conn& c, const std::string& want) {
  std::string reply;
  char buf[64 << 10];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
  std::string got = ReplyBody(reply);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the reply's body differs from the echo of the body sent";
}

// What "/echo/held" answers to body framed as c says.
inline std::string EchoOf(const BodyCase& c, const std::string& body) {
  return "echo " + (c.chunked ? std::string("chunked") : std::to_string(c.size)) + " " + body;
}

// "/echo/held" read its body whole: what it is about to answer is want.
inline void ExpectHeldEcho(Relay& r, const std::string& want) {
  auto held = r.HeldEcho();
  ASSERT_TRUE(held.has_value()) << "the site got no body";
  EXPECT_EQ(held->size(), want.size());
  EXPECT_TRUE(*held == want) << "the body the site read differs from the one sent";
}

// Whether client's one request waits with no handler running, asked for a while: the handler
// that parked it may still be on its way out.
inline bool ParkedFor(const std::string& client) {
  auto& shares = http::ClientShares::Process();
  auto parked = [&] { return shares.RequestsOf(client) == 1 && shares.HandlersOf(client) == 0; };
  for (int i = 0; i < 500 && !parked(); i++) core::SleepFor(20 * core::Millisecond);
  return parked();
}

// Whether client's exchanges all ended (none waits parked, none holds a handler) and the relay
// counts none in flight, asked for a while: a bound far short of every idle limit.
inline bool LeftFor(Relay& r, const std::string& client) {
  auto& shares = http::ClientShares::Process();
  auto left = [&] {
    return shares.RequestsOf(client) == 0 && shares.HandlersOf(client) == 0 &&
           r.registry->Expose().find("public_requests_inflight 0\n") != std::string::npos;
  };
  for (int i = 0; i < 500 && !left(); i++) core::SleepFor(20 * core::Millisecond);
  return left();
}

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Sends head (its last field's line end included) asking to continue, and reads the 100.
inline void AskToContinue(net::Conn& c, const std::string& head) {
  ASSERT_FALSE(c.SetReadTimeout(20 * core::Second));
  ASSERT_FALSE(c.Write(head + "Expect: 100-continue\r\n\r\n"));
  std::string got;
  char buf[256];
  while (got.size() < kContinue.size()) {
    auto n = c.Read(buf, std::min(sizeof buf, kContinue.size() - got.size()));
    ASSERT_TRUE(n.ok() && *n > 0) << got;
    got.append(buf, *n);
  }
  ASSERT_EQ(got, kContinue);
}

// The bytes PatternBody holds from off to end.
inline std::string PatternPiece(size_t off, size_t end) {
  std::string s(end - off, '\0');
  for (size_t i = off; i < end; i++) s[i - off] = Relay::PatternByte(i);
  return s;
}

// Sends the bytes of PatternBody from off to end on conn a piece at a time (no copy of a long body
// is held), chunked in chunks of odd sizes when chunked says so.
inline core::Error SendPattern(net::Conn& conn, bool chunked, size_t off, size_t end) {
  constexpr size_t kPiece = 256 << 10;
  for (; off < end; off += kPiece) {
    const size_t to = std::min(end, off + kPiece);
    std::string out;
    if (!chunked) {
      out = PatternPiece(off, to);
    } else {
      for (size_t at = off, k = 4099; at < to; at += k, k = k * 7 % 5003 + 1) {
        k = std::min(k, to - at);
        out += core::Sprintf("%x\r\n", k) + PatternPiece(at, at + k) + "\r\n";
      }
    }
    if (auto e = conn.Write(out)) return e;
  }
  return nullptr;
}

// Whether got is what "/echo" answers to PatternBody(c.size) framed as c says, looked at in place.
inline bool IsPatternEcho(std::string_view got, const BodyCase& c) {
  const std::string prefix = "echo " + (c.chunked ? std::string("chunked") : std::to_string(c.size)) + " ";
  if (got.size() != prefix.size() + c.size || !got.starts_with(prefix)) return false;
  got.remove_prefix(prefix.size());
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] != Relay::PatternByte(i)) return false;
  return true;
}

// "/echo/held" read its body whole: what it is about to answer is the echo of PatternBody(c.size).
inline void ExpectHeldPatternEcho(Relay& r, const BodyCase& c) {
  auto held = r.HeldEcho();
  ASSERT_TRUE(held.has_value()) << "the site got no body";
  EXPECT_TRUE(IsPatternEcho(*held, c)) << "the body the site read differs from the one sent: " << held->size()
                                       << " bytes";
}

// Reads conn's reply to its end a piece at a time: a 200 whose body, by its framing, is the echo of
// PatternBody(c.size), looked at as it comes.
inline void ExpectPatternEchoReply(net::Conn& conn, const BodyCase& c) {
  const std::string prefix = "echo " + (c.chunked ? std::string("chunked") : std::to_string(c.size)) + " ";
  std::string in, head;
  size_t got = 0;       // body bytes seen
  bool matches = true;  // so far
  bool chunked = false, ended = false;
  size_t left = 0;  // of the chunk being read
  bool in_chunk = false;
  auto take = [&](std::string_view b) {
    for (char ch : b) {
      const char want = got < prefix.size() ? prefix[got] : Relay::PatternByte(got - prefix.size());
      if (ch != want) matches = false;
      got++;
    }
  };
  char buf[64 << 10];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    in.append(buf, *n);
    if (head.empty()) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head = in.substr(0, end + 2);
      in.erase(0, end + 4);
      chunked = head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
    }
    if (!chunked) {
      take(in);
      in.clear();
      continue;
    }
    for (;;) {
      if (in_chunk) {
        const size_t k = std::min(left, in.size());
        take(std::string_view(in).substr(0, k));
        in.erase(0, k);
        left -= k;
        if (left > 0 || in.size() < 2) break;
        in.erase(0, 2);
        in_chunk = false;
        continue;
      }
      const size_t nl = in.find("\r\n");
      if (nl == std::string::npos) break;
      left = std::stoull(in.substr(0, nl), nullptr, 16);
      in.erase(0, nl + 2);
      if (left == 0) {
        ended = true;
        break;
      }
      in_chunk = true;
    }
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_TRUE(!chunked || ended) << "the reply's chunked body never ended";
  EXPECT_EQ(got, prefix.size() + c.size);
  EXPECT_TRUE(matches) << "the reply's body differs from the echo of the body sent";
}

// One thread that trickles to the connections it is given, 512 bytes each a few times a second:
// above the server's floor on a body's rate, far below what a handler would read at once.
class Trickler {
 public:
  ~Trickler() { Stop(); }
  void Add(net::Conn* c) {
    std::lock_guard l(mu_);
    open_.push_back(c);
  }
  // Sends no more, and lets go of the connections (which stay the caller's).
  void Stop() {
    t_.request_stop();
    if (t_.joinable()) t_.join();
    std::lock_guard l(mu_);
    open_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<net::Conn*> open_;
  std::jthread t_{[this](std::stop_token stop) {
    const std::string bytes(512, 'y');
    while (!stop.stop_requested()) {
      {
        std::lock_guard l(mu_);
        for (auto* c : open_) (void)c->WriteNow(bytes);
      }
      core::SleepFor(200 * core::Millisecond);
    }
  }};
};

}  // namespace local_tarvocloud::tarvorp::server::testsupport
