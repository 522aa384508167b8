#pragma once
#include <stop_token>

#include "platform/core/time.h"

namespace core {

// Time comes from a Clock so tests can move it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Sleeps d or until stop is requested; false when stopped.
  virtual bool Sleep(Duration d, std::stop_token stop = {}) const = 0;
};

// The system's clock (UTC).
Clock& SystemClock();
// Now in UTC by the system's clock.
Time Now();
// Sleeps d or until stop is requested; false when stopped.
bool SleepFor(Duration d, std::stop_token stop = {});

}  // namespace core
