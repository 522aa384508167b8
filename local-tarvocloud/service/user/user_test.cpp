/*
 * Drives password sign-in, the older password check and the second factor against a real
 * PostgreSQL database and Redis, with time, mail and, by default, captcha and code sending
 * replaced by fakes. The SignIn fixture wires these into one user service and keeps hold of the
 * fakes, so a test acts through the service and then reads what was recorded, stored or left in
 * Redis. Errors are flattened to one line of text, which lets a test compare status, key and
 * description at once. TwoFactor builds on the same fixture but puts back the code store that
 * works on Redis. Settings are changed after the fixture is set up and before the calls they
 * should affect.
 */
#include "local-tarvocloud/service/user/user.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/user/captcha.h"
#include "local-tarvocloud/service/user/otp.h"
#include "local-tarvocloud/service/user/session.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "platform/core/strings.h"
#include "platform/redis/redis.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"
#include "testing/recaptcha/recaptcha.h"

namespace local_tarvocloud::service::user {
namespace {

// The fake clock starts here and moves only when a test advances it. Expiry kept by Redis itself
// still runs on real time.
const core::Time kStart = core::Time::Date(2026, 3, 1, 10, 0, 0);
// A database of its own on the shared server, so nothing here meets other tests' keys.
constexpr int kRedisDB = 11;

TEST(PasswordHash, SaltThenPasswordAsGiven) {
  // Known digests of "abc" and of "" (SHA-512 test vectors).
  EXPECT_EQ(HashPassword("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442364"
            "3ce80e2a9ac94fa54ca49f");
  // The arguments are password then salt, but the digest is taken over salt then password: "ab"
  // followed by "c" is "abc".
  EXPECT_EQ(HashPasswordWithSalt("c", "ab"), HashPassword("abc"));
  // The blanks around the password are part of it, so the trimmed form must give another hash
  // under the same salt.
  auto [hash, salt] = GeneratePasswordHashAndSalt(" Secret ");
  EXPECT_EQ(salt.size(), 32u);
  // No character outside the set is found, so all 32 are ASCII letters or digits.
  EXPECT_EQ(salt.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_EQ(hash, HashPasswordWithSalt(" Secret ", salt));
  EXPECT_NE(hash, HashPasswordWithSalt("Secret", salt));
  // The same password gets a new salt on each call, so equal passwords don't share a hash.
  EXPECT_NE(GeneratePasswordHashAndSalt("x").second, GeneratePasswordHashAndSalt("x").second);
}

TEST(Need2FA, ByCoverage) {
  struct Case {
    bool enabled;
    std::string coverage;
    bool admin, want;
  };
  // The switch wins over the coverage, "all" covers non-admins too, and the coverage is matched
  // exactly: "All", an empty string and "admins " with a trailing blank cover nobody, not even an
  // admin.
  const Case cases[] = {
      {false, "all", true, false},    {true, "admins", true, true}, {true, "admins", false, false},
      {true, "all", false, true},     {true, "All", true, false},   {true, "", true, false},
      {true, "admins ", true, false},
  };
  for (const auto& c : cases) {
    model::User u;
    u.IsAdmin = c.admin;
    EXPECT_EQ(Need2FA(c.enabled, c.coverage, u), c.want) << c.enabled << " " << c.coverage << " " << c.admin;
  }
}

// Reports success for each mail and keeps what a test needs to see. Only the latest code is held,
// so after a resend the tests use the new one.
class RecordingEmail : public model::testsupport::EmailServiceStub {
 public:
  std::vector<std::string> fail_login, reactivation;
  std::string code;  // the last one-time code mailed
  core::Error SendOTP(const ctx::Context&, const std::string&, const std::string& c, const std::string&) override {
    code = c;
    return nullptr;
  }
  core::Error SendFailLoginAttempts(const ctx::Context&, const std::string& email, const std::string&) override {
    fail_login.push_back(email);
    return nullptr;
  }
  core::Result<model::Email> SendUserReactivationConfirm(const ctx::Context&, const std::string& email,
                                                         const std::string& token, const std::string&) override {
    // Address and token are joined so that a single comparison checks both.
    reactivation.push_back(email + " " + token);
    return model::Email{};
  }
};

// Hands out the fixed token "tok", which the reactivation mail must then carry.
class FakeConfirm : public model::testsupport::ConfirmTokenServiceStub {
 public:
  core::Result<model::TokenConfirm> CreateUserReactivationToken(model::DBContext&, const std::string& email,
                                                                const std::string&) override {
    model::TokenConfirm t;
    t.Email = email;
    t.Token = "tok";
    return t;
  }
};

// Notes each answer before giving the preset verdict. An empty list therefore proves that the
// service refused without asking the verifier.
class FakeCaptcha : public model::CaptchaVerifier {
 public:
  bool verdict = true;
  std::vector<std::string> asked;
  core::Result<bool> Verify(const std::string& response) override {
    asked.push_back(response);
    return verdict;
  }
};

// Records who would have been sent a code. Resend and Verify return an error, so a test that
// reaches them by mistake shows it; TwoFactor replaces this fake.
class FakeOTP : public model::OTPAuthenticator {
 public:
  std::vector<int64_t> sent;
  core::Error GenerateAndSend(const ctx::Context&, const model::User& u) override {
    sent.push_back(u.ID);
    return nullptr;
  }
  core::Result<model::OTPResendStatus> Resend(const ctx::Context&, const model::User&) override {
    return core::errors::New("unused");
  }
  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context&, const model::User&, const std::string&) override {
    return core::errors::New("unused");
  }
};

class MemoCache : public model::CacheService {
 public:
  // The memoizer gets the test's clock, so its entries age with the fake time.
  explicit MemoCache(const core::Clock& clock)
      : m(util::memoize::NewMemoizer(60 * core::Second, 5 * core::Second, clock)) {}
  void Delete(const std::string& key) override { m->Delete(key); }
  util::memoize::Outcome Memoize(const std::string& key, const std::function<util::memoize::Outcome()>& load) override {
    return m->Memoize(key, load);
  }
  std::shared_ptr<util::memoize::Memoizer> m;
};

// Sets up the service over its stores and fakes, and offers the calls and key names that the tests
// share.
class SignIn : public tctest::pg::DatabaseTest {
 protected:
  // The slots are filled before the user service is built over them, and its own slot afterwards.
  // The fakes for captcha and codes go in last, through the Replace calls, since they take the
  // place of what the service was built with.
  void SetUpDatabase() override {
    const char* addr = std::getenv("TC_REDIS_ADDR");
    TC_REQUIRE(addr && *addr, "TC_REDIS_ADDR not set");
    ::redis::Options o;
    o.addr = addr;
    o.db = kRedisDB;
    redis_ = *::redis::NewPool(o);
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    // The lockout is on by default here; tests that make many wrong attempts for another reason
    // turn it off.
    auto cfg =
        util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                   {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                   {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                   {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                   {"TARVOCLOUD_AUTH_ENABLE_BLOCK_USER_FAIL_LOGIN_ATTEMPTS", "true"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    s_.slots.AuthService = *auth::Service::New(**cfg, clock_);
    s_.slots.SessionService = std::make_shared<SessionService>(clock_);
    s_.slots.CacheService = std::make_shared<MemoCache>(clock_);
    s_.slots.EmailService = email_;
    s_.slots.TokenConfirm = std::make_shared<FakeConfirm>();
    // The test keeps the same sealer as the service, so that it can write sealed values the
    // service is able to open.
    sealer_ = std::make_shared<confirm::PasswordSealer>(*confirm::PasswordSealer::New(std::string(64, 'a')));
    // The list names the clients that may sign in without a captcha; CaptchaGate relies on
    // "mobile" being in it.
    users_ = std::make_shared<Service>(s_, redis_, nullptr, std::vector<std::string>{"mobile"}, clock_, sealer_);
    s_.slots.UserService = users_;
    users_->ReplaceCaptchaVerifier(captcha_);
    users_->ReplaceOTPAuthenticator(otp_);
    // Unique per run: the Redis database outlives the test.
    email_addr_ = "user-" + core::strings::ToLower(util::randString(12)) + "@example.com";
    id_ = AddUser(email_addr_, "Right pass", false);
  }
  void TearDown() override {
    // The pool is null when the setup stopped before making it. Otherwise the keys go now, since
    // some would outlive the test by up to 900 seconds.
    if (redis_) {
      (void)redis_->Do({"DEL", CounterKey(), LockKey(), "redisOTPStore:" + std::to_string(id_),
                        "counter:otpAttempts:" + std::to_string(id_)});
    }
  }
  int64_t AddUser(const std::string& email, const std::string& password, bool admin) {
    auto [hash, salt] = GeneratePasswordHashAndSalt(password);
    int64_t id = 0;
    // EXPECT is used because ASSERT needs a void function. If the insert fails, the test is marked
    // failed and the id returned is 0.
    EXPECT_FALSE(s_.db
                     ->QueryRow("INSERT INTO users (title, password, salt, email, tvn_password, locale, is_admin) "
                                "VALUES ('T', $1, $2, $3, '', 'en', $4) RETURNING id",
                                hash, salt, email, admin)
                     .Scan(id));
    return id;
  }
  std::string CounterKey() const { return "counter:loginAttempts:" + email_addr_; }
  std::string LockKey() const { return "redisLockeruserLock:" + email_addr_; }
  bool Exists(const std::string& key) { return *::redis::Int(redis_->Do({"EXISTS", key})) == 1; }
  // Redis answers -2 for a missing key and -1 for a key without expiry, so a positive value proves
  // both that the key exists and that it will expire.
  long long TTL(const std::string& key) { return *::redis::Int(redis_->Do({"TTL", key})); }

  struct Outcome {
    core::Error err;
    model::UserAuthenticateEntity entity;
  };
  // Makes one sign-in in a fresh context. The entity stays at its defaults when the sign-in fails.
  Outcome Auth(const std::string& email, const std::string& password, const std::string& client = "web",
               std::optional<std::string> captcha = std::nullopt) {
    auto c = s_.CreateContext();
    Outcome o;
    auto done = users_->Authenticate(*c, email, password, client, captcha, "10.0.0.1");
    o.err = done.error();
    if (done.ok()) o.entity = done->Entity;
    return o;
  }
  // Runs the older password check inside a scope of its own. The call's own error is kept apart
  // and wins; an error of the scope shows only when the check itself succeeded.
  core::Error Check(const std::string& email, const std::string& password,
                    std::optional<std::string> captcha = std::nullopt) {
    core::Error err;
    core::Error scope = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      err = users_->CheckPassword(c, email, password, captcha).error();
      return err;
    });
    return err ? err : scope;
  }
  // Turns an HTTP error into code, key and description, as in "401 error.wrong.password wrong
  // password". Other errors give their message, and no error gives "ok".
  static std::string Text(const core::Error& err) {
    if (!err) return "ok";
    if (const auto* h = core::errors::As<util::HTTPError>(err))
      return std::to_string(h->Code) + " " + h->Key + " " + h->Description;
    return err.Message();
  }
  // This is the configuration the running service reads, not a copy, so a change takes effect on
  // the next call.
  util::config::AuthEnv& Settings() { return s_.Config().Auth(); }

  tctest::clock::FakeClock clock_{kStart};
  helper::testsupport::FakeServices s_;
  std::shared_ptr<::redis::Pool> redis_;
  std::shared_ptr<RecordingEmail> email_ = std::make_shared<RecordingEmail>();
  std::shared_ptr<FakeCaptcha> captcha_ = std::make_shared<FakeCaptcha>();
  std::shared_ptr<FakeOTP> otp_ = std::make_shared<FakeOTP>();
  std::shared_ptr<Service> users_;
  std::shared_ptr<confirm::PasswordSealer> sealer_;
  std::string email_addr_;
  int64_t id_ = 0;
};

// Attempts one to four get the plain refusal. The fifth is locked before the password can count,
// and that same attempt sends the only mail.
TEST_F(SignIn, FourWrongPasswordsThenTheFifthAttemptIsLockedEvenWithTheRightOne) {
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(Text(Auth(email_addr_, "wrong").err), "401 error.wrong.password wrong password");
  EXPECT_TRUE(email_->fail_login.empty());
  EXPECT_EQ(Text(Auth(email_addr_, "Right pass").err),
            "403 error.user.temporarily.blocked.for.login user " + email_addr_ + " blocked for login for 900 seconds");
  // Redis counts down in real time, so the test accepts a range from 1 to 900 instead of an exact
  // value.
  EXPECT_LE(TTL(LockKey()), 900);
  EXPECT_GT(TTL(LockKey()), 0);
  EXPECT_LE(TTL(CounterKey()), 900);
  EXPECT_EQ(email_->fail_login, std::vector<std::string>{email_addr_});
  // The same refusal for the other spelling of the address, and no second mail.
  std::string upper = email_addr_;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto again = Auth(upper, "Right pass");
  EXPECT_EQ(core::errors::As<util::HTTPError>(again.err)->Key, "error.user.temporarily.blocked.for.login");
  // 45 characters cover the code, the key and the blank after it; the description is left out of
  // the comparison.
  EXPECT_EQ(Text(Check(email_addr_, "Right pass")).substr(0, 45), "403 error.user.temporarily.blocked.for.login ");
  EXPECT_EQ(email_->fail_login.size(), 1u);
}

TEST_F(SignIn, ASuccessClearsTheCount) {
  for (int i = 0; i < 3; i++) EXPECT_TRUE(Auth(email_addr_, "wrong").err);
  // This is the fourth attempt. Had the count been kept, the next wrong password would be the
  // fifth and meet the lock.
  auto ok = Auth(email_addr_, "Right pass");
  ASSERT_FALSE(ok.err) << Text(ok.err);
  ASSERT_TRUE(ok.entity.AuthTokens);
  EXPECT_FALSE(ok.entity.NeedOTPCheck);
  EXPECT_FALSE(Exists(CounterKey()));
  // Counting starts afresh: four more wrong passwords are merely wrong, and the fifth is refused
  // as locked.
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(Text(Auth(email_addr_, "wrong").err), "401 error.wrong.password wrong password");
  EXPECT_EQ(core::errors::As<util::HTTPError>(Auth(email_addr_, "wrong").err)->Key,
            "error.user.temporarily.blocked.for.login");
}

TEST_F(SignIn, WithoutLockoutNoKeyIsTouched) {
  Settings().BlockUserFailLoginAttempts = false;
  // Six tries go past the limit of five, so a lockout still at work would show.
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(Text(Auth(email_addr_, "wrong").err), "401 error.wrong.password wrong password");
  EXPECT_FALSE(Auth(email_addr_, "Right pass").err);
  EXPECT_FALSE(Exists(CounterKey()));
  EXPECT_FALSE(Exists(LockKey()));
}

TEST_F(SignIn, PasswordsDifferingInCaseOrBlanksAreWrongAndUnknownAddressesAreNotFound) {
  // With the lockout off, only the comparison of the passwords decides the answers, however many
  // tries are added to the list.
  Settings().BlockUserFailLoginAttempts = false;
  for (const std::string p : {"right pass", "Right pass ", " Right pass", "Right  pass"})
    EXPECT_EQ(Text(Auth(email_addr_, p).err), "401 error.wrong.password wrong password") << p;
  EXPECT_EQ(Text(Auth("nobody@example.com", "x").err), "401 error.user.not.found.by.email user not found by email");
  EXPECT_EQ(Text(Check("nobody@example.com", "x")), "401 error.user.not.found.by.email user not found by email");
}

TEST_F(SignIn, ARepeatedSignInFromOneClientStillGetsTokensAndRecordsActivity) {
  ASSERT_FALSE(Auth(email_addr_, "Right pass").err);
  // The step sets the second sign-in apart from the first, so the stored activity time below can
  // only come from the second.
  clock_.Advance(core::Second);
  auto second = Auth(email_addr_, "Right pass");
  ASSERT_FALSE(second.err) << Text(second.err);
  EXPECT_TRUE(second.entity.AuthTokens);
  core::Time last;
  ASSERT_FALSE(s_.db->QueryRow("SELECT last_activity_time FROM users WHERE id = $1", id_).Scan(last));
  EXPECT_TRUE(last.Equal(clock_.Now()));
}

TEST_F(SignIn, TheSecondFactorSendsACodeInsteadOfTokens) {
  Settings().Enable2FA = true;
  Settings().Coverage2FA = "all";
  // Leaves a counter behind, so the later check shows that a right password clears it even though
  // the code is still to be entered.
  ASSERT_TRUE(Auth(email_addr_, "wrong").err);
  auto o = Auth(email_addr_, "Right pass");
  ASSERT_FALSE(o.err) << Text(o.err);
  EXPECT_TRUE(o.entity.NeedOTPCheck);
  EXPECT_FALSE(o.entity.AuthTokens);
  EXPECT_EQ(otp_->sent, std::vector<int64_t>{id_});
  EXPECT_FALSE(Exists(CounterKey()));
  // Starts at -1 so that a value which was not filled in can't pass for zero sessions.
  int64_t sessions = -1;
  ASSERT_FALSE(s_.db->QueryRow("SELECT count(*) FROM user_session").Scan(sessions));
  EXPECT_EQ(sessions, 0);
}

// The older route can't ask for a code, so it turns a covered user away. A wrong password still
// gets the ordinary 401, and the refusal for the code appears only once the password is right.
TEST_F(SignIn, TheOldRouteRefusesAUserTheSecondFactorCovers) {
  Settings().Enable2FA = true;
  Settings().Coverage2FA = "admins";
  std::string admin = "admin-" + core::strings::ToLower(util::randString(12)) + "@example.com";
  AddUser(admin, "pw", true);
  EXPECT_EQ(Text(Check(admin, "bad")), "401 error.wrong.password wrong password");
  // 29 characters hold the code, the key and the following blank.
  EXPECT_EQ(Text(Check(admin, "pw")).substr(0, 29), "403 error.otp.check.required ");
  EXPECT_EQ(Text(Check(email_addr_, "Right pass")), "ok");
  (void)redis_->Do({"DEL", "counter:loginAttempts:" + admin});
}

TEST_F(SignIn, CaptchaGate) {
  Settings().UseCaptcha = true;
  Settings().BlockUserFailLoginAttempts = false;
  // No answer at all is refused at once, without asking the verifier. An empty string, by
  // contrast, counts as an answer and is passed on, as the next step shows.
  EXPECT_EQ(Text(Auth(email_addr_, "Right pass").err), "403 captcha.not.verified empty captcha code");
  EXPECT_TRUE(captcha_->asked.empty());
  captcha_->verdict = false;
  EXPECT_EQ(Text(Auth(email_addr_, "Right pass", "web", "").err), "403 captcha.not.verified very likely a bot");
  EXPECT_EQ(captcha_->asked, std::vector<std::string>{""});
  captcha_->verdict = true;
  EXPECT_FALSE(Auth(email_addr_, "Right pass", "web", "answer").err);
  // The white list serves the sign-in only, and is matched exactly.
  EXPECT_FALSE(Auth(email_addr_, "Right pass", "mobile").err);
  // "Mobile" differs from the listed "mobile" in case, so it needs a captcha like other clients.
  EXPECT_TRUE(Auth(email_addr_, "Right pass", "Mobile").err);
  EXPECT_EQ(Text(Check(email_addr_, "Right pass")), "403 captcha.not.verified empty captcha code");
  EXPECT_EQ(Text(Check(email_addr_, "Right pass", "answer")), "ok");
}

TEST_F(SignIn, ABlockedUserGetsAReactivationMailFromTheSignInOnly) {
  ASSERT_TRUE(s_.db->Exec("UPDATE users SET is_blocked = true WHERE id = $1", id_).ok());
  // The block is reported even for a wrong password, each attempt sends another mail, and none of
  // them is counted towards the lockout.
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(Text(Auth(email_addr_, "wrong").err),
              "403 error.user.blocked user " + email_addr_ + " blocked, reactivate link has been sent to email");
  EXPECT_EQ(email_->reactivation.size(), 2u);
  EXPECT_EQ(email_->reactivation[0], email_addr_ + " tok");
  EXPECT_FALSE(Exists(CounterKey()));
  // The older check words its refusal differently and leaves the number of mails at two.
  EXPECT_EQ(Text(Check(email_addr_, "Right pass")),
            "403 error.user.blocked user " + email_addr_ + " blocked need to reactivate");
  EXPECT_EQ(email_->reactivation.size(), 2u);
}

TEST_F(SignIn, SealedOnSiteCopiesOpenAndOlderClearOnesReadAsStored) {
  auto read = [&]() {
    std::string got;
    EXPECT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      auto u = TC_TRY(users_->GetUserByID(c, id_));
      got = u ? u->TVNPassword : "<none>";
      return nullptr;
    }));
    return got;
  };
  ASSERT_TRUE(s_.db->Exec("UPDATE users SET tvn_password = 'legacy clear' WHERE id = $1", id_).ok());
  EXPECT_EQ(read(), "legacy clear");
  ASSERT_TRUE(
      s_.db->Exec("UPDATE users SET tvn_password = $2 WHERE id = $1", id_, *sealer_->Seal(std::string(120, 'p'))).ok());
  EXPECT_EQ(read(), std::string(120, 'p'));
  // The value carries the mark of a sealed one but can't be opened. The read must fail instead of
  // returning the raw text, as it does for the unmarked value above.
  ASSERT_TRUE(s_.db->Exec("UPDATE users SET tvn_password = 'sealed1:broken' WHERE id = $1", id_).ok());
  EXPECT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
                   return users_->GetUserByID(c, id_).error();
                 }).IsNil());
}

