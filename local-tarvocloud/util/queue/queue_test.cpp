// The cloud's queue against the stand-in of scripts/services (TC_NATS_URL, TC_STAN_CLUSTER).
#include "local-tarvocloud/util/queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::util::queue {
namespace {

using core::Millisecond;
using core::Second;
using ::testing::HasSubstr;

// An unset variable reads as the empty text, so SetUp can treat unset and empty alike.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}
// Eight characters of a fresh UUID keep subjects, client names and cluster names apart between
// tests and runs that share one server.
std::string Unique(const std::string& p) { return p + "-" + core::NewUUID().substr(0, 8); }

// A payload with text, a number and a list. The order in fields() is the key order the round-trip
// test expects on the wire.
struct Sample {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("name", &Sample::name), dyn::F("count", &Sample::count),
                           dyn::F("tags", &Sample::tags));
  }
};

// has_request_id tells a context holding an empty id from a context holding none; request_id alone
// is empty in both cases.
struct Delivery {
  std::string request_id;
  bool has_request_id;
  std::string payload;
};

// Deliveries of one subject, in arrival order.
class Inbox {
 public:
  // The delivery is recorded before result is returned, so a handler told to fail still shows how
  // often it was called. The payload is copied, as the view belongs to the caller.
  EventHandler Handler(core::Error result = nullptr) {
    return [this, result](const ctx::Context& c, std::string_view payload) {
      const std::string* id = c.Value(logging::kRequestIDKey);
      std::lock_guard lock(mu_);
      got_.push_back({id ? *id : "", id != nullptr, std::string(payload)});
      cv_.notify_all();
      return result;
    };
  }
  PlainHandler Plain() {
    return [this](std::string_view body) {
      std::lock_guard lock(mu_);
      got_.push_back({"", false, std::string(body)});
      cv_.notify_all();
      return core::Error();
    };
  }
  // Returns a copy of everything received so far once n deliveries are in or the limit passes. A
  // timeout isn't reported, so callers check the size, which may be below or above n. With a limit
  // of one millisecond it serves as a look at the current state.
  std::vector<Delivery> WaitFor(size_t n, core::Duration limit = 10 * Second) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::nanoseconds(limit.Nanoseconds()), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
};

// Gives each test its own subject and its own in-memory log. Missing server settings fail the test
// in SetUp instead of skipping it, and GoogleTest then doesn't run the body.
class CloudQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TC_NATS_URL").empty() || Env("TC_STAN_CLUSTER").empty())
      GTEST_FAIL() << "TC_NATS_URL and TC_STAN_CLUSTER must name the servers of scripts/services";
    subject_ = Unique("cloud.test");
    sink_ = std::make_shared<logging::MemorySink>();
    logging::Options lo;
    lo.level = logging::Level::kDebug;
    lo.outputs.push_back({sink_, logging::NewJSONFormatter()});
    log_ = logging::Logger(lo);
  }

  // The random host part gives each connection its own client name even when the service is the
  // same, so one test can hold two instances of a service. A failed connect is recorded as a test
  // failure and yields null.
  std::unique_ptr<NATSQueue> Make(const std::string& service = "local-cloud") {
    auto q = ConnectQueue(log_, service, Unique("host"), Env("TC_NATS_URL"), Env("TC_STAN_CLUSTER"));
    EXPECT_TRUE(q.ok()) << q.error().Message();
    return q.ok() ? std::move(*q) : nullptr;
  }

  // A bare client to see the bytes on the wire.
  std::unique_ptr<::queue::Connection> Raw() {
    ::queue::ConnectOptions o;
    o.url = Env("TC_NATS_URL");
    o.cluster_id = Env("TC_STAN_CLUSTER");
    o.client_id = Unique("raw");
    auto c = ::queue::Connect(o);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  std::string Log() const { return sink_->Text(); }

  std::string subject_;
  std::shared_ptr<logging::MemorySink> sink_;
  logging::Logger log_;
};

