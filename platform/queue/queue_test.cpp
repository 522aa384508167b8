// Contract of the streaming client against the stand-in server that scripts/services
// starts (TC_NATS_URL, TC_STAN_CLUSTER); the loss tests run a stand-in of their own.
#include "platform/queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "testing/stan/server.h"
#include "testing/subprocess/subprocess.h"

namespace {

using core::Millisecond;
using core::Second;
using ::testing::HasSubstr;

// An unset variable reads as an empty string, because building a std::string from a null pointer
// would be undefined. SetUp therefore needs one test, empty(), to cover both an unset and a blank
// variable.
std::string NatsURL() {
  const char* v = std::getenv("TC_NATS_URL");
  return v ? v : "";
}
std::string Cluster() {
  const char* v = std::getenv("TC_STAN_CLUSTER");
  return v ? v : "";
}

// The tests share one server, so channels and client ids need names that no earlier test has used.
// Eight characters of a fresh UUID give names such as "chan-" followed by those eight.
std::string Unique(const std::string& prefix) { return prefix + "-" + core::NewUUID().substr(0, 8); }

// One delivery, not one message: a redelivered message gives a second entry with the same seq and
// redelivered set.
struct Got {
  std::string data;
  uint64_t seq;
  bool redelivered;
};

// Collects deliveries; optionally keeps the messages to acknowledge them later.
class Collector {
 public:
  // Runs on the delivering thread while the test thread reads. Both vectors grow under the same
  // lock, so index i names the same delivery in got_ and in kept_, and a test can check got[1] and
  // then acknowledge Kept(1).
  void Add(const queue::Message& m) {
    std::lock_guard lock(mu_);
    got_.push_back({std::string(m.Data()), m.Sequence(), m.Redelivered()});
    kept_.push_back(m);
    cv_.notify_all();
  }
  // The handler holds a bare pointer to this collector, which must outlive the deliveries. Tests
  // declare the collector before its subscription, so that it is destroyed after it.
  queue::MessageHandler Handler() {
    return [this](const queue::Message& m) { Add(m); };
  }
  // Waits until at least n deliveries arrived; returns them all.
  std::vector<Got> WaitFor(size_t n, core::Duration limit = 10 * Second) {
    // Running out of time is not reported: the result then holds fewer than n entries, so callers
    // check its size. It can also hold more than n, since whatever has arrived by then is
    // returned.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::nanoseconds(limit.Nanoseconds()), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Got> Now() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // The index counts deliveries from zero, and at() throws for one that has not arrived, so wait
  // for it first. The message is returned by value, which lets the caller acknowledge it without
  // holding the lock.
  queue::Message Kept(size_t i) {
    std::lock_guard lock(mu_);
    return kept_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::vector<queue::Message> kept_;
};

std::vector<std::string> Datas(const std::vector<Got>& g) {
  std::vector<std::string> out;
  for (const auto& x : g) out.push_back(x.data);
  return out;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_FAIL is a fatal failure and returns from SetUp; GoogleTest then skips the test body,
    // so no test tries to connect to an empty address.
    if (NatsURL().empty() || Cluster().empty())
      GTEST_FAIL() << "TC_NATS_URL and TC_STAN_CLUSTER must name the servers of scripts/services";
    // A fresh channel for each test means its sequence numbers start at 1 and nothing published by
    // another test can be delivered here.
    channel_ = Unique("chan");
  }

  queue::ConnectOptions Opts(const std::string& client_id) {
    queue::ConnectOptions o;
    o.url = NatsURL();
    o.cluster_id = Cluster();
    o.client_id = client_id;
    return o;
  }

  // An empty id asks for a unique one; tests about taking over a client id pass their own. The
  // check is EXPECT because the ASSERT macros cannot be used in a function that returns a value,
  // so a failed connect is recorded and null comes back.
  std::unique_ptr<queue::Connection> Conn(const std::string& client_id = "") {
    auto c = queue::Connect(Opts(client_id.empty() ? Unique("client") : client_id));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Both ends are included: 4 to 5 publishes "m4" and "m5", and 6 to 6 a single message. An Error
  // converts to true when something failed, hence ASSERT_FALSE for success. A failure leaves this
  // helper, not the calling test.
  void PublishN(queue::Connection& c, int from, int to) {
    for (int i = from; i <= to; i++) ASSERT_FALSE(c.Publish(channel_, "m" + std::to_string(i))) << i;
  }

  // An empty group makes a plain subscription that sees each message; a name joins the queue group
  // of that name, whose members share them.
  std::unique_ptr<queue::Subscription> Sub(queue::Connection& c, const queue::SubOptions& o, Collector& col,
                                           const std::string& group = "") {
    auto s = c.Subscribe(channel_, group, o, col.Handler());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::string channel_;
};

TEST_F(QueueTest, PublishIsAcknowledgedAndDeliveredInOrder) {
  auto c = Conn();
  Collector col;
  // Subscribing comes before publishing, since a subscription without a start position gets new
  // messages only.
  auto sub = Sub(*c, {}, col);
  PublishN(*c, 1, 20);
  auto got = col.WaitFor(20);
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].data, "m" + std::to_string(i + 1));
    // Sequence numbers count from 1 and the index from 0, so got[0] must be "m1" with seq 1 and
    // got[19] "m20" with seq 20.
    EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_FALSE(got[i].redelivered);
  }
  // Binary payloads pass unchanged, empty ones too.
  std::string bin("a\0b\xff", 4);
  // The payload is built with an explicit length of 4: 'a', a zero byte, 'b' and 0xff. Without the
  // length the string would end at the zero byte and the test would cover nothing but "a".
  ASSERT_FALSE(c->Publish(channel_, bin));
  ASSERT_FALSE(c->Publish(channel_, ""));
  got = col.WaitFor(22);
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[20].data, bin);
  EXPECT_EQ(got[21].data, "");
}

