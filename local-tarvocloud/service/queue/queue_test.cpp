// The back end's subjects against the stand-in of scripts/services (TC_NATS_URL, TC_STAN_CLUSTER).
#include "local-tarvocloud/service/queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/metrics/metrics.h"

namespace local_tarvocloud::service::queue {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace uq = util::queue;

// An unset variable and one set to nothing both come back as an empty string, so SetUp needs a
// single test for either.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}
// Eight characters of a fresh UUID follow the prefix, as in "mark-1a2b3c4d", so that runs sharing
// one server can tell their messages, groups and clients apart.
std::string Unique(const std::string& p) { return p + "-" + core::NewUUID().substr(0, 8); }

// Records what the service asks of the queue, without a server.
class RecordingQueue final : public uq::Queue {
 public:
  // One recorded subscription. Exactly one of ext and raw holds a handler, and plain says which:
  // false goes with ext, true with raw.
  struct Sub {
    std::string subject;
    int count;
    bool plain;
    ::queue::SubOptions opts;
    uq::EventHandler ext;
    uq::PlainHandler raw;
  };
  std::vector<Sub> subs;
  core::Error Disconnect() override { return nullptr; }
  // Succeeds without recording, so a service method that subscribed through this call would fail
  // the check for one entry in subs.
  core::Error ListenForEvent(std::string_view, uq::EventHandler, uq::SubOptions) override { return nullptr; }
  // Rejects a count below one as an error and records nothing. The zero-count half of the options
  // test depends on this error coming back through the service unchanged.
  core::Error ListenForExt(std::string_view s, int n, uq::EventHandler h, uq::SubOptions o) override {
    if (n < 1) return uq::ErrParallelCount;
    subs.push_back({std::string(s), n, false, ::queue::MakeSubOptions(o), std::move(h), nullptr});
    return nullptr;
  }
  // Unlike ListenForExt, a count below one is dropped without an error, which is the silence the
  // test expects for the plain subject.
  core::Error ListenForPlainEvent(std::string_view s, int n, uq::PlainHandler h, uq::SubOptions o) override {
    if (n >= 1) subs.push_back({std::string(s), n, true, ::queue::MakeSubOptions(o), nullptr, std::move(h)});
    return nullptr;
  }
  core::Error PublishBytes(std::string_view, std::string_view) override { return nullptr; }
  void SetMetrics(std::shared_ptr<uq::QueueMetrics>) override {}
};

// Logs from debug level up into memory as JSON. The formatter matters: the tests search the text
// for pieces such as "level":"error" and for the channel field.
logging::Logger MemoryLogger(const std::shared_ptr<logging::MemorySink>& sink) {
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs.push_back({sink, logging::NewJSONFormatter()});
  return logging::Logger(o);
}

using Subscribe = std::function<core::Error(model::QueueService&, int)>;
// Gives handler lambdas core::Error as their deduced return type. A bare nullptr would deduce
// nullptr_t, which cannot be mixed with a return of a real error in the same lambda.
core::Error Ok() { return nullptr; }

// One row of the subscription table: how to subscribe with a given count, and the subject, options
// and handler kind that must reach the queue.
struct SubCase {
  const char* subject;
  Subscribe subscribe;
  core::Duration ack_wait;
  std::string durable;
  int in_flight;
  bool plain;
};

// The expected options, written out independently of the service so that a change there shows up
// here. Times are multiples of a second, so 1200 * s is twenty minutes. Two subjects, the changed
// camera configuration and the domain that went online, allow a single message in flight; the
// others allow 1024.
std::vector<SubCase> SubCases() {
  using model::QueueService;
  auto s = core::Second;
  return {
      {"vsaasmanager.site.status",
       [](QueueService& q, int n) { return q.OnVSSAManagerSiteStatus(n, [](auto&, auto&) { return Ok(); }); }, 30 * s,
       "", 1024, false},
      {"cloud.domain.cameras.config.changed",
       [](QueueService& q, int n) { return q.OnVMSObjectsConfigChanged(n, [](auto&, auto&) { return Ok(); }); }, 60 * s,
       "vmsObjectsConfigChanged", 1, false},
      {"cloud.domain.wentonline",
       [](QueueService& q, int n) { return q.OnDomainWentOnline(n, [](auto&, auto&) { return Ok(); }); }, 1200 * s, "",
       1, false},
      {"cloud.domain.went.offline",
       [](QueueService& q, int n) { return q.OnDomainWentOffline(n, [](auto&) { return Ok(); }); }, 30 * s, "", 1024,
       false},
      {"cloud.domain.need.security.sync",
       [](QueueService& q, int n) { return q.OnDomainSecuritySyncNeeded(n, [](auto&, auto&) { return Ok(); }); },
       300 * s, "", 1024, false},
      {"cloud.user.needfacesync",
       [](QueueService& q, int n) { return q.OnUserFaceSyncNeeded(n, [](auto&, auto&) { return Ok(); }); }, 30 * s, "",
       1024, false},
      {"cloud.user.needlprsync",
       [](QueueService& q, int n) { return q.OnUserLPRSyncNeeded(n, [](auto&, auto&) { return Ok(); }); }, 30 * s, "",
       1024, false},
      {"tarvodata.events", [](QueueService& q, int n) { return q.OnTarvoDataEvents(n, [](auto&) { return Ok(); }); },
       60 * s, "", 1024, true},
  };
}

// Runs each row twice over a fresh recording queue, first with a count of 3 and then with 0, so
// the second call is checked against the entry left by the first.
TEST(QueueServiceOptions, EachSubscriptionHasItsSubjectOptionsAndCount) {
  for (const auto& c : SubCases()) {
    auto rq = std::make_unique<RecordingQueue>();
    // Taken before the move below: the service owns the queue from then on, and this pointer stays
    // usable for as long as svc lives.
    auto* rec = rq.get();
    auto svc = NewServiceOver(std::move(rq), logging::Logger(), nullptr);
    // A core::Error is false when there is no error, so ASSERT_FALSE here means that the
    // subscription succeeded.
    ASSERT_FALSE(c.subscribe(*svc, 3)) << c.subject;
    ASSERT_EQ(rec->subs.size(), 1u) << c.subject;
    const auto& got = rec->subs[0];
    EXPECT_EQ(got.subject, c.subject);
    EXPECT_EQ(got.count, 3) << c.subject;
    EXPECT_EQ(got.plain, c.plain) << c.subject;
    EXPECT_EQ(got.opts.ack_wait, c.ack_wait) << c.subject;
    EXPECT_EQ(got.opts.durable_name, c.durable) << c.subject;
    EXPECT_EQ(got.opts.max_in_flight, c.in_flight) << c.subject;
    // No row has a column for the start position because it is the same for all of them: new
    // messages, with no replay of older ones.
    EXPECT_EQ(got.opts.start, ::queue::StartPosition::kNewOnly) << c.subject;

    // A count of zero: a failure for enveloped subjects, silence for the analytics events.
    core::Error zero = c.subscribe(*svc, 0);
    if (c.plain) {
      EXPECT_FALSE(zero) << c.subject;
    } else {
      ASSERT_TRUE(zero) << c.subject;
      EXPECT_EQ(zero.Message(), "parallelCount must be >= 1");
    }
    // Still the one entry from the count of 3, so the zero count registered nothing, whether it
    // failed or stayed silent.
    EXPECT_EQ(rec->subs.size(), 1u) << c.subject;
  }
}

// Deliveries to one handler: the request id it saw and a summary of the record.
class Inbox {
 public:
  void Add(const ctx::Context* c, std::string what) {
    std::lock_guard lock(mu_);
    const std::string* id = c ? c->Value(logging::kRequestIDKey) : nullptr;
    got_.push_back({id ? *id : "<none>", std::move(what)});
    cv_.notify_all();
  }
  // Returns a copy of all deliveries so far, once there are n of them or the limit has passed. A
  // timeout is not reported, so callers check the size before indexing. Nothing is consumed: a
  // second call sees the same entries.
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t n, core::Duration limit = 10 * core::Second) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::nanoseconds(limit.Nanoseconds()), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// Tests against real servers. googletest builds a new fixture for each test, so the group name and
// both log sinks start fresh every time.
class QueueServiceTest : public ::testing::Test {
 protected:
  // Missing servers fail the test instead of skipping it, and a fatal failure in SetUp keeps the
  // test body from running.
  void SetUp() override {
    if (Env("TC_NATS_URL").empty() || Env("TC_STAN_CLUSTER").empty())
      GTEST_FAIL() << "TC_NATS_URL and TC_STAN_CLUSTER must name the servers of scripts/services";
    group_ = Unique("local-cloud");
  }

