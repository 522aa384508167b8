/*
 * Writes and reads date-times and holds the default table of named text formats. Parse moves a
 * Cursor over the text from left to right, checks the fields with InRange and builds the time from
 * them; UnmarshalJSON strips the quotes and hands the rest to Parse, while MarshalJSON quotes what
 * String gives. DefaultFormats registers the three checks, and Registry::Validates finds them by
 * name.
 */
#include "platform/openapi/datetime.h"

#include <cstdio>

#include "platform/openapi/formats.h"

namespace openapi {

std::string DateTime::String() const {
  core::Civil c = t_.Fields();
  std::string out;
  // The sign is written apart from the digits so that the year keeps four of them: -5 gives
  // "-0005".
  if (c.year < 0) {
    out = core::Sprintf("-%04d", -c.year);
  } else {
    out = core::Sprintf("%04d", c.year);
  }
  // Nanoseconds are cut to milliseconds, not rounded: 89999999 gives ".089".
  out += core::Sprintf("-%02d-%02dT%02d:%02d:%02d.%03d", c.month, c.day, c.hour, c.minute, c.second,
                       t_.Nanosecond() / 1000000);
  int off = t_.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The division needs a positive offset: -12600 becomes 12600 and gives "-03:30". Seconds of an
    // offset are dropped.
    if (off < 0) off = -off;
    out += core::Sprintf("%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

namespace {

// A failed Digits or Lit leaves the position where it was, so a caller may try another form at the
// same place.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool End() const { return i == s.size(); }
};

// Lower bounds of the year and the clock fields go unchecked because Digits cannot produce a
// negative number. February has 29 days in 2000 but 28 in 1900.
bool InRange(int year, int month, int day, int hour, int min, int sec) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return false;
  int dim = kDays[month - 1];
  if (month == 2 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) dim = 28;
  return day <= dim;
}

}  // namespace

core::Result<DateTime> DateTime::Parse(std::string_view s) {
  if (s.empty()) return DateTime(core::Time::Unix(0));
  auto bad = [&] { return core::Errorf("parsing time %q: not a date-time", s); };
  Cursor c{s};
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, nsec = 0, offset = 0;
  if (!c.Digits(4, year) || !c.Lit('-') || !c.Digits(2, month) || !c.Lit('-') || !c.Digits(2, day) || !c.Lit('T') ||
      !c.Digits(2, hour) || !c.Lit(':') || !c.Digits(2, min))
    return bad();
  if (c.Lit(':')) {
    if (!c.Digits(2, sec)) return bad();
    if (c.Lit('.')) {
      size_t start = c.i;
      // Weight of the next fraction digit: ".089" adds 0, 80000000 and 9000000. After nine digits
      // the weight is 0, so further digits are read but add nothing and nsec stays below one
      // second.
      int64_t scale = 100000000;
      while (c.i < s.size() && s[c.i] >= '0' && s[c.i] <= '9') {
        nsec += static_cast<int>((s[c.i] - '0') * scale);
        scale /= 10;
        ++c.i;
      }
      if (c.i == start) return bad();
    }
    if (c.Lit('Z')) {
    } else if (c.i < s.size() && (s[c.i] == '+' || s[c.i] == '-')) {
      int sign = s[c.i] == '-' ? -1 : 1;
      ++c.i;
      int oh, om;
      if (!c.Digits(2, oh) || !c.Lit(':') || !c.Digits(2, om) || oh > 23 || om > 59) return bad();
      offset = sign * (oh * 3600 + om * 60);
    }
  } else {
    // The result is ignored because "Z" is optional here. An offset after h:m stays unread and
    // fails the End check below.
    c.Lit('Z');
  }
  if (!c.End() || !InRange(year, month, day, hour, min, sec)) return bad();
  return DateTime(core::Time::Date(year, month, day, hour, min, sec, nsec, offset));
}

std::string DateTime::MarshalJSON() const { return core::Quote(String()); }

core::Error DateTime::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return nullptr;
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return core::Errorf("date-time must be a JSON text");
  std::string_view text = raw.substr(1, raw.size() - 2);
  // Escapes are refused rather than decoded.
  if (text.find('\\') != std::string_view::npos) return core::Errorf("parsing time %q: not a date-time", text);
  auto r = Parse(text);
  if (!r.ok()) return r.error();
  *this = *r;
  return nullptr;
}

// Parse takes the empty text as the epoch, so it has to be excluded here.
bool IsDateTime(std::string_view text) { return !text.empty() && DateTime::Parse(text).ok(); }

// A name without a registered check accepts every text.
bool Registry::Validates(std::string_view name, std::string_view text) const {
  auto it = checks_.find(name);
  return it == checks_.end() || it->second(text);
}

static bool IsDate(std::string_view s) {
  Cursor c{s};
  int y, m, d;
  return c.Digits(4, y) && c.Lit('-') && c.Digits(2, m) && c.Lit('-') && c.Digits(2, d) && c.End() &&
         InRange(y, m, d, 0, 0, 0);
}

static bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Built once, on the first call, and never freed, so the reference stays valid until the program
// ends.
const Registry& DefaultFormats() {
  static const Registry* r = [] {
    auto* reg = new Registry;
    reg->Add("date-time", IsDateTime);
    reg->Add("date", IsDate);
    reg->Add("uuid", IsUUID);
    return reg;
  }();
  return *r;
}

}  // namespace openapi
