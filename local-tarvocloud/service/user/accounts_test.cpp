// Registration, account creation, outside identities and password changes, on the cloud's
// schema and Redis.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/service/confirm/confirm.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/user/otp.h"
#include "local-tarvocloud/service/user/session.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "platform/core/strings.h"
#include "platform/redis/redis.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::user {
namespace {

// The fake clock starts here, and the ages of the rows in the jobs test are counted back from it.
const core::Time kStart = core::Time::Date(2026, 3, 1, 10, 0, 0);
constexpr int kRedisDB = 11;
// Serves both as the configured at-rest key and as the key of the fixture's own sealer, which is
// why a test can open what the services have sealed.
const std::string kKey(64, 'c');

// Reduces an error to status and key, leaving out any description, or to "ok" when there is none.
// Errors of other types keep their message, so a stub's own text can be compared directly.
std::string Text(const core::Error& err) {
  if (!err) return "ok";
  if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
  if (const auto* h = core::errors::As<util::HTTPError>(err)) return std::to_string(h->Code) + " " + h->Key;
  return err.Message();
}

// Records what would have been mailed. Confirmation and recovery share one token field, so it
// holds the token of whichever was sent last, and a test has to use it before causing another such
// mail.
class Mails : public model::testsupport::EmailServiceStub {
 public:
  std::vector<std::string> confirms, setup, recovery;
  std::string last_token;
  core::Result<model::Email> SendEmailConfirm(const ctx::Context&, const std::string& email, const std::string& token,
                                              const std::string& locale) override {
    confirms.push_back(email + " " + locale);
    last_token = token;
    return model::Email{};
  }
  // Keeps the password as mailed, so tests can compare it with the one chosen or generated.
  core::Result<model::Email> SendNeedSetupPassword(const ctx::Context&, const std::string& email,
                                                   const std::string& password, const std::string&) override {
    setup.push_back(email + " " + password);
    return model::Email{};
  }
  core::Result<model::Email> SendRecoveryConfirm(const ctx::Context&, const std::string& email,
                                                 const std::string& token, const std::string&) override {
    recovery.push_back(email);
    last_token = token;
    return model::Email{};
  }
};

// Stands in for the SMS gateway and keeps the one-time code.
class Texts : public model::testsupport::NotificationServiceStub {
 public:
  std::string last;
  core::Error SendSMS(const ctx::Context&, const model::SMS& s) override {
    // The code is taken to be the last word of the message. In a body without a space, rfind
    // returns npos, adding 1 wraps to 0, and the whole body is kept.
    last = s.Body.substr(s.Body.rfind(' ') + 1);
    return nullptr;
  }
};

// Collects the published events as raw JSON, so a test can compare their exact bytes or see that
// none went out.
class Published : public model::testsupport::QueueServiceStub {
 public:
  std::vector<std::string> tasks;
  core::Error PublishTarvoDataEvent(const json::RawMessage& v) override {
    tasks.push_back(v.bytes());
    return nullptr;
  }
};

// Lets a test make the demo role step fail, which aborts a user creation part way through.
class Roles : public model::testsupport::RoleServiceStub {
 public:
  bool fail = false;
  core::Result<model::User> AssignDemoRoleIfNeeded(model::DBContext&, const model::User& u) override {
    if (fail) return core::errors::New("demo role failed");
    return u;
  }
};

// Gives each user the same three domains, 100 to 102, so a complete password change marks three of
// them.
class Domains : public model::testsupport::DomainServiceStub {
 public:
  core::Result<std::vector<model::Domain>> ListDomainsByUser(model::DBContext&, const model::User&) override {
    std::vector<model::Domain> ds(3);
    for (int i = 0; i < 3; i++) ds[i].ID = 100 + i;
    return ds;
  }
};

// Records the domains marked as changed. The failure check comes before the recording, so the
// failing domain is not in the list. The default of 0 matches none of the ids in use.
class Marks : public model::testsupport::SynchronizationServiceStub {
 public:
  std::vector<int64_t> marked;
  int64_t fail_at = 0;
  core::Error MarkDomainSecurityConfigurationChanged(model::DBContext&, const model::Domain& d) override {
    if (d.ID == fail_at) return core::errors::New("mark failed");
    marked.push_back(d.ID);
    return nullptr;
  }
};

// Backs the cache service with a real memoizer instead of a stub, so loads are remembered and
// deletions take effect as they do behind the service.
class MemoCache : public model::CacheService {
 public:
  void Delete(const std::string& key) override { m->Delete(key); }
  util::memoize::Outcome Memoize(const std::string& key, const std::function<util::memoize::Outcome()>& load) override {
    return m->Memoize(key, load);
  }
  std::shared_ptr<util::memoize::Memoizer> m = util::memoize::NewMemoizer(60 * core::Second, 5 * core::Second);
};

// Runs the user service on a real database, Redis, session, token and confirmation services. Mail,
// SMS, the queue, roles, domains and synchronization are recording stubs. The stubs are members,
// so a test can inspect them or make them fail at any time.
class Accounts : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    // The Redis address comes from the environment, and the tests need it to be set.
    const char* addr = std::getenv("TC_REDIS_ADDR");
    TC_REQUIRE(addr && *addr, "TC_REDIS_ADDR not set");
    ::redis::Options o;
    o.addr = addr;
    o.db = kRedisDB;
    redis_ = *::redis::NewPool(o);
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    // Reads the settings from a fixed map, so the secrets and options of the surrounding
    // environment play no part.
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                          {"TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", kKey}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    // The configuration is in place before the services are built from it. The user service is
    // made last and then put into its own slot, so that others can reach it through the same
    // service table.
    s_.slots.AuthService = *auth::Service::New(**cfg, clock_);
    s_.slots.SessionService = std::make_shared<SessionService>(clock_);
    s_.slots.CacheService = std::make_shared<MemoCache>();
    s_.slots.TokenConfirm = *confirm::TokenConfirmService::New(**cfg, clock_);
    s_.slots.EmailService = mail_;
    s_.slots.NotificationService = sms_;
    s_.slots.QueueService = queue_;
    s_.slots.RoleService = roles_;
    s_.slots.DomainService = domains_;
    s_.slots.SynchronizationService = marks_;
    sealer_ = std::make_shared<confirm::PasswordSealer>(*confirm::PasswordSealer::New(kKey));
    users_ = std::make_shared<Service>(s_, redis_, nullptr, std::vector<std::string>{}, clock_, sealer_);
    s_.slots.UserService = users_;
    // Redis is shared between tests and runs, so each test works under a random address. It is in
    // lower case because the service stores addresses that way, and tests compare against it
    // directly.
    email_ = "new-" + core::strings::ToLower(util::randString(12)) + "@example.com";
  }
  void TearDown() override {
    // Removes a pending registration that a test may have left behind. The pool is null if the
    // setup ended before creating it.
    if (redis_) (void)redis_->Do({"DEL", "redisTempUserStore:" + email_});
  }
  // Runs the function in a context of its own and returns its error. An error rolls the work back,
  // which the tests for password changes and reactivation depend on; success commits it before Run
  // returns.
  template <class F>
  core::Error Run(F&& f) {
    return s_.DoInNewContext([&](model::TVCContext& c) -> core::Error { return f(c); });
  }
  // Returns "ok" or the refusal as text. Nothing is kept from a successful sign-in, so it serves
  // purely as a check of the password.
  std::string SignIn(const std::string& email, const std::string& password) {
    auto c = s_.CreateContext();
    return Text(users_->Authenticate(*c, email, password, "web", std::nullopt, "10.0.0.1:1").error());
  }
  // Reads one text value straight from the pool, outside the context of any call, so it sees
  // committed data. The statement must take the id as its first parameter.
  std::string Column(const std::string& sql, int64_t id) {
    std::string v;
    EXPECT_FALSE(s_.db->QueryRow(sql, id).Scan(v)) << sql;
    return v;
  }
  int64_t IDOf(const std::string& email) {
    int64_t id = 0;
    EXPECT_FALSE(s_.db->QueryRow("SELECT id FROM users WHERE email = $1", email).Scan(id));
    return id;
  }
  // Starts at -1 so that a failed query cannot pass for a count of zero.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow(sql).Scan(n));
    return n;
  }

  // Declared first and so destroyed last, after the services that were built with it.
  tctest::clock::FakeClock clock_{kStart};
  helper::testsupport::FakeServices s_;
  std::shared_ptr<::redis::Pool> redis_;
  std::shared_ptr<Mails> mail_ = std::make_shared<Mails>();
  std::shared_ptr<Texts> sms_ = std::make_shared<Texts>();
  std::shared_ptr<Published> queue_ = std::make_shared<Published>();
  std::shared_ptr<Roles> roles_ = std::make_shared<Roles>();
  std::shared_ptr<Domains> domains_ = std::make_shared<Domains>();
  std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
  std::shared_ptr<confirm::PasswordSealer> sealer_;
  std::shared_ptr<Service> users_;
  std::string email_;
};

