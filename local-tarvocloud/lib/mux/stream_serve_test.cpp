// Tunnel streams served by the HTTP server as the agent serves them (HTTP/1.1, and HTTP/2 in
// clear behind it): an idle stream holds no thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/mux.h"
#include "platform/http/server.h"
#include "platform/http2/http2.h"
#include "testing/edge/edge.h"

namespace mux = local_tarvocloud::lib::mux;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame.
constexpr std::string_view kSettings{"\0\0\0\x04\0\0\0\0\0", 9};

struct Tunnel {
  std::shared_ptr<mux::Session> client, server;
  std::shared_ptr<http::Server> http;
  std::thread accepter;

  explicit Tunnel(std::shared_ptr<http::Handler> h = nullptr) {
    auto [a, b] = mux::Pipe();
    mux::Config cfg = mux::DefaultConfig();
    cfg.LogOutput = nullptr;
    cfg.AcceptBacklog = 1024;
    auto c = mux::Client(std::move(a), &cfg);
    auto s = mux::Server(std::move(b), &cfg);
    EXPECT_TRUE(c.ok() && s.ok());
    client = *c;
    server = *s;
    if (!h) h = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
    http = std::make_shared<http::Server>(http2::NewH2CHandler(std::move(h)));
    accepter = std::thread([this] {
      for (;;) {
        auto st = server->AcceptStream();
        if (!st.ok()) return;
        http->ServeConn(std::move(*st));
      }
    });
  }
  ~Tunnel() {
    (void)http->Shutdown(2 * core::Second);
    client->Close();
    server->Close();
    accepter.join();
  }
};

// Reads until want is in what arrived (or the stream ends or times out).
bool ReadUntil(net::Conn& c, std::string_view want, std::string* got) {
  char buf[4096];
  while (got->find(want) == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return false;
    got->append(buf, *n);
  }
  return true;
}

// A stream that asked one request and now keeps its connection open, saying nothing.
std::unique_ptr<mux::Stream> IdleHTTP1(mux::Session& s) {
  auto st = s.OpenStream();
  if (!st.ok()) return nullptr;
  (void)(*st)->SetReadTimeout(10 * core::Second);
  if ((*st)->Write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")) return nullptr;
  std::string got;
  if (!ReadUntil(**st, "\r\n\r\nok", &got)) return nullptr;
  return std::move(*st);
}

// An HTTP/2 connection with its settings exchanged and one request answered, then quiet.
std::unique_ptr<mux::Stream> IdleHTTP2(mux::Session& s) {
  auto st = s.OpenStream();
  if (!st.ok()) return nullptr;
  (void)(*st)->SetReadTimeout(10 * core::Second);
  // HEADERS (END_STREAM | END_HEADERS) on stream 1: GET http://x/ from the static table,
  // :authority x as a literal without indexing.
  const std::string block = std::string("\x82\x86\x84\x01\x01x", 6);
  std::string headers = {0, 0, static_cast<char>(block.size()), 0x01, 0x05, 0, 0, 0, 1};
  if ((*st)->Write(std::string(kPreface) + std::string(kSettings) + headers + block)) return nullptr;
  std::string got;
  // The DATA frame "ok" of the answer.
  if (!ReadUntil(**st, "ok", &got)) return nullptr;
  return std::move(*st);
}

// The process's threads once those an earlier test left have ended (pool threads end a few
// seconds after their last job).
int Baseline() { return tctest::edge::SettledThreads(::getpid(), 48); }

TEST(StreamServe, IdleStreamsHoldNoThread) {
  Tunnel t;
  std::vector<std::unique_ptr<mux::Stream>> held;
  // The pools and the reactor start with the first few.
  for (int i = 0; i < 4; i++) {
    held.push_back(IdleHTTP1(*t.client));
    held.push_back(IdleHTTP2(*t.client));
  }
  const int before = Baseline();
  constexpr int kEach = 250;
  for (int i = 0; i < kEach; i++) {
    auto a = IdleHTTP1(*t.client);
    ASSERT_TRUE(a) << "HTTP/1.1 stream " << i;
    held.push_back(std::move(a));
    auto b = IdleHTTP2(*t.client);
    ASSERT_TRUE(b) << "HTTP/2 stream " << i;
    held.push_back(std::move(b));
  }
  // Pool threads of the handlers just done end a few seconds after their last one.
  const int now = tctest::edge::SettledThreads(::getpid(), before + 16);
  EXPECT_LT(now, before + 32) << 2 * kEach << " idle streams held (threads before: " << before << ")";

  // Still served: each answers its next request.
  auto& h1 = *held[held.size() - 2];
  ASSERT_FALSE(h1.Write("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(ReadUntil(h1, "\r\n\r\nok", &got)) << got;
}

// Bodies trickled in: the server reads each as it comes on the reactor, not on a thread of each
// stream, and answers once one is whole.
TEST(StreamServe, TrickledBodiesAreReadWithoutAThread) {
  Tunnel t;
  const int before = Baseline();
  std::vector<std::unique_ptr<mux::Stream>> held;
  constexpr int kStreams = 100;
  constexpr size_t kBody = 1000000;
  for (int i = 0; i < kStreams; i++) {
    auto st = t.client->OpenStream();
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE((*st)->Write("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                              std::string(1000, 'u')));
    held.push_back(std::move(*st));
  }
  // A little more of each, as a trickling peer sends it.
  core::SleepFor(200 * core::Millisecond);
  for (auto& st : held) ASSERT_FALSE(st->Write(std::string(100, 'u')));
  const int now = tctest::edge::SettledThreads(::getpid(), before + 8);
  EXPECT_LT(now, before + 16) << kStreams << " bodies coming slowly (threads before: " << before << ")";
  // One whole body is answered.
  auto& st = *held[3];
  (void)st.SetReadTimeout(10 * core::Second);
  // The rest passes the stream's window: it goes only as the server reads.
  st.SetWriteDeadline(core::Now().Add(10 * core::Second));
  ASSERT_FALSE(st.Write(std::string(kBody - 1100, 'u'))) << "the body's rest was not read";
  std::string got;
  EXPECT_TRUE(ReadUntil(st, "\r\n\r\nok", &got)) << got;
}

// A stream whose peer stops reading: the reply waits for window on the reactor, and goes on
// once the peer reads again.
TEST(StreamServe, ReplyWaitsForWindow) {
  Tunnel t(
      http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(64 << 10, '~')); }));
  const int before = Baseline();
  std::vector<std::unique_ptr<mux::Stream>> held;
  constexpr int kStreams = 128;
  // Each asks for replies that pass the stream's first window many times over, and reads none.
  std::string req;
  for (int i = 0; i < 200; i++) req += "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kStreams; i++) {
    auto st = t.client->OpenStream();
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE((*st)->Write(req));
    held.push_back(std::move(*st));
  }
  core::SleepFor(500 * core::Millisecond);
  // Served on a thread each, the replies would hold 32 (the pool's share of one client).
  const int now = tctest::edge::SettledThreads(::getpid(), before + 8);
  EXPECT_LT(now, before + 16) << kStreams << " streams with shut windows (threads before: " << before << ")";
  // One reads all of its replies.
  auto& s = *held[0];
  (void)s.SetReadTimeout(10 * core::Second);
  size_t total = 0;
  char buf[65536];
  const size_t want = 200 * (64 << 10);
  while (total < want) {
    auto n = s.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message() << " after " << total;
    ASSERT_GT(*n, 0u);
    total += static_cast<size_t>(std::count(buf, buf + *n, '~'));
  }
  EXPECT_EQ(total, want);
}

}  // namespace