TEST_F(QueueTest, ConnectFailures) {
  auto o = Opts(Unique("client"));
  o.cluster_id = Unique("no-such-cluster");
  EXPECT_FALSE(queue::Connect(o).ok());

  // A client id belongs to one live connection at a time.
  std::string id = Unique("dup");
  // The first connection has to stay open across the second attempt, as it is what makes the id
  // taken.
  auto first = Conn(id);
  auto second = queue::Connect(Opts(id));
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().Message(), HasSubstr("clientID already registered"));
  // Once closed, the id is free again.
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(queue::Connect(Opts(id)).ok());
}

TEST_F(QueueTest, SubscriptionsRefused) {
  auto c = Conn();
  Collector col;
  EXPECT_FALSE(c->Subscribe("bad.*", "", {}, col.Handler()).ok());
  EXPECT_FALSE(c->Subscribe(channel_, "", {}, nullptr).ok());
  // The durable is in use as long as the first subscription is open, so the same client asking for
  // the same name on the same channel is refused. After a Close the name can be taken up again, as
  // CloseKeepsDurableInterestUnsubscribeRemovesIt shows.
  queue::SubOptions o;
  o.durable_name = "d";
  auto first = Sub(*c, o, col);
  auto again = c->Subscribe(channel_, "", o, col.Handler());
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().Message(), HasSubstr("duplicate durable"));
}

TEST_F(QueueTest, StartPositions) {
  auto c = Conn();
  PublishN(*c, 1, 3);
  // The pauses put both time cases well between m3 and m4. At subscribing time m3 is at least 1.6
  // s old, beyond the 1 s delta, while m4 has just been published; "between" lies 1.5 s after m3
  // and 100 ms before m4.
  core::SleepFor(1500 * Millisecond);
  core::Time between = core::Now();
  core::SleepFor(100 * Millisecond);
  PublishN(*c, 4, 5);

  struct Case {
    const char* name;
    queue::SubOption opt;
    std::string first;
  };
  // Each case names the first message its start position must yield. Five messages exist when the
  // subscriptions are made, so "new only" has to wait for m6, and "last received" begins with m5.
  std::vector<Case> cases = {
      {"new only", nullptr, "m6"},
      {"last received", queue::StartWithLastReceived(), "m5"},
      {"all available", queue::DeliverAllAvailable(), "m1"},
      {"sequence", queue::StartAtSequence(3), "m3"},
      {"time delta", queue::StartAtTimeDelta(1 * Second), "m4"},
      {"time", queue::StartAtTime(between), "m4"},
  };
  // The handlers keep pointers to their collectors, so these live on the heap: growth of the
  // vector moves the unique_ptrs but not the collectors.
  std::vector<std::unique_ptr<Collector>> cols;
  std::vector<std::unique_ptr<queue::Subscription>> subs;
  for (auto& cs : cases) {
    cols.push_back(std::make_unique<Collector>());
    subs.push_back(Sub(*c, queue::MakeSubOptions({cs.opt}), *cols.back()));
  }
  // Published once all six subscriptions exist, m6 is the first message for "new only" and the
  // closing one for every case.
  PublishN(*c, 6, 6);
  for (size_t i = 0; i < cases.size(); i++) {
    auto got = cols[i]->WaitFor(1);
    ASSERT_FALSE(got.empty()) << cases[i].name;
    EXPECT_EQ(got[0].data, cases[i].first) << cases[i].name;
    // Everything after the start arrives, once and in order.
    auto all = cols[i]->WaitFor(7 - std::stoi(cases[i].first.substr(1)));
    // The wait asked for 7 minus the starting number: a start at m4 means 3 deliveries, m4 to m6,
    // and a start at m6 means 1. With that many in order, the last one must be m6.
    EXPECT_EQ(all.back().data, "m6") << cases[i].name;
  }
}