TEST_F(Accounts, RegistrationByMailEndsInASignInWithThePasswordAsTyped) {
  // The outer spaces are deliberate parts of the password: they must survive both the sealed copy
  // and the hash used for signing in.
  const std::string password = " Typed pass ";
  model::UserSignUpResponseEntity out;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    // The address arrives in upper case with leading spaces and the locale in upper case with
    // spaces around it. The mail is expected to carry both trimmed and in lower case.
    out = TC_TRY(users_->RegisterTempUser(c, "  " + core::strings::ToUpper(email_), password, "web", " RU ",
                                          std::nullopt, std::nullopt));
    return nullptr;
  }));
  EXPECT_FALSE(out.NeedOTPCheck);
  EXPECT_EQ(mail_->confirms, std::vector<std::string>{email_ + " ru"});
  // The highest id belongs to the confirmation just stored, as the registration above is the one
  // that created it.
  std::string stored =
      Column("SELECT password FROM token_confirm WHERE id = $1", Count("SELECT max(id) FROM token_confirm"));
  EXPECT_TRUE(stored.starts_with("sealed1:")) << stored;
  EXPECT_EQ(stored.find("Typed"), std::string::npos);

  model::User u;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    u = TC_TRY(users_->ConfirmUserRegistration(c, mail_->last_token));
    return nullptr;
  }));
  EXPECT_EQ(u.Email, email_);
  EXPECT_EQ(u.Locale, "ru");
  EXPECT_TRUE(u.UserSpecifiedPassword);
  EXPECT_EQ(SignIn(email_, password), "ok");
  // The same password without its outer spaces must be refused; trimming it anywhere on the way
  // would make this sign-in pass.
  EXPECT_EQ(SignIn(email_, "Typed pass"), "401 error.wrong.password");
  std::string tvn = Column("SELECT tvn_password FROM users WHERE id = $1", u.ID);
  EXPECT_TRUE(tvn.starts_with("sealed1:")) << tvn;
  // Opening the stored copy gives back the exact text, so it is sealed with the configured key and
  // not hashed.
  EXPECT_EQ(*sealer_->Open(tvn), password);
  EXPECT_EQ(queue_->tasks.size(), 1u);
  // The user chose this password, so no mail with a password is due.
  EXPECT_TRUE(mail_->setup.empty());
  // The token serves once; the address is taken now.
  EXPECT_EQ(
      Text(Run([&](model::TVCContext& c) { return users_->ConfirmUserRegistration(c, mail_->last_token).error(); })),
      "400 error.confirm.token.already.used");
  EXPECT_EQ(Text(Run([&](model::TVCContext& c) {
              return users_->RegisterTempUser(c, email_, "x", "web", "en", std::nullopt, std::nullopt).error();
            })),
            "400 error.register.user.already.exists");
}

