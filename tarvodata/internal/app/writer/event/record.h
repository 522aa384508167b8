#pragma once
// What the writer remembers of messages that may come again: the queue delivers a message
// again when its acknowledgement did not arrive in time or its batch was left, and its rows
// the store already took must not be stored twice.
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarvodata::internal::app::writer::event {

// Entries by message key (its queue sequence). Acknowledged messages are kept as keys alone,
// the last `maxAcked` of them; a message still unacknowledged keeps, by event, the rows the
// store took and the number of its deliveries refused whole. Past `maxPending` entries or
// `maxStoredEvents` flags in all, the oldest pending entries go first: a message may then be
// stored again, never lost.
class DeliveryRecord {
 public:
  DeliveryRecord(size_t maxAcked, size_t maxPending, size_t maxStoredEvents);

  bool Acked(uint64_t key) const;
  // The message is done with; whatever was pending of it goes.
  void Ack(uint64_t key);
  // Per event of the message, whether the store holds its row; empty when none is known.
  std::vector<bool> Stored(uint64_t key) const;
  // The store took the row of event `event` of a message of `events` events.
  void MarkStored(uint64_t key, size_t event, size_t events);
  // Counts one more delivery refused whole; the count so far.
  int Refused(uint64_t key);

  size_t Pending() const { return pending_.size(); }

 private:
  struct Entry {
    uint64_t age = 0;
    std::vector<bool> stored;
    int refused = 0;
  };
  Entry& entry(uint64_t key);
  void evict(uint64_t keep);

  size_t maxAcked_, maxPending_, maxStoredEvents_;
  // A ring of the last keys acknowledged, and the same as a set.
  std::vector<uint64_t> ring_;
  size_t next_ = 0;
  std::unordered_set<uint64_t> acked_;
  std::unordered_map<uint64_t, Entry> pending_;
  std::map<uint64_t, uint64_t> byAge_;  // age to key, oldest first
  uint64_t ages_ = 0;
  size_t storedEvents_ = 0;
};

}  // namespace tarvodata::internal::app::writer::event
