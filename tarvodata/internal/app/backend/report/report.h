#pragma once
// Reports of the back office: presets (rows without a team, the same for every customer) and
// the teams' reports, either copies of a preset or made by a user. Who may see and change a
// team report comes from role bindings with read, update and delete flags. Saved filters are
// kept per preset: one predefined filter without a user and at most one per user.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/backend/client/client.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::app::backend::report {

struct Report {
  std::string ID;
  std::string Name;
  // The queries; read from the store it is the stored JSON text itself.
  std::optional<json::Value> Content;
  std::string Template;
  std::optional<std::string> TeamID;
  std::optional<std::string> PresetID;
  int64_t Version = 0;
  // Results only: the flags of the binding the report was found through, and whether the
  // copy is behind its preset.
  bool CanBeUpdated = false;
  bool CanBeDeleted = false;
  bool NeedUpdate = false;
  std::optional<std::string> GroupID;
  std::string GroupName;
};

struct Permissions {
  bool Read = false;
  bool Update = false;
  bool Delete = false;
};

struct Filter {
  std::string ID;
  std::optional<json::Value> Filter;
  std::optional<std::string> UserID;  // absent for the predefined filter
  std::string PresetID;
};

extern const core::Error ErrOperationNotAllowed;  // "report operation not allowed"
extern const core::Error ErrReportNotFound;       // "report not found"
extern const core::Error ErrUserNotAdmin;         // "report user not admin in team " (final blank kept)
extern const core::Error ErrPresetNotFound;       // "preset not found"
extern const core::Error ErrFilterNotFound;       // "report filter not found"

// The store. A lookup that finds nothing answers none and no error.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual core::Error CreateReport(const ctx::Context& c, const std::string& role_id, Report& r,
                                   const Permissions& p) = 0;
  virtual core::Result<std::optional<Report>> GetReportFromPresetForTeam(const ctx::Context& c,
                                                                         const std::string& preset_id,
                                                                         const std::string& team_id) = 0;
  virtual core::Error UpdateReport(const ctx::Context& c, const Report& r) = 0;
  virtual core::Error DeleteReport(const ctx::Context& c, const std::string& report_id) = 0;
  virtual core::Result<std::vector<Report>> GetPredefinedReports(const ctx::Context& c, const std::string& lang,
                                                                 const std::string& default_lang) = 0;
  virtual core::Result<std::optional<Report>> GetReportByID(const ctx::Context& c, const std::string& id) = 0;
  virtual core::Result<std::vector<Report>> GetReportsForUser(const ctx::Context& c, const std::string& team_id,
                                                              const std::string& lang, const std::string& default_lang,
                                                              const std::vector<std::string>& role_ids) = 0;
  virtual core::Result<std::vector<Report>> GetFullReportsForUser(
      const ctx::Context& c, const std::string& team_id, const std::vector<std::string>& role_ids,
      const std::optional<std::vector<std::string>>& report_ids) = 0;
  virtual core::Error UnbindRoleFromReport(const ctx::Context& c, const std::string& role_id,
                                           const std::string& report_id) = 0;
  virtual core::Error UnbindRolesFromReport(const ctx::Context& c, const std::string& report_id) = 0;
  virtual core::Result<Permissions> GetUserReportPermissions(const ctx::Context& c, const std::string& report_id,
                                                             const std::vector<std::string>& role_ids) = 0;
  virtual core::Error UpdateReportsFromPresets(const ctx::Context& c, const std::string& team_id) = 0;
  virtual core::Error SaveReportFilter(const ctx::Context& c, Filter& f) = 0;
  virtual core::Result<std::optional<Filter>> GetReportFilter(const ctx::Context& c, const std::string& preset_id,
                                                              const std::string& user_id) = 0;
  virtual core::Result<std::optional<Filter>> GetPredefinedReportFilter(const ctx::Context& c,
                                                                        const std::string& preset_id) = 0;
  virtual core::Result<std::string> GetReportTemplate(const ctx::Context& c, const std::string& preset_id) = 0;
};

