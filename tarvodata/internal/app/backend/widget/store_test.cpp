// The widget store's column lists against the migrated table.
#include "tarvodata/internal/app/backend/widget/store.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/backend/widget/store_columns.h"
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

namespace tarvodata::internal::app::backend::widget {
namespace {

class WidgetStore : public pkg::postgres::testsupport::StoreTest {};

// A column added to the table and not to a list fails here: the readers would not scan it and
// the insert would leave it to its default.
TEST_F(WidgetStore, ListsNameEveryColumnOfTheTable) {
  core::Error err = PostgresRepository(db).Migrate();
  ASSERT_FALSE(err) << err.Message();
  const std::vector<pkg::postgres::testsupport::ColumnList> lists = {
      {"widget read", "widgets", store::columns::kWidget, {"created_at", "updated_at", "deleted_at", "need_update"}},
      {"user's widget read",
       "widgets",
       store::columns::kUserWidget,
       {"created_at", "updated_at", "deleted_at", "user_id", "version", "need_update"},
       "w"},
      {"widget insert", "widgets", store::columns::kInsert, {"deleted_at", "need_update"}},
  };
  pkg::postgres::testsupport::ExpectListsCoverTables(db->GetConnection(), lists);
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::widget