TEST_F(SignIn, TheHashIsWhatTheDatabaseComputesForTheSameSaltAndPassword) {
  // The samples cover plain text, letters of several bytes with a backslash, and an empty
  // password. In the query convert_to gives the UTF-8 bytes as they are, where a cast to bytea
  // would treat the backslash as an escape.
  for (const std::string p : {"Right pass", "пароль\\x", ""}) {
    auto [hash, salt] = GeneratePasswordHashAndSalt(p);
    std::string db_hash;
    ASSERT_FALSE(
        s_.db->QueryRow("SELECT encode(digest(convert_to($1::text || $2::text, 'UTF8'), 'sha512'), 'hex')", salt, p)
            .Scan(db_hash));
    EXPECT_EQ(hash, db_hash) << p;
  }
}

// The second factor with real codes in Redis, mailed.
class TwoFactor : public SignIn {
 protected:
  // The base setup must run first, since it creates both the settings and the service changed
  // here. The replacement drops the recording fake in favour of codes kept in Redis and mailed.
  void SetUpDatabase() override {
    SignIn::SetUpDatabase();
    Settings().Enable2FA = true;
    Settings().Coverage2FA = "all";
    Settings().Mode2FA = "email";
    users_->ReplaceOTPAuthenticator(NewOTPAuthenticator(s_, redis_, clock_));
  }
  // Returns the outcome as text. When out is given it receives the tokens of the result whether or
  // not the code was accepted, so the text must be checked too.
  std::string Verify(const std::string& code, model::OAuthTokens* out = nullptr) {
    core::Error err;
    core::Error scope = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      auto v = users_->VerifyOTP(c, email_addr_, code, "web", "10.0.0.2");
      err = v.Error;
      if (out) *out = v.Tokens;
      return err;
    });
    return Text(err ? err : scope);
  }
  std::string Resend() {
    core::Error err;
    core::Error scope = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      err = users_->ResendOTP(c, email_addr_);
      return err;
    });
    return Text(err ? err : scope);
  }
  // Gives a code sure to differ from the mailed one: "000000", or "000001" if that happens to be
  // the real code.
  std::string Wrong() const { return email_->code == "000000" ? "000001" : "000000"; }
  std::string OTPKey() const { return "redisOTPStore:" + std::to_string(id_); }
};

