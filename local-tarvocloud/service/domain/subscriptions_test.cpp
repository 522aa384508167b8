#include <gtest/gtest.h>

#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"

namespace local_tarvocloud::service::domain {
namespace {

using testsupport::DomainTest;

class Subscriptions : public DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    member_ = AddUser("member@example.com");
    outsider_ = AddUser("outsider@example.com");
    InsertDomain(7, "Seven", user_);
    InsertDomain(8, "Gone", user_, "vms/on-site", /*deleted=*/true);
    core::Error err = s_.db
                          ->Exec(
                              "WITH r AS (INSERT INTO role (name, domain_id) VALUES ('viewer', 7) RETURNING id) "
                              "INSERT INTO user_role (user_id, role_id) SELECT $1, r.id FROM r",
                              member_)
                          .error();
    ASSERT_FALSE(err) << err.Message();
  }
  std::string Subscribe(int64_t by, int64_t who, int64_t domain, const std::string& type) {
    auto c = s_.CreateContext();
    return Text(svc_->CreateDomainSubscription(*c, User(by), who, domain, type));
  }
  std::string Unsubscribe(int64_t by, int64_t who, int64_t domain) {
    auto c = s_.CreateContext();
    return Text(svc_->DeleteDomainSubscription(*c, User(by), who, domain));
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto rows = s_.db->Query("SELECT user_id::text || ' ' || type FROM domain_subscriptions ORDER BY user_id");
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string s;
      EXPECT_FALSE(rows->Scan(s));
      out.push_back(s);
    }
    return out;
  }
  int64_t member_ = 0, outsider_ = 0;
};

TEST_F(Subscriptions, RefusalsAndTheOneRowPerUser) {
  // The owner administers the domain; the member holds another role.
  struct Case {
    int64_t by, who, domain;
    std::string type, want;
  } cases[] = {
      {user_, member_, 8, "email", "400 domain.not.found domain with id [8] not found"},
      {member_, user_, 7, "email",
       "403 subscriber.user.has.no.admin.role.in.domain subscriber.user.has.no.admin.role.in.domain"},
      {user_, 9999, 7, "email", "400 subscribed.user.not.found user with id 9999 not found"},
      {user_, outsider_, 7, "email", "403 subscribed.user.has.no.role.in.domain subscribed.user.has.no.role.in.domain"},
      {user_, member_, 7, "sms", "400 subscribed.user.has.not.phone.number subscribed.user.has.not.phone.number"},
  };
  for (const auto& c : cases) EXPECT_EQ(Subscribe(c.by, c.who, c.domain, c.type), c.want) << c.want;
  EXPECT_TRUE(Rows().empty());
  // The refused subscriber's check comes before the subscribed user is read.
  users_->read.clear();
  EXPECT_EQ(Subscribe(member_, user_, 7, "email").substr(0, 4), "403 ");
  EXPECT_TRUE(users_->read.empty());

  EXPECT_EQ(Subscribe(user_, member_, 7, "email"), "ok");
  ASSERT_FALSE(s_.db->Exec("UPDATE users SET phone_number = '+100' WHERE id = $1", member_).error());
  EXPECT_EQ(Subscribe(user_, member_, 7, "sms"), "ok");
  EXPECT_EQ(Rows(), std::vector<std::string>{std::to_string(member_) + " sms"});

  EXPECT_EQ(Unsubscribe(member_, member_, 7).substr(0, 50), "403 unsubscriber.user.has.no.admin.role.in.domain ");
  EXPECT_EQ(Unsubscribe(user_, outsider_, 7), "ok");  // never subscribed
  EXPECT_EQ(Unsubscribe(user_, 9999, 7), "400 unsubscribed.user.not.found user with id 9999 not found");
  EXPECT_EQ(Unsubscribe(user_, member_, 8), "400 domain.not.found domain with id [8] not found");
  EXPECT_EQ(Unsubscribe(user_, member_, 7), "ok");
  EXPECT_TRUE(Rows().empty());
}

class Intervals : public DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    InsertDomain(9, "Nine", user_);
  }
  void Interval(const std::string& on, const std::string& off, const std::string& on_status,
                const std::string& off_status) {
    core::Error err = s_.db
                          ->Exec(
                              "INSERT INTO tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id, "
                              "turned_on_status, turned_off_time, turned_off_user_id, turned_off_status) VALUES (9, "
                              "$1::timestamptz, $2, $3, NULLIF($4, '')::timestamptz, CASE WHEN $4 = '' THEN NULL "
                              "ELSE $2::bigint END, NULLIF($5, ''))",
                              on, user_, on_status, off, off_status)
                          .error();
    ASSERT_FALSE(err) << err.Message();
  }
  model::Domain D() {
    model::Domain d;
    d.ID = 9;
    return d;
  }
};

