#pragma once
// A token bucket shared by threads: refills at a rate up to a burst, starts full, and a
// take either succeeds at once or fails (nothing waits).
#include <algorithm>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"

namespace core {

class TokenBucket {
 public:
  // rate: tokens a second; burst: the most it holds.
  TokenBucket(double rate, double burst, const Clock& clock = SystemClock())
      : rate_(rate), burst_(burst), clock_(clock), tokens_(burst), last_(clock.Now()) {}

  bool TryTake() {
    Time now = clock_.Now();
    MutexLock l(mu_);
    double elapsed = std::max(0.0, now.Sub(last_).Seconds());
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    // A clock set back leaves the mark where it was, so no token is counted twice.
    if (last_.Before(now)) last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  const double rate_, burst_;
  const Clock& clock_;
  Mutex mu_;
  double tokens_ TC_GUARDED_BY(mu_);
  Time last_ TC_GUARDED_BY(mu_);
};

}  // namespace core
