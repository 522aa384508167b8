/*
 * Reads titled periods with one SQL statement, so choosing the language and sorting both happen in
 * the database. The inner selects join periods to titles, and the outer one orders the rows and
 * leaves out the serial number.
 */
#include "tarvodata/internal/app/dictionary/timeperiod/store.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "tarvodata/internal/app/dictionary/timeperiod/store_columns.h"

namespace tarvodata::internal::app::dictionary::timeperiod::store {

core::Result<std::vector<TimePeriod>> getTimePeriodsForLang(db::Queryer& q, std::string_view lang,
                                                            std::string_view fallback) {
  // The second half adds only types that have no title in $1. With "ru" and "en", a period titled
  // only in English comes from there; if both languages are equal, that half is empty. A period
  // with neither title is not listed.
  auto rows = q.Query(core::Sprintf("SELECT type, title FROM ("
                                    "SELECT %s FROM time_periods p JOIN time_periods_locales l "
                                    "ON l.time_period_id = p.id WHERE l.lang = $1 "
                                    "UNION SELECT %s FROM time_periods p JOIN time_periods_locales l "
                                    "ON l.time_period_id = p.id WHERE l.lang = $2 AND p.type NOT IN ("
                                    "SELECT p2.type FROM time_periods p2 JOIN time_periods_locales l2 ON "
                                    "l2.time_period_id = p2.id "
                                    "WHERE l2.lang = $1)) AS u ORDER BY serial_number",
                                    columns::kTitled, columns::kTitled),
                      std::string(lang), std::string(fallback));
  if (!rows.ok()) return rows.error();
  std::vector<TimePeriod> out;
  while (rows->Next()) {
    TimePeriod p;
    // Scan goes by position, so the targets follow the outer "SELECT type, title".
    if (auto e = rows->Scan(p.Type, p.Title)) return e;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tarvodata::internal::app::dictionary::timeperiod::store