// Confirms one token from two transactions that overlap. The second has to wait for the first and
// then see the token as used, leaving one user and one published event.
TEST_F(Accounts, OfTwoConfirmationsAtOnceTheSecondIsRefused) {
  ASSERT_FALSE(Run([&](model::TVCContext& c) {
    return users_->RegisterTempUser(c, email_, "Pass word 1", "web", "en", std::nullopt, std::nullopt).error();
  }));
  std::string token = mail_->last_token;
  // The first confirmation holds its transaction open until the second one waits on it.
  std::mutex mu;
  std::condition_variable cv;
  bool first_done = false, release = false;
  core::Error first, second;
  std::thread a([&] {
    first = Run([&](model::TVCContext& c) -> core::Error {
      // By now the user and the used token are written but not committed. Waiting inside the
      // function keeps the transaction open, and with it the row lock that the second confirmation
      // runs into.
      TC_TRY(users_->ConfirmUserRegistration(c, token));
      std::unique_lock l(mu);
      first_done = true;
      cv.notify_all();
      // The wait gives up the mutex, so the main thread can take it to set the flag. The predicate
      // covers a release that comes before the wait as well as spurious wake-ups.
      cv.wait(l, [&] { return release; });
      return nullptr;
    });
  });
  {
    std::unique_lock l(mu);
    // Continues when the first confirmation has done its writes, so the second thread cannot
    // overtake it.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return first_done; }));
  }
  std::thread b(
      [&] { second = Run([&](model::TVCContext& c) { return users_->ConfirmUserRegistration(c, token).error(); }); });
  // Released once the second one is blocked on the first's row (or has already answered).
  for (int i = 0; i < 500; i++) {
    // Looks for a backend of this database that is waiting on a lock, which is the sign that the
    // second confirmation is blocked. It polls up to 500 times with 10 ms between, about five
    // seconds, and then goes on in any case, since the second may already have answered.
    if (Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
              "current_database()") > 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    // The flag changes under the mutex, so the waiting thread either sees it in its predicate or
    // is already waiting when the notification arrives.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(Text(first), "ok");
  EXPECT_EQ(Text(second), "400 error.confirm.token.already.used");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE email = '" + email_ + "'"), 1);
  EXPECT_EQ(queue_->tasks.size(), 1u);
}

TEST_F(Accounts, RegistrationByCodeKeepsNothingClearInRedis) {
  s_.Config().Auth().Mode2FA = "sms";
  // The authenticator is replaced after the mode is set, so that the service works with one made
  // for SMS codes.
  users_->ReplaceOTPAuthenticator(NewOTPAuthenticator(s_, redis_, clock_));
  const std::string password = "sms Pass 1";
  model::UserSignUpResponseEntity out;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    out = TC_TRY(users_->RegisterTempUser(c, email_, password, "web", "en", "+79990000001", std::nullopt));
    return nullptr;
  }));
  EXPECT_TRUE(out.NeedOTPCheck);
  EXPECT_TRUE(mail_->confirms.empty());
  // Reads the stored registration directly from Redis, since the check concerns the bytes kept
  // there and not what the service returns.
  auto raw = redis_->Do({"GET", "redisTempUserStore:" + email_});
  ASSERT_TRUE(raw.ok() && !raw->IsNil());
  EXPECT_EQ(raw->str.find("sms Pass"), std::string::npos) << raw->str;
  EXPECT_NE(raw->str.find("sealed1:"), std::string::npos);

  // A wrong code leaves the registration pending, as the correct one is accepted right after it.
  EXPECT_EQ(Text(Run([&](model::TVCContext& c) { return users_->VerifyOTPSignUP(c, email_, "bad"); })),
            "403 error.otp.wrong");
  // The correct code sends the confirmation mail, which was held back until now, and removes the
  // pending entry. Repeating the code then fails because the registration is gone, not because the
  // code is wrong.
  ASSERT_FALSE(Run([&](model::TVCContext& c) { return users_->VerifyOTPSignUP(c, email_, sms_->last); }));
  EXPECT_EQ(mail_->confirms, std::vector<std::string>{email_ + " en"});
  EXPECT_EQ(*::redis::Int(redis_->Do({"EXISTS", "redisTempUserStore:" + email_})), 0);
  EXPECT_EQ(Text(Run([&](model::TVCContext& c) { return users_->VerifyOTPSignUP(c, email_, sms_->last); })),
            "403 error.temp.user.not.found");
  model::User u;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    u = TC_TRY(users_->ConfirmUserRegistration(c, mail_->last_token));
    return nullptr;
  }));
  // The telephone number has travelled from the Redis entry through the mail confirmation to the
  // new user.
  EXPECT_EQ(u.PhoneNumber, model::NullString::Of("+79990000001"));
  // Two-factor sign-in is switched off so that the password alone decides the check below.
  s_.Config().Auth().Enable2FA = false;
  EXPECT_EQ(SignIn(email_, password), "ok");
}

