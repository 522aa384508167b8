#include "local-tarvocloud/service/init/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/init/init.h"
#include "local-tarvocloud/util/config/config.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::init {
namespace {

using ::testing::ElementsAre;

// Keeps every handler with its parallel count; the subscription named in fail_at fails.
class Subscriptions : public model::testsupport::QueueServiceStub {
 public:
  std::vector<std::string> made;
  std::map<std::string, int> parallel;
  std::string fail_at;
  Handler<model::DomainWentOnline> online;
  PlainHandler<model::DomainWentOffline> offline;
  PlainHandler<model::EventsVMS> vms;

  core::Error Make(const std::string& name, int n) {
    if (name == fail_at) return core::errors::New("parallelCount must be >= 1");
    made.push_back(name);
    parallel[name] = n;
    return nullptr;
  }
  core::Error OnTarvoDataEvents(int n, PlainHandler<model::EventsVMS> h) override {
    vms = std::move(h);
    return Make("tarvodata.events", n);
  }
  core::Error OnDomainSecuritySyncNeeded(int n, Handler<model::DomainNeedSecuritySync>) override {
    return Make("security", n);
  }
  core::Error OnDomainWentOffline(int n, PlainHandler<model::DomainWentOffline> h) override {
    offline = std::move(h);
    return Make("offline", n);
  }
  core::Error OnDomainWentOnline(int n, Handler<model::DomainWentOnline> h) override {
    online = std::move(h);
    return Make("online", n);
  }
  core::Error OnUserFaceSyncNeeded(int n, Handler<std::vector<int64_t>>) override { return Make("faces", n); }
  core::Error OnUserLPRSyncNeeded(int n, Handler<std::vector<int64_t>>) override { return Make("lpr", n); }
  core::Error OnVMSObjectsConfigChanged(int n, Handler<model::CamerasConfigChangedEvent>) override {
    return Make("cameras", n);
  }
  core::Error OnVSSAManagerSiteStatus(int n, Handler<model::VSSASManagerSiteNodeStatusEvent>) override {
    return Make("site", n);
  }
};

class Domains : public model::testsupport::DomainServiceStub {
 public:
  std::vector<int64_t> versions;
  core::Result<std::optional<model::Domain>> GetDomainAnyByID(model::DBContext& c, int64_t id) override {
    (void)c.GetTx();
    if (id >= 100) return std::optional<model::Domain>();
    model::Domain d;
    d.ID = id;
    return std::optional<model::Domain>(d);
  }
  core::Error UpdateDomainVersion(const model::DomainWentOnline& m) override {
    versions.push_back(m.DomainID);
    return core::errors::New("version not stored");
  }
};

class Sync : public model::testsupport::SynchronizationServiceStub {
 public:
  core::Error DomainWentOnline(int64_t id) override {
    return id >= 100 ? core::errors::New("domain not found") : nullptr;
  }
};

class Pushes : public model::testsupport::NotificationServiceStub {
 public:
  std::vector<std::string> sent;
  core::Error HandlerSentStatusDomainEvent(model::TVCContext&, const model::Domain& d, const std::string& text,
                                           core::Time t) override {
    sent.push_back(std::to_string(d.ID) + " " + text + " " + t.FormatRFC3339().substr(11, 8));
    return nullptr;
  }
};

// Called on the tracker's thread, read on the test's.
class Users : public model::testsupport::UserServiceStub {
 public:
  std::vector<std::string> Calls() {
    core::MutexLock l(mu_);
    return calls_;
  }
  core::Error SetIfNeededPasswordsNeedChange(model::DBContext&) override {
    Add("passwords");
    return core::errors::New("no database");
  }
  core::Error BlockInactiveUsersIfNeeded(model::DBContext&) override {
    Add("inactive");
    return nullptr;
  }

 private:
  void Add(std::string c) {
    core::MutexLock l(mu_);
    calls_.push_back(std::move(c));
  }
  core::Mutex mu_;
  std::vector<std::string> calls_ TC_GUARDED_BY(mu_);
};

// A database only for the handlers' transactions.
class Events : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = DB().NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    s_.slots.QueueService = queue_;
    s_.slots.DomainService = domains_;
    s_.slots.SynchronizationService = sync_;
    s_.slots.NotificationService = pushes_;
    s_.slots.UserService = users_;
  }
  model::DomainWentOnline Online(int64_t id, std::optional<std::string> server = std::nullopt) {
    model::DomainWentOnline e;
    e.DomainID = id;
    e.ServerName = std::move(server);
    e.Started = core::Time::Date(2026, 1, 1, 10, 20, 30);
    return e;
  }
  helper::testsupport::FakeServices s_;
  std::shared_ptr<Subscriptions> queue_ = std::make_shared<Subscriptions>();
  std::shared_ptr<Domains> domains_ = std::make_shared<Domains>();
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::shared_ptr<Pushes> pushes_ = std::make_shared<Pushes>();
  std::shared_ptr<Users> users_ = std::make_shared<Users>();
  tctest::clock::FakeClock clock_;
  StartupError failed_;
};