  // A service in this test's own queue group, so no other process takes its messages.
  std::shared_ptr<model::QueueService> Make(util::metrics::BackendRegistry* metrics = nullptr) {
    // The two loggers are kept apart on purpose: the queue's own lines go to backend_, the
    // service's decoding failures to common_. The group is the same for each call within a test,
    // whereas the host name is new, so two services can stand for two processes of one group.
    auto q =
        uq::ConnectQueue(MemoryLogger(backend_), group_, Unique("host"), Env("TC_NATS_URL"), Env("TC_STAN_CLUSTER"));
    EXPECT_TRUE(q.ok()) << q.error().Message();
    if (!q.ok()) return nullptr;
    return NewServiceOver(std::move(*q), MemoryLogger(common_), metrics);
  }

  // A connection that bypasses the service, used to see the exact bytes published and to send
  // hand-written ones. On failure it records the error and returns null, so callers assert on the
  // result.
  std::unique_ptr<::queue::Connection> Raw() {
    ::queue::ConnectOptions o;
    o.url = Env("TC_NATS_URL");
    o.cluster_id = Env("TC_STAN_CLUSTER");
    o.client_id = Unique("raw");
    auto c = ::queue::Connect(o);
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::string group_;
  std::shared_ptr<logging::MemorySink> backend_ = std::make_shared<logging::MemorySink>();
  std::shared_ptr<logging::MemorySink> common_ = std::make_shared<logging::MemorySink>();
};

// Publishes one message through each case below and compares what a raw subscriber receives.
// Messages whose record is long are compared by prefix, the others in full.
TEST_F(QueueServiceTest, PublishersWriteTheirSubjectsInTheirForms) {
  auto svc = Make();
  ASSERT_TRUE(svc);
  helper::testsupport::FakeServices services;
  // Two markers are needed: enveloped messages carry this request id, even where the payload is
  // just a list of ids, while messages without an envelope can be recognised only by the mark put
  // into their body.
  const std::string rid = Unique("req");
  auto with_id = ctx::Context::Background().WithValue(logging::kRequestIDKey, rid);
  auto tvc = services.CreateContext(with_id);
  // The start of an enveloped message, such as {"requestId":"req-1a2b3c4d","payload": with the
  // payload and a closing brace to follow. That brace is the last one in the expected texts marked
  // whole.
  const std::string env = R"({"requestId":")" + rid + R"(","payload":)";
  const std::string mark = Unique("mark");

  model::Notification n;
  n.UserDeviceToken = mark;
  model::Email e;
  e.Subject = mark;
  model::SMS sms{mark, std::vector<std::string>{"+100"}};
  model::SiteModifyMessage site;
  site.Command = mark;
  model::ShareDomainsEvent share{1, 2, std::vector<int64_t>{7}, mark};

  // The order of the rows counts where a subject appears twice: tarvodata.vsaas is used first for
  // a raw event and later for the shared domains, and they are matched in that order.
  struct Case {
    std::string subject;
    std::function<core::Error()> publish;
    std::string want_prefix;  // the whole message unless the record is long
    bool whole;
  } cases[] = {
      {"cloud.notification.push", [&] { return svc->PublishNotificationMsg(*tvc, n); },
       env + R"({"NotificationType":"","UserDeviceID":0,)", false},
      {"tarvodata.vsaas", [&] { return svc->PublishTarvoDataEvent(json::RawMessage(R"({"t":")" + mark + "\"}")); },
       R"({"t":")" + mark + "\"}", true},
      {"tarvodata.cloud.audit",
       [&] { return svc->PublishCloudAuditMessage(json::RawMessage(R"({"a":")" + mark + "\"}")); },
       R"({"a":")" + mark + "\"}", true},
      {"classifier-tarvonet", [&] { return svc->PublishClassifierEvent(json::RawMessage(R"({"c":")" + mark + "\"}")); },
       R"({"c":")" + mark + "\"}", true},
      {"cloud.domain.need.security.sync",
       [&] { return svc->PublishDomainNeedSecuritySynchronization(with_id, model::Domain{}); }, env + R"({"domain":{)",
       false},
      {"cloud.user.needfacesync",
       [&] {
         return svc->PublishUserNeedFaceSynchronization(with_id, {5, 6});
       },
       env + R"({"userIds":[5,6]}})", true},
      {"cloud.devices.tunnel.created",
       [&] {
         return svc->PublishTunnelDeviceCreated(*tvc, 9, {"b", "m", "f"});
       },
       env + R"({"domainId":9,"desc":{"brand":"b","model":"m","firmware":"f"}}})", true},
      {"cloud.user.needlprsync", [&] { return svc->PublishUserNeedLPRSynchronization(with_id, {}); },
       env + R"({"userIds":[]}})", true},
      {"cloud.notification.email", [&] { return svc->PublishEmailNotification(with_id, e); },
       env + R"({"ID":0,"Subject":")" + mark + R"(","Body":null,"Recipient":"",)", false},
      {"cloud.notification.sms", [&] { return svc->PublishSMSNotification(with_id, sms); },
       env + R"({"body":")" + mark + R"(","to":["+100"]}})", true},
      {"cloud.site.modify", [&] { return svc->PublishSiteModify(with_id, site); },
       env + R"({"command":")" + mark + R"(","siteID":0,)", false},
      {"tarvodata.vsaas", [&] { return svc->PublishSharedDomains(with_id, share); },
       R"({"userId":1,"sharedUserId":2,"domainIds":[7],"type":")" + mark + R"("})", true},
  };

  auto raw = Raw();
  ASSERT_TRUE(raw);
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> seen;  // ours only, by subject
  std::vector<std::unique_ptr<::queue::Subscription>> subs;
  // A set, since twelve cases share eleven subjects. A second subscription to tarvodata.vsaas
  // would deliver each of its messages twice and upset both the total and the matching by
  // position.
  std::set<std::string> subjects;
  for (const auto& c : cases) subjects.insert(c.subject);
  for (const auto& s : subjects) {
    // The subject is captured by value because the loop variable is gone by the time a message
    // arrives. The rest is captured by reference, and subs is declared after mu, cv and seen so
    // that it is destroyed before them.
    auto sub = raw->Subscribe(s, "", {}, [&, s](const ::queue::Message& m) {
      std::string body(m.Data());
      // The server may carry messages of other tests or runs, and counting them would end the wait
      // below too early.
      if (body.find(mark) == std::string::npos && body.find(rid) == std::string::npos) return;
      std::lock_guard lock(mu);
      seen[s].push_back(body);
      cv.notify_all();
    });
    ASSERT_TRUE(sub.ok());
    subs.push_back(std::move(*sub));
  }
  // Publishing starts once every subscription exists, so no message can go out before its listener
  // is there.
  for (const auto& c : cases) ASSERT_FALSE(c.publish()) << c.subject;

  std::unique_lock lock(mu);
  // Waits until as many messages as cases have arrived, in total over all subjects. The result is
  // ignored: if one is missing, the ASSERT_LT below fails and names the subject.
  cv.wait_for(lock, std::chrono::seconds(10), [&] {
    size_t total = 0;
    for (auto& [_, v] : seen) total += v.size();
    return total >= std::size(cases);
  });
  // The position of the next unread message per subject. For tarvodata.vsaas the raw event takes
  // position 0 and the shared domains take position 1.
  std::map<std::string, size_t> next;
  for (const auto& c : cases) {
    auto& got = seen[c.subject];
    size_t i = next[c.subject]++;
    ASSERT_LT(i, got.size()) << c.subject;
    if (c.whole)
      EXPECT_EQ(got[i], c.want_prefix) << c.subject;
    else
      EXPECT_THAT(got[i], StartsWith(c.want_prefix)) << c.subject;
  }
}

