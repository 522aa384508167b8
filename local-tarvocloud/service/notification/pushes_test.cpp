// Devices and pushes against the real database and the real streaming server: each push
// is read back from "cloud.notification.push" by the recorder a push sender would be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include "local-tarvocloud/handler/backend/restapi/operations_notifications.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/notification/internal.h"
#include "local-tarvocloud/service/notification/notification.h"
#include "local-tarvocloud/service/queue/queue.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/core/strings.h"
#include "platform/core/uuid.h"
#include "platform/json/json.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"
#include "testing/pushrecorder/pushrecorder.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::notification {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace ops = handler::backend::restapi::notifications;

// Users of the test: by address, by login within a domain, and made on demand (rows in
// "users", which the device rows reference).
class Members : public model::testsupport::UserServiceStub {
 public:
  std::map<std::string, model::User> by_email;
  std::map<std::pair<std::string, int64_t>, model::User> by_login;
  std::map<std::string, model::User> by_login_anywhere;
  std::vector<model::AuthUserInfo> created;

  core::Result<std::optional<model::User>> GetUserByEmail(model::DBContext&, const std::string& e) override {
    auto it = by_email.find(core::strings::ToLower(e));
    if (it == by_email.end()) return std::optional<model::User>();
    return std::optional<model::User>(it->second);
  }
  core::Result<std::optional<model::User>> GetUserByLocalUserInfoAndDomain(model::DBContext&, const std::string& info,
                                                                           const model::Domain& d) override {
    auto it = by_login.find({info, d.ID});
    if (it == by_login.end()) return std::optional<model::User>();
    return std::optional<model::User>(it->second);
  }
  core::Result<std::optional<model::User>> GetUsersByLocalUserInfo(model::DBContext&,
                                                                   const std::string& info) override {
    auto it = by_login_anywhere.find(info);
    if (it == by_login_anywhere.end()) return std::optional<model::User>();
    return std::optional<model::User>(it->second);
  }
  core::Result<std::optional<model::User>> GetUserByID(model::DBContext&, int64_t id) override {
    model::User u;
    u.ID = id;
    return std::optional<model::User>(u);
  }
  core::Result<model::User> GetOrCreateByInfo(model::DBContext& c, const model::AuthUserInfo& info) override {
    created.push_back(info);
    model::User u;
    TC_CHECK(c.GetTx()
                 .QueryRow("INSERT INTO users (title, email, locale, password, salt, create_time, tvn_password, "
                           "tvn_change_time) VALUES ('f', $1, 'en', 'p', 's', now(), 'x', now()) RETURNING id",
                           info.Email)
                 .Scan(u.ID));
    u.Email = info.Email;
    return u;
  }
};

class Roles : public model::testsupport::RoleServiceStub {
 public:
  std::set<std::pair<int64_t, int64_t>> members;  // user, domain
  std::vector<std::string> assigned;
  core::Result<bool> IsUserHasRoleInDomain(model::DBContext&, const model::Domain& d, const model::User& u) override {
    return members.count({u.ID, d.ID}) > 0;
  }
  core::Result<model::Role> FindOrCreateDefaultRole(model::DBContext&, const model::Domain& d) override {
    model::Role r;
    r.ID = 900 + d.ID;
    r.Name = "admin";
    r.DomainID = d.ID;
    return r;
  }
  core::Result<model::UserRole> AssignRole(model::DBContext&, const model::User& acting, const model::User& target,
                                           const model::Role& r) override {
    assigned.push_back(std::to_string(target.ID) + " " + r.Name + " " + std::to_string(r.DomainID) + " by " +
                       std::to_string(acting.ID));
    members.insert({target.ID, r.DomainID});
    return model::UserRole{};
  }
};

