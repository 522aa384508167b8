/*
 * Converts durations and points in time to and from text and does the calendar arithmetic behind
 * them. A Time is a count of seconds since 1970 in UTC plus nanoseconds, with an offset and zone
 * name that affect only how it is shown. Fields adds the offset and splits the result into a civil
 * date and clock, which the formatting methods, AddDate and YearDay build on. Date goes the other
 * way, and ParseRFC3339 ends in it. Both directions rest on the day-count pair DaysFromCivil and
 * CivilFromDays.
 */
#include "platform/core/time.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/core/fmt.h"

namespace core {

namespace {
// Division rounding down, where C++ rounds toward zero: FloorDiv(-1, 1000) is -1, not 0. Times
// before 1970 need this to keep their remainders non-negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Writes v with a fraction, Go's fmtFrac: trailing zeros dropped.
void AppendFrac(std::string& out, uint64_t v, int prec, uint64_t& rest) {
  // Digits come out lowest first and are stored in that order, then written backwards. The callers
  // pass a prec of at most 9, well within the buffer.
  char buf[32];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    for (int i = n - 1; i >= 0; --i) out += buf[i];
  }
  // What is left above the prec digits goes back to the caller: 1500000 with prec 6 appends ".5"
  // and leaves 1, for "1.5ms".
  rest = v;
}
}  // namespace

std::string Duration::String() const {
  if (ns_ == 0) return "0s";
  bool neg = ns_ < 0;
  // Negating as unsigned is defined for the smallest int64_t too, whose magnitude no int64_t can
  // hold.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  std::string out;
  if (u < 1000000000ULL) {
    uint64_t rest;
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    AppendFrac(frac, u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac;
    AppendFrac(frac, u, 9, rest);
    uint64_t secs = rest % 60, mins = rest / 60 % 60, hours = rest / 3600;
    if (hours) out = std::to_string(hours) + "h";
    // Zero minutes are written once there are hours, so 3600 seconds give "1h0m0s".
    if (hours || mins) out += std::to_string(mins) + "m";
    out += std::to_string(secs) + frac + "s";
  }
  return neg ? "-" + out : out;
}

Result<Duration> Duration::Parse(std::string_view orig) {
  std::string_view s = orig;
  auto bad = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return bad();
    // The unit runs up to the next digit or point, so "1h30m" is read as 1 and "h", then 30 and
    // "m": 3600e9 + 1800e9 nanoseconds.
    size_t j = i;
    while (j < s.size() && !(s[j] == '.' || (s[j] >= '0' && s[j] <= '9'))) ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Errorf("time: missing unit in duration %s", Quote(orig));
    else
      return Errorf("time: unknown unit %s in duration %s", Quote(unit), Quote(orig));
    total += v * mult;
    // Checked after each term, so the total still fits an int64_t when it is rounded below.
    if (total > 9223372036854775807.0L) return bad();
    s.remove_prefix(j);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, always 146097 days. For 1970-01-01 the era is 4, yoe 369, doy 306 and doe
  // 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. On the era's last day, 146096, this gives 145999 /
  // 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Carries whole seconds out of nsec and leaves it in [0, 1000000000): Unix(0, -1) becomes second
  // -1 with 999999999 nanoseconds.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}
Time Time::UnixMilli(int64_t ms) { return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }
Time Time::UnixMicro(int64_t us) { return Unix(FloorDiv(us, 1000000), (us - FloorDiv(us, 1000000) * 1000000) * 1000); }
Time Time::UnixNano(int64_t ns) { return Unix(0, ns); }

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int nsec, int offset) {
  // normalise month into [1,12]
  int64_t m0 = month - 1;
  // Month 14 of 2024 becomes February 2025, and month 0 becomes December of the year before.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added as a plain count from the first of the month, so April 31 is May 1 and day 0
  // is the last day of the month before.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t s = days * 86400 + int64_t{hour} * 3600 + int64_t{min} * 60 + sec - offset;
  Time t = Unix(s, nsec);
  return offset == 0 ? t : t.In(offset);
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  t.zone_ = "UTC";
  return t;
}

Time Time::In(int offset, std::string zone) const {
  Time t = *this;
  t.offset_ = offset;
  t.zone_ = std::move(zone);
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t ns = d.Nanoseconds();
  t.sec_ += ns / 1000000000;
  // Both parts lie within one second of zero or above it, so n is between -1000000000 and
  // 2000000000 and a single carry is enough.
  int64_t n = t.nsec_ + ns % 1000000000;
  if (n >= 1000000000) {
    ++t.sec_;
    n -= 1000000000;
  } else if (n < 0) {
    --t.sec_;
    n += 1000000000;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(Time o) const { return Duration((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_)); }

Civil Time::Fields() const {
  int64_t local = sec_ + offset_;
  // Rounding down keeps rem in [0, 86400) before 1970: local second -1 is day -1 at 23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  unsigned m, d;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

// Out-of-range days and months are left to Date to roll over, so January 31 plus one month in 2023
// is March 3.
Time Time::AddDate(int years, int months, int days) const {
  Civil c = Fields();
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond, offset_)
      .In(offset_, zone_);
}

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  // Go truncates relative to the zero time, which for durations dividing a day equals Unix time.
  __int128 total = (static_cast<__int128>(sec_ - kZeroUnix)) * 1000000000 + nsec_;
  // The count in nanoseconds from the zero time is too large for 64 bits, hence the 128-bit total.
  total -= total % d.Nanoseconds();
  Time t = *this;
  t.sec_ = static_cast<int64_t>(total / 1000000000) + kZeroUnix;
  t.nsec_ = static_cast<int32_t>(total % 1000000000);
  return t;
}

core::Weekday Time::Weekday() const {
  int64_t days = FloorDiv(sec_ + offset_, 86400);
  // days % 7 can be as low as -6, and adding 11 makes it positive: day 0 gives 4, day -1 gives 3.
  return static_cast<enum Weekday>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
}

int Time::YearDay() const {
  Civil c = Fields();
  return static_cast<int>(DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) -
                          DaysFromCivil(c.year, 1, 1)) +
         1;
}

namespace {
std::string OffsetText(int off, bool colon, bool z) {
  if (off == 0 && z) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02d}{}{:02d}", sign, a / 3600, colon ? ":" : "", a / 60 % 60);
}
// The sign is written apart so that it does not use up one of the four digits: -5 gives "-0005".
std::string YearText(int64_t y) { return y >= 0 ? fmt::format("{:04d}", y) : fmt::format("-{:04d}", -y); }
}  // namespace

