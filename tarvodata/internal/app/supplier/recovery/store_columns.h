#pragma once
// The column lists the recovery store reads and writes by position. Its tests check them
// against the migrated table: a column added to "recoveries" and not here fails them.
#include <string_view>

namespace tarvodata::internal::app::supplier::recovery::store::columns {

// What a recovery is read from, in the order the reader scans them ("from" and "to" are
// reserved words, quoted wherever they appear). The row's times are left out.
inline constexpr std::string_view kRecovery =
    R"(id::text, team_id::text, "from", "to", coalesce(count, 0), coalesce(events_offset, 0), )"
    R"(coalesce(server_id, ''), event_type)";
// Every column, in the order the insert writes them.
inline constexpr std::string_view kInsert =
    R"(created_at, updated_at, deleted_at, id, team_id, "from", "to", count, events_offset,
           server_id, event_type)";

}  // namespace tarvodata::internal::app::supplier::recovery::store::columns
