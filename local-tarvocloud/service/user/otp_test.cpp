/*
 * Drives the one-time code authenticator against a real Redis, with a fake clock, recording mail
 * and SMS stubs and a test portal. The OTPCodes fixture gives each run a random user ID, and the
 * tests check both the returned statuses and the keys in Redis. The sequential tests pin down
 * lifetimes, counts and limits. Others overlap verifies, resends and new codes, either with
 * threads or with a clock that runs a step in the middle of a resend. PortalCodes reuses the
 * fixture for the mode in which a remote portal owns the codes.
 */
#include "local-tarvocloud/service/user/otp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/core/mutex.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"
#include "testing/clock/fake_clock.h"
#include "testing/otpportal/otpportal.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::user {
namespace {

// Expiries are checked as offsets from this moment. Redis keeps its own time, so advancing the
// fake clock expires a code but does not shorten the TTL of the count of tries.
const core::Time kStart = core::Time::Date(2026, 3, 1, 10, 0, 0);
constexpr int kRedisDB = 11;

// Records each mail as "address code locale", so one comparison covers all three values.
class CodeMail : public model::testsupport::EmailServiceStub {
 public:
  std::vector<std::string> codes;
  // When set, SendOTP returns it before recording anything, as a mail server that is down would.
  core::Error fail;
  core::Error SendOTP(const ctx::Context&, const std::string& email, const std::string& code,
                      const std::string& locale) override {
    if (fail) return fail;
    codes.push_back(email + " " + code + " " + locale);
    last = code;
    return nullptr;
  }
  std::string last;
};

// Keeps each message as JSON, so the text and the recipients are compared together.
class CodeSMS : public model::testsupport::NotificationServiceStub {
 public:
  std::vector<std::string> sent;
  core::Error SendSMS(const ctx::Context&, const model::SMS& s) override {
    sent.push_back(json::Marshal(s));
    return nullptr;
  }
};

class OTPCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("TC_REDIS_ADDR");
    TC_REQUIRE(addr && *addr, "TC_REDIS_ADDR not set");
    ::redis::Options o;
    o.addr = addr;
    o.db = kRedisDB;
    redis_ = *::redis::NewPool(o);
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    // The stubs are shared with the fixture, so a test can read what was sent after the
    // authenticator has used them.
    s_.slots.EmailService = mail_;
    s_.slots.NotificationService = sms_;
    // Ids of their own per run: the Redis database outlives the test.
    u_.ID = std::uniform_int_distribution<int64_t>(1'000'000'000, 2'000'000'000)(rng_);
    u_.Email = "u@example.com";
    u_.Locale = "ru";
    u_.PhoneNumber = model::NullString::Of("+79990001122");
  }
  // gtest calls this even when SetUp stopped before the pool was made, hence the null check. The
  // code's key has no expiry in Redis and would otherwise stay behind; DEL accepts keys that are
  // already gone.
  void TearDown() override {
    if (redis_) (void)redis_->Do({"DEL", Key(), TriesKey()});
  }
  // The mode is set first because the factory reads it during the call. The result refers to s_
  // and clock_ of the fixture, so it must not outlive the test.
  std::shared_ptr<model::OTPAuthenticator> Auth(const std::string& mode) {
    s_.Config().Auth().Mode2FA = mode;
    return NewOTPAuthenticator(s_, redis_, clock_);
  }
  // Spells out the key the store uses, as TriesKey does for the count. The two must match the
  // stored names, or the checks that a key is gone would pass for the wrong reason.
  std::string Key() const { return "redisOTPStore:" + std::to_string(u_.ID); }
  std::string TriesKey() const { return "counter:otpAttempts:" + std::to_string(u_.ID); }
  // Gives -1 when there is no count to read, which keeps "no count" apart from a real number of
  // tries.
  long long Tries() {
    auto n = ::redis::Int(redis_->Do({"GET", TriesKey()}));
    return n.ok() ? *n : -1;
  }
  bool Exists(const std::string& key) { return *::redis::Int(redis_->Do({"EXISTS", key})) == 1; }
  // Reads the record straight from Redis, past the authenticator. With no record it marks the test
  // failed and returns an empty OTP, so the test goes on.
  model::OTP Stored() {
    model::OTP otp;
    auto r = redis_->Do({"GET", Key()});
    EXPECT_TRUE(r.ok() && !r->IsNil());
    if (r.ok()) {
      EXPECT_FALSE(json::Unmarshal(r->str, otp));
    }
    return otp;
  }
  // Folds a result into one string: the error's message, or a word for the verdict followed by the
  // comment if there is one. "none" means that neither success nor a known reason was set.
  static std::string Verdict(const core::Result<model::OTPVerifyStatus>& st) {
    if (!st.ok()) return st.error().Message();
    std::string v = st->IsSuccess() ? "ok" : st->IsWrongOTP() ? "wrong" : st->IsExpired() ? "expired" : "none";
    return st->GetComment().empty() ? v : v + " " + st->GetComment();
  }

  std::mt19937_64 rng_{std::random_device{}()};
  tctest::clock::FakeClock clock_{kStart};
  helper::testsupport::FakeServices s_;
  std::shared_ptr<::redis::Pool> redis_;
  std::shared_ptr<CodeMail> mail_ = std::make_shared<CodeMail>();
  std::shared_ptr<CodeSMS> sms_ = std::make_shared<CodeSMS>();
  model::User u_;
};