TEST_F(QueueTest, QueueGroupSharesMessagesInOneProcess) {
  auto c = Conn();
  Collector a, b;
  auto sa = Sub(*c, {}, a, "workers");
  auto sb = Sub(*c, {}, b, "workers");
  Collector plain;  // outside the group: sees everything
  auto sp = Sub(*c, {}, plain);
  PublishN(*c, 1, 100);
  // The plain subscription serves as a signal that all 100 messages have gone out. The short sleep
  // after it gives the group members time to finish, and lets any duplicate show up.
  plain.WaitFor(100);
  core::SleepFor(300 * Millisecond);
  auto ga = a.Now(), gb = b.Now();
  EXPECT_GT(ga.size(), 0u);
  EXPECT_GT(gb.size(), 0u);
  std::multiset<std::string> all;
  for (auto& g : ga) all.insert(g.data);
  for (auto& g : gb) all.insert(g.data);
  // The multiset counts deliveries and the set counts distinct messages; both must be 100. One
  // message lost and another delivered twice would still give 100 deliveries, but only 99 distinct
  // ones.
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 100u);
}

TEST_F(QueueTest, QueueGroupSharesMessagesAcrossProcesses) {
  auto child =
      tctest::subprocess::Child::Start({tctest::subprocess::BuiltProgram("platform/queue/platform_queue_testchild"),
                                        NatsURL(), Cluster(), Unique("child"), channel_, "--group", "shared"});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // The child prints "ready" after its Subscribe succeeded. Publishing before that could hand
  // every message to this process, and the check that the child got a share would fail.
  ASSERT_EQ((*child)->ReadLine(10 * Second), "ready");
  auto c = Conn();
  Collector mine;
  auto sub = Sub(*c, {}, mine, "shared");
  PublishN(*c, 1, 200);

  std::multiset<std::string> all;
  size_t from_child = 0;
  auto deadline = core::Now().Add(10 * Second);
  // The child's output is read here while this process's own share arrives through its handler.
  // The 200 ms read limit brings the loop back to recount both, and the deadline ends it if a
  // message is lost.
  while (mine.Now().size() + from_child < 200 && core::Now().Before(deadline)) {
    auto line = (*child)->ReadLine(200 * Millisecond);
    // rfind with position 0 tests for a prefix; "msg m7" is stored as "m7", the form in which this
    // process's own deliveries are compared.
    if (line && line->rfind("msg ", 0) == 0) {
      all.insert(line->substr(4));
      from_child++;
    }
  }
  for (auto& g : mine.Now()) all.insert(g.data);
  EXPECT_GT(from_child, 0u);
  EXPECT_GT(mine.Now().size(), 0u);
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 200u) << "a message went to both processes";
  (*child)->CloseStdin();
  // End of input makes the child close its subscription and connection and return 0, so the exit
  // status also shows that it did not crash.
  EXPECT_EQ((*child)->Wait(10 * Second), 0);
}

