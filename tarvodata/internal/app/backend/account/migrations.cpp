// The account tables' migrations: what they make stays as the first release made it.
#include "tarvodata/internal/app/backend/account/account.h"

namespace tarvodata::internal::app::backend::account {

namespace {

using pkg::postgres::Migration;

// The tables as the first release made them; later changes go into migrations of their own.
const char* const kInitial[] = {
    R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")",
    R"(CREATE TABLE IF NOT EXISTS users (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         id uuid DEFAULT uuid_generate_v4(), name varchar(100) NOT NULL, password varchar(100), email text,
         cloud_id bigint, PRIMARY KEY (id)))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email ON users (email) WHERE email IS NOT NULL AND email <> '')",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS uix_users_cloud_id ON users (cloud_id) WHERE cloud_id > 0)",
    R"(CREATE TABLE IF NOT EXISTS teams (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         id uuid DEFAULT uuid_generate_v4(), name varchar(255) NOT NULL, cloud_id bigint, PRIMARY KEY (id)))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS uix_teams_cloud_id ON teams (cloud_id) WHERE cloud_id > 0)",
    R"(CREATE TABLE IF NOT EXISTS users_teams (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         user_id uuid, team_id uuid, PRIMARY KEY (user_id, team_id)))",
    R"(CREATE TABLE IF NOT EXISTS roles (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         id uuid DEFAULT uuid_generate_v4(), name varchar(100) NOT NULL, team_id uuid NOT NULL,
         can_create_reports boolean, can_create_presets boolean, is_admin boolean, PRIMARY KEY (id)))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS idx_role_team ON roles (name, team_id))",
    R"(CREATE TABLE IF NOT EXISTS users_roles (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
         user_id uuid, role_id uuid, team_id uuid, PRIMARY KEY (user_id, role_id, team_id)))",
    R"(CREATE TABLE IF NOT EXISTS shared_domains (created_at timestamptz, updated_at timestamptz,
         deleted_at timestamptz, owner_id bigint, domain_id bigint, shared_user_id bigint,
         PRIMARY KEY (owner_id, domain_id, shared_user_id)))",
};

}  // namespace

// Applies the steps as a single migration, recorded under the id "initial" in account_migrations.
// A second call succeeds and leaves that one record.
core::Error PostgresRepository::Migrate() {
  // The id is what a database remembers about this migration, so it must stay the same.
  return db_->Migrate("account_migrations", {Migration{"initial", [](db::Queryer& q) -> core::Error {
                                                         // The steps run in array order, and that order
                                                         // matters: the extension supplies uuid_generate_v4
                                                         // for the id defaults, and each table must exist
                                                         // before its index. The first failing step ends the
                                                         // run with its error. IF NOT EXISTS lets a step pass
                                                         // where its object is already there. The cloud id
                                                         // indexes cover only values above 0, which lets any
                                                         // number of deleted rows share the value 0; the
                                                         // delete statements in the store depend on this.
                                                         for (const char* step : kInitial)
                                                           if (auto r = q.Exec(step); !r.ok()) return r.error();
                                                         return nullptr;
                                                       }}});
}

}  // namespace tarvodata::internal::app::backend::account
