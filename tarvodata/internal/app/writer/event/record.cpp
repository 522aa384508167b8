/*
 * Keeps two bounded memories: a ring with a matching set for acknowledged keys, and a map of
 * pending entries with an index by age. Writes to a pending entry go through entry() and then
 * evict(), while Ack() moves a key from pending to the ring. storedEvents_ has to stay the sum of
 * all flag vector sizes, so each growth or erase adjusts it.
 */
#include "tarvodata/internal/app/writer/event/record.h"

#include <algorithm>

namespace tarvodata::internal::app::writer::event {

DeliveryRecord::DeliveryRecord(size_t maxAcked, size_t maxPending, size_t maxStoredEvents)
    : maxAcked_(std::max<size_t>(maxAcked, 1)),
      maxPending_(std::max<size_t>(maxPending, 1)),
      maxStoredEvents_(maxStoredEvents) {
  ring_.reserve(maxAcked_);
}

bool DeliveryRecord::Acked(uint64_t key) const { return acked_.count(key) != 0; }

void DeliveryRecord::Ack(uint64_t key) {
  if (auto it = pending_.find(key); it != pending_.end()) {
    storedEvents_ -= it->second.stored.size();
    byAge_.erase(it->second.age);
    pending_.erase(it);
  }
  if (!acked_.insert(key).second) return;
  if (ring_.size() < maxAcked_) {
    ring_.push_back(key);
    return;
  }
  // Once the ring is full, next_ is its oldest slot: with a bound of 3 holding 1, 2, 3, key 4
  // drops 1 and next_ becomes 1.
  acked_.erase(ring_[next_]);
  ring_[next_] = key;
  next_ = (next_ + 1) % maxAcked_;
}

std::vector<bool> DeliveryRecord::Stored(uint64_t key) const {
  auto it = pending_.find(key);
  return it == pending_.end() ? std::vector<bool>{} : it->second.stored;
}

DeliveryRecord::Entry& DeliveryRecord::entry(uint64_t key) {
  auto [it, fresh] = pending_.try_emplace(key);
  if (fresh) {
    // Later writes do not renew the age, so eviction follows first entry, not last use.
    it->second.age = ages_++;
    byAge_.emplace(it->second.age, key);
  }
  return it->second;
}

void DeliveryRecord::MarkStored(uint64_t key, size_t event, size_t events) {
  if (event >= events) return;
  Entry& e = entry(key);
  // Only grows, so flags from earlier deliveries survive.
  if (e.stored.size() < events) {
    storedEvents_ += events - e.stored.size();
    e.stored.resize(events);
  }
  e.stored[event] = true;
  evict(key);
}

int DeliveryRecord::Refused(uint64_t key) {
  int n = ++entry(key).refused;
  evict(key);
  return n;
}

void DeliveryRecord::evict(uint64_t keep) {
  while (!byAge_.empty() && (pending_.size() > maxPending_ || storedEvents_ > maxStoredEvents_)) {
    auto oldest = byAge_.begin();
    // The entry just written stays, even alone over the bound: its message is in hand.
    if (oldest->second == keep) {
      if (byAge_.size() == 1) return;
      oldest = std::next(oldest);
    }
    auto it = pending_.find(oldest->second);
    storedEvents_ -= it->second.stored.size();
    pending_.erase(it);
    byAge_.erase(oldest);
  }
}

}  // namespace tarvodata::internal::app::writer::event
