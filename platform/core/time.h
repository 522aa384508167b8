#pragma once
// Go's time.Duration and time.Time: nanosecond instants that keep a fixed zone offset
// for display, with the zero value at 0001-01-01T00:00:00Z.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace core {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  double Minutes() const { return static_cast<double>(ns_) / 60e9; }
  double Hours() const { return static_cast<double>(ns_) / 3600e9; }
  // Go's Duration.String: "1h2m3.5s", "1.5ms", "0s".
  std::string String() const;
  // Go's time.ParseDuration ("300ms", "-1.5h", "2h45m").
  static Result<Duration> Parse(std::string_view s);

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }

 private:
  int64_t ns_ = 0;
};

constexpr Duration Nanosecond{1};
constexpr Duration Microsecond{1000};
constexpr Duration Millisecond{1000000};
constexpr Duration Second{1000000000};
constexpr Duration Minute{60 * Second.Nanoseconds()};
constexpr Duration Hour{60 * Minute.Nanoseconds()};
constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

enum class Weekday { Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, nanosecond;
};

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  constexpr Time() = default;
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  static Time UnixMicro(int64_t us);
  static Time UnixNano(int64_t ns);
  // Civil time in the given offset (seconds east of UTC); fields out of range normalise.
  static Time Date(int64_t year, int month, int day, int hour = 0, int min = 0, int sec = 0, int nsec = 0,
                   int offset = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixMicro() const { return sec_ * 1000000 + nsec_ / 1000; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int Nanosecond() const { return nsec_; }
  // Seconds east of UTC of the zone this time is shown in.
  int Offset() const { return offset_; }
  // The zone name ("UTC", "Local", an IANA name, "" for a bare offset).
  const std::string& ZoneName() const { return zone_; }

  Time UTC() const;
  Time In(int offset, std::string zone = "") const;
  Time Add(Duration d) const;
  Duration Sub(Time o) const;
  Time AddDate(int years, int months, int days) const;
  Time Truncate(Duration d) const;
  bool Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(Time o) const { return o.Before(*this); }
  bool Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  Civil Fields() const;  // in this time's offset
  int64_t Year() const { return Fields().year; }
  int Month() const { return Fields().month; }
  int Day() const { return Fields().day; }
  int Hour() const { return Fields().hour; }
  int Minute() const { return Fields().minute; }
  int Second() const { return Fields().second; }
  core::Weekday Weekday() const;
  int YearDay() const;

  // RFC 3339 with nanoseconds, trailing zeros trimmed (Go's time.RFC3339Nano), as JSON writes.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without fraction (Go's time.RFC3339).
  std::string FormatRFC3339() const;
  static Result<Time> ParseRFC3339(std::string_view s);
  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  // Identity of instant and zone, as Go's == on Time values.
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_ && offset_ == o.offset_; }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::string zone_ = "UTC";
};

// Days since 1970-01-01 of a proleptic Gregorian date and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace core
