// Verifying an access token against the bare HMAC it rests on, side by side in one run:
//   build/local-tarvocloud/service/auth/local_tarvocloud_service_auth_bench
#include <benchmark/benchmark.h>

#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/hmac.h"

namespace {

using local_tarvocloud::service::auth::Service;

std::shared_ptr<Service> NewService() {
  auto cfg = local_tarvocloud::util::config::ReadConfig(
      ::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "access-secret-of-some-length"},
                        {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                        {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                        {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}}));
  return *Service::New(**cfg);
}

std::string Token(Service& s) {
  local_tarvocloud::model::User u;
  u.ID = 123456;
  u.Title = "A user with a name";
  return s.NewOAuthTokens(u, "web", 24 * core::Hour, 24 * core::Hour).AccessToken;
}

void BM_ParseAccessToken(benchmark::State& state) {
  auto s = NewService();
  std::string token = Token(*s);
  for (auto _ : state) {
    auto c = s->ParseAccessToken(token);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ParseAccessToken);

// The floor: one HMAC-SHA256 over the token's signed part.
void BM_BareHMACSHA256(benchmark::State& state) {
  auto s = NewService();
  std::string token = Token(*s);
  std::string signed_part = token.substr(0, token.rfind('.'));
  for (auto _ : state) {
    auto m = crypto::HMAC(crypto::Hash::kSHA256, "access-secret-of-some-length", signed_part);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BareHMACSHA256);

void BM_PreparedHMACSHA256(benchmark::State& state) {
  auto s = NewService();
  std::string token = Token(*s);
  std::string signed_part = token.substr(0, token.rfind('.'));
  auto key = *crypto::HMACKey::New(crypto::Hash::kSHA256, "access-secret-of-some-length");
  for (auto _ : state) {
    auto m = key.Sum(signed_part);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_PreparedHMACSHA256);

}  // namespace

BENCHMARK_MAIN();