TEST_F(QueueTest, DurableResumesAfterReconnect) {
  // The durable belongs to the client id as well as to its name, so both connections below must
  // use this same id.
  std::string id = Unique("durable");
  queue::SubOptions o;
  o.durable_name = "keep";
  {
    auto c = Conn(id);
    Collector col;
    auto sub = Sub(*c, o, col);
    PublishN(*c, 1, 3);
    ASSERT_EQ(col.WaitFor(3).size(), 3u);
    core::SleepFor(200 * Millisecond);  // let the automatic acks reach the server
    ASSERT_FALSE(c->Close());
  }
  {
    // Another client publishes while the durable's owner is disconnected; these messages have to
    // wait for it to return.
    auto pub = Conn();
    PublishN(*pub, 4, 6);
  }
  auto c = Conn(id);
  Collector col;
  auto sub = Sub(*c, o, col);
  auto got = col.WaitFor(3);
  // The extra pause lets a wrongly repeated m1 to m3 arrive before the exact comparison; checking
  // right after the third delivery could miss it.
  core::SleepFor(300 * Millisecond);
  EXPECT_THAT(Datas(col.Now()), ::testing::ElementsAre("m4", "m5", "m6"));
}

TEST_F(QueueTest, DurableResumesAfterTheProcessDied) {
  // The child acknowledges two of four and is killed; the same client id then takes over
  // the durable and gets the two unacknowledged ones again.
  std::string id = Unique("crash");
  auto pub = Conn();
  // The messages exist before the child subscribes, so it needs --all to start from m1.
  PublishN(*pub, 1, 4);
  auto child = tctest::subprocess::Child::Start(
      {tctest::subprocess::BuiltProgram("platform/queue/platform_queue_testchild"), NatsURL(), Cluster(), id, channel_,
       "--durable", "d", "--manual", "--ack-first", "2", "--all"});
  ASSERT_TRUE(child.ok());
  ASSERT_EQ((*child)->ReadLine(10 * Second), "ready");
  for (int i = 1; i <= 4; i++) ASSERT_EQ((*child)->ReadLine(10 * Second), "msg m" + std::to_string(i));
  // The child acknowledges a delivery before printing it, so once the line for m4 is read, the
  // acknowledgements of m1 and m2 have been issued. The pause lets them reach the server before
  // the kill.
  core::SleepFor(200 * Millisecond);
  (*child)->Kill(SIGKILL);
  (*child)->Wait(5 * Second);

  auto c = Conn(id);  // replaces the dead client
  ASSERT_NE(c, nullptr);
  Collector col;
  // No start position is given, yet m3 and m4 are expected: an existing durable goes on from its
  // own position instead of starting with new messages.
  queue::SubOptions o;
  o.durable_name = "d";
  o.manual_ack = true;
  auto sub = Sub(*c, o, col);
  auto got = col.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "m3");
  EXPECT_EQ(got[1].data, "m4");
  EXPECT_TRUE(got[0].redelivered);
}

TEST_F(QueueTest, ResumedDurableGetsItsUnacknowledgedMessagesBeforeNewerOnes) {
  // Two left unacknowledged, two published while away: the returning durable sees the
  // two again, marked redelivered, and only then the newer ones.
  std::string id = Unique("resume");
  queue::SubOptions o;
  o.durable_name = "inflight";
  o.manual_ack = true;
  o.ack_wait = 30 * Second;  // redelivery must come from resuming, not from the ack wait
  auto c = Conn(id);
  {
    Collector col;
    auto sub = Sub(*c, o, col);
    PublishN(*c, 1, 2);
    ASSERT_EQ(col.WaitFor(2).size(), 2u);
    // Closing the subscription, while the connection stays open, leaves m1 and m2 delivered but
    // unacknowledged.
    ASSERT_FALSE(sub->Close());
  }
  PublishN(*c, 3, 4);
  Collector col;
  auto sub = Sub(*c, o, col);
  // WaitFor gives up after 10 s, well before the 30 s ack wait ends, so a redelivery triggered by
  // the ack wait would come too late to pass.
  auto got = col.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(Datas(got), ::testing::ElementsAre("m1", "m2", "m3", "m4"));
  EXPECT_TRUE(got[0].redelivered);
  EXPECT_TRUE(got[1].redelivered);
  EXPECT_FALSE(got[2].redelivered);
  EXPECT_FALSE(got[3].redelivered);
}

