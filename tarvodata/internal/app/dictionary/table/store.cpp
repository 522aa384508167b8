/*
 * Runs the catalogue's two reads and copies each row into a Table, filling the fields by position
 * in the order of the column lists. A failed query or scan returns its error, and the rows read so
 * far are dropped.
 */
#include "tarvodata/internal/app/dictionary/table/store.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "tarvodata/internal/app/dictionary/table/store_columns.h"

namespace tarvodata::internal::app::dictionary::table::store {

core::Result<std::vector<Table>> getTables(db::Queryer& q) {
  auto rows = q.Query(core::Sprintf("SELECT %s FROM events_tables", columns::kTable));
  if (!rows.ok()) return rows.error();
  std::vector<Table> out;
  while (rows->Next()) {
    Table t;
    if (auto e = rows->Scan(t.Name)) return e;
    out.push_back(std::move(t));
  }
  return out;
}

core::Result<std::vector<Table>> getTablesForLang(db::Queryer& q, std::string_view lang, std::string_view fallback) {
  // With lang "de" and fallback "en", a table that has both gives its German row and NOT IN
  // removes the English one, so no name comes twice. A table with neither is left out.
  auto rows = q.Query(core::Sprintf("SELECT %s FROM events_tables_locales WHERE lang = $1 "
                                    "UNION SELECT %s FROM events_tables_locales WHERE lang = $2 "
                                    "AND events_table_name NOT IN (SELECT events_table_name FROM events_tables_locales "
                                    "WHERE lang = $1)",
                                    columns::kDescribed, columns::kDescribed),
                      std::string(lang), std::string(fallback));
  if (!rows.ok()) return rows.error();
  std::vector<Table> out;
  while (rows->Next()) {
    Table t;
    if (auto e = rows->Scan(t.Name, t.Description)) return e;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tarvodata::internal::app::dictionary::table::store
