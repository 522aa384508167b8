#pragma once
// The column lists the widget store reads and writes by position. Its tests check them against
// the migrated table: a column added to "widgets" and not here fails them.
#include <string_view>

namespace tarvodata::internal::app::backend::widget::store::columns {

// A widget with its owner, in the order the reader scans them.
inline constexpr std::string_view kWidget =
    "id::text, user_id::text, name, coalesce(description, ''), type, properties::text, coalesce(version, 0)";
// A user's widget from "widgets" w; the rows are the user's, so the owner is not read, and the
// version is only compared with its predefined widget's.
inline constexpr std::string_view kUserWidget =
    "w.id::text, w.type, w.name, coalesce(w.description, ''), w.properties::text";
// What a new widget is written with, in the order of its values.
inline constexpr std::string_view kInsert =
    "created_at, updated_at, id, user_id, name, description, type, properties, version";

}  // namespace tarvodata::internal::app::backend::widget::store::columns
