#pragma once
// The "date-time" format: an instant with its offset, written with exactly three fraction
// digits ("2021-03-04T08:06:07.089+03:00", "Z" for UTC).
#include <string>
#include <string_view>

#include "platform/core/fmt.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace openapi {

class DateTime {
 public:
  DateTime() = default;
  DateTime(core::Time t) : t_(t) {}  // NOLINT: a date-time is a time

  const core::Time& Time() const { return t_; }
  bool IsZero() const { return t_.IsZero(); }
  std::string String() const;

  // The shapes the JSON form accepts: date "T" h:m:s with any fraction and "Z", an offset or
  // nothing; date "T" h:m with "Z" or nothing. The empty text is the Unix epoch.
  static core::Result<DateTime> Parse(std::string_view s);

  // JSON hooks: a quoted text; null leaves the value as it is.
  std::string MarshalJSON() const;
  core::Error UnmarshalJSON(std::string_view raw);

  bool operator==(const DateTime& o) const { return t_.Equal(o.t_) && t_.Offset() == o.t_.Offset(); }

 private:
  core::Time t_;
};

// Whether text is a valid date-time (what the format table checks).
bool IsDateTime(std::string_view text);

}  // namespace openapi
