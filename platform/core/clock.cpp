/*
 * Reads UTC time from the system clock and sleeps until the time is up or a stop is requested; the
 * clock object and the free functions share the same code.
 */
#include "platform/core/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/mutex.h"

namespace core {

namespace {
class RealClock : public Clock {
 public:
  Time Now() const override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return Time::UnixNano(ns.count());
  }
  bool Sleep(Duration d, std::stop_token stop) const override { return SleepFor(d, std::move(stop)); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

Time Now() { return SystemClock().Now(); }

bool SleepFor(Duration d, std::stop_token stop) {
  // No stop can reach such a token, so a plain sleep is enough.
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds()));
    return true;
  }
  core::Mutex m;
  std::condition_variable_any cv;
  core::MutexLock lock(m);
  // wait_for answers the predicate, not whether stop was requested.
  cv.wait_for(lock, stop, std::chrono::nanoseconds(d.Nanoseconds()), [] { return false; });
  // Asked after the wait, so a stop requested before the call also gives false.
  return !stop.stop_requested();
}

}  // namespace core
