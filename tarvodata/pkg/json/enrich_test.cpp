/*
 * Runs EnrichTime on small hand-built events and compares the fields it writes with fixed values.
 * Event stores both times as strings, the test enriches the object in place, and Int and Str read
 * single fields back. Most calls name a zone, so the offset does not depend on the host; the one
 * test of the program's own zone changes TZ for the whole process and puts it back afterwards. The
 * tests share no other state.
 */
#include "tarvodata/pkg/json/enrich.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvodata::pkg::json {
namespace {

using sharedutil::cast::Value;
using sharedutil::json::Object;

// The default time_utc is a whole second, so a nonzero utc_nanoseconds in a test has to come from
// a value that the test itself supplied.
Object Event(std::string datetime, std::string time_utc = "2021-03-09T04:05:10") {
  Object o = Object::Make();
  o.Put("datetime", Value(datetime));
  o.Put("time_utc", Value(time_utc));
  return o;
}

int64_t Int(const Object& o, const char* k) { return o.GetFieldAsInt64(k); }
std::string Str(const Object& o, const char* k) { return o.GetFieldAsString(k); }

// The date lies in calendar year 2021 but in an ISO week of 2020, so "year" and "week" here do not
// belong together as a pair. Slots round down: 23:59 gives 23:30 for 30 minutes, and hour 23 gives
// 22 for two hours and 20 for four.
TEST(EnrichTime, LastSecondOfTheFirstSundayOf2021) {
  Object e = Event("2021-01-03T23:59:59.999");
  EnrichTime(e, "UTC");
  EXPECT_EQ(Str(e, "weekday"), "sunday");
  EXPECT_EQ(Int(e, "week"), 53);  // the last ISO week of 2020
  EXPECT_EQ(Int(e, "year"), 2021);
  EXPECT_EQ(Int(e, "month"), 1);
  EXPECT_EQ(Str(e, "year_month"), "2021-01");
  EXPECT_EQ(Str(e, "date"), "2021-01-03");
  EXPECT_EQ(Str(e, "time"), "23:59:59.999");
  EXPECT_EQ(Int(e, "hour"), 23);
  EXPECT_EQ(Int(e, "nanoseconds"), 999000000);
  EXPECT_EQ(Str(e, "min_of_day"), "23:59");
  EXPECT_EQ(Str(e, "min_of_day_x5"), "23:55");
  EXPECT_EQ(Str(e, "min_of_day_x10"), "23:50");
  EXPECT_EQ(Str(e, "min_of_day_x15"), "23:45");
  EXPECT_EQ(Str(e, "min_of_day_x30"), "23:30");
  EXPECT_EQ(Int(e, "hour_x2"), 22);
  EXPECT_EQ(Int(e, "hour_x4"), 20);
  // Int and Str ask for a type by name, so the kind that was really stored is checked on its own.
  EXPECT_EQ(e.GetField("week").kind(), sharedutil::cast::Kind::kInt64);
  EXPECT_EQ(e.GetField("weekday").kind(), sharedutil::cast::Kind::kString);
}

// An ISO week belongs to the year that holds its Thursday. Monday 2019-12-30 is in week 1 because
// that Thursday is 2020-01-02; Friday 2027-01-01 is still in week 53 because its Thursday is
// 2026-12-31.
TEST(EnrichTime, WeeksAroundTheTurnOfTheYear) {
  struct Case {
    std::string datetime, weekday;
    int64_t week;
  } cases[] = {
      {"2020-12-31T12:00:00", "thursday", 53}, {"2021-01-04T00:00:00", "monday", 1},
      {"2019-12-30T00:00:00", "monday", 1},    {"2018-12-31T00:00:00", "monday", 1},
      {"2016-01-03T00:00:00", "sunday", 53},   {"2016-01-04T00:00:00", "monday", 1},
      {"2021-03-09T07:05:09", "tuesday", 10},  {"2024-12-29T00:00:00", "sunday", 52},
      {"2026-12-31T00:00:00", "thursday", 53}, {"2027-01-01T00:00:00", "friday", 53},
  };
  for (const auto& tc : cases) {
    Object e = Event(tc.datetime);
    EnrichTime(e, "UTC");
    EXPECT_EQ(Int(e, "week"), tc.week) << tc.datetime;
    EXPECT_EQ(Str(e, "weekday"), tc.weekday) << tc.datetime;
  }
}

// Slots are cut, not rounded to the nearest: minute 47 gives 45, 40, 45 and 30 for the four
// widths, and 00:04:59.999999999 stays in 00:00.
TEST(EnrichTime, SlotsOfTheDay) {
  struct Case {
    std::string datetime, x5, x10, x15, x30;
    int64_t h2, h4;
  } cases[] = {
      {"2021-03-09T13:47:30", "13:45", "13:40", "13:45", "13:30", 12, 12},
      {"2021-03-09T00:04:59.999999999", "00:00", "00:00", "00:00", "00:00", 0, 0},
      {"2021-03-09T07:05:09", "07:05", "07:00", "07:00", "07:00", 6, 4},
      {"2021-03-09T19:30:00", "19:30", "19:30", "19:30", "19:30", 18, 16},
  };
  for (const auto& tc : cases) {
    Object e = Event(tc.datetime);
    EnrichTime(e, "UTC");
    EXPECT_EQ(Str(e, "min_of_day_x5"), tc.x5) << tc.datetime;
    EXPECT_EQ(Str(e, "min_of_day_x10"), tc.x10) << tc.datetime;
    EXPECT_EQ(Str(e, "min_of_day_x15"), tc.x15) << tc.datetime;
    EXPECT_EQ(Str(e, "min_of_day_x30"), tc.x30) << tc.datetime;
    EXPECT_EQ(Int(e, "hour_x2"), tc.h2) << tc.datetime;
    EXPECT_EQ(Int(e, "hour_x4"), tc.h4) << tc.datetime;
  }
}

TEST(EnrichTime, WholeSecondsAndTheUTCFraction) {
  Object e = Event("2021-03-09T07:05:09", "2021-03-09T04:05:09.5");
  EnrichTime(e, "UTC");
  EXPECT_EQ(Str(e, "time"), "07:05:09.000");
  EXPECT_EQ(Int(e, "nanoseconds"), 0);
  EXPECT_EQ(Int(e, "utc_nanoseconds"), 500000000);
  // Listed plates and faces take the fraction of the matched item's time.
  for (std::string type : {"listed_lpr_detected", "listed_face_detected"}) {
    // time_utc has no fraction here, so 250000000 can only come from the matched item's time.
    Object l = Event("2021-03-09T07:05:09", "2021-03-09T04:05:10");
    l.Put("detector_type", Value(type));
    l.Put("detector_listedItem_matched_event_time_utc", Value("2021-03-09T04:05:09.25"));
    EnrichTime(l, "UTC");
    EXPECT_EQ(Int(l, "utc_nanoseconds"), 250000000) << type;
  }
  // A time value is taken as it is.
  Object t = Event("2021-03-09T07:05:09");
  t.Put("time_utc", Value(core::Time::Date(2021, 3, 9, 4, 5, 9, 123)));
  EnrichTime(t, "UTC");
  EXPECT_EQ(Int(t, "utc_nanoseconds"), 123);
}

// Offsets are seconds east of UTC: 5 h 30 min in Kolkata is 19800. All rows share a time_utc in
// early March 2021, when New York stood at -18000, so the -14400 expected for July shows that
// "datetime" picks the instant.
TEST(EnrichTime, OffsetOfTheZoneAtThatInstant) {
  struct Case {
    std::string zone, datetime;
    int64_t offset;
  } cases[] = {
      {"UTC", "2021-03-09T07:05:09", 0},
      {"Europe/Moscow", "2021-01-15T12:00:00", 10800},
      {"Europe/Moscow", "2021-07-15T12:00:00", 10800},
      {"America/New_York", "2021-01-15T12:00:00", -18000},
      {"America/New_York", "2021-07-15T12:00:00", -14400},
      {"Asia/Kolkata", "2021-07-15T12:00:00", 19800},
      {"Australia/Adelaide", "2021-01-15T12:00:00", 37800},
  };
  for (const auto& tc : cases) {
    Object e = Event(tc.datetime);
    EnrichTime(e, tc.zone);
    EXPECT_EQ(Int(e, "utc_offset"), tc.offset) << tc.zone << " " << tc.datetime;
    // The calendar fields stay those of the wall time, whatever the zone.
    EXPECT_EQ(Int(e, "hour"), 12 - (tc.zone == "UTC" ? 5 : 0)) << tc.zone;
  }
}

TEST(EnrichTime, ProgramZoneFromTheEnvironment) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Moscow", 1);
  Object e = Event("2021-03-09T07:05:09");
  EnrichTime(e);
  EXPECT_EQ(Int(e, "utc_offset"), 10800);
  // EXPECT_EQ does not leave the test on a mismatch, so this restore is reached even when the
  // offset is wrong.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
}

