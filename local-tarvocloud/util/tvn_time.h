#pragma once
// The compact timestamp exchanged with on-site servers ("20210304T050607.12", UTC,
// no zone mark), the replaceable clock and the time and duration parsers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/core.h"

namespace local_tarvocloud::util {

class TVNTime {
 public:
  core::Time T;

  // The UTC reading in the compact form, the fraction only when not zero.
  std::string String() const;
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  // Drops the first two double quotes wherever they are, then reads the rest.
  core::Error UnmarshalJSON(std::string_view data);
  core::Time Time() const { return T; }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual core::Time Now() const = 0;
};

// No shift: the system's time; a shift: the system's time plus it.
std::shared_ptr<Clock> NewClock(std::optional<core::Duration> shift = std::nullopt);
// The process-wide clock, made once without a shift.
const Clock& ProcessClock();

// The compact form, read as UTC; the fraction is optional (1 to 9 digits).
core::Result<core::Time> Unix2time(std::string_view s);
// The compact form with exactly six fraction digits.
core::Result<core::Time> TVNUnix2time(std::string_view s);
// Unix2time, shown in the server's local zone.
core::Result<core::Time> Unix2LocalTime(std::string_view s);
// The time in the server's local zone (its offset at that instant).
core::Time InLocal(core::Time t);
// Empty text: no time and no error.
core::Result<std::optional<core::Time>> ParseTimeRFC3339(std::string_view s);
// "P1Y2M3DT4H5M6S" with fixed years of 365 days and months of 30; see the .cpp.
core::Result<core::Duration> ParseISO8601Duration(std::string_view s);

}  // namespace local_tarvocloud::util
