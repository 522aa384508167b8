// The recovery store's column lists against the migrated table.
#include "tarvodata/internal/app/supplier/recovery/store.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/supplier/recovery/store_columns.h"
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

namespace tarvodata::internal::app::supplier::recovery {
namespace {

using pkg::postgres::testsupport::ExpectListsCoverTables;

class RecoveryStore : public pkg::postgres::testsupport::StoreTest {};

// A column added to the table and not to a list fails here: the reader would not scan it and
// the insert would leave it to its default.
TEST_F(RecoveryStore, ListsNameEveryColumnOfTheTable) {
  ASSERT_FALSE(db->Migrate(kMigrationsTable, Migrations()));
  ExpectListsCoverTables(
      db->GetConnection(),
      {
          {"recovery read", "recoveries", store::columns::kRecovery, {"created_at", "updated_at", "deleted_at"}},
          {"recovery insert", "recoveries", store::columns::kInsert, {}},
      });
}

}  // namespace
}  // namespace tarvodata::internal::app::supplier::recovery
