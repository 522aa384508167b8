// The cost of a caller check: a token the memo holds, and a new token that asks the back office
// on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "platform/http/httptest/httptest.h"
#include "tarvodata/internal/pkg/auth/auth.h"

namespace {

using tarvodata::internal::pkg::auth::NewTarvoDataAuthenticator;

httptest::Server& BackOffice() {
  static auto* srv = new httptest::Server([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"userId":"u","teamId":"t","teamName":"n","domains":[1,2,3]})");
  });
  return *srv;
}

void BM_AuthByTokenCached(benchmark::State& state) {
  auto a = *NewTarvoDataAuthenticator(BackOffice().URL() + "/api/v1/tvd-backend");
  a->AuthByToken("Bearer cached");
  for (auto _ : state) benchmark::DoNotOptimize(a->AuthByToken("Bearer cached"));
}
BENCHMARK(BM_AuthByTokenCached)->Threads(1)->Threads(8);

void BM_AuthByTokenNew(benchmark::State& state) {
  static std::atomic<int64_t> n{0};
  auto a = *NewTarvoDataAuthenticator(BackOffice().URL() + "/api/v1/tvd-backend");
  for (auto _ : state) benchmark::DoNotOptimize(a->AuthByToken("Bearer t" + std::to_string(n++)));
}
BENCHMARK(BM_AuthByTokenNew);

}  // namespace

BENCHMARK_MAIN();
