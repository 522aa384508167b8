#pragma once
// The statements on the tables "events_tables" and "events_tables_locales". A read that finds
// nothing gives an empty list, not an error.
#include <string_view>
#include <vector>

#include "tarvodata/internal/app/dictionary/table/table.h"

namespace db {
class Queryer;
}

namespace tarvodata::internal::app::dictionary::table::store {

// Names only, in no defined order.
core::Result<std::vector<Table>> getTables(db::Queryer& q);
// Each table with a description in lang, else the one in fallback.
core::Result<std::vector<Table>> getTablesForLang(db::Queryer& q, std::string_view lang, std::string_view fallback);

}  // namespace tarvodata::internal::app::dictionary::table::store
