#include "local-tarvocloud/service/user/session.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "local-tarvocloud/util/params.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::user {
namespace {

const core::Time kStart = core::Time::Date(2026, 3, 1, 10, 0, 0);

class MemoCache : public model::CacheService {
 public:
  explicit MemoCache(const core::Clock& clock)
      : m(util::memoize::NewMemoizer(60 * core::Second, 5 * core::Second, clock)) {}
  void Delete(const std::string& key) override { m->Delete(key); }
  util::memoize::Outcome Memoize(const std::string& key, const std::function<util::memoize::Outcome()>& load) override {
    return m->Memoize(key, load);
  }
  bool Holds(int64_t user, const std::string& client) const {
    return m->Get(SessionMemoKey(user, client)).value.has_value();
  }
  void Put(int64_t user, const std::string& client) {
    m->Memoize(SessionMemoKey(user, client), [] { return util::memoize::Outcome{std::any(true), nullptr}; });
  }
  std::shared_ptr<util::memoize::Memoizer> m;
};

class Sessions : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    s_.slots.SessionService = sessions_;
    s_.slots.CacheService = cache_;
    ASSERT_FALSE(s_.db
                     ->QueryRow("INSERT INTO users (title, password, email, tvn_password, locale) "
                                "VALUES ('T', 'x', 'a@example.com', '', 'en') RETURNING id")
                     .Scan(user_.ID));
  }
  model::UserSession Session(const std::string& client, const std::string& token, core::Duration ttl = core::Hour) {
    model::UserSession s;
    s.ClientID = client;
    s.RefreshToken = token;
    s.UserID = user_.ID;
    s.IP = "10.0.0.1";
    s.ExpiresAt = clock_.Now().Add(ttl);
    return s;
  }
  core::Error In(const std::function<core::Error(model::TVCContext&)>& fn) { return s_.DoInNewContext(fn); }
  // Creates in a scope that commits even with the warning, as sign-in does.
  core::Error Create(const model::UserSession& session) {
    core::Error warning;
    core::Error err = In([&](model::TVCContext& c) -> core::Error {
      warning = sessions_->CreateSession(c, session);
      return warning == helper::ErrSuspiciousActivityDetected ? nullptr : warning;
    });
    return err ? err : warning;
  }
  bool Active(const std::string& client) {
    bool active = false;
    EXPECT_FALSE(In([&](model::TVCContext& c) -> core::Error {
      active = TC_TRY(sessions_->IsSessionActive(c, client, user_.ID));
      return nullptr;
    }));
    return active;
  }
  model::UserSessionsPage List(int limit = 20) {
    model::UserSessionsPage page;
    util::ListPageParamsImpl p;
    p.LimitInternal = limit;
    EXPECT_FALSE(In([&](model::TVCContext& c) -> core::Error {
      page = TC_TRY(sessions_->ListSessionsByUser(c, user_, p));
      return nullptr;
    }));
    return page;
  }

  tctest::clock::FakeClock clock_{kStart};
  std::shared_ptr<SessionService> sessions_ = std::make_shared<SessionService>(clock_);
  std::shared_ptr<MemoCache> cache_ = std::make_shared<MemoCache>(clock_);
  helper::testsupport::FakeServices s_;
  model::User user_;
};

TEST_F(Sessions, CreateReportsAnEarlierSessionOfTheClientAndKeepsOneRow) {
  EXPECT_FALSE(Create(Session("web", "r1")));
  EXPECT_EQ(Create(Session("web", "r2")), helper::ErrSuspiciousActivityDetected);
  EXPECT_FALSE(Create(Session("app", "r3")));
  auto page = List();
  ASSERT_EQ(page.Page.Total, 2);
  EXPECT_EQ(page.Sessions[0].ClientID, "app");  // newest first
  EXPECT_EQ(page.Sessions[1].RefreshToken, "r2");
}

TEST_F(Sessions, AFinishedSessionIsRevivedBySignInButNotByRenewal) {
  ASSERT_FALSE(Create(Session("web", "r1")));
  EXPECT_TRUE(Active("web"));
  ASSERT_FALSE(In([&](model::TVCContext& c) { return sessions_->FinishSession(c, "web", user_.ID); }));
  EXPECT_FALSE(Active("web"));
  auto renewal = Session("web", "r2");
  renewal.OldRefreshToken = "r1";
  EXPECT_EQ(In([&](model::TVCContext& c) { return sessions_->ReplaceSession(c, renewal); }), ErrNoSuchSession);
  EXPECT_EQ(Create(Session("web", "r3")), helper::ErrSuspiciousActivityDetected);
  EXPECT_TRUE(Active("web"));
  EXPECT_FALSE(Active("never"));
}

