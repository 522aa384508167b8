#pragma once
#include "platform/core/time.h"

namespace core {

// Exponential backoff with a cap; Next() gives the wait before the next try.
class Backoff {
 public:
  Backoff(Duration initial, Duration max, double factor = 2.0) : initial_(initial), max_(max), factor_(factor) {}
  Duration Next() {
    Duration d = cur_.Nanoseconds() == 0 ? initial_ : cur_;
    auto next = static_cast<int64_t>(static_cast<double>(d.Nanoseconds()) * factor_);
    cur_ = Duration(next > max_.Nanoseconds() ? max_.Nanoseconds() : next);
    return d > max_ ? max_ : d;
  }
  void Reset() { cur_ = Duration(0); }

 private:
  Duration initial_, max_, cur_{0};
  double factor_;
};

}  // namespace core
