// The supplier's event service with fakes of the queue and the back office: a push as one
// message, the audit conversion and its refusals, and which audit messages are acknowledged.
#include "tarvodata/internal/app/supplier/event/event.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace tarvodata::internal::app::supplier::event {
namespace {

using sharedutil::cast::Value;
using sharedutil::json::Object;

class Pub final : public QueuePublisher {
 public:
  core::Error Publish(std::string_view p) override {
    sent.emplace_back(p);
    return fail ? core::errors::New("nats: timeout") : nullptr;
  }
  std::vector<std::string> sent;
  bool fail = false;
};

class Sub final : public pkg::queue::QueueSubscriber {
 public:
  core::Error Subscribe(int n, pkg::queue::MessageHandler) override {
    inFlight = n;
    return nullptr;
  }
  core::Error Unsubscribe() override { return nullptr; }
  int inFlight = 0;
};

class Teams final : public Authenticator {
 public:
  core::Result<pkg::auth::claims::TarvoDataClaims> AuthByTarvoNetUserID(int64_t id) override {
    if (id == 404) return core::Errorf("%w: 401", ErrUnknownUser);
    if (id == 503) return core::errors::New("back office unreachable");
    pkg::auth::claims::TarvoDataClaims c;
    c.TeamID = "team-" + std::to_string(id);
    return c;
  }
};

class Counters final : public MetricsRegisterer {
 public:
  void RegisterError() override { errors++; }
  void RegisterEvents(int64_t n) override { events += n; }
  void RegisterEventsDTO() override { dtos++; }
  void RegisterMessageAckError() override { ackErrors++; }
  int errors = 0, dtos = 0, ackErrors = 0;
  int64_t events = 0;
};

class Msg final : public pkg::queue::MessageReader {
 public:
  explicit Msg(std::string p) : p_(std::move(p)) {}
  core::Error Ack() override {
    acked++;
    return nullptr;
  }
  std::string_view Payload() const override { return p_; }
  std::unique_ptr<pkg::queue::MessageReader> Keep() const override { return std::make_unique<Msg>(p_); }
  int acked = 0;