TEST_F(Accounts, ACreationRolledBackPublishesNothing) {
  model::User admin;
  admin.ID = 1;
  admin.Locale = "de";
  roles_->fail = true;
  // CreateUser gets a plain context here and not one from Run, so the rollback under test is its
  // own. The stub fails a late step, and the user row, the event and the mail must all be missing
  // afterwards.
  auto c = s_.CreateContext();
  auto r = users_->CreateUser(*c, admin, email_, "Login", "Chosen pw", std::nullopt, false, std::nullopt);
  EXPECT_EQ(Text(r.error()), "demo role failed");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE email = '" + email_ + "'"), 0);
  EXPECT_TRUE(queue_->tasks.empty());
  EXPECT_TRUE(mail_->setup.empty());

  roles_->fail = false;
  auto c2 = s_.CreateContext();
  // The same creation with the stub working shows that the failed attempt left nothing in the way.
  // The new user takes the administrator's locale, "de", and the last argument becomes the limit
  // of 7.
  r = users_->CreateUser(*c2, admin, email_, "Login", "Chosen pw", std::nullopt, true, 7);
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(r->Locale, "de");
  EXPECT_EQ(r->IndicesLimit, model::NullInt64::Of(7));
  EXPECT_EQ(mail_->setup, std::vector<std::string>{email_ + " Chosen pw"});
  // The event is compared byte for byte, including the order of its fields. User and organisation
  // share the new user's id and the name.
  EXPECT_EQ(queue_->tasks, (std::vector<std::string>{R"({"type":"tvdEventCreateCustomerWithPresets","userID":)" +
                                                     std::to_string(r->ID) + R"(,"userName":"Login","orgID":)" +
                                                     std::to_string(r->ID) + R"(,"orgName":"Login"})"}));
  auto c3 = s_.CreateContext();
  EXPECT_EQ(Text(users_->CreateUser(*c3, admin, email_, "L", "p", std::nullopt, false, std::nullopt).error()),
            "400 user with set login already exist");
}

