#include "platform/net/rate.h"

#include <gtest/gtest.h>

namespace net {
namespace {

constexpr int64_t kFloor = 10 << 10;  // 1 KiB/s over 10 s
const core::Duration kWindow = 10 * core::Second;

// A transfer keeps going while it averages the floor over its last window of waiting; the
// first window is its own, and a trickle that a per-read limit would take for progress is not
// enough.
TEST(RateFloor, HoldsATransferToItsAverageOverTheLastWindow) {
  struct Case {
    const char* name;
    int64_t bytes_per_second;
    int seconds;
    bool holds;
  } cases[] = {
      {"at the floor", 1100, 60, true},
      {"well above it", 64 << 10, 60, true},
      {"a byte a second", 1, 60, false},
      {"nothing at all", 0, 60, false},
      {"slow, but only within its first window", 1, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateFloor f(kFloor, kWindow);
    bool held = true;
    for (int s = 0; s < c.seconds && held; s++) {
      f.Moved(c.bytes_per_second);
      held = f.Left() >= core::Second;
      f.Waited(core::Second);
    }
    held = held && f.Left().Nanoseconds() > 0;
    EXPECT_EQ(held, c.holds);
  }
}

// Left says how long a wait may last with nothing more moving: the end of the first window
// for a transfer that moved nothing, the time until the bytes that hold it up leave the window
// for one that did, and zero once it fell below.
TEST(RateFloor, LeftIsWhenTheWindowWouldRunDry) {
  RateFloor f(kFloor, kWindow);
  EXPECT_EQ(f.Left(), kWindow);
  f.Moved(kFloor);
  f.Waited(3 * core::Second);
  // The bytes at 0 s carry the window until 11 s (the window counts a slot more than it).
  EXPECT_EQ(f.Left(), 8 * core::Second);
  f.Waited(8 * core::Second);
  EXPECT_EQ(f.Left(), core::Duration());
  // Without a floor nothing ends.
  RateFloor off;
  off.Waited(core::Hour);
  EXPECT_GT(off.Left(), core::Hour);
}

}  // namespace
}  // namespace net