TEST_F(OTPCodes, ACodeIsStoredWithoutRedisExpirySentByMailAndUsedOnce) {
  auto a = Auth("email");
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  model::OTP otp = Stored();
  EXPECT_EQ(otp.Code.size(), 6u);
  EXPECT_EQ(otp.Code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(otp.SendCount, 1);
  EXPECT_EQ(otp.ExpireIntervalSec, 180);
  EXPECT_EQ(otp.ExpiresAt, kStart.Add(180 * core::Second));
  // Redis answers -1 for a key that exists without an expiry. The lifetime is kept in ExpiresAt,
  // which is what lets a resend still find an expired code.
  EXPECT_EQ(*::redis::Int(redis_->Do({"TTL", Key()})), -1);
  EXPECT_EQ(mail_->codes, std::vector<std::string>{"u@example.com " + otp.Code + " ru"});

  clock_.Advance(10 * core::Second);
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, otp.Code)), "ok");
  EXPECT_FALSE(Exists(Key()));
  // The first success removed the record, so the second entry of the same code fails with an error
  // naming the key instead of a "wrong" verdict.
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, otp.Code)), Key() + ": not found");
}

TEST_F(OTPCodes, WrongBeforeExpiredAndAFailedSendLeavesNoCode) {
  auto a = Auth("email");
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  std::string code = Stored().Code;
  // Random digits could happen to be "000000", so the wrong code steps aside to "000001" in that
  // case.
  std::string wrong = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, wrong)), "wrong");
  EXPECT_TRUE(Exists(Key()));
  clock_.Advance(180 * core::Second);
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code)), "ok");  // valid at the instant it ends

  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  code = Stored().Code;
  clock_.Advance(181 * core::Second);
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code)), "expired");
  // The code is now both expired and wrong, and wrong wins. The record is still there to judge
  // because the expired verdict above was just its first try.
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code + "1")), "wrong");

  // The failed call first replaced the stored code with its own and then deleted that, so neither
  // of the two is left.
  mail_->fail = core::errors::New("mail down");
  EXPECT_EQ(a->GenerateAndSend(c->GetContext(), u_).Message(), "mail down");
  EXPECT_FALSE(Exists(Key()));
  // A default user has ID 0, which is refused before anything is stored.
  model::User nobody;
  EXPECT_EQ(a->GenerateAndSend(c->GetContext(), nobody).Message(), "empty user");
}

