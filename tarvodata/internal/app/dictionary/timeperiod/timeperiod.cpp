/*
 * Carries a listing request from the service through the repository to the store's SQL, with
 * English as the service's fixed fallback language.
 */
#include "tarvodata/internal/app/dictionary/timeperiod/timeperiod.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/dictionary/timeperiod/store.h"

namespace tarvodata::internal::app::dictionary::timeperiod {

core::Result<std::vector<TimePeriod>> PostgresRepository::GetTimePeriodsForLang(const ctx::Context& c,
                                                                                std::string_view lang,
                                                                                std::string_view fallback) {
  // A context that has already ended stops the call before any query; c is not passed on to the
  // store.
  if (auto e = c.Err()) return e;
  return store::getTimePeriodsForLang(db_->GetConnection(), lang, fallback);
}

core::Result<std::vector<TimePeriod>> Service::GetTimePeriods(const ctx::Context& c, std::string_view lang) {
  auto r = repo_->GetTimePeriodsForLang(c, lang, "en");
  // The cause stays in the message: "down" becomes "failed to get time periods from the db: down".
  if (!r.ok()) return core::Errorf("failed to get time periods from the db: %w", r.error());
  return r;
}

}  // namespace tarvodata::internal::app::dictionary::timeperiod
