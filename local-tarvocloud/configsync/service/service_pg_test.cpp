// The synchronizer's runs against PostgreSQL, the queue stand-in of scripts/services and a
// loopback tunnel server: what each run stores, and which events leave.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "local-tarvocloud/configsync/service/clients/queue.h"
#include "local-tarvocloud/configsync/service/clients/store.h"
#include "local-tarvocloud/configsync/service/service.h"
#include "local-tarvocloud/util/tvr/tvr.h"
#include "platform/core/mutex.h"
#include "testing/clock/fake_clock.h"
#include "testing/faketvr/faketvr.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"

namespace local_tarvocloud::configsync::service {
namespace {

namespace cm = ::local_tarvocloud::model;
namespace uq = ::local_tarvocloud::util::queue;
using tctest::fakehttp::Reply;

// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same to the check in SetUpDatabase.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Every message of a subject, as its raw body.
class Inbox {
 public:
  void Put(std::string s) {
    {
      // The inner block ends the lock before the notification, so the waiting test does not wake
      // up only to block on the mutex.
      core::MutexLock l(mu_);
      got_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // The next message within five seconds, or "" when none came.
  std::string Next() {
    core::MutexLock l(mu_);
    // The predicate covers a message that arrived before the wait as well as spurious wake-ups. A
    // returned message is taken out, so successive calls walk through the messages in the order
    // they came.
    if (!cv_.wait_for(l, std::chrono::seconds(5), [&]() TC_REQUIRES(mu_) { return !got_.empty(); })) return "";
    std::string s = got_.front();
    got_.pop_front();
    return s;
  }
  // Whether a message arrives within half a second.
  bool Quiet() {
    // Nothing is taken out here. A message left unread by an earlier step also makes this false,
    // so a test must read its expected events first.
    core::MutexLock l(mu_);
    return !cv_.wait_for(l, std::chrono::milliseconds(500), [&]() TC_REQUIRES(mu_) { return !got_.empty(); });
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> got_ TC_GUARDED_BY(mu_);
};

// The real store with one operation that can be made to fail.
class FlakyStore final : public clients::Store {
 public:
  // Every call goes on to the wrapped store, so the tests see real rows; only the camera and group
  // applies can be refused.
  explicit FlakyStore(std::shared_ptr<clients::Store> s) : s_(std::move(s)) {}
  // Plain bools are enough: the tests that set them call the service on the same thread.
  bool fail_cameras = false, fail_groups = false;
  core::Error ApplyCameraChanges(const model::CFSync& s, const std::vector<model::CFCamera>& a,
                                 const std::vector<model::CFCamera>& c,
                                 const std::vector<model::CFCamera>& r) override {
    // Refused before the real store is reached, so a failed apply leaves no rows behind.
    if (fail_cameras) return core::errors::New("camera apply refused");
    return s_->ApplyCameraChanges(s, a, c, r);
  }
  core::Error ApplyGroupChanges(const model::CFSync& s, const std::vector<model::CFGroup>& a,
                                const std::vector<model::CFGroup>& c, const std::vector<model::CFGroup>& r) override {
    if (fail_groups) return core::errors::New("group apply refused");
    return s_->ApplyGroupChanges(s, a, c, r);
  }
  core::Error ApplyUnitChanges(const std::vector<model::CFUnit>& a, const std::vector<model::CFUnit>& c,
                               const std::vector<model::CFUnit>& r) override {
    return s_->ApplyUnitChanges(a, c, r);
  }
  core::Result<int64_t> DeleteArchives(const std::string& n) override { return s_->DeleteArchives(n); }
  core::Result<int64_t> DeleteCameras(const std::string& n) override { return s_->DeleteCameras(n); }
  core::Result<int64_t> DeleteDetectors(const std::string& n) override { return s_->DeleteDetectors(n); }
  core::Result<std::vector<model::CFObjectsAmountDB>> GetArchivesAmount(const std::vector<int64_t>& i) override {
    return s_->GetArchivesAmount(i);
  }
  core::Result<std::string> GetCameraUIDByDeviceID(const std::string& d) override {
    return s_->GetCameraUIDByDeviceID(d);
  }
  core::Result<std::vector<model::CFObjectsAmountDB>> GetCamerasAmount(const std::vector<int64_t>& i) override {
    return s_->GetCamerasAmount(i);
  }
  core::Result<std::vector<model::CFCamera>> GetCamerasByParams(const std::string& d) override {
    return s_->GetCamerasByParams(d);
  }
  core::Result<std::vector<model::CFDetectorTypesAmountDB>> GetDetectorTypesAmount(
      const std::vector<int64_t>& i) override {
    return s_->GetDetectorTypesAmount(i);
  }
  core::Result<std::vector<model::CFObjectsAmountDB>> GetDetectorsAmount(const std::vector<int64_t>& i) override {
    return s_->GetDetectorsAmount(i);
  }
  core::Result<model::CFGroupTree> GetGroupsTree(int64_t d) override { return s_->GetGroupsTree(d); }
  core::Result<std::vector<model::CFArchive>> ListArchives(int64_t d) override { return s_->ListArchives(d); }
  core::Result<std::vector<model::CFCamera>> ListCameras(int64_t d) override { return s_->ListCameras(d); }
  core::Result<std::vector<model::CFDetector>> ListDetectors(int64_t d) override { return s_->ListDetectors(d); }
  core::Result<std::vector<model::CFGroup>> ListGroups(int64_t d) override { return s_->ListGroups(d); }
  core::Result<std::vector<model::CFUnit>> ListUnits(int64_t d) override { return s_->ListUnits(d); }
  core::Result<bool> UserHasRoleInDomain(int64_t u, int64_t d) override { return s_->UserHasRoleInDomain(u, d); }

 private:
  std::shared_ptr<clients::Store> s_;
};

// The real queue adapter whose publishing can be made to fail.
class FlakyQueue final : public clients::QueueService {
 public:
  // Subscriptions are passed on regardless of the flag; only the two publishing calls look at it.
  explicit FlakyQueue(std::shared_ptr<clients::QueueService> q) : q_(std::move(q)) {}
  bool fail_publish = false;
  core::Error OnDeleteNodeEvent(NodeHandler h) override { return q_->OnDeleteNodeEvent(std::move(h)); }
  core::Error OnDomainWentOnline(DomainHandler h) override { return q_->OnDomainWentOnline(std::move(h)); }
  core::Error PublishDomainCameraConfigChanged(const ctx::Context& c, int64_t id) override {
    // Fails before the real publish, so the watcher gets no event for it.
    if (fail_publish) return core::errors::New("publish refused");
    return q_->PublishDomainCameraConfigChanged(c, id);
  }
  core::Error PublishDomainGroupConfigChanged(const ctx::Context& c, int64_t id) override {
    if (fail_publish) return core::errors::New("publish refused");
    return q_->PublishDomainGroupConfigChanged(c, id);
  }

 private:
  std::shared_ptr<clients::QueueService> q_;
};

// `extra` must start with a comma, as it follows the fixed fields. A name it repeats, such as
// "model", then stands twice in the object, and the tests count on the later one taking effect.
// The access point doubles as the uid.
std::string CameraJSON(const std::string& ap, const std::string& extra = "") {
  return R"({"accessPoint":")" + ap + R"(","displayId":"1","model":"M","vendor":"V","vmsUid":")" + ap +
         R"(","nodeName":"N1")" + extra + "}";
}

class Sync : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    // Checked before anything connects, so a missing setting is reported by its name and not as a
    // failed connection.
    TC_REQUIRE(!Env("TC_NATS_URL").empty() && !Env("TC_STAN_CLUSTER").empty(),
               "TC_NATS_URL and TC_STAN_CLUSTER must name the servers of scripts/services");
    auto store = clients::NewStore(DB().URL(), logging::Logger(), 1);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = std::make_shared<FlakyStore>(*store);
    // A fresh id per test goes into the names of the queue clients, which keeps runs on the same
    // server from using one name.
    host_ = core::NewUUID();
    auto q =
        uq::ConnectQueue(logging::Logger(), "configSync" + host_, host_, Env("TC_NATS_URL"), Env("TC_STAN_CLUSTER"));
    ASSERT_TRUE(q.ok()) << q.error().Message();
    // The unique pointer becomes a shared one because both the fixture and the adapter inside the
    // service's queue hold it.
    std::shared_ptr<uq::Queue> shared = std::move(*q);
    queue_ = shared;
    flaky_queue_ = std::make_shared<FlakyQueue>(std::make_shared<clients::StanQueue>(logging::Logger(), shared));
    // A second connection under another name listens like any outside subscriber, so an event seen
    // here has really left through the queue server.
    auto w = uq::ConnectQueue(logging::Logger(), "configSyncWatcher" + host_, host_, Env("TC_NATS_URL"),
                              Env("TC_STAN_CLUSTER"));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    watcher_ = std::move(*w);
    // core::Error is true when it holds a failure, so ASSERT_FALSE around a call here and below
    // means that it succeeded.
    ASSERT_FALSE(watcher_->ListenForPlainEvent(clients::kCamerasConfigChangedSubject, 1, [this](std::string_view p) {
      cameras_.Put(std::string(p));
      return core::Error();
    }));
    ASSERT_FALSE(watcher_->ListenForPlainEvent(clients::kGroupsConfigChangedSubject, 1, [this](std::string_view p) {
      groups_.Put(std::string(p));
      return core::Error();
    }));
    cm::ConnectionInfo conn;
    conn.DomainInfoMsg = cm::DomainInfoMsg{};
    // Both listing capabilities are announced, because these tests run camera passes and group
    // passes.
    conn.DomainInfoMsg->Capabilities =
        cm::AgentCapabilities{std::vector<std::string>{"agent.cap.list.cameras", "agent.cap.list.groups"}};
    tvr_.Connect(kDomain, conn);
    // The backend is null as no test here checks a token. The store and the queue are the flaky
    // wrappers, and time comes from the fake clock.
    svc_ = std::make_unique<Service>(config::Config{}, logging::Logger(), flaky_queue_, nullptr,
                                     NewTVRClient(tvr_.Addr(), logging::Logger()), store_, clock_);
  }

