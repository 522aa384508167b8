#pragma once
// The column list the time period store reads by position. Its tests check it against the
// migrated tables: a column added to either table and not here fails them.
#include <string_view>

namespace tarvodata::internal::app::dictionary::timeperiod::store::columns {

// A period with its title and place, from "time_periods" p joined with "time_periods_locales"
// l; the reader scans the first two.
inline constexpr std::string_view kTitled = "p.type, l.title, p.serial_number";

}  // namespace tarvodata::internal::app::dictionary::timeperiod::store::columns