// Sends good, partial and broken messages to four subscriptions, then checks the records and
// request ids the handlers saw, the log lines for the failures and the metrics.
TEST_F(QueueServiceTest, HandlersGetRecordsAndTheRequestId) {
  auto registry = util::metrics::InitBackendMetrics();
  ASSERT_TRUE(registry.ok());
  auto svc = Make(registry->get());
  ASSERT_TRUE(svc);
  Inbox online, offline, faces, events;
  ASSERT_FALSE(svc->OnDomainWentOnline(1, [&](const ctx::Context& c, const model::DomainWentOnline& e) {
    if (e.DomainID < 40404001 || e.DomainID > 40404002) return Ok();  // another test's
    // A summary of the decoded record, such as 40404001/7.1/srv. The dash marks a server name
    // without a value, which the second message sends as null, giving 40404002//- with the missing
    // version left blank.
    online.Add(&c, std::to_string(e.DomainID) + "/" + e.VMSVersionInfo.Version + "/" + e.ServerName.value_or("-"));
    return Ok();
  }));
  ASSERT_FALSE(svc->OnDomainWentOffline(1, [&](const model::DomainWentOffline& e) {
    if (e.DomainID != 40404003) return Ok();
    offline.Add(nullptr, std::to_string(e.DomainID));
    return Ok();
  }));
  ASSERT_FALSE(svc->OnUserFaceSyncNeeded(1, [&](const ctx::Context& c, const std::vector<int64_t>& ids) {
    const std::string* rid = c.Value(logging::kRequestIDKey);
    if (!rid || (*rid != "r-3" && *rid != "r-5")) return Ok();  // another test's: its failure would count below
    std::string s;
    // The comma follows each id, so {1, 2} becomes "1,2," and an empty list becomes an empty text.
    for (auto id : ids) s += std::to_string(id) + ",";
    faces.Add(&c, s);
    return core::errors::New("sync failed");  // logged, never redelivered
  }));
  ASSERT_FALSE(svc->OnTarvoDataEvents(1, [&](const model::EventsVMS& e) {
    if (e.DomainID != 40404008) return Ok();
    // The 99 stands for a list without a value, so that this cannot be mistaken for a list that
    // was decoded and found empty.
    events.Add(nullptr, std::to_string(e.DomainID) + ":" + std::to_string(e.Events ? e.Events->size() : 99));
    return Ok();
  }));

  auto raw = Raw();
  ASSERT_TRUE(raw);
  ASSERT_FALSE(raw->Publish(
      "cloud.domain.wentonline",
      R"({"requestId":"r-1","payload":{"domainId":40404001,"vmsVersionInfo":{"version":"7.1"},"started":"2024-05-01T10:20:30Z","serverName":"srv"}})"));
  ASSERT_FALSE(raw->Publish("cloud.domain.wentonline", R"({"payload":{"domainId":40404002,"serverName":null}})"));
  ASSERT_FALSE(raw->Publish("cloud.domain.went.offline", R"({"requestId":"r-2","payload":{"domainId":40404003}})"));
  // Sent through the service's own publisher while the others are raw, which shows that publisher
  // and handler agree on the message form and that the request id survives the trip.
  ASSERT_FALSE(svc->PublishUserNeedFaceSynchronization(
      ctx::Context::Background().WithValue(logging::kRequestIDKey, std::string("r-3")), {1, 2}));
  // A valid envelope whose userIds is a text instead of a list. It fails to decode, so r-4 never
  // reaches the handler, although the handler's filter would ignore it in any case.
  ASSERT_FALSE(raw->Publish("cloud.user.needfacesync", R"({"requestId":"r-4","payload":{"userIds":"x"}})"));
  ASSERT_FALSE(raw->Publish("cloud.user.needfacesync", R"(not an envelope)"));
  ASSERT_FALSE(raw->Publish("cloud.user.needfacesync", R"({"requestId":"r-5","payload":null})"));
  ASSERT_FALSE(raw->Publish("tarvodata.events", R"({"domain_id":40404008,"events":[{"a":1},{"b":2}]})"));

  auto on = online.WaitFor(2);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0], std::make_pair(std::string("r-1"), std::string("40404001/7.1/srv")));
  EXPECT_EQ(on[1], std::make_pair(std::string(""), std::string("40404002//-"))) << "an absent request id is empty";
  ASSERT_EQ(offline.WaitFor(1).size(), 1u);
  EXPECT_EQ(offline.WaitFor(1)[0].second, "40404003");
  auto fs = faces.WaitFor(2);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0], std::make_pair(std::string("r-3"), std::string("1,2,")));
  EXPECT_EQ(fs[1], std::make_pair(std::string("r-5"), std::string(""))) << "a null payload is an empty list";
  auto ev = events.WaitFor(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, "40404008:2");

  // The undecodable payload: the subject's text on the common log, then the queue's line.
  core::SleepFor(300 * core::Millisecond);
  // The sleep above gives a redelivery time to arrive. This call then waits a millisecond for a
  // third entry and returns the two that are there.
  EXPECT_EQ(faces.WaitFor(3, core::Millisecond).size(), 2u) << "no redelivery of the failed or broken ones";
  std::string common = common_->Text();
  EXPECT_THAT(common, HasSubstr("cannot parse org event"));
  EXPECT_THAT(common, HasSubstr("\"level\":\"error\""));
  // Counts the queue's failure lines for the face subject alone: r-4 with its bad payload, the
  // text that is no envelope, and the handler's error for r-3 and for r-5. A redelivery would push
  // the count above four.
  int handling = 0;
  for (const auto& l : backend_->Lines())
    if (l.find("error handling event") != std::string::npos &&
        l.find("\"channel\":\"cloud.user.needfacesync\"") != std::string::npos)
      handling++;
  EXPECT_EQ(handling, 4) << "bad payload, not an envelope, two handler failures";
  EXPECT_THAT(registry->get()->Registry()->Expose(), HasSubstr("cloud.domain.wentonline"));
}

