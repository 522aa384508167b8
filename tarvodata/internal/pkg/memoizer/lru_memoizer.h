#pragma once
// A bounded cache of (value, error) by text key for clients of slowly changing data: one
// loading per key at a time, its outcome shared with everybody who asked meanwhile and
// kept, failures included, for a fixed lifetime.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/core/core.h"
#include "platform/core/mutex.h"

namespace tarvodata::internal::pkg::memoizer {

struct LRUSettings {
  size_t max_entries = 5000;
  size_t items_to_prune = 500;
  size_t buckets = 16;
  int gets_per_promote = 3;
  size_t queue_size = 1024;
};

template <class V>
class LRUMemoizer {
 public:
  using Loader = std::function<core::Result<V>()>;

  explicit LRUMemoizer(core::Duration lifetime, const core::Clock& clock = core::SystemClock(),
                       LRUSettings settings = {})
      : value_expiration_(lifetime), err_expiration_(lifetime), clock_(clock), s_(settings), buckets_(s_.buckets) {
    worker_ = core::Spawn("lru-memoizer", [this](std::stop_token st) { Maintain(st); });
  }
  ~LRUMemoizer() {
    worker_.request_stop();
    cv_.notify_all();
  }
  // Answers and failures kept for lifetimes of their own (clients of outside services keep
  // failures briefly, so one bad moment of the service is not repeated for minutes).
  LRUMemoizer(core::Duration value_lifetime, core::Duration err_lifetime,
              const core::Clock& clock = core::SystemClock(), LRUSettings settings = {})
      : LRUMemoizer(value_lifetime, clock, settings) {
    err_expiration_ = err_lifetime;
  }
  LRUMemoizer(const LRUMemoizer&) = delete;
  LRUMemoizer& operator=(const LRUMemoizer&) = delete;

  core::Result<V> Memoize(const std::string& key, const Loader& load) {
    if (auto hit = Lookup(key)) return Outcome(*hit);
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      core::MutexLock l(group_m_);
      auto& slot = group_[key];
      if (!slot) {
        slot = std::make_shared<Call>();
        leader = true;
      }
      call = slot;
    }
    if (!leader) {
      core::MutexLock l(call->m);
      call->cv.wait(l, [&]() TC_REQUIRES(call->m) { return call->done; });
      return *call->result;
    }
    // A loader that throws must not leave its waiters, and every later caller of the key,
    // blocked for good: they get an error (not cached) and the throw goes on to the loader's caller.
    try {
      core::Result<V> result = Load(key, load);
      Finish(key, *call, result);
      return result;
    } catch (...) {
      Finish(key, *call, core::Result<V>(core::errors::New("memoizer: loading of the key failed with an exception")));
      throw;
    }
  }

  // The value of an unexpired entry that holds no error.
  std::optional<V> Get(const std::string& key) {
    auto hit = Lookup(key);
    if (!hit || (*hit)->err) return std::nullopt;
    return (*hit)->value;
  }

  void Delete(const std::string& key) {
    Bucket& b = BucketOf(key);
    std::shared_ptr<Item> old;
    {
      core::WriterLock l(b.m);
      auto it = b.items.find(key);
      if (it == b.items.end()) return;
      old = std::move(it->second);
      b.items.erase(it);
    }
    Enqueue(&LRUMemoizer::deletes_, std::move(old));
  }

  // Waits until the queued list work is done (tests).
  void Settle() {
    core::MutexLock l(q_m_);
    space_.wait(l, [&]() TC_REQUIRES(q_m_) { return promotes_.empty() && deletes_.empty() && !busy_; });
  }

  // Entries in the recency list (for tests and metrics).
  size_t Size() const { return size_.load(); }

 private:
  struct Item {
    std::string key;
    std::optional<V> value;
    core::Error err;
    core::Time expires;
    std::atomic<int> reads{0};
    // Touched only by the maintenance thread. A removed entry (replaced, deleted, pruned)
    // is never listed again by a promotion that was still queued for it.
    bool listed = false;
    bool removed = false;
    typename std::list<std::shared_ptr<Item>>::iterator pos;
  };
  struct Bucket {
    core::SharedMutex m;
    std::unordered_map<std::string, std::shared_ptr<Item>> items TC_GUARDED_BY(m);
  };
  struct Call {
    core::Mutex m;
    std::condition_variable cv;
    bool done TC_GUARDED_BY(m) = false;
    std::optional<core::Result<V>> result TC_GUARDED_BY(m);
  };

  void Finish(const std::string& key, Call& call, const core::Result<V>& result) {
    {
      core::MutexLock l(call.m);
      call.result.emplace(result);
      call.done = true;
    }
    call.cv.notify_all();
    core::MutexLock l(group_m_);
    group_.erase(key);
  }

  static core::Result<V> Outcome(const std::shared_ptr<Item>& it) {
    if (it->err) return it->err;
    return *it->value;
  }

