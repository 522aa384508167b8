#pragma once
// The column lists the table catalogue's store reads by position. Its tests check them
// against the migrated tables: a column added to a table and not here fails them.
#include <string_view>

namespace tarvodata::internal::app::dictionary::table::store::columns {

// A table's name, from "events_tables".
inline constexpr std::string_view kTable = "name";
// A table with its description, from "events_tables_locales" (the language is the condition).
inline constexpr std::string_view kDescribed = "events_table_name, description";

}  // namespace tarvodata::internal::app::dictionary::table::store::columns