TEST_F(OTPCodes, TheFifthWrongTryEndsTheCodeAndANewCodeStartsTheCountAgain) {
  auto a = Auth("email");
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  std::string code = Stored().Code;
  std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 3; i++) EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, wrong)), "wrong");
  EXPECT_TRUE(Exists(TriesKey()));
  EXPECT_EQ(Tries(), 3);
  // The count, unlike the code, does expire in Redis, within the code's 180 seconds.
  long long ttl = *::redis::Int(redis_->Do({"TTL", TriesKey()}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 180);
  // A new code: four more wrong tries keep it, the right one still works.
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  EXPECT_FALSE(Exists(TriesKey()));
  code = Stored().Code;
  wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 4; i++) EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, wrong)), "wrong") << i;
  EXPECT_TRUE(Exists(Key()));
  EXPECT_EQ(Tries(), 4);
  // The fifth miss is still answered "wrong", but it removes the code. The count stays at 5 with
  // its remaining time.
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, wrong)), "wrong");
  EXPECT_FALSE(Exists(Key()));
  EXPECT_EQ(Tries(), 5);
  EXPECT_GT(*::redis::Int(redis_->Do({"TTL", TriesKey()})), 0);
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code)), Key() + ": not found");
  // The right code on the fifth try still counts as a try within the bound.
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  // Four misses and then the right code make five tries, so the last one is still compared.
  // Success removes the count as well as the code.
  code = Stored().Code;
  wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 4; i++) EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, wrong)), "wrong") << i;
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code)), "ok");
  EXPECT_FALSE(Exists(TriesKey()));
}

// Counts the codes it compares.
class CountingVerifier : public OTPSenderVerifier {
 public:
  // Atomic because many threads verify at once. The string below needs no lock in this use: it is
  // written by the one send that comes before the threads start.
  std::atomic<int> compared{0};
  std::string sent;
  core::Error Send(const ctx::Context&, const model::User&, const std::string& code) override {
    sent = code;
    return nullptr;
  }
  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context&, const model::User&, const model::OTP& stored,
                                              const std::string& code) override {
    compared++;
    model::OTPVerifyStatus st;
    if (stored.Code == code)
      st.SetSuccess(true);
    else
      st.SetWrongOTPReason();
    return st;
  }
};

// Fifty threads enter a wrong code at the same moment. If a try were counted after its comparison,
// several could slip past the bound together.
TEST_F(OTPCodes, ParallelGuessesGetFiveComparisonsAtMost) {
  auto sv = std::make_shared<CountingVerifier>();
  auto a = NewOTPAuthenticatorWith(sv, redis_, clock_);
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  std::string code = sv->sent;
  std::string wrong = code == "000000" ? "000001" : "000000";
  constexpr int kGuesses = 50;
  std::atomic<int> wrongs{0}, failures{0};
  std::vector<std::thread> threads;
  // Holds the threads back until the last one exists, so that the guesses overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  for (int i = 0; i < kGuesses; i++) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // A guess past the bound counts as wrong although it was not compared, and one that comes
      // after the code is removed fails. How the fifty divide depends on timing, so just their sum
      // is checked.
      auto st = a->Verify(c->GetContext(), u_, wrong);
      if (!st.ok())
        failures++;  // the code was gone already
      else if (st->IsWrongOTP())
        wrongs++;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Exactly five, not fewer: the code stays stored until the fifth comparison has returned, and
  // there are enough guesses to get there.
  EXPECT_EQ(sv->compared.load(), 5);
  EXPECT_EQ(wrongs + failures, kGuesses);
  EXPECT_FALSE(Exists(Key()));
  EXPECT_TRUE(Exists(TriesKey()));
  // Guesses may still add to the count between the fifth try and the removal of the code, so a
  // range is checked instead of 5.
  EXPECT_GE(Tries(), 5);
  EXPECT_LE(Tries(), kGuesses);
  EXPECT_GT(*::redis::Int(redis_->Do({"TTL", TriesKey()})), 0);
  // The right code after them is refused.
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code)), Key() + ": not found");
  // The right code was refused without a comparison, so the total has not moved.
  EXPECT_EQ(sv->compared.load(), 5);
}

// Counts the comparisons made against each code, told apart by its expiry (the clock moves
// a second per code).
class PerCodeVerifier : public OTPSenderVerifier {
 public:
  core::Error Send(const ctx::Context&, const model::User&, const std::string&) override { return nullptr; }
  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context&, const model::User&, const model::OTP& stored,
                                              const std::string&) override {
    core::MutexLock l(mu);
    // Each code is made one second later on the fake clock, so its expiry is unique and can serve
    // as the key. The verdict is "wrong" each time, so a code ends by its count and not by being
    // used.
    compared[stored.ExpiresAt.UnixNano()]++;
    model::OTPVerifyStatus st;
    st.SetWrongOTPReason();
    return st;
  }
  core::Mutex mu;
  std::map<int64_t, int> compared TC_GUARDED_BY(mu);
};

