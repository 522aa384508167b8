// The catalogue store's column lists against the migrated tables.
#include "tarvodata/internal/app/dictionary/schema/store.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/dictionary/schema/store_columns.h"
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

namespace tarvodata::internal::app::dictionary::schema {
namespace {

class CatalogueStore : public pkg::postgres::testsupport::StoreTest {};

// A column added to a table and not to its lists fails here: the readers would not scan it and
// the inserts would leave it to its default.
TEST_F(CatalogueStore, ListsNameEveryColumnOfTheirTable) {
  core::Error err = PostgresRepository(db).Migrate();
  ASSERT_FALSE(err) << err.Message();
  using namespace store::columns;
  pkg::postgres::testsupport::ExpectListsCoverTables(
      db->GetConnection(),
      {
          {"column read and insert", "columns", kColumn, {}},
          {"field read", "events_fields", kField, {"id"}},
          {"titled field read", "events_fields", kTitledField, {"id"}, "events_fields"},
          {"titled field read",
           "events_fields_locales",
           kTitledField,
           {"event_field_id", "lang"},
           "events_fields_locales"},
          {"value text read", "translations", kTranslation, {"event_field_id"}, "translations"},
          {"value text read", "events_fields", kTranslation, {"id", "descriptor"}, "events_fields"},
          {"field insert", "events_fields", kFieldInsert, {}},
          {"title insert", "events_fields_locales", kFieldLocaleInsert, {}},
          {"value text insert", "translations", kTranslationInsert, {}},
      });
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema
