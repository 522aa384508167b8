/*
 * Turns ISO 8601 duration text into nanoseconds with one regular expression shared by the lenient
 * and the strict reader. Parse matches the text, converts the number of each part present and adds
 * it, scaled by its unit, to a running total. The strict flag changes the anchoring, the handling
 * of numbers that overflow and whether a part is required.
 */
#include <re2/re2.h>

#include <limits>

#include "platform/config/config.h"
#include "platform/core/fmt.h"

namespace config {

namespace {
// Compiled on the first call and reused. Since the parts are optional, a bare "P" matches too.
const RE2& Pattern() {
  static const RE2 re(
      "P(?P<years>\\d+Y)?(?P<months>\\d+M)?(?P<days>\\d+D)?T?(?P<hours>\\d+H)?(?P<minutes>\\d+M)?"
      "(?P<seconds>\\d+S)?");
  return re;
}

// Indexed by capture group minus one, so the order must follow the groups in the pattern.
constexpr int64_t kUnitSeconds[6] = {365 * 86400, 30 * 86400, 86400, 3600, 60, 1};

// strict: the match must cover the text and hold at least one part, and no number may
// overflow; lenient: a number that does not fit counts 0.
core::Result<core::Duration> Parse(std::string_view s, bool strict) {
  const RE2& re = Pattern();
  re2::StringPiece m[7];
  re2::StringPiece text(s.data(), s.size());
  if (!re.Match(text, 0, text.size(), strict ? RE2::ANCHOR_BOTH : RE2::UNANCHORED, m, 7)) {
    return core::Errorf("invalid ISO 8601 duration %q", s);
  }
  bool any = false;
  // 128 bits hold even the largest 64-bit count of years in nanoseconds, about 2.9e35, so the
  // range check below sees the true sum.
  __int128 total = 0;
  for (int g = 1; g <= 6; ++g) {
    // A null pointer marks a part absent from the text.
    if (m[g].data() == nullptr) continue;
    any = true;
    std::string_view digits(m[g].data(), m[g].size() - 1);
    int64_t n = 0;
    bool fits = true;
    for (char c : digits) {
      // Tests before multiplying, so n itself cannot overflow.
      if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        fits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (!fits) {
      if (strict) return core::Errorf("invalid ISO 8601 duration %q: %s out of range", s, digits);
      n = 0;
    }
    total += static_cast<__int128>(n) * kUnitSeconds[g - 1] * 1000000000;
    if (total > std::numeric_limits<int64_t>::max()) {
      return core::Errorf("invalid ISO 8601 duration %q: longer than %s", s,
                          core::Duration(std::numeric_limits<int64_t>::max()).String());
    }
  }
  if (strict && !any) return core::Errorf("invalid ISO 8601 duration %q", s);
  return core::Duration(static_cast<int64_t>(total));
}
}  // namespace

core::Result<core::Duration> ParseISO8601Duration(std::string_view s) { return Parse(s, false); }
core::Result<core::Duration> ParseISO8601DurationStrict(std::string_view s) { return Parse(s, true); }

}  // namespace config
