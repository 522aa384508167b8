/*
 * Tests the password sealer by itself and the token service against a PostgreSQL table, with a
 * clock that moves only when told. The fixture sends each service call through In, which gives it
 * a context of its own, so later calls see what earlier ones left in the database. Refusals are
 * compared as status plus key, the form Key produces.
 */
#include "local-tarvocloud/service/confirm/confirm.h"

#include <gtest/gtest.h>

#include <thread>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::confirm {
namespace {

const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(PasswordSealer, SealsOpensAndReadsOlderValuesAsTheyAre) {
  auto s = PasswordSealer::New(kKey);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto sealed = s->Seal("p@ss word");
  ASSERT_TRUE(sealed.ok());
  // The prefix is what tells a sealed value from an older one stored in clear.
  EXPECT_TRUE(sealed->starts_with("sealed1:"));
  EXPECT_EQ(sealed->find("p@ss"), std::string::npos);
  EXPECT_NE(*s->Seal("p@ss word"), *sealed);  // a fresh nonce each time
  EXPECT_EQ(*s->Open(*sealed), "p@ss word");
  // Text without the prefix comes back unchanged and without an error.
  EXPECT_EQ(*s->Open("legacy clear"), "legacy clear");
  // Another key, a changed byte, a cut text: refused.
  auto other = PasswordSealer::New(std::string(64, 'f'));
  EXPECT_FALSE(other->Open(*sealed).ok());
  std::string flipped = *sealed;
  // "sealed1:" fills positions 0 to 7, so position 12 lies in the sealed part. Choosing between A
  // and B makes sure that the character really changes.
  flipped[12] = flipped[12] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(s->Open(flipped).ok());
  // The prefix is right, but what follows is too short to be a sealed value.
  EXPECT_FALSE(s->Open("sealed1:AAAA").ok());
  // Refused keys: empty, 2 digits, 63 digits, and 64 characters of which none is a hexadecimal
  // digit.
  for (const std::string& bad : std::vector<std::string>{"", "00", std::string(63, '0'), std::string(64, 'g')})
    EXPECT_FALSE(PasswordSealer::New(bad).ok()) << bad;
}

class ConfirmTokens : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    svc_ = New("PT30M");
    ASSERT_TRUE(svc_);
  }
  // Builds a service with the given recovery lifetime on the shared fake clock, and gives null if
  // the service refuses it.
  std::shared_ptr<TokenConfirmService> New(const std::string& recovery) {
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                          {"TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", kKey}}));
    EXPECT_TRUE(cfg.ok());
    (*cfg)->Auth().PasswordRecoveryTTL = recovery;
    auto s = TokenConfirmService::New(**cfg, clock_);
    return s.ok() ? *s : nullptr;
  }
  // Runs fn in a new context and returns the same result type as fn, so a test can use a service
  // call's value directly.
  template <class F>
  auto In(F fn) {
    // Starts as an error, so a context that fails before fn runs cannot look like a success.
    decltype(fn(std::declval<model::TVCContext&>())) out = core::errors::New("not run");
    core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      out = fn(c);
      // Passing fn's error on makes the context fail too, so nothing fn wrote is committed.
      return out.ok() ? nullptr : out.error();
    });
    // If fn succeeded but the context then failed, as on commit, its error replaces the value. An
    // error from fn itself stays as it was.
    if (err && out.ok()) out = err;
    return out;
  }
  // Gives "400 error.confirm.token.expired" for an application error and the plain message for
  // others, so an unexpected failure is readable in the test output.
  static std::string Key(const core::Error& err) {
    const auto* e = util::AsAppError(err);
    return e ? std::to_string(e->HTTPStatus) + " " + e->ErrorStr : err.Message();
  }
  core::Result<model::TokenConfirm> Check(const std::string& token, std::string_view type) {
    return In([&](model::TVCContext& c) { return svc_->FindAndCheckValidByToken(c, token, std::string(type)); });
  }

  // Declared before svc_, which keeps a reference to it.
  tctest::clock::FakeClock clock_{core::Time::Date(2026, 3, 1)};
  helper::testsupport::FakeServices s_;
  std::shared_ptr<TokenConfirmService> svc_;
};

TEST_F(ConfirmTokens, ARegistrationsPasswordIsSealedInItsRowAndReadBackClear) {
  auto t = In([&](model::TVCContext& c) {
    return svc_->CreateEmailConfirmToken(c, "New@Example.com", "Typed pass", "en", std::string("+100"));
  });
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Token.size(), 32u);
  EXPECT_EQ(t->Token.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  std::string stored;
  // Reads the column directly, past the service, because a lookup through the service would show
  // the password already opened.
  ASSERT_FALSE(s_.db->QueryRow("SELECT password FROM token_confirm WHERE id = $1", t->ID).Scan(stored));
  EXPECT_TRUE(stored.starts_with("sealed1:"));
  EXPECT_EQ(stored.find("Typed"), std::string::npos);
  auto back = Check(t->Token, model::kTokenTypeEmailConfirm);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Password, "Typed pass");
  EXPECT_EQ(back->PhoneNumber, std::optional<std::string>("+100"));
  // The address keeps its capital letters; creating a token does not lower them.
  EXPECT_EQ(back->Email, "New@Example.com");

  // A row written before sealing reads back as it is.
  ASSERT_TRUE(s_.db->Exec("UPDATE token_confirm SET password = 'old clear' WHERE id = $1", t->ID).ok());
  EXPECT_EQ(Check(t->Token, model::kTokenTypeEmailConfirm)->Password, "old clear");
  // A long password fits sealed.
  EXPECT_TRUE(In([&](model::TVCContext& c) {
                // Sealed text is longer than the clear text, so the column needs room for more
                // than the 100 characters given here.
                return svc_->CreateEmailConfirmToken(c, "a@example.com", std::string(100, 'x'), "en", std::nullopt);
              }).ok());
}