class Pushes : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    ::setenv("TZ", "Europe/Moscow", 1);
    ::tzset();
    std::string url = tctest::require::Env("TC_NATS_URL"), cluster = tctest::require::Env("TC_STAN_CLUSTER");
    TC_REQUIRE(!url.empty() && !cluster.empty(), "TC_NATS_URL and TC_STAN_CLUSTER not set");
    auto p = DB().NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                          {"BASE_PATH", "https://web.example"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    auto q = util::queue::ConnectQueue(logging::Logger(), "push-test", core::NewUUID().substr(0, 8), url, cluster);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    s_.slots.QueueService = queue::NewServiceOver(std::move(*q), logging::Logger(), nullptr);
    auto rec = tctest::pushrecorder::Recorder::Start(url, cluster);
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    recorder_ = std::move(*rec);
    s_.slots.UserService = users_;
    s_.slots.RoleService = roles_;
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink_, logging::NewJSONFormatter()});
    svc_ = NewService(s_, logging::Logger(o), clock_);
    Run("INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
        "VALUES (1, 'a', 'a@x.test', 'en', 'p', 's', now(), 'x', now()), "
        "(2, 'b', 'b@x.test', 'en', 'p', 's', now(), 'x', now())");
    Run("SELECT setval('users_id_seq', 100)");
    Run("INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) VALUES "
        "(7, 'd7', 'k7', 'vms/on-site', now(), 1, 0), (8, 'd8', 'k8', 'vms/on-site', now(), 1, 0)");
    d7_.ID = 7;
    d8_.ID = 8;
    // Tokens of this run only: the subject is shared with whatever else runs.
    tag_ = core::NewUUID().substr(0, 8);
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  void Run(const std::string& sql) {
    auto r = s_.db->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow(sql).Scan(n)) << sql;
    return n;
  }
  std::string Token(const std::string& name) { return name + "-" + tag_; }
  // A device row as registration leaves it.
  int64_t AddDevice(int64_t domain, std::optional<int64_t> user, std::string_view type, const std::string& token,
                    const std::string& server_id, std::optional<std::string> locale = "en",
                    std::optional<std::string> server_name = "N1", std::optional<std::string> tz = std::nullopt) {
    int64_t id = 0;
    EXPECT_FALSE(s_.db
                     ->QueryRow("INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time, "
                                "server_name, locale, mobile_app_server_id, sandbox, bundle_id, timezone) VALUES "
                                "($1, $2, $3, $4, now(), $5, $6, $7, 1, 'com.example.app', $8) RETURNING id",
                                user, domain, std::string(type), Token(token), server_name, locale, server_id, tz)
                     .Scan(id));
    return id;
  }
  // Everything this test pushed: a last message of its own is published after them, and
  // one publisher's messages arrive in order, so once it is in, all are.
  std::vector<tctest::pushrecorder::Push> Received() {
    model::Notification barrier;
    barrier.UserDeviceToken = "barrier-" + std::to_string(++barriers_) + "-" + tag_;
    auto c = Ctx();
    EXPECT_FALSE(s_.QueueService()->PublishNotificationMsg(*c, barrier));
    auto seen =
        recorder_->WaitFor(1, 20 * core::Second, [&](const auto& p) { return p.token == barrier.UserDeviceToken; });
    EXPECT_EQ(seen.size(), 1u) << "the recorder saw the closing message";
    auto got = recorder_->All();
    std::erase_if(got, [&](const auto& p) { return !p.token.ends_with(tag_) || p.token.starts_with("barrier-"); });
    // Device lists come in no set order.
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.user_device_id < b.user_device_id; });
    return got;
  }
  json::Value Parse(const std::string& text) {
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(text, v)) << text;
    return v;
  }
  std::unique_ptr<model::TVCContext> Ctx() { return s_.CreateContext(); }

  helper::testsupport::FakeServices s_;
  std::shared_ptr<Members> users_ = std::make_shared<Members>();
  std::shared_ptr<Roles> roles_ = std::make_shared<Roles>();
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  tctest::clock::FakeClock clock_{core::Time::Date(2024, 5, 1, 10, 21, 30)};
  std::unique_ptr<tctest::pushrecorder::Recorder> recorder_;
  std::shared_ptr<model::NotificationService> svc_;
  model::Domain d7_, d8_;
  std::string tag_;
  int barriers_ = 0;
};