TEST_F(Accounts, OutsideIdentitiesFindOrMakeTheirUser) {
  std::string known = email_;
  ASSERT_FALSE(Run([&](model::TVCContext& c) {
    return users_->CreateUserByEmail(c, known, known, "pw", "en", std::nullopt).error();
  }));
  int64_t known_id = IDOf(known);
  // Creating the known user may have sent mail and events of its own, so the records are emptied
  // before anything is counted.
  mail_->setup.clear();
  queue_->tasks.clear();
  // Runs the lookup in its own transaction and gives its outcome as text. The output user is
  // written on success alone and otherwise keeps its earlier value.
  auto get = [&](model::AuthUserInfo info, model::User* out = nullptr) {
    return Text(Run([&](model::TVCContext& c) -> core::Error {
      auto u = TC_TRY(users_->GetOrCreateByInfo(c, info));
      if (out) *out = u;
      return nullptr;
    }));
  };
  model::AuthUserInfo google;
  // The address comes in upper case and must still find the existing user, who is then linked to
  // the identity.
  google.Email = core::strings::ToUpper(known);
  google.GoogleID = "g-1";
  google.Name = "G";
  model::User u;
  EXPECT_EQ(get(google, &u), "ok");
  EXPECT_EQ(u.ID, known_id);
  EXPECT_EQ(u.TVNPassword, "pw");  // the on-site copy comes opened
  EXPECT_EQ(Column("SELECT google_id FROM users WHERE id = $1", known_id), "g-1");
  std::vector<model::User> all;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    all = TC_TRY(users_->GetUsers(c));
    return nullptr;
  }));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].TVNPassword, "pw");

  // The existing user is found by address here too, but no Apple id is written to the row, in
  // contrast to the Google id above.
  model::AuthUserInfo apple;
  apple.Email = known;
  apple.AppleID = "a-1";
  EXPECT_EQ(get(apple, &u), "ok");
  EXPECT_EQ(u.ID, known_id);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE apple_id IS NOT NULL"), 0);

  // An address the provider did not confirm links to nobody: the new account collides.
  model::AuthUserInfo vk_mobile;
  vk_mobile.Email = known;
  vk_mobile.VkID = "vk-1";
  vk_mobile.EmailUnverified = true;
  // Checks that the call fails without fixing the text. The existing user must not gain the
  // identity, which the count below confirms.
  EXPECT_NE(get(vk_mobile), "ok");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE vk_id = 'vk-1'"), 0);

  model::AuthUserInfo saml;
  // An identity from a customer's directory makes a user without a password mail or an event. Its
  // local name is trimmed and put in lower case, and the blank locale falls back to "en".
  saml.Email = "saml-" + known;
  saml.LocalUserInfo = " Corp\\Someone ";
  saml.VSAASCustomerID = "cust-1";
  saml.Locale = "  ";
  EXPECT_EQ(get(saml, &u), "ok");
  EXPECT_TRUE(u.UserSpecifiedPassword);
  EXPECT_EQ(u.LocalUserInfo, model::NullString::Of("corp\\someone"));
  EXPECT_EQ(u.Locale, "en");
  EXPECT_TRUE(mail_->setup.empty());
  EXPECT_TRUE(queue_->tasks.empty());
  model::User again;
  // The second visit brings a different address and different letter case. It must reach the same
  // user, so the normalised local name decides and not the address.
  saml.Email = "other@example.com";
  saml.LocalUserInfo = "CORP\\SOMEONE";
  EXPECT_EQ(get(saml, &again), "ok");
  EXPECT_EQ(again.ID, u.ID);

  // An unknown Google identity makes a new user with a generated password of 20 characters. That
  // password is returned and mailed in the clear but stored sealed, and the user counts as not
  // having chosen it.
  model::AuthUserInfo fresh;
  fresh.Email = "google-" + known;
  fresh.GoogleID = "g-2";
  fresh.Name = "Fresh";
  EXPECT_EQ(get(fresh, &u), "ok");
  EXPECT_FALSE(u.UserSpecifiedPassword);
  ASSERT_EQ(mail_->setup.size(), 1u);
  EXPECT_EQ(mail_->setup[0], "google-" + known + " " + u.TVNPassword);
  EXPECT_EQ(u.TVNPassword.size(), 20u);
  EXPECT_EQ(queue_->tasks.size(), 1u);
  EXPECT_TRUE(Column("SELECT tvn_password FROM users WHERE id = $1", u.ID).starts_with("sealed1:"));
}

