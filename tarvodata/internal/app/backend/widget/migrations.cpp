// The widget table's migrations: what they make and seed stays as they first did it.
#include "tarvodata/internal/app/backend/widget/widget.h"

namespace tarvodata::internal::app::backend::widget {

namespace {

using pkg::postgres::Migration;

// A row with no user_id is a predefined widget, and one with no deleted_at is live. The default id
// calls a function of the uuid-ossp extension, which must exist before this statement runs.
constexpr const char* kCreateTable =
    "CREATE TABLE widgets (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
    "id uuid DEFAULT uuid_generate_v4(), user_id uuid DEFAULT NULL, name varchar(1024) NOT NULL, "
    "description varchar(1024), type varchar(128) NOT NULL, properties jsonb NOT NULL, version bigint DEFAULT 0, "
    "need_update boolean, PRIMARY KEY (id))";

}  // namespace

// The steps build on each other: the seed needs the table from the first.
core::Error PostgresRepository::Migrate() {
  return db_->Migrate(
      "widgets_migrations",
      {Migration{"initial",
                 [](db::Queryer& q) -> core::Error {
                   TC_CHECK(pkg::postgres::ExecAll(q, {R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"}));
                   TC_CHECK(pkg::postgres::CreateTableIfNotExists(q, {{"widgets", kCreateTable}}));
                   // A table made from kCreateTable has no foreign key, so the drop matters only
                   // for one that was there before and was kept.
                   return pkg::postgres::ExecAll(
                       q, {"CREATE INDEX IF NOT EXISTS idx_widgets_user_id ON widgets (user_id)",
                           "ALTER TABLE widgets DROP CONSTRAINT IF EXISTS widgets_user_id_fkey"});
                 }},
       Migration{"predefined widgets", [](db::Queryer& q) -> core::Error {
                   // Deleted rows count: a predefined widget once removed stays removed.
                   auto r = q.Exec(
                       "INSERT INTO widgets (id, type, name, description, properties) "
                       "SELECT $1::uuid, 'visitors_now', 'visitors_now', '', '{}'::jsonb WHERE NOT EXISTS "
                       "(SELECT 1 FROM widgets WHERE type = 'visitors_now' AND user_id IS NULL)",
                       kVisitorsNowID);
                   // Inserting no row because the widget is there counts as success. The seeded
                   // row takes version 0 from the column's default, so a user's widget at version
                   // 0 is not below it.
                   return r.ok() ? nullptr : r.error();
                 }}});
}

}  // namespace tarvodata::internal::app::backend::widget
