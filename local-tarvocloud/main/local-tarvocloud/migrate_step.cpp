// Kept apart from the files that include the data model: the schema package's namespace
// (local_tarvocloud::db) would hide the database facade's there.
#include "local-tarvocloud/db/migrate.h"
#include "local-tarvocloud/main/local-tarvocloud/server.h"

namespace local_tarvocloud::main::local_tarvocloud {

core::Error MigrateCloud(::db::Pool& pool, const std::function<void(std::string_view, std::string_view)>& log) {
  return ::local_tarvocloud::db::Migrate(pool, log);
}

}  // namespace local_tarvocloud::main::local_tarvocloud
