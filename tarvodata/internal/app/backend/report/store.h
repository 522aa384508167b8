#pragma once
// The statements on the report tables: "reports" (presets have no team), "reports_roles" (the
// bindings of roles to reports), "reports_filters" and the group names of "reports_groups"
// and "reports_groups_translations". A report or a binding is live while it has no delete
// time. A look-up of one report or filter gives none, and no error, when no live row matches;
// a list that finds nothing is empty, and so is one asked for no role.
#include <optional>
#include <string>
#include <vector>

#include "tarvodata/internal/app/backend/report/report.h"

namespace db {
class Queryer;
}

namespace tarvodata::internal::app::backend::report::store {

core::Result<std::optional<Report>> getReportByID(db::Queryer& q, const std::string& id);
// The team's live copy of a preset.
core::Result<std::optional<Report>> getReportFromPresetForTeam(db::Queryer& q, const std::string& preset_id,
                                                               const std::string& team_id);
// Its id only.
core::Result<std::optional<std::string>> getCopyIDFromPresetForTeam(db::Queryer& q, const std::string& preset_id,
                                                                    const std::string& team_id);
// r's id when it has one, else a fresh one, which is returned. content is the jsonb text of
// r's queries.
core::Result<std::string> insertReport(db::Queryer& q, const Report& r, const std::optional<std::string>& content);
// Empty texts, a zero version and absent ids and content keep what is stored; a report that is
// not live is not changed.
core::Error updateReport(db::Queryer& q, const Report& r);
core::Error markReportDeleted(db::Queryer& q, const std::string& report_id);
// The presets, each with its group's name in lang, else in default_lang, by group name (those
// without one last) and name.
core::Result<std::vector<Report>> getPredefinedReports(db::Queryer& q, const std::string& lang,
                                                       const std::string& default_lang);
// The team's reports that one of the roles may read, with the flags of that binding, by group
// name and name.
core::Result<std::vector<Report>> getReportsForUser(db::Queryer& q, const std::string& team_id, const std::string& lang,
                                                    const std::string& default_lang,
                                                    const std::vector<std::string>& role_ids);
// The same with their queries, by name; of the given ids only when there are some.
core::Result<std::vector<Report>> getFullReportsForUser(db::Queryer& q, const std::string& team_id,
                                                        const std::vector<std::string>& role_ids,
                                                        const std::optional<std::vector<std::string>>& report_ids);
// Nothing when a live binding of the pair exists, a deleted one revived with its old flags,
// else a new binding with the given flags.
core::Error bindRoleToReport(db::Queryer& q, const std::string& role_id, const std::string& report_id,
                             const Permissions& p);
core::Error unbindRoleFromReport(db::Queryer& q, const std::string& role_id, const std::string& report_id);
core::Error unbindRolesFromReport(db::Queryer& q, const std::string& report_id);
// The flags of a live binding of one of the roles; none set without one.
core::Result<Permissions> getUserReportPermissions(db::Queryer& q, const std::string& report_id,
                                                   const std::vector<std::string>& role_ids);
// Every copy of the team takes its preset's name, queries, layout and version.
core::Error updateReportsFromPresets(db::Queryer& q, const std::string& team_id);
// The row of f's id when there is one, else a new row (of f's id when it has one); sets f's ID.
core::Error saveReportFilter(db::Queryer& q, Filter& f);
core::Result<std::optional<Filter>> getReportFilter(db::Queryer& q, const std::string& preset_id,
                                                    const std::string& user_id);
// The preset's filter without a user.
core::Result<std::optional<Filter>> getPredefinedReportFilter(db::Queryer& q, const std::string& preset_id);
// The live preset's layout; empty when there is none.
core::Result<std::string> getReportTemplate(db::Queryer& q, const std::string& preset_id);

}  // namespace tarvodata::internal::app::backend::report::store
