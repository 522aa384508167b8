#include "platform/net/tls/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/io/io.h"
#include "platform/net/reactor.h"
#include "testing/tlscert/tlscert.h"

namespace {

// Writes what it is given a byte at a time, every step, once trickling is on.
class TricklingConn : public net::Conn {
 public:
  TricklingConn(std::unique_ptr<net::Conn> c, core::Duration step) : c_(std::move(c)), step_(step) {}
  core::Result<size_t> Read(char* p, size_t n) override { return c_->Read(p, n); }
  core::Error Write(std::string_view p) override {
    if (!trickle) return c_->Write(p);
    for (char ch : p) {
      if (stop) return net::ErrClosed;
      core::SleepFor(step_);
      TC_CHECK(c_->Write(std::string_view(&ch, 1)));
    }
    return nullptr;
  }
  core::Error Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::atomic<bool> trickle{false}, stop{false};

 private:
  std::unique_ptr<net::Conn> c_;
  core::Duration step_;
};

// A ClientHello's record header claiming 512 bytes, and then bytes of it one by one: no
// record is ever complete.
void TrickleHello(net::Conn& c, const std::atomic<bool>& stop, core::Duration step) {
  std::string hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, (char)0xfc, 0x03, 0x03};
  hello.resize(517, 'h');
  for (char ch : hello) {
    if (stop) return;
    if (c.Write(std::string_view(&ch, 1))) return;
    core::SleepFor(step);
  }
}

// A trickle that brings a byte well within each read limit still ends the read at the
// limit: during the handshake, and in a record once the handshake is done.
TEST(TLS, AReadLimitHoldsForAllTheInnerReadsOfOneRead) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  constexpr auto kLimit = core::Second;
  constexpr auto kStep = 100 * core::Millisecond;
  for (bool handshaken : {false, true}) {
    SCOPED_TRACE(handshaken ? "a record after the handshake" : "the ClientHello");
    auto inner = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(inner.ok());
    std::string addr = (*inner)->Addr();
    auto l = net::tls::NewListener(std::move(*inner), {tc.CertFile(), tc.KeyFile(), ""});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    std::atomic<bool> stop{false};
    std::jthread client([&] {
      auto raw = net::Dial(addr);
      if (!raw.ok()) return;
      if (!handshaken) return TrickleHello(**raw, stop, kStep);
      auto trickling = std::make_unique<TricklingConn>(std::move(*raw), kStep);
      auto* t = trickling.get();
      auto c = net::tls::Client(std::move(trickling), {.server_name = "edge", .root_pem = tc.PEM()});
      if (!c.ok()) return;
      t->trickle = true;
      // One record of 1 KiB, never whole within the limit at this pace.
      std::jthread stopper([&] {
        while (!stop) core::SleepFor(10 * core::Millisecond);
        t->stop = true;
      });
      (void)(*c)->Write(std::string(1024, 'x'));
    });
    auto c = (*l)->Accept();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->SetReadTimeout(kLimit));
    char buf[64];
    const core::Time start = core::Now();
    auto n = (*c)->Read(buf, sizeof buf);
    const core::Duration took = core::Now().Sub(start);
    stop = true;
    ASSERT_FALSE(n.ok()) << "read " << *n << " bytes";
    EXPECT_TRUE(core::errors::Is(n.error(), net::ErrTimeout)) << n.error().Message();
    EXPECT_LT(took.Milliseconds(), 2500) << took.String();
    EXPECT_GE(took.Milliseconds(), 900) << took.String();
    (void)(*c)->Close();
  }
}

// Without a limit a read waits for the whole record, however slowly it comes.
TEST(TLS, ARecordWithinTheLimitIsRead) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  auto inner = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(inner.ok());
  std::string addr = (*inner)->Addr();
  auto l = net::tls::NewListener(std::move(*inner), {tc.CertFile(), tc.KeyFile(), ""});
  ASSERT_TRUE(l.ok());
  std::jthread client([&] {
    auto raw = net::Dial(addr);
    if (!raw.ok()) return;
    auto c = net::tls::Client(std::move(*raw), {.server_name = "edge", .root_pem = tc.PEM()});
    if (!c.ok()) return;
    (void)(*c)->Write("ping");
    char b[8];
    (void)(*c)->Read(b, sizeof b);
  });
  auto c = (*l)->Accept();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->SetReadTimeout(5 * core::Second));
  char buf[16];
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "ping");
  (void)(*c)->Close();
}

