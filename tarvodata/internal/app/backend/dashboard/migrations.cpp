// The dashboard tables' migrations: what they make stays as the first release made it.
#include "tarvodata/internal/app/backend/dashboard/dashboard.h"

namespace tarvodata::internal::app::backend::dashboard {

namespace {

using pkg::postgres::Migration;
using pkg::postgres::TableModel;

// The tables as the first release made them.
const TableModel kDashboards{
    "dashboards",
    "CREATE TABLE dashboards (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
    "id uuid DEFAULT uuid_generate_v4(), title varchar(1024) NOT NULL, description varchar(4096) NOT NULL, "
    "tags text, lang varchar(16) NOT NULL, fork_id uuid, version bigint DEFAULT 0, revision text NOT NULL, "
    "user_id uuid DEFAULT NULL, public boolean DEFAULT false, widgets jsonb, layout jsonb, style jsonb, "
    "common_filter boolean, fork_revision text, downloads bigint, trend bigint, owner text, rows_count bigint, "
    "PRIMARY KEY (id))"};
// One row for each taking. The key is a generated id, not the pair of user and dashboard, so a
// user who forks the same dashboard twice has two rows.
const TableModel kDownloads{"dashboards_downloads",
                            "CREATE TABLE dashboards_downloads (created_at timestamptz, updated_at timestamptz, "
                            "deleted_at timestamptz, id uuid DEFAULT uuid_generate_v4(), dashboard_id uuid, "
                            "user_id uuid DEFAULT NULL, date timestamptz, PRIMARY KEY (id))"};
// The key allows one link per user and dashboard, and a second install of the same dashboard fails
// on it.
const TableModel kLinks{
    "users_dashboards",
    "CREATE TABLE users_dashboards (created_at timestamptz, updated_at timestamptz, "
    "deleted_at timestamptz, user_id uuid, dashboard_id uuid, PRIMARY KEY (user_id, dashboard_id))"};

}  // namespace

// Migrations are tracked by id in dashboard_migrations, so a changed id would count as a new
// migration on databases that already ran it.
core::Error PostgresRepository::Migrate() {
  return db_->Migrate(
      "dashboard_migrations",
      {Migration{"initial",
                 [](db::Queryer& q) -> core::Error {
                   // Must come before the tables, whose id defaults call uuid_generate_v4() from
                   // this extension.
                   TC_CHECK(pkg::postgres::ExecAll(q, {R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"}));
                   // A table that exists already is left as it is, even when it lacks newer
                   // columns. The later migrations add those.
                   TC_CHECK(pkg::postgres::CreateTableIfNotExists(q, {kDashboards, kDownloads, kLinks}));
                   // The tables created above have no foreign keys. The three drops are for older
                   // tables that tied user_id to users, and IF EXISTS lets them pass on new ones.
                   return pkg::postgres::ExecAll(
                       q, {"CREATE INDEX IF NOT EXISTS idx_dashboards_fork_id ON dashboards (fork_id)",
                           "CREATE INDEX IF NOT EXISTS idx_dashboards_user_id ON dashboards (user_id)",
                           "CREATE INDEX IF NOT EXISTS idx_dashboards_downloads_dashboard_id ON "
                           "dashboards_downloads (dashboard_id)",
                           "CREATE INDEX IF NOT EXISTS idx_dashboards_downloads_user_id ON "
                           "dashboards_downloads (user_id)",
                           "ALTER TABLE dashboards DROP CONSTRAINT IF EXISTS dashboards_user_id_fkey",
                           "ALTER TABLE users_dashboards DROP CONSTRAINT IF EXISTS users_dashboards_user_id_fkey",
                           "ALTER TABLE dashboards_downloads DROP CONSTRAINT IF EXISTS "
                           "dashboards_downloads_user_id_fkey"});
                 }},
       Migration{"dashboards fts",
                 [](db::Queryer& q) -> core::Error {
                   // The CREATE TABLE text has no fts_vector, so new databases get it here too.
                   // Rows already present keep a null vector and stay out of searches until one is
                   // written for them.
                   return pkg::postgres::ExecAll(
                       q, {"ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS fts_vector tsvector",
                           "CREATE INDEX IF NOT EXISTS fts_dashboards_idx ON dashboards USING GIN (fts_vector)"});
                 }},
       Migration{"dashboards style", [](db::Queryer& q) -> core::Error {
                   // Changes nothing where the table was just created with style; it matters for
                   // tables made before that column.
                   return pkg::postgres::ExecAll(q, {"ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS style jsonb"});
                 }}});
}

}  // namespace tarvodata::internal::app::backend::dashboard
