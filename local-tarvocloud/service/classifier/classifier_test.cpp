/*
 * Checks which events reach the queue, what they contain and when they leave. A recording queue
 * takes the place of the real one. The first fixture works without a transaction, so its events
 * appear during the call. The second runs on a PostgreSQL pool to see commit and rollback decide
 * whether the events go out.
 */
#include "local-tarvocloud/service/classifier/classifier.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::classifier {
namespace {

// Keeps the bytes of each accepted event in order of arrival. While fail is set it returns that
// error and records nothing.
class RecordingQueue : public model::testsupport::QueueServiceStub {
 public:
  std::vector<std::string> sent;
  core::Error fail;
  core::Error PublishClassifierEvent(const json::RawMessage& v) override {
    if (fail) return fail;
    sent.emplace_back(v.bytes());
    return nullptr;
  }
};

class Classifier : public ::testing::Test {
 protected:
  // svc_ exists before SetUp runs but holds only a reference to s_, so the config and queue put in
  // here are the ones Send sees.
  void SetUp() override {
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                          {"TARVOCLOUD_USER_PERMISSION_CLASSIFIER", "true"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    s_.slots.QueueService = queue_;
  }
  // Declared before svc_, which refers to it, so it is built first and destroyed last.
  helper::testsupport::FakeServices s_;
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  Service svc_{s_};
};

// No transaction is open, so each call publishes before it returns. Title is filled in to show
// that it stays out of the payload.
TEST_F(Classifier, EventsCarryTheUserAsGiven) {
  model::User u;
  u.ID = 7;
  u.Email = "a@example.com";
  u.Title = "not sent";
  auto c = s_.CreateContext();
  svc_.SendCreateUser(*c, u);
  u.IsBlocked = true;
  u.IsAdmin = true;
  u.IndicesLimit = model::NullInt64::Of(40);
  svc_.SendUpdateUser(*c, u);
  svc_.SendDeleteUser(*c, u);
  // Whole strings are compared, which pins field names and field order too. The first event has
  // limit 0 and both flags false because the record was changed only after that call.
  EXPECT_EQ(
      queue_->sent,
      (std::vector<std::string>{
          R"({"type":"clCreateUser","userID":7,"userName":"a@example.com","indicesLimit":0,"isAdmin":false,"locked":false})",
          R"({"type":"clUpdateUser","userID":7,"userName":"a@example.com","indicesLimit":40,"isAdmin":true,"locked":true})",
          R"({"type":"clDeleteUser","userID":7,"userName":"a@example.com","indicesLimit":40,"isAdmin":true,"locked":true})",
      }));
}

TEST_F(Classifier, OffSendsNothingAndAFailureIsOnlyLogged) {
  model::User u;
  u.ID = 1;
  auto c = s_.CreateContext();
  // Send reads the switch on each call, so flipping it takes effect without building a new
  // service.
  s_.Config().App().UserPermissionClassifier = false;
  svc_.SendCreateUser(*c, u);
  EXPECT_TRUE(queue_->sent.empty());
  s_.Config().App().UserPermissionClassifier = true;
  queue_->fail = core::errors::New("queue down");
  svc_.SendDeleteUser(*c, u);
  // The send methods return nothing, so the log is where a failure shows: it holds the text of the
  // operation and the queue's own message.
  std::string logs = s_.sink->Text();
  EXPECT_NE(logs.find("failed sending classifier user delete event"), std::string::npos) << logs;
  EXPECT_NE(logs.find("queue down"), std::string::npos) << logs;
}

// Inside a transaction the events wait for its commit; a rollback announces nothing.
class ClassifierInTransaction : public tctest::pg::DatabaseTest {
 protected:
  // An empty schema is enough, since the test's only statement reads no table.
  ClassifierInTransaction() : DatabaseTest(Schema::kEmpty) {}
  void SetUpDatabase() override {
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                          {"TARVOCLOUD_USER_PERMISSION_CLASSIFIER", "true"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    s_.slots.QueueService = queue_;
    // A real pool is needed because the hooks depend on how an actual transaction ends.
    auto p = DB().NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
  }
  helper::testsupport::FakeServices s_;
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  Service svc_{s_};
};

TEST_F(ClassifierInTransaction, EventsLeaveOnlyAfterCommit) {
  model::User u;
  u.ID = 7;
  auto c = s_.CreateContext();
  // The returned error rolls the transaction back, and the event registered inside it is dropped.
  core::Error rolled = c->DoInCurrentContext([&]() -> core::Error {
    (void)c->GetTx().Exec("SELECT 1");
    svc_.SendCreateUser(*c, u);
    EXPECT_TRUE(queue_->sent.empty()) << "not before the commit";
    return core::errors::New("later step failed");
  });
  ASSERT_TRUE(rolled);
  EXPECT_TRUE(queue_->sent.empty()) << "a rollback sends nothing";
  // The same context is used again after the rollback, so the count of two below also shows that
  // the dropped event does not come out with a later commit.
  ASSERT_FALSE(c->DoInCurrentContext([&]() -> core::Error {
    (void)c->GetTx().Exec("SELECT 1");
    svc_.SendCreateUser(*c, u);
    svc_.SendDeleteUser(*c, u);
    EXPECT_TRUE(queue_->sent.empty());
    return nullptr;
  }));
  ASSERT_EQ(queue_->sent.size(), 2u);
  // The hook keys carry a growing number, which keeps create ahead of delete.
  EXPECT_NE(queue_->sent[0].find("clCreateUser"), std::string::npos) << "in call order";
  EXPECT_NE(queue_->sent[1].find("clDeleteUser"), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::service::classifier