TEST_F(CloudQueueTest, EnvelopeRoundTripCarriesTheRequestId) {
  auto q = Make();
  Inbox in;
  // A core::Error tests true when it holds a failure, so ASSERT_FALSE here means the call must
  // succeed.
  ASSERT_FALSE(q->ListenForExt(subject_, 1, in.Handler()));
  // What goes over the wire, seen by a bare subscriber.
  auto raw = Raw();
  std::mutex mu;
  std::vector<std::string> wire;
  // The empty group keeps this subscriber out of the service's queue group, so it sees its own
  // copy of each message and takes none from the handler under test. It is in place before the
  // first publish and needs no replay.
  auto rs = raw->Subscribe(subject_, "", {}, [&](const ::queue::Message& m) {
    std::lock_guard lock(mu);
    wire.emplace_back(m.Data());
  });
  ASSERT_TRUE(rs.ok());

  Sample v{"cam <1>", 3, {"a", "b"}};
  auto c = ctx::Context::Background().WithValue(logging::kRequestIDKey, std::string("req-42"));
  ASSERT_FALSE(q->PublishEventExt(c, subject_, v));
  ASSERT_FALSE(q->PublishEventExt(ctx::Context::Background(), subject_, v));

  auto got = in.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].request_id, "req-42");
  EXPECT_TRUE(got[0].has_request_id);
  EXPECT_EQ(got[0].payload, json::Marshal(v));
  Sample back;
  ASSERT_FALSE(json::Unmarshal(got[0].payload, back));
  EXPECT_EQ(back.name, v.name);
  EXPECT_EQ(back.tags, v.tags);
  // A publisher without a request id still sends the field, so the handler's context holds an id
  // that is present but empty.
  EXPECT_EQ(got[1].request_id, "") << "no request id is the empty text";
  EXPECT_TRUE(got[1].has_request_id);

  // The inbox and the bare subscriber are served independently, so two deliveries in one don't
  // prove two in the other. This polls for up to 2.5 seconds (50 times 50 ms), and drops the lock
  // before sleeping so the callback can append.
  for (int i = 0; i < 50; i++) {
    {
      std::lock_guard lock(mu);
      if (wire.size() >= 2) break;
    }
    core::SleepFor(50 * Millisecond);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(wire.size(), 2u);
  // The payload sits in the envelope as a JSON object, not as a quoted string that would have to
  // be decoded twice.
  EXPECT_EQ(wire[0], R"({"requestId":"req-42","payload":{"name":"cam \u003c1\u003e","count":3,"tags":["a","b"]}})");
  EXPECT_EQ(wire[1], R"({"requestId":"","payload":{"name":"cam \u003c1\u003e","count":3,"tags":["a","b"]}})");
}

TEST_F(CloudQueueTest, EnvelopeEdgeCases) {
  auto q = Make();
  Inbox in;
  ASSERT_FALSE(q->ListenForExt(subject_, 1, in.Handler()));
  auto raw = Raw();
  // Missing fields are no decoding error: the handler runs for all five bodies. A missing payload
  // arrives as empty bytes, while an explicit null arrives as the four characters null, so a
  // handler can tell them apart.
  struct Case {
    std::string body, request_id, payload;
  } cases[] = {
      {R"({"a":1})", "", ""},  // PublishEvent into an enveloped subject
      {R"({"requestId":"r","payload":null})", "r", "null"},
      {R"({"requestId":"r","payload":[1, 2]})", "r", "[1, 2]"},  // raw, as sent
      {R"({"payload":"x"})", "", R"("x")"},
      {"null", "", ""},
  };
  for (const auto& cs : cases) ASSERT_FALSE(raw->Publish(subject_, cs.body));
  auto got = in.WaitFor(std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  // With one subscription the deliveries are expected in publish order, so index i pairs each with
  // its case.
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].request_id, cases[i].request_id) << cases[i].body;
    EXPECT_EQ(got[i].payload, cases[i].payload) << cases[i].body;
  }
}