  // Replaces the installation's answer; the mirror does not change until the next pass fetches it.
  void Cameras(const std::vector<std::string>& cams) {
    std::string body = R"({"nodeName":"N1","cameras":[)";
    for (size_t i = 0; i < cams.size(); i++) body += (i ? "," : "") + cams[i];
    tvr_.Answer("/api/v1/cc/domain/cameras", Reply{.body = body + "]}"});
  }
  void Groups(const std::string& list) {
    // `list` is the whole JSON array with its brackets, so "[]" stands for an installation without
    // groups.
    tvr_.Answer("/api/v1/cc/domain/groups", Reply{.body = R"({"nodeName":"N1","groups":)" + list + "}"});
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1, so a query that fails cannot pass for a count of 0.
    int64_t n = -1;
    EXPECT_FALSE(Pool().QueryRow(sql).Scan(n)) << sql;
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string s;
    EXPECT_FALSE(Pool().QueryRow(sql).Scan(s)) << sql;
    return s;
  }
  size_t AgentCalls(const std::string& path) {
    // The comparison adds 1 or 0. Only calls still recorded by the tunnel server are counted, so a
    // test clears it before the part it wants to measure.
    size_t n = 0;
    for (const auto& c : tvr_.Calls()) n += c.path == path;
    return n;
  }