// Guesses that run while a new code is made are counted against that code: none of them is
// compared and then forgotten when the count starts afresh.
TEST_F(OTPCodes, GuessesRacingANewCodeGetFiveComparisonsOfItAtMost) {
  auto sv = std::make_shared<PerCodeVerifier>();
  auto a = NewOTPAuthenticatorWith(sv, redis_, clock_);
  auto c = s_.CreateContext();
  std::atomic<bool> stop{false};
  // Finding no code is normal between two rounds. Other errors count as faults, and they are
  // tallied here because the guessers run on other threads.
  std::atomic<int> faults{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 8; i++)
    guessers.emplace_back([&] {
      while (!stop) {
        auto st = a->Verify(c->GetContext(), u_, "guess");
        if (!st.ok() && !core::errors::As<model::NotFoundError>(st.error())) faults++;
      }
    });
  constexpr int kCodes = 100;
  // Each round waits for the guessers to use up the code, for up to 60000 sleeps of 500
  // microseconds, about 30 seconds, and then goes on regardless.
  for (int i = 0; i < kCodes; i++) {
    // The last code is gone and so is its count (it expired, or the code was used).
    ASSERT_TRUE(redis_->Do({"DEL", Key(), TriesKey()}).ok());
    // Moves the clock before the code is made, so two codes never share an expiry and their
    // comparisons are not added together.
    clock_.Advance(core::Second);
    ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
    // The guessers use this code up before the next one; the bound is far above what that
    // takes, for a loaded machine.
    for (int w = 0; w < 60000 && Exists(Key()); w++) ::usleep(500);
  }
  stop = true;
  for (auto& t : guessers) t.join();
  EXPECT_EQ(faults.load(), 0);
  // The guessers have ended, but the map is declared as guarded by this mutex, so the lock is
  // taken all the same.
  core::MutexLock l(sv->mu);
  // A hundred different expiries mean that each code was compared at least once.
  EXPECT_EQ(sv->compared.size(), static_cast<size_t>(kCodes));
  int most = 0;
  for (const auto& [code, n] : sv->compared) most = std::max(most, n);
  // Equality checks both sides: no code was compared more than five times, and at least one really
  // reached the bound, so the race was exercised.
  EXPECT_EQ(most, kOTPMaxWrongTries);
}

// The clock stands still, so the code never expires and the resends repeat it. SendCount goes from
// 1 to 5 over four resends, which makes five mails.
TEST_F(OTPCodes, FourResendsThenTheFifthEndsTheExchange) {
  auto a = Auth("email");
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  std::string code = Stored().Code;
  for (int i = 0; i < 4; i++) {
    auto st = a->Resend(c->GetContext(), u_);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(st->IsSuccess());
  }
  EXPECT_EQ(Stored().SendCount, 5);
  EXPECT_EQ(Stored().Code, code);
  EXPECT_EQ(mail_->codes.size(), 5u);
  // The next resend succeeds as a call but reports the limit. It removes the code and sends no
  // mail, so the one after it finds nothing.
  auto st = a->Resend(c->GetContext(), u_);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->IsSuccess());
  EXPECT_TRUE(st->IsLimitReachedReason());
  EXPECT_FALSE(Exists(Key()));
  EXPECT_EQ(mail_->codes.size(), 5u);
  EXPECT_EQ(a->Resend(c->GetContext(), u_).error().Message(), Key() + ": not found");
}

TEST_F(OTPCodes, AResendAfterExpiryMakesANewCodeWithANewLifetime) {
  auto a = Auth("email");
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  std::string first = Stored().Code;
  clock_.Advance(181 * core::Second);
  ASSERT_TRUE(a->Resend(c->GetContext(), u_).ok());
  model::OTP otp = Stored();
  // The resend comes at 181 seconds and the new code lives for 180 from then, which makes 361.
  // SendCount goes on to 2, because a renewed code stays in the same exchange.
  EXPECT_EQ(otp.ExpiresAt, kStart.Add(361 * core::Second));
  EXPECT_EQ(otp.SendCount, 2);
  EXPECT_EQ(mail_->last, otp.Code);
  // Six random digits repeat one time in a million; only the lifetime is certain.
  if (otp.Code != first) {
    EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, first)), "wrong");
  }
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, otp.Code)), "ok");
}