// ---- registration ----

TEST_F(Pushes, RegistrationTable) {
  model::User member;
  member.ID = 1;
  member.Email = "a@x.test";
  users_->by_email["a@x.test"] = member;
  roles_->members.insert({1, 7});
  struct Case {
    std::string name, os, token, device_id, locale, locale_id, bundle;
    std::string want_error;  // key, or empty
    int want_status = 0;
    std::string want_type, want_token, want_locale;
    std::optional<std::string> want_bundle;
  };
  const std::vector<Case> cases = {
      {"ios", "ios", "t", "", "en", "", "", "unknown.os", 400},
      {"no token", "iOS", "", "", "en", "", "", "both.deviceToken.and.deviceId.must.not.be.empty", 400},
      {"token wins", "iOS", "tok1", "old1", "zh", "ru", "", "", 0, "apple_push", "tok1", "zh",
       "com.tarvosoft.VideoMonitor"},
      {"older name", "Android", "", "old2", "", "ru", "", "", 0, "android_gcm", "old2", "ru", std::nullopt},
      {"other locale", "Android", "tok3", "", "fr", "ru", "com.example.a", "", 0, "android_gcm", "tok3", "en",
       "com.example.a"},
  };
  for (const auto& tc : cases) {
    ops::CreateUserDeviceBody b;
    b.Os = tc.os;
    if (!tc.token.empty()) b.DeviceToken = Token(tc.token);
    if (!tc.device_id.empty()) b.DeviceID = Token(tc.device_id);
    b.Locale = tc.locale;
    b.LocaleID = tc.locale_id;
    b.BundleID = tc.bundle;
    b.VmsLogin = "A@X.test";
    b.ServerID = 42;
    b.ServerName = "N1";
    auto c = Ctx();
    core::Result<model::UserDevice> r = core::errors::New("not run");
    core::Error done = c->DoInCurrentContext([&]() -> core::Error {
      r = svc_->SaveDeviceWithBindToUser(*c, d7_, b);
      return r.error();
    });
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(r.ok()) << tc.name;
      auto http = util::ConvertErrorToResponse(nullptr, r.error());
      EXPECT_EQ(http->Key, tc.want_error) << tc.name;
      EXPECT_EQ(http->Code, tc.want_status) << tc.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
    EXPECT_FALSE(done);
    EXPECT_EQ(r->DeviceType, tc.want_type) << tc.name;
    EXPECT_EQ(r->DeviceToken, Token(tc.want_token)) << tc.name;
    EXPECT_EQ(r->Locale, tc.want_locale) << tc.name;
    EXPECT_EQ(r->BundleID, tc.want_bundle) << tc.name;
    EXPECT_EQ(r->UserID, 1) << tc.name << ": the login named the member by address";
    EXPECT_EQ(r->MobileAppServerID, "42");
    EXPECT_EQ(Count("SELECT count(*) FROM user_device WHERE id = " + std::to_string(r->ID) + " AND device_token = '" +
                    Token(tc.want_token) + "'"),
              1)
        << tc.name;
  }
}