std::string Time::FormatRFC3339Nano() const {
  Civil c = Fields();
  std::string s = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", YearText(c.year), c.month, c.day, c.hour,
                              c.minute, c.second);
  uint64_t rest;
  AppendFrac(s, static_cast<uint64_t>(c.nanosecond), 9, rest);
  return s + OffsetText(offset_, true, true);
}

std::string Time::FormatRFC3339() const {
  Civil c = Fields();
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", YearText(c.year), c.month, c.day, c.hour, c.minute,
                     c.second) +
         OffsetText(offset_, true, true);
}

std::string Time::String() const {
  Civil c = Fields();
  std::string s = fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", YearText(c.year), c.month, c.day, c.hour,
                              c.minute, c.second);
  uint64_t rest;
  AppendFrac(s, static_cast<uint64_t>(c.nanosecond), 9, rest);
  s += " " + OffsetText(offset_, false, false) + " ";
  // A time without a zone name shows its offset twice, as in "+0200 +0200".
  s += zone_.empty() ? OffsetText(offset_, false, false) : zone_;
  return s;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Errorf("parsing time %s as \"2006-01-02T15:04:05Z07:00\": cannot parse %s as RFC 3339", Quote(s), Quote(s));
  };
  // Reads exactly n digits at pos, and fails without touching out if the text is too short or
  // holds anything else.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must come first, since the fixed positions after it are read without one.
  // Twenty is the 19 characters of date and time plus a "Z".
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return bad();
  // The month's length is the distance between its first day and the next month's, so leap years
  // need no case of their own.
  int64_t dim = DaysFromCivil(mo == 12 ? y + 1 : y, mo == 12 ? 1 : static_cast<unsigned>(mo + 1), 1) -
                DaysFromCivil(y, static_cast<unsigned>(mo), 1);
  if (d > dim) return bad();
  size_t i = 19;
  int nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped. Shorter fractions are scaled up below: ".5"
      // becomes 500000000.
      if (digits < 9) nsec = nsec * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) nsec *= 10;
  }
  int off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
    if (i != s.size()) return bad();
    return Date(y, mo, d, h, mi, se, nsec);
  }
  int oh, om;
  // The offset must end the text exactly; this is tested before its characters are read.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !num(i + 1, 2, oh) || s[i + 3] != ':' ||
      !num(i + 4, 2, om) || oh > 23 || om > 59)
    return bad();
  off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  return Date(y, mo, d, h, mi, se, nsec, off).In(off, "");
}

}  // namespace core