// Both services join the fixture's one group with two subscribers each. Every event must go to one
// of these four, so 20 events give 20 calls and not 40.
TEST_F(QueueServiceTest, TwoProcessesHandleAnEventOnce) {
  auto a = Make();
  auto b = Make();
  ASSERT_TRUE(a && b);
  // Atomic because the handlers of both services may run at the same time on different threads.
  std::atomic<int> handled{0};
  const std::string mark = Unique("mark");
  auto count = [&](const ctx::Context&, const model::VSSASManagerSiteNodeStatusEvent& e) {
    if (e.Event == mark) handled++;
    return Ok();
  };
  ASSERT_FALSE(a->OnVSSAManagerSiteStatus(2, count));
  ASSERT_FALSE(b->OnVSSAManagerSiteStatus(2, count));
  model::VSSASManagerSiteNodeStatusEvent ev;
  ev.Event = mark;
  for (int i = 0; i < 20; i++)
    ASSERT_FALSE(a->GetQueue().PublishEventExt(ctx::Context::Background(), "vsaasmanager.site.status", ev));
  // Polls for at most 100 times 50 ms, about five seconds, and stops early at 20. The pause after
  // it leaves time for duplicates, which the equality check would otherwise miss.
  for (int i = 0; i < 100 && handled.load() < 20; i++) core::SleepFor(50 * core::Millisecond);
  core::SleepFor(300 * core::Millisecond);
  EXPECT_EQ(handled.load(), 20);
}

}  // namespace
}  // namespace local_tarvocloud::service::queue
