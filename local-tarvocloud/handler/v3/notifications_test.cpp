// Pushes and user devices (over a recording notification service), tunnel devices and the
// bulk removal of exported media (over the real domain and file services).
#include <gtest/gtest.h>

#include <mutex>

#include "local-tarvocloud/handler/backend/restapi/operations_notifications.h"
#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/uploader_double.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/service/files/files.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::EngineTest;
namespace ops = backend::restapi::notifications;

core::Error AppErr(const std::string& key, int status) {
  return util::AsError(std::make_shared<util::Error>(key, key, status));
}

// What reached the notification service: the operation, the calling domain, whether a
// transaction of the request was open, and the inputs that matter.
struct ServiceCall {
  std::string op;
  int64_t domain = 0;
  bool in_scope = false;
  std::string detail;
};

class RecordingNotifications : public model::testsupport::NotificationServiceStub {
 public:
  core::Error fail;  // what every operation answers

  core::Result<model::UserDevice> SaveDeviceWithBindToUser(model::TVCContext& c, const model::Domain& d,
                                                           const ops::CreateUserDeviceBody& b) override {
    Record(c, "save", d, b.VmsLogin + "|" + b.DeviceToken.value_or("") + "|" + b.Os.value_or(""));
    if (fail) return fail;
    return model::UserDevice{};
  }
  core::Error DeleteUserDevice(model::DBContext& c, const model::Domain& d, const std::string& login,
                               const std::string& token) override {
    Record(static_cast<model::TVCContext&>(c), "delete", d, login + "|" + token);
    return fail;
  }
  core::Result<std::vector<model::Notification>> HandleSendEvent(model::TVCContext& c, const model::Domain& d,
                                                                 const model::EventNotificationParams& p) override {
    auto data = p.EventData.JSON();
    Record(c, "event", d, data.ok() ? *data : data.error().Message());
    std::lock_guard l(mu_);
    events_.push_back(p);
    if (fail) return fail;
    return std::vector<model::Notification>{};
  }
  core::Error HandleSendSnooze(model::TVCContext& c, const model::Domain& d, const ops::SnoozeBody& b) override {
    Record(c, "snooze", d, b.VmsLogin + "|" + std::to_string(b.ServerID) + "|" + b.Timestamp);
    return fail;
  }
  core::Error HandleSendClear(model::TVCContext& c, const model::Domain& d, const ops::ClearBody& b) override {
    Record(c, "clear", d, b.EventID + "|" + std::to_string(b.ServerID.value_or(-1)));
    return fail;
  }
  core::Error HandleSendMessage(model::TVCContext& c, const model::Domain& d, const ops::SendMessageBody& b) override {
    Record(c, "message", d, b.MessageID + "|" + b.ThreadID + "|" + b.ContentType.value_or(""));
    return fail;
  }
  core::Error HandleSendTest(model::TVCContext& c, const model::Domain& d,
                             const model::TestNotificationParams& p) override {
    Record(c, "test", d, p.DeviceToken + "|" + std::to_string(p.ServerID) + "|" + p.Title);
    return fail;
  }

  std::vector<ServiceCall> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<model::EventNotificationParams> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
    events_.clear();
  }

 private:
  void Record(model::TVCContext& c, std::string op, const model::Domain& d, std::string detail) {
    std::lock_guard l(mu_);
    calls_.push_back({std::move(op), d.ID, c.InScope(), std::move(detail)});
  }
  std::mutex mu_;
  std::vector<ServiceCall> calls_;
  std::vector<model::EventNotificationParams> events_;
};

class Notifications : public EngineTest {
 protected:
  void SetUpDatabase() override {
    EngineTest::SetUpDatabase();
    if (!engine_) return;
    undo_ = E().Replace(&model::ServiceSlots::NotificationService,
                        std::shared_ptr<model::NotificationService>(notifications_));
    owner_ = E().CreateUser();
    domain_ = E().CreateDomain(owner_);
    token_ = E().DomainToken(domain_);
  }
  void TearDown() override {
    if (undo_) undo_();
    EngineTest::TearDown();
  }
  testing::Reply Call(const std::string& method, const std::string& path, const std::string& body) {
    return E().Do(method, path, body, {{"Authorization", token_}});
  }

  std::shared_ptr<RecordingNotifications> notifications_ = std::make_shared<RecordingNotifications>();
  std::function<void()> undo_;
  model::User owner_;
  model::Domain domain_;
  std::string token_;
};