TEST_F(Pushes, ReRegistrationRefreshesInsteadOfInserting) {
  ops::CreateUserDeviceBody b;
  b.Os = "iOS";
  b.DeviceToken = Token("again");
  b.ServerName = "N1";
  b.Locale = "en";
  b.Timezone = "Europe/Moscow";
  b.Usp = "usp-1";
  auto c = Ctx();
  model::UserDevice first;
  core::Error saved = c->DoInCurrentContext([&]() -> core::Error {
    first = TC_TRY(svc_->SaveDeviceWithBindToUser(*c, d7_, b));
    return nullptr;
  });
  ASSERT_FALSE(saved) << saved.Message();
  EXPECT_EQ(first.MobileAppServerID, "usp-1");
  ASSERT_EQ(users_->created.size(), 1u) << "no login: a new user of its own";
  EXPECT_EQ(users_->created[0].Email.size(), 20u);
  EXPECT_THAT(roles_->assigned, ElementsAre(std::to_string(*first.UserID) + " admin 7 by 0"));
  // The same user now answers for the empty login among the domain's members.
  model::User made;
  made.ID = *first.UserID;
  users_->by_login[{"", 7}] = made;

  clock_.Advance(core::Hour);
  b.Timezone = "";
  model::UserDevice second;
  ASSERT_FALSE(c->DoInCurrentContext([&]() -> core::Error {
    second = TC_TRY(svc_->SaveDeviceWithBindToUser(*c, d7_, b));
    return nullptr;
  }));
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(Count("SELECT count(*) FROM user_device WHERE device_token = '" + Token("again") + "'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM user_device WHERE timezone IS NULL AND create_time = '2024-05-01T11:21:30Z' "
                  "AND device_token = '" +
                  Token("again") + "'"),
            1)
      << "create time refreshed, an empty time zone clears the stored one";
  EXPECT_EQ(users_->created.size(), 1u);
}

TEST_F(Pushes, FakeUsersStayInTheirTenant) {
  model::User foreign;
  foreign.ID = 2;
  users_->by_login_anywhere["vms-op"] = foreign;  // a user of another domain with that login
  ops::CreateUserDeviceBody b;
  b.Os = "Android";
  b.DeviceToken = Token("op");
  b.ServerName = "N1";
  b.Locale = "en";
  b.VmsLogin = "vms-op";
  auto c = Ctx();
  model::UserDevice dev;
  ASSERT_FALSE(c->DoInCurrentContext([&]() -> core::Error {
    dev = TC_TRY(svc_->SaveDeviceWithBindToUser(*c, d7_, b));
    return nullptr;
  }));
  EXPECT_NE(dev.UserID, 2) << "the other tenant's user is not taken";
  ASSERT_EQ(users_->created.size(), 1u);
  EXPECT_FALSE(users_->created[0].LocalUserInfo) << "so the new user does not share the login";

  // A login that is a user's address, but the user has no role in the domain.
  model::User outsider;
  outsider.ID = 2;
  users_->by_email["b@x.test"] = outsider;
  b.VmsLogin = "B@X.TEST";
  auto r = svc_->SaveDeviceWithBindToUser(*c, d7_, b);
  ASSERT_FALSE(r.ok());
  auto http = util::ConvertErrorToResponse(nullptr, r.error());
  EXPECT_EQ(http->Key, "user haven't got role in provided domain");
  EXPECT_EQ(http->Code, 400);
}

