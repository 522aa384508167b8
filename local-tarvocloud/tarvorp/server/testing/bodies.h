#pragma once
// Test support: request bodies a client sends over HTTP/1.1 (by length or chunked), the echo the
// relay's installation makes of them, and what the shares tell of an exchange while its body
// comes. Included by tests only.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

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

}  // namespace local_tarvocloud::tarvorp::server::testsupport