TEST_F(QueueTest, CloseKeepsDurableInterestUnsubscribeRemovesIt) {
  auto c = Conn();
  queue::SubOptions o;
  o.durable_name = "dur";
  {
    Collector col;
    auto sub = Sub(*c, o, col);
    PublishN(*c, 1, 2);
    col.WaitFor(2);
    // Acknowledgements are automatic here; they need this moment to arrive, or m1 and m2 would
    // come again after the resume.
    core::SleepFor(200 * Millisecond);
    ASSERT_FALSE(sub->Close());
  }
  PublishN(*c, 3, 4);
  {
    Collector col;
    auto sub = Sub(*c, o, col);
    col.WaitFor(2);
    core::SleepFor(200 * Millisecond);
    EXPECT_THAT(Datas(col.Now()), ::testing::ElementsAre("m3", "m4")) << "closed durable resumes where it was";
    ASSERT_FALSE(sub->Unsubscribe());
  }
  // No durable exists at this point, so m5 and m6 are kept for nobody, and a later subscription
  // under the old name must not see them.
  PublishN(*c, 5, 6);
  Collector col;
  auto sub = Sub(*c, o, col);  // a new durable: new messages only
  core::SleepFor(300 * Millisecond);
  EXPECT_TRUE(col.Now().empty());
  PublishN(*c, 7, 7);
  col.WaitFor(1);
  EXPECT_THAT(Datas(col.Now()), ::testing::ElementsAre("m7"));
  // A second Close after Unsubscribe is harmless.
  EXPECT_FALSE(sub->Unsubscribe());
  EXPECT_FALSE(sub->Close());
}

TEST_F(QueueTest, NonDurableCloseForgetsPosition) {
  auto c = Conn();
  Collector first;
  auto sub = Sub(*c, queue::MakeSubOptions({queue::DeliverAllAvailable()}), first);
  PublishN(*c, 1, 2);
  first.WaitFor(2);
  ASSERT_FALSE(sub->Close());
  PublishN(*c, 3, 3);
  core::SleepFor(300 * Millisecond);
  EXPECT_EQ(first.Now().size(), 2u) << "no delivery after Close";
}

// The durable name together with the group makes the position belong to the group. It outlives
// even its last member: the group is empty while m3 and m4 are published, and the next member
// receives them.
TEST_F(QueueTest, DurableQueueGroupSurvivesClosedMembers) {
  queue::SubOptions o;
  o.durable_name = "dq";
  auto c = Conn();
  {
    Collector col;
    auto sub = Sub(*c, o, col, "grp");
    PublishN(*c, 1, 2);
    col.WaitFor(2);
    core::SleepFor(200 * Millisecond);
    ASSERT_FALSE(sub->Close());
  }
  PublishN(*c, 3, 4);
  Collector col;
  auto sub = Sub(*c, o, col, "grp");
  col.WaitFor(2);
  core::SleepFor(200 * Millisecond);
  EXPECT_THAT(Datas(col.Now()), ::testing::ElementsAre("m3", "m4"));
}

TEST_F(QueueTest, AKilledQueueMemberIsDroppedAndTheOthersGetEverything) {
  // A member whose process died without closing misses its heartbeats and leaves the group;
  // until then it would hold every other message for a whole acknowledgement wait.
  auto child = tctest::subprocess::Child::Start(
      {tctest::subprocess::BuiltProgram("platform/queue/platform_queue_testchild"), NatsURL(), Cluster(),
       Unique("child"), channel_, "--group", "shared", "--durable", "d", "--manual"});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_EQ((*child)->ReadLine(10 * Second), "ready");
  auto c = Conn();
  Collector mine;
  queue::SubOptions o;
  o.durable_name = "d";
  // Group and durable name match the child's, so this subscription joins the same group while the
  // child is still a member of it.
  auto sub = Sub(*c, o, mine, "shared");
  (*child)->Kill(SIGKILL);
  (*child)->Wait(5 * Second);
  core::SleepFor(6 * Second);  // three missed heartbeats at the servers' 1 s interval
  PublishN(*c, 1, 20);
  EXPECT_EQ(mine.WaitFor(20, 10 * Second).size(), 20u);
}

