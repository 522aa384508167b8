/*
 * Drives the audit service with a fake locator whose queue records what it is given, once for each
 * setting of the audit mode. Messages carry a fixed time, so the published JSON can be compared as
 * a whole.
 */
#include "local-tarvocloud/service/audit/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"

namespace local_tarvocloud::service::audit {
namespace {

using ::testing::HasSubstr;

// With fail set, a message is refused and not recorded, so sent holds just the bodies that were
// accepted.
class RecordingQueue : public model::testsupport::QueueServiceStub {
 public:
  std::vector<std::string> sent;
  core::Error fail;
  core::Error PublishCloudAuditMessage(const json::RawMessage& v) override {
    if (fail) return fail;
    sent.emplace_back(v.bytes());
    return nullptr;
  }
};

struct Fixture {
  helper::testsupport::FakeServices services;
  // Shared with the locator's slot below, so a test can read sent or set fail after the service
  // has been handed its context.
  std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();
  explicit Fixture(const char* mode) {
    std::map<std::string, std::string> env{{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                           {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                           {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                           {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}};
    // A null mode leaves the variable out altogether, a different case from setting it to "false".
    if (mode) env["TARVOCLOUD_AUDIT_MODE"] = mode;
    auto cfg = util::config::ReadConfig(::config::MapEnv(env));
    if (!cfg.ok()) {
      // The ASSERT macros return from the function and cannot be used in a constructor, hence the
      // recorded failure and the plain return.
      ADD_FAILURE() << cfg.error().Message();
      return;
    }
    services.config = *cfg;
    services.slots.QueueService = queue;
  }
};

model::AuditMessage Message(const core::Error& err = nullptr) {
  auto m = model::NewAuditMessage("audit.domain.rename", err);
  // Replaces the time the message was made with, which would differ on each run.
  m.Timestamp = core::Time::Date(2024, 5, 1, 10, 20, 30, 123456789);
  m.WithParams({.UserID = 3, .Email = "u@x", .DomainID = 12, .NewName = "lobby"});
  return m;
}

TEST(AuditService, PublishesOnlyInAuditMode) {
  // The cast gives the list a single element type; a bare nullptr would not match the string
  // literals.
  for (const char* mode : {(const char*)nullptr, "false", "0"}) {
    Fixture f(mode);
    auto c = f.services.CreateContext();
    NewService()->LogUserAction(*c, Message());
    EXPECT_TRUE(f.queue->sent.empty()) << (mode ? mode : "unset");
  }
  Fixture f("true");
  auto c = f.services.CreateContext();
  NewService()->LogUserAction(*c, Message());
  NewService()->LogUserAction(*c, Message(core::errors::New("name taken")));
  ASSERT_EQ(f.queue->sent.size(), 2u);
  // The error given to NewAuditMessage decides the ending of event_type: none gives "success",
  // "name taken" gives "failed" and adds the error field.
  EXPECT_EQ(f.queue->sent[0],
            R"({"timestamp":"2024-05-01T10:20:30.123456789Z","event_type":"audit.domain.rename.success",)"
            R"("user_id":3,"user_name":"u@x","domain_id":12,"new_name":"lobby"})");
  EXPECT_EQ(f.queue->sent[1],
            R"({"timestamp":"2024-05-01T10:20:30.123456789Z","event_type":"audit.domain.rename.failed",)"
            R"("error":"name taken","user_id":3,"user_name":"u@x","domain_id":12,"new_name":"lobby"})");
}

TEST(AuditService, AFailedPublicationIsOnlyLogged) {
  Fixture f("true");
  f.queue->fail = core::errors::New("stan: connection closed");
  auto c = f.services.CreateContext();
  NewService()->LogUserAction(*c, Message());
  // LogUserAction returns nothing, so the log is where the failure can be seen.
  std::string log = f.services.sink->Text();
  EXPECT_THAT(log, HasSubstr("failed sending cloud audit message"));
  EXPECT_THAT(log, HasSubstr(R"("error":"stan: connection closed")"));
  EXPECT_THAT(log, HasSubstr(R"("level":"error")"));
}

}  // namespace
}  // namespace local_tarvocloud::service::audit
