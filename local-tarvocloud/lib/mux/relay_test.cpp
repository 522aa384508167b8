/*
 * Exercises the async side that a connection may offer to a relay, over a pipe with leading bytes,
 * a mux stream and a dialled TLS connection, and the sizing of the relay's read buffer. Each async
 * test starts one operation, hands it an Outcome's callback and blocks until that has run, so
 * buffers on the test's stack stay valid and operations never overlap. The far end is driven with
 * plain blocking calls.
 */
#include "local-tarvocloud/lib/mux/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "local-tarvocloud/lib/mux/reactor_side.h"
#include "local-tarvocloud/lib/mux/testing/io_threads.h"
#include "platform/net/tls/tls.h"
#include "testing/tlscert/tlscert.h"

namespace local_tarvocloud::lib::mux {
namespace {

// A blocking wait for an async operation's outcome.
struct Outcome {
  // A promise is fulfilled once and gives out one future, so each operation needs a fresh Outcome;
  // that is why the read loops declare theirs inside the body.
  std::promise<std::pair<core::Error, size_t>> p;
  AsyncConn::Done Done() {
    // The callback keeps a pointer to this object, which must stay where it is until the operation
    // has completed.
    return [this](core::Error e, size_t n) { p.set_value({std::move(e), n}); };
  }
  std::pair<core::Error, size_t> Get() {
    auto f = p.get_future();
    // EXPECT rather than ASSERT, since gtest's fatal checks return without a value and this
    // function has one to return.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
};

TEST(Relay, ByteNetConnGivesItsPrefixFirstThenTheConnectionBothWays) {
  auto [a, b] = Pipe();
  ByteNetConn c(std::move(a), "pre");
  ASSERT_FALSE(WriteAll(*b, "wire"));
  auto side = AsyncSideOf(c);
  ASSERT_TRUE(side);
  char buf[16];
  std::string got;
  // Seven is the three bytes of "pre" plus the four of "wire". Reads of at most two bytes cannot
  // take the prefix in one go, so the loop has to cross from prefix to connection.
  while (got.size() < 7) {
    Outcome o;
    side->AsyncReadSome(buf, 2, o.Done());
    auto [e, n] = o.Get();
    ASSERT_FALSE(e) << e.Message();
    ASSERT_GT(n, 0u);
    got.append(buf, n);
  }
  EXPECT_EQ(got, "prewire");
  // What TryWrite takes and the async write after it arrive in order.
  core::Error err;
  // Any count from 0 to 4 is acceptable: with k = 4 the async write sends "later", with k = 0 all
  // of "now later". The peer sees the same nine bytes.
  size_t k = side->TryWrite("now ", &err);
  ASSERT_FALSE(err);
  Outcome w;
  side->AsyncWriteAll(std::string_view("now later").substr(k), w.Done());
  ASSERT_FALSE(w.Get().first);
  char in[16];
  ASSERT_FALSE(ReadFull(*b, in, 9, 10 * core::Second));
  EXPECT_EQ(std::string(in, 9), "now later");
  // The peer's end is an end of the stream, not a fault.
  CloseConn(*b);
  Outcome end;
  side->AsyncReadSome(buf, sizeof buf, end.Done());
  auto [e, n] = end.Get();
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(n, 0u);
  // Nothing is sent once it is closed.
  (void)c.Close();
  EXPECT_EQ(side->TryWrite("late", &err), 0u);
  EXPECT_TRUE(core::errors::Is(err, net::ErrClosed));
}

TEST(Relay, PlainConnectionsHaveNoAsyncSide) {
  struct Plain : net::Conn {
    core::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    core::Error Write(std::string_view) override { return nullptr; }
    core::Error Close() override { return nullptr; }
    std::string LocalAddr() const override { return ""; }
    std::string RemoteAddr() const override { return ""; }
  } plain;
  EXPECT_FALSE(AsyncSideOf(plain));
}

TEST(Relay, StreamsHaveAnAsyncSide) {
  auto [a, b] = Pipe();
  Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.LogOutput = nullptr;
  auto client = *Client(std::move(a), &cfg);
  auto server = *Server(std::move(b), &cfg);
  auto st = client->OpenStream();
  ASSERT_TRUE(st.ok());
  auto side = AsyncSideOf(**st);
  ASSERT_TRUE(side);
  Outcome w;
  // This completes before the server accepts: the opening frame has already gone out, and the
  // stream's first window lets the data follow without a grant.
  side->AsyncWriteAll("over the stream", w.Done());
  ASSERT_FALSE(w.Get().first);
  auto accepted = server->AcceptStream();
  ASSERT_TRUE(accepted.ok());
  std::string got;
  char buf[32];
  while (got.size() < 15) {
    auto r = (*accepted)->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok() && *r > 0);
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "over the stream");
  (void)(*accepted)->Close();
  Outcome end;
  // The accepted end's close sends a FIN, which ends this read with no error and zero bytes.
  side->AsyncReadSome(buf, sizeof buf, end.Done());
  auto [e, n] = end.Get();
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(n, 0u);
  (void)(*st)->Close();
  client->Close();
  server->Close();
}

// A TLS connection the process dialled is relayed on the reactor, as a served one is, not by
// blocking copies: small reads take what its records held already, writes go both ways, and
// its peer's end ends the read.
TEST(Relay, ADialedTLSConnectionIsRelayedOnTheReactor) {
  auto cert = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto l = net::tls::NewListener(*net::Listen("127.0.0.1:0"), {(*cert)->CertFile(), (*cert)->KeyFile(), ""});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // A TLS record carries at most 16,384 bytes, so this takes at least three, each far larger than
  // the 512-byte reads below.
  std::string big(40000, ' ');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // Declared after the listener and the payload it refers to, so it is joined before either is
  // destroyed.
  std::jthread server([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    char b[16];
    std::string got;
    while (got.size() < 4) {
      auto n = (*c)->Read(b, sizeof b);
      if (!n.ok() || *n == 0) return;
      got.append(b, *n);
    }
    if (got != "ping" || (*c)->Write(big)) return;
    (void)(*c)->Close();
  });
  auto raw = net::Dial((*l)->Addr());
  ASSERT_TRUE(raw.ok());
  auto c = net::tls::Client(std::move(*raw), {.server_name = "edge", .root_pem = (*cert)->PEM()});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto side = RelaySideOf(**c);
  ASSERT_TRUE(side) << "a dialed TLS connection is relayed by blocking copies";
  Outcome w;
  side->AsyncWriteAll("ping", w.Done());
  ASSERT_FALSE(w.Get().first);
  std::string got;
  char buf[512];
  for (;;) {
    Outcome o;
    side->AsyncReadSome(buf, sizeof buf, o.Done());
    auto [e, n] = o.Get();
    if (e || n == 0) break;  // the peer's end (it sends no close notice of its own)
    got.append(buf, n);
  }
  EXPECT_EQ(got.size(), big.size());
  // Compared as a bool so that a mismatch does not print both 40,000-byte strings.
  EXPECT_TRUE(got == big);
  (void)(*c)->Close();
  (void)(*l)->Close();
}

TEST(Relay, ReadBufferGrowsWhileFilledAndShrinksWhenQuiet) {
  ReadBuffer b(16, 64);
  // Each step starts from the size the one before left: 16 of 16 doubles to 32, 64 of 64 stays at
  // the upper bound, 20 of 64 changes nothing, 7 of 64 drops to 16, and 3 of 16 stays at the lower
  // bound.
  struct Step {
    size_t read;
    size_t then;
  } steps[] = {{16, 32}, {32, 64}, {64, 64}, {20, 64}, {7, 16}, {3, 16}};
  for (auto& s : steps) {
    ASSERT_GE(b.size(), s.read);
    b.Filled(s.read);
    EXPECT_EQ(b.size(), s.then) << s.read;
  }
}

}  // namespace
}  // namespace local_tarvocloud::lib::mux
