#pragma once
// The least rate a transfer must keep: at least min_bytes over any window of the time it
// waits on its peer, from the end of its first window on. Only waiting counts, so a reader or
// writer that pauses on its own (a handler at work) is not held to it; a peer that trickles a
// byte now and then, renewing any per-read limit, is.
//
//   net::RateFloor floor(10 << 10, 10 * core::Second);   // 1 KiB/s over any 10 s
//   set the wait's limit to floor.Left(); after it: floor.Waited(took); floor.Moved(n);
//   floor.Left() == zero: the peer is too slow.
#include <array>
#include <cstdint>

#include "platform/core/core.h"

namespace net {

class RateFloor {
 public:
  // min_bytes zero or window zero: no floor (Left is never zero).
  RateFloor(int64_t min_bytes, core::Duration window) { Set(min_bytes, window); }
  RateFloor() = default;
  void Set(int64_t min_bytes, core::Duration window);
  // Starts the count again, as for a new transfer.
  void Reset();
  bool on() const { return min_ > 0 && slot_ns_ > 0; }
  // n bytes moved now (on the waiting clock).
  void Moved(int64_t n);
  // The transfer waited d for its peer.
  void Waited(core::Duration d);
  // How much longer it may wait with nothing moving before it falls below the floor; zero
  // once it has. Without a floor, a long time.
  core::Duration Left() const;

 private:
  static constexpr int kSlots = 10;
  static constexpr int kRing = kSlots + 1;
  int64_t min_ = 0;
  int64_t slot_ns_ = 0;
  int64_t now_ = 0;  // waiting clock, ns
  // Bytes per slot of the clock, the slot's number beside them.
  std::array<int64_t, kRing> bytes_{};
  std::array<int64_t, kRing> epoch_{};
};

}  // namespace net
