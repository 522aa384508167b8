#pragma once
// The PostgreSQL definitions of the five events tables by version: each runs its CREATE
// TABLE and CREATE INDEX statements on the store's connection, one by one.
#include <memory>

#include "tarvodata/internal/app/dictionary/schema/tables.h"
#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::app::dictionary::schema::postgres {

// conn must outlive the creator.
std::unique_ptr<TablesCreator> NewTablesCreator(pkg::storage::Connection& conn);

}  // namespace tarvodata::internal::app::dictionary::schema::postgres