 private:
  std::string p_;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<Pub> pub = std::make_shared<Pub>();
  std::shared_ptr<Sub> sub = std::make_shared<Sub>();
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  Service svc{pub, sub, std::make_shared<Teams>(), counters};
};

TEST_F(Fixture, APushIsOneMessageWithItsTeamAndDomain) {
  ASSERT_FALSE(svc.ProcessDataloaderEvents("Bearer t", "team", 17, 5, {}));
  EXPECT_TRUE(pub->sent.empty());  // nothing to push: nothing counted or sent
  EXPECT_EQ(counters->dtos, 0);
  auto e = Object::Make();
  e.Put("n", Value::Number("12345678901234567890"));
  ASSERT_FALSE(svc.ProcessDataloaderEvents("Bearer t", "team", 17, 5, {e, Object::Make()}));
  ASSERT_EQ(pub->sent.size(), 1u);
  EXPECT_EQ(pub->sent[0], R"({"team":"team","team_cloud_id":5,"domain_id":17,"events":[{"n":12345678901234567890},{}],)"
                          R"("account_number":""})");
  EXPECT_EQ(counters->dtos, 1);
  EXPECT_EQ(counters->events, 2);
  pub->fail = true;
  EXPECT_EQ(svc.ProcessDataloaderEvents("", "team", 17, 5, {e}).Message(),
            "failed to write events to the messages queue: nats: timeout");
  EXPECT_EQ(counters->errors, 1);
}

TEST_F(Fixture, APushIsPublishedConvertedInItsOrderAndCountedAsReceived) {
  std::vector<Object> events;
  for (const char* text :
       {R"({"type":"counter","n":1})",
        R"({"type":"detector","source":{"video":{"id":"c"}},"event":{"detector":{"type":{"id":"People"}}}})",
        R"({"type":"detector","detector_type":"People","camera_id":"v2"})"}) {
    Object o;
    ASSERT_FALSE(json::Unmarshal(text, o));
    events.push_back(o);
  }
  ASSERT_FALSE(svc.ProcessDataloaderEvents("t", "team", 1, 2, events));
  ASSERT_EQ(pub->sent.size(), 1u);
  pkg::event::EventsDTO dto;
  ASSERT_FALSE(json::Unmarshal(pub->sent[0], dto));
  ASSERT_EQ(dto.Events.size(), 3u);
  EXPECT_EQ(dto.Events[0].GetFieldAsString("n"), "1");
  EXPECT_EQ(dto.Events[1].GetFieldAsString("camera_id"), "c");
  EXPECT_EQ(dto.Events[1].GetFieldAsString("detector_type"), "People");
  EXPECT_TRUE(dto.Events[1].GetField("source").IsNil());
  EXPECT_EQ(dto.Events[2].GetFieldAsString("camera_id"), "v2");
  EXPECT_EQ(counters->events, 3);
  EXPECT_EQ(counters->dtos, 1);
}

// A domain's custom fields as the cloud lists them, or the cloud's failure.
class Fields final : public TarvoNetClient {
 public:
  core::Result<std::vector<pkg::client::tarvonet::DomainField>> GetDomainFields(int64_t domain_id) override {
    asked.push_back(domain_id);
    if (down) return core::errors::New("dial tcp: connection refused");
    return fields;
  }
  std::vector<pkg::client::tarvonet::DomainField> fields;
  std::vector<int64_t> asked;
  bool down = false;
};

TEST(AccountNumber, ThePushCarriesTheDomainsFirstAccountNumberFieldWhenItIsText) {
  using F = pkg::client::tarvonet::DomainField;
  struct Case {
    const char* name;
    std::vector<F> fields;
    bool down;
    std::string want;
    int errors;
  } cases[] = {
      {"no fields", {}, false, "", 0},
      {"text", {{1, "region", "north"}, {2, "account_number", "ACC-17"}}, false, "ACC-17", 0},
      {"empty text kept", {{2, "account_number", ""}, {3, "account_number", "late"}}, false, "", 0},
      {"a number decides, later text ignored",
       {{2, "account_number", 5.0}, {3, "account_number", "late"}},
       false,
       "",
       0},
      {"name compared exactly", {{2, "Account_Number", "x"}}, false, "", 0},
      {"cloud down", {}, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = std::make_shared<Pub>();
    auto counters = std::make_shared<Counters>();
    auto cloud = std::make_shared<Fields>();
    cloud->fields = c.fields;
    cloud->down = c.down;
    Service svc(pub, std::make_shared<Sub>(), std::make_shared<Teams>(), counters, nullptr, cloud, true);
    ASSERT_FALSE(svc.ProcessDataloaderEvents("t", "team", 17, 5, {Object::Make()}));
    ASSERT_EQ(pub->sent.size(), 1u);
    pkg::event::EventsDTO dto;
    ASSERT_FALSE(json::Unmarshal(pub->sent[0], dto));
    EXPECT_EQ(dto.AccountNumber, c.want);
    EXPECT_EQ(cloud->asked, std::vector<int64_t>{17});
    EXPECT_EQ(counters->errors, c.errors);
  }
  // Switched off (as the host builds it), the cloud is never asked.
  auto cloud = std::make_shared<Fields>();
  cloud->fields = {{2, "account_number", "ACC-17"}};
  auto pub = std::make_shared<Pub>();
  Service off(pub, std::make_shared<Sub>(), std::make_shared<Teams>(), std::make_shared<Counters>(), nullptr, cloud,
              false);
  ASSERT_FALSE(off.ProcessDataloaderEvents("t", "team", 17, 5, {Object::Make()}));
  EXPECT_TRUE(cloud->asked.empty());
  EXPECT_NE(pub->sent.at(0).find(R"("account_number":"")"), std::string::npos);
}

TEST(AuditConversion, RefusalsInOrderAndTheStoredEvent) {
  struct Case {
    const char* msg;
    std::string want;
  } cases[] = {
      {R"({"user_name":"a","event_type":"e","timestamp":"2026-01-01T00:00:00Z"})", "user id absent"},
      {R"({"user_id":"x","user_name":"a"})", "user id absent"},
      {R"({"user_id":1,"event_type":"e"})", "user name absent"},
      {R"({"user_id":1,"user_name":"a"})", "event type absent"},
      {R"({"user_id":1,"user_name":"a","event_type":"e"})", "event timestamp absent"},
  };
  for (const auto& c : cases) {
    Object o;
    ASSERT_FALSE(json::Unmarshal(c.msg, o));
    auto r = ValidateAndConvertTarvoNetAuditEvent(o);
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_EQ(r.error().Message(), c.want) << c.msg;
  }
  Object bad;
  ASSERT_FALSE(json::Unmarshal(R"({"user_id":1,"user_name":"a","event_type":"e","timestamp":"yesterday"})", bad));
  auto r = ValidateAndConvertTarvoNetAuditEvent(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("failed to parse event timestamp: ", 0), 0u);

  Object ok;
  ASSERT_FALSE(json::Unmarshal(
      R"({"user_id":42,"user_name":"ann","event_type":"audit.user.login.success","timestamp":"2026-03-04T05:06:07.120+02:00",)"
      R"("ip":"10.0.0.1","parameters":"","domain_id":9,"site":"x"})",
      ok));
  r = ValidateAndConvertTarvoNetAuditEvent(ok);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->userID, 42);
  EXPECT_EQ(r->domainID, 9);
  const Object& e = r->event;
  EXPECT_EQ(e.GetFieldAsString("type"), "audit");
  EXPECT_EQ(e.GetFieldAsInt("version"), 1);
  EXPECT_EQ(e.GetFieldAsString("time_utc"), "2026-03-04T03:06:07.12");
  EXPECT_EQ(e.GetFieldAsString("id").size(), 36u);
  EXPECT_EQ(e.GetFieldAsString("ip"), "10.0.0.1");
  EXPECT_TRUE(e.GetField("parameters").IsNil());  // empty: left out
  EXPECT_TRUE(e.GetField("site").IsNil());        // not carried over
  EXPECT_FALSE(e.GetField("weekday").IsNil());    // the calendar members
}

TEST(EventTime, MillisecondsTruncatedWithoutTrailingZeros) {
  EXPECT_EQ(FormatEventTime(core::Time::Date(2026, 1, 2, 3, 4, 5, 0)), "2026-01-02T03:04:05");
  EXPECT_EQ(FormatEventTime(core::Time::Date(2026, 1, 2, 3, 4, 5, 100999999)), "2026-01-02T03:04:05.1");
  EXPECT_EQ(FormatEventTime(core::Time::Date(2026, 1, 2, 3, 4, 5, 999999)), "2026-01-02T03:04:05");
  EXPECT_EQ(FormatEventTime(core::Time::Date(2026, 1, 2, 3, 4, 5, 123456789)), "2026-01-02T03:04:05.123");
}

TEST_F(Fixture, AuditMessagesAreAcknowledgedUnlessThePublishFailed) {
  ASSERT_FALSE(svc.Start());
  EXPECT_EQ(sub->inFlight, 10);
  const std::string good =
      R"({"user_id":7,"user_name":"a","event_type":"e","timestamp":"2026-01-01T00:00:00Z","domain_id":3})";
  struct Case {
    std::string payload;
    bool publishFails;
    int acked, sent;
  } cases[] = {
      {"not json", false, 1, 0},
      {R"({"user_id":7})", false, 1, 0},
      {R"({"user_id":404,"user_name":"a","event_type":"e","timestamp":"2026-01-01T00:00:00Z"})", false, 1, 0},
      {R"({"user_id":503,"user_name":"a","event_type":"e","timestamp":"2026-01-01T00:00:00Z"})", false, 0, 0},
      {good, true, 0, 1},
      {good, false, 1, 1},
  };
  for (const auto& c : cases) {
    pub->sent.clear();
    pub->fail = c.publishFails;
    Msg m(c.payload);
    svc.ProcessTarvoNetAuditEvent(m);
    EXPECT_EQ(m.acked, c.acked) << c.payload;
    EXPECT_EQ(pub->sent.size(), static_cast<size_t>(c.sent)) << c.payload;
  }
  pkg::event::EventsDTO dto;
  ASSERT_FALSE(json::Unmarshal(pub->sent[0], dto));
  EXPECT_EQ(dto.TeamID, "team-7");
  EXPECT_EQ(dto.TeamCloudID, 7);
  EXPECT_EQ(dto.DomainID, 3);
  ASSERT_EQ(dto.Events.size(), 1u);
  EXPECT_EQ(counters->errors, 5);
  EXPECT_EQ(counters->events, 6);
}

}  // namespace
}  // namespace tarvodata::internal::app::supplier::event
