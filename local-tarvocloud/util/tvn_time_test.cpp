#include "local-tarvocloud/util/tvn_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/json/json.h"

namespace u = local_tarvocloud::util;

TEST(TVNTime, Text) {
  auto t = core::Time::Date(2020, 1, 1, 12, 0, 0, 0);
  EXPECT_EQ(u::TVNTime{t}.String(), "20200101T120000");
  EXPECT_EQ(u::TVNTime{t.Add(core::Nanosecond)}.String(), "20200101T120000.000000001");
  EXPECT_EQ(u::TVNTime{core::Time::Date(2021, 3, 4, 5, 6, 7, 120000000)}.String(), "20210304T050607.12");
  // Written as the UTC reading whatever the zone.
  EXPECT_EQ(u::TVNTime{t.In(3 * 3600, "X")}.String(), "20200101T120000");
}

TEST(TVNTime, Parsers) {
  struct Case {
    std::string in;
    bool ok;
    int64_t nanos = 0;
  } cases[] = {{"20200101T120000.5", true, 500000000},
               {"20200101T120000", true, 0},
               {"20200101T120000.123456789", true, 123456789},
               {"20200101T120000.1234567891", false},
               {"20200101T120000Z", false},
               {"20201301T120000", false},
               {"20200230T120000", false},
               {"20200101T250000", false},
               {"2020-01-01T12:00:00", false},
               {"", false},
               {"20200101T120000.", false}};
  for (const auto& c : cases) {
    auto t = u::Unix2time(c.in);
    EXPECT_EQ(t.ok(), c.ok) << c.in;
    if (t.ok()) {
      EXPECT_EQ(t->Nanosecond(), c.nanos) << c.in;
    }
  }
  EXPECT_TRUE(u::TVNUnix2time("20200101T120000.123456").ok());
  EXPECT_FALSE(u::TVNUnix2time("20200101T120000.12").ok());
  EXPECT_FALSE(u::TVNUnix2time("20200101T120000").ok());
  auto none = u::ParseTimeRFC3339("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(u::ParseTimeRFC3339("2020-01-01T00:00:00+03:00").ok());
  EXPECT_FALSE(u::ParseTimeRFC3339("2020-01-01").ok());
}

TEST(TVNTime, JSONRoundTripInAnotherZone) {
  setenv("TZ", "Etc/GMT-3", 1);  // UTC+3
  auto local = u::Unix2LocalTime("20200101T000000");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->Hour(), 3);
  EXPECT_EQ(local->Offset(), 3 * 3600);
  EXPECT_EQ(local->Unix(), core::Time::Date(2020, 1, 1).Unix());
  u::TVNTime v{u::ProcessClock().Now()};
  std::string j = json::Marshal(v);
  u::TVNTime back;
  ASSERT_FALSE(json::Unmarshal(j, back));
  EXPECT_TRUE(back.T.Equal(v.T));
  EXPECT_TRUE(back.UnmarshalJSON("null"));
  EXPECT_TRUE(back.T.IsZero());
  unsetenv("TZ");
}

TEST(TVNTime, ShiftedClock) {
  auto plain = u::NewClock(), shifted = u::NewClock(core::Hour);
  auto d = shifted->Now().Sub(plain->Now());
  EXPECT_GT(d, 59 * core::Minute);
  EXPECT_LT(d, 61 * core::Minute);
}

TEST(ISO8601, Durations) {
  struct Case {
    std::string in;
    core::Duration want;
  } cases[] = {
      {"P1Y2M3DT4H5M6S", 428 * 24 * core::Hour + 4 * core::Hour + 5 * core::Minute + 6 * core::Second},
      {"xxP2D", 48 * core::Hour},
      {"PT", core::Duration()},
      {"P1D", 24 * core::Hour},
      {"P1M", 30 * 24 * core::Hour},
      {"PT1H", core::Hour},
      {"PT1M", core::Minute},
      {"P1Y1M", 395 * 24 * core::Hour},
      {"P1D1M", 24 * core::Hour + core::Minute},
      {"P1H", core::Hour},
      {"P1W", core::Duration()},
      {"P-1D", core::Duration()},
      {"PT1.5H", core::Duration()},
      {"P99999999999999999999D", core::Duration()},
  };
  for (const auto& c : cases) {
    auto d = u::ParseISO8601Duration(c.in);
    ASSERT_TRUE(d.ok()) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  EXPECT_FALSE(u::ParseISO8601Duration("").ok());
  EXPECT_FALSE(u::ParseISO8601Duration("1D").ok());
  EXPECT_FALSE(u::ParseISO8601Duration("P300Y").ok());  // beyond 64-bit nanoseconds
}