TEST_F(Events, SubscribesInOrderWithTheirCountsAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(SubscribeToEvents(s_, s_.Config(), clock_, &failed_));
  EXPECT_THAT(queue_->made, ElementsAre("site", "cameras", "online", "offline", "security", "faces", "lpr"))
      << "no analytics events while their switch is off";
  EXPECT_EQ(queue_->parallel["site"], 3);
  EXPECT_EQ(queue_->parallel["cameras"], 1);
  EXPECT_EQ(queue_->parallel["lpr"], 10);

  struct Case {
    std::string fail_at, label;
    size_t made;
  };
  for (const Case& c : std::vector<Case>{{"site", "OnVSSAManagerSiteStatus handler", 0},
                                         {"online", "OnDomainWentOnline handler", 2},
                                         {"lpr", "OnUserLPRSyncNeeded handler", 6},
                                         {"tarvodata.events", "", 7}}) {
    queue_->made.clear();
    queue_->fail_at = c.fail_at;
    s_.Config().Notifications().SendVMSEvents = true;
    StartupError failed;
    EXPECT_FALSE(SubscribeToEvents(s_, s_.Config(), clock_, &failed)) << c.fail_at;
    EXPECT_EQ(failed.label, c.label);
    EXPECT_EQ(failed.err.Message(), "parallelCount must be >= 1");
    EXPECT_EQ(queue_->made.size(), c.made) << c.fail_at << ": the ones before it stay";
  }
}

TEST_F(Events, ConnectionPushesPassTheirOwnBucket) {
  ASSERT_TRUE(SubscribeToEvents(s_, s_.Config(), clock_, &failed_));
  for (int i = 1; i <= 6; i++) ASSERT_FALSE(queue_->online(ctx::Context::Background(), Online(i)));
  EXPECT_EQ(pushes_->sent.size(), 5u) << "the sixth of a burst is dropped";
  EXPECT_EQ(domains_->versions.size(), 6u) << "every version is recorded, its failure only logged";

  model::DomainWentOffline off;
  off.DomainID = 7;
  off.ServerName = "N7";
  off.Closed = core::Time::Date(2026, 1, 1, 11, 0, 0);
  ASSERT_FALSE(queue_->offline(off));
  EXPECT_EQ(pushes_->sent.back(), "7 N7: TheConnectionIsLost 11:00:00") << "the lost bucket is separate";

  clock_.Advance(59 * core::Second);
  ASSERT_FALSE(queue_->online(ctx::Context::Background(), Online(8)));
  EXPECT_EQ(pushes_->sent.size(), 6u);
  clock_.Advance(1 * core::Second);
  ASSERT_FALSE(queue_->online(ctx::Context::Background(), Online(9, "N1")));
  EXPECT_EQ(pushes_->sent.back(), "9 N1: TheConnectionIsEstablished 10:20:30") << "one more a minute on";
  EXPECT_EQ(pushes_->sent.front(), "1 TheConnectionIsEstablished 10:20:30");
}

TEST_F(Events, UnknownDomains) {
  ASSERT_TRUE(SubscribeToEvents(s_, s_.Config(), clock_, &failed_));
  core::Error err = queue_->online(ctx::Context::Background(), Online(100, "N1"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "domain not found") << "the synchronization's failure ends the handler";
  model::DomainWentOffline off;
  off.DomainID = 100;
  EXPECT_FALSE(queue_->offline(off)) << "an unknown domain sends nothing and is no failure";
  EXPECT_TRUE(pushes_->sent.empty());
}

TEST_F(Events, AnEmptyServerNameIsNoName) {
  ASSERT_TRUE(SubscribeToEvents(s_, s_.Config(), clock_, &failed_));
  ASSERT_FALSE(queue_->online(ctx::Context::Background(), Online(1, "")));
  EXPECT_THAT(pushes_->sent, ElementsAre("1 TheConnectionIsEstablished 10:20:30"));
}

TEST_F(Events, TrackerFirstPassTwelveHoursOn) {
  {
    std::jthread tracker = StartSecurityPolicesTracker(s_, clock_);
    while (clock_.Sleepers() == 0) std::this_thread::yield();
    clock_.Advance(12 * core::Hour - core::Second);
    while (clock_.Sleepers() == 0) std::this_thread::yield();
    EXPECT_TRUE(users_->Calls().empty()) << "no pass within the first 12 hours";
    clock_.Advance(core::Second);
    // The pass ends when the tracker sleeps again.
    while (users_->Calls().size() < 2 || clock_.Sleepers() == 0) std::this_thread::yield();
    clock_.Advance(12 * core::Hour);
    while (users_->Calls().size() < 4 || clock_.Sleepers() == 0) std::this_thread::yield();
  }
  EXPECT_THAT(users_->Calls(), ElementsAre("passwords", "inactive", "passwords", "inactive"))
      << "a failed step stops neither the pass nor the next one";
}

}  // namespace
}  // namespace local_tarvocloud::service::init