TEST_F(QueueTest, ManualAckAndRedeliveryAfterAckWait) {
  auto c = Conn();
  Collector col;
  queue::SubOptions o;
  o.manual_ack = true;
  o.ack_wait = 1 * Second;
  auto sub = Sub(*c, o, col);
  PublishN(*c, 1, 1);
  auto got = col.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].redelivered);
  // Not acknowledged: it comes again after the ack wait, marked redelivered.
  got = col.WaitFor(2, 5 * Second);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].seq, got[0].seq);
  EXPECT_TRUE(got[1].redelivered);
  // Kept(1) is the second delivery of the one message; acknowledging it settles the message, whose
  // first delivery was left unanswered.
  ASSERT_FALSE(col.Kept(1).Ack());
  // 2.5 s covers two further ack waits of 1 s, so a message still counted as unacknowledged would
  // have come again.
  core::SleepFor(2500 * Millisecond);
  EXPECT_EQ(col.Now().size(), 2u) << "acknowledged message came again";
}

TEST_F(QueueTest, AutomaticAckMeansNoRedelivery) {
  auto c = Conn();
  Collector col;
  auto sub = Sub(*c, queue::MakeSubOptions({queue::AckWait(1 * Second)}), col);
  PublishN(*c, 1, 1);
  col.WaitFor(1);
  core::SleepFor(2500 * Millisecond);
  EXPECT_EQ(col.Now().size(), 1u);
}

TEST_F(QueueTest, MaxInFlightHoldsBackUntilAcknowledged) {
  auto c = Conn();
  Collector col;
  // With two places and five messages, m1 and m2 arrive and the rest wait. One acknowledgement
  // lets m3 in, and two more let in m4 and m5.
  auto sub = Sub(*c, queue::MakeSubOptions({queue::SetManualAckMode(), queue::MaxInflight(2)}), col);
  PublishN(*c, 1, 5);
  col.WaitFor(2);
  core::SleepFor(400 * Millisecond);
  ASSERT_EQ(col.Now().size(), 2u);
  // Acknowledging after the handler returned frees one place each.
  ASSERT_FALSE(col.Kept(0).Ack());
  col.WaitFor(3);
  core::SleepFor(300 * Millisecond);
  EXPECT_EQ(col.Now().size(), 3u);
  ASSERT_FALSE(col.Kept(1).Ack());
  ASSERT_FALSE(col.Kept(2).Ack());
  col.WaitFor(5);
  EXPECT_THAT(Datas(col.Now()), ::testing::ElementsAre("m1", "m2", "m3", "m4", "m5"));
}

TEST_F(QueueTest, QueueMemberSittingOnAMessagePastAckWaitLosesItToAnother) {
  auto c = Conn();
  Collector slow, fast;
  queue::SubOptions o;
  o.manual_ack = true;
  o.ack_wait = 1 * Second;
  o.max_in_flight = 1;
  auto s1 = Sub(*c, o, slow, "g");  // never acknowledges
  PublishN(*c, 1, 1);
  // The slow member must hold m1 before the second one joins; otherwise the message could go
  // straight to the fast member and prove nothing about the ack wait.
  ASSERT_EQ(slow.WaitFor(1).size(), 1u);
  std::mutex mu;
  std::vector<std::string> fast_got;
  auto s2 = c->Subscribe(channel_, "g", o, [&](const queue::Message& m) {
    (void)m.Ack();
    std::lock_guard lock(mu);
    fast_got.push_back(std::string(m.Data()));
  });
  ASSERT_TRUE(s2.ok());
  // Polls for up to 5 s, 50 rounds of 100 ms. The lock is released before each sleep so that the
  // handler can record its message.
  for (int i = 0; i < 50; i++) {
    {
      std::lock_guard lock(mu);
      if (!fast_got.empty()) break;
    }
    core::SleepFor(100 * Millisecond);
  }
  std::lock_guard lock(mu);
  EXPECT_THAT(fast_got, ::testing::ElementsAre("m1"));
}