TEST_F(Pushes, DomainDevices) {
  AddDevice(7, 1, "android_gcm", "shared", "5");
  model::DomainDeviceParams p;
  p.Body.OS = "iOS";
  p.Body.DeviceID = Token("dom");
  auto c = Ctx();
  core::Result<model::UserDevice> missing = core::errors::New("not run");
  (void)c->DoInCurrentContext([&]() -> core::Error {
    missing = svc_->SaveDeviceWithBindToDomain(*c, d7_, p);
    return missing.error();
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(util::ConvertErrorToResponse(nullptr, missing.error())->Key, "serverId or usp must be provided");
  p.Body.ServerID = 9;
  p.Body.Locale = "";
  p.Body.UserParam = "zh";
  model::UserDevice dev;
  ASSERT_FALSE(c->DoInCurrentContext([&]() -> core::Error {
    dev = TC_TRY(svc_->SaveDeviceWithBindToDomain(*c, d7_, p));
    auto again = TC_TRY(svc_->SaveDeviceWithBindToDomain(*c, d7_, model::DomainDeviceParams{{"iOS", Token("dom")}}));
    EXPECT_EQ(again.ID, dev.ID) << "found again, though no server id is given now";
    model::DomainDeviceParams as_user{{"Android", Token("shared")}};
    auto user_row = TC_TRY(svc_->SaveDeviceWithBindToDomain(*c, d7_, as_user));
    EXPECT_EQ(user_row.UserID, 1) << "the user device of the token answers";
    return nullptr;
  }));
  EXPECT_EQ(dev.MobileAppServerID, "9");
  EXPECT_EQ(dev.Locale, "zh");
  EXPECT_FALSE(dev.BundleID) << "no default for a domain device";
  EXPECT_FALSE(dev.UserID);

  AddDevice(7, 1, "android_gcm", "dom", "9");
  AddDevice(8, std::nullopt, "apple_push", "dom", "9");
  ASSERT_FALSE(c->DoInCurrentContext([&]() -> core::Error { return svc_->DeleteDomainDevice(*c, d7_, Token("dom")); }));
  EXPECT_EQ(
      Count("SELECT count(*) FROM user_device WHERE delete_time IS NOT NULL AND device_token = '" + Token("dom") + "'"),
      2)
      << "the domain device and the user device of that domain";
  EXPECT_EQ(Count("SELECT count(*) FROM user_device WHERE domain_id = 8 AND delete_time IS NULL"), 1);
}

// ---- pushes ----

const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value missing;
  const json::Value* at = &v;
  for (auto k : path) {
    at = at->kind() == json::Value::Kind::kObject ? at->Find(k) : nullptr;
    if (!at) return missing;
  }
  return *at;
}

model::EventParam Alert(std::string camera) {
  model::EventParam p;
  p.Body.Type = "alert";
  p.Body.Data.TimestampStr = "20240501T102030";
  p.Body.Data.DetectorEventType = "motionDetected";
  p.Body.Data.DetectorEventID = "e1";
  p.Body.Data.VideoSourceID = "cam1";
  p.Body.Data.VideoSourceName = std::move(camera);
  return p;
}

TEST_F(Pushes, DomainEventGoldenPayloadsStayInTheDomain) {
  int64_t apple = AddDevice(7, 1, "apple_push", "ios", "42");
  int64_t android = AddDevice(7, std::nullopt, "android_gcm", "and", "42", "ru", std::nullopt);
  AddDevice(8, 1, "apple_push", "other-domain", "42");
  roles_->members.insert({1, 8});
  auto c = Ctx();
  auto ev = svc_->HandleTvnDomainEvent(*c, d7_, Alert("Cam \"1\""));
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  EXPECT_EQ(ev->DomainID, 7);
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].user_device_id, apple);
  EXPECT_EQ(got[0].notification_type, "apns");
  EXPECT_EQ(got[0].domain_event_type, "alert");
  EXPECT_EQ(got[0].bundle_id, "com.example.app");
  EXPECT_TRUE(got[0].payload_valid) << got[0].payload;
  EXPECT_EQ(got[0].payload,
            R"({"usp":"42","eventid":"e1","eventType":"motionDetected","domainId":7,"obj":"cam1",)"
            R"("ts":"2024-05-01T13:20:30+03:00","aps":{"badge":1,"mutable-content":1,"alert":{"title":"N1",)"
            R"("subtitle":"Cam \"1\"","body":"Motion detected\n2024-05-01 13:20:30 MSK"}}})");
  EXPECT_EQ(got[1].user_device_id, android);
  EXPECT_TRUE(got[1].payload_valid);
  EXPECT_EQ(got[1].payload, "{\"to\":\"" + Token("and") +
                                R"(","data":{"cameraId":"cam1","cameraName":"Cam \"1\"","eventSource":"alert",)"
                                R"("eventType":"motionDetected","serverId":7,"serverName":"",)"
                                R"("time":"2024-05-01T13:20:30+03:00","usp":"42"}})");

  auto state = Alert("c");
  state.Body.Type = "Alert";
  ASSERT_TRUE(svc_->HandleTvnDomainEvent(*c, d7_, state).ok());
  auto bad = Alert("c");
  bad.Body.Data.TimestampStr = "2024-05-01";
  auto refused = svc_->HandleTvnDomainEvent(*c, d7_, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(util::ConvertErrorToResponse(nullptr, refused.error())->Code, 400);
  EXPECT_EQ(Received().size(), 2u) << "only an exact \"alert\" is pushed, and never to the other domain";
}

