#include <benchmark/benchmark.h>

#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

namespace tarvodata::internal::pkg::memoizer {
namespace {

LRUMemoizer<int>& Filled() {
  static auto* m = [] {
    auto* m = new LRUMemoizer<int>(300 * core::Second);
    for (int i = 0; i < 4000; ++i)
      (void)m->Memoize("key-" + std::to_string(i), [i]() -> core::Result<int> { return i; });
    return m;
  }();
  return *m;
}

// A hit: one bucket look-up under a read lock and, every third read, a queued promotion.
void BM_Hit(benchmark::State& state) {
  auto& m = Filled();
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) keys.push_back("key-" + std::to_string((i * 7919 + state.thread_index()) % 4000));
  size_t i = 0;
  for (auto _ : state) {
    auto r = m.Memoize(keys[i++ % keys.size()], []() -> core::Result<int> { return -1; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Hit)->Threads(1)->Threads(4)->Threads(8);

// A miss that stores: the loading, the store and its queued listing (and pruning at the limit).
void BM_MissAndStore(benchmark::State& state) {
  LRUMemoizer<int> m(300 * core::Second);
  int64_t n = 0;
  for (auto _ : state) {
    auto r = m.Memoize("k" + std::to_string(n++), [] { return core::Result<int>(1); });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MissAndStore);

}  // namespace
}  // namespace tarvodata::internal::pkg::memoizer

BENCHMARK_MAIN();