TEST_F(Sessions, RenewalNeedsTheCurrentTokenAndAnUnexpiredSession) {
  ASSERT_FALSE(Create(Session("web", "r1", core::Minute)));
  auto renewal = Session("web", "r2");
  renewal.OldRefreshToken = "stale";
  EXPECT_EQ(In([&](model::TVCContext& c) { return sessions_->ReplaceSession(c, renewal); }), ErrNoSuchSession);
  renewal.OldRefreshToken = "r1";
  EXPECT_FALSE(In([&](model::TVCContext& c) { return sessions_->ReplaceSession(c, renewal); }));
  EXPECT_EQ(In([&](model::TVCContext& c) { return sessions_->ReplaceSession(c, renewal); }), ErrNoSuchSession);
  clock_.Advance(2 * core::Hour);
  auto late = Session("web", "r3");
  late.OldRefreshToken = "r2";
  EXPECT_EQ(In([&](model::TVCContext& c) { return sessions_->ReplaceSession(c, late); }), ErrNoSuchSession);
}

TEST_F(Sessions, TheListHoldsASessionEndingNowWhichIsNoLongerActive) {
  ASSERT_FALSE(Create(Session("web", "r1", core::Minute)));
  clock_.Advance(core::Minute);
  EXPECT_EQ(List().Page.Total, 1);
  EXPECT_FALSE(Active("web"));
  clock_.Advance(core::Second);
  auto page = List();
  EXPECT_EQ(page.Page.Total, 0);
  EXPECT_TRUE(page.Sessions.empty());
}

TEST_F(Sessions, FinishingAllEndsEverySessionAndForgetsEveryMemoAfterCommit) {
  constexpr int kN = 250;
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO user_session (client_id, refresh_token, ip, expires_at, user_id) "
                         "SELECT 'c' || g, 'r', '', $2, $1 FROM generate_series(1, 250) g",
                         user_.ID, clock_.Now().Add(core::Hour))
                  .ok());
  for (int i = 1; i <= kN; i++) cache_->Put(user_.ID, "c" + std::to_string(i));

  // Rolled back: the rows stay active and so do the memos.
  ASSERT_TRUE(In([&](model::TVCContext& c) -> core::Error {
    TC_CHECK(sessions_->FinishAllSessions(c, user_));
    return core::errors::New("refused");
  }));
  EXPECT_TRUE(Active("c1"));
  EXPECT_TRUE(cache_->Holds(user_.ID, "c1"));

  ASSERT_FALSE(In([&](model::TVCContext& c) { return sessions_->FinishAllSessions(c, user_); }));
  int64_t active = -1;
  ASSERT_FALSE(s_.db->QueryRow("SELECT count(*) FROM user_session WHERE expires_at > $1", clock_.Now()).Scan(active));
  EXPECT_EQ(active, 0);
  for (int i = 1; i <= kN; i++) EXPECT_FALSE(cache_->Holds(user_.ID, "c" + std::to_string(i))) << i;
}

TEST_F(Sessions, CreateAndFinishForgetTheMemoOfTheirClientOnly) {
  cache_->Put(user_.ID, "web");
  cache_->Put(user_.ID, "app");
  ASSERT_FALSE(Create(Session("web", "r1")));
  EXPECT_FALSE(cache_->Holds(user_.ID, "web"));
  EXPECT_TRUE(cache_->Holds(user_.ID, "app"));
  cache_->Put(user_.ID, "web");
  ASSERT_FALSE(In([&](model::TVCContext& c) { return sessions_->FinishSession(c, "web", user_.ID); }));
  EXPECT_FALSE(cache_->Holds(user_.ID, "web"));
}

TEST_F(Sessions, DeleteRemovesTheRows) {
  ASSERT_FALSE(Create(Session("web", "r1")));
  ASSERT_FALSE(In([&](model::TVCContext& c) { return sessions_->DeleteSessionsByUser(c, user_); }));
  EXPECT_EQ(List().Page.Total, 0);
  EXPECT_FALSE(Create(Session("web", "r2")));
}

}  // namespace
}  // namespace local_tarvocloud::service::user
