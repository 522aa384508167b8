/*
 * Drives HandleVMSEvent with JSON batches and checks what leaves the service by mail, by SMS and
 * in the log. The stubs stand in for the user, e-mail and queue services: one supplies the
 * subscribers, the other two record what they are given. A fake clock decides which alerts are
 * fresh, and a fixed time zone makes the local time in the text predictable. The fixture fills the
 * service slots first and creates the service last; each test then adds subscribers and sends
 * batches.
 */
#include "local-tarvocloud/service/notification/notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "platform/json/json.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::notification {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the same list whatever domain is asked for. It is read at each call, so a test can add
// subscribers between two batches.
class Subscribers : public model::testsupport::UserServiceStub {
 public:
  std::vector<model::UserWithDomainSubscription> subs;
  core::Result<std::vector<model::UserWithDomainSubscription>> GetDomainSubscribers(model::DBContext&,
                                                                                    int64_t) override {
    return subs;
  }
  void Add(std::string type, std::string email, std::optional<std::string> phone) {
    model::UserWithDomainSubscription u;
    u.User.Email = std::move(email);
    if (phone) u.User.PhoneNumber = model::NullString::Of(*phone);
    u.DomainSubscription.Type = std::move(type);
    subs.push_back(std::move(u));
  }
};

class Mails : public model::testsupport::EmailServiceStub {
 public:
  std::vector<std::string> calls;
  core::Result<std::vector<model::Email>> SendDomainEmailUnLimited(model::DBContext&, int64_t domain,
                                                                   const std::string& subject, const std::string& text,
                                                                   const std::vector<std::string>& to,
                                                                   const std::vector<model::Attachment>& a) override {
    std::string all;
    for (const auto& t : to) all += t + ";";
    calls.push_back(std::to_string(domain) + "|" + subject + "|" + text + "|" + all + std::to_string(a.size()));
    return std::vector<model::Email>{};
  }
};

class SMSQueue : public model::testsupport::QueueServiceStub {
 public:
  std::vector<model::SMS> sent;
  core::Error PublishSMSNotification(const ctx::Context&, const model::SMS& s) override {
    sent.push_back(s);
    return nullptr;
  }
};

class VMSEvents : public tctest::pg::DatabaseTest {
 protected:
  // The C library picks up a changed TZ at tzset, so both calls come before any event is
  // formatted. TZ belongs to the whole process, which is why TearDown removes it again.
  void SetUpDatabase() override {
    ::setenv("TZ", "Europe/Moscow", 1);
    ::tzset();
    auto p = DB().NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    s_.slots.UserService = users_;
    s_.slots.EmailService = mails_;
    s_.slots.QueueService = queue_;
    logging::Options o;
    // The lowest level needed by the log checks, so that they do not depend on the level at which
    // the service writes a message.
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink_, logging::NewJSONFormatter()});
    svc_ = NewService(s_, logging::Logger(o), clock_);
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  // Takes the text of a JSON array and wraps it into a batch for domain 7. Unmarshal returns an
  // error value that is false on success, hence EXPECT_FALSE.
  model::EventsVMS Batch(const std::string& events) {
    model::EventsVMS e;
    EXPECT_FALSE(json::Unmarshal(R"({"domain_id":7,"events":)" + events + "}", e));
    return e;
  }

  helper::testsupport::FakeServices s_;
  std::shared_ptr<Subscribers> users_ = std::make_shared<Subscribers>();
  std::shared_ptr<Mails> mails_ = std::make_shared<Mails>();
  std::shared_ptr<SMSQueue> queue_ = std::make_shared<SMSQueue>();
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  // The five-minute limit reaches back from here to 10:16:30. An alert of 10:20:30 is one minute
  // old and passes; one of 10:11:30 is ten minutes old and is dropped.
  tctest::clock::FakeClock clock_{core::Time::Date(2024, 5, 1, 10, 21, 30)};
  std::shared_ptr<model::NotificationService> svc_;
};

// One batch mixes a good alert with three that must be passed over: one too old, one of type
// "info" and one whose time ends in "Z", which the conversion rejects. The call still succeeds,
// and each skipped event is known by its log line.
TEST_F(VMSEvents, FreshAlertsGoToSubscribersByMailAndSMS) {
  users_->Add("email", "a@x.test", std::nullopt);
  users_->Add("sms", "b@x.test", std::nullopt);  // no phone: nothing
  users_->Add("sms", "c@x.test", "+79001112233");
  users_->Add("push", "d@x.test", "+1");
  auto c = s_.CreateContext();
  ASSERT_FALSE(svc_->HandleVMSEvent(
      *c, Batch(R"([{"type":"alert","time_utc":"2024-05-01T10:11:30","detector_event_type":"Old",)"
                R"("server_id":"1","camera_name":"Cam"},)"
                R"({"type":"alert","time_utc":"2024-05-01T10:20:30.5","detector_event_type":"Motion detected",)"
                R"("server_id":"N1","camera_name":"Cam \"1\""},)"
                R"({"type":"info","time_utc":"2024-05-01T10:20:30"},)"
                R"({"type":"alert","time_utc":"2024-05-01T10:20:30Z"}])")));
  // 10:20:30.5 UTC becomes 13:20:30 in Moscow, without the fraction, and the quotes in the camera
  // name arrive unescaped.
  const std::string text = "\n\tMotion detected,\n\tWed, 01 May 2024 13:20:30 MSK,\n\tN1/Cam \"1\"\n";
  EXPECT_THAT(mails_->calls, ElementsAre("7|TarvoNext event|" + text + "|a@x.test;0"));
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Body, text);
  EXPECT_EQ(queue_->sent[0].To, std::vector<std::string>{"+79001112233"});
  std::string log = sink_->Text();
  EXPECT_THAT(log, HasSubstr("event is obsolete, vms time: 2024-05-01 10:11:30 +0000 UTC"));
  EXPECT_THAT(log, HasSubstr("unprocessed vms event type: info"));
  EXPECT_THAT(log, HasSubstr("failed make vms event body"));
  EXPECT_THAT(log, HasSubstr("failed convert vms time: 2024-05-01T10:20:30Z"));
}

// Three separate reasons to send nothing, none of them an error: no subscribers, an alert over an
// hour old, an empty batch. The subscriber is added after the first call, so that the later two
// cannot pass merely for lack of recipients.
TEST_F(VMSEvents, NoSubscribersNoFreshAlertsNothingSent) {
  auto c = s_.CreateContext();
  ASSERT_FALSE(svc_->HandleVMSEvent(*c, Batch(R"([{"type":"alert","time_utc":"2024-05-01T10:20:30"}])")));
  users_->Add("email", "a@x.test", std::nullopt);
  ASSERT_FALSE(svc_->HandleVMSEvent(*c, Batch(R"([{"type":"alert","time_utc":"2024-05-01T09:00:00"}])")));
  ASSERT_FALSE(svc_->HandleVMSEvent(*c, Batch("[]")));
  EXPECT_TRUE(mails_->calls.empty());
  EXPECT_TRUE(queue_->sent.empty());
}

}  // namespace
}  // namespace local_tarvocloud::service::notification