TEST_F(CloudQueueTest, UndecodableAndFailedMessagesAreLoggedAndNotRedelivered) {
  auto q = Make();
  Inbox in;
  // The short ack wait makes an unacknowledged message come back within the test's sleep, where
  // the inbox or the error count would show it.
  ASSERT_FALSE(q->ListenForExt(subject_, 1, in.Handler(core::errors::New("boom")), {::queue::AckWait(1 * Second)}));
  auto raw = Raw();
  // Two ways to fail decoding: the first body is not JSON at all, the second is valid JSON but an
  // array where the envelope needs an object. The third message decodes and then fails in the
  // handler.
  ASSERT_FALSE(raw->Publish(subject_, "not json"));
  ASSERT_FALSE(raw->Publish(subject_, "[1]"));
  ASSERT_FALSE(q->PublishEventExt(ctx::Context::Background(), subject_, 1));
  ASSERT_EQ(in.WaitFor(1).size(), 1u);
  core::SleepFor(2500 * Millisecond);  // past the ack wait
  EXPECT_EQ(in.WaitFor(2, Millisecond).size(), 1u) << "the handler saw only the decodable one, once";
  auto lines = sink_->Lines();
  // Three are expected: two bodies that didn't decode and one handler failure. A redelivery of any
  // of them would push the count higher.
  int errors = 0;
  for (const auto& l : lines) {
    if (l.find("error handling event") == std::string::npos) continue;
    errors++;
    EXPECT_THAT(l, HasSubstr("\"channel\":\"" + subject_ + "\""));
    EXPECT_THAT(l, HasSubstr("\"level\":\"error\""));
  }
  EXPECT_EQ(errors, 3) << Log();
  EXPECT_THAT(Log(), HasSubstr("invalid character"));
  EXPECT_THAT(Log(), HasSubstr("boom"));
}

TEST_F(CloudQueueTest, ParallelCount) {
  auto q = Make();
  Inbox in;
  // The enveloped listener rejects counts below one with an error, whereas the plain listener
  // accepts 0 and subscribes nothing. Code that swaps one for the other must not rely on the same
  // check.
  core::Error err = q->ListenForExt(subject_, 0, in.Handler());
  EXPECT_EQ(err, ErrParallelCount);
  EXPECT_EQ(err.Message(), "parallelCount must be >= 1");
  EXPECT_FALSE(q->ListenForExt(subject_, -1, in.Handler()).IsNil());
  EXPECT_FALSE(q->ListenForPlainEvent(subject_, 0, in.Plain())) << "a plain count of 0 subscribes nothing";
  ASSERT_FALSE(q->PublishEvent(subject_, Sample{}));
  core::SleepFor(300 * Millisecond);
  // Covers all three calls above: neither the rejected counts nor the accepted 0 may leave a
  // subscription that receives the published message.
  EXPECT_TRUE(in.WaitFor(1, Millisecond).empty());
  EXPECT_THAT(Log(), HasSubstr("queue.ListenFor called"));
  EXPECT_THAT(Log(), HasSubstr("\"count\":0"));
  EXPECT_THAT(Log(), HasSubstr("queue.ListenForTarvoDataEvent called"));
}

TEST_F(CloudQueueTest, ParallelSubscriptionsShareWithAnotherProcessOfTheService) {
  // The child joins the same group under a client name of its own. Waiting for its "ready" line
  // makes sure it is subscribed before publishing starts; otherwise this process could take all
  // the messages.
  auto child = tctest::subprocess::Child::Start(
      {tctest::subprocess::BuiltProgram("platform/queue/platform_queue_testchild"), Env("TC_NATS_URL"),
       Env("TC_STAN_CLUSTER"), Unique("child"), subject_, "--group", "local-cloud"});
  ASSERT_TRUE(child.ok());
  ASSERT_EQ((*child)->ReadLine(10 * Second), "ready");
  auto q = Make("local-cloud");
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::multiset<std::string> mine;
  // running counts the handlers inside the callback now and most keeps its peak, which shows
  // whether deliveries overlapped.
  int running = 0, most = 0;
  ASSERT_FALSE(q->ListenForPlainEvent(subject_, 3, [&](std::string_view body) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      most = std::max(most, ++running);
    }
    // Sleeping without the lock lets the other subscriptions enter meanwhile. If the lock were
    // held here, most could not rise above 1.
    core::SleepFor(20 * Millisecond);
    std::lock_guard lock(mu);
    running--;
    mine.insert(std::string(body));
    return core::Error();
  }));
  for (int i = 0; i < 60; i++) ASSERT_FALSE(q->PublishBytes(subject_, "m" + std::to_string(i)));
  // A multiset keeps duplicates. A total of 60 together with 60 distinct bodies means no message
  // was lost and none went to two members of the group.
  std::multiset<std::string> all;
  size_t theirs = 0;
  auto deadline = core::Now().Add(15 * Second);
  // Ends when both processes together have 60 messages or after 15 seconds. The lock covers only
  // the size check, as reading the child's output may block and the callbacks need the mutex.
  for (;;) {
    size_t n;
    {
      std::lock_guard lock(mu);
      n = mine.size();
    }
    if (n + theirs >= 60 || core::Now().After(deadline)) break;
    // The child reports each message as "msg " and the body; the four-character prefix is cut so
    // its entries compare with this process's own.
    if (auto line = (*child)->ReadLine(100 * Millisecond); line && line->rfind("msg ", 0) == 0) {
      all.insert(line->substr(4));
      theirs++;
    }
  }
  std::lock_guard lock(mu);
  all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 60u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 60u);
  EXPECT_GT(theirs, 0u);
  EXPECT_EQ(threads.size(), 3u) << "each subscription delivers on its own thread";
  EXPECT_GT(most, 1) << "the three subscriptions handle messages at the same time";
  (*child)->CloseStdin();
}

