#pragma once
// A stored record's fields against its migrated table.
#include <gtest/gtest.h>

#include <string>

#include "platform/db/db.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

// Every column of the table is some field's column, so a SELECT * scans completely.
template <dyn::Record R>
void ExpectColumnsHaveFields(db::Pool& pool, const char* table) {
  // One all-NULL row whatever the table holds.
  auto nulls = pool.Query(std::string("SELECT t.* FROM (SELECT 1) one LEFT JOIN ") + table + " t ON false");
  ASSERT_TRUE(nulls.ok()) << table << ": " << nulls.error().Message();
  ASSERT_TRUE(nulls->Next());
  for (int i = 0; i < nulls->ColumnCount(); i++) {
    bool known = false;
    std::string col(nulls->ColumnName(i));
    dyn::ForEachField<R>([&](const auto& f) { known = known || f.column == col; });
    EXPECT_TRUE(known) << table << "." << col << " has no field";
  }
}

}  // namespace local_tarvocloud::model