TEST_F(Notifications, EachOperationReachesItsServiceWithTheCallingDomain) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // the body as sent
    bool content_type;  // whether the reply names one (the bodiless ones that may carry one do)
    ServiceCall call;
  };
  std::vector<Case> cases{
      {"POST",
       "/devices",
       R"({"os":"iOS","serverName":"n1","locale":"en","deviceToken":"tok-1","vmsLogin":"op@example.com"})",
       200,
       R"({"description":"notification.create.user.device"})",
       true,
       {"save", 0, true, "op@example.com|tok-1|iOS"}},
      {"DELETE", "/devices/tok-1", R"({"vmsLogin":"op"})", 200, "", false, {"delete", 0, true, "op|tok-1"}},
      {"POST",
       "/notifications/snooze",
       R"({"serverId":7,"v":2,"vmsLogin":"op","timestamp":"t1"})",
       200,
       "",
       true,
       {"snooze", 0, false, "op|7|t1"}},
      {"POST", "/notifications/clear", R"({"serverId":7,"eventId":"e1"})", 200, "", true, {"clear", 0, false, "e1|7"}},
      {"POST",
       "/notifications/message",
       R"({"messageId":"m1","eventId":"e1","threadId":"t1","serverId":7,"contentType":"text"})",
       200,
       "",
       true,
       {"message", 0, false, "m1|t1|text"}},
      // The older name of the token counts only when the newer one is missing.
      {"POST",
       "/notifications/test",
       R"({"deviceId":"old","serverId":7,"title":"hi"})",
       200,
       "",
       false,
       {"test", 0, false, "old|7|hi"}},
      {"POST",
       "/notifications/test",
       R"({"deviceId":"old","deviceToken":"new","serverId":7})",
       200,
       "",
       false,
       {"test", 0, false, "new|7|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    notifications_->Clear();
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.empty() ? "" : r.JSON().IsObject() ? json::Marshal(r.JSON()) : r.body, c.reply);
    EXPECT_EQ(r.header.Has("Content-Type"), c.content_type) << r.header.Get("Content-Type");
    auto calls = notifications_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.call.op);
    EXPECT_EQ(calls[0].domain, domain_.ID);
    // Only the device operations run in the request's transaction; the push services
    // open their own.
    EXPECT_EQ(calls[0].in_scope, c.call.in_scope);
    EXPECT_EQ(calls[0].detail, c.call.detail);
  }
}

TEST_F(Notifications, EventDataGetsTheTemplatesAndTheCallingDomain) {
  struct Case {
    std::string name, body, data;  // data: the event data handed to the service
  };
  const std::string id = std::to_string(domain_.ID);
  std::vector<Case> cases{
      {"all texts", R"({"title":"T {{.CameraName}}","subtitle":"S","body":"B","category":"alert","eventData":{"x":1}})",
       R"({"bodyTemplate":"B","categoryTemplate":"alert","domainId":)" + id +
           R"(,"subtitleTemplate":"S","titleTemplate":"T {{.CameraName}}","x":1})"},
      {"configuration update has no category", R"({"title":"T","category":"configurationUpdate","eventData":{}})",
       R"({"domainId":)" + id + R"(,"titleTemplate":"T"})"},
      {"empty category is kept empty, empty texts are left out", R"({"eventData":{"a":"b"}})",
       R"({"a":"b","categoryTemplate":"","domainId":)" + id + "}"},
      {"a domain id of the body is replaced", R"({"eventData":{"domainId":99999}})",
       R"({"categoryTemplate":"","domainId":)" + id + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notifications_->Clear();
    auto r = Call("POST", "/notifications/event", c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"description":"notification.event.send"})"
                      "\n");
    auto calls = notifications_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].in_scope);
    EXPECT_EQ(calls[0].detail, c.data);
  }
  notifications_->Clear();
  auto r = Call("POST", "/notifications/event",
                R"({"title":"T","subtitle":"S","body":"B","category":"c","content-available":1,"mutable-content":1,)"
                R"("recipients":["a@example.com","login"],"eventData":{}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = notifications_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Title, "T");
  EXPECT_EQ(events[0].Subtitle, "S");
  EXPECT_EQ(events[0].Body, "B");
  EXPECT_EQ(events[0].Category, "c");
  EXPECT_EQ(events[0].ContentAvailable, 1);
  EXPECT_EQ(events[0].MutableContent, 1);
  EXPECT_EQ(events[0].Recipients, (std::vector<std::string>{"a@example.com", "login"}));
}

