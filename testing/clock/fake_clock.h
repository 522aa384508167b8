#pragma once
// A clock that tests move by hand. Sleepers wake when the time passes their deadline.
#include <condition_variable>
#include <mutex>

#include "platform/core/clock.h"

namespace testing_clock {

class FakeClock : public core::Clock {
 public:
  explicit FakeClock(core::Time start = core::Time::Date(2026, 1, 1)) : now_(start) {}
  core::Time Now() const override {
    std::lock_guard l(m_);
    return now_;
  }
  bool Sleep(core::Duration d, std::stop_token stop) const override {
    std::unique_lock l(m_);
    core::Time until = now_.Add(d);
    return cv_.wait(l, stop, [&] { return !now_.Before(until); });
  }
  void Advance(core::Duration d) {
    {
      std::lock_guard l(m_);
      now_ = now_.Add(d);
    }
    cv_.notify_all();
  }
  void Set(core::Time t) {
    {
      std::lock_guard l(m_);
      now_ = t;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable_any cv_;
  core::Time now_;
};

}  // namespace testing_clock