TEST_F(Intervals, CurrentPreviousAndPending) {
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              EXPECT_FALSE(TC_TRY(svc_->FindCurrentArmedModeIntervalByDomain(c, D())).has_value());
              return nullptr;
            })));
  Interval("2026-01-01 10:00:00+00", "2026-01-01 11:00:00+00", "done", "done");
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              auto cur = TC_TRY(svc_->FindCurrentArmedModeIntervalByDomain(c, D()));
              EXPECT_TRUE(cur && cur->Record.TurnedOffTime && !cur->Previous);
              return nullptr;
            })));
  Interval("2026-01-02 10:00:00+00", "", "pending", "");
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              auto [cur, pending] = TC_TRY(svc_->FindCurrentAndPendingArmedModeIntervalsByDomain(c, D()));
              EXPECT_TRUE(cur && !cur->Record.TurnedOffTime);
              EXPECT_TRUE(cur && cur->Previous && cur->Previous->TurnedOffTime);
              EXPECT_TRUE(pending && pending->Record.ID == cur->Record.ID);
              return nullptr;
            })));
}

TEST_F(Intervals, CurrentAndPendingAsOneRowAreWrittenOnce) {
  Interval("2026-01-01 10:00:00+00", "2026-01-01 11:00:00+00", "done", "done");
  Interval("2026-01-02 10:00:00+00", "", "pending", "");
  // Counts the row writes the store makes.
  for (const char* sql : {"CREATE TABLE writes (n int)",
                          "CREATE FUNCTION count_write() RETURNS trigger AS $$ BEGIN INSERT INTO writes VALUES (1); "
                          "RETURN NEW; END $$ LANGUAGE plpgsql",
                          "CREATE TRIGGER w AFTER INSERT OR UPDATE ON tvn_sync_armed_mode FOR EACH ROW EXECUTE "
                          "FUNCTION count_write()"}) {
    core::Error err = s_.db->Exec(sql).error();
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              auto [cur, pending] = TC_TRY(svc_->FindCurrentAndPendingArmedModeIntervalsByDomain(c, D()));
              pending->Record.TurnedOnStatus = "done";
              pending->Record.TurnedOnSyncTime = clock_.Now();
              pending->Record.Changed = true;
              TC_CHECK(svc_->UpsertDomainArmedModeIntervals(c, {&*cur, &*pending}));
              EXPECT_FALSE(cur->Record.Changed);
              EXPECT_FALSE(pending->Record.Changed);
              // Nothing changed: nothing written.
              TC_CHECK(svc_->UpsertDomainArmedModeIntervals(c, {&*cur, nullptr, &*pending}));
              return nullptr;
            })));
  EXPECT_EQ(Count("SELECT count(*) FROM writes"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_armed_mode WHERE turned_on_status = 'done' AND turned_on_sync_time "
                  "IS NOT NULL"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_armed_mode"), 2);

  // A new period is inserted; a changed previous one is updated by its id.
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              auto found = TC_TRY(svc_->FindCurrentArmedModeIntervalByDomain(c, D()));
              if (!found) return core::errors::New("no current period");
              model::ArmedModeInterval cur = *found;
              cur.Record.TurnedOffTime = clock_.Now();
              cur.Record.TurnedOffUserID = user_;
              cur.Record.TurnedOffStatus = "pending";
              cur.Record.Changed = true;
              model::ArmedModeInterval fresh;
              fresh.Record.DomainID = 9;
              fresh.Record.TurnedOnTime = clock_.Now().Add(core::Hour);
              fresh.Record.TurnedOnUserID = user_;
              fresh.Record.TurnedOnStatus = "pending";
              fresh.Record.Changed = true;
              fresh.Previous = cur.Record;
              fresh.Previous->TurnedOffStatus = "cancelled";
              TC_CHECK(svc_->UpsertDomainArmedModeIntervals(c, {&fresh}));
              return nullptr;
            })));
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_armed_mode"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_armed_mode WHERE turned_off_status = 'cancelled'"), 1);
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