// The fake clock, with a step that runs once, inside the next reading of the time: a resend
// reads it between finding the code and storing what it sends, so the step lands in the
// middle of the resend.
class SteppingClock : public core::Clock {
 public:
  explicit SteppingClock(const core::Clock& base) : base_(base) {}
  core::Time Now() const override {
    // Disarms before running the step. The step reads this clock itself, through Verify or
    // GenerateAndSend, and would otherwise start itself again without end.
    if (armed_.exchange(false)) step_();
    return base_.Now();
  }
  bool Sleep(core::Duration d, std::stop_token stop) const override { return base_.Sleep(d, stop); }
  // The step is stored before the flag is raised, so a reading of the time that sees the flag
  // finds the step in place.
  void StepOnce(std::function<void()> step) {
    step_ = std::move(step);
    armed_ = true;
  }

 private:
  const core::Clock& base_;
  std::function<void()> step_;
  // Mutable because Now is const and still has to clear it.
  mutable std::atomic<bool> armed_{false};
};

// A code used while it is being re-sent stays used: the resend finds no code and sends none.
TEST_F(OTPCodes, AResendRacingAVerifyDoesNotStoreTheUsedCodeAgain) {
  // Auth would build on the fixture's plain clock, so the mode is set and the authenticator made
  // by hand to pass the stepping one.
  s_.Config().Auth().Mode2FA = "email";
  SteppingClock clock(clock_);
  auto a = NewOTPAuthenticator(s_, redis_, clock);
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  std::string code = Stored().Code;
  std::string verdict;
  // Armed after the first code is made, since making a code reads the clock too and would use up
  // the step. Resend then reads the record and asks for the time; the verify runs there and
  // removes the code. The swap no longer matches what was read, and the second read finds nothing.
  clock.StepOnce([&] { verdict = Verdict(a->Verify(c->GetContext(), u_, code)); });
  auto st = a->Resend(c->GetContext(), u_);
  EXPECT_EQ(verdict, "ok");
  EXPECT_FALSE(Exists(Key())) << "the used code is stored again: " << Stored().Code;
  ASSERT_FALSE(st.ok()) << "a resend of a used code succeeded";
  EXPECT_EQ(st.error().Message(), Key() + ": not found");
  // The one mail is that of GenerateAndSend.
  EXPECT_EQ(mail_->codes.size(), 1u) << "the used code was sent again";
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code)), Key() + ": not found");
}

// A new code made while an older one is re-sent wins: the resend sends the new code and
// counts itself against it, and the older code never comes back.
TEST_F(OTPCodes, AResendRacingANewCodeSendsTheNewCode) {
  // The two cases take different paths in Resend: a live code would be stored again with a higher
  // count, an expired one would be replaced by a code of the resend's own. Neither may overwrite
  // the code made in between.
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "the older code expired" : "the older code live");
    s_.Config().Auth().Mode2FA = "email";
    SteppingClock clock(clock_);
    auto a = NewOTPAuthenticator(s_, redis_, clock);
    auto c = s_.CreateContext();
    // Both rounds share the stub, and the mails are checked by number and position.
    mail_->codes.clear();
    ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
    std::string old_code = Stored().Code;
    // A wrong try at the older code: the new code's count must not carry it.
    EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, old_code == "000000" ? "000001" : "000000")), "wrong");
    if (expired) clock_.Advance(181 * core::Second);
    std::string new_code;
    // An ASSERT inside the lambda leaves just the lambda, so the check further down that new_code
    // is not empty stops the test if this step failed.
    clock.StepOnce([&] {
      ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
      new_code = Stored().Code;
    });
    auto st = a->Resend(c->GetContext(), u_);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(st->IsSuccess());
    ASSERT_FALSE(new_code.empty());
    model::OTP now = Stored();
    EXPECT_EQ(now.Code, new_code) << "the resend stored a code other than the new one (the older was " << old_code << ")";
    // One for the new code's first send and one for the resend, which found the record changed and
    // started over from the new one.
    EXPECT_EQ(now.SendCount, 2);
    EXPECT_EQ(now.ExpiresAt, clock_.Now().Add(180 * core::Second));
    // The older code, the new code from inside the step, and the new code again from the resend.
    ASSERT_EQ(mail_->codes.size(), 3u);
    EXPECT_EQ(mail_->codes[2], "u@example.com " + new_code + " ru") << "the resend sent another code";
    EXPECT_EQ(Tries(), -1) << "the new code's count carries tries at the older one";
    // Both rounds use the same user, so the keys are cleared before the second one.
    ASSERT_TRUE(redis_->Do({"DEL", Key(), TriesKey()}).ok());
  }
}