TEST_F(Pushes, ConnectionStatusInEachDevicesLanguage) {
  AddDevice(7, 1, "apple_push", "ru", "42", "ru", "N1", "Europe/Moscow");
  AddDevice(7, 1, "android_gcm", "en", "42", "en", "N1");
  AddDevice(7, 1, "apple_push", "de", "42", "de", "N1");
  auto c = Ctx();
  ASSERT_FALSE(svc_->HandlerSentStatusDomainEvent(*c, d7_, "N1: TheConnectionIsEstablished",
                                                  core::Time::Date(2024, 5, 1, 10, 20, 30, 123456000)));
  auto got = Received();
  ASSERT_EQ(got.size(), 3u);
  json::Value ru = Parse(got[0].payload);
  EXPECT_EQ(At(ru, {"aps", "alert", "title"}).AsString(), "N1");
  EXPECT_EQ(At(ru, {"aps", "alert", "subtitle"}).AsString(), "N1: соединение установлено");
  EXPECT_EQ(At(ru, {"aps", "alert", "body"}).AsString(), "Ср, 01 мая 2024 13:20:30 MSK");
  EXPECT_THAT(got[0].payload, HasSubstr(R"("aps":{"alert":{"title":"N1","subtitle":)"))
      << "the alert keeps its own key order";
  EXPECT_EQ(At(ru, {"timestamp"}).AsString(), "20240501T102030.123456");
  EXPECT_EQ(At(ru, {"serverId"}).AsFloat(), 42);
  EXPECT_EQ(At(ru, {"cloudURL"}).AsString(), "https://web.example");
  EXPECT_EQ(got[0].push_type, "alert");
  EXPECT_EQ(got[0].priority, 10);
  json::Value en = Parse(got[1].payload);
  EXPECT_EQ(At(en, {"notification", "body"}).AsString(),
            "N1: the connection is established \nWed, 01 May 2024 10:20:30 UTC");
  EXPECT_EQ(At(en, {"data", "subtitleTemplate"}).AsString(), "N1: the connection is established")
      << "each device's builder gets the subtitle already in its language";
  EXPECT_EQ(At(en, {"data", "categoryTemplate"}).AsString(), "background");
  json::Value de = Parse(got[2].payload);
  EXPECT_EQ(At(de, {"aps", "alert", "subtitle"}).AsString(), "N1: TheConnectionIsEstablished");
  EXPECT_THAT(sink_->Text(), HasSubstr("No translation for such eventSubtitle, raw eventType is used"));
}

TEST_F(Pushes, SnoozedDevicesGetSilentPushesUntilTheirTime) {
  AddDevice(7, 1, "apple_push", "snoozed", "42");
  Run("UPDATE user_device SET snooze_until = '2024-05-01T12:00:00Z' WHERE device_token = '" + Token("snoozed") + "'");
  auto c = Ctx();
  for (const char* ts : {"20240501T115900.000000", "20240501T120100.000000"}) {
    model::EventNotificationParams p;
    p.Title = "{{.serverName}}";
    p.Body = "motion";
    p.EventData = sharedutil::json::Object::Make();
    p.EventData.Put("timestamp", ts);
    ASSERT_TRUE(svc_->HandleSendEvent(*c, d7_, p).ok());
  }
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  json::Value silent = Parse(got[0].payload);
  EXPECT_EQ(json::Marshal(At(silent, {"aps"})), R"({"content-available":1})");
  EXPECT_EQ(At(silent, {"title"}).AsString(), "N1") << "the texts go inside the event data";
  EXPECT_EQ(got[0].push_type, "background");
  EXPECT_EQ(got[0].priority, 5);
  json::Value loud = Parse(got[1].payload);
  EXPECT_THAT(got[1].payload, HasSubstr(R"("aps":{"alert":{"title":"N1","body":"motion"}})"));
  EXPECT_EQ(got[1].push_type, "alert");
}