  Bucket& BucketOf(const std::string& key) { return buckets_[std::hash<std::string>{}(key) % buckets_.size()]; }

  std::optional<std::shared_ptr<Item>> Lookup(const std::string& key) {
    Bucket& b = BucketOf(key);
    std::shared_ptr<Item> it;
    {
      core::ReaderLock l(b.m);
      auto f = b.items.find(key);
      if (f == b.items.end()) return std::nullopt;
      it = f->second;
    }
    if (it->expires.Before(clock_.Now())) return std::nullopt;
    if (++it->reads % s_.gets_per_promote == 0) Enqueue(&LRUMemoizer::promotes_, it);
    return it;
  }

  core::Result<V> Load(const std::string& key, const Loader& load) {
    if (auto hit = Lookup(key)) return Outcome(*hit);
    core::Result<V> r = load();
    core::Duration life = r.ok() ? value_expiration_ : err_expiration_;
    if (life.Nanoseconds() > 0) {
      auto item = std::make_shared<Item>();
      item->key = key;
      if (r.ok())
        item->value = *r;
      else
        item->err = r.error();
      item->expires = clock_.Now().Add(life);
      std::shared_ptr<Item> old;
      Bucket& b = BucketOf(key);
      {
        core::WriterLock l(b.m);
        auto& slot = b.items[key];
        old = std::move(slot);
        slot = item;
      }
      if (old) Enqueue(&LRUMemoizer::deletes_, std::move(old));
      Enqueue(&LRUMemoizer::promotes_, std::move(item));
    }
    return r;
  }

  // q names the queue, so that it is reached only under the lock.
  void Enqueue(std::deque<std::shared_ptr<Item>> LRUMemoizer::*q, std::shared_ptr<Item> it) {
    core::MutexLock l(q_m_);
    space_.wait(l, [&]() TC_REQUIRES(q_m_) {
      return (this->*q).size() < s_.queue_size || worker_.get_stop_token().stop_requested();
    });
    // The worker waits only with both queues empty; a push to a non-empty one needs no wake-up.
    bool wake = promotes_.empty() && deletes_.empty();
    (this->*q).push_back(std::move(it));
    if (wake) cv_.notify_one();
  }

  // Takes the queued work in batches and does it without holding the queues' lock, so that
  // readers queueing promotions wait only for each other.
  void Maintain(std::stop_token st) {
    std::deque<std::shared_ptr<Item>> deletes, promotes;
    for (;;) {
      {
        core::MutexLock l(q_m_);
        busy_ = false;
        space_.notify_all();
        if (!cv_.wait(l, st, [&]() TC_REQUIRES(q_m_) { return !promotes_.empty() || !deletes_.empty(); })) return;
        deletes.swap(deletes_);
        promotes.swap(promotes_);
        busy_ = true;
        space_.notify_all();
      }
      for (auto& it : deletes) {
        it->removed = true;
        if (it->listed) {
          list_.erase(it->pos);
          it->listed = false;
          size_.fetch_sub(1);
        }
      }
      for (auto& it : promotes) {
        if (it->removed) continue;
        if (it->listed) {
          list_.splice(list_.begin(), list_, it->pos);
          continue;
        }
        list_.push_front(it);
        it->pos = list_.begin();
        it->listed = true;
        if (size_.fetch_add(1) + 1 > s_.max_entries) Prune();
      }
      deletes.clear();
      promotes.clear();
    }
  }

  // Drops the least recently used entries; on the maintenance thread.
  void Prune() {
    for (size_t n = 0; n < s_.items_to_prune && !list_.empty(); ++n) {
      auto it = list_.back();
      list_.pop_back();
      it->listed = false;
      it->removed = true;
      size_.fetch_sub(1);
      Bucket& b = BucketOf(it->key);
      core::WriterLock bl(b.m);
      auto f = b.items.find(it->key);
      if (f != b.items.end() && f->second == it) b.items.erase(f);
    }
  }

  core::Duration value_expiration_, err_expiration_;
  const core::Clock& clock_;
  LRUSettings s_;
  std::vector<Bucket> buckets_;
  core::Mutex group_m_;
  std::unordered_map<std::string, std::shared_ptr<Call>> group_ TC_GUARDED_BY(group_m_);
  core::Mutex q_m_;
  std::condition_variable_any cv_, space_;
  std::deque<std::shared_ptr<Item>> promotes_ TC_GUARDED_BY(q_m_), deletes_ TC_GUARDED_BY(q_m_);
  std::list<std::shared_ptr<Item>> list_;
  // The recency list is the maintenance thread's alone.
  std::atomic<size_t> size_{0};
  bool busy_ TC_GUARDED_BY(q_m_) = false;  // a taken batch is being worked off
  std::jthread worker_;
};

template <class V>
std::unique_ptr<LRUMemoizer<V>> NewLRUMemoizer(core::Duration lifetime) {
  return std::make_unique<LRUMemoizer<V>>(lifetime);
}

}  // namespace tarvodata::internal::pkg::memoizer
