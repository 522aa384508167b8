#include "platform/net/rate.h"

#include <algorithm>

namespace net {

void RateFloor::Set(int64_t min_bytes, core::Duration window) {
  min_ = min_bytes;
  slot_ns_ = window.Nanoseconds() > 0 ? std::max<int64_t>(1, window.Nanoseconds() / kSlots) : 0;
  Reset();
}

void RateFloor::Reset() {
  now_ = 0;
  bytes_.fill(0);
  epoch_.fill(-1);
}

void RateFloor::Moved(int64_t n) {
  if (!on() || n <= 0) return;
  int64_t e = now_ / slot_ns_;
  auto i = static_cast<size_t>(e % kRing);
  if (epoch_[i] != e) {
    epoch_[i] = e;
    bytes_[i] = 0;
  }
  bytes_[i] += n;
}

void RateFloor::Waited(core::Duration d) {
  if (d.Nanoseconds() > 0) now_ += d.Nanoseconds();
}

core::Duration RateFloor::Left() const {
  if (!on()) return 24 * core::Hour;
  const int64_t window = slot_ns_ * kSlots;
  const int64_t e = now_ / slot_ns_;
  // The window at clock t holds the slots e(t)-kSlots .. e(t), all of the last window and at
  // most a slot more. Walk forward slot by slot:
  // the first one at which what is left falls below the floor (at or past the first window)
  // is where the wait must end.
  int64_t sum = 0;
  for (int64_t k = e - kSlots; k <= e; k++) {
    if (k < 0) continue;
    auto i = static_cast<size_t>(k % kRing);
    if (epoch_[i] == k) sum += bytes_[i];
  }
  for (int64_t f = e; f <= e + kRing; f++) {
    // At the start of slot f the window has lost the slots before f-kSlots.
    if (f > e) {
      int64_t gone = f - kSlots - 1;
      if (gone >= 0) {
        auto i = static_cast<size_t>(gone % kRing);
        if (epoch_[i] == gone) sum -= bytes_[i];
      }
    }
    int64_t at = f == e ? now_ : f * slot_ns_;
    if (at >= window && sum < min_) return core::Duration(std::max<int64_t>(0, at - now_));
  }
  return core::Duration();  // every slot has gone by then: nothing moved in a whole window
}

}  // namespace net
