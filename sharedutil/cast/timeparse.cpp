// Go's time.Parse for the layout elements the programs use, with its error texts.
#include <array>

#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "sharedutil/cast/cast.h"

namespace sharedutil::cast {

namespace {

// Layout elements that NextChunk recognises; kNone means that none is left. The kZero forms demand
// two digits where their plain counterparts also take one. The kISO8601 zone forms accept a bare
// "Z" for UTC, which the kNum forms do not.
enum Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kNumTZ,
  kNumShortTZ,
  kNumColonTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step of a layout: literal text, the element after it, and the remainder still to be scanned.
// The views point into the caller's layout, so a Chunk must not outlive that text.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  std::string_view elem;  // the layout text of the element
  int frac_digits = 0;
  std::string_view suffix;
};

using core::strings::HasPrefix;
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's nextStdChunk for the supported elements.
Chunk NextChunk(std::string_view layout) {
  // The leftmost element wins, and what precedes it becomes the literal prefix, like the "T" in
  // "2006-01-02T15". A digit from 1 to 5 is taken as an element wherever the scan reaches it, so a
  // layout cannot hold one as plain text.
  for (size_t i = 0; i < layout.size(); ++i) {
    std::string_view rest = layout.substr(i);
    auto hit = [&](Std std, size_t len) {
      Chunk c;
      c.prefix = layout.substr(0, i);
      c.std = std;
      c.elem = rest.substr(0, len);
      c.suffix = rest.substr(len);
      return c;
    };
    switch (layout[i]) {
      case 'J':
        // Longer spellings are tested first, here and in the cases below. With "Jan" first,
        // "January" would match as the short month and leave "uary" as literal text.
        if (HasPrefix(rest, "January")) return hit(kLongMonth, 7);
        if (HasPrefix(rest, "Jan")) return hit(kMonth, 3);
        break;
      case 'M':
        if (HasPrefix(rest, "Monday")) return hit(kLongWeekDay, 6);
        if (HasPrefix(rest, "Mon")) return hit(kWeekDay, 3);
        if (HasPrefix(rest, "MST")) return hit(kTZ, 3);
        break;
      case '0':
        // The second digit picks the element: "03" gives index 2, the two-digit 12-hour clock.
        // Other pairs such as "00" fall through and the zero stays literal.
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          static constexpr Std kZero[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return hit(kZero[rest[1] - '1'], 2);
        }
        break;
      case '1':
        if (HasPrefix(rest, "15")) return hit(kHour, 2);
        return hit(kNumMonth, 1);
      case '2':
        if (HasPrefix(rest, "2006")) return hit(kLongYear, 4);
        return hit(kDay, 1);
      case '3':
        return hit(kHour12, 1);
      case '4':
        return hit(kMinute, 1);
      case '5':
        return hit(kSecond, 1);
      case 'P':
        if (HasPrefix(rest, "PM")) return hit(kPM, 2);
        break;
      case 'p':
        if (HasPrefix(rest, "pm")) return hit(kpm, 2);
        break;
      case '-':
        // A hyphen that starts no offset, as in "2006-01", falls through and becomes part of the
        // literal prefix.
        if (HasPrefix(rest, "-07:00")) return hit(kNumColonTZ, 6);
        if (HasPrefix(rest, "-0700")) return hit(kNumTZ, 5);
        if (HasPrefix(rest, "-07")) return hit(kNumShortTZ, 3);
        break;
      case 'Z':
        if (HasPrefix(rest, "Z07:00")) return hit(kISO8601ColonTZ, 6);
        if (HasPrefix(rest, "Z0700")) return hit(kISO8601TZ, 5);
        if (HasPrefix(rest, "Z07")) return hit(kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          // A run of zeros or nines followed by another digit is no fraction. In "04.05" the dot
          // stays literal and "05" is read as the seconds.
          if (!IsDigitAt(rest, j)) {
            Chunk c = hit(ch == '0' ? kFracSecond0 : kFracSecond9, j);
            // The separator is left out of the count, so ".000" has three digits.
            c.frac_digits = static_cast<int>(j - 1);
            return c;
          }
        }
        break;
    }
  }
  // No element remains: the whole layout is literal, std stays kNone and the suffix is empty.
  Chunk c;
  c.prefix = layout;
  return c;
}

// The index in this table plus one is the month number, so the order matters.
constexpr std::array<std::string_view, 12> kLongMonths = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Go's lookup: a case-insensitive prefix match against the table.
int Lookup(std::string_view value, const std::string_view* tab, size_t n, size_t len, size_t& used) {
  // A len of 0 compares whole names, otherwise only their first len letters. With 3, the value
  // "March" matches "Mar" and "ch" remains for the caller. Setting bit 0x20 folds ASCII case. On a
  // hit, used tells how much to remove; on a miss it is left unchanged.
  for (size_t i = 0; i < n; ++i) {
    std::string_view name = len ? tab[i].substr(0, len) : tab[i];
    if (value.size() >= name.size()) {
      bool eq = true;
      for (size_t k = 0; k < name.size(); ++k)
        if ((value[k] | 0x20) != (name[k] | 0x20)) eq = false;
      if (eq) {
        used = name.size();
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Input and output stay untouched on failure, so a caller can still quote the original text.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Takes digits only, no sign. The sum has no limit check, so the text must be short; the callers
// pass two or four characters, at most 9999.
bool Atoi(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Go's skip: spaces in the layout match runs of spaces in the value.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A space in the layout needs at least one in the value, unless the value has ended. Both
      // runs are then trimmed, so their lengths need not agree.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = core::strings::TrimLeft(prefix, " ");
      value = core::strings::TrimLeft(value, " ");
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Turns a fraction into nanoseconds; nbytes counts the separator at index 0, which is not examined
// here. For ".25" nbytes is 3, v becomes 25 and seven zeros follow, giving 250000000.
bool ParseNanos(std::string_view value, size_t nbytes, int& ns) {
  // Nine digits are the finest step, so later ones are dropped without rounding. The cap also
  // keeps v at or below 999999999, within an int.
  if (nbytes > 10) nbytes = 10;
  int v = 0;
  for (size_t i = 1; i < nbytes; ++i) {
    if (!IsDigitAt(value, i)) return false;
    v = v * 10 + (value[i] - '0');
  }
  for (size_t i = 0; i < 10 - nbytes; ++i) v *= 10;
  ns = v;
  return true;
}

// The month must be 1 to 12, as it indexes the table. 2024 and 2000 give February 29 days, 1900
// gives 28.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

// Walks layout and value in step: match the literal text, read one element, go on with the rest.
// Fields are only collected in the loop; the time is built at the end, since AM/PM may follow the
// hour and the day limit depends on month and year.
core::Result<core::Time> ParseTime(std::string_view layout, std::string_view value) {
  // Both parameters shrink as parsing proceeds, so the full texts are kept for the messages.
  const std::string_view alayout = layout, avalue = value;
  auto bad = [&](std::string_view elem, std::string_view rest) {
    return core::errors::New("parsing time " + core::Quote(avalue) + " as " + core::Quote(alayout) + ": cannot parse " +
                             core::Quote(rest) + " as " + core::Quote(elem));
  };
  auto range = [&](const char* what) {
    return core::errors::New("parsing time " + core::Quote(avalue) + ": " + what + " out of range");
  };
  int64_t year = 0;
  // For month and day, -1 means that the layout did not name them, which differs from a zero read
  // from the value.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  (void)yday;
  bool pm_set = false, am_set = false, utc = false, has_offset = false;
  int offset = 0;
  std::string zone_name;
  const char* range_err = nullptr;

  for (;;) {
    Chunk c = NextChunk(layout);
    // Skip has already removed the matching part when it fails, so the message quotes the value
    // from the first mismatch.
    if (!Skip(value, c.prefix)) return bad(c.prefix, value);
    if (c.std == kNone) {
      if (!value.empty())
        return core::errors::New("parsing time " + core::Quote(avalue) + ": extra text: " + core::Quote(value));
      break;
    }
    layout = c.suffix;
    // The value as it stood before this element, for the error text. Some cases consume input
    // before they find a fault, like a zone whose digits turn out bad.
    std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        int y;
        if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // Two-digit years split at 69: 69 becomes 1969 and 68 becomes 2068.
        year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case kLongYear: {
        int y;
        // Exactly four digits are taken, so a shorter year fails and a longer one leaves digits
        // that the next literal has to match.
        if (value.size() < 4 || !IsDigitAt(value, 0) || !Atoi(value.substr(0, 4), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        year = y;
        break;
      }
      case kMonth:
      case kLongMonth: {
        size_t used = 0;
        int m = Lookup(value, kLongMonths.data(), 12, c.std == kMonth ? 3 : 0, used);
        if (m < 0) {
          ok = false;
          break;
        }
        month = m + 1;
        value.remove_prefix(used);
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay:
      case kLongWeekDay: {
        size_t used = 0;
        // The weekday is checked as a name and dropped; it does not influence the date.
        if (Lookup(value, kLongDays.data(), 7, c.std == kWeekDay ? 3 : 0, used) < 0)
          ok = false;
        else
          value.remove_prefix(used);
        break;
      }
      case kDay:
      case kZeroDay:
        // Only the upper limit is tested here. Day 0 and days past the end of a shorter month are
        // caught after the loop.
        ok = GetNum(value, c.std == kZeroDay, day);
        if (ok && day > 31) range_err = "day";
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour);
        if (ok && hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, min);
        if (ok && min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the value that the layout does not name is still read.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          // The layout has already moved past the seconds, so this peeks at what comes next. If a
          // fraction follows directly, its own case must read it and enforce its digit count;
          // reading it here would leave that case nothing.
          Chunk next = NextChunk(layout);
          if (next.prefix.empty() && (next.std == kFracSecond0 || next.std == kFracSecond9)) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ParseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        if (c.std == kPM ? p == "PM" : p == "pm")
          pm_set = true;
        else if (c.std == kPM ? p == "AM" : p == "am")
          am_set = true;
        else
          ok = false;
        if (ok) value.remove_prefix(2);
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ: {
        bool iso = c.std == kISO8601TZ || c.std == kISO8601ShortTZ || c.std == kISO8601ColonTZ;
        // Only these layouts take "Z" in place of an offset. The kNum forms go on to demand a sign
        // and digits.
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        std::string_view sign, hh, mm = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2);
          value.remove_prefix(3);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0;
        // GetNum shortens the view it is given, so it works on copies.
        std::string_view hv = hh, mv = mm;
        if (!GetNum(hv, true, h) || !GetNum(mv, true, m) || (sign != "+" && sign != "-")) {
          ok = false;
          break;
        }
        // Seconds east of UTC: "-0130" gives (1 * 60 + 30) * 60 = 5400, negated to -5400.
        offset = (h * 60 + m) * 60 * (sign == "-" ? -1 : 1);
        has_offset = true;
        break;
      }
      case kTZ: {
        if (HasPrefix(value, "UTC")) {
          value.remove_prefix(3);
          utc = true;
          break;
        }
        size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
        // An abbreviation must have three to five capitals, and a longer run is refused as a whole
        // instead of being cut.
        if (n < 3 || n > 5) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // One more than the digits, for the separator: ".000" takes four characters.
        size_t ndigit = 1 + static_cast<size_t>(c.frac_digits);
        if (value.size() < ndigit || !ParseNanos(value, ndigit, nsec)) {
          ok = false;
          break;
        }
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // A fraction written with nines is optional. If it is absent nothing is consumed, and if
        // present its digits are read however many nines the layout has.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;
        size_t i = 0;
        while (IsDigitAt(value, i + 1)) ++i;
        ParseNanos(value, 1 + i, nsec);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    // Either error ends parsing at the first bad element, so later ones are not looked at. A
    // number read correctly but too large names its field; a text that does not fit quotes the
    // element and the remaining value.
    if (range_err) return range(range_err);
    if (!ok) return bad(c.elem, hold);
  }
  // 12 PM stays 12 and 12 AM becomes 0. Doing this after the loop lets the marker stand before or
  // after the hour.
  if (pm_set && hour < 12)
    hour += 12;
  else if (am_set && hour == 12)
    hour = 0;
  // A layout without a date gives January 1 of year 0. The defaults must be set before the day
  // check, which indexes by month.
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > DaysIn(month, year)) return range("day");
  if (utc) return core::Time::Date(year, month, day, hour, min, sec, nsec);
  // The fields are the wall clock at that offset, so it is needed to fix the instant and again to
  // show the result in the same zone.
  if (has_offset) return core::Time::Date(year, month, day, hour, min, sec, nsec, offset).In(offset, "");
  // An abbreviation carries no offset here: the clock reading is taken as UTC and the name is
  // attached with offset 0.
  if (!zone_name.empty()) return core::Time::Date(year, month, day, hour, min, sec, nsec).In(0, zone_name);
  return core::Time::Date(year, month, day, hour, min, sec, nsec);
}

}  // namespace sharedutil::cast