// Linux lists one directory entry per thread of the process under /proc/self/task, so counting
// entries counts threads.
size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Subscriptions take no thread of their own: many of them, each delivered to, add a few.
TEST_F(QueueTest, ManySubscriptionsShareAFewThreads) {
  auto c = Conn();
  // The library's shared delivery threads start with the first subscription.
  Collector first;
  auto warm = Sub(*c, {}, first);
  PublishN(*c, 1, 1);
  ASSERT_EQ(first.WaitFor(1).size(), 1u);
  // Taken after the first delivery, so that threads started by the first subscription are part of
  // the baseline and not charged to the 60 that follow.
  const size_t before = ThreadsNow();
  constexpr int kSubs = 60;
  std::vector<std::unique_ptr<Collector>> cols;
  std::vector<std::unique_ptr<queue::Subscription>> subs;
  std::vector<std::string> channels;
  for (int i = 0; i < kSubs; i++) {
    cols.push_back(std::make_unique<Collector>());
    channels.push_back(channel_ + "-" + std::to_string(i));
    auto s = c->Subscribe(channels.back(), "", {}, cols.back()->Handler());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    subs.push_back(std::move(*s));
  }
  for (int i = 0; i < kSubs; i++) ASSERT_FALSE(c->Publish(channels[i], "x")) << i;
  for (int i = 0; i < kSubs; i++) ASSERT_EQ(cols[i]->WaitFor(1).size(), 1u) << i;
  // The limit is fewer than 20 extra threads for 60 subscriptions; one thread each would add 60.
  EXPECT_LT(ThreadsNow(), before + kSubs / 3);
}

// One subscription's handler waiting (here on a publish's acknowledgement and then on a
// gate) holds up neither that acknowledgement nor another subscription's delivery.
TEST_F(QueueTest, AHandlerThatWaitsHoldsUpNoOtherSubscription) {
  auto c = Conn();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Starts out as an error, so that the wait below for "no error" ends once the handler has stored
  // a successful publish and not before.
  core::Error published = core::errors::New("not yet");
  auto blocked = c->Subscribe(channel_, "", {}, [&](const queue::Message&) {
    core::Error e = c->Publish(channel_ + "-from-handler", "y");
    std::unique_lock l(mu);
    published = e;
    cv.notify_all();
    // The handler stays here until the test opens the gate; the 30 s limit keeps a failing test
    // from hanging.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return open; });
  });
  ASSERT_TRUE(blocked.ok()) << blocked.error().Message();
  Collector other;
  auto s = c->Subscribe(channel_ + "-other", "", {}, other.Handler());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  PublishN(*c, 1, 1);
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return !published; });
    EXPECT_FALSE(published) << published.Message();
  }
  // The gate is still shut, so the first handler is waiting throughout this publish and the
  // delivery that follows.
  ASSERT_FALSE(c->Publish(channel_ + "-other", "z"));
  EXPECT_EQ(other.WaitFor(1).size(), 1u);
  // Declared last, this guard is released first when the test ends, before the subscriptions are
  // destroyed, and the waiting handler can then take the mutex and return.
  std::lock_guard l(mu);
  open = true;
  cv.notify_all();
}

// An automatic acknowledgement goes after the handler returns: a member that dies while
// handling loses nothing, as the message is unacknowledged past its wait and goes to another.
TEST_F(QueueTest, AutomaticAckWaitsForTheHandler) {
  auto c = Conn();
  queue::SubOptions o;
  o.ack_wait = 1 * Second;
  o.max_in_flight = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> slow_got;
  auto s1 = c->Subscribe(channel_, "g", o, [&](const queue::Message& m) {
    std::unique_lock l(mu);
    slow_got.push_back(std::string(m.Data()));
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(30), [&] { return open; });
  });
  ASSERT_TRUE(s1.ok());
  PublishN(*c, 1, 1);
  {
    std::unique_lock l(mu);
    // Makes sure the slow member has m1 in hand before another joins. Its single place stays
    // occupied while the handler waits, so the redelivery after 1 s has to go to the new member.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !slow_got.empty(); }));
  }
  Collector fast;
  auto s2 = Sub(*c, o, fast, "g");
  auto got = fast.WaitFor(1, 10 * Second);
  EXPECT_THAT(Datas(got), ::testing::ElementsAre("m1"));
  std::lock_guard l(mu);
  open = true;
  cv.notify_all();
}