// A dialed connection waits on a reactor as a served one does: it shows its socket, what it
// decrypted already is read without waiting (the socket's readiness does not show it), it
// writes without waiting, and its peer's end wakes the wait.
TEST(TLS, ADialedConnectionWaitsOnAReactor) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  auto inner = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(inner.ok());
  std::string addr = (*inner)->Addr();
  auto l = net::tls::NewListener(std::move(*inner), {tc.CertFile(), tc.KeyFile(), ""});
  ASSERT_TRUE(l.ok());
  auto raw = net::Dial(addr);
  ASSERT_TRUE(raw.ok());
  std::promise<std::unique_ptr<net::Conn>> accepted;
  std::jthread server([&] {
    auto c = (*l)->Accept();
    if (c.ok()) accepted.set_value(std::move(*c));
  });
  // The server's handshake runs on its first read, beside the client's.
  std::jthread handshake([&] {
    auto s = accepted.get_future().get();
    char b[8];
    auto n = s->Read(b, sizeof b);
    if (!n.ok() || std::string(b, *n) != "pong") return;
    // Two records, the first larger than any read below.
    std::string big(20000, 'r');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    if (s->Write(big)) return;
    core::SleepFor(200 * core::Millisecond);
    (void)s->Close();
  });
  auto c = net::tls::Client(std::move(*raw), {.server_name = "edge", .root_pem = tc.PEM()});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  net::Conn& conn = **c;
  ASSERT_GE(conn.PollFd(), 0) << "a dialed connection shows no descriptor to wait on";
  auto w = conn.WriteNow("pong");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w, 4u);
  // Reads as a reactor's user makes them: what is there, then a wait on the descriptor.
  auto wait = [&] {
    std::promise<net::Reactor::Wake> woke;
    auto f = woke.get_future();
    if (!net::Reactor::Process().Watch(conn.PollFd(), core::Now().Add(5 * core::Second),
                                       [&woke](net::Reactor::Wake w) { woke.set_value(w); }))
      return false;
    return f.get() == net::Reactor::Wake::kReady;
  };
  std::string got;
  bool buffered_seen = false, ended = false;
  for (int waits = 0; waits < 100 && !ended;) {
    char b[1000];
    auto n = conn.ReadNow(b, sizeof b);
    if (n.ok() && *n > 0) {
      got.append(b, *n);
      // Part of a record is still held above the socket: it must be read before any wait.
      if (got.size() < 16000) buffered_seen = buffered_seen || conn.HasBuffered();
      continue;
    }
    if (!n.ok() && core::errors::Is(n.error(), net::ErrWouldBlock)) {
      EXPECT_FALSE(conn.HasBuffered()) << "would block with bytes held above the socket";
      ASSERT_TRUE(wait()) << "no wake after " << got.size() << " bytes";
      waits++;
      continue;
    }
    ended = true;  // the peer's end: 0 or the missing close's error
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(buffered_seen);
  ASSERT_EQ(got.size(), 20000u);
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] != static_cast<char>('a' + i % 26)) FAIL() << "byte " << i << " differs";
  (void)conn.Close();
  (void)(*l)->Close();
}

}  // namespace

// A server that takes the connection and never answers ends the client's handshake at its
// limit instead of holding the dialling thread for good.
TEST(TLS, AClientsHandshakeEndsAtItsLimit) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto c = net::Dial((*l)->Addr(), 5 * core::Second);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto silent = (*l)->Accept();
  ASSERT_TRUE(silent.ok()) << silent.error().Message();
  auto done = std::async(std::launch::async, [conn = std::move(*c)]() mutable {
    return net::tls::Client(std::move(conn), {.server_name = "edge", .handshake_timeout = 300 * core::Millisecond});
  });
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Ends a handshake with no limit too, so that the test fails rather than hangs.
  if (!ended) (void)(*silent)->Close();
  auto r = done.get();
  ASSERT_TRUE(ended) << "the handshake has no limit";
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), net::ErrTimeout)) << r.error().Message();
  (void)(*silent)->Close();
  (void)(*l)->Close();
}

