// The time period store's column list against the migrated tables.
#include "tarvodata/internal/app/dictionary/timeperiod/store.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/dictionary/timeperiod/store_columns.h"
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

namespace tarvodata::internal::app::dictionary::timeperiod {
namespace {

class TimePeriodStore : public pkg::postgres::testsupport::StoreTest {};

// A column added to either table and not to the list fails here: no read would return it.
TEST_F(TimePeriodStore, ListNamesEveryColumnOfItsTables) {
  // What the field catalogue's first step provides before this catalogue runs.
  ASSERT_TRUE(db->GetConnection().Exec("CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\"").ok());
  core::Error err = PostgresRepository(db).Migrate();
  ASSERT_FALSE(err) << err.Message();
  pkg::postgres::testsupport::ExpectListsCoverTables(
      db->GetConnection(),
      {
          {"periods", "time_periods", store::columns::kTitled, {"id"}, "p"},
          {"titles", "time_periods_locales", store::columns::kTitled, {"time_period_id", "lang"}, "l"},
      });
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::timeperiod
