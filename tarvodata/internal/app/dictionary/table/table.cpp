/*
 * Answers catalogue reads in two layers: the repository runs the store's statements on its
 * connection, and the service chooses between the two reads and wraps a failure.
 */
#include "tarvodata/internal/app/dictionary/table/table.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/dictionary/table/store.h"

namespace tarvodata::internal::app::dictionary::table {

core::Result<std::vector<Table>> PostgresRepository::GetTables(const ctx::Context& c) {
  // A context that has already ended gives its error before any statement is sent.
  if (auto e = c.Err()) return e;
  return store::getTables(db_->GetConnection());
}

core::Result<std::vector<Table>> PostgresRepository::GetTablesForLang(const ctx::Context& c, std::string_view lang,
                                                                      std::string_view fallback) {
  if (auto e = c.Err()) return e;
  return store::getTablesForLang(db_->GetConnection(), lang, fallback);
}

core::Result<std::vector<Table>> Service::GetTablesForLang(const ctx::Context& c, std::string_view lang,
                                                           std::string_view fallback) {
  // With an empty lang the fallback is not used either, and each Description stays empty.
  auto r = lang.empty() ? repo_->GetTables(c) : repo_->GetTablesForLang(c, lang, fallback);
  if (!r.ok()) return core::Errorf("failed to fetch tables from the database: %w", r.error());
  return r;
}

}  // namespace tarvodata::internal::app::dictionary::table
