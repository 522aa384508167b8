/*
 * Times one rate-limit decision, made by the in-memory buckets or by Redis, and one request
 * signature. The local cases make their allower, and where needed fill its table, before the timed
 * loop, so that only the allow calls are measured. The Redis case needs TC_REDIS_ADDR and is
 * skipped without it.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::handler::shared {
namespace {

void BM_LocalAllow(benchmark::State& state) {
  auto a = NewLocalAllower(1e9, 1000000);
  // The remainder keeps the table at 1000 keys or fewer, far below kMaxLocalKeys, so no key is
  // refused for want of room.
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(a->allow("user:" + std::to_string(i++ % 1000), "10.0.0.1"));
}
BENCHMARK(BM_LocalAllow);

// A full table of one flooder's keys; each request is a new key of the flooder's (refused).
void BM_LocalAllowFloodedTable(benchmark::State& state) {
  auto a = NewLocalAllower(1, 5);
  for (size_t i = 0; i < kMaxLocalKeys; i++) (void)a->allow("login:f" + std::to_string(i), "203.0.113.66");
  // The n prefix keeps these keys apart from the f keys of the fill, so none finds a bucket made
  // there.
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(a->allow("login:n" + std::to_string(i++), "203.0.113.66"));
}
BENCHMARK(BM_LocalAllowFloodedTable);

// The same table; each request is a new key of another caller (admitted in a flooder's place).
void BM_LocalAllowOthersBesideAFlood(benchmark::State& state) {
  auto a = NewLocalAllower(1, 5);
  for (size_t i = 0; i < kMaxLocalKeys; i++) (void)a->allow("login:f" + std::to_string(i), "203.0.113.66");
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a->allow("login:n" + std::to_string(i), "198.51.100." + std::to_string(i % 200)));
    i++;
  }
}
BENCHMARK(BM_LocalAllowOthersBesideAFlood);

void BM_RedisAllow(benchmark::State& state) {
  const char* addr = std::getenv("TC_REDIS_ADDR");
  if (!addr || !*addr) return state.SkipWithError("TC_REDIS_ADDR not set");
  ::redis::Options o;
  o.addr = addr;
  auto pool = ::redis::NewPool(o);
  if (!pool.ok()) return state.SkipWithError("no redis");
  auto a = NewRedisAllower(*pool, 1e6, 100);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(a->allow("bench:" + std::to_string(i++ % 100), "10.0.0.1"));
}
BENCHMARK(BM_RedisAllow);

void BM_SignV2(benchmark::State& state) {
  std::string body(state.range(0), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(service::helper::CalculateSignV2("secret", body));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Bodies of 64 bytes and of 64 << 10 = 65536 bytes show the fixed cost beside the cost per byte.
BENCHMARK(BM_SignV2)->Arg(64)->Arg(64 << 10);

}  // namespace
}  // namespace local_tarvocloud::handler::shared

BENCHMARK_MAIN();