TEST_F(Notifications, EventDataThatIsNoObjectIsRefusedBeforeAnyPush) {
  for (std::string body : {R"({"title":"T"})", R"({"eventData":null})", R"({"eventData":[1,2]})",
                           R"({"eventData":"text"})", R"({"eventData":3})"}) {
    SCOPED_TRACE(body);
    auto r = Call("POST", "/notifications/event", body);
    EXPECT_EQ(r.status, 400) << r.body;
    json::Value v = r.JSON();
    ASSERT_TRUE(v.IsObject()) << r.body;
    EXPECT_EQ(v["key"].AsString(), "unable to parse event data");
    EXPECT_EQ(v["description"].AsString(), "unable to parse event data");
  }
  EXPECT_TRUE(notifications_->Calls().empty());
}

TEST_F(Notifications, ServiceFailuresKeepTheirStatusAndKey) {
  struct Case {
    std::string name;
    core::Error fail;
    std::string method, path, body;
    int status;
    std::string key, description;  // description empty: the body is no HTTPError
  };
  std::vector<Case> cases{
      {"unknown device of the test push",
       core::Errorf("check device: %w", core::errors::New("device is not subscribed for pushes")), "POST",
       "/notifications/test", R"({"deviceToken":"x"})", 512, "", "device is not subscribed for pushes"},
      {"device of another server", AppErr("serverId.not.correct", 400), "POST", "/notifications/test",
       R"({"deviceToken":"x","serverId":3})", 400, "serverId.not.correct", ""},
      {"login holds no role", AppErr("user haven't got role in provided domain", 400), "POST", "/devices",
       R"({"os":"Android","serverName":"n","locale":"en","deviceId":"d"})", 400,
       "user haven't got role in provided domain", ""},
      {"unknown login", AppErr("errors.user.not_found_by_vms_login", 400), "DELETE", "/devices/t",
       R"({"vmsLogin":"nobody"})", 400, "errors.user.not_found_by_vms_login", ""},
      {"unknown recipient", AppErr("user.not.found.", 400), "POST", "/notifications/event", R"({"eventData":{}})", 400,
       "user.not.found.", ""},
      {"queue down", core::errors::New("nats: connection closed"), "POST", "/notifications/clear", R"({"serverId":1})",
       500, "nats: connection closed", ""},
      {"parse failure", core::errors::New("strconv.ParseInt: parsing \"x\": invalid syntax"), "POST",
       "/notifications/snooze", R"({"serverId":1,"v":1,"vmsLogin":"l","timestamp":"t"})", 500,
       "strconv.ParseInt: parsing \"x\": invalid syntax", ""},
      {"message push fails", AppErr("user.not.found.", 400), "POST", "/notifications/message",
       R"({"messageId":"m","eventId":"e","threadId":"t","serverId":1,"contentType":"text"})", 400, "user.not.found.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notifications_->fail = c.fail;
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json::Value v = r.JSON();
    ASSERT_TRUE(v.IsObject()) << r.body;
    if (c.key.empty()) {
      EXPECT_EQ(json::Marshal(v), R"({"description":")" + c.description + R"("})");
    } else {
      EXPECT_EQ(v["key"].AsString(), c.key);
    }
  }
}

// ---- tunnel devices and exported media, over the real services ----

// Fails the tunnel-device announcement and passes the audit records on.
class LosingQueue : public model::testsupport::QueueServiceStub {
 public:
  explicit LosingQueue(std::shared_ptr<model::QueueService> real) : real_(std::move(real)) {}
  core::Error PublishTunnelDeviceCreated(model::TVCContext&, int64_t, const model::TunnelDeviceDescription&) override {
    return core::errors::New("nats: connection closed");
  }
  core::Error PublishCloudAuditMessage(const json::RawMessage& v) override {
    return real_->PublishCloudAuditMessage(v);
  }

 private:
  std::shared_ptr<model::QueueService> real_;
};

class Devices : public EngineTest {
 protected:
  void SetUpDatabase() override {
    EngineTest::SetUpDatabase();
    if (!engine_) return;
    undo_ = E().Replace(&model::ServiceSlots::RoleService, std::shared_ptr<model::RoleService>(roles_));
  }
  void TearDown() override {
    if (undo_) undo_();
    EngineTest::TearDown();
  }
  std::string AddCode(const model::User& u) {
    std::string code = "code-" + std::to_string(++codes_) + "-" + std::to_string(u.ID);
    EXPECT_FALSE(E().DB().Exec("INSERT INTO domain_add_token (user_id, token) VALUES ($1, $2)", u.ID, code).error());
    return code;
  }
  static std::string Body(const std::string& name, const std::string& code) {
    return R"({"name":")" + name + R"(","userCode":")" + code +
           R"(","description":{"brand":"Acme","model":"C1","firmware":"2.1"}})";
  }
  int codes_ = 0;
  std::shared_ptr<service::domain::testsupport::RecordingRoles> roles_ =
      std::make_shared<service::domain::testsupport::RecordingRoles>();
  std::function<void()> undo_;
};