  std::string Event(const std::string& rid) const {
    // The body an event must have, byte for byte. `rid` is empty when a test calls the service
    // directly, since an empty context brings no request id.
    return R"({"requestId":")" + rid + R"(","payload":{"domainId":)" + std::to_string(kDomain) + "}}";
  }

  // Apart from other runs on the shared queue.
  const int64_t kDomain = 1000000 + static_cast<int64_t>(core::Now().UnixNano() % 1000000);
  tctest::clock::FakeClock clock_;
  tctest::faketvr::Server tvr_;
  std::string host_;
  std::shared_ptr<FlakyStore> store_;
  std::shared_ptr<uq::Queue> queue_;
  std::shared_ptr<FlakyQueue> flaky_queue_;
  std::unique_ptr<uq::NATSQueue> watcher_;
  Inbox cameras_, groups_;
  std::unique_ptr<Service> svc_;
};

// The steps build on one another: each starts from the rows the step before it left, so their
// order and number matter.
TEST_F(Sync, CameraRunsOnOneTable) {
  const std::string ev = Event("");
  // `live` counts the rows without a history time, `all` includes the retired ones, and `syncs`
  // counts recorded passes. A pass that finds no difference adds no record but still publishes.
  struct Step {
    const char* name;
    std::vector<std::string> remote;
    int64_t live, all, syncs;
  };
  // Totals traced: two new cameras give 2/2/1, and the next two lists count as no change. A key
  // that differs in case is a third camera, 3/3/2. Of the bad entries, the one with an empty key
  // and the second "C" are dropped, 4/4/3. When "B" disappears its row is retired, 3/4/4; its
  // return makes a new row, 4/5/5; the empty list retires all four, 0/5/6.
  const std::vector<Step> steps = {
      {"empty mirror", {CameraJSON("hosts/N1/A/0", R"(,"groupIds":["g1","g2"])"), CameraJSON("hosts/N1/B/0")}, 2, 2, 1},
      {"unchanged", {CameraJSON("hosts/N1/A/0", R"(,"groupIds":["g1","g2"])"), CameraJSON("hosts/N1/B/0")}, 2, 2, 1},
      {"reordered groups, uid and node changed only",
       {CameraJSON("hosts/N1/A/0", R"(,"groupIds":["g2","g1"],"vmsUid":"other","nodeName":"N9")"),
        CameraJSON("hosts/N1/B/0")},
       2,
       2,
       1},
      {"case differs",
       {CameraJSON("hosts/N1/A/0", R"(,"groupIds":["g1","g2"])"), CameraJSON("hosts/N1/B/0"),
        CameraJSON("hosts/n1/b/0")},
       3,
       3,
       2},
      {"bad entries dropped, the rest stored",
       {CameraJSON("hosts/N1/A/0", R"(,"groupIds":["g1","g2"])"), CameraJSON("hosts/N1/B/0"),
        CameraJSON("hosts/n1/b/0"), CameraJSON(""), CameraJSON("hosts/N1/C/0", R"(,"model":"")"),
        CameraJSON("hosts/N1/C/0", R"(,"model":"second")")},
       4,
       4,
       3},
      {"B disappears",
       {CameraJSON("hosts/N1/A/0", R"(,"groupIds":["g1","g2"])"), CameraJSON("hosts/n1/b/0"),
        CameraJSON("hosts/N1/C/0", R"(,"model":"")")},
       3,
       4,
       4},
      {"B returns",
       {CameraJSON("hosts/N1/A/0", R"(,"groupIds":["g1","g2"])"), CameraJSON("hosts/N1/B/0"),
        CameraJSON("hosts/n1/b/0"), CameraJSON("hosts/N1/C/0", R"(,"model":"")")},
       4,
       5,
       5},
      {"all gone", {}, 0, 5, 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Cameras(s.remote);
    ASSERT_FALSE(svc_->SyncConfigForDomain(ctx::Context(), kDomain));
    EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE history_time IS NULL"), s.live);
    EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras"), s.all);
    EXPECT_EQ(Count("SELECT count(*) FROM cf_syncs"), s.syncs);
    // Taking the event out in each step also keeps it from satisfying the next one.
    EXPECT_EQ(cameras_.Next(), ev);
    // The fake clock moves only here, so the rows and records of different steps get different
    // times.
    clock_.Advance(core::Second);
  }
  // The first run's values stay: the uid and node are the row's own, and "A" kept its
  // groups as the same set.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE vms_uid = 'hosts/N1/A/0' AND node_name = 'N1'"), 1);
  // Of the two entries for "C" the first, with the empty model, is the one stored.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE access_point = 'hosts/N1/C/0' AND model = ''"), 1);
  // "B" went, came back as a row of its own, and went again with the rest.
  EXPECT_EQ(Count("SELECT count(DISTINCT id) FROM cf_cameras WHERE access_point = 'hosts/N1/B/0' AND history_time IS "
                  "NOT NULL"),
            2);
  // The lists carry no domain id, so this shows that the service put it on every new row.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE domain_id <> " + std::to_string(kDomain)), 0);
}

TEST_F(Sync, FailedApplySendsNoEventAndFailedPublishKeepsRows) {
  Cameras({CameraJSON("hosts/N1/A/0")});
  store_->fail_cameras = true;
  // The store's error comes back as it is, without added text.
  EXPECT_EQ(svc_->SyncConfigForDomain(ctx::Context(), kDomain).Message(), "camera apply refused");
  EXPECT_TRUE(cameras_.Quiet());
  store_->fail_cameras = false;
  flaky_queue_->fail_publish = true;
  // The second run does reach the store, and only its event fails.
  EXPECT_EQ(svc_->SyncConfigForDomain(ctx::Context(), kDomain).Message(), "publish refused");
  // One row: the refused run wrote nothing, and the failed publish did not take back what had been
  // applied.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras"), 1);
  // The tunnel failing: nothing read, nothing written.
  flaky_queue_->fail_publish = false;
  tvr_.Answer("/api/v1/cc/domain/cameras", Reply{.status = 500, .body = "{}"});
  EXPECT_TRUE(svc_->SyncConfigForDomain(ctx::Context(), kDomain));
  // The one record belongs to the run whose publish failed; the refused apply and the failed fetch
  // left none.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_syncs"), 1);
}

TEST_F(Sync, GroupEventFollowsEveryApply) {
  const std::string ev = Event("");
  Groups(R"([{"groupId":"root","name":"R"},{"groupId":"g1","name":"G","parent":"root","groups":["a","b"]}])");
  ASSERT_FALSE(svc_->SyncGroupsForDomain(ctx::Context(), kDomain));
  EXPECT_EQ(groups_.Next(), ev);
  EXPECT_EQ(Count("SELECT count(*) FROM cf_groups"), 2);
  // Only the children's order changed: nothing to write.
  Groups(R"([{"groupId":"root","name":"R"},{"groupId":"g1","name":"G","parent":"root","groups":["b","a"]}])");
  // An unchanged pass succeeds and publishes again, although the count of records below stays at
  // 1.
  ASSERT_FALSE(svc_->SyncGroupsForDomain(ctx::Context(), kDomain));
  EXPECT_EQ(groups_.Next(), ev);
  EXPECT_EQ(Count("SELECT count(*) FROM cf_syncs"), 1);
  store_->fail_groups = true;
  // An empty list asks for the removal of both groups. As the apply is refused they are still
  // there, but the event goes out all the same.
  Groups("[]");
  EXPECT_EQ(svc_->SyncGroupsForDomain(ctx::Context(), kDomain).Message(), "group apply refused");
  EXPECT_EQ(groups_.Next(), ev);
  EXPECT_EQ(Count("SELECT count(*) FROM cf_groups"), 2);
  // A failed publish leaves the result alone.
  store_->fail_groups = false;
  flaky_queue_->fail_publish = true;
  // The tunnel still answers with the empty list, so this pass does remove the groups, and its
  // result is success in spite of the failed publish.
  EXPECT_FALSE(svc_->SyncGroupsForDomain(ctx::Context(), kDomain));
  // Counts every row without a filter: a removed group leaves none behind, unlike a camera, which
  // stays with a history time.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_groups"), 0);
}

TEST_F(Sync, WentOnlineRefreshesGroupsOnlyAfterCameras) {
  // Subscribed before the message goes out, and from here on the service runs on the queue's
  // thread and not on the test's.
  ASSERT_FALSE(svc_->SubscribeDomainWentOnline());
  Cameras({CameraJSON("hosts/N1/A/0")});
  Groups(R"([{"groupId":"root","name":"R"}])");
  // A third connection plays the cloud, so the message reaches the service through the server as a
  // real one would.
  auto publisher = uq::ConnectQueue(logging::Logger(), "cloud", host_, Env("TC_NATS_URL"), Env("TC_STAN_CLUSTER"));
  ASSERT_TRUE(publisher.ok());
  ASSERT_FALSE((*publisher)
                   ->PublishBytes(clients::kDomainWentOnlineSubject, R"({"requestId":"rq-1","payload":{"domainId":)" +
                                                                         std::to_string(kDomain) +
                                                                         R"(,"serverName":"N1"}})"));
  // The request id of the incoming message travels through the handler's context into both events.
  EXPECT_EQ(cameras_.Next(), Event("rq-1"));
  EXPECT_EQ(groups_.Next(), Event("rq-1"));
  // Can be read at once: the group event is published after the apply, so the row was written
  // before the event came.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_groups"), 1);

  // Cameras that cannot be fetched: the groups are not asked for.
  tvr_.Clear();
  tvr_.Answer("/api/v1/cc/domain/cameras", Reply{.status = 500, .body = "{}"});
  ASSERT_FALSE((*publisher)
                   ->PublishBytes(clients::kDomainWentOnlineSubject,
                                  R"({"requestId":"rq-2","payload":{"domainId":)" + std::to_string(kDomain) + "}}"));
  // The half-second wait also gives the handler time to run before the calls are counted.
  EXPECT_TRUE(groups_.Quiet());
  // No event alone would not be enough, as a group pass whose fetch failed is silent too; the
  // count shows that the groups were never requested.
  EXPECT_EQ(AgentCalls("/api/v1/cc/domain/groups"), 0u);
}

TEST_F(Sync, UnitsPushedAsDifferences) {
  // Units are passed as shared pointers to their concrete type, so detectors and archives can
  // stand in one list.
  auto det = [](std::string uid, std::string kind) {
    auto d = std::make_shared<cm::RemoteDetector>();
    d->Data = {std::move(uid), "AVDetector"};
    d->DetectorType = std::move(kind);
    return d;
  };
  auto arc = [](std::string uid, int64_t size) {
    auto a = std::make_shared<cm::RemoteArchive>();
    a->Data = {std::move(uid), "MultimediaStorage"};
    a->Size = size;
    return a;
  };
  // "d1" comes twice in one push. The first entry counts: one row is stored, and its type is still
  // "motion" at the end of the test.
  cm::RemoteUnitDiff first{.NodeName = "N1", .Added = {det("d1", "motion"), arc("a1", 10), det("d1", "twice")}};
  ASSERT_FALSE(svc_->SaveUnitsForDomain(ctx::Context(), kDomain, first));
  EXPECT_EQ(Count("SELECT count(*) FROM cf_detectors WHERE history_time IS NULL"), 1);
  // Added again by another server: the stored row is updated and keeps its node; a change of
  // an unknown uid is ignored.
  cm::RemoteUnitDiff second{.NodeName = "N2", .Added = {arc("a1", 20)}, .Changed = {det("nope", "x")}};
  ASSERT_FALSE(svc_->SaveUnitsForDomain(ctx::Context(), kDomain, second));
  // The size is the new 20, while the node is still N1, from the push that first stored the
  // archive.
  EXPECT_EQ(Text("SELECT node_name || ':' || size FROM cf_archives WHERE history_time IS NULL"), "N1:20");
  EXPECT_EQ(Count("SELECT count(*) FROM cf_detectors"), 1);
  // Overlapping pushes of one new uid: both succeed, one live row.
  std::vector<std::thread> pushes;
  // Four threads may add to it at once. The threads only count failures and leave the assertions
  // to the test's own thread.
  std::atomic<int> failed{0};
  // Each push may read the stored units before another has written "d-new", so several of them can
  // try to add it.
  for (int i = 0; i < 4; i++)
    pushes.emplace_back([&] {
      cm::RemoteUnitDiff d{.NodeName = "N1", .Added = {det("d-new", "face")}};
      if (svc_->SaveUnitsForDomain(ctx::Context(), kDomain, d)) failed++;
    });
  for (auto& t : pushes) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Without a history filter, so a duplicate that had been stored and then retired would show up
  // as well.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_detectors WHERE vms_uid = 'd-new'"), 1);
  // The removal is found by its uid: the empty type of the pushed unit does not reach the row,
  // which keeps "motion" and gets a history time.
  cm::RemoteUnitDiff gone{.NodeName = "N1", .Removed = {det("d1", "")}};
  ASSERT_FALSE(svc_->SaveUnitsForDomain(ctx::Context(), kDomain, gone));
  EXPECT_EQ(Text("SELECT detector_type FROM cf_detectors WHERE vms_uid = 'd1' AND history_time IS NOT NULL"), "motion");
}

// A text the database cannot hold (a NUL byte) drops its own entry, in each table; the
// rest of the run is stored, and a stored row named so stays as it was.
TEST_F(Sync, AnEntryWithANulByteDropsAloneInEachTable) {
  Cameras({CameraJSON("hosts/N1/A/0"), CameraJSON("hosts/N1/B/0")});
  ASSERT_FALSE(svc_->SyncConfigForDomain(ctx::Context(), kDomain));
  Cameras({CameraJSON("hosts/N1/A/0"), CameraJSON("hosts/N1/B/0", R"(,"comment":"bad\u0000text")"),
           CameraJSON("hosts/N1/C/0", R"(,"displayName":"\u0000")")});
  ASSERT_FALSE(svc_->SyncConfigForDomain(ctx::Context(), kDomain));
  // Cameras "A" and "B". Had the dropped entry been treated as absent, "B" would have been retired
  // and the count would be 1.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE history_time IS NULL"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE access_point = 'hosts/N1/C/0'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE access_point = 'hosts/N1/B/0' AND history_time IS NULL "
                  "AND coalesce(comment, '') = ''"),
            1)
      << "the stored row of the dropped entry is neither removed nor changed";

  Groups(R"([{"groupId":"g","name":"G"},{"groupId":"h","name":"bad\u0000"},{"groupId":"i","groups":["\u0000"]}])");
  ASSERT_FALSE(svc_->SyncGroupsForDomain(ctx::Context(), kDomain));
  // The byte is in the name of "h" and in a child id of "i"; either place costs the whole entry,
  // and "g" remains.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_groups"), 1);
  EXPECT_EQ(Text("SELECT group_id FROM cf_groups"), "g");

  auto det = [](std::string uid, std::string kind) {
    auto d = std::make_shared<cm::RemoteDetector>();
    d->Data = {std::move(uid), "AVDetector"};
    d->DetectorType = std::move(kind);
    return d;
  };
  auto arc = std::make_shared<cm::RemoteArchive>();
  arc->Data = {"a1", "MultimediaStorage"};
  // The length is given because a string built from the bare literal would end at the NUL: "disk",
  // the byte and "one" make 8.
  arc->DisplayID = std::string("disk\0one", 8);
  // The byte sits in a detector's type, an archive's display id and a detector's uid, so "d2" is
  // the one unit that can be stored.
  cm::RemoteUnitDiff units{
      .NodeName = "N1",
      .Added = {det("d1", std::string("mo\0tion", 7)), det("d2", "face"), arc, det(std::string("d\0", 2), "face")}};
  ASSERT_FALSE(svc_->SaveUnitsForDomain(ctx::Context(), kDomain, units));
  EXPECT_EQ(Count("SELECT count(*) FROM cf_detectors"), 1);
  EXPECT_EQ(Text("SELECT vms_uid FROM cf_detectors"), "d2");
  EXPECT_EQ(Count("SELECT count(*) FROM cf_archives"), 0);
}

