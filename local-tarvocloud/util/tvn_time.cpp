/*
 * Converts between the compact time text (20060102T150405 with an optional fraction), RFC 3339,
 * ISO 8601 durations and core::Time, and supplies clocks that report local time. The compact
 * readers share one strict parser and differ in whether the fraction is optional or exactly six
 * digits. Text that doesn't parse comes back as an error result, not an exception. Local times go
 * through InLocal, which changes the zone a time is shown in and not the instant.
 */
#include "local-tarvocloud/util/tvn_time.h"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <chrono>

namespace local_tarvocloud::util {

namespace {

// Appears only in error messages; the parser has the positions built in, so changing this text
// doesn't change what is accepted.
constexpr std::string_view kLayout = "20060102T150405.999999999";

class PlainClock : public Clock {
 public:
  core::Time Now() const override { return InLocal(core::Now()); }
};

class ShiftedClock : public Clock {
 public:
  explicit ShiftedClock(core::Duration shift) : shift(shift) {}
  core::Time Now() const override { return InLocal(core::Now().Add(shift)); }
  core::Duration shift;
};

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers pass only checked digits, nine at most, so the largest result, 999999999, fits an int.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// exact_fraction: 0 for optional 1..9 digits, else the required digit count.
core::Result<core::Time> ParseCompact(std::string_view s, std::string_view layout, int exact_fraction) {
  auto fail = [&](std::string_view what) { return core::Errorf("parsing time %q as %q: %s", s, layout, what); };
  // The length test comes first so that the fixed positions after it exist: eight date digits, the
  // T and six time digits make 15.
  if (s.size() < 15 || !Digits(s.substr(0, 8)) || s[8] != 'T' || !Digits(s.substr(9, 6)))
    return fail("cannot parse " + core::Quote(s) + " as " + core::Quote(layout.substr(0, 15)));
  int year = Num(s.substr(0, 4)), month = Num(s.substr(4, 2)), day = Num(s.substr(6, 2));
  int hour = Num(s.substr(9, 2)), min = Num(s.substr(11, 2)), sec = Num(s.substr(13, 2));
  std::string_view rest = s.substr(15);
  int nsec = 0;
  if (!rest.empty()) {
    std::string_view frac = rest.substr(1);
    size_t nd = 0;
    while (nd < frac.size() && frac[nd] >= '0' && frac[nd] <= '9') nd++;
    if (rest[0] != '.' || nd == 0) return fail("extra text: " + core::Quote(rest));
    if (nd < frac.size() || nd > 9)
      return fail("extra text: " + core::Quote(rest.substr(std::min<size_t>(10, 1 + nd))));
    if (exact_fraction && static_cast<int>(nd) != exact_fraction)
      return fail("cannot parse " + core::Quote(rest) + " as \".000000\"");
    // Padding to nine digits turns the fraction into nanoseconds: ".25" becomes 250000000. The
    // limit of nine digits above keeps 9 - nd from wrapping.
    std::string padded(frac);
    padded.append(9 - nd, '0');
    nsec = Num(padded);
  } else if (exact_fraction) {
    return fail("cannot parse \"\" as \".000000\"");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // February is listed with 29 days and the leap test below removes the 29th in other years: 2000
  // has it, 1900 doesn't.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (min > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");
  return core::Time::Date(year, month, day, hour, min, sec, nsec, 0);
}

// One ISO 8601 part: digits followed by its unit letter; false when absent.
bool Part(std::string_view s, size_t& i, char unit, int64_t& value) {
  // i moves only on success, so digits with another unit are left for the next call: in "P5D" the
  // year and month attempts fail and the day attempt reads 5.
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
  if (j == i || j >= s.size() || s[j] != unit) return false;
  value = 0;
  bool overflow = false;
  for (size_t k = i; k < j; k++) {
    // Tested before multiplying, since signed overflow is undefined in C++.
    if (value > (INT64_MAX - (s[k] - '0')) / 10)
      overflow = true;
    else
      value = value * 10 + (s[k] - '0');
  }
  if (overflow) value = 0;  // a number that does not fit counts 0
  i = j + 1;
  return true;
}

}  // namespace

std::string TVNTime::String() const {
  auto f = T.UTC().Fields();
  std::string out =
      fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (f.nanosecond != 0) {
    // The nanoseconds aren't zero here, so trimming stops at a digit: 500000000 is written as
    // ".5".
    std::string frac = fmt::format("{:09d}", f.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

core::Error TVNTime::UnmarshalJSON(std::string_view data) {
  std::string s(data);
  // Strips the surrounding quotes by removing the first two found. A JSON null is then too short
  // to parse and gives an error.
  for (int i = 0; i < 2; i++) {
    auto q = s.find('"');
    if (q == std::string::npos) break;
    s.erase(q, 1);
  }
  auto t = Unix2time(s);
  if (!t.ok()) {
    // A failed read clears the time, so an earlier value doesn't survive in a reused object.
    T = core::Time();
    return t.error();
  }
  T = *t;
  return nullptr;
}

std::shared_ptr<Clock> NewClock(std::optional<core::Duration> shift) {
  if (shift) return std::make_shared<ShiftedClock>(*shift);
  return std::make_shared<PlainClock>();
}

const Clock& ProcessClock() {
  // Created on first use and shared by all callers; C++ makes this initialisation safe across
  // threads.
  static const std::shared_ptr<Clock> clock = NewClock();
  return *clock;
}

core::Time InLocal(core::Time t) {
  auto tz = cctz::local_time_zone();
  auto tp = std::chrono::system_clock::from_time_t(0) + std::chrono::seconds(t.Unix());
  // The offset is looked up for this very instant, so summer and winter times each get their own.
  auto lookup = tz.lookup(std::chrono::time_point_cast<cctz::seconds>(tp));
  return t.In(lookup.offset, "Local");
}

core::Result<core::Time> Unix2time(std::string_view s) { return ParseCompact(s, kLayout, 0); }

core::Result<core::Time> TVNUnix2time(std::string_view s) { return ParseCompact(s, "20060102T150405.000000", 6); }

core::Result<core::Time> Unix2LocalTime(std::string_view s) {
  auto t = Unix2time(s);
  if (!t.ok()) return t.error();
  return InLocal(*t);
}

core::Result<std::optional<core::Time>> ParseTimeRFC3339(std::string_view s) {
  // Empty text means no time was given and is a success without a value, unlike in the compact
  // readers, where it is an error.
  if (s.empty()) return std::optional<core::Time>();
  auto t = core::Time::ParseRFC3339(s);
  if (!t.ok()) return t.error();
  return std::optional<core::Time>(*t);
}

// Reads what "P(\d+Y)?(\d+M)?(\d+D)?T?(\d+H)?(\d+M)?(\d+S)?" matches first in s: the
// parts are tried in that order from the first P, so an M right after P or the years
// is months and a later one minutes; anything else ends the match.
core::Result<core::Duration> ParseISO8601Duration(std::string_view s) {
  size_t i = s.find('P');
  if (i == std::string_view::npos) return core::Errorf("%q is not an ISO 8601 duration", s);
  i++;
  int64_t years = 0, months = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
  Part(s, i, 'Y', years);
  Part(s, i, 'M', months);
  Part(s, i, 'D', days);
  if (i < s.size() && s[i] == 'T') i++;
  Part(s, i, 'H', hours);
  Part(s, i, 'M', minutes);
  Part(s, i, 'S', seconds);
  // A year counts as 365 days and a month as 30, so "P1DT1H" is 90000 seconds. The 128-bit sum
  // can't overflow even with the largest parts, which leaves the range check below reliable:
  // "P292Y" fits in 64-bit nanoseconds, "P293Y" doesn't.
  __int128 total = static_cast<__int128>(years) * 31536000 + static_cast<__int128>(months) * 2592000 +
                   static_cast<__int128>(days) * 86400 + static_cast<__int128>(hours) * 3600 +
                   static_cast<__int128>(minutes) * 60 + seconds;
  total *= 1000000000;
  if (total > INT64_MAX) return core::Errorf("ISO 8601 duration %q is out of range", s);
  return core::Duration(static_cast<int64_t>(total));
}

}  // namespace local_tarvocloud::util
