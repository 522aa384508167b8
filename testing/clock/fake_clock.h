#pragma once
// A clock that tests move by hand. Sleepers wake when the time passes their deadline.
#include <condition_variable>
#include <mutex>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"

namespace tctest::clock {

class FakeClock : public core::Clock {
 public:
  explicit FakeClock(core::Time start = core::Time::Date(2026, 1, 1)) : now_(start) {}
  core::Time Now() const override {
    core::MutexLock l(m_);
    return now_;
  }
  bool Sleep(core::Duration d, std::stop_token stop) const override {
    core::MutexLock l(m_);
    core::Time until = now_.Add(d);
    sleepers_++;
    bool woke = cv_.wait(l, stop, [&]() TC_REQUIRES(m_) { return !now_.Before(until); });
    sleepers_--;
    return woke;
  }
  // How many threads are in Sleep now: a test advances once the code under test waits.
  int Sleepers() const {
    core::MutexLock l(m_);
    return sleepers_;
  }
  void Advance(core::Duration d) {
    {
      core::MutexLock l(m_);
      now_ = now_.Add(d);
    }
    cv_.notify_all();
  }
  void Set(core::Time t) {
    {
      core::MutexLock l(m_);
      now_ = t;
    }
    cv_.notify_all();
  }

 private:
  mutable core::Mutex m_;
  mutable std::condition_variable_any cv_;
  core::Time now_ TC_GUARDED_BY(m_);
  mutable int sleepers_ TC_GUARDED_BY(m_) = 0;
};

}  // namespace tctest::clock
