// The edition scripts carried inside the program: at every start the presets of the configured
// edition get their queries, layouts and version, and the predefined widget is kept current.
#include <algorithm>

#include "platform/core/asset.h"
#include "platform/core/fmt.h"
#include "platform/flate/flate.h"
#include "tarvodata/internal/app/backend/report/report.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata_backend_report_assets {
core::AssetDir Files();
}

namespace tarvodata::internal::app::backend::report {

namespace {

namespace logger = pkg::logger;

// No script comes near this; a corrupt asset cannot make us allocate without bound.
constexpr size_t kMaxScript = 64 << 20;

core::Result<std::string> bindataRead(std::string_view data, std::string_view name) {
  auto out = flate::Gunzip(data, kMaxScript);
  if (!out.ok()) return core::Errorf("Read %q: %v", name, out.error());
  return *out;
}

// Runs one script as one command: PostgreSQL applies all of it or nothing.
void Apply(pkg::postgres::Postgres& db, std::string_view what, core::Result<std::string> script) {
  if (!script.ok()) {
    logger::Log().WithError(script.error()).Error(core::Sprintf("failed to load runtime %s presets updates", what));
    return;
  }
  if (script->empty()) return;
  if (auto r = db.GetConnection().ExecScript(*script); !r.ok()) {
    logger::Log().WithError(r.error()).Error(core::Sprintf("failed to apply runtime %s presets updates", what));
    return;
  }
  logger::Log().Info(core::Sprintf("runtime %s presets updates successfully applied", what));
}

}  // namespace

core::Result<std::string> Asset(std::string_view name) {
  std::string canonical(name);
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  auto data = tarvodata_backend_report_assets::Files().Find(canonical);
  if (!data) return core::Errorf("Asset %s not found", canonical);
  auto out = bindataRead(*data, canonical);
  if (!out.ok()) return core::Errorf("Asset %s can't read by error: %v", canonical, out.error());
  return *out;
}

core::Result<std::string> LoadRuntimeReportsPresetsUpdates(std::string_view vendor) {
  auto own = Asset(core::Sprintf("assets/%s_reports_presets_update.sql", vendor));
  if (own.ok()) return own;
  return Asset("assets/default_reports_presets_update.sql");
}

core::Result<std::string> LoadRuntimeWidgetsPresetsUpdates() { return Asset("assets/widgets_presets_update.sql"); }

core::Error PostgresRepository::MigrateByVendor(const std::string& vendor) {
  logger::Log().Info("migrate by vendor");
  Apply(*db_, "reports", LoadRuntimeReportsPresetsUpdates(vendor));
  Apply(*db_, "widgets", LoadRuntimeWidgetsPresetsUpdates());
  return nullptr;
}

}  // namespace tarvodata::internal::app::backend::report