TEST_F(CloudQueueTest, ListenForEventGivesEveryInstanceEveryMessage) {
  // Both instances use one service name on purpose: in a queue group only one of them would get
  // the message.
  auto a = Make("configSync"), b = Make("configSync");
  Inbox ia, ib;
  ASSERT_FALSE(a->ListenForEvent(subject_, ia.Handler()));
  ASSERT_FALSE(b->ListenForEvent(subject_, ib.Handler()));
  ASSERT_FALSE(a->PublishEventExt(ctx::Context::Background(), subject_, 7));
  EXPECT_EQ(ia.WaitFor(1).size(), 1u);
  EXPECT_EQ(ib.WaitFor(1).size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("queue.ListenForEvent called"));
}

// The mutex is needed because samples are added while the test thread polls seen.
class FakeMetrics : public QueueMetrics {
 public:
  void MeasureEventHandlingDuration(std::string_view channel, core::Duration d) override {
    std::lock_guard lock(mu);
    seen.emplace_back(channel, d);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, core::Duration>> seen;
};

TEST_F(CloudQueueTest, HandlingTimeIsMeasuredPerSubjectEvenOnFailure) {
  auto q = Make();
  auto m = std::make_shared<FakeMetrics>();
  q->SetMetrics(m);
  Inbox in;
  // The sleep sets a known lower bound for the first sample, and the handler then fails, so the
  // test also shows that an error doesn't skip the measurement.
  ASSERT_FALSE(q->ListenForExt(subject_, 1, [&](const ctx::Context& c, std::string_view p) {
    core::SleepFor(30 * Millisecond);
    return in.Handler(core::errors::New("fails"))(c, p);
  }));
  ASSERT_FALSE(q->PublishEventExt(ctx::Context::Background(), subject_, 1));
  ASSERT_FALSE(q->PublishBytes(subject_, "garbage"));
  in.WaitFor(1);
  // The inbox is filled before the handler returns, so its wait doesn't prove a sample was taken.
  // The second message never reaches the inbox at all, and only polling seen shows that it was
  // measured.
  for (int i = 0; i < 50; i++) {
    {
      std::lock_guard lock(m->mu);
      if (m->seen.size() >= 2) break;
    }
    core::SleepFor(20 * Millisecond);
  }
  std::lock_guard lock(m->mu);
  ASSERT_EQ(m->seen.size(), 2u);
  EXPECT_EQ(m->seen[0].first, subject_);
  EXPECT_GE(m->seen[0].second, 30 * Millisecond);
}

TEST_F(CloudQueueTest, UnencodableValuePublishesNothing) {
  auto q = Make();
  Inbox in;
  ASSERT_FALSE(q->ListenForPlainEvent(subject_, 1, in.Plain()));
  // JSON has no form for NaN or infinity. The first call fails encoding the value itself, the
  // second fails on the payload before an envelope is built.
  EXPECT_TRUE(q->PublishEvent(subject_, std::nan("")));
  EXPECT_TRUE(q->PublishEventExt(ctx::Context::Background(), subject_, INFINITY));
  // A valid message sent last acts as a marker: had either earlier call published something, the
  // inbox would hold more than this one. It also fixes that an empty vector is written as [] and
  // not null.
  ASSERT_FALSE(q->PublishEvent(subject_, std::vector<int>{}));
  auto got = in.WaitFor(1);
  core::SleepFor(200 * Millisecond);
  got = in.WaitFor(2, Millisecond);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "[]");
}

