/*
 * Runs the client against a real streaming server named by the environment. New builds a client
 * with an ID of its own, and Inbox collects and acknowledges what a subscription delivers.
 * Handlers run on other threads than the test, so what they write is guarded by a mutex, and the
 * tests wait on a condition variable with a time limit. Most tests use a fresh subject, so
 * messages from earlier runs cannot reach them.
 */
#include "tarvodata/internal/pkg/nats/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testing/require/require.h"
#include "testing/stan/server.h"

namespace tarvodata::internal::pkg::nats {
namespace {

// A variable set to the empty string counts as unset and gives the default.
std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

#define REQUIRE_NATS() TC_REQUIRE(!Env("TC_NATS_URL").empty(), "TC_NATS_URL not set")

// The random part of the client ID lets several clients be connected at once, since the server
// refuses an ID already in use. An empty cluster means the one from the environment.
core::Result<std::unique_ptr<Client>> New(const std::string& subject, const std::string& group, bool durable,
                                          ConnectionLossCallback loss = nullptr, FatalHandler fatal = nullptr,
                                          std::string cluster = "") {
  if (cluster.empty()) cluster = Env("TC_STAN_CLUSTER", "test-cluster");
  return NewNatsStreamingClient(cluster, "tarvodata-test-" + core::NewUUID(), Env("TC_NATS_URL"), subject, group,
                                durable, std::move(loss), std::move(fatal));
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // Returns true as soon as n messages are in, false once the limit has passed. More than n may
  // already be there.
  bool WaitFor(size_t n, core::Duration limit = 10 * core::Second) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::nanoseconds(limit.Nanoseconds()), [&] { return got.size() >= n; });
  }
  // The handler refers to this Inbox, which must outlive the subscription's last delivery.
  queue::MessageHandler Handler() {
    return [this](queue::MessageReader& m) {
      // An Error is true when something failed, so EXPECT_FALSE means success here and in the
      // tests below. The message is acknowledged before it is recorded, so whatever WaitFor has
      // counted is already settled.
      EXPECT_FALSE(m.Ack());
      std::lock_guard l(mu);
      got.emplace_back(m.Payload());
      cv.notify_all();
    };
  }
};

TEST(Client, SubscribeRefusals) {
  REQUIRE_NATS();
  auto c = New("tarvodata.test." + core::NewUUID(), "g", true);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // A refused null handler does not use up the client's one subscription: the Subscribe below
  // still succeeds.
  EXPECT_EQ((*c)->Subscribe(10, nullptr).Message(), "handler can't be nil");
  Inbox in;
  ASSERT_FALSE((*c)->Subscribe(10, in.Handler()));
  EXPECT_EQ((*c)->Subscribe(10, in.Handler()).Message(), "subscription present");
  ASSERT_FALSE((*c)->Unsubscribe());
  ASSERT_FALSE((*c)->Unsubscribe());  // nothing to end
  // Once in its life, also after Unsubscribe.
  EXPECT_EQ((*c)->Subscribe(10, in.Handler()).Message(), "subscription present");
  EXPECT_FALSE((*c)->Close());
}

TEST(Client, DurableName) {
  REQUIRE_NATS();
  auto c = New("tarvodata.cloud.audit", "tarvodata.cloud.audit.group", true);
  ASSERT_TRUE(c.ok());
  // The name comes from the subject alone; the group has no part in it.
  EXPECT_EQ((*c)->DurableName(), "tarvodata.cloud.audit_durable");
  auto p = New("tarvodata.cloud.audit", "g", false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->DurableName(), "");
}

TEST(Client, PublishedMessagesReachOneMemberOfTheGroup) {
  REQUIRE_NATS();
  std::string subject = "tarvodata.test." + core::NewUUID();
  auto pub = New(subject, "tarvodata.events.group", true);
  ASSERT_TRUE(pub.ok());
  // Published before anyone subscribed: a new subscription starts with the oldest message.
  ASSERT_FALSE((*pub)->Publish("first"));
  auto a = New(subject, "writers", true);
  auto b = New(subject, "writers", true);
  ASSERT_TRUE(a.ok() && b.ok());
  Inbox in;
  // The members' handlers run apart, so only each member's own order is kept: the first
  // member's first message is the oldest one.
  std::mutex first_mu;
  std::string a_first;
  auto counted = in.Handler();
  // This member subscribes before the other one exists in the group, so the message already
  // waiting goes to it.
  ASSERT_FALSE((*a)->Subscribe(10, [&, counted](queue::MessageReader& m) {
    {
      std::lock_guard l(first_mu);
      if (a_first.empty()) a_first = std::string(m.Payload());
    }
    // Called after a_first is stored, so once WaitFor has seen all messages a_first is set as
    // well.
    counted(m);
  }));
  ASSERT_FALSE((*b)->Subscribe(10, in.Handler()));
  // Nine messages, "m0" to "m8", make ten with "first".
  for (int i = 0; i < 9; ++i) ASSERT_FALSE((*pub)->Publish("m" + std::to_string(i)));
  ASSERT_TRUE(in.WaitFor(10));
  // Leaves time for a second copy to arrive; without the pause, a message given to both members
  // could come after the size check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard l(in.mu);
  EXPECT_EQ(in.got.size(), 10u) << "each message reaches one member";
  EXPECT_EQ(std::count(in.got.begin(), in.got.end(), "first"), 1);
  std::lock_guard f(first_mu);
  EXPECT_EQ(a_first, "first");
}