TEST_F(TwoFactor, TheCodeIssuesTheTokensOnceAndIsDropped) {
  auto o = Auth(email_addr_, "Right pass");
  ASSERT_FALSE(o.err) << Text(o.err);
  ASSERT_TRUE(o.entity.NeedOTPCheck);
  ASSERT_EQ(email_->code.size(), 6u);
  EXPECT_TRUE(Exists(OTPKey()));
  // One wrong try doesn't use the code up; the right one is still accepted next.
  EXPECT_EQ(Verify(Wrong()), "403 error.otp.wrong error.otp.wrong");
  model::OAuthTokens t;
  EXPECT_EQ(Verify(email_->code, &t), "ok");
  EXPECT_FALSE(t.AccessToken.empty());
  EXPECT_FALSE(Exists(OTPKey()));
  // The token is used in a new context, so it must hold up after the scope that issued it has
  // ended.
  auto access = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    return s_.AuthService()->GetUserByAccessToken(c, t.AccessToken).error();
  });
  EXPECT_FALSE(access) << Text(access);
  // The code went with its first use, so the same digits now find nothing to match.
  EXPECT_EQ(Verify(email_->code), "403 error.otp.not.exist.for.user error.otp.not.exist.for.user");
}

TEST_F(TwoFactor, RefusalsOfCodes) {
  ASSERT_FALSE(Auth(email_addr_, "Right pass").err);
  // Five wrong tries end the code; the right one then finds none.
  for (int i = 0; i < 5; i++) EXPECT_EQ(Verify(Wrong()), "403 error.otp.wrong error.otp.wrong") << i;
  EXPECT_EQ(Verify(email_->code), "403 error.otp.not.exist.for.user error.otp.not.exist.for.user");

  ASSERT_FALSE(Auth(email_addr_, "Right pass").err);
  // Only the fake clock moves, so Redis still holds the key. That is why the answer is "expired"
  // and not "not exist".
  clock_.Advance(181 * core::Second);
  EXPECT_EQ(Verify(email_->code), "403 error.otp.expired error.otp.expired");

  ASSERT_FALSE(Auth(email_addr_, "Right pass").err);
  // Four resends are allowed. The fifth is refused and also drops the code, so both verifying and
  // resending find none afterwards.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Resend(), "ok") << i;
  EXPECT_EQ(Resend(), "403 error.otp.resend.limit.reached error.otp.resend.limit.reached");
  EXPECT_EQ(Verify(email_->code), "403 error.otp.not.exist.for.user error.otp.not.exist.for.user");
  EXPECT_EQ(Resend(), "403 error.otp.not.exist.for.user error.otp.not.exist.for.user");

  ASSERT_FALSE(Auth(email_addr_, "Right pass").err);
  // The user is blocked between the password and the code, and even the right code is then
  // refused.
  ASSERT_TRUE(s_.db->Exec("UPDATE users SET is_blocked = true WHERE id = $1", id_).ok());
  EXPECT_EQ(Verify(email_->code), "403 error.user.blocked user " + email_addr_ + " blocked need to reactivate");
}

