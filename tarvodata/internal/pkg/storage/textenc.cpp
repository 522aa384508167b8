/*
 * Appends floats and UTC timestamps to a caller's string through small stack buffers. AppendUTC
 * lays the fields out at fixed offsets with Digits and then appends only the part that was asked
 * for.
 */
#include "tarvodata/internal/pkg/storage/textenc.h"

#include <charconv>

namespace tarvodata::internal::pkg::storage {

void AppendFloat(std::string& out, double v, bool single) {
  char buf[64];
  auto r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v)) : std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {
// Right-aligned and zero-padded: v = 7, n = 2 gives "07". Digits beyond n are dropped, so callers
// pass a width that fits.
void Digits(char* p, int v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}
}  // namespace

void AppendUTC(std::string& out, const core::Time& t, bool date_only, bool fraction) {
  core::Civil c = core::Time::Unix(t.Unix(), t.Nanosecond()).Fields();
  // Digits has no room for a sign or a fifth digit, so such years go through to_string.
  if (c.year < 0 || c.year > 9999) {
    out += std::to_string(c.year);
  } else {
    char y[4];
    Digits(y, static_cast<int>(c.year), 4);
    out.append(y, 4);
  }
  char buf[30];
  buf[0] = '-';
  Digits(buf + 1, c.month, 2);
  buf[3] = '-';
  Digits(buf + 4, c.day, 2);
  size_t n = 6;
  if (!date_only) {
    buf[6] = ' ';
    Digits(buf + 7, c.hour, 2);
    buf[9] = ':';
    Digits(buf + 10, c.minute, 2);
    buf[12] = ':';
    Digits(buf + 13, c.second, 2);
    n = 15;
    // Nanoseconds 500000000 fill nine digits, then trimming takes n from 25 to 17, leaving ".5". A
    // nonzero digit is certain here, so the loop stops before the point.
    if (fraction && c.nanosecond) {
      buf[15] = '.';
      Digits(buf + 16, c.nanosecond, 9);
      n = 25;
      while (buf[n - 1] == '0') n--;
    }
  }
  out.append(buf, n);
}

}  // namespace tarvodata::internal::pkg::storage