TEST(PasswordPolicy, CharacterClasses) {
  // A password needs at least eight characters, with upper case, lower case, a digit and a symbol
  // among them. A space is no symbol, while "€" is one, and an invalid UTF-8 byte does not count
  // as one. The literal holding \xff is split because a hex escape would take in the letters
  // "aaaa" after it as further digits.
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"Aa1!aaaa", true},
      {"Aa1!aaa", false},
      {"Aa1 aaaa", false},
      {"aa1!aaaa", false},
      {"AA1!AAAA", false},
      {"Aa!!aaaa", false},
      {"Жж1!жжжж", true},
      {"Ǆa1+aaaa", true},  // title case
      {"Aa1€aaaa", true},
      {"Aa1\xff"
       "aaaa",
       false},
      {"Aa1!\xff", false},
      {"ǅǅ1!ǅǅǅǅ", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(MatchPasswordCharRequirements(tc.password), tc.ok) << tc.password;
}

TEST_F(Accounts, PasswordChangesKeepAHistoryOfEightAndMarkTheDomains) {
  ASSERT_FALSE(Run([&](model::TVCContext& c) {
    return users_->CreateUserByEmail(c, email_, email_, "pw0", "en", std::nullopt).error();
  }));
  model::User u;
  // The id alone is enough for the change; the service reads the rest of the user itself.
  u.ID = IDOf(email_);
  s_.Config().Auth().EnableUsedPasswordsCheck = true;
  auto change = [&](const std::string& from, const std::string& to) {
    return Text(Run([&](model::TVCContext& c) { return users_->ChangePassword(c, u, from, to).error(); }));
  };
  // The current password belongs to the history from the start, so changing it to itself is
  // refused.
  EXPECT_EQ(change("pw0", "pw0"), "400 error.password.was.used");
  EXPECT_EQ(change("wrong", "pw1"), "403 error.wrong.old.password");
  // Seven changes lead from pw0 to pw7, and three domains are marked for each, which makes the 21
  // below.
  for (int i = 1; i <= 7; i++) ASSERT_EQ(change("pw" + std::to_string(i - 1), "pw" + std::to_string(i)), "ok") << i;
  EXPECT_EQ(marks_->marked.size(), 21u);  // three domains a change
  // pw0..pw7 are the last eight: each is refused, and pw0 comes free after one more change.
  for (int i = 0; i <= 7; i++) EXPECT_EQ(change("pw7", "pw" + std::to_string(i)), "400 error.password.was.used") << i;
  // The last eight are now pw1 to pw8, so pw0 has dropped out and may be used again.
  ASSERT_EQ(change("pw7", "pw8"), "ok");
  EXPECT_EQ(change("pw8", "pw0"), "ok");
  EXPECT_EQ(SignIn(email_, "pw0"), "ok");

  marks_->marked.clear();
  // The domains are marked in the order 100, 101, 102. The error at 101 ends the change, so 100 is
  // recorded and 102 is never reached.
  marks_->fail_at = 101;
  EXPECT_EQ(change("pw0", "pw9"), "mark failed");
  EXPECT_EQ(marks_->marked, std::vector<int64_t>{100});
  EXPECT_EQ(SignIn(email_, "pw0"), "ok");  // the failed change was rolled back

  marks_->fail_at = 0;
  // With hidden passwords the on-site copy is cleared by the change, while the sign-in hash is
  // still replaced.
  s_.Config().Auth().HidePasswords = true;
  ASSERT_EQ(change("pw0", "pw9"), "ok");
  EXPECT_EQ(Column("SELECT tvn_password FROM users WHERE id = $1", u.ID), "");
}

