#include "local-tarvocloud/util/memoize/memoize.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/core/mutex.h"

namespace local_tarvocloud::util::memoize {

namespace {

constexpr size_t kShards = 16;

struct Entry {
  std::any value;
  core::Error err;
  core::Time expiry;
  uint64_t stamp = 0;  // recency: higher is more recent
  uint32_t reads = 0;
};

struct Shard {
  mutable core::Mutex mu;
  std::unordered_map<std::string, Entry> m TC_GUARDED_BY(mu);
};

struct Flight {
  core::Mutex mu;
  std::condition_variable cv;
  bool done TC_GUARDED_BY(mu) = false;
  bool revoked = false;  // under the memoizer's flights_mu
  Outcome out TC_GUARDED_BY(mu);
};

}  // namespace

struct Memoizer::Impl {
  core::Duration value_exp, err_exp;
  OnDelete on_delete;
  const core::Clock& clock;
  Shard shards[kShards];
  std::atomic<uint64_t> tick{0};
  std::atomic<size_t> count{0};
  core::Mutex flights_mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights TC_GUARDED_BY(flights_mu);

  Impl(core::Duration v, core::Duration e, OnDelete d, const core::Clock& c)
      : value_exp(v), err_exp(e), on_delete(std::move(d)), clock(c) {}

  Shard& ShardOf(std::string_view key) { return shards[std::hash<std::string_view>{}(key) % kShards]; }
  const Shard& ShardOf(std::string_view key) const { return shards[std::hash<std::string_view>{}(key) % kShards]; }

  bool Lookup(std::string_view key, Outcome* out) {
    Shard& s = ShardOf(key);
    core::MutexLock lk(s.mu);
    auto it = s.m.find(std::string(key));
    if (it == s.m.end() || !it->second.expiry.After(clock.Now())) return false;
    // Recency moves only every third read, so hot keys cost little.
    if (++it->second.reads % 3 == 0) it->second.stamp = ++tick;
    *out = {it->second.value, it->second.err};
    return true;
  }

  void Store(const std::string& key, const Outcome& o, core::Duration ttl) {
    std::vector<Outcome> dropped;
    {
      Shard& s = ShardOf(key);
      core::MutexLock lk(s.mu);
      Entry e{o.value, o.err, clock.Now().Add(ttl), ++tick, 0};
      auto [it, inserted] = s.m.try_emplace(key);
      if (!inserted)
        dropped.push_back({std::move(it->second.value), it->second.err});
      else
        count++;
      it->second = std::move(e);
    }
    for (const auto& d : dropped) on_delete(d.value, d.err);
    if (count.load() > kMaxEntries) Sweep();
  }

