#pragma once
// The column lists the report store reads and writes by position. Its tests check them against
// the migrated tables: a column added to a table and not here fails them.
#include <string_view>

namespace tarvodata::internal::app::backend::report::store::columns {

// A whole report, in the order the reader scans them.
inline constexpr std::string_view kReport =
    "id::text, name, content::text, coalesce(template, ''), team_id::text, preset_id::text, coalesce(version, 0), "
    "group_id::text";
// A preset of "reports" r in the list, with its group's name in the asked language, else the
// default one: null without a group or a translation, so that ORDER BY puts such rows last.
inline constexpr std::string_view kPresetSummary =
    "r.id::text, r.name, r.group_id::text, coalesce(tl.translation, td.translation) AS group_name";
// A team report of "reports" r in the user's list: the flags of the binding rr it was found
// through, whether the copy is behind its preset p (a report without preset never is), and its
// group's name as above.
inline constexpr std::string_view kUserSummary =
    "r.id::text, r.name, coalesce(rr.\"update\", false), coalesce(rr.\"delete\", false), "
    "coalesce(coalesce(r.version, 0) < p.version, false), r.preset_id::text, r.group_id::text, "
    "coalesce(tl.translation, td.translation) AS group_name";
// A team report of "reports" r with its queries, the flags of its binding rr and whether it is
// behind its preset p.
inline constexpr std::string_view kUserFull =
    "r.id::text, coalesce(r.template, ''), r.content::text, r.name, coalesce(rr.\"update\", false), "
    "coalesce(rr.\"delete\", false), coalesce(coalesce(r.version, 0) < p.version, false), r.preset_id::text";
// The flags of a binding.
inline constexpr std::string_view kPermissions =
    "coalesce(\"read\", false), coalesce(\"update\", false), coalesce(\"delete\", false)";
// A saved filter, in the order the reader scans them and the insert writes them.
inline constexpr std::string_view kFilter = "id::text, filter::text, user_id::text, preset_id::text";
inline constexpr std::string_view kFilterInsert = "id, filter, user_id, preset_id";

// What the inserts of a report and of a binding write, in the order of their values.
inline constexpr std::string_view kReportInsert =
    "created_at, updated_at, id, name, content, template, team_id, preset_id, version, group_id";
inline constexpr std::string_view kBindingInsert =
    "created_at, updated_at, role_id, report_id, \"read\", \"update\", \"delete\"";

}  // namespace tarvodata::internal::app::backend::report::store::columns