TEST_F(ConfirmTokens, CheckRefusesUnknownUsedAndExpiredTokensInThatOrder) {
  auto t = In([&](model::TVCContext& c) { return svc_->CreateRecoveryConfirmToken(c, "a@example.com", "en"); });
  ASSERT_TRUE(t.ok());
  // The lifetime is the PT30M set by the fixture.
  EXPECT_EQ(t->TTL, (30 * core::Minute).Nanoseconds());
  // The token exists but is of another type, and the answer is the same as for an unknown one.
  EXPECT_EQ(Key(Check(t->Token, model::kTokenTypeEmailConfirm).error()), "400 error.confirm.token.not.found");
  EXPECT_EQ(Key(Check("nope", model::kTokenTypePassRecoveryConfirm).error()), "400 error.confirm.token.not.found");
  clock_.Advance(30 * core::Minute);
  EXPECT_TRUE(Check(t->Token, model::kTokenTypePassRecoveryConfirm).ok());  // the very instant of expiry
  // 1000 nanoseconds are one microsecond, the finest step a PostgreSQL timestamp keeps, so this is
  // the first storable instant after expiry.
  clock_.Advance(core::Duration(1000));
  EXPECT_EQ(Key(Check(t->Token, model::kTokenTypePassRecoveryConfirm).error()), "400 error.confirm.token.expired");
  // MarkAsUsed does not look at the lifetime, so the expired token can still be marked. It is then
  // both used and expired, and the check names the use.
  ASSERT_TRUE(In([&](model::TVCContext& c) { return svc_->MarkAsUsed(c, *t); }).ok());
  EXPECT_EQ(Key(Check(t->Token, model::kTokenTypePassRecoveryConfirm).error()), "400 error.confirm.token.already.used");
}

TEST_F(ConfirmTokens, LifetimesByKind) {
  // The setting reaches recovery tokens only: they get 24 hours here, while reactivation stays at
  // one hour.
  auto day = New("P1D");
  auto r = In([&](model::TVCContext& c) { return day->CreateRecoveryConfirmToken(c, "a@example.com", "en"); });
  EXPECT_EQ(r->TTL, (24 * core::Hour).Nanoseconds());
  auto e = In([&](model::TVCContext& c) { return day->CreateUserReactivationToken(c, "a@example.com", "en"); });
  EXPECT_EQ(e->TTL, core::Hour.Nanoseconds());
  EXPECT_EQ(e->TokenType, model::kTokenTypeUserReactivationConfirm);
  EXPECT_EQ(e->Password, "");
  // Not an ISO 8601 duration, so no service is built.
  EXPECT_FALSE(New("30 minutes"));
}

TEST_F(ConfirmTokens, OneOfConcurrentRedemptionsWins) {
  auto t = In([&](model::TVCContext& c) { return svc_->CreateUserReactivationToken(c, "a@example.com", "en"); });
  ASSERT_TRUE(t.ok());
  constexpr int kN = 8;
  // Sized before the threads start: each writes only its own element, so no lock is needed.
  std::vector<std::string> got(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; i++)
    threads.emplace_back([&, i] {
      // All threads pass the same unused record, so nothing in it can tell them apart and the row
      // in the database has to decide.
      auto r = In([&](model::TVCContext& c) { return svc_->MarkAsUsed(c, *t); });
      got[i] = r.ok() ? "won" : Key(r.error());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(got.begin(), got.end(), "won"), 1);
  // With 8 threads, one wins and the other 7 must get this very refusal and not some database
  // error.
  EXPECT_EQ(std::count(got.begin(), got.end(), "400 error.confirm.token.already.used"), kN - 1);
}

TEST_F(ConfirmTokens, FindByEmailLooksForTheLowerCaseAddress) {
  ASSERT_TRUE(
      In([&](model::TVCContext& c) { return svc_->CreateRecoveryConfirmToken(c, "a@example.com", "en"); }).ok());
  ASSERT_TRUE(
      In([&](model::TVCContext& c) { return svc_->CreateRecoveryConfirmToken(c, "A@example.com", "en"); }).ok());
  auto found = In([&](model::TVCContext& c) { return svc_->FindByEmail(c, "A@Example.com"); });
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().Email, "a@example.com");
}

}  // namespace
}  // namespace local_tarvocloud::service::confirm
