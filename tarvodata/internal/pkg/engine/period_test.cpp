/*
 * Checks how named periods resolve, from fixed wall-clock times in several zones to the compact
 * text or an error. InZone builds the reference instants, and Resolve runs one period name through
 * a fake clock, so the results do not depend on the day of the run. One test compares exact text
 * for a table of cases, one covers user-defined bounds and fractions of a second, and the last
 * runs through kPeriodTypes to catch a name without a case.
 */
#include "tarvodata/internal/pkg/engine/period.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include "testing/clock/fake_clock.h"

namespace tarvodata::internal::pkg::engine {
namespace {

// A wall-clock time in a named zone as an instant that carries that zone's offset.
core::Time InZone(const char* zone, int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  cctz::time_zone tz;
  EXPECT_TRUE(cctz::load_time_zone(zone, &tz)) << zone;
  auto tp = cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), tz);
  // The offset is looked up at the instant itself because it can change over the year; New York is
  // at -05:00 in early March 2021 and at -04:00 in summer.
  int offset = tz.lookup(tp).offset;
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  // In changes only how the instant is read: 12:00 in Moscow is stored as 09:00 UTC and shows
  // 12:00 again under an offset of 10800 seconds.
  return core::Time::Unix(unix, int64_t{ms} * 1000000).In(offset);
}

std::pair<std::string, std::string> Resolve(std::string_view type, const core::Clock& clock) {
  auto r = TimePeriod{}.WithType(type).ConvertToDateTimeInterval(clock.Now());
  // A failure is folded into the same pair, so error cases fit in the table with "error" as begin
  // and the message as end.
  if (!r.ok()) return {"error", r.error().Message()};
  return *r;
}

TEST(TimePeriod, ResolutionAgainstReferenceZones) {
  struct C {
    const char* zone;
    // The period is resolved against this instant, and its offset sets the zone in which rolling
    // and week bounds are printed.
    core::Time ref;
    std::string_view type;
    std::string begin, end;
  } cases[] = {
      // Wednesday 10 March 2021, 12:00 at +03:00.
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kToday, "20210310T000000", "20210311T000000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kThisWeek, "20210308T030000", "20210315T030000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kLast1Hour, "20210310T110000", "20210310T120000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kPreviousWeek, "20210301T030000", "20210308T030000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kYesterday, "20210309T000000", "20210310T000000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kDayBeforeYesterday, "20210308T000000",
       "20210309T000000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kThisDayLastWeek, "20210303T000000", "20210304T000000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kThisMonth, "20210301T000000", "20210401T000000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kPreviousMonth, "20210201T000000", "20210301T000000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kThisYear, "20210101T000000", "20220101T000000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kPreviousYear, "20200101T000000", "20210101T000000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kLast15Minutes, "20210310T114500", "20210310T120000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kLast24Hours, "20210309T120000", "20210310T120000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kLast90Days, "20201210T120000", "20210310T120000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kLast10Years, "20110310T120000", "20210310T120000"},
      {"Moscow", InZone("Europe/Moscow", 2021, 3, 10, 12, 0), kForever, "past", "future"},
      // 21:00 on 5 March at -05:00 is already 6 March in UTC: the local date counts.
      {"New York", InZone("America/New_York", 2021, 3, 5, 21, 0), kToday, "20210305T000000", "20210306T000000"},
      // Week anchors count in UTC: Sunday evening at -05:00 is Monday in UTC.
      {"New York", InZone("America/New_York", 2021, 3, 7, 21, 0), kThisWeek, "20210307T190000", "20210314T190000"},
      // 31 August minus six months overflows February into 3 March.
      {"UTC", InZone("UTC", 2021, 8, 31, 10, 0), kLast6Month, "20210303T100000", "20210831T100000"},
      {"UTC", InZone("UTC", 2020, 2, 29, 10, 0), kLastYear, "20190301T100000", "20200229T100000"},
      {"UTC", InZone("UTC", 2021, 3, 5, 14, 7, 9, 120), kLast30Minutes, "20210305T133709.12", "20210305T140709.12"},
      {"UTC", InZone("UTC", 2021, 3, 5, 14, 7, 9), "Today", "error", "invalid period type"},
      {"UTC", InZone("UTC", 2021, 3, 5, 14, 7, 9), "", "error", "invalid period type"},
  };
  for (const auto& c : cases) {
    tctest::clock::FakeClock clock(c.ref);
    auto [b, e] = Resolve(c.type, clock);
    // Zone and type are added to the message because the loop would otherwise not show which row
    // failed.
    EXPECT_EQ(b, c.begin) << c.zone << " " << c.type;
    EXPECT_EQ(e, c.end) << c.zone << " " << c.type;
  }
}

