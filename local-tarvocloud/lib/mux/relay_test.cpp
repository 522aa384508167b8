#include "local-tarvocloud/lib/mux/relay.h"

#include <gtest/gtest.h>

#include <future>

#include "local-tarvocloud/lib/mux/testing/io_threads.h"

namespace local_tarvocloud::lib::mux {
namespace {

// A blocking wait for an async operation's outcome.
struct Outcome {
  std::promise<std::pair<core::Error, size_t>> p;
  AsyncConn::Done Done() {
    return [this](core::Error e, size_t n) { p.set_value({std::move(e), n}); };
  }
  std::pair<core::Error, size_t> Get() {
    auto f = p.get_future();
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
  side->AsyncReadSome(buf, sizeof buf, end.Done());
  auto [e, n] = end.Get();
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(n, 0u);
  (void)(*st)->Close();
  client->Close();
  server->Close();
}

TEST(Relay, ReadBufferGrowsWhileFilledAndShrinksWhenQuiet) {
  ReadBuffer b(16, 64);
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
