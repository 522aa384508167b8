/*
 * Resolves a named period against a reference instant into a begin and an end, either of which may
 * be open. convertToDateTimeInterval does the work, trying user-defined, forever, rolling windows
 * and calendar periods in turn; ConvertToDateTimeInterval calls it and prints both ends through
 * CompactTime. The clock is not read here: the caller passes the reference.
 */
#include "tarvodata/internal/pkg/engine/period.h"

namespace tarvodata::internal::pkg::engine {

const core::Error ErrInvalidPeriodType = core::errors::New("invalid period type");
const core::Error ErrInvalidPeriodValue = core::errors::New("invalid period value");

// The size is repeated in the header, so a new name changes both, and it needs a case in
// convertToDateTimeInterval as well.
const std::string_view kPeriodTypes[25] = {
    kToday,        kThisWeek,      kThisMonth,    kThisYear,      kYesterday,     kDayBeforeYesterday, kThisDayLastWeek,
    kPreviousWeek, kPreviousMonth, kPreviousYear, kLast15Minutes, kLast30Minutes, kLast1Hour,          kLast4Hours,
    kLast12Hours,  kLast24Hours,   kLast7Days,    kLast30Days,    kLast60Days,    kLast90Days,         kLast6Month,
    kLastYear,     kLast10Years,   kForever,      kUserDefined};

namespace {

using Bound = std::optional<core::Time>;
using Interval = std::pair<Bound, Bound>;

// Durations count nanoseconds, so a minute is 60 * 1000000000.
constexpr core::Duration kMinute(60LL * 1000000000), kHour = kMinute * 60, kDay = kHour * 24;

}  // namespace

core::Result<Interval> TimePeriod::convertToDateTimeInterval(core::Time t) const {
  const std::string_view ty = Type;
  if (ty == kUserDefined) {
    if (!From && !To) return ErrInvalidPeriodValue;
    return Interval{From, To};
  }
  if (ty == kForever) return Interval{std::nullopt, std::nullopt};
  // Rolling windows end at t and keep its zone.
  struct Rolling {
    // A row sets either d, for a fixed length, or the calendar fields, which are negative because
    // they are added to t.
    std::string_view type;
    core::Duration d;
    int years, months, days;
  };
  static constexpr Rolling kRolling[] = {
      {kLast15Minutes, kMinute * 15, 0, 0, 0},
      {kLast30Minutes, kMinute * 30, 0, 0, 0},
      {kLast1Hour, kHour, 0, 0, 0},
      {kLast4Hours, kHour * 4, 0, 0, 0},
      {kLast12Hours, kHour * 12, 0, 0, 0},
      {kLast24Hours, kHour * 24, 0, 0, 0},
      {kLast7Days, {}, 0, 0, -7},
      {kLast30Days, {}, 0, 0, -30},
      {kLast60Days, {}, 0, 0, -60},
      {kLast90Days, {}, 0, 0, -90},
      {kLast6Month, {}, 0, -6, 0},
      {kLastYear, {}, -1, 0, 0},
      {kLast10Years, {}, -10, 0, 0},
  };
  for (const auto& r : kRolling)
    if (r.type == ty) {
      // A zero d selects the calendar step. At 12:00, "last_1_hour" begins at 11:00, while
      // "last_7_days" begins at 12:00 seven dates earlier.
      core::Time begin = r.d.Nanoseconds() ? t.Add(-r.d) : t.AddDate(r.years, r.months, r.days);
      return Interval{begin, t};
    }
  // Calendar anchors: the local date of t, at midnight UTC.
  core::Civil c = t.Fields();
  core::Time dayStart = core::Time::Date(c.year, c.month, c.day);
  core::Time monthStart = core::Time::Date(c.year, c.month, 1);
  core::Time yearStart = core::Time::Date(c.year, 1, 1);
  core::Time yesterdayStart = dayStart.AddDate(0, 0, -1);
  // Whole weeks counted from the zero time, a Monday; the zone of t stays.
  core::Time weekStart = t.Truncate(kDay * 7);
  if (ty == kToday) return Interval{dayStart, dayStart.Add(kDay)};
  if (ty == kThisWeek) return Interval{weekStart, weekStart.AddDate(0, 0, 7)};
  // Counting from the first of the month keeps AddDate from overflowing a shorter month: 31
  // January gives 1 January to 1 February.
  if (ty == kThisMonth) return Interval{monthStart, monthStart.AddDate(0, 1, 0)};
  if (ty == kThisYear) return Interval{yearStart, yearStart.AddDate(1, 0, 0)};
  if (ty == kYesterday) return Interval{yesterdayStart, dayStart};
  if (ty == kDayBeforeYesterday) return Interval{yesterdayStart.AddDate(0, 0, -1), yesterdayStart};
  if (ty == kThisDayLastWeek) {
    core::Time b = dayStart.AddDate(0, 0, -7);
    return Interval{b, b.AddDate(0, 0, 1)};
  }
  if (ty == kPreviousWeek) return Interval{weekStart.AddDate(0, 0, -7), weekStart};
  if (ty == kPreviousMonth) return Interval{monthStart.AddDate(0, -1, 0), monthStart};
  if (ty == kPreviousYear) return Interval{yearStart.AddDate(-1, 0, 0), yearStart};
  // Names are matched exactly, so an empty name or one in another letter case ends here.
  return ErrInvalidPeriodType;
}

std::string CompactTime(const core::Time& t) {
  core::Civil c = t.Fields();
  std::string out = core::Sprintf("%04d%02d%02dT%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Integer division cuts off anything below a millisecond instead of rounding.
  int ms = c.nanosecond / 1000000;
  if (ms != 0) {
    // The padding keeps the place value: 20 ms becomes "020" and then ".02". As ms is not 0, a
    // nonzero digit remains and stops the trimming.
    std::string frac = core::Sprintf("%03d", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

core::Result<std::pair<std::string, std::string>> TimePeriod::ConvertToDateTimeInterval(core::Time reference) const {
  auto [b, e] = TC_TRY(convertToDateTimeInterval(reference));
  // A missing bound and the zero time both print as open; the test for a missing one must come
  // first, before b is dereferenced.
  std::string bs = !b || b->IsZero() ? "past" : CompactTime(*b);
  std::string es = !e || e->IsZero() ? "future" : CompactTime(*e);
  return std::pair{bs, es};
}

}  // namespace tarvodata::internal::pkg::engine
