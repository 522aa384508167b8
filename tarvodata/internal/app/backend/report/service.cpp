/*
 * Applies the access rules for reports and then passes the work to the repository. A change or a
 * read of a team's report runs in a fixed order: load the stored report, resolve the user's roles
 * in the team through the accounts service, fetch the permissions those roles have on the report,
 * and only then act. A report without a TeamID is a preset: it can be read without a role, and the
 * update and delete paths here refuse it. Errors come back as values, so each step must be checked
 * before its result is dereferenced.
 */
#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/report/report.h"

namespace tarvodata::internal::app::backend::report {

// Shared by the create, update, delete and read refusals, which wrap it in a message naming the
// refused action.
const core::Error ErrOperationNotAllowed = core::errors::New("report operation not allowed");
const core::Error ErrReportNotFound = core::errors::New("report not found");
const core::Error ErrUserNotAdmin = core::errors::New("report user not admin in team ");
// Returned when a preset has no predefined filter row; the report itself is not looked up for
// this.
const core::Error ErrPresetNotFound = core::errors::New("preset not found");
const core::Error ErrFilterNotFound = core::errors::New("report filter not found");

namespace {
// Handed to the repository next to the requested language, as the second choice for group names.
constexpr const char* kDefaultLang = "en";
}  // namespace

core::Result<std::vector<Report>> Service::GetPredefinedReports(const ctx::Context& c, const std::string& lang) {
  auto r = repo_->GetPredefinedReports(c, lang, kDefaultLang);
  if (!r.ok()) return core::Errorf("failed to get predefined reports list: %w", r.error());
  return *r;
}

// The role lookup runs even when force is set, because the new report is bound through
// right->RoleID. Force therefore skips only the CanCreateReports test, and a failed lookup still
// stops the creation.
core::Result<Report> Service::createReport(const ctx::Context& c, Report r, const std::string& user_id,
                                           const Permissions& p, bool force) {
  // A report without a team is looked up under an empty team id.
  auto right = accounts_->CanUserCreateReports(c, user_id, r.TeamID.value_or(""));
  if (!right.ok()) return right.error();
  if (!force && !right->CanCreateReports)
    return core::Errorf("user has no reports creation permission, report creation failed :%w", ErrOperationNotAllowed);
  if (auto err = repo_->CreateReport(c, right->RoleID, r, p)) return err;
  return r;
}

core::Result<Report> Service::CreateReport(const ctx::Context& c, Report r, const std::string& user_id,
                                           const Permissions& p) {
  return createReport(c, std::move(r), user_id, p, false);
}

core::Result<Report> Service::ForceCreateReport(const ctx::Context& c, Report r, const std::string& user_id,
                                                const Permissions& p) {
  return createReport(c, std::move(r), user_id, p, true);
}

// Two layers are unpacked here: the outer result tells whether the query worked, the inner
// optional whether a row was found. Callers get a plain Report or an error and need no check for
// absence.
core::Result<Report> Service::GetReportByID(const ctx::Context& c, const std::string& id) {
  auto r = repo_->GetReportByID(c, id);
  if (!r.ok()) return core::Errorf("failed to fetch report: %w", r.error());
  if (!*r) return ErrReportNotFound;
  return **r;
}

// Permission is decided on the stored report and on the user's roles in its team, so r must carry
// the team the report already has.
core::Error Service::UpdateReport(const ctx::Context& c, const Report& r, const std::string& user_id) {
  auto stored = GetReportByID(c, r.ID);
  if (!stored.ok()) return stored.error();
  const std::string team = r.TeamID.value_or("");
  // A report cannot change teams here. With a stored team of "a", an r with team "b" or with none
  // (read as "") is refused. A stored preset has no team and is refused even if r has none either,
  // which is why the optional is tested before it is compared.
  if (!stored->TeamID || *stored->TeamID != team) return core::Errorf("update failed: %w", ErrOperationNotAllowed);
  auto roles = accounts_->GetUserRoles(c, user_id, team);
  if (!roles.ok()) return roles.error();
  auto p = repo_->GetUserReportPermissions(c, r.ID, *roles);
  if (!p.ok()) return core::Errorf("unable to get user report permissions: %w", p.error());
  if (!p->Update)
    return core::Errorf("user has no reports update permission, report update failed :%w", ErrOperationNotAllowed);
  if (auto err = repo_->UpdateReport(c, r)) return core::Errorf("failed to update report: %w", err);
  return nullptr;
}

// The team check comes before the role lookup, so roles held in one team are not used to delete a
// report stored under another.
core::Error Service::DeleteReport(const ctx::Context& c, const std::string& report_id, const std::string& user_id,
                                  const std::string& team_id) {
  auto stored = GetReportByID(c, report_id);
  if (!stored.ok()) return stored.error();
  if (!stored->TeamID || *stored->TeamID != team_id) return core::Errorf("delete failed: %w", ErrOperationNotAllowed);
  auto roles = accounts_->GetUserRoles(c, user_id, team_id);
  if (!roles.ok()) return roles.error();
  auto p = repo_->GetUserReportPermissions(c, report_id, *roles);
  if (!p.ok()) return core::Errorf("failed to fetch user report permissions: %w", p.error());
  if (!p->Delete)
    return core::Errorf("user has no reports deletion permission, report deletion failed :%w", ErrOperationNotAllowed);
  return repo_->DeleteReport(c, stored->ID);
}

core::Error Service::DeleteUserReports(const ctx::Context& c, const std::string& user_id, const std::string& team_id) {
  // Only the ids are used below, so the language has no effect on the outcome.
  auto reports = GetUserReports(c, user_id, team_id, kDefaultLang);
  if (!reports.ok()) return reports.error();
  // Bindings are removed, not the reports. The first failure ends the loop, and reports handled
  // before it stay unbound.
  for (const Report& r : *reports)
    if (auto err = repo_->UnbindRolesFromReport(c, r.ID)) return err;
  return nullptr;
}

// Takes the team's copy of a preset away from one role. The copy itself is not deleted, and other
// roles keep their bindings.
core::Error Service::DeleteTeamReportByPresetID(const ctx::Context& c, const std::string& preset_id,
                                                const std::string& role_id, const std::string& team_id) {
  auto copy = repo_->GetReportFromPresetForTeam(c, preset_id, team_id);
  if (!copy.ok()) return copy.error();
  // A team without a copy has nothing to unbind, so this counts as success and the call can be
  // repeated.
  if (!*copy) return nullptr;
  return repo_->UnbindRoleFromReport(c, role_id, (*copy)->ID);
}

// The common gate for content and template reads. It returns the whole report, and the callers
// pick out the one field they need.
core::Result<Report> Service::getReportForRead(const ctx::Context& c, const std::string& report_id,
                                               const std::string& user_id, const std::string& team_id) {
  auto r = GetReportByID(c, report_id);
  if (!r.ok()) return r.error();
  // Presets are everybody's.
  if (!r->TeamID) return *r;
  // Reached only for team reports; the roles are those the user has in the team_id given by the
  // caller.
  auto roles = accounts_->GetUserRoles(c, user_id, team_id);
  if (!roles.ok()) return roles.error();
  auto p = repo_->GetUserReportPermissions(c, report_id, *roles);
  if (!p.ok()) return core::Errorf("failed to fetch user report permissions: %w", p.error());
  if (!p->Read)
    return core::Errorf("user has no reports read permission, report read failed :%w", ErrOperationNotAllowed);
  return *r;
}

// An empty optional means the report was found and readable but has no content, which differs from
// the error returned for a missing or forbidden report.
core::Result<std::optional<json::Value>> Service::GetReportContent(const ctx::Context& c, const std::string& report_id,
                                                                   const std::string& user_id,
                                                                   const std::string& team_id) {
  auto r = getReportForRead(c, report_id, user_id, team_id);
  if (!r.ok()) return r.error();
  return r->Content;
}

core::Result<std::string> Service::GetReportTemplate(const ctx::Context& c, const std::string& report_id,
                                                     const std::string& user_id, const std::string& team_id) {
  auto r = getReportForRead(c, report_id, user_id, team_id);
  if (!r.ok()) return r.error();
  return r->Template;
}

core::Result<std::vector<Report>> Service::GetUserReports(const ctx::Context& c, const std::string& user_id,
                                                          const std::string& team_id, const std::string& lang) {
  auto roles = accounts_->GetUserRoles(c, user_id, team_id);
  if (!roles.ok()) return roles.error();
  // Filtering by read permission is left to the query, which receives the role ids.
  auto r = repo_->GetReportsForUser(c, team_id, lang, kDefaultLang, *roles);
  if (!r.ok()) return core::Errorf("failed to get reports for user: %w", r.error());
  return *r;
}

// Unlike GetUserReports, this takes no language and can be narrowed to chosen ids.
core::Result<std::vector<Report>> Service::GetUserFullReports(const ctx::Context& c, const std::string& user_id,
                                                              const std::string& team_id,
                                                              const std::optional<std::vector<std::string>>& ids) {
  auto roles = accounts_->GetUserRoles(c, user_id, team_id);
  if (!roles.ok()) return roles.error();
  auto r = repo_->GetFullReportsForUser(c, team_id, *roles, ids);
  if (!r.ok()) return core::Errorf("failed to fetch full reports for user: %w", r.error());
  return *r;
}

core::Error Service::UpdateReportsFromPresets(const ctx::Context& c, const std::string& user_id,
                                              const std::string& team_id) {
  // Being an admin of the team is the condition here, not a permission on single reports, since
  // the refresh covers the team's copies together.
  if (!accounts_->IsUserAdminAtTeam(c, user_id, team_id)) return ErrUserNotAdmin;
  if (auto err = repo_->UpdateReportsFromPresets(c, team_id))
    return core::Errorf("failed to update reports from presets: %w", err);
  return nullptr;
}

// Stores a user's own filter for a preset and leaves the predefined one untouched. The predefined
// filter must exist first; otherwise nothing is saved.
core::Error Service::EditReportFilters(const ctx::Context& c, const std::string& preset_id, const std::string& user_id,
                                       std::optional<json::Value> value) {
  auto predefined = repo_->GetPredefinedReportFilter(c, preset_id);
  if (!predefined.ok()) return core::Errorf("failed to fetch predefined report filter: %w", predefined.error());
  if (!*predefined) return ErrPresetNotFound;
  auto own = repo_->GetReportFilter(c, preset_id, user_id);
  if (!own.ok()) return core::Errorf("failed to fetch report filter: %w", own.error());
  // An existing own filter keeps its ID, so saving updates that row. A new one starts with an
  // empty ID, which makes the save insert a row.
  Filter f = *own ? **own : Filter{.UserID = user_id, .PresetID = preset_id};
  f.Filter = std::move(value);
  return repo_->SaveReportFilter(c, f);
}

core::Result<std::optional<json::Value>> Service::GetUserReportFilters(const ctx::Context& c,
                                                                       const std::string& preset_id,
                                                                       const std::string& user_id) {
  auto own = repo_->GetReportFilter(c, preset_id, user_id);
  if (!own.ok()) return core::Errorf("failed to fetch report filter: %w", own.error());
  // The user's own row wins as soon as it exists, even if its value is empty; the predefined
  // filter is consulted only when there is no such row.
  if (*own) return (*own)->Filter;
  auto predefined = repo_->GetPredefinedReportFilter(c, preset_id);
  if (!predefined.ok()) return core::Errorf("failed to fetch predefined report filter: %w", predefined.error());
  if (*predefined) return (*predefined)->Filter;
  return ErrFilterNotFound;
}

// The template is found by preset id alone, and a repository error is replaced by a fixed message
// instead of being wrapped.
core::Result<std::string> Service::GetUserReportTemplate(const ctx::Context& c, const std::string& preset_id,
                                                         const std::string&) {
  auto t = repo_->GetReportTemplate(c, preset_id);
  if (!t.ok()) return core::errors::New("failed to get report template");
  return *t;
}

}  // namespace tarvodata::internal::app::backend::report
