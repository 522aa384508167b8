/*
 * Tests the raw HTTP helper over real loopback sockets: a one-connection peer on its own thread
 * records the request and gives a canned reply, so both directions can be compared byte for byte.
 * The peer writes the recorded request without a lock, so a test joins its thread before reading
 * that string.
 */
#include "testing/rawhttp/rawhttp.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/net/net.h"

namespace {

// Accepts one connection, keeps what it was sent, answers with `reply` (when any) and closes.
struct OneShot {
  // The listener is bound before the thread starts, so addr can be dialled as soon as the
  // constructor returns. The thread copies reply and answer, which may be gone by the time it uses
  // them.
  explicit OneShot(std::string reply, bool answer = true) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = std::move(*l);
    addr = listener->Addr();
    done = core::Spawn("oneshot", [this, reply, answer](std::stop_token) {
      auto c = listener->Accept();
      if (!c.ok()) return;
      char buf[4096];
      auto n = (*c)->Read(buf, sizeof buf);
      if (n.ok()) request.assign(buf, *n);
      if (answer) {
        (void)(*c)->Write(reply);
      } else {
        // Twenty times the 100 ms read timeout of the test that asks for silence, so the client
        // gives up well before the peer closes.
        core::SleepFor(2 * core::Second);
      }
      (void)(*c)->Close();
    });
  }
  std::unique_ptr<net::Listener> listener;
  std::string addr;
  std::string request;
  // Declared last and so destroyed first: the join happens while the listener and strings the
  // thread uses still exist.
  std::jthread done;
};

TEST(RawHttp, WholeReplyUntilTheServerCloses) {
  // The body is 10002 bytes against a Content-Length of 2, so a reader that obeyed the header
  // would stop at "ok" and fail the comparison.
  std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok" + std::string(10000, 'x');
  OneShot s(reply);
  auto got = tctest::rawhttp::Get(s.addr, "/nginx-health", {.host = "x"});
  s.done.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, reply);
  EXPECT_EQ(s.request, "GET /nginx-health HTTP/1.0\r\nHost: x\r\n\r\n");
}

TEST(RawHttp, NothingListeningIsTheError) {
  std::string addr;
  {
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr = (*l)->Addr();
  }
  EXPECT_FALSE(tctest::rawhttp::Get(addr, "/").ok());
}

TEST(RawHttp, ReadTimeoutEndsTheReplyWithWhatCame) {
  OneShot s("", false);
  core::Time start = core::Now();
  auto got = tctest::rawhttp::Get(s.addr, "/", {.read_timeout = 100 * core::Millisecond});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  // Ending before the peer's 2 s sleep is over shows that the timeout ended the read. The join
  // waits out that sleep, so it has to follow this check.
  EXPECT_LT(core::Now().Sub(start).Nanoseconds(), (2 * core::Second).Nanoseconds());
  s.done.join();
}

// The request goes as written, over the caller's connection: the peer is whoever dialled.
TEST(RawHttp, SendWritesTheRequestAsItIsSpeltOverTheDialersConnection) {
  OneShot s("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  std::string dialled;
  auto got = tctest::rawhttp::Send(
      s.addr, "gEt", "/x/%2e%2e/api",
      [&](std::string_view a, core::Duration d) {
        dialled = a;
        return net::Dial(a, d);
      },
      "X-Real-Ip: 10.0.0.1\r\n", "{}");
  s.done.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 403);
  EXPECT_EQ(dialled, s.addr);
  EXPECT_EQ(s.request,
            "gEt /x/%2e%2e/api HTTP/1.1\r\nHost: " + s.addr + "\r\nX-Real-Ip: 10.0.0.1\r\nConnection: close\r\n\r\n{}");
}

}  // namespace
