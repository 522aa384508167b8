#include "platform/http/budget.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/core/core.h"
#include "platform/http/engine.h"
#include "platform/http/testutil_test.h"

namespace {

TEST(BodyBudget, LeasesTakeWhatFitsAndGiveItBack) {
  http::BodyBudget b(100);
  {
    http::BodyLease a(b), c(b);
    EXPECT_TRUE(a.Grow(60));
    EXPECT_FALSE(c.Grow(41)) << "past the limit";
    EXPECT_EQ(b.Held(), 60);
    EXPECT_TRUE(c.Grow(40));
    EXPECT_FALSE(b.Fits(1));
    http::BodyLease moved = std::move(a);  // moving keeps the bytes held
    EXPECT_EQ(b.Held(), 100);
  }
  EXPECT_EQ(b.Held(), 0);
  b.SetLimit(0);  // off
  http::BodyLease big(b);
  EXPECT_TRUE(big.Grow(int64_t{1} << 40));
}

// A connection keeps its client's count and leases through it without the budget's lock: those
// leases and the ones by the client's key must be one count, whichever path takes or gives, and
// the count must stay the client's while kept, even when it falls back to zero.
TEST(BodyBudget, AKeptShareIsTheSameCountAsTheClientsKey) {
  http::BodyBudget b(1000);
  b.SetClientShare(100);
  auto kept = b.ShareOf("10.0.0.1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(b.ShareOf("")) << "the empty key counts against no share";
  EXPECT_TRUE(b.Take(60, *kept));
  EXPECT_EQ(b.HeldBy("10.0.0.1"), 60);
  EXPECT_FALSE(b.Take(41, "10.0.0.1")) << "past the share, by key";
  EXPECT_TRUE(b.Take(40, "10.0.0.1"));
  EXPECT_FALSE(b.Take(1, *kept)) << "past the share, kept";
  EXPECT_TRUE(b.Take(100, "10.0.0.2")) << "another client still has room";
  b.Give(100, "10.0.0.1");
  EXPECT_EQ(b.HeldBy("10.0.0.1"), 0);
  // Back at zero while kept: what the kept count takes next is still seen by key.
  EXPECT_TRUE(b.Take(70, *kept));
  EXPECT_EQ(b.HeldBy("10.0.0.1"), 70);
  EXPECT_FALSE(b.Take(31, "10.0.0.1"));
  b.Give(70, *kept);
  b.Give(100, "10.0.0.2");
  EXPECT_EQ(b.Held(), 0);
  // A give past what was counted (taken while the client had no share) stops at zero.
  b.SetClientShare(-1);
  EXPECT_TRUE(b.Take(500, *kept));
  b.SetClientShare(100);
  b.Give(500, *kept);
  EXPECT_EQ(b.HeldBy("10.0.0.1"), 0);
  EXPECT_TRUE(b.Take(100, *kept));
  // Past the total the client's count is given back.
  b.SetLimit(150);
  EXPECT_FALSE(b.Take(60, "10.0.0.3"));
  EXPECT_EQ(b.HeldBy("10.0.0.3"), 0);
  auto other = b.ShareOf("10.0.0.3");
  EXPECT_FALSE(b.Take(60, *other));
  EXPECT_EQ(b.HeldBy("10.0.0.3"), 0);
}

// Streams of many connections of one client lease and give back at once through the kept count
// and the key: nothing is lost or counted twice.
TEST(BodyBudget, KeptAndKeyedLeasesAtOnceBalance) {
  http::BodyBudget b(int64_t{1} << 40);
  b.SetClientShare(int64_t{1} << 30);
  constexpr int kThreads = 8, kRounds = 20000;
  std::latch go(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([&, i] {
      auto kept = b.ShareOf("10.0.0.9");
      go.arrive_and_wait();
      for (int r = 0; r < kRounds; r++) {
        if ((i + r) % 2) {
          ASSERT_TRUE(b.Take(7, *kept));
          b.Give(7, "10.0.0.9");
        } else {
          ASSERT_TRUE(b.Take(5, "10.0.0.9"));
          b.Give(5, *kept);
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.HeldBy("10.0.0.9"), 0);
  EXPECT_EQ(b.Held(), 0);
}

// The budget of the whole process, small for the test and put back after it; every test
// client dials from one address, so its share is the whole budget unless a test names one.
class SmallProcessBudget {
 public:
  explicit SmallProcessBudget(int64_t limit, int64_t share = -1)
      : old_(http::BodyBudget::Process().Limit()), old_share_(http::BodyBudget::Process().ClientShare()) {
    http::BodyBudget::Process().SetLimit(limit);
    http::BodyBudget::Process().SetClientShare(share);
  }
  ~SmallProcessBudget() {
    http::BodyBudget::Process().SetLimit(old_);
    http::BodyBudget::Process().SetClientShare(0);
  }

 private:
  int64_t old_, old_share_;
};

std::string Send(const std::string& addr, const std::string& request, bool half_close = false) {
  auto c = net::Dial(addr, core::Second);
  if (!c.ok()) return c.error().Message();
  (void)(*c)->SetReadTimeout(5 * core::Second);
  if ((*c)->Write(request)) return "write failed";
  if (half_close) (void)(*c)->CloseWrite();
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) return got.empty() ? n.error().Message() : got;
    if (*n == 0) return got;
    got.append(buf, *n);
  }
}

// Bodies the engine's routes read are held against the process's budget while their
// requests run: a request whose declared body would not fit is answered 503 before any of
// it is read, one of unknown length fails its read once it would pass, and the bytes come
// back when the request that held them ends.
TEST(BodyBudget, TheEnginesRoutesHoldBodiesWithinTheProcessBudget) {
  SmallProcessBudget small(1 << 20);
  std::latch holding(1), release(1);
  auto e = std::make_shared<http::Engine>();
  e->Use(http::BodyLimit(16 << 20, false));
  e->POST("/hold", {[&](http::Context& c) {
            auto b = io::ReadAll(*c.Request().body);
            holding.count_down();
            release.wait();
            c.String(200, b.ok() ? "held " + std::to_string(b->size()) : b.error().Message());
          }});
  e->POST("/read", {[&](http::Context& c) {
            auto b = io::ReadAll(*c.Request().body);
            c.String(b.ok() ? 200 : 500, b.ok() ? "read " + std::to_string(b->size()) : b.error().Message());
          }});
  httptest::Server s(e);
  const std::string body(700 << 10, 'b');
  std::string held_reply;
  std::thread holder([&] {
    held_reply = Send(s.Addr(), "POST /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  holding.wait();
  EXPECT_EQ(http::BodyBudget::Process().Held(), static_cast<int64_t>(body.size()));
  // Only the head: a body that is read would never come, and the reply would wait for it.
  std::string refused =
      Send(s.Addr(),
           "POST /read HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n",
           true);
  EXPECT_EQ(refused.substr(0, 13), "HTTP/1.1 503 ") << refused;
  std::string chunked = Send(s.Addr(),
                             "POST /read HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                             "Transfer-Encoding: chunked\r\n\r\nAF000\r\n" +
                                 body + "\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find(http::ErrBodyBudget.Message()), std::string::npos) << chunked;
  release.count_down();
  holder.join();
  EXPECT_NE(held_reply.find("held " + std::to_string(body.size())), std::string::npos) << held_reply;
  EXPECT_EQ(http::BodyBudget::Process().Held(), 0);
  std::string after = Send(s.Addr(), "POST /read HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(after.find("read " + std::to_string(body.size())), std::string::npos) << after;
}

}  // namespace
