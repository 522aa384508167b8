// The recovery table's migrations: what they make stays as the first release made it.
#include "tarvodata/internal/app/supplier/recovery/recovery.h"

namespace tarvodata::internal::app::supplier::recovery {

pkg::postgres::TableModel recoveryInitial::Table() {
  return {"recoveries",
          R"(CREATE TABLE recoveries (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
               id uuid DEFAULT uuid_generate_v4(), team_id uuid NOT NULL, "from" timestamptz, "to" timestamptz,
               count bigint, events_offset bigint, server_id text, event_type text, PRIMARY KEY (id)))"};
}

std::vector<pkg::postgres::Migration> Migrations() {
  return {pkg::postgres::Migration{
      "initial", [](db::Queryer& q) -> core::Error {
        if (auto r = q.Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"); !r.ok()) return r.error();
        if (auto e = pkg::postgres::CreateTableIfNotExists(q, {recoveryInitial::Table()})) return e;
        // One statement a call: the index follows the table it belongs to.
        if (auto r = q.Exec("CREATE INDEX IF NOT EXISTS idx_recoveries_team_id ON recoveries (team_id)"); !r.ok())
          return r.error();
        // An older table may still tie team_id to a teams table.
        if (auto r = q.Exec("ALTER TABLE recoveries DROP CONSTRAINT IF EXISTS "
                            "recoveries_team_id_fkey");
            !r.ok())
          return r.error();
        return nullptr;
      }}};
}

core::Error PostgresRepository::Migrate() { return db_->Migrate(kMigrationsTable, Migrations()); }

}  // namespace tarvodata::internal::app::supplier::recovery
