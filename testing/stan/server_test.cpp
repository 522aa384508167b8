// The stand-in's deliveries, first and again, against a stand-in of the test's own on the
// NATS server of scripts/services (TC_NATS_URL).
#include "testing/stan/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/queue/queue.h"

namespace {

using core::Second;

std::string NatsURL() {
  const char* v = std::getenv("TC_NATS_URL");
  return v ? v : "";
}

struct Got {
  std::string data;
  uint64_t seq;
  bool redelivered;
  int64_t timestamp;
};

class Deliveries {
 public:
  queue::MessageHandler Handler() {
    return [this](const queue::Message& m) {
      std::lock_guard l(mu_);
      got_.push_back({std::string(m.Data()), m.Sequence(), m.Redelivered(), m.Timestamp().UnixNano()});
      kept_.push_back(m);
      cv_.notify_all();
    };
  }
  std::vector<Got> WaitFor(size_t n, core::Duration limit = 10 * Second) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::nanoseconds(limit.Nanoseconds()), [&] { return got_.size() >= n; });
    return got_;
  }
  queue::Message Kept(size_t i) {
    std::lock_guard l(mu_);
    return kept_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::vector<queue::Message> kept_;
};

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NatsURL().empty()) GTEST_FAIL() << "TC_NATS_URL must name the NATS server of scripts/services";
    cluster_ = "standin-test-" + core::NewUUID().substr(0, 8);
    tctest::stan::Options so;
    so.nats_url = NatsURL();
    so.cluster_id = cluster_;
    auto s = tctest::stan::Start(so);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }

  std::unique_ptr<queue::Connection> Conn() {
    queue::ConnectOptions o;
    o.url = NatsURL();
    o.cluster_id = cluster_;
    o.client_id = "standin-test-" + core::NewUUID().substr(0, 8);
    auto c = queue::Connect(o);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::string cluster_;
  std::unique_ptr<tctest::stan::Server> server_;
};

// Large messages, as the events intake publishes them: the first delivery and a later one
// carry the same bytes, sequence and time, and only the later one is marked.
TEST_F(StandInTest, LargeMessagesComeAgainWholeAndMarked) {
  auto pub = Conn();
  auto conn = Conn();
  ASSERT_TRUE(pub && conn);
  std::vector<std::string> payloads;
  for (char c : {'a', 'b', 'c'}) {
    std::string p(300 * 1000, c);
    p[0] = '\0';  // bytes, not text
    p.back() = '\xff';
    payloads.push_back(p);
    ASSERT_FALSE(pub->Publish("standin.large", p));
  }
  Deliveries d;
  queue::SubOptions o;
  o.manual_ack = true;
  o.max_in_flight = 2;
  o.ack_wait = Second;
  o.start = queue::StartPosition::kFirst;
  auto sub = conn->Subscribe("standin.large", "g", o, d.Handler());
  ASSERT_TRUE(sub.ok()) << sub.error().Message();

  auto got = d.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_TRUE(got[i].data == payloads[i]) << i;
    EXPECT_FALSE(got[i].redelivered);
    EXPECT_GT(got[i].timestamp, 0);
  }
  // The first acknowledged makes room for the third; the second, never acknowledged, comes
  // again after the ack wait.
  ASSERT_FALSE(d.Kept(0).Ack());
  got = d.WaitFor(5);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[2].seq, 3u);
  EXPECT_TRUE(got[2].data == payloads[2]);
  EXPECT_FALSE(got[2].redelivered);
  bool again2 = false, again3 = false;
  for (size_t i = 3; i < got.size(); i++) {
    EXPECT_TRUE(got[i].redelivered) << i;
    ASSERT_TRUE(got[i].seq == 2 || got[i].seq == 3) << got[i].seq;
    const Got& first = got[got[i].seq - 1];
    EXPECT_TRUE(got[i].data == first.data) << got[i].seq;
    EXPECT_EQ(got[i].timestamp, first.timestamp) << got[i].seq;
    (got[i].seq == 2 ? again2 : again3) = true;
  }
  EXPECT_TRUE(again2 && again3);
  ASSERT_FALSE((*sub)->Close());
}

}  // namespace