TEST(TimePeriod, UserDefinedBoundsAndFractions) {
  // A user-defined period ignores the reference, so its value has no effect on the results below.
  core::Time ref = core::Time::Date(2021, 3, 10);
  core::Time from = InZone("Europe/Moscow", 2021, 3, 5, 10, 0);
  auto f = TimePeriod{}.WithType(kUserDefined).WithTimeFrom(from).ConvertToDateTimeInterval(ref);
  ASSERT_TRUE(f.ok());
  // The bound prints in its own zone, as 10:00 in Moscow and not as 07:00 UTC.
  EXPECT_EQ(f->first, "20210305T100000");
  EXPECT_EQ(f->second, "future");
  auto t = TimePeriod{}.WithType(kUserDefined).WithTimeTo(from).ConvertToDateTimeInterval(ref);
  EXPECT_EQ(t->first, "past");
  EXPECT_EQ(t->second, "20210305T100000");
  auto none = TimePeriod{}.WithType(kUserDefined).ConvertToDateTimeInterval(ref);
  // This must stop the test on success, as there would be no error to read in the next check.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrInvalidPeriodValue);
  // The zero instant reads as an open bound.
  auto zero = TimePeriod{}.WithType(kUserDefined).WithTimeFrom(core::Time()).ConvertToDateTimeInterval(ref);
  EXPECT_EQ(zero->first, "past");

  // 500900000 ns is cut to 500 ms, whose trailing zeros are then trimmed to "5".
  EXPECT_EQ(CompactTime(core::Time::Date(2021, 3, 5, 14, 7, 9, 500900000)), "20210305T140709.5");
  // 400000 ns is less than one millisecond, so neither the dot nor a fraction is printed.
  EXPECT_EQ(CompactTime(core::Time::Date(2021, 3, 5, 14, 7, 9, 400000)), "20210305T140709");
  // Rounding up would carry into second 10; cutting off keeps second 9 with .999.
  EXPECT_EQ(CompactTime(core::Time::Date(2021, 3, 5, 14, 7, 9, 999999999)), "20210305T140709.999");
}

TEST(TimePeriod, EveryNameResolves) {
  // The last second of a leap day, at +05:30, puts the day, month and year steps at an awkward
  // date.
  core::Time ref = InZone("Asia/Kolkata", 2024, 2, 29, 23, 59, 59);
  for (auto type : kPeriodTypes) {
    TimePeriod p;
    // From is set for each name, though only the user-defined type uses it; without it that type
    // would fail with an invalid value.
    p.WithType(type).WithTimeFrom(ref);
    // This form returns instants, which can be compared in time even where the two ends carry
    // different zones.
    auto r = p.convertToDateTimeInterval(ref);
    ASSERT_TRUE(r.ok()) << type;
    // "forever" has no bounds to compare.
    if (type == kForever) continue;
    ASSERT_TRUE(r->first.has_value()) << type;
    // The user-defined period has only a begin here, so its open end skips the order check.
    if (r->second) {
      // Before is strict, so an empty interval with equal ends fails too.
      EXPECT_TRUE(r->first->Before(*r->second)) << type;
    }
  }
}

}  // namespace
}  // namespace tarvodata::internal::pkg::engine