TEST_F(Sync, DeleteByNodeStaysInTheManagedDomainOfThatNode) {
  // Three domains whose servers are all named N1; only domain 17 is the managed domain of
  // node N1 itself.
  auto made = Pool().Exec(
      "INSERT INTO domain (id, name, type, create_time, mm_size, node_name) VALUES "
      "(17, 'm', 'vms/managed', now(), 0, 'N1'), (18, 'o', 'vms/on-site', now(), 0, 'N1'), "
      "(19, 'n', 'vms/managed', now(), 0, 'N7')");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  for (int64_t d : {17, 18, 19}) {
    // Written straight through the store, as these domains have no connected server. The same
    // access point in all three shows that a key counts within its domain.
    ASSERT_FALSE(store_->ApplyCameraChanges(
        model::CFSync{.ID = core::NewUUID(), .DomainID = d, .Started = core::Now(), .Finished = core::Now()},
        {model::CFCamera{.ID = core::NewUUID(),
                         .NodeName = "N1",
                         .DomainID = d,
                         .AccessPoint = "hosts/N1/A/0",
                         .DisplayID = "1",
                         .Model = "m",
                         .Vendor = "v"}},
        {}, {}));
  }
  // A node that no domain names is not an error: the call succeeds and all three cameras stay.
  ASSERT_FALSE(svc_->DeleteObjects("N2"));
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE history_time IS NULL"), 3);
  ASSERT_FALSE(svc_->DeleteObjects("N1"));
  // Only the camera of domain 17 goes: domain 18 has the node's name but is not a managed one, and
  // domain 19 belongs to N7.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE history_time IS NULL"), 2);
  // Retired with a history time, not deleted.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE history_time IS NOT NULL AND domain_id = 17"), 1);
  // Node N7's own domain holds no camera of a server N7: nothing of it goes.
  ASSERT_FALSE(svc_->DeleteObjects("N7"));
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE history_time IS NULL AND domain_id = 19"), 1);
}