TEST_F(Pushes, SnoozeTakesOnlyTheNamedServersAppleDevicesOfTheDomain) {
  model::User u;
  u.ID = 1;
  users_->by_email["a@x.test"] = u;
  roles_->members.insert({1, 7});
  AddDevice(7, 1, "android_gcm", "a7", "7");
  AddDevice(7, 1, "apple_push", "i7", "7");
  AddDevice(7, 1, "apple_push", "i8", "8");
  AddDevice(8, 1, "apple_push", "i7", "7");  // the same phone in another tenant
  ops::SnoozeBody b;
  b.ServerID = 7;
  b.SnoozeUntil = "20240501T120000.000000";
  b.Timestamp = "20240501T110000.000000";
  b.V = 3;
  b.VmsLogin = "a@x.test";
  auto c = Ctx();
  ASSERT_FALSE(svc_->HandleSendSnooze(*c, d7_, b));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token, Token("i7"));
  json::Value p = Parse(got[0].payload);
  EXPECT_EQ(At(p, {"aps", "category"}).AsString(), "snooze");
  EXPECT_EQ(At(p, {"snoozeUntil"}).AsString(), "20240501T120000.000000");
  EXPECT_EQ(got[0].push_type, "background");
  EXPECT_EQ(Count("SELECT count(*) FROM user_device WHERE snooze_until = '2024-05-01T12:00:00Z'"), 1)
      << "only the row of this domain is muted";

  b.SnoozeUntil.reset();
  ASSERT_FALSE(svc_->HandleSendSnooze(*c, d7_, b));
  EXPECT_EQ(Count("SELECT count(*) FROM user_device WHERE snooze_until IS NOT NULL"), 0) << "no time clears it";
  b.SnoozeUntil = "tomorrow";
  EXPECT_TRUE(svc_->HandleSendSnooze(*c, d7_, b));
}

TEST_F(Pushes, TestPushChecksDomainAndServer) {
  AddDevice(8, std::nullopt, "apple_push", "t8", "5");
  AddDevice(7, std::nullopt, "android_gcm", "t7", "5");
  auto c = Ctx();
  model::TestNotificationParams t;
  t.DeviceToken = Token("t8");
  t.ServerID = 5;
  t.Title = "hello";
  EXPECT_EQ(svc_->HandleSendTest(*c, d7_, t), errDeviceNotSubscribed) << "a token of another domain";
  t.DeviceToken = Token("t7");
  t.ServerID = 6;
  core::Error wrong = svc_->HandleSendTest(*c, d7_, t);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(util::ConvertErrorToResponse(nullptr, wrong)->Key, "serverId.not.correct");
  t.ServerID = 5;
  ASSERT_FALSE(svc_->HandleSendTest(*c, d7_, t));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  json::Value p = Parse(got[0].payload);
  EXPECT_EQ(At(p, {"data", "subscribed"}).AsString(), "true");
  EXPECT_EQ(At(p, {"notification", "title"}).AsString(), "hello");
  EXPECT_EQ(got[0].domain_event_type, "none");
}

