#pragma once
// The column lists the dashboard store reads and writes by position. Its tests check them
// against the migrated tables: a column added to a table and not here fails them.
#include <string_view>

namespace tarvodata::internal::app::backend::dashboard::store::columns {

// A whole dashboard from "dashboards" d, in the order the reader scans them (the user's list
// adds its source's revision after them).
inline constexpr std::string_view kDashboard =
    "d.id::text, d.title, d.description, coalesce(d.tags, ''), d.lang, d.fork_id::text, coalesce(d.version, 0), "
    "d.revision, d.user_id::text, coalesce(d.public, false), d.widgets::text, d.layout::text, d.style::text, "
    "coalesce(d.common_filter, false)";
// A catalogue row: what it shows of "dashboards" d, its downloads counted in dl, and the
// number of rows of the whole search.
inline constexpr std::string_view kCatalogue =
    "d.id::text, d.user_id::text, d.title, d.description, d.lang, coalesce(d.tags, ''), d.revision, "
    "coalesce(dl.downloads, 0), coalesce(dl.trend, 0), count(*) OVER () AS rows_count";
// What a new dashboard is written with, in the order of its values (its search vector follows).
inline constexpr std::string_view kInsert =
    "created_at, updated_at, title, description, tags, lang, fork_id, version, revision, user_id, public, widgets, "
    "layout, style, common_filter";
// A user's link to a dashboard.
inline constexpr std::string_view kLinkInsert = "created_at, updated_at, user_id, dashboard_id";
// A download of a dashboard.
inline constexpr std::string_view kDownloadInsert = "created_at, updated_at, dashboard_id, user_id, date";

}  // namespace tarvodata::internal::app::backend::dashboard::store::columns