// Resends and verifies of one code at once: whatever their order, a used code is never
// stored again, and every resend that succeeds sent the code that was stored.
// Sends from many threads at once.
class SharedSender : public OTPSenderVerifier {
 public:
  core::Error Send(const ctx::Context&, const model::User&, const std::string& code) override {
    core::MutexLock l(mu);
    sent.push_back(code);
    return nullptr;
  }
  core::Result<model::OTPVerifyStatus> Verify(const ctx::Context&, const model::User&, const model::OTP& stored,
                                              const std::string& code) override {
    model::OTPVerifyStatus st;
    if (stored.Code == code)
      st.SetSuccess(true);
    else
      st.SetWrongOTPReason();
    return st;
  }
  // Guards sent, because three resends can deliver at the same time.
  core::Mutex mu;
  std::vector<std::string> sent TC_GUARDED_BY(mu);
};

TEST_F(OTPCodes, ParallelResendsAndAVerifyLeaveNoUsedCode) {
  auto sv = std::make_shared<SharedSender>();
  auto a = NewOTPAuthenticatorWith(sv, redis_, clock_);
  auto c = s_.CreateContext();
  // The order of the threads differs from round to round, so many rounds are run to meet different
  // overlaps.
  for (int round = 0; round < 50; round++) {
    ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
    std::string code = Stored().Code;
    std::atomic<bool> go{false};
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    // Three resends after the first send make four sends, below the limit of five, so a resend
    // never ends the exchange here. With the clock still, they also repeat the same code. Both are
    // needed for the verify to succeed whatever the order. The results are dropped, because a
    // resend may rightly find the code already used.
    for (int i = 0; i < 3; i++)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        (void)a->Resend(c->GetContext(), u_);
      });
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto st = a->Verify(c->GetContext(), u_, code);
      if (st.ok() && st->IsSuccess()) verified++;
    });
    go = true;
    for (auto& t : threads) t.join();
    // The verify must win in each round, since the right code is entered once, in time and on its
    // first try.
    ASSERT_EQ(verified.load(), 1) << "round " << round;
    ASSERT_FALSE(Exists(Key())) << "round " << round << ": the used code is stored again";
  }
  core::MutexLock l(sv->mu);
  // The first sends alone make 50; how many resends got through depends on timing.
  EXPECT_GE(sv->sent.size(), 50u);
}

TEST_F(OTPCodes, SMSCarriesTheCodeToTheNumberAndNeedsOne) {
  auto a = Auth("sms");
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  std::string code = Stored().Code;
  EXPECT_EQ(sms_->sent,
            std::vector<std::string>{R"({"body":"verification code: )" + code + R"(","to":["+79990001122"]})"});
  EXPECT_TRUE(mail_->codes.empty());
  // Clears the code of the successful send, so a record seen below could come just from the
  // failing calls.
  ASSERT_FALSE(redis_->Do({"DEL", Key()}).error());
  // No number and an empty number must fail alike. The number is looked at when sending, after the
  // code is saved, so the missing key shows that the record was taken back.
  for (auto phone : {model::NullString{}, model::NullString::Of("")}) {
    u_.PhoneNumber = phone;
    EXPECT_EQ(a->GenerateAndSend(c->GetContext(), u_).Message(), "phone not set for user");
    EXPECT_FALSE(Exists(Key()));
  }
}

// The capital letter is the point: the mode is matched exactly. The error appears on use, not when
// the authenticator is made.
TEST_F(OTPCodes, UnknownModeFailsNamingIt) {
  auto a = Auth("Email");
  auto c = s_.CreateContext();
  EXPECT_EQ(a->GenerateAndSend(c->GetContext(), u_).Message(), "two-factor mode \"Email\" is not known");
  EXPECT_FALSE(Exists(Key()));
}

