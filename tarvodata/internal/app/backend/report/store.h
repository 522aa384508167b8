#pragma once
// What the store's operations and its migrations share: the columns of a report read back,
// the JSON form of stored values and the binding of a role to a report.
#include <optional>
#include <string>

#include "platform/db/db.h"
#include "tarvodata/internal/app/backend/report/report.h"

namespace tarvodata::internal::app::backend::report {

inline constexpr const char* kReportColumns =
    "id::text, name, content::text, coalesce(template, ''), team_id::text, preset_id::text, coalesce(version, 0), "
    "group_id::text";

inline core::Result<std::optional<Report>> OneReport(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) return std::optional<Report>{};
  Report r;
  std::string content;
  if (auto e = rows->Scan(r.ID, r.Name, content, r.Template, r.TeamID, r.PresetID, r.Version, r.GroupID)) return e;
  r.Content = json::Value(json::RawMessage(std::move(content)));
  return std::optional<Report>(std::move(r));
}

// A present value as JSON text for a jsonb column; absent stays absent (NULL).
core::Result<std::optional<std::string>> ConvertToJSONB(const std::optional<json::Value>& v);

// Inside the caller's transaction: nothing when a live binding of the pair exists, a
// deleted one revived with its old flags, else a new binding with the given flags.
core::Error BindRoleToReport(db::Queryer& q, const std::string& role_id, const std::string& report_id,
                             const Permissions& p);

}  // namespace tarvodata::internal::app::backend::report