TEST_F(Accounts, TheSecurityJobsCountWholeDays) {
  // Inserts a user whose last password change and last activity both lie the given time before the
  // clock's start, so one row serves both jobs.
  auto add = [&](const std::string& email, core::Duration ago) {
    int64_t id = 0;
    EXPECT_FALSE(s_.db
                     ->QueryRow("INSERT INTO users (title, password, salt, email, tvn_password, locale, "
                                "user_specified_password, tvn_change_time, last_activity_time) VALUES ('T', 'h', 's', "
                                "$1, '', 'en', true, $2, $2) RETURNING id",
                                email, kStart.Add(-ago))
                     .Scan(id));
    return id;
  };
  // One user is exactly 45 days old, the other an hour short of it. With a limit of 45 the first
  // has to be caught and the second left alone, which pins both the boundary and the rounding down
  // to whole days.
  int64_t old45 = add("a45-" + email_, 45 * 24 * core::Hour);
  int64_t young = add("a44-" + email_, 44 * 24 * core::Hour + 23 * core::Hour);
  auto& a = s_.Config().Auth();
  a.BlockInActiveUserAfterDays = 45;
  // The jobs run on the database itself, outside any transaction.
  auto run = [&]() -> core::Error {
    auto c = s_.CreateContext();
    // An error in the first job returns at once, so the second runs only after the first has
    // succeeded.
    TC_CHECK(users_->SetIfNeededPasswordsNeedChange(*c));
    return users_->BlockInactiveUsersIfNeeded(*c);
  };
  ASSERT_FALSE(run());  // both jobs off: nothing changes
  EXPECT_EQ(Column("SELECT user_specified_password::text FROM users WHERE id = $1", old45), "true");
  a.EnableForcePasswordChange = true;
  a.BlockInActiveUser = true;
  ASSERT_FALSE(run());
  // The two flags are joined into one string. "falsetrue" means that the password no longer counts
  // as chosen by the user and that the user is blocked; the younger user keeps the opposite pair.
  EXPECT_EQ(Column("SELECT user_specified_password::text || is_blocked::text FROM users WHERE id = $1", old45),
            "falsetrue");
  EXPECT_EQ(Column("SELECT user_specified_password::text || is_blocked::text FROM users WHERE id = $1", young),
            "truefalse");
}

TEST_F(Accounts, RecoveryEndsTheSessionsAtTheConfirmation) {
  ASSERT_FALSE(Run([&](model::TVCContext& c) {
    return users_->CreateUserByEmail(c, email_, email_, "old pw", "en", std::nullopt).error();
  }));
  model::User u;
  u.ID = IDOf(email_);
  model::OAuthTokens t;
  // Opens a session directly through the token service, giving the test an access token to follow
  // through the recovery.
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    t = TC_TRY(s_.AuthService()->GenerateTokens(c, u, "web", "1.1.1.1")).Tokens;
    return nullptr;
  }));
  // Returns the error of looking up the user by the access token, so a false result means that the
  // session still works.
  auto active = [&] {
    return Run([&](model::TVCContext& c) { return s_.AuthService()->GetUserByAccessToken(c, t.AccessToken).error(); });
  };
  EXPECT_EQ(Text(Run([&](model::TVCContext& c) { return users_->PasswordRecoveryRequest(c, "nobody@example.com"); })),
            "400 error.recovery.email.not.exists");
  ASSERT_FALSE(Run([&](model::TVCContext& c) { return users_->PasswordRecoveryRequest(c, email_); }));
  EXPECT_EQ(mail_->recovery, std::vector<std::string>{email_});
  // Asking for a recovery does not touch the session; otherwise anyone knowing an address could
  // sign its owner out.
  EXPECT_FALSE(active());
  ASSERT_FALSE(
      Run([&](model::TVCContext& c) { return users_->ConfirmRecovery(c, mail_->last_token, "new pw").error(); }));
  EXPECT_EQ(Text(active()), "401 error.not.authenticated");
  EXPECT_EQ(SignIn(email_, "new pw"), "ok");
  // The recovery token serves once: the second attempt is refused although its new password
  // differs.
  EXPECT_EQ(Text(Run([&](model::TVCContext& c) {
              return users_->ConfirmRecovery(c, mail_->last_token, "newer pw").error();
            })),
            "400 error.confirm.token.already.used");
}

