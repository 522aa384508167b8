// The table catalogue store's column lists against the migrated tables.
#include "tarvodata/internal/app/dictionary/table/store.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/dictionary/table/store_columns.h"
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

namespace tarvodata::internal::app::dictionary::table {
namespace {

class TableStore : public pkg::postgres::testsupport::StoreTest {};

// A column added to either table and not to its list fails here: no read would return it.
TEST_F(TableStore, ListsNameEveryColumnOfTheirTable) {
  ASSERT_FALSE(PostgresRepository(db).Migrate());
  pkg::postgres::testsupport::ExpectListsCoverTables(
      db->GetConnection(), {
                               {"table read", "events_tables", store::columns::kTable, {}},
                               {"described read", "events_tables_locales", store::columns::kDescribed, {"lang"}},
                           });
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::table