// The store's statements (store.h) on the program's pool; a creation and a deletion each run
// in a transaction of their own.
class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<pkg::postgres::Postgres> db) : db_(std::move(db)) {}

  // The report tables and their seed, tracked in "report_migrations"; two steps act only
  // for the vendor "morlanet".
  core::Error Migrate(const std::string& vendor);
  // The edition's preset script, then the widget script. Failures are logged, never returned:
  // the stored presets stay as they were.
  core::Error MigrateByVendor(const std::string& vendor);

  core::Error CreateReport(const ctx::Context& c, const std::string& role_id, Report& r, const Permissions& p) override;
  core::Result<std::optional<Report>> GetReportFromPresetForTeam(const ctx::Context& c, const std::string& preset_id,
                                                                 const std::string& team_id) override;
  core::Error UpdateReport(const ctx::Context& c, const Report& r) override;
  core::Error DeleteReport(const ctx::Context& c, const std::string& report_id) override;
  core::Result<std::vector<Report>> GetPredefinedReports(const ctx::Context& c, const std::string& lang,
                                                         const std::string& default_lang) override;
  core::Result<std::optional<Report>> GetReportByID(const ctx::Context& c, const std::string& id) override;
  core::Result<std::vector<Report>> GetReportsForUser(const ctx::Context& c, const std::string& team_id,
                                                      const std::string& lang, const std::string& default_lang,
                                                      const std::vector<std::string>& role_ids) override;
  core::Result<std::vector<Report>> GetFullReportsForUser(
      const ctx::Context& c, const std::string& team_id, const std::vector<std::string>& role_ids,
      const std::optional<std::vector<std::string>>& report_ids) override;
  core::Error UnbindRoleFromReport(const ctx::Context& c, const std::string& role_id,
                                   const std::string& report_id) override;
  core::Error UnbindRolesFromReport(const ctx::Context& c, const std::string& report_id) override;
  core::Result<Permissions> GetUserReportPermissions(const ctx::Context& c, const std::string& report_id,
                                                     const std::vector<std::string>& role_ids) override;
  core::Error UpdateReportsFromPresets(const ctx::Context& c, const std::string& team_id) override;
  core::Error SaveReportFilter(const ctx::Context& c, Filter& f) override;
  core::Result<std::optional<Filter>> GetReportFilter(const ctx::Context& c, const std::string& preset_id,
                                                      const std::string& user_id) override;
  core::Result<std::optional<Filter>> GetPredefinedReportFilter(const ctx::Context& c,
                                                                const std::string& preset_id) override;
  core::Result<std::string> GetReportTemplate(const ctx::Context& c, const std::string& preset_id) override;

 private:
  std::shared_ptr<pkg::postgres::Postgres> db_;
};

// A present value as JSON text for a jsonb column; absent stays absent (NULL).
core::Result<std::optional<std::string>> ConvertToJSONB(const std::optional<json::Value>& v);

// The embedded scripts by name ("assets/..."; "\" read as "/"), unpacked.
core::Result<std::string> Asset(std::string_view name);
// The edition's report script: "assets/<vendor>_reports_presets_update.sql" as the vendor is
// written, else the default edition's.
core::Result<std::string> LoadRuntimeReportsPresetsUpdates(std::string_view vendor);
core::Result<std::string> LoadRuntimeWidgetsPresetsUpdates();

// The rules over the store: who may list, read, create, change and delete reports, the
// users' saved filters, and bringing a team's copies up to their presets.
class Service {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<client::AccountClient> accounts)
      : repo_(std::move(repo)), accounts_(std::move(accounts)) {}

  core::Result<std::vector<Report>> GetPredefinedReports(const ctx::Context& c, const std::string& lang);
  core::Result<Report> CreateReport(const ctx::Context& c, Report r, const std::string& user_id, const Permissions& p);
  // As CreateReport without the creation right: the consumer of customer events grants presets.
  core::Result<Report> ForceCreateReport(const ctx::Context& c, Report r, const std::string& user_id,
                                         const Permissions& p);
  core::Result<Report> GetReportByID(const ctx::Context& c, const std::string& id);
  core::Error UpdateReport(const ctx::Context& c, const Report& r, const std::string& user_id);
  core::Error DeleteReport(const ctx::Context& c, const std::string& report_id, const std::string& user_id,
                           const std::string& team_id);
  core::Error DeleteUserReports(const ctx::Context& c, const std::string& user_id, const std::string& team_id);
  core::Error DeleteTeamReportByPresetID(const ctx::Context& c, const std::string& preset_id,
                                         const std::string& role_id, const std::string& team_id);
  core::Result<std::optional<json::Value>> GetReportContent(const ctx::Context& c, const std::string& report_id,
                                                            const std::string& user_id, const std::string& team_id);
  core::Result<std::string> GetReportTemplate(const ctx::Context& c, const std::string& report_id,
                                              const std::string& user_id, const std::string& team_id);
  core::Result<std::vector<Report>> GetUserReports(const ctx::Context& c, const std::string& user_id,
                                                   const std::string& team_id, const std::string& lang);
  core::Result<std::vector<Report>> GetUserFullReports(const ctx::Context& c, const std::string& user_id,
                                                       const std::string& team_id,
                                                       const std::optional<std::vector<std::string>>& ids);
  core::Error UpdateReportsFromPresets(const ctx::Context& c, const std::string& user_id, const std::string& team_id);
  core::Error EditReportFilters(const ctx::Context& c, const std::string& preset_id, const std::string& user_id,
                                std::optional<json::Value> value);
  core::Result<std::optional<json::Value>> GetUserReportFilters(const ctx::Context& c, const std::string& preset_id,
                                                                const std::string& user_id);
  core::Result<std::string> GetUserReportTemplate(const ctx::Context& c, const std::string& preset_id,
                                                  const std::string& user_id);

 private:
  core::Result<Report> getReportForRead(const ctx::Context& c, const std::string& report_id, const std::string& user_id,
                                        const std::string& team_id);
  core::Result<Report> createReport(const ctx::Context& c, Report r, const std::string& user_id, const Permissions& p,
                                    bool force);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<client::AccountClient> accounts_;
};

}  // namespace tarvodata::internal::app::backend::report
