#pragma once
// The cloud's schema: numbered SQL migrations embedded in the program, applied at start
// under an exclusive lock on migration_lock, each in a transaction of its own together
// with its row in gorp_migrations.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/asset.h"
#include "platform/core/core.h"
#include "platform/db/db.h"

namespace local_tarvocloud::db {

// The embedded tree: "" holds "migrations", which holds the migration files.
// Backslashes in names are read as slashes.
core::Result<std::string> Asset(std::string_view name);
// Asset over another table of gzip-compressed files named as in "migrations".
core::Result<std::string> AssetIn(const core::AssetDir& files, std::string_view name);
core::Result<std::vector<std::string>> AssetDir(std::string_view name);

struct Migration {
  std::string id;  // the file name, recorded in gorp_migrations
  std::vector<std::string> up;
  std::vector<std::string> down;
};

// Cuts a migration file into the statements of its Up and Down sections.
core::Result<Migration> ParseMigration(std::string id, std::string_view text);
// Order of migrations: by the leading number, then by text; names without a number last.
bool MigrationLess(std::string_view a, std::string_view b);
// Every embedded migration, parsed and sorted.
core::Result<std::vector<Migration>> ReadMigrations();
// What to apply, given the sorted migrations and the identifiers already recorded:
// unrecorded ones before the last recorded (gaps), then everything after it.
std::vector<const Migration*> PlanMigrations(const std::vector<Migration>& sorted, std::vector<std::string> applied);
// The numbered migrations up to and including number last, as an older program carried
// them: migrating with these brings a database to that point of the chain.
std::vector<Migration> MigrationsUpTo(const std::vector<Migration>& sorted, long long last);

// Where the step reports progress: ("info", text) and ("error", text).
using MigrateLog = std::function<void(std::string_view level, std::string_view msg)>;

// Brings the database up to date. Holds the lock on a connection of its own while the
// migrations run on another, so the pool must allow two connections. The error's text
// is the line to log before start-up stops.
core::Error Migrate(::db::Pool& pool, const MigrateLog& log = {});
core::Error Migrate(::db::Pool& pool, const std::vector<Migration>& sorted, const MigrateLog& log = {});

}  // namespace local_tarvocloud::db
