#pragma once
// The mirror's tables and their numbered migrations. The version lives in a table of its
// own, apart from the cloud's schema migrations, although both share one database.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/db/db.h"

namespace local_tarvocloud::configsync::service::clients {

struct SchemaMigration {
  int64_t version;
  std::string name;
  std::vector<std::string> forward;
  std::vector<std::string> reverse;  // kept for the record; never run
};

// The migrations in version order.
const std::vector<SchemaMigration>& getMigrations();

// The name of the version table.
inline constexpr std::string_view kVersionTable = "cf_schema_version";

struct SchemaVersions {
  int64_t old_version = 0;
  int64_t new_version = 0;
};

// Creates the missing tables, then applies every migration above the recorded version up to
// `up_to` (all of them when negative), each in its own transaction with its new version.
core::Result<SchemaVersions> createSchema(db::Pool& pool, int64_t up_to = -1);

}  // namespace local_tarvocloud::configsync::service::clients
