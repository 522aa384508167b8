#pragma once
// Blocks of one size kept by a thread for its next use: buffers made and let go for every
// request are large enough that the allocator would sort its free lists each time. A block
// freed on another thread joins that thread's cache; past the cap it goes back to the
// allocator. With a depot (kDepot blocks, for what one thread makes and another lets go: a
// stream a loop makes and a handler's thread lets go), a full cache hands half of itself to it
// and an empty one takes as many back, under a lock taken once per that many blocks. Blocks
// come from and go to ::operator new and ::operator delete.
#include <array>
#include <cstddef>
#include <mutex>
#include <new>

#include "platform/core/thread_owned.h"

namespace core {

template <class Tag, size_t kCap, size_t kDepot = 0>
class BlockCache {
 public:
  // A kept block of n bytes, else nullptr.
  static void* Take(size_t n) {
    if (dead_) return nullptr;
    auto& c = cache_.Get();
    if (c.count_ == 0 && (kDepot == 0 || !Refill(c, n))) return nullptr;
    if (c.size_ != n) return nullptr;
    return c.free_[--c.count_];
  }
  // false: not kept (another size, the cache and any depot full, the thread ending); the
  // caller frees it.
  static bool Put(void* p, size_t n) {
    if (dead_) return false;
    auto& c = cache_.Get();
    if (c.size_ == 0) c.size_ = n;
    if (c.size_ != n || (c.count_ == kCap && (kDepot == 0 || !Spill(c)))) return false;
    c.free_[c.count_++] = p;
    return true;
  }

 private:
  struct Cache {
    size_t size_ = 0, count_ = 0;
    std::array<void*, kCap> free_;
    ~Cache() {
      dead_ = true;
      for (size_t i = 0; i < count_; i++) ::operator delete(free_[i]);
    }
  };
  static constexpr size_t kBatch = kCap / 2 > 0 ? kCap / 2 : 1;
  // Its blocks last as long as the process; nothing in it needs destroying.
  struct Depot {
    std::mutex mu;
    size_t size = 0, count = 0;
    std::array<void*, kDepot> free{};
  };
  static inline Depot depot_;
  static bool Spill(Cache& c) {
    std::lock_guard l(depot_.mu);
    if (depot_.size == 0) depot_.size = c.size_;
    if (depot_.size != c.size_ || depot_.count + kBatch > depot_.free.size()) return false;
    for (size_t i = 0; i < kBatch; i++) depot_.free[depot_.count++] = c.free_[--c.count_];
    return true;
  }
  static bool Refill(Cache& c, size_t n) {
    std::lock_guard l(depot_.mu);
    if (depot_.count == 0 || depot_.size != n || (c.size_ != 0 && c.size_ != n)) return false;
    c.size_ = n;
    for (size_t i = 0; i < kBatch && depot_.count > 0; i++) c.free_[c.count_++] = depot_.free[--depot_.count];
    return true;
  }
  static thread_local ThreadOwned<Cache> cache_;
  // Trivial, so still readable while the thread's other objects go at its end.
  static thread_local bool dead_;
};
template <class Tag, size_t kCap, size_t kDepot>
constinit thread_local ThreadOwned<typename BlockCache<Tag, kCap, kDepot>::Cache> BlockCache<Tag, kCap, kDepot>::cache_;
template <class Tag, size_t kCap, size_t kDepot>
thread_local bool BlockCache<Tag, kCap, kDepot>::dead_ = false;

// A base for a class whose objects are made and let go for every request, mostly on one
// thread: their memory comes from and goes back to that thread's blocks
// (class X : public io::Reader, public core::ThreadKept<X, 8>).
template <class T, size_t kCap>
struct ThreadKept {
  static void* operator new(size_t n) {
    if (void* p = BlockCache<T, kCap>::Take(n)) return p;
    return ::operator new(n);
  }
  static void operator delete(void* p, size_t n) {
    if (!BlockCache<T, kCap>::Put(p, n)) ::operator delete(p);
  }
};

// An allocator over a thread's blocks of one tag, for an object made and let go for every
// request or frame: std::allocate_shared<T>(core::CachedAllocator<T, struct tag>()). The
// shared pointer's block is one size, so one tag serves one type.
template <class T, class Tag, size_t kCap = 64, size_t kDepot = 0>
struct CachedAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = CachedAllocator<U, Tag, kCap, kDepot>;
  };
  CachedAllocator() = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U, Tag, kCap, kDepot>&) {}
  T* allocate(size_t n) {
    if (void* p = BlockCache<Tag, kCap, kDepot>::Take(n * sizeof(T))) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (!BlockCache<Tag, kCap, kDepot>::Put(p, n * sizeof(T))) ::operator delete(p);
  }
  template <class U>
  bool operator==(const CachedAllocator<U, Tag, kCap, kDepot>&) const {
    return true;
  }
};

// Strings or vectors with room, kept by a thread the same way: a stream waiting for its next
// request holds no buffer, and its next exchange takes one back from here.
template <class T, class Tag, size_t kCap>
class KeptBuffers {
 public:
  // A kept buffer into out when out has no room of its own, holding what out held (a string
  // may hold a few bytes in place).
  static void Take(T& out) {
    if (dead_ || HasRoom(out)) return;
    auto& c = cache_.Get();
    if (c.count_ == 0) return;
    T kept = std::move(c.free_[--c.count_]);
    kept.assign(out.begin(), out.end());
    out = std::move(kept);
  }
  // Takes in's room (none left behind either way); past max_capacity it is freed.
  static void Put(T& in, size_t max_capacity) {
    if (!dead_ && HasRoom(in) && in.capacity() <= max_capacity) {
      auto& c = cache_.Get();
      if (c.count_ < kCap) c.free_[c.count_++] = std::move(in);
    }
    T().swap(in);
  }

 private:
  // Room of its own, past what an empty one has in place (a string's inline bytes).
  static bool HasRoom(const T& b) { return b.capacity() > T().capacity(); }
  struct Cache {
    size_t count_ = 0;
    std::array<T, kCap> free_;
    ~Cache() { dead_ = true; }
  };
  static thread_local ThreadOwned<Cache> cache_;
  static thread_local bool dead_;
};
template <class T, class Tag, size_t kCap>
constinit thread_local ThreadOwned<typename KeptBuffers<T, Tag, kCap>::Cache> KeptBuffers<T, Tag, kCap>::cache_;
template <class T, class Tag, size_t kCap>
thread_local bool KeptBuffers<T, Tag, kCap>::dead_ = false;

}  // namespace core
