/*
 * Implements the Postgres side of the report repository: the methods hand the pool's connection,
 * or a transaction's queryer, to the statements in store.h and return their results. Creation and
 * deletion take several statements that must succeed or fail together, so they run through
 * RunTransaction and report failure by returning an error from the callback. The other methods
 * make one store call on the pool's connection and leave their context argument unused. Apart from
 * the reuse of a team's copy in CreateReport, no rule about who may do what is applied here, so
 * callers have to check rights first.
 */
#include "tarvodata/internal/app/backend/report/report.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/report/store.h"

namespace tarvodata::internal::app::backend::report {

// Absence and failure stay apart: no value gives a successful result holding nothing, while a
// value that cannot be written as JSON gives an error.
core::Result<std::optional<std::string>> ConvertToJSONB(const std::optional<json::Value>& v) {
  if (!v) return std::optional<std::string>{};
  auto text = json::TryMarshal(*v);
  if (!text.ok()) return text.error();
  return std::optional<std::string>(std::move(*text));
}

// The content is converted before the transaction opens, so JSON that cannot be marshalled costs
// no database work. The role is bound in the same transaction as the insert, so a failed binding
// leaves no report that nobody can reach.
core::Error PostgresRepository::CreateReport(const ctx::Context& c, const std::string& role_id, Report& r,
                                             const Permissions& p) {
  auto content = ConvertToJSONB(r.Content);
  if (!content.ok()) return content.error();
  std::string id;
  auto err = db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    // A team's copy of a preset is made once; asked again, it is bound to the role.
    if (r.PresetID && r.TeamID) {
      // The lookup runs only when both ids are set. If the team already has copy X of the preset,
      // id becomes X, the insert is skipped and the name, content and template in r are not
      // stored.
      auto copy = TC_TRY(store::getCopyIDFromPresetForTeam(q, *r.PresetID, *r.TeamID));
      if (copy) {
        id = *copy;
        return store::bindRoleToReport(q, role_id, id, p);
      }
    }
    id = TC_TRY(store::insertReport(q, r, *content));
    return store::bindRoleToReport(q, role_id, id, p);
  });
  if (err) return err;
  // The caller's report gets its id only once the transaction has succeeded; after an error r is
  // unchanged. For a reused copy this is the id of the existing row, not of a new one.
  r.ID = id;
  return nullptr;
}

core::Result<std::optional<Report>> PostgresRepository::GetReportFromPresetForTeam(const ctx::Context&,
                                                                                   const std::string& preset_id,
                                                                                   const std::string& team_id) {
  return store::getReportFromPresetForTeam(db_->GetConnection(), preset_id, team_id);
}

core::Error PostgresRepository::UpdateReport(const ctx::Context&, const Report& r) {
  return store::updateReport(db_->GetConnection(), r);
}

// Bindings go first and the report second, in one transaction, so a failure of the second step
// also brings the bindings back. Both messages wrap their cause with %w, so callers can still
// match it with errors::Is.
core::Error PostgresRepository::DeleteReport(const ctx::Context& c, const std::string& report_id) {
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    if (auto e = store::unbindRolesFromReport(q, report_id))
      return core::Errorf("unable to unbind roles from report, report deletion failed: %w", e);
    if (auto e = store::markReportDeleted(q, report_id)) return core::Errorf("report deletion failed: %w", e);
    return nullptr;
  });
}

core::Result<std::vector<Report>> PostgresRepository::GetPredefinedReports(const ctx::Context&, const std::string& lang,
                                                                           const std::string& default_lang) {
  return store::getPredefinedReports(db_->GetConnection(), lang, default_lang);
}

core::Result<std::optional<Report>> PostgresRepository::GetReportByID(const ctx::Context&, const std::string& id) {
  return store::getReportByID(db_->GetConnection(), id);
}

core::Result<std::vector<Report>> PostgresRepository::GetReportsForUser(const ctx::Context&, const std::string& team_id,
                                                                        const std::string& lang,
                                                                        const std::string& default_lang,
                                                                        const std::vector<std::string>& role_ids) {
  return store::getReportsForUser(db_->GetConnection(), team_id, lang, default_lang, role_ids);
}

core::Result<std::vector<Report>> PostgresRepository::GetFullReportsForUser(
    const ctx::Context&, const std::string& team_id, const std::vector<std::string>& role_ids,
    const std::optional<std::vector<std::string>>& report_ids) {
  return store::getFullReportsForUser(db_->GetConnection(), team_id, role_ids, report_ids);
}

core::Error PostgresRepository::UnbindRoleFromReport(const ctx::Context&, const std::string& role_id,
                                                     const std::string& report_id) {
  return store::unbindRoleFromReport(db_->GetConnection(), role_id, report_id);
}

core::Error PostgresRepository::UnbindRolesFromReport(const ctx::Context&, const std::string& report_id) {
  return store::unbindRolesFromReport(db_->GetConnection(), report_id);
}

core::Result<Permissions> PostgresRepository::GetUserReportPermissions(const ctx::Context&,
                                                                       const std::string& report_id,
                                                                       const std::vector<std::string>& role_ids) {
  return store::getUserReportPermissions(db_->GetConnection(), report_id, role_ids);
}

core::Error PostgresRepository::UpdateReportsFromPresets(const ctx::Context&, const std::string& team_id) {
  return store::updateReportsFromPresets(db_->GetConnection(), team_id);
}

core::Error PostgresRepository::SaveReportFilter(const ctx::Context&, Filter& f) {
  return store::saveReportFilter(db_->GetConnection(), f);
}

core::Result<std::optional<Filter>> PostgresRepository::GetReportFilter(const ctx::Context&,
                                                                        const std::string& preset_id,
                                                                        const std::string& user_id) {
  return store::getReportFilter(db_->GetConnection(), preset_id, user_id);
}

core::Result<std::optional<Filter>> PostgresRepository::GetPredefinedReportFilter(const ctx::Context&,
                                                                                  const std::string& preset_id) {
  return store::getPredefinedReportFilter(db_->GetConnection(), preset_id);
}

// A team's report or an unknown id gives an empty string and no error, so an empty answer does not
// tell whether the preset exists.
core::Result<std::string> PostgresRepository::GetReportTemplate(const ctx::Context&, const std::string& preset_id) {
  return store::getReportTemplate(db_->GetConnection(), preset_id);
}

}  // namespace tarvodata::internal::app::backend::report