class PortalCodes : public OTPCodes {
 protected:
  // Points the configuration at the test portal before Auth reads it. The default password is the
  // one portal_ accepts; a test passes another to be refused.
  std::shared_ptr<model::OTPAuthenticator> Portal(const std::string& password = "portal-pass") {
    auto& a = s_.Config().Auth();
    a.Portal2FABaseURL = portal_.BaseURL();
    a.Login2FA = "cloud";
    a.Password2FA = password;
    return Auth("veskatel");
  }
  tctest::otpportal::Server portal_{"cloud", "portal-pass"};
};

TEST_F(PortalCodes, ThePortalMakesSendsAndChecksItsOwnCodes) {
  auto a = Portal();
  auto c = s_.CreateContext();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  auto seen = portal_.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/portal/generateOTP");
  EXPECT_EQ(seen.body, R"({"msisdn":"+79990001122","app":"TarvoNet"})");
  EXPECT_EQ(seen.header.Get("X-Msisdn"), "+79990001122");
  EXPECT_TRUE(mail_->codes.empty());
  EXPECT_TRUE(sms_->sent.empty());
  // Taken from the portal, because the code in the Redis record is not the one the user would
  // receive in this mode.
  std::string code = portal_.CodeFor("+79990001122");
  ASSERT_EQ(code.size(), 6u);

  std::string wrong = code == "000000" ? "000001" : "000000";
  // The first word is our verdict; the rest is the portal's message and details joined by a colon.
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, wrong)), "wrong otp invalid:attempts left 2");
  EXPECT_EQ(portal_.Last().body, R"({"msisdn":"+79990001122","app":"TarvoNet","otp":")" + wrong + R"("})");
  // One wrong try leaves the local record, which the next verify needs: without it the entry would
  // fail before the portal is asked.
  EXPECT_TRUE(Exists(Key()));
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code)), "ok otp valid:ok");
  EXPECT_FALSE(Exists(Key()));

  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  portal_.Expire("+79990001122");
  // The entered code belongs to the earlier exchange. The verdict comes from the portal's reply
  // alone, which reports the number as not found, and that is read as expired.
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, code)), "expired otp not found:expired");
}

TEST_F(PortalCodes, RefusalsAndFailuresOfThePortal) {
  auto c = s_.CreateContext();
  // The refusal arrives as a decoded reply, so the text is the portal's own message. Since the
  // send failed, no record remains.
  auto a = Portal("not-the-password");
  EXPECT_EQ(a->GenerateAndSend(c->GetContext(), u_).Message(), "failed generate OTP: unauthorized");
  EXPECT_FALSE(Exists(Key()));

  a = Portal();
  ASSERT_FALSE(a->GenerateAndSend(c->GetContext(), u_));
  // Status 500 is outside the range whose body is decoded, so "boom" does not appear in the error.
  // These failed verifies still count as tries, but they stay below five, so the answers come from
  // the portal and not from the bound.
  portal_.FailWith(500, "boom");
  EXPECT_EQ(Verdict(a->Verify(c->GetContext(), u_, "123456")),
            "failed sent verify request to veskatel OTP portal, resp status code: 500");
  // Status 404 is one whose body is decoded, so text that is not JSON fails at that step. The
  // decoder's own words follow, hence the comparison of the beginning alone.
  portal_.FailWith(404, "not json");
  EXPECT_TRUE(Verdict(a->Verify(c->GetContext(), u_, "123456"))
                  .starts_with("failed sent verify request to veskatel OTP portal, resp status code: 404, failed "
                               "decode request response: "))
      << Verdict(a->Verify(c->GetContext(), u_, "123456"));
  portal_.FailWith(500, "boom");
  // Both texts appear, because Send puts its own words before the error of the exchange.
  EXPECT_EQ(a->GenerateAndSend(c->GetContext(), u_).Message(),
            "failed generate otp: failed sent generate request to veskatel OTP portal, resp status code: 500");
  EXPECT_FALSE(Exists(Key()));
  portal_.FailWith(0);
  // The number is checked before a request is built, so this error does not depend on the portal.
  u_.PhoneNumber = {};
  EXPECT_EQ(a->GenerateAndSend(c->GetContext(), u_).Message(), "phone not set for user");
}

}  // namespace
}  // namespace local_tarvocloud::service::user