TEST_F(Sync, AmountsAndFirstLevelGroups) {
  auto det = [](std::string uid, std::string kind) {
    auto d = std::make_shared<cm::RemoteDetector>();
    d->Data = {std::move(uid), "AppDataDetector"};
    d->DetectorType = std::move(kind);
    return d;
  };
  auto arc = [](std::string uid, int64_t size) {
    auto a = std::make_shared<cm::RemoteArchive>();
    a->Data = {std::move(uid), "MultimediaStorage"};
    a->Size = size;
    return a;
  };
  // N1 gets two "face" detectors and an archive of size 3; N2 gets one "lpr" detector and archives
  // of sizes 4 and 5.
  ASSERT_FALSE(svc_->SaveUnitsForDomain(
      ctx::Context(), kDomain, {.NodeName = "N1", .Added = {det("a", "face"), det("b", "face"), arc("s1", 3)}}));
  ASSERT_FALSE(svc_->SaveUnitsForDomain(ctx::Context(), kDomain,
                                        {.NodeName = "N2", .Added = {det("c", "lpr"), arc("s2", 4), arc("s3", 5)}}));
  // "A" names an unknown group before a known one, and "B" names none: the two cases the
  // first-level lookup has to settle.
  Cameras({CameraJSON("hosts/N1/A/0", R"(,"groupIds":["nowhere","leaf"])"), CameraJSON("hosts/N1/B/0")});
  ASSERT_FALSE(svc_->SyncConfigForDomain(ctx::Context(), kDomain));
  // Children listed before their parents; "top2" holds "leaf" two levels down.
  Groups(R"([{"groupId":"leaf","name":"L","parent":"mid"},{"groupId":"mid","name":"M","parent":"top2"},)"
         R"({"groupId":"top1","name":"T1","parent":"root"},{"groupId":"top2","name":"T2","parent":"root"},)"
         R"({"groupId":"root","name":"R"}])");
  ASSERT_FALSE(svc_->SyncGroupsForDomain(ctx::Context(), kDomain));

  // Asks for one kind twice, for an unknown one, and for a domain without rows; none of these may
  // add to the result or fail it.
  auto m = svc_->GetObjectsAmount(ctx::Context(), {kDomain, kDomain + 1}, {"detectors", "cameras", "cameras", "bogus"});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->size(), 1u);
  const auto& nodes = m->at(kDomain);
  // N2 has no camera, but its detectors are enough to give it an entry.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes.at("N1").Cameras, 2);
  EXPECT_EQ(nodes.at("N1").Archives, 0);  // not asked for
  // Asserted before it is dereferenced below, since Detectors is set only for a node that has
  // detector rows.
  ASSERT_TRUE(nodes.at("N1").Detectors);
  ASSERT_TRUE(nodes.at("N2").Detectors);
  EXPECT_EQ(nodes.at("N1").Detectors->Total, 2);
  EXPECT_EQ(nodes.at("N2").Detectors->Total, 1);
  // The breakdown by kind is the domain's, on every node.
  for (const char* n : {"N1", "N2"}) {
    std::map<std::string, int64_t> kinds;
    for (const auto& t : nodes.at(n).Detectors->Types) kinds[t.DetectorType] = t.Amount;
    // The types add up to 3 on both nodes, although the nodes' own totals are 2 and 1.
    EXPECT_EQ(kinds, (std::map<std::string, int64_t>{{"face", 2}, {"lpr", 1}})) << n;
  }
  auto sizes = svc_->GetObjectsAmount(ctx::Context(), {kDomain}, {"archives"});
  ASSERT_TRUE(sizes.ok());
  // N2's archives have sizes 4 and 5, hence 9.
  EXPECT_EQ(sizes->at(kDomain).at("N2").Archives, 9);  // summed size, not a count
  // Left unset and not zero, so a kind that was not asked for can be told from a node without
  // detectors.
  EXPECT_FALSE(sizes->at(kDomain).at("N2").Detectors);

  auto first = svc_->GetCamerasGroupFirstLevel(kDomain);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::map<std::string, std::string> top;
  // Keyed by access point, so the order in which the cameras are returned does not matter.
  for (const auto& c : *first) top[c.AccessPoint] = c.GroupID + "/" + c.GroupName;
  // For "A" the unknown group is passed over, and "leaf" leads through "mid" to "top2", the group
  // just below the root. "B" has no groups and falls to the root itself.
  EXPECT_EQ(top, (std::map<std::string, std::string>{{"hosts/N1/A/0", "top2/T2"}, {"hosts/N1/B/0", "root/R"}}));

  auto objs = svc_->GetObjects(ctx::Context(), kDomain, {"archives"});
  ASSERT_TRUE(objs.ok()) << objs.error().Message();
  // The archives of both nodes, as GetObjects goes by domain. The other two lists stay empty
  // although the domain has cameras and detectors.
  EXPECT_EQ(objs->archives.size(), 3u);
  EXPECT_TRUE(objs->cameras.empty());
  EXPECT_TRUE(objs->detectors.empty());
}

}  // namespace
}  // namespace local_tarvocloud::configsync::service