// Holds a TLS server's writes once the client's last flight has come (its first encrypted
// record: the Finished of a TLS 1.3 handshake), so the tickets go only when told to.
class HoldingConn : public net::Conn {
 public:
  HoldingConn(std::unique_ptr<net::Conn> c, std::shared_future<void> go) : c_(std::move(c)), go_(std::move(go)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    auto got = c_->Read(p, n);
    if (got.ok() && !finished_) {
      seen_.append(p, *got);
      while (off_ + 5 <= seen_.size()) {
        const size_t len = static_cast<uint8_t>(seen_[off_ + 3]) << 8 | static_cast<uint8_t>(seen_[off_ + 4]);
        if (off_ + 5 + len > seen_.size()) break;
        if (seen_[off_] == 0x17) finished_ = true;
        off_ += 5 + len;
      }
    }
    return got;
  }
  core::Error Write(std::string_view p) override {
    if (finished_) go_.wait_for(std::chrono::seconds(5));
    return c_->Write(p);
  }
  core::Error Close() override { return c_->Close(); }
  core::Error SetReadTimeout(core::Duration d) override { return c_->SetReadTimeout(d); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> c_;
  std::shared_future<void> go_;
  std::string seen_;
  size_t off_ = 0;
  std::atomic<bool> finished_{false};
};

class HoldingListener : public net::Listener {
 public:
  HoldingListener(std::unique_ptr<net::Listener> l, std::shared_future<void> go) : l_(std::move(l)), go_(go) {}
  core::Result<std::unique_ptr<net::Conn>> Accept() override {
    auto c = TC_TRY(l_->Accept());
    return std::unique_ptr<net::Conn>(std::make_unique<HoldingConn>(std::move(c), go_));
  }
  core::Error Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<net::Listener> l_;
  std::shared_future<void> go_;
};

// A client that writes its request and closes at once, before it has read anything, still has
// all of it reach a server that reads only later: the session tickets a server sends after the
// handshake wait unread in the client's socket (or are on their way to it), and a close over
// unread bytes would reset the connection, dropping what the server had not read yet.
TEST(TLS, AClientsCloseRightAfterItsRequestLosesNoneOfIt) {
  auto made = tctest::tlscert::Certificate::Make({.common_name = "edge"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const auto& tc = **made;
  // Small enough to be all in the kernel's buffers while the server reads nothing; the larger
  // is more than the server's receive window, so its rest still waits in the client's queue.
  for (size_t size : {size_t{1000}, size_t{400} << 10}) {
    // The tickets already there when the client writes, or sent only as it closes.
    for (bool queued : {true, false}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, tickets " << (queued ? "queued" : "on their way"));
      std::promise<void> go;
      std::shared_future<void> going = go.get_future().share();
      std::promise<void> handshaken;
      std::shared_future<void> server_done = handshaken.get_future().share();
      auto inner = net::Listen("127.0.0.1:0");
      ASSERT_TRUE(inner.ok());
      std::string addr = (*inner)->Addr();
      auto l = net::tls::NewListener(std::make_unique<HoldingListener>(std::move(*inner), going),
                                     {tc.CertFile(), tc.KeyFile(), ""});
      ASSERT_TRUE(l.ok());
      if (queued) go.set_value();
      std::string request(size, 0);
      for (size_t i = 0; i < size; i++) request[i] = static_cast<char>('a' + i % 23);
      std::jthread client([&] {
        auto raw = net::Dial(addr);
        if (!raw.ok()) return;
        auto c = net::tls::Client(std::move(*raw), {.server_name = "edge", .root_pem = tc.PEM()});
        if (!c.ok()) return;
        if (queued) server_done.wait();
        (void)(*c)->Write(request);
        if (!queued) go.set_value();
        (void)(*c)->Close();
      });
      auto s = (*l)->Accept();
      ASSERT_TRUE(s.ok());
      ASSERT_FALSE((*s)->SetReadTimeout(10 * core::Second));
      // The server's handshake, and with it its tickets.
      ASSERT_FALSE((*s)->Write(""));
      handshaken.set_value();
      client.join();
      core::SleepFor(200 * core::Millisecond);
      std::string got;
      core::Error end;
      for (;;) {
        char b[16 << 10];
        auto n = (*s)->Read(b, sizeof b);
        if (!n.ok()) {
          end = n.error();
          break;
        }
        if (*n == 0) break;
        got.append(b, *n);
      }
      // The client sent no close_notify; a plain end of the stream after every byte is enough.
      if (end) {
        EXPECT_TRUE(core::errors::Is(end, io::ErrUnexpectedEOF)) << end.Message();
      }
      EXPECT_EQ(got.size(), request.size());
      EXPECT_TRUE(got == request) << "the bytes read differ from those written";
      (void)(*s)->Close();
      (void)(*l)->Close();
    }
  }
}
