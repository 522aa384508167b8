/*
 * Tests how a domain's security configuration is marked as changed, sent to its installation and
 * confirmed. The thread through all cases is a pair of stamps per domain: the version the
 * installation holds and the latest one in the cloud. A change raises the latest, a successful run
 * brings the held one up to it, and reports from the installation can raise the held one too. The
 * fake clock supplies the stamps, so the tests advance it wherever two of them must differ.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "local-tarvocloud/util/tvn_time.h"

namespace local_tarvocloud::service::synchronization {
namespace {

class Security : public domain::testsupport::DomainTest {
 protected:
  // The base set-up runs first because the service and the domains are built on what it prepares.
  // Placing sync_ in the slots makes code that reaches the service through s_ use the same object
  // as the tests.
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    sync_ = std::make_shared<Service>(s_, clock_);
    s_.slots.SynchronizationService = sync_;
    InsertDomain(1, "One", user_);
    InsertDomain(2, "Two", user_);
  }
  model::Domain D(int64_t id) {
    model::Domain d;
    d.ID = id;
    return d;
  }
  // "<domain_version> <sync_version>", or "none".
  std::string Versions(int64_t id) {
    // With an empty held version the text begins with the space, as in " 20260301T100000"; the
    // checks below rely on that.
    auto rows =
        s_.db->Query("SELECT domain_version || ' ' || sync_version FROM tvn_sync_security WHERE domain_id = $1", id);
    EXPECT_TRUE(rows.ok());
    if (!rows->Next()) return "none";
    std::string v;
    EXPECT_FALSE(rows->Scan(v));
    return v;
  }
  // Works as an upsert, so a test can set the pair whether or not the domain already has a row.
  void SetVersions(int64_t id, const std::string& held, const std::string& latest) {
    ASSERT_FALSE(s_.db
                     ->Exec("INSERT INTO tvn_sync_security (domain_id, domain_version, sync_version) VALUES ($1, $2, "
                            "$3) ON CONFLICT (domain_id) DO UPDATE SET domain_version = $2, sync_version = $3",
                            id, held, latest)
                     .error());
  }
  // Gives the stamp for the clock's present time, so its value changes after Advance and must be
  // read at the right moment.
  std::string Stamp() { return util::TVNTime{clock_.Now()}.String(); }
  double Counter(bool ok, const std::string& kind) {
    auto& b = metrics_->Backend();
    return (ok ? b.syncSecurityOKTotal : b.syncSecurityErrorTotal)->WithLabelValues({kind}).Value();
  }
  std::shared_ptr<Service> sync_;
};

TEST_F(Security, OneMessagePerDomainAndTransactionAfterItsCommit) {
  std::string first = Stamp();
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    TC_CHECK(sync_->MarkDomainSecurityConfigurationChanged(c, D(1)));
    clock_.Advance(core::Second);
    // This is the second mark of domain 1 in the same transaction, one second later: it must
    // replace the stamp without adding a message.
    TC_CHECK(sync_->MarkDomainSecurityConfigurationChanged(c, D(1)));
    TC_CHECK(sync_->MarkDomainSecurityConfigurationChanged(c, D(2)));
    EXPECT_TRUE(queue_->need_security_sync.empty());  // nothing before the commit
    return nullptr;
  }));
  auto sent = queue_->need_security_sync;
  // The order of messages between domains is not part of the check, so they are sorted first.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Versions(1), " " + Stamp());
  // Shows that the clock really moved, so the check above proves that the later of the two stamps
  // was kept.
  EXPECT_NE(Stamp(), first);

  // A role's domain is marked under a hook of its own name.
  queue_->need_security_sync.clear();
  int64_t role = Count("SELECT min(id) FROM role WHERE domain_id = 2");
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    model::Role r;
    r.ID = role;
    TC_CHECK(sync_->MarkRoleSecurityConfigurationChanged(c, r));
    TC_CHECK(sync_->MarkDomainSecurityConfigurationChanged(c, D(2)));
    return nullptr;
  }));
  // Two messages for one domain: the role mark and the domain mark use different hook names, so
  // they are not merged as two equal marks are.
  EXPECT_EQ(queue_->need_security_sync, (std::vector<int64_t>{2, 2}));

  // Rolled back: no message, and the stamp stays.
  queue_->need_security_sync.clear();
  std::string before = Versions(1);
  clock_.Advance(core::Second);
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) -> core::Error {
              TC_CHECK(sync_->MarkDomainSecurityConfigurationChanged(c, D(1)));
              return core::errors::New("role change failed");
            })),
            "role change failed");
  EXPECT_TRUE(queue_->need_security_sync.empty());
  EXPECT_EQ(Versions(1), before);
}

TEST_F(Security, ARunSendsTheDifferenceAndLeavesTheVersionsEqual) {
  // No row: the whole configuration, from the zero time.
  ASSERT_EQ(Text(sync_->SynchronizeSecurityWithDomain(D(1))), "ok");
  ASSERT_EQ(tvr_->security.size(), 1u);
  ASSERT_EQ(users_->diffs_since.size(), 1u);
  // The zero time lies at the very start of year 1, so anything before 2 January of that year
  // counts as "from the beginning".
  EXPECT_LT(users_->diffs_since[0].Unix(), core::Time::Date(1, 1, 2).Unix());
  std::string v = Versions(1);
  // Compares the parts on either side of the space, that is, the held and the latest version.
  EXPECT_EQ(v.substr(0, v.find(' ')), v.substr(v.find(' ') + 1));
  // A single run raises the counters by 2, 3 and 1, so they count the items sent and not the runs.
  EXPECT_EQ(Counter(true, "roles"), 2);
  EXPECT_EQ(Counter(true, "userRoles"), 3);
  EXPECT_EQ(Counter(true, "users"), 1);

  // In step: no call, nothing written.
  ASSERT_EQ(Text(sync_->SynchronizeSecurityWithDomain(D(1))), "ok");
  // Still the one call from the first run.
  EXPECT_EQ(tvr_->security.size(), 1u);
  EXPECT_NE(s_.sink->Text().find("Domain already synchronized"), std::string::npos);

  // Behind: the difference since the held version.
  SetVersions(2, "20260301T090000", "20260301T100000");
  ASSERT_EQ(Text(sync_->SynchronizeSecurityWithDomain(D(2))), "ok");
  // The difference is asked for from 09:00, the held version, and not from 10:00, the latest.
  EXPECT_EQ(users_->diffs_since.back().Unix(), core::Time::Date(2026, 3, 1, 9, 0, 0).Unix());
  EXPECT_EQ(Versions(2), "20260301T100000 20260301T100000");

  // Emptied: everything again.
  ASSERT_FALSE(Tx([&](model::TVCContext& c) { return sync_->EmptyDomainVersion(c, 2); }));
  // Only the held version is cleared; the latest stays, so the domain now counts as behind.
  EXPECT_EQ(Versions(2), " 20260301T100000");
  ASSERT_EQ(Text(sync_->SynchronizeSecurityWithDomain(D(2))), "ok");
  // An empty held version is read as the zero time, just like a missing row.
  EXPECT_LT(users_->diffs_since.back().Unix(), core::Time::Date(1, 1, 2).Unix());
}

TEST_F(Security, AChangeDuringTheRunStaysPending) {
  SetVersions(1, "20260301T090000", "20260301T100000");
  // The hook runs while the installation is being called, so the change lands after the run has
  // read its versions and before it saves the result.
  tvr_->during_security = [&] {
    clock_.Advance(core::Minute);
    EXPECT_FALSE(Tx([&](model::TVCContext& c) { return sync_->MarkDomainSecurityConfigurationChanged(c, D(1)); }));
  };
  ASSERT_EQ(Text(sync_->SynchronizeSecurityWithDomain(D(1))), "ok");
  tvr_->during_security = nullptr;
  // The run saves 10:00, the version it set out with. Had it saved the latest stamp instead, the
  // domain would look up to date and the change made meanwhile would not be sent.
  EXPECT_EQ(Versions(1), "20260301T100000 " + Stamp());
  // The message of that change finds the domain behind and sends again.
  ASSERT_EQ(Text(sync_->SynchronizeSecurityWithDomain(D(1))), "ok");
  EXPECT_EQ(tvr_->security.size(), 2u);
  EXPECT_EQ(Versions(1), Stamp() + " " + Stamp());
}

TEST_F(Security, AnOfflineInstallationCountsErrorsAndStaysBehind) {
  SetVersions(1, "20260301T090000", "20260301T100000");
  tvr_->down = true;
  EXPECT_EQ(Text(sync_->SynchronizeSecurityWithDomain(D(1))), "domain with id 1 isn't connected to tvrserver");
  // A failed run counts the same 2, 3 and 1 items, but under the error counters.
  EXPECT_EQ(Counter(false, "roles"), 2);
  EXPECT_EQ(Counter(false, "userRoles"), 3);
  EXPECT_EQ(Counter(false, "users"), 1);
  EXPECT_EQ(Counter(true, "roles"), 0);
  // The held version stays at 09:00, so a later run asks for the same difference again.
  EXPECT_EQ(Versions(1), "20260301T090000 20260301T100000");
  EXPECT_NE(s_.sink->Text().find("UpdateDomainSecurity failed"), std::string::npos);
}

TEST_F(Security, ARoleOfAVanishedDomainMarksNothing) {
  // The domain is retired through history_time while its role row stays, so the role can still be
  // named although its domain is gone.
  ASSERT_FALSE(s_.db->Exec("UPDATE domain SET history_time = now() WHERE id = 2").error());
  int64_t role = Count("SELECT min(id) FROM role WHERE domain_id = 2");
  ASSERT_EQ(Text(Tx([&](model::TVCContext& c) -> core::Error {
              model::Role r;
              r.ID = role;
              TC_CHECK(sync_->MarkRoleSecurityConfigurationChanged(c, r));
              // The mark has nothing to write here, so the transaction is opened by hand for the
              // scope to commit.
              c.GetTx();
              return nullptr;
            })),
            "ok");
  EXPECT_TRUE(queue_->need_security_sync.empty());
  EXPECT_EQ(Versions(2), "none");
}

TEST_F(Security, ReportsOnlyRaiseTheHeldVersion) {
  SetVersions(1, "20260301T090000", "20260301T100000");
  // The cases run in order on one row, each starting from what the one before left. A report of
  // 08:00 is below the held 09:00 and changes nothing; 09:50 raises it, and 10:00 brings it level
  // with the latest.
  struct Case {
    std::optional<std::string> reported;
    std::string stored;
    bool reply;
  } cases[] = {
      {std::nullopt, "20260301T090000 20260301T100000", false},
      {"20260301T080000", "20260301T090000 20260301T100000", true},
      {"20260301T095000", "20260301T095000 20260301T100000", true},
      {"20260301T100000", "20260301T100000 20260301T100000", true},
  };
  for (const auto& c : cases) {
    std::optional<model::DomainSecurityConfigurationStatus> reply;
    ASSERT_FALSE(Tx([&](model::TVCContext& ctx) -> core::Error {
      std::optional<model::DomainSecurityConfigurationStatus> r;
      if (c.reported) {
        r.emplace();
        // The installation puts its version into SyncVersion, and the service stores it as the
        // held version, in domain_version.
        r->SyncVersion = *c.reported;
      }
      reply = TC_TRY(sync_->UpdateSecurityConfigurationStatus(ctx, D(1), r));
      ctx.GetTx();
      return nullptr;
    }));
    EXPECT_EQ(Versions(1), c.stored) << c.reported.value_or("none");
    EXPECT_EQ(reply.has_value(), c.reply);
    if (reply) {
      // The reply names the cloud's latest version, whatever version was reported.
      EXPECT_EQ(reply->SyncVersion, "20260301T100000");
    }
  }
  // A domain without a row gets one.
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) -> core::Error {
    model::DomainSecurityConfigurationStatus r;
    r.SyncVersion = "20260301T070000";
    auto reply = TC_TRY(sync_->UpdateSecurityConfigurationStatus(ctx, D(2), r));
    // Without a row the latest version is stamped with the present time, so a domain that reports
    // 07:00 is recorded as behind.
    EXPECT_EQ(reply->SyncVersion, Stamp());
    return nullptr;
  }));
  EXPECT_EQ(Versions(2), "20260301T070000 " + Stamp());
}

}  // namespace
}  // namespace local_tarvocloud::service::synchronization
