#include "platform/net/conncap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ConnCap, PlacesAreHeldUntilTheirSlotsGo) {
  net::ConnCap cap(2);
  net::ConnSlot a = cap.TryTake(), b = cap.TryTake();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(cap.TryTake());
  EXPECT_EQ(cap.InUse(), 2u);
  {
    net::ConnSlot moved = std::move(a);  // moving keeps the place
    EXPECT_FALSE(cap.TryTake());
  }
  EXPECT_EQ(cap.InUse(), 1u);
  net::ConnSlot c = cap.TryTake();
  EXPECT_TRUE(c);
  b.Release();
  b.Release();  // twice gives back once
  EXPECT_EQ(cap.InUse(), 1u);

  net::ConnCap none(0);
  std::vector<net::ConnSlot> many;
  for (int i = 0; i < 100; i++) many.push_back(none.TryTake());
  EXPECT_TRUE(many.back());
}

// A client holds at most its share of the places; another client still gets one, and a place
// given back is the client's again.
TEST(ConnCap, AClientHoldsAtMostItsShare) {
  net::ConnCap cap(10);
  std::vector<net::ConnSlot> a;
  for (int i = 0; i < 3; i++) {
    a.push_back(cap.TryTake());
    ASSERT_TRUE(cap.Claim(a.back(), "10.0.0.1", 3));
  }
  net::ConnSlot more = cap.TryTake();
  EXPECT_FALSE(cap.Claim(more, "10.0.0.1", 3)) << "past the share";
  more.Release();
  net::ConnSlot other = cap.TryTake();
  EXPECT_TRUE(cap.Claim(other, "10.0.0.2", 3));
  EXPECT_EQ(cap.HeldBy("10.0.0.1"), 3u);
  EXPECT_EQ(cap.InUse(), 4u);
  {
    net::ConnSlot moved = std::move(a.back());  // the share goes with the place
    a.pop_back();
    EXPECT_EQ(cap.HeldBy("10.0.0.1"), 3u);
  }
  EXPECT_EQ(cap.HeldBy("10.0.0.1"), 2u);
  net::ConnSlot again = cap.TryTake();
  EXPECT_TRUE(cap.Claim(again, "10.0.0.1", 3));
  a.clear();
  again.Release();
  EXPECT_EQ(cap.HeldBy("10.0.0.1"), 0u);
}

TEST(ConnCap, TakeWaitsForAPlaceOrGivesUp) {
  net::ConnCap cap(1);
  net::ConnSlot held = cap.TryTake();
  std::atomic<bool> stop{false};
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.Release();
  });
  net::ConnSlot next = cap.Take([&] { return stop.load(); });
  giver.join();
  EXPECT_TRUE(next);
  stop = true;
  EXPECT_FALSE(cap.Take([&] { return stop.load(); }));
}

// Within 10% of the cap the idle connections are closed, the oldest first and only as many
// as bring it back under that line; busy ones and those without a shedder stay.
TEST(ConnCap, NearTheCapIdleConnectionsGoFirst) {
  net::ConnCap cap(20);  // closes from 18 places on
  std::vector<int> closed;
  std::vector<bool> idle(20, false);
  std::vector<net::ConnSlot> slots;
  for (int i = 0; i < 17; i++) {
    slots.push_back(cap.TryTake());
    idle[i] = i % 2 == 1 || i == 16;
    if (i == 3) continue;  // no way to close it
    slots.back().SetShedder([&, i] {
      if (!idle[i]) return false;
      closed.push_back(i);
      return true;
    });
  }
  EXPECT_TRUE(closed.empty()) << "closed below the line";
  slots.push_back(cap.TryTake());  // the 18th
  EXPECT_EQ(closed, (std::vector<int>{1}));
}

}  // namespace