TEST_F(QueueTest, UseAfterCloseFails) {
  auto c = Conn();
  Collector col;
  auto sub = Sub(*c, queue::MakeSubOptions({queue::SetManualAckMode(), queue::AckWait(5 * Second)}), col);
  PublishN(*c, 1, 1);
  col.WaitFor(1);
  ASSERT_FALSE(sub->Close());
  // The acknowledgement fails because the subscription is closed. EXPECT_TRUE means an error is
  // expected here, as for the publish on the closed connection below.
  EXPECT_TRUE(col.Kept(0).Ack());
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(c->Publish(channel_, "late"));
  EXPECT_FALSE(c->Close()) << "closing twice is harmless";
}

// --- the server going away ---

class LossTest : public QueueTest {
 protected:
  // These tests shut their server down or make it forget its clients, which would disturb the
  // shared one. Each gets its own server on the same NATS address, told apart by a unique cluster
  // id.
  void SetUp() override {
    QueueTest::SetUp();
    own_cluster_ = Unique("loss");
    tctest::stan::Options so;
    so.nats_url = NatsURL();
    so.cluster_id = own_cluster_;
    auto s = tctest::stan::Start(so);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  std::string own_cluster_;
  std::unique_ptr<tctest::stan::Server> server_;
};

TEST_F(LossTest, LostServerReachesTheConnectionLostHandler) {
  std::mutex mu;
  std::condition_variable cv;
  // An optional separates "the handler has not run" from "it ran with an empty reason", and the
  // test checks the two separately. The handler captures these locals by reference, so they are
  // declared before the connection.
  std::optional<std::string> reason;
  auto o = Opts(Unique("lossy"));
  o.cluster_id = own_cluster_;
  // Pings each second make the loss show within seconds, well inside the 15 s wait. The 2.5 s
  // pause before the shutdown spans two pings, so a handler that fired despite a live server would
  // be caught.
  o.ping_interval = 1 * Second;
  o.ping_max_out = 2;
  o.on_connection_lost = [&](const std::string& r) {
    std::lock_guard lock(mu);
    reason = r;
    cv.notify_all();
  };
  auto c = queue::Connect(o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->Publish(channel_, "before"));
  // Alive while the server answers.
  core::SleepFor(2500 * Millisecond);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(reason) << *reason;
  }
  server_->Shutdown();
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(15), [&] { return reason.has_value(); });
  ASSERT_TRUE(reason.has_value()) << "connection-lost handler never ran";
  EXPECT_FALSE(reason->empty());
}

TEST_F(LossTest, RestartedServerReachesTheHandler) {
  // A restarted stand-in knows nothing of the client: the connection is lost all the same.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> reason;
  auto o = Opts(Unique("forgot"));
  o.cluster_id = own_cluster_;
  o.ping_interval = 1 * Second;
  o.ping_max_out = 3;
  o.on_connection_lost = [&](const std::string& r) {
    std::lock_guard lock(mu);
    reason = r;
    cv.notify_all();
  };
  auto c = queue::Connect(o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  server_->Shutdown();
  tctest::stan::Options so;
  so.nats_url = NatsURL();
  so.cluster_id = own_cluster_;
  // The new server takes over the same cluster id, so the client's requests find a server again,
  // though one without its registration. The test asks for some reason and leaves its wording
  // open.
  auto again = tctest::stan::Start(so);
  ASSERT_TRUE(again.ok());
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(15), [&] { return reason.has_value(); });
  ASSERT_TRUE(reason.has_value());
  EXPECT_FALSE(reason->empty());
}

TEST_F(LossTest, ServerThatForgotTheClientReachesTheHandler) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> reason;
  auto o = Opts(Unique("forgot"));
  o.cluster_id = own_cluster_;
  o.ping_interval = 1 * Second;
  o.on_connection_lost = [&](const std::string& r) {
    std::lock_guard lock(mu);
    reason = r;
    cv.notify_all();
  };
  auto c = queue::Connect(o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The server keeps running and answering and has dropped just its record of the client, so this
  // loss cannot be recognised by silence.
  server_->ForgetClients();
  // The server refuses publications of a client it does not know.
  core::Error refused = (*c)->Publish(channel_, "x");
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.Message(), HasSubstr("unknown clientID"));
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return reason.has_value(); });
  ASSERT_TRUE(reason.has_value());
  // The publish error went to its caller; the handler must be told as well, with a reason that
  // names the lost registration and not a server that stopped answering.
  EXPECT_THAT(*reason, HasSubstr("no longer registered"));
}

}  // namespace
