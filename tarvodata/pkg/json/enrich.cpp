/*
 * Adds calendar fields to an event, derived from its "datetime": weekday, ISO week, date parts,
 * time slots and a zone offset. Both EnrichTime overloads only choose the zone and hand over to
 * Enrich, which writes into the event in place. The zone affects the offset alone; the other
 * fields follow the wall time as written.
 */
#include "tarvodata/pkg/json/enrich.h"

#include <cctz/time_zone.h>

#include <chrono>

namespace tarvodata::pkg::json {

namespace {

using sharedutil::cast::Value;

// Indexed by Weekday(), where 0 is Sunday, so the order matters.
constexpr std::string_view kWeekdays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Weeks of an ISO year: 53 when it starts on a Thursday, or on a Wednesday in a leap year.
int IsoWeeksIn(int64_t year) {
  int jan1 = static_cast<int>(core::Time::Date(year, 1, 1).Weekday());  // 0 = Sunday
  return (jan1 == 4 || (jan1 == 3 && IsLeap(year))) ? 53 : 52;
}

// ISO weeks start on Monday, so Sunday counts as 7. 2021-01-01, a Friday, gives (1 - 5 + 10) / 7 =
// 0 and so belongs to the last week of 2020, 53. 2024-12-30, a Monday, gives 53 in a year of 52
// weeks and so becomes week 1.
int IsoWeek(const core::Time& t) {
  int wday = static_cast<int>(t.Weekday());
  if (wday == 0) wday = 7;
  int week = (t.YearDay() - wday + 10) / 7;
  if (week < 1) return IsoWeeksIn(t.Year() - 1);
  if (week > IsoWeeksIn(t.Year())) return 1;
  return week;
}

// Rounds down to the start of the slot: 13:47:20 is second 49640, and with 15 minutes 49640 / 900
// = 55, 55 * 15 = 825, "13:45".
std::string Slot(int seconds_of_day, int minutes) {
  int m = seconds_of_day / (minutes * 60) * minutes;
  return core::Sprintf("%02d:%02d", m / 60, m % 60);
}

int64_t I(int64_t v) { return v; }

void Enrich(sharedutil::json::Object& event, const cctz::time_zone& zone) {
  std::optional<core::Time> dt = event.GetFieldAsTime("datetime");
  // Without a readable datetime the event is left untouched.
  if (!dt) return;
  // The wall time it names, read as UTC (a time value keeps its own wall fields).
  const core::Civil c = dt->Fields();
  const core::Time t = core::Time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
  event.Put("weekday", Value(std::string(kWeekdays[static_cast<int>(t.Weekday())])));
  event.Put("week", Value(I(IsoWeek(t))));
  // The calendar year, not the ISO one: 2021-01-01 has week 53 and year 2021.
  event.Put("year", Value(I(c.year)));
  event.Put("month", Value(I(c.month)));
  event.Put("year_month", Value(core::Sprintf("%d-%02d", c.year, c.month)));
  event.Put("date", Value(core::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day)));
  event.Put("time", Value(core::Sprintf("%02d:%02d:%02d.%03d", c.hour, c.minute, c.second, c.nanosecond / 1000000)));
  event.Put("hour", Value(I(c.hour)));
  event.Put("nanoseconds", Value(I(c.nanosecond)));

  std::string detector = event.GetFieldAsString("detector_type");
  // These two detector types take their UTC time from the matched event's field instead of the
  // event's own.
  std::string_view utc_key = (detector == "listed_lpr_detected" || detector == "listed_face_detected")
                                 ? "detector_listedItem_matched_event_time_utc"
                                 : "time_utc";
  std::optional<core::Time> utc = event.GetFieldAsTime(utc_key);
  // Written even when that time is absent, as 0.
  event.Put("utc_nanoseconds", Value(I(utc ? utc->Nanosecond() : 0)));

  auto tp = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(t.Unix()));
  event.Put("utc_offset", Value(I(zone.lookup(tp).offset)));

  int sod = c.hour * 3600 + c.minute * 60 + c.second;
  event.Put("min_of_day", Value(core::Sprintf("%02d:%02d", c.hour, c.minute)));
  event.Put("min_of_day_x5", Value(Slot(sod, 5)));
  event.Put("min_of_day_x10", Value(Slot(sod, 10)));
  event.Put("min_of_day_x15", Value(Slot(sod, 15)));
  event.Put("min_of_day_x30", Value(Slot(sod, 30)));
  // Integer division rounds down to an even hour: 15 gives 14 here and 12 in hour_x4.
  event.Put("hour_x2", Value(I(c.hour / 2 * 2)));
  event.Put("hour_x4", Value(I(c.hour / 4 * 4)));
}

}  // namespace

void EnrichTime(sharedutil::json::Object& event) { Enrich(event, cctz::local_time_zone()); }

void EnrichTime(sharedutil::json::Object& event, std::string_view zone) {
  cctz::time_zone tz;
  // A zone name that cannot be loaded falls back to UTC, so the event is still enriched.
  if (!cctz::load_time_zone(std::string(zone), &tz)) tz = cctz::utc_time_zone();
  Enrich(event, tz);
}

}  // namespace tarvodata::pkg::json
