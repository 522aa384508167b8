#pragma once
// The statements on the tables "time_periods" and "time_periods_locales". A read that finds
// nothing gives an empty list, not an error.
#include <string_view>
#include <vector>

#include "tarvodata/internal/app/dictionary/timeperiod/timeperiod.h"

namespace db {
class Queryer;
}

namespace tarvodata::internal::app::dictionary::timeperiod::store {

// Each period with its title in lang, else the one in fallback, in display order.
core::Result<std::vector<TimePeriod>> getTimePeriodsForLang(db::Queryer& q, std::string_view lang,
                                                            std::string_view fallback);

}  // namespace tarvodata::internal::app::dictionary::timeperiod::store