TEST_F(SignIn, CaptchaAgainstTheVerificationService) {
  tctest::recaptcha::Server srv("site-secret");
  // The two scores sit on either side of the limit: 0.51 passes, while exactly 0.5 is still taken
  // for a bot.
  srv.Set("human", {true, 0.51, {}});
  srv.Set("unsure", {true, 0.5, {}});
  users_->ReplaceCaptchaVerifier(NewCaptchaVerifier("reCAPTCHAv3", "site-secret", srv.URL()));
  Settings().UseCaptcha = true;
  Settings().BlockUserFailLoginAttempts = false;
  EXPECT_EQ(Text(Auth(email_addr_, "Right pass").err), "403 captcha.not.verified empty captcha code");
  EXPECT_EQ(srv.Count(), 0u);
  EXPECT_EQ(Text(Auth(email_addr_, "Right pass", "web", "unsure").err), "403 captcha.not.verified very likely a bot");
  EXPECT_EQ(Text(Auth(email_addr_, "Right pass", "web", "human").err), "ok");
  EXPECT_EQ(Text(Auth(email_addr_, "Right pass", "mobile").err), "ok");
  EXPECT_EQ(Text(Check(email_addr_, "Right pass", "robot")),
            "403 captcha.not.verified verify failed with errors [invalid-input-response]");
  // Only "unsure", "human" and "robot" reached the server. The missing answer and the listed
  // client were settled without a request.
  EXPECT_EQ(srv.Count(), 3u);
}