// The handler is held open by a flag while another thread calls Unsubscribe, which blocks until
// the handler returns.
TEST(Client, UnsubscribeWaitsForTheHandlerInFlight) {
  REQUIRE_NATS();
  std::string subject = "tarvodata.test." + core::NewUUID();
  auto c = New(subject, "g", true);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  ASSERT_FALSE((*c)->Subscribe(1, [&](queue::MessageReader&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    // Waiting releases mu, which lets the test take it to set release.
    cv.wait(l, [&] { return release; });
    finished = true;
  }));
  ASSERT_FALSE((*c)->Publish("held"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
  }
  // Atomic because it is read below without mu.
  std::atomic<bool> returned{false};
  std::thread stop([&] {
    EXPECT_FALSE((*c)->Unsubscribe());
    returned = true;
  });
  // The handler still runs: Unsubscribe must not have come back yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  stop.join();
  std::lock_guard l(mu);
  // Unsubscribe has returned by now, so a handler still at work would show as false here.
  EXPECT_TRUE(finished);
  EXPECT_FALSE((*c)->Close());
}

// A handler in flight when Unsubscribe is called still acknowledges its message: the
// subscription goes only once it has returned, so the message is not delivered again.
TEST(Client, AHandlerInFlightAtUnsubscribeStillAcknowledges) {
  REQUIRE_NATS();
  std::string subject = "tarvodata.test." + core::NewUUID();
  auto c = New(subject, "g", true);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Starts as an error, so a handler that never reached its Ack fails the check at the end.
  core::Error acked = core::errors::New("not yet");
  ASSERT_FALSE((*c)->Subscribe(1, [&](queue::MessageReader& m) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    acked = m.Ack();
  }));
  ASSERT_FALSE((*c)->Publish("held"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::thread stop([&] { EXPECT_FALSE((*c)->Unsubscribe()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  stop.join();
  std::lock_guard l(mu);
  EXPECT_FALSE(acked) << acked.Message();
  EXPECT_FALSE((*c)->Close());
}

TEST(Client, AMessageLeftUnacknowledgedComesAgainWithItsSequence) {
  REQUIRE_NATS();
  std::string subject = "tarvodata.test." + core::NewUUID();
  auto c = New(subject, "g", true);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->SetAckWait(core::Second);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, uint64_t>> got;
  // Written by the handler and read by the test, both under mu.
  std::unique_ptr<queue::MessageReader> kept;
  ASSERT_FALSE((*c)->Subscribe(10, [&](queue::MessageReader& m) {
    std::lock_guard l(mu);
    got.emplace_back(std::string(m.Payload()), m.Sequence());
    // The first delivery of "b" is left unacknowledged; a kept reader acknowledges "a" later.
    if (m.Payload() == "a") kept = m.Keep();
    // The current delivery is already in got. "a" makes the size 1 and the first "b" makes it 2,
    // so that one is skipped; when "b" comes again the size is at least 3 and it is acknowledged.
    if (m.Payload() == "b" && got.size() > 2) {
      EXPECT_FALSE(m.Ack());
    }
    cv.notify_all();
  }));
  ASSERT_FALSE((*c)->Publish("a"));
  ASSERT_FALSE((*c)->Publish("b"));
  {
    std::unique_lock l(mu);
    // Far longer than the one second acknowledgement wait, after which the server sends "b" again.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return got.size() >= 3; }));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Sequence(), got[0].second);
    EXPECT_FALSE(kept->Ack());
    kept.reset();
  }
  // Ends the deliveries first, so got no longer changes while it is checked.
  ASSERT_FALSE((*c)->Unsubscribe());
  std::lock_guard l(mu);
  ASSERT_GE(got.size(), 3u);
  // Sequences count from 1 within a subject, and this subject is new.
  EXPECT_EQ(got[0], (std::pair<std::string, uint64_t>{"a", 1}));
  EXPECT_EQ(got[1], (std::pair<std::string, uint64_t>{"b", 2}));
  // Whatever came again after, the same messages with their own sequences.
  for (size_t i = 2; i < got.size(); i++) EXPECT_EQ(got[i].second, got[i].first == "a" ? 1u : 2u) << got[i].first;
  EXPECT_FALSE((*c)->Close());
}

// With no subscription to end, Close goes straight on to the connection.
TEST(Client, CloseWithoutSubscription) {
  REQUIRE_NATS();
  auto c = New("tarvodata.test.close", "g", false);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->Close());
}

// No server answers for this cluster name. The failure must come back as a result: no fatal
// handler is given, so treating it as a lost connection would end the test process.
TEST(Client, ConnectFailureIsReturned) {
  REQUIRE_NATS();
  auto c = New("s", "g", true, nullptr, nullptr, "no-such-cluster-" + core::NewUUID());
  EXPECT_FALSE(c.ok());
}

TEST(Client, LostConnectionIsCountedThenFatal) {
  REQUIRE_NATS();
  tctest::stan::Options so;
  so.nats_url = Env("TC_NATS_URL");
  // A server with its own cluster ID, so that shutting it down does not disturb the one the other
  // tests share.
  so.cluster_id = "loss-" + core::NewUUID();
  auto server = tctest::stan::Start(so);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  std::atomic<int> losses{0};
  std::mutex mu;
  std::condition_variable cv;
  std::string reason;
  bool fatal = false;
  // The second callback takes the place of ending the process, which would take the test program
  // with it.
  auto c = New(
      "s", "g", true, [&] { ++losses; },
      [&](const std::string& r) {
        std::lock_guard l(mu);
        EXPECT_EQ(losses.load(), 1);  // counted before the end
        reason = r;
        fatal = true;
        cv.notify_all();
      },
      so.cluster_id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*server)->Shutdown();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(40), [&] { return fatal; }));
  EXPECT_EQ(losses.load(), 1);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::nats