// 23:30 at three hours east is 20:30 UTC, so hour 23 shows that the value is not converted to UTC
// first.
TEST(EnrichTime, ADatetimeValueKeepsItsWallFields) {
  Object e = Object::Make();
  e.Put("datetime", Value(core::Time::Date(2021, 3, 9, 23, 30, 0, 0, 3 * 3600)));
  EnrichTime(e, "Europe/Moscow");
  EXPECT_EQ(Str(e, "date"), "2021-03-09");
  EXPECT_EQ(Int(e, "hour"), 23);
  EXPECT_EQ(Str(e, "weekday"), "tuesday");
}

TEST(EnrichTime, ReplacesOldValuesAndLeavesUnreadableEventsAlone) {
  Object e = Event("2021-03-09T07:05:09");
  e.Put("hour", Value("old"));
  EnrichTime(e, "UTC");
  EXPECT_EQ(Int(e, "hour"), 7);
  Object bad = Event("09.03.2021 07:05");
  // The field count shows that nothing was added to an event whose date is in another format.
  size_t before = bad.size();
  EnrichTime(bad, "UTC");
  EXPECT_EQ(bad.size(), before);
  Object none = Object::Make();
  EnrichTime(none, "UTC");
  EXPECT_TRUE(none.empty());
  // A missing UTC time must not stop the calendar fields from being written.
  Object no_utc = Object::Make();
  no_utc.Put("datetime", Value("2021-03-09T07:05:09"));
  EnrichTime(no_utc, "UTC");
  EXPECT_EQ(Int(no_utc, "utc_nanoseconds"), 0);
  EXPECT_EQ(Int(no_utc, "hour"), 7);
}

}  // namespace
}  // namespace tarvodata::pkg::json