// A verification service that gives no verdict: the refusal names neither its address nor the
// network's error.
TEST_F(SignIn, CaptchaServiceFailureShowsAFixedText) {
  tctest::recaptcha::Server srv("site-secret");
  Settings().UseCaptcha = true;
  Settings().BlockUserFailLoginAttempts = false;
  // A local address expected to refuse the connection, which gives the network failure. The other
  // verifier reaches a running server that answers 500 with a text naming an inner address.
  const std::string down = "http://127.0.0.1:1";
  srv.FailWith(500, "backend at 10.9.9.9 is down");
  for (const auto& verifier : {NewCaptchaVerifier("reCAPTCHAv3", "site-secret", down),
                               NewCaptchaVerifier("reCAPTCHAv3", "site-secret", srv.URL())}) {
    users_->ReplaceCaptchaVerifier(verifier);
    // Both failures must read the same on both routes, and sign-in is refused when no verdict can
    // be had.
    EXPECT_EQ(Text(Auth(email_addr_, "Right pass", "web", "human").err),
              "403 captcha.not.verified internal server error");
    EXPECT_EQ(Text(Check(email_addr_, "Right pass", "human")), "403 captcha.not.verified internal server error");
  }
}

}  // namespace
}  // namespace local_tarvocloud::service::user
