// The domain store's whole-row column lists against the migrated tables, and an armed-mode
// period written and read back field by field.
#include "local-tarvocloud/service/domain/store.h"

#include <gtest/gtest.h>

#include <set>

#include "local-tarvocloud/service/domain/store_columns.h"
#include "platform/db/db.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::domain {
namespace {

class DomainStore : public tctest::pg::DatabaseTest {
 protected:
  std::multiset<std::string> Table(std::string_view name) {
    auto cols = tctest::pg::TableColumns(Pool(), name);
    return {cols.begin(), cols.end()};
  }
};

// The column each item of a select list reads, each as often as it is read.
std::multiset<std::string> Read(std::string_view list) {
  auto cols = tctest::pg::ListColumns(list);
  return {cols.begin(), cols.end()};
}

// A column added to one of these tables and not to its list fails here: the readers would
// leave it out, and the armed-mode writes would not set it.
TEST_F(DomainStore, ListsNameEveryColumnOfTheirTable) {
  EXPECT_EQ(Read(store::columns::kDomain), Table("domain"));
  EXPECT_EQ(Read(store::columns::kNode), Table("domain_node"));
  std::multiset<std::string> armed{"id"};
  armed.insert(std::begin(model::TvnSyncArmedModeColumns), std::end(model::TvnSyncArmedModeColumns));
  EXPECT_EQ(armed, Table("tvn_sync_armed_mode"));
}

model::TvnSyncArmedMode Period(int64_t base, const std::string& on, const std::string& off) {
  model::TvnSyncArmedMode a;
  a.DomainID = 7;
  a.TurnedOnTime = core::Time::Date(2021, 1, 1, 0, 0, 0);  // the key: the same period each time
  a.TurnedOnUserID = base + 1;
  a.TurnedOnStatus = on;
  a.TurnedOnSyncTime = core::Time::Date(2021, 1, 2, 0, 0, static_cast<int>(base % 60));
  a.TurnedOffTime = core::Time::Date(2021, 1, 3, 0, 0, static_cast<int>(base % 60));
  a.TurnedOffUserID = base + 2;
  a.TurnedOffStatus = off;
  a.TurnedOffSyncTime = core::Time::Date(2021, 1, 4, 0, 0, static_cast<int>(base % 60));
  return a;
}

void ExpectSame(const model::TvnSyncArmedMode& want, const model::TvnSyncArmedMode& got) {
  EXPECT_EQ(got.DomainID, want.DomainID);
  EXPECT_TRUE(got.TurnedOnTime.Equal(want.TurnedOnTime));
  EXPECT_EQ(got.TurnedOnUserID, want.TurnedOnUserID);
  EXPECT_EQ(got.TurnedOnStatus, want.TurnedOnStatus);
  EXPECT_EQ(got.TurnedOffUserID, want.TurnedOffUserID);
  EXPECT_EQ(got.TurnedOffStatus, want.TurnedOffStatus);
  for (auto [g, w] : {std::pair{&got.TurnedOnSyncTime, &want.TurnedOnSyncTime},
                      {&got.TurnedOffTime, &want.TurnedOffTime},
                      {&got.TurnedOffSyncTime, &want.TurnedOffSyncTime}}) {
    ASSERT_EQ(g->has_value(), w->has_value());
    if (*g) {
      EXPECT_TRUE((*g)->Equal(**w));
    }
  }
}

// Every value lands in its own column through each of the three statements: the insert, the
// update of the same period and the update by id.
TEST_F(DomainStore, ArmedModePeriodsGoInAndComeBackFieldByField) {
  auto tx = Pool().Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  // Only the rows are under test, not the domain and users they name.
  ASSERT_TRUE((*tx)->Exec("SET LOCAL session_replication_role = replica").ok());
  auto only = [&]() -> std::optional<model::TvnSyncArmedMode> {
    auto rows = store::listLatestArmedModes(**tx, 7);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok()) return std::nullopt;
    EXPECT_EQ(rows->size(), 1u);
    if (rows->empty()) return std::nullopt;
    return rows->front();
  };

  model::TvnSyncArmedMode first = Period(10, "done", "failed");
  ASSERT_FALSE(store::upsertArmedMode(**tx, first));
  auto got = only();
  ASSERT_TRUE(got);
  ExpectSame(first, *got);

  model::TvnSyncArmedMode again = Period(21, "pending", "cancelled");
  ASSERT_FALSE(store::upsertArmedMode(**tx, again));
  got = only();
  ASSERT_TRUE(got);
  ExpectSame(again, *got);

  model::TvnSyncArmedMode by_id = Period(32, "failed", "done");
  by_id.ID = got->ID;
  by_id.TurnedOnTime = core::Time::Date(2020, 6, 1, 0, 0, 0);
  ASSERT_FALSE(store::updateArmedMode(**tx, by_id));
  got = only();
  ASSERT_TRUE(got);
  ExpectSame(by_id, *got);
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