TEST_F(Devices, ADeviceBindsItselfOnceByTheUsersCode) {
  auto created = testing::Recorder::Subscribe("cloud.devices.tunnel.created");
  ASSERT_NE(created, nullptr);
  auto owner = E().CreateUser();
  std::string code = AddCode(owner);
  auto r = E().Do("POST", "/tunnelDevices", Body("Gate camera", code));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  ASSERT_TRUE(v.IsObject()) << r.body;
  int64_t id = v["domainId"].AsInt();
  ASSERT_GT(id, 0);
  std::string token = v["domainToken"].AsString();
  EXPECT_FALSE(token.empty());
  int64_t n = 0;
  ASSERT_FALSE(E().DB()
                   .QueryRow("SELECT count(*) FROM domain WHERE id = $1 AND type = 'device/tunnel' AND "
                             "name = 'Gate camera' AND create_user_id = $2",
                             id, owner.ID)
                   .Scan(n));
  EXPECT_EQ(n, 1);
  // The token it got is the domain's own.
  auto claims = E().Services().AuthService()->ParseDomainToken(token);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->DomainID, id);
  auto told = created->WaitFor(
      [&](const std::string& m) { return m.find("\"domainId\":" + std::to_string(id)) != std::string::npos; });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(R"("desc":{"brand":"Acme","model":"C1","firmware":"2.1"})"), std::string::npos) << told[0];
  auto audit = E().AuditOf(owner.Email);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.tunnel.device.connect.success");
  EXPECT_EQ(audit[0]["domain"].AsString(), "Gate camera");
  EXPECT_EQ(audit[0]["domain_id"].AsInt(), id);
  EXPECT_EQ(audit[0]["user_id"].AsInt(), owner.ID);

  // The code is used up; the failure is audited under the name the device gave.
  auto again = E().Do("POST", "/tunnelDevices", Body("Second try", code));
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.JSON()["key"].AsString(), "token.already.used");
  auto failed = E().Audit().WaitFor([](const std::string& m) { return m.find("\"Second try\"") != std::string::npos; });
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\"event_type\":\"audit.tunnel.device.connect.failed\""), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("\"error\":\"token.already.used\""), std::string::npos) << failed[0];

  auto unknown = E().Do("POST", "/tunnelDevices", Body("Third", "no-such-code"));
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.JSON()["key"].AsString(), "not.found.user.token");
}