  // Drops the least recently used entries once the store is over its bound. Every shard
  // is locked, a set the analysis cannot follow.
  void Sweep() TC_NO_THREAD_SAFETY_ANALYSIS {
    std::vector<std::unique_lock<core::Mutex>> locks;
    for (auto& s : shards) locks.emplace_back(s.mu);
    if (count.load() <= kMaxEntries) return;
    std::vector<std::pair<uint64_t, std::pair<size_t, const std::string*>>> all;
    for (size_t i = 0; i < kShards; i++)
      for (const auto& [k, e] : shards[i].m) all.push_back({e.stamp, {i, &k}});
    size_t n = std::min(kSweep, all.size());
    std::nth_element(all.begin(), all.begin() + static_cast<long>(n), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Outcome> dropped;
    std::vector<std::pair<size_t, std::string>> victims;
    for (size_t i = 0; i < n; i++) victims.push_back({all[i].second.first, *all[i].second.second});
    for (const auto& [shard, key] : victims) {
      auto it = shards[shard].m.find(key);
      dropped.push_back({std::move(it->second.value), it->second.err});
      shards[shard].m.erase(it);
      count--;
    }
    locks.clear();
    for (const auto& d : dropped) on_delete(d.value, d.err);
  }

  template <class Load>
  Outcome Run(std::string_view key_view, const Load& load) {
    Outcome out;
    if (Lookup(key_view, &out)) return out;
    std::string key(key_view);
    std::shared_ptr<Flight> f;
    bool leader = false;
    {
      core::MutexLock lk(flights_mu);
      auto& slot = flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      f = slot;
    }
    if (!leader) {
      core::MutexLock lk(f->mu);
      f->cv.wait(lk, [&]() TC_REQUIRES(f->mu) { return f->done; });
      return f->out;
    }
    // Another caller may have stored it between the first look and now.
    bool hit = Lookup(key, &out);
    core::Duration ttl{};
    if (!hit) {
      try {
        std::tie(out, ttl) = load();
      } catch (...) {
        Finish(key, f, Outcome{{}, core::errors::New("memoize: load failed")}, core::Duration(), false);
        throw;
      }
    }
    Finish(key, f, out, ttl, !hit);
    return out;
  }

  void Finish(const std::string& key, const std::shared_ptr<Flight>& f, const Outcome& out, core::Duration ttl,
              bool store) {
    {
      core::MutexLock lk(flights_mu);
      // Storing under the flight lock orders it against Delete.
      if (store && !f->revoked && ttl.Nanoseconds() > 0) Store(key, out, ttl);
      auto it = flights.find(key);
      if (it != flights.end() && it->second == f) flights.erase(it);
    }
    core::MutexLock lk(f->mu);
    f->out = out;
    f->done = true;
    f->cv.notify_all();
  }
};

Memoizer::Memoizer(core::Duration v, core::Duration e, OnDelete on_delete, const core::Clock& clock)
    : impl_(std::make_unique<Impl>(v, e, std::move(on_delete), clock)) {}
Memoizer::~Memoizer() = default;

Outcome Memoizer::Memoize(std::string_view key, const std::function<Outcome()>& load) {
  return impl_->Run(key, [&] {
    Outcome o = load();
    core::Duration ttl = o.err ? impl_->err_exp : impl_->value_exp;
    return std::pair<Outcome, core::Duration>(std::move(o), ttl);
  });
}

Outcome Memoizer::MemoizeWithTTL(std::string_view key, const std::function<OutcomeWithTTL()>& load) {
  return impl_->Run(key, [&] {
    OutcomeWithTTL o = load();
    return std::pair<Outcome, core::Duration>(Outcome{std::move(o.value), o.err}, o.ttl);
  });
}

Outcome Memoizer::Get(std::string_view key) const {
  Outcome out;
  const_cast<Impl&>(*impl_).Lookup(key, &out);
  return out;
}

void Memoizer::Delete(std::string_view key_view) {
  std::string key(key_view);
  Outcome dropped;
  bool had = false;
  {
    core::MutexLock lk(impl_->flights_mu);
    auto it = impl_->flights.find(key);
    if (it != impl_->flights.end()) {
      it->second->revoked = true;
      impl_->flights.erase(it);  // later callers load afresh
    }
    Shard& s = impl_->ShardOf(key);
    core::MutexLock sl(s.mu);
    auto e = s.m.find(key);
    if (e != s.m.end()) {
      dropped = {std::move(e->second.value), e->second.err};
      had = true;
      s.m.erase(e);
      impl_->count--;
    }
  }
  if (had) impl_->on_delete(dropped.value, dropped.err);
}

void Memoizer::Clear() {
  for (auto& s : impl_->shards) {
    core::MutexLock lk(s.mu);
    impl_->count -= s.m.size();
    s.m.clear();
  }
}

size_t Memoizer::Size() const { return impl_->count.load(); }

std::shared_ptr<Memoizer> NewMemoizer(core::Duration v, core::Duration e, const core::Clock& clock) {
  return std::make_shared<Memoizer>(
      v, e, [](const std::any&, const core::Error&) {}, clock);
}

std::shared_ptr<Memoizer> NewMemoizerOnDelete(core::Duration v, core::Duration e, OnDelete on_delete,
                                              const core::Clock& clock) {
  return std::make_shared<Memoizer>(v, e, std::move(on_delete), clock);
}

}  // namespace local_tarvocloud::util::memoize
