#pragma once
// The dictionary app's start-up bundle, not a store of its own: what the start builds once for
// the schema registry and the migrations (the events store's client, its table definitions and
// its statement builder), kept by the app for as long as its server runs.
#include <functional>
#include <memory>

#include "tarvodata/internal/app/dictionary/schema/registry.h"
#include "tarvodata/internal/app/dictionary/schema/tables.h"
#include "tarvodata/internal/pkg/storage/factory/factory.h"

namespace tarvodata::internal::app::dictionary::startup {

// The three live together: the definitions and the builder work over the client.
struct Parts {
  pkg::storage::factory::Built built;
  std::unique_ptr<pkg::storage::StatementBuilder> ddl;
  std::unique_ptr<schema::TablesCreator> tables;
};

// ClickHouse: the table definitions over the store's CreateTable (replicated in "cluster"
// and "cluster-ddl", on cluster in "cluster-ddl", with the TTL days, which a server before
// 19.6 refuses), and a table moved aside gets its catalogued columns from schema() at once.
// PostgreSQL: the definitions on the store's connection.
core::Result<Parts> BuildParts(const config::Config& cfg, std::function<schema::Schema*()> schema);

}  // namespace tarvodata::internal::app::dictionary::startup
