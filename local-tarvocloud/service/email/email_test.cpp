/*
 * Checks the e-mail service against a real test database and a real Redis. Users and roles answer
 * from memory, and the queue records what would be published. SetUpDatabase prepares settings,
 * fakes and one domain row, then makes the service. The tests compare the e-mails a call returns
 * with those recorded, as the two differ for blocked addresses and before a commit. A core::Error
 * is true when it holds an error, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "local-tarvocloud/service/email/email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/core/uuid.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::email {
namespace {

using model::Email;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keys go to a numbered database other than Redis's default 0, so the counters do not mix with
// keys kept there.
constexpr int kRedisDB = 12;

class RecordingQueue : public model::testsupport::QueueServiceStub {
 public:
  std::mutex mu;
  std::vector<Email> sent;
  core::Error PublishEmailNotification(const ctx::Context&, const Email& e) override {
    std::lock_guard l(mu);
    sent.push_back(e);
    return nullptr;
  }
  std::vector<std::string> Recipients() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : sent) out.push_back(e.Recipient);
    return out;
  }
};

// Users by address with their locales; everybody else is unknown.
class Users : public model::testsupport::UserServiceStub {
 public:
  std::map<std::string, model::User> by_email;
  std::map<int64_t, model::User> by_id;
  // Matches the address exactly as passed. An unknown one is an empty optional and no error, while
  // LoadUser fails on an unknown id.
  core::Result<std::optional<model::User>> GetUserByEmail(model::DBContext&, const std::string& e) override {
    auto it = by_email.find(e);
    if (it == by_email.end()) return std::optional<model::User>();
    return std::optional<model::User>(it->second);
  }
  core::Result<std::optional<model::User>> LoadUser(model::DBContext&, const model::User& u) override {
    auto it = by_id.find(u.ID);
    if (it == by_id.end()) return core::errors::New("user not found");
    return std::optional<model::User>(it->second);
  }
  void Add(int64_t id, std::string email, std::string title, std::string locale) {
    model::User u;
    u.ID = id;
    u.Email = email;
    u.Title = title;
    u.Locale = locale;
    by_email[email] = u;
    by_id[id] = u;
  }
};

class Roles : public model::testsupport::RoleServiceStub {
 public:
  // Places every role in domain 1, whatever its id: the revoke test passes a role that has only an
  // ID and still expects that domain's name.
  core::Result<std::optional<model::Role>> LoadRole(model::DBContext&, const model::Role& r) override {
    model::Role out = r;
    out.DomainID = 1;
    return std::optional<model::Role>(out);
  }
};

class EmailServiceTest : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    const std::string addr = tctest::require::Env("TC_REDIS_ADDR");
    TC_REQUIRE(!addr.empty(), "TC_REDIS_ADDR not set");
    ::redis::Options o;
    o.addr = addr;
    o.db = kRedisDB;
    redis_ = *::redis::NewPool(o);
    auto p = DB().NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    // Settings come from this map and not from the process environment, so templates and subject
    // prefix are the ones the tests expect.
    std::map<std::string, std::string> env{{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                           {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                           {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                           {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                           {"TARVOCLOUD_EMAIL_MAILJET_SUBJECT_PREFIX", "[Tarvo]"}};
    const char* suffixes[] = {"NEED_SETUP_PASSWORD",
                              "EMAIL_CONFIRM",
                              "RECOVERY_CONFIRM",
                              "DAILY_LIMIT_EXCEEDED",
                              "GRANTED_ACCESS_TO_DOMAIN",
                              "REVOKE_ACCESS_TO_DOMAIN",
                              "MANY_FAILED_LOGIN_ATTEMPTS",
                              "USER_REACTIVATION",
                              "SEND_OTP",
                              "FILE_DOWNLOAD"};
    // Each template id spells its locale and kind, so "ru/EMAIL_CONFIRM" in a result shows which
    // of the twenty settings was chosen.
    for (const char* s : suffixes) {
      env[std::string("TARVOCLOUD_EMAIL_TEMPLATE_EN_") + s] = std::string("en/") + s;
      env[std::string("TARVOCLOUD_EMAIL_TEMPLATE_RU_") + s] = std::string("ru/") + s;
    }
    auto cfg = util::config::ReadConfig(::config::MapEnv(env));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    s_.slots.QueueService = queue_;
    s_.slots.UserService = users_;
    s_.slots.RoleService = std::make_shared<Roles>();
    users_->Add(1, "anna@x.test", "Anna", "ru");
    users_->Add(2, "bob@x.test", "Bob", "en");
    // Two spaces instead of an address, for the case of a user who cannot be written to.
    users_->Add(3, "  ", "Nobody", "en");
    // The angle brackets in the name test escaping. The grant e-mail puts the name into an HTML
    // link, so they become entities before the JSON is written; the revoke e-mail carries the
    // plain name, escaped by JSON alone.
    ASSERT_FALSE(Pool()
                     .Exec("INSERT INTO domain (id, name, create_time, secret, mm_size, email_limit_per_day, "
                           "event_limit, type) VALUES (1, 'Lobby <1>', now(), '', 0, 0, 0, 'cloud')")
                     .error());
    // Comes last, when settings, slots and rows are in place, because making the service already
    // reads the database.
    Make(redis_);
  }
  // Replaces svc_ by a new service over the same fakes. Tests call it again to try another pool,
  // or to repeat the start-up after they changed the links or the blocked addresses.
  void Make(std::shared_ptr<::redis::Pool> r) {
    auto svc = NewEmailService(s_, *s_.config, s_.links, std::move(r), MemoryLog());
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    svc_ = *svc;
  }
  logging::Logger MemoryLog() {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs.push_back({log_, logging::NewJSONFormatter()});
    return logging::Logger(o);
  }
  // A number from 1000000 to 1000999999, drawn anew from a UUID. The counter in Redis can outlive
  // a test run, so a fixed number could start the next run with a count above zero.
  int64_t UniqueDomain() {
    return 1000000 + static_cast<int64_t>(std::hash<std::string>{}(core::NewUUID()) % 1000000000);
  }

  helper::testsupport::FakeServices s_;
  std::shared_ptr<::redis::Pool> redis_;
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<Users> users_ = std::make_shared<Users>();
  std::shared_ptr<logging::MemorySink> log_ = std::make_shared<logging::MemorySink>();
  std::shared_ptr<model::EmailService> svc_;
};

TEST_F(EmailServiceTest, DailyLimit) {
  const int64_t domain = UniqueDomain();
  std::vector<std::vector<Email>> results;
  // The limit is 3: sends 1 to 3 go out as written, the 4th becomes the limit notice for both
  // recipients, the 5th gives nothing. That makes 3 * 2 + 2 = 8 e-mails in the queue.
  for (int i = 0; i < 5; i++) {
    auto c = s_.CreateContext();
    auto r = svc_->SendDomainEmail(*c, domain, "Alert", "motion", {"anna@x.test", "stranger@x.test"}, {}, 3);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    results.push_back(*r);
  }
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(results[i].size(), 2u) << i;
    EXPECT_EQ(results[i][0].Subject, "Alert") << "no prefix on domain e-mails";
    EXPECT_EQ(results[i][0].Body, "motion");
    EXPECT_FALSE(results[i][0].TemplateID);
  }
  ASSERT_EQ(results[3].size(), 2u);
  EXPECT_EQ(results[3][0].TemplateID, "ru/DAILY_LIMIT_EXCEEDED") << "in the recipient's locale";
  EXPECT_EQ(results[3][0].Subject, "[Tarvo] Превышение лимита");
  EXPECT_EQ(results[3][1].TemplateID, "en/DAILY_LIMIT_EXCEEDED") << "unknown recipients read English";
  EXPECT_TRUE(IsDailyLimitExceeded(s_.config->Email(), results[3][1]));
  EXPECT_FALSE(IsDailyLimitExceeded(s_.config->Email(), results[0][0]));
  EXPECT_TRUE(results[4].empty());
  EXPECT_EQ(queue_->sent.size(), 8u);

  // The count ends by the next UTC midnight.
  auto ttl = ::redis::Int(redis_->Do({"TTL", "counter:domainEmail:" + std::to_string(domain)}));
  ASSERT_TRUE(ttl.ok());
  core::Time now = core::Now();
  core::Time midnight = core::Time::Date(now.Year(), now.Month(), now.Day() + 1);
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a value above 0 rules out
  // both.
  EXPECT_GT(*ttl, 0);
  // The TTL was read before the clock and may be slightly larger than the time left now; the added
  // second allows for that.
  EXPECT_LE(*ttl, midnight.Unix() - now.Unix() + 1);

  // With a limit of 0 the first send is already one above it, as the 4th was above 3.
  auto zero = s_.CreateContext();
  auto first = svc_->SendDomainEmail(*zero, UniqueDomain(), "A", "b", {"bob@x.test"}, {}, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(IsDailyLimitExceeded(s_.config->Email(), (*first)[0])) << "a limit of 0 sends only the limit e-mail";
}

// A null pool does not stop the service from being made; the error comes with the counted send,
// and nothing is published.
TEST_F(EmailServiceTest, WithoutRedisTheLimitedSendFails) {
  Make(nullptr);
  auto c = s_.CreateContext();
  auto r = svc_->SendDomainEmail(*c, 1, "A", "b", {"bob@x.test"}, {}, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "email limit counter unavailable");
  EXPECT_TRUE(queue_->sent.empty());
}

TEST_F(EmailServiceTest, TemplatedKindsAndTheirVariables) {
  auto c = ctx::Context::Background();
  std::vector<Email> got;
  // An ASSERT inside the lambda ends the lambda and not the test, so a failed send leaves got one
  // short. The size check further down then stops the test before an index runs past the end.
  auto keep = [&](core::Result<Email> e) {
    ASSERT_TRUE(e.ok()) << e.error().Message();
    got.push_back(*e);
  };
  s_.links.BasePath = "https://web.example";
  Make(redis_);
  keep(svc_->SendNeedSetupPassword(c, "New@X.test", "pw\"1", "en"));
  keep(svc_->SendEmailConfirm(c, "Confirm@X.test", "t1", "ru"));
  keep(svc_->SendRecoveryConfirm(c, "Rec@X.test", "t2", "en"));
  keep(svc_->SendUserReactivationConfirm(c, "re@x.test", "t3", "de"));
  ASSERT_FALSE(svc_->SendOTP(c, "otp@x.test", "4711", "en"));
  ASSERT_FALSE(svc_->SendFailLoginAttempts(c, "Fail@X.test", "en"));
  auto tvc = s_.CreateContext();
  model::User anna, bob;
  anna.ID = 1;
  bob.ID = 2;
  // The domain is given by ID and without a name; the name in the expected link has to come from
  // the row inserted in set-up.
  model::AnalizedDomain d;
  d.Domain = model::Domain{};
  d.Domain->ID = 1;
  d.RoleName = "viewer";
  d.IsRoleNew = true;
  // Grant and revoke each get a scope that ends before the next begins, which fixes the order of
  // their e-mails in the queue.
  ASSERT_FALSE(tvc->DoInCurrentContext([&] {
    keep(svc_->SendGrantedAccessToDomains(*tvc, bob, anna, "viewer", {d}));
    return core::Error();
  }));
  model::Role role;
  role.ID = 5;
  ASSERT_FALSE(tvc->DoInCurrentContext([&] {
    keep(svc_->SendRevokeAccessToDomain(*tvc, bob, anna, role));
    return core::Error();
  }));

  // Payloads are compared as text, so key order and escaping count too. The set-up and confirm
  // e-mails go to the lower-cased address, while the recovery e-mail and the "email" variable keep
  // the caller's spelling.
  struct Want {
    std::string recipient, template_id, subject;
    std::optional<std::string> vars;
  } want[] = {
      {"new@x.test", "en/NEED_SETUP_PASSWORD", "[Tarvo] Successful registration",
       R"({"confirm_link":"https://web.example/dashboard","email":"New@X.test","password":"pw\"1"})"},
      {"confirm@x.test", "ru/EMAIL_CONFIRM", "[Tarvo] Подтверждение email",
       R"({"confirm_link":"https://web.example/emailConfirmation?token=t1"})"},
      {"Rec@X.test", "en/RECOVERY_CONFIRM", "[Tarvo] Password change",
       R"({"confirm_link":"https://web.example/recoveryConfirmation?token=t2"})"},
      {"re@x.test", "en/USER_REACTIVATION", "[Tarvo] User reactivation",
       R"({"confirm_link":"https://web.example/reactivationConfirmation?token=t3"})"},
      {"anna@x.test", "ru/GRANTED_ACCESS_TO_DOMAIN", "[Tarvo] Предоставлен доступ к домену",
       R"({"assigner":"Bob","role":"viewer","is_any_new_role":true,"domains_with_details":[{"domain_link":)"
       R"("\u003ca href=\"https://web.example/dashboard\"\u003eLobby \u0026lt;1\u0026gt;\u003c/a\u003e",)"
       R"("Domain":null,"RoleName":"viewer","IsRoleNew":true}]})"},
      {"anna@x.test", "ru/REVOKE_ACCESS_TO_DOMAIN", "[Tarvo] Доступ к домену закрыт",
       R"({"domain":"Lobby \u003c1\u003e","unassigner":"Bob"})"},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Recipient, want[i].recipient) << i;
    EXPECT_EQ(got[i].TemplateID, want[i].template_id) << i;
    EXPECT_EQ(got[i].Subject, want[i].subject) << i;
    EXPECT_EQ(got[i].VarsPayload, want[i].vars) << i;
    EXPECT_FALSE(got[i].Body) << i;
    EXPECT_EQ(got[i].SentStatus, "not_sent");
    EXPECT_TRUE(got[i].NextTryTime.Equal(got[i].CreateTime));
  }
  EXPECT_TRUE(IsGrantedAccessToDomain(s_.config->Email(), got[4]));
  EXPECT_TRUE(IsRevokeAccessToDomain(s_.config->Email(), got[5]));
  EXPECT_THAT(queue_->Recipients(), ElementsAre("new@x.test", "confirm@x.test", "Rec@X.test", "re@x.test", "otp@x.test",
                                                "fail@x.test", "anna@x.test", "anna@x.test"));
  // SendOTP and SendFailLoginAttempts return just an error, so their e-mails are not in got. They
  // are found in the queue at 4 and 5, after the four kept before them.
  EXPECT_EQ(queue_->sent[4].VarsPayload, R"({"otp":"4711"})");
  EXPECT_FALSE(queue_->sent[5].VarsPayload);
  int warnings = 0;
  for (const auto& l : log_->Lines())
    if (l.find("No template map for such locale") != std::string::npos) warnings++;
  EXPECT_EQ(warnings, 2) << "locale \"de\": template and subject each warn";

  model::User nobody;
  nobody.ID = 3;
  ASSERT_FALSE(tvc->DoInCurrentContext([&] {
    (void)tvc->GetTx().Exec("SELECT 1");
    // A user without an address is no error: the call succeeds, and the empty Recipient shows that
    // there was nobody to write to.
    auto none = svc_->SendGrantedAccessToDomains(*tvc, bob, nobody, "viewer", {d});
    EXPECT_TRUE(none.ok());
    if (none.ok()) {
      EXPECT_EQ(none->Recipient, "") << "no address, no e-mail";
    }
    return core::Error();
  }));
}

TEST_F(EmailServiceTest, BlockedAddressesGetNothing) {
  auto c = s_.CreateContext();
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    auto b = svc_->SaveBlockedEmail(*c, " A@X.com ", "{\"event\":\"bounce\"}");
    if (!b.ok()) return b.error();
    EXPECT_TRUE(*b);
    EXPECT_EQ((*b)->Email, "a@x.com");
    EXPECT_GT((*b)->ID, 0);
    // Saving an address that is already blocked succeeds with an empty optional, which tells the
    // caller that no new record was made.
    auto again = svc_->SaveBlockedEmail(*c, "a@X.COM", "again");
    if (!again.ok()) return again.error();
    EXPECT_FALSE(*again) << "the same address in another spelling";
    return nullptr;
  });
  ASSERT_FALSE(err);
  auto bg = ctx::Context::Background();
  auto e = svc_->SendEmailConfirm(bg, "a@x.com", "t", "en");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Recipient, "a@x.com") << "the e-mail is still returned";
  ASSERT_TRUE(svc_->SendRecoveryConfirm(bg, "A@X.com", "t", "en").ok());
  // Blocking keeps a recipient out of the queue but not out of the result: two e-mails come back,
  // one is published.
  auto list = svc_->SendDomainEmailUnLimited(*s_.CreateContext(), 1, "s", "b", {"a@x.com", "bob@x.test"}, {});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_THAT(queue_->Recipients(), ElementsAre("bob@x.test"));

  // A fresh service reads the table at start.
  queue_->sent.clear();
  // The service used so far saved the address itself and may know it from that; a new one has to
  // find it in the table.
  Make(redis_);
  ASSERT_TRUE(svc_->SendOTP(bg, "a@x.com", "1", "en") == nullptr);
  EXPECT_TRUE(queue_->sent.empty());
}

TEST_F(EmailServiceTest, DomainMailsGoOutOnlyAfterCommit) {
  auto c = s_.CreateContext();
  std::vector<model::Attachment> files{{"a.mp4", "https://f/a"}, {"b.jpg", "https://f/b"}};
  // The SELECT begins the scope's transaction, so there is a commit to wait for. The returned
  // error rolls it back, and the e-mail prepared in it is dropped.
  core::Error rolled = c->DoInCurrentContext([&]() -> core::Error {
    (void)c->GetTx().Exec("SELECT 1");
    auto r = svc_->SendDomainEmailUnLimited(*c, 1, "s", "text", {"bob@x.test"}, files);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(queue_->sent.empty()) << "not before the commit";
    return core::errors::New("later step failed");
  });
  ASSERT_TRUE(rolled);
  EXPECT_TRUE(queue_->sent.empty()) << "a rollback sends nothing";
  ASSERT_FALSE(c->DoInCurrentContext([&]() -> core::Error {
    (void)c->GetTx().Exec("SELECT 1");
    auto r = svc_->SendDomainEmailUnLimited(*c, 1, "s", "text", {"bob@x.test"}, files);
    return r.ok() ? nullptr : r.error();
  }));
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Body, "text\na.mp4: https://f/a\nb.jpg: https://f/b");
}

}  // namespace
}  // namespace local_tarvocloud::service::email