TEST_F(Pushes, RecipientsOneAfterAnother) {
  model::User u;
  u.ID = 1;
  users_->by_email["a@x.test"] = u;
  roles_->members.insert({1, 7});
  AddDevice(7, 1, "apple_push", "r1", "42");
  AddDevice(8, 1, "apple_push", "r1-other", "42");
  model::EventNotificationParams p;
  p.Body = "b";
  p.Recipients = std::vector<std::string>{"A@x.test", "nobody"};
  auto c = Ctx();
  auto r = svc_->HandleSendEvent(*c, d7_, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(util::ConvertErrorToResponse(nullptr, r.error())->Key, "user.not.found.");
  auto got = Received();
  ASSERT_EQ(got.size(), 1u) << "the first recipient's device of this domain was pushed before the failure";
  EXPECT_EQ(got[0].token, Token("r1"));
}

TEST_F(Pushes, MessagesGoToTheNamedServersDevicesOfEveryKind) {
  model::User u;
  u.ID = 1;
  users_->by_email["a@x.test"] = u;
  roles_->members.insert({1, 7});
  AddDevice(7, 1, "android_gcm", "m7a", "7");
  AddDevice(7, 1, "apple_push", "m7i", "7");
  AddDevice(7, 1, "apple_push", "m8", "8");
  roles_->members.insert({1, 8});
  AddDevice(8, 1, "apple_push", "m7-other", "7");  // the same server id in another tenant
  ops::SendMessageBody b;
  b.ServerID = 7;
  b.VmsLogin = "a@x.test";
  b.UserName = "Operator";
  b.Text = "hello";
  b.ThreadID = "t1";
  b.MessageID = "m1";
  b.ContentType = "text";
  auto c = Ctx();
  ASSERT_FALSE(svc_->HandleSendMessage(*c, d7_, b));
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].token, Token("m7a"));
  json::Value fcm = Parse(got[0].payload);
  EXPECT_EQ(At(fcm, {"notification", "body"}).AsString(), "Operator \nhello");
  EXPECT_EQ(At(fcm, {"data", "contentType"}).AsString(), "text");
  EXPECT_EQ(At(fcm, {"data", "serverId"}).AsFloat(), 7);
  EXPECT_EQ(got[1].token, Token("m7i"));
  json::Value apns = Parse(got[1].payload);
  EXPECT_EQ(At(apns, {"aps", "alert", "title"}).AsString(), "N1");
  EXPECT_EQ(At(apns, {"aps", "category"}).AsString(), "message");
  EXPECT_EQ(got[1].push_type, "alert");

  b.VmsLogin = "stranger";
  core::Error err = svc_->HandleSendMessage(*c, d7_, b);
  ASSERT_TRUE(err);
  EXPECT_EQ(util::ConvertErrorToResponse(nullptr, err)->Key, "user.not.found.");
}

// A device registered by its "usp" text holds no server number: each push operation
// leaves it out and says so, and the other devices of the domain are still pushed.
TEST_F(Pushes, DevicesWithoutAServerNumberAreSkippedNotFatal) {
  model::User u;
  u.ID = 1;
  users_->by_email["a@x.test"] = u;
  roles_->members.insert({1, 7});
  AddDevice(7, 1, "apple_push", "usp", "usp-text");
  AddDevice(7, 1, "apple_push", "num", "7");
  auto c = Ctx();
  struct Case {
    std::string name;
    std::function<core::Error()> run;
  } cases[] = {
      {"domain event", [&] { return svc_->HandleSendEvent(*c, d7_, model::EventNotificationParams{}).error(); }},
      {"clear",
       [&] {
         ops::ClearBody b;
         b.ServerID = 7;
         b.VmsLogin = "a@x.test";
         return svc_->HandleSendClear(*c, d7_, b);
       }},
      {"message",
       [&] {
         ops::SendMessageBody b;
         b.ServerID = 7;
         b.VmsLogin = "a@x.test";
         b.Text = "hi";
         b.ContentType = "text";
         return svc_->HandleSendMessage(*c, d7_, b);
       }},
  };
  size_t pushed = 0;
  for (const auto& k : cases) {
    size_t logged = sink_->Lines().size();
    core::Error err = k.run();
    EXPECT_FALSE(err) << k.name << ": " << (err ? err.Message() : "");
    auto got = Received();
    ++pushed;
    ASSERT_EQ(got.size(), pushed) << k.name;
    for (const auto& g : got) EXPECT_EQ(g.token, Token("num")) << k.name;
    auto lines = sink_->Lines();
    bool said = false;
    for (size_t i = logged; i < lines.size(); ++i)
      said = said || (lines[i].find("device skipped: its mobile app server id is not a number") != std::string::npos &&
                      lines[i].find("usp-text") != std::string::npos);
    EXPECT_TRUE(said) << k.name;
  }
}

}  // namespace
}  // namespace local_tarvocloud::service::notification