TEST_F(Devices, BodiesOutsideTheLimitsNeverReachTheService) {
  auto owner = E().CreateUser();
  std::string code = AddCode(owner);
  for (std::string body :
       {Body(std::string(257, 'n'), code), Body("n", std::string(33, 'c')),
        std::string(R"({"name":"n","userCode":")") + code + R"("})",
        std::string(R"({"name":"n","userCode":")") + code + R"(","description":{"brand":"b","model":"m"}})"}) {
    SCOPED_TRACE(body);
    auto r = E().Do("POST", "/tunnelDevices", body);
    EXPECT_EQ(r.status, 422) << r.body;
  }
  // The code is still unused.
  EXPECT_EQ(E().Do("POST", "/tunnelDevices", Body("n", code)).status, 200);
}

TEST_F(Devices, ALostAnnouncementLeavesTheDeviceBound) {
  auto undo = E().Replace(
      &model::ServiceSlots::QueueService,
      std::shared_ptr<model::QueueService>(std::make_shared<LosingQueue>(E().Services().slots.QueueService)));
  auto owner = E().CreateUser();
  auto r = E().Do("POST", "/tunnelDevices", Body("Door", AddCode(owner)));
  undo();
  ASSERT_EQ(r.status, 200) << r.body;
  int64_t id = r.JSON()["domainId"].AsInt();
  int64_t n = 0;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM domain WHERE id = $1", id).Scan(n));
  EXPECT_EQ(n, 1);
  auto audit = E().AuditOf(owner.Email);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.tunnel.device.connect.success");
}

class Exports : public EngineTest {
 protected:
  void SetUpDatabase() override {
    EngineTest::SetUpDatabase();
    if (!engine_) return;
    if (!Options().uploader)
      undo_.push_back(E().Replace(&model::ServiceSlots::UploaderService, std::shared_ptr<model::Uploader>(uploader_)));
    undo_.push_back(E().Replace(&model::ServiceSlots::FileService, service::files::NewFileService()));
    undo_.push_back(E().Replace(&model::ServiceSlots::FileInfoService, service::files::NewFileInfoService()));
  }
  void TearDown() override {
    for (auto& u : undo_) u();
    EngineTest::TearDown();
  }
  // An exported file of the domain, stored under the next key.
  int64_t Export(const model::Domain& d) {
    model::MmExportFile f;
    f.Reason = "alarm";
    f.File.FileInfo.OriginalName = "report.pdf";
    f.File.FileInfo.MimeType = "application/pdf";
    f.File.FileInfo.CreationTime = core::Time::Date(2026, 1, 1);
    f.File.FileInfo.DomainID = d.ID;
    f.File.FileInfo.OwnerID = d.UserID.value_or(0);
    f.File.FileInfo.Size = 4;
    io::StringReader body("data");
    auto c = E().Services().CreateContext();
    auto stored = E().Services().FileService()->UploadMMExportFile(*c, d.ID, f, body);
    EXPECT_TRUE(stored.ok()) << stored.error().Message();
    if (stored.ok()) keys_[stored->ID] = stored->File.FileInfo.Key;
    return stored.ok() ? stored->ID : 0;
  }
  std::map<int64_t, std::string> keys_;
  std::shared_ptr<testing::UploaderDouble> uploader_ = std::make_shared<testing::UploaderDouble>();
  std::vector<std::function<void()>> undo_;
};

TEST_F(Exports, OnlyTheDomainsCreatorDeletesItsExports) {
  auto owner = E().CreateUser(), other = E().CreateUser();
  auto mine = E().CreateDomain(owner), theirs = E().CreateDomain(other);
  int64_t a = Export(mine), b = Export(mine), c = Export(theirs);
  auto del = [&](const model::User& u, const std::string& ids) {
    return E().Do("DELETE", "/mmexport/bulk", R"({"mmexportFileIds":)" + ids + "}",
                  {{"Authorization", E().AccessToken(u)}});
  };

  auto none = del(owner, "[]");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "{\"result\":\"ok\"}\n");
  EXPECT_TRUE(uploader_->Deleted().empty());

  auto refused = del(owner, "[" + std::to_string(c) + "]");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.JSON()["key"].AsString(), "not.authorized");

  auto ok = del(owner, "[" + std::to_string(a) + "," + std::to_string(b) + "]");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(uploader_->Deleted(), (std::vector<std::string>{"key1", "key2"}));

  auto audit = E().AuditOf(owner.Email, 3);
  ASSERT_EQ(audit.size(), 3u);
  std::vector<std::string> kinds;
  for (auto m : audit) kinds.push_back(m["event_type"].AsString());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"audit.mmexportFile.bulk.delete.success", "audit.mmexportFile.bulk.delete.failed",
                                      "audit.mmexportFile.bulk.delete.success"}));
  EXPECT_EQ(audit[1]["error"].AsString(), "not.authorized");
  EXPECT_EQ(audit[1]["user_id"].AsInt(), owner.ID);
}

class ExportsInTheUploadService : public Exports {
 protected:
  testing::EngineOptions Options() override { return {.uploader = true}; }
};

TEST_F(ExportsInTheUploadService, ADeletedExportIsGoneFromTheStore) {
  auto owner = E().CreateUser();
  auto d = E().CreateDomain(owner);
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET mm_size = 1000000 WHERE id = $1", d.ID).error());
  int64_t kept = Export(d), gone = Export(d);
  auto& store = *E().Services().UploaderService();
  ASSERT_EQ(store.DownloadFile(keys_[gone]).value_or(""), "data");
  auto r = E().Do("DELETE", "/mmexport/bulk", R"({"mmexportFileIds":[)" + std::to_string(gone) + "]}",
                  {{"Authorization", E().AccessToken(owner)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(store.DownloadFile(keys_[gone]).ok());
  EXPECT_EQ(store.DownloadFile(keys_[kept]).value_or(""), "data");
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