TEST_F(CloudQueueTest, DisconnectEndsPublishing) {
  auto q = Make();
  ASSERT_FALSE(q->Disconnect());
  EXPECT_TRUE(q->PublishEvent(subject_, 1));
}

// The owner frees what the handlers reach right after Disconnect, so Disconnect may not
// return while one is still running.
TEST_F(CloudQueueTest, DisconnectWaitsForTheHandlerInFlight) {
  auto q = Make();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  ASSERT_FALSE(q->ListenForPlainEvent(subject_, 1, [&](std::string_view) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The wait gives up the mutex while it blocks, so the test thread can take it to set release.
    cv.wait(lock, [&] { return release; });
    finished = true;
    return core::Error();
  }));
  ASSERT_FALSE(q->PublishBytes(subject_, "1"));
  {
    std::unique_lock lock(mu);
    // Disconnect must start only once the handler is known to be inside; otherwise it could find
    // nothing running and return at once, and the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> returned{false};
  // Disconnect blocks until the handler ends, and it is this test that lets the handler end, so
  // calling it on the test thread would deadlock.
  std::thread closer([&] {
    (void)q->Disconnect();
    returned = true;
  });
  core::SleepFor(200 * Millisecond);
  EXPECT_FALSE(returned) << "Disconnect returned while the handler ran";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  std::lock_guard lock(mu);
  EXPECT_TRUE(finished);
}

// --- process ends ---

TEST_F(CloudQueueTest, ConnectFailureIsLoggedAndEndsTheProcess) {
  std::string cluster = Unique("nobody");
  // NewQueue ends the whole process on failure, so it runs in a child whose output and exit status
  // can be examined.
  auto child = tctest::subprocess::Child::Start(
      {tctest::subprocess::BuiltProgram("local-tarvocloud/util/queue/local_tarvocloud_util_queue_testchild"),
       "connect-fail", Env("TC_NATS_URL"), cluster});
  ASSERT_TRUE(child.ok());
  std::string out;
  while (auto line = (*child)->ReadLine(10 * Second)) out += *line + "\n";
  auto status = (*child)->Wait(10 * Second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(out, HasSubstr("\"msg\":\"error on attempt to connect to stan\""));
  EXPECT_THAT(out, HasSubstr("\"clientID\":\"local-cloud-testhost\""));
  EXPECT_THAT(out, HasSubstr("\"stanClusterID\":\"" + cluster + "\""));
  EXPECT_THAT(out, HasSubstr("\"queueURL\":\"" + Env("TC_NATS_URL") + "\""));
  EXPECT_THAT(out, HasSubstr("\"error\":"));
  // The child prints this line only if NewQueue returns, so its absence shows the process ended
  // inside the call.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("still running")));
  EXPECT_THAT((*child)->Stderr(), HasSubstr("error on attempt to connect to stan"));
}

TEST_F(CloudQueueTest, LostConnectionEndsTheProcess) {
  auto child = tctest::subprocess::Child::Start(
      {tctest::subprocess::BuiltProgram("local-tarvocloud/util/queue/local_tarvocloud_util_queue_testchild"), "lost",
       Env("TC_NATS_URL")});
  ASSERT_TRUE(child.ok());
  // Seeing "connected" first rules out a failed connect, which would also end the child with
  // status 1.
  ASSERT_EQ((*child)->ReadLine(10 * Second), "connected");
  // After the loss the child sleeps 60 seconds, longer than this wait, so a status within 30
  // seconds can't come from the child simply finishing.
  auto status = (*child)->Wait(30 * Second);
  ASSERT_TRUE(status.has_value()) << "still running after the loss";
  EXPECT_EQ(*status, 1);
  EXPECT_THAT((*child)->Stderr(), HasSubstr("stan connect lost "));
}

}  // namespace
}  // namespace local_tarvocloud::util::queue
