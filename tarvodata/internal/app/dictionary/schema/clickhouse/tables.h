#pragma once
// The ClickHouse definitions of the five events tables by version: one CREATE TABLE
// statement each, handed with its engine's name to the store, which decides where it runs.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarvodata/internal/app/dictionary/schema/tables.h"

namespace tarvodata::internal::app::dictionary::schema::clickhouse {

// The store's CreateTable: table, engine name ("MergeTree" or "ReplicatedMergeTree"), statement.
using TableCreator = std::function<core::Error(std::string_view table, std::string_view engine, std::string_view stmt)>;

struct CreateStatement {
  std::string stmt;
  std::string engine;
};

// The statement of (table, version), or "creator for table %s and version %d not found".
core::Result<CreateStatement> BuildCreateStatement(std::string_view table, int version, bool on_cluster,
                                                   bool replicated, int64_t ttl_days);

std::unique_ptr<TablesCreator> NewTablesCreator(TableCreator creator, bool on_cluster, bool replicated,
                                                int64_t ttl_days);

}  // namespace tarvodata::internal::app::dictionary::schema::clickhouse
