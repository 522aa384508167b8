#pragma once
// Named stretches of time and their resolution against a reference instant.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/core.h"
#include "platform/dyn/fields.h"

namespace tarvodata::internal::pkg::engine {

using PeriodType = std::string;

inline constexpr std::string_view kToday = "today", kThisWeek = "this_week", kThisMonth = "this_month",
                                  kThisYear = "this_year", kYesterday = "yesterday",
                                  kDayBeforeYesterday = "day_before_yesterday", kThisDayLastWeek = "this_day_last_week",
                                  kPreviousWeek = "previous_week", kPreviousMonth = "previous_month",
                                  kPreviousYear = "previous_year", kLast15Minutes = "last_15_minutes",
                                  kLast30Minutes = "last_30_minutes", kLast1Hour = "last_1_hour",
                                  kLast4Hours = "last_4_hours", kLast12Hours = "last_12_hours",
                                  kLast24Hours = "last_24_hours", kLast7Days = "last_7_days",
                                  kLast30Days = "last_30_days", kLast60Days = "last_60_days",
                                  kLast90Days = "last_90_days", kLast6Month = "last_6_month", kLastYear = "last_year",
                                  kLast10Years = "last_10_years", kForever = "forever", kUserDefined = "userdefined";

// The 25 names in the catalogue's order.
extern const std::string_view kPeriodTypes[25];

extern const core::Error ErrInvalidPeriodType;   // "invalid period type"
extern const core::Error ErrInvalidPeriodValue;  // "invalid period value"

struct TimePeriod {
  PeriodType Type;
  std::optional<core::Time> From;
  std::optional<core::Time> To;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("type", &TimePeriod::Type), dyn::F("from", &TimePeriod::From),
                           dyn::F("to", &TimePeriod::To));
  }

  TimePeriod& WithType(std::string_view t) {
    Type = std::string(t);
    return *this;
  }
  TimePeriod& WithTimeFrom(core::Time t) {
    From = t;
    return *this;
  }
  TimePeriod& WithTimeTo(core::Time t) {
    To = t;
    return *this;
  }

  // Begin and end in the compact form ("past" and "future" for open bounds).
  core::Result<std::pair<std::string, std::string>> ConvertToDateTimeInterval(core::Time reference) const;
  // Begin and end; nullopt is an open bound.
  core::Result<std::pair<std::optional<core::Time>, std::optional<core::Time>>> convertToDateTimeInterval(
      core::Time reference) const;
};

// 20210305T140709.12: the wall clock in the time's own zone, milliseconds trimmed.
std::string CompactTime(const core::Time& t);

}  // namespace tarvodata::internal::pkg::engine
