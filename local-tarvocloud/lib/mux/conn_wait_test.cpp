// Reads and readiness waits of the socket connections: a wait after the socket was drained
// ends when bytes come, a close ends a pending wait once, and many waits on one loop each
// end with their own bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/conn.h"

namespace mux = local_tarvocloud::lib::mux;

namespace {

using Conns = std::pair<std::unique_ptr<mux::ByteConn>, std::unique_ptr<mux::ByteConn>>;

// A TCP pair: the listener's end first.
Conns TCPPair() {
  auto l = std::move(*mux::ListenTCP("127.0.0.1:0"));
  auto accepted = std::async(std::launch::async, [&] { return std::move(*l->Accept()); });
  auto dialed = std::move(*mux::DialTCP(l->Addr()));
  return {accepted.get(), std::move(dialed)};
}

// Runs fn on c's strand and waits for it.
void OnStrand(mux::ByteConn& c, std::function<void()> fn) {
  std::promise<void> done;
  c.strand().Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void Send(mux::ByteConn& c, const std::string& s) { ASSERT_TRUE(mux::WriteAll(c, s) == nullptr); }

}  // namespace

TEST(ConnWait, AReadAfterTheSocketWasDrainedEndsWhenBytesCome) {
  for (auto make : {TCPPair, mux::Pipe}) {
    // Named, not bound: the lambdas below take them (clang 14 lets no lambda take a binding).
    auto ab_pair = make();
    auto& a = ab_pair.first;
    auto& b = ab_pair.second;
    Send(*b, "first");
    char buf[64];
    std::promise<std::pair<core::Error, size_t>> first;
    OnStrand(*a, [&] { a->ReadSome(buf, sizeof buf, [&](core::Error e, size_t n) { first.set_value({e, n}); }); });
    auto [e1, n1] = first.get_future().get();
    ASSERT_TRUE(e1 == nullptr);
    ASSERT_EQ(std::string(buf, n1), "first");
    // Drained: a try finds nothing, and the next read waits for the peer.
    core::Error err;
    size_t k = 1;
    OnStrand(*a, [&] { k = a->TryRead(buf, sizeof buf, &err); });
    ASSERT_TRUE(err == nullptr);
    ASSERT_EQ(k, 0u);
    std::promise<std::pair<core::Error, size_t>> second;
    OnStrand(*a, [&] { a->ReadSome(buf, sizeof buf, [&](core::Error e, size_t n) { second.set_value({e, n}); }); });
    auto f = second.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    Send(*b, "second");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [e2, n2] = f.get();
    ASSERT_TRUE(e2 == nullptr);
    EXPECT_EQ(std::string(buf, n2), "second");

    // A readiness wait after a try that found nothing ends with the bytes, which are then there.
    OnStrand(*a, [&] { k = a->TryRead(buf, sizeof buf, &err); });
    ASSERT_EQ(k, 0u);
    std::promise<core::Error> ready;
    OnStrand(*a, [&] { a->WaitReadable([&](core::Error e) { ready.set_value(e); }); });
    auto r = ready.get_future();
    EXPECT_EQ(r.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    Send(*b, "third");
    ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(r.get() == nullptr);
    OnStrand(*a, [&] { k = a->TryRead(buf, sizeof buf, &err); });
    EXPECT_EQ(std::string(buf, k), "third");

    // The peer's end wakes a waiting read with the end of the stream.
    std::promise<std::pair<core::Error, size_t>> end;
    OnStrand(*a, [&] { a->ReadSome(buf, sizeof buf, [&](core::Error e, size_t n) { end.set_value({e, n}); }); });
    mux::CloseConn(*b);
    auto ef = end.get_future();
    ASSERT_EQ(ef.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [e3, n3] = ef.get();
    EXPECT_TRUE(mux::IsOrdinaryEnd(e3)) << (e3 ? e3.Message() : "nil");
    EXPECT_EQ(n3, 0u);
    mux::CloseConn(*a);
  }
}

TEST(ConnWait, ACloseEndsAPendingWaitOnce) {
  for (bool readiness : {false, true}) {
    auto ab_pair = TCPPair();
    auto& a = ab_pair.first;
    auto& b = ab_pair.second;
    std::atomic<int> calls{0};
    std::promise<core::Error> ended;
    char buf[16];
    OnStrand(*a, [&] {
      if (readiness) {
        a->WaitReadable([&](core::Error e) {
          if (calls.fetch_add(1) == 0) ended.set_value(e);
        });
      } else {
        a->ReadSome(buf, sizeof buf, [&](core::Error e, size_t) {
          if (calls.fetch_add(1) == 0) ended.set_value(e);
        });
      }
    });
    OnStrand(*a, [&] { a->Close(); });
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(f.get() == nullptr) << "a closed connection's wait ends with an error";
    // Bytes for the closed end, and time for a second call that must not come.
    (void)mux::WriteAll(*b, "late");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OnStrand(*a, [] {});
    EXPECT_EQ(calls.load(), 1);
    mux::CloseConn(*b);
  }
}

TEST(ConnWait, ADestroyedConnectionEndsItsPendingReadOnce) {
  auto ab_pair = TCPPair();
  auto& a = ab_pair.first;
  auto& b = ab_pair.second;
  std::atomic<int> calls{0};
  std::promise<void> ended;
  auto buf = std::make_shared<std::vector<char>>(16);
  OnStrand(*a, [&] {
    a->ReadSome(buf->data(), buf->size(), [&, buf](core::Error e, size_t) {
      EXPECT_FALSE(e == nullptr);
      if (calls.fetch_add(1) == 0) ended.set_value();
    });
  });
  // Dropped off its loop without a close, as an owner on another thread may.
  a.reset();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  (void)mux::WriteAll(*b, "late");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
  mux::CloseConn(*b);
}

TEST(ConnWait, ManyWaitingConnectionsEachGetTheirOwnBytes) {
  constexpr int kConns = 200;
  std::vector<Conns> pairs;
  for (int i = 0; i < kConns; i++) pairs.push_back(TCPPair());
  struct Got {
    std::promise<std::string> p;
    char buf[64];
    std::atomic<int> calls{0};
  };
  std::vector<std::unique_ptr<Got>> got;
  for (int round = 0; round < 3; round++) {
    got.clear();
    for (int i = 0; i < kConns; i++) got.push_back(std::make_unique<Got>());
    for (int i = 0; i < kConns; i++) {
      auto& c = *pairs[i].first;
      Got* g = got[i].get();
      c.strand().Post([&c, g] {
        c.ReadSome(g->buf, sizeof g->buf, [g](core::Error e, size_t n) {
          if (g->calls.fetch_add(1) == 0) g->p.set_value(e ? "error: " + e.Message() : std::string(g->buf, n));
        });
      });
    }
    // Every read is waiting when the bytes come; half the writes come in reverse order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = kConns - 1; i >= 0; i -= 2)
      Send(*pairs[i].second, "r" + std::to_string(round) + "c" + std::to_string(i));
    for (int i = 0; i < kConns; i += 2) Send(*pairs[i].second, "r" + std::to_string(round) + "c" + std::to_string(i));
    for (int i = 0; i < kConns; i++) {
      auto f = got[i]->p.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
      EXPECT_EQ(f.get(), "r" + std::to_string(round) + "c" + std::to_string(i));
    }
  }
  for (int i = 0; i < kConns; i++) EXPECT_EQ(got[i]->calls.load(), 1);
  for (auto& [a, b] : pairs) {
    mux::CloseConn(*a);
    mux::CloseConn(*b);
  }
}