TEST_F(Accounts, TelephoneChanges) {
  ASSERT_FALSE(Run([&](model::TVCContext& c) {
    return users_->CreateUserByEmail(c, email_, email_, "pw", "en", std::nullopt).error();
  }));
  int64_t id = IDOf(email_);
  // The history time marks this user as deleted. Its telephone number still counts as taken.
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO users (title, password, salt, email, tvn_password, locale, phone_number, "
                         "history_time) VALUES ('T', 'h', 's', $1, '', 'en', '+7000', now())",
                         "gone-" + email_)
                  .ok());
  model::User u;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    u = *TC_TRY(users_->GetUserByID(c, id));
    return nullptr;
  }));
  // Uses a plain context, and writes the flag on success alone, so a refusal leaves the caller's
  // value as it was.
  auto change = [&](const std::string& phone, bool* sent = nullptr) {
    auto c = s_.CreateContext();
    auto r = users_->ChangePhoneNumber(*c, u, phone);
    if (r.ok() && sent) *sent = *r;
    return Text(r.error());
  };
  auto verify = [&](const std::string& code) {
    auto c = s_.CreateContext();
    return Text(users_->VerifyPhoneNumber(*c, u, code));
  };
  EXPECT_EQ(change("+7000"), "400 error.phone.number.already.exist");  // a deleted user's number
  // Starts as true so that the false expected below must come from the call. Without a second
  // factor the number is stored at once and no code is sent.
  bool sent = true;
  EXPECT_EQ(change("+7001", &sent), "ok");
  EXPECT_FALSE(sent);
  EXPECT_EQ(Column("SELECT phone_number FROM users WHERE id = $1", id), "+7001");

  s_.Config().Auth().Mode2FA = "sms";
  users_->ReplaceOTPAuthenticator(NewOTPAuthenticator(s_, redis_, clock_));
  // No change is pending yet, so any code meets "not found" and not "wrong code".
  EXPECT_EQ(verify("123456"), "403 error.temp.user.not.found");
  EXPECT_EQ(change("+7002", &sent), "ok");
  EXPECT_TRUE(sent);
  // The old number stays in the row until the code has been verified.
  EXPECT_EQ(Column("SELECT phone_number FROM users WHERE id = $1", id), "+7001");
  // A wrong code keeps the pending change, which the correct code then completes. After that the
  // entry is gone, and the same code finds nothing to verify.
  EXPECT_EQ(verify("bad"), "403 error.otp.wrong");
  EXPECT_EQ(verify(sms_->last), "ok");
  EXPECT_EQ(Column("SELECT phone_number FROM users WHERE id = $1", id), "+7002");
  EXPECT_EQ(verify(sms_->last), "403 error.temp.user.not.found");
  (void)redis_->Do({"DEL", "redisOTPStore:" + std::to_string(id)});
}

TEST_F(Accounts, ReactivationNeedsABlockedUserAndTheCurrentPassword) {
  ASSERT_FALSE(Run([&](model::TVCContext& c) {
    return users_->CreateUserByEmail(c, email_, email_, "current pw", "en", std::nullopt).error();
  }));
  int64_t id = IDOf(email_);
  // Makes the token through the confirmation service and returns its text, so no mail has to be
  // captured.
  auto token = [&] {
    model::TokenConfirm t;
    EXPECT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
      t = TC_TRY(s_.TokenConfirm()->CreateUserReactivationToken(c, email_, "en"));
      return nullptr;
    }));
    return t.Token;
  };
  auto reactivate = [&](const std::string& t, const std::string& pw) {
    return Text(Run([&](model::TVCContext& c) { return users_->ReactivationConfirm(c, t, pw).error(); }));
  };
  std::string t = token();
  // Each refusal ends in an error, so Run rolls its transaction back. The same token can therefore
  // go through all the attempts up to the successful one.
  EXPECT_EQ(reactivate(t, "current pw"), "400 error.user.not.blocked");
  ASSERT_TRUE(s_.db->Exec("UPDATE users SET is_blocked = true WHERE id = $1", id).ok());
  EXPECT_EQ(reactivate(t, "other pw"), "401 error.wrong.password");
  EXPECT_EQ(reactivate(t, "current pw"), "ok");  // the refusals left the token unused
  EXPECT_EQ(Column("SELECT is_blocked::text || (last_activity_time IS NOT NULL)::text FROM users WHERE id = $1", id),
            "falsetrue");
  EXPECT_EQ(reactivate(t, "current pw"), "400 error.confirm.token.already.used");
}

TEST_F(Accounts, TheCharacterRuleGuardsRegistrationAndCreation) {
  s_.Config().Auth().EnablePasswordCharRequirements = true;
  auto reg = [&](const std::string& pw) {
    return Text(Run([&](model::TVCContext& c) {
      return users_->RegisterTempUser(c, email_, pw, "web", "en", std::nullopt, std::nullopt).error();
    }));
  };
  // Eight characters with all four classes, the shortest password the rule accepts.
  EXPECT_EQ(reg("short1!A"), "ok");
  // Long enough, with both letter cases and a digit, but its spaces do not count as symbols.
  EXPECT_EQ(reg("no symbols 1A"), "400 error.compliance.password.complexity.policies");
  EXPECT_EQ(
      Text(Run([&](model::TVCContext& c) {
        // The password "x" would break the rule as well, yet the answer concerns the address, so
        // the address is checked first.
        return users_->RegisterTempUser(c, "not an address", "x", "web", "en", std::nullopt, std::nullopt).error();
      })),
      "400 email.invalid.email");
}

}  // namespace
}  // namespace local_tarvocloud::service::user
