// Verifying an access token against the bare HMAC it rests on, and the on-site servers'
// RSA tokens of one domain against the bare RSA-2048 signature and `openssl speed rsa2048`
// (its signatures per second are printed as a counter), side by side in one run:
//   build/local-tarvocloud/service/auth/local_tarvocloud_service_auth_bench
#include <benchmark/benchmark.h>

#include <cstdio>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/keys.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/keys.h"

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

local_tarvocloud::model::Domain KeyedDomain() {
  static const std::string pem = local_tarvocloud::util::CreateRSAKeys()->private_pem;
  local_tarvocloud::model::Domain d;
  d.ID = 7;
  d.PrivateKey = pem;
  d.VMSVersion = local_tarvocloud::model::VMSVersionInfo{"p", "4.6.0.0", "r"}.ToJSON();
  return d;
}

void BM_VmssecTokenForOneDomain(benchmark::State& state) {
  auto s = NewService();
  std::vector<local_tarvocloud::model::Domain> domains{KeyedDomain()};
  local_tarvocloud::model::User u;
  u.Email = "someone@example.com";
  for (auto _ : state) {
    auto t = s->GenerateDomainTokensByUserForDomain(u, domains, 10 * core::Minute);
    if (!t.ok() || t->empty() || t->front().Token.empty()) state.SkipWithError("no token");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_VmssecTokenForOneDomain);

// The floor: one PKCS #1 v1.5 RSA-2048 signature of a SHA-256 digest.
void BM_BareRSA2048Sign(benchmark::State& state) {
  auto key = *crypto::ParsePrivateKeyPEM(*KeyedDomain().PrivateKey);
  std::string digest = *crypto::Digest(crypto::Hash::kSHA256, "a token's signing input");
  for (auto _ : state) {
    auto sig = key.SignPKCS1v15(crypto::Hash::kSHA256, digest);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareRSA2048Sign);

// `openssl speed -mr rsa2048`: its "+F2" line holds signatures per second.
void BM_OpenSSLSpeedRSA2048(benchmark::State& state) {
  double per_second = 0;
  for (auto _ : state) {
    FILE* p = popen("openssl speed -mr -seconds 2 rsa2048 2>/dev/null", "r");
    if (!p) {
      state.SkipWithError("openssl not runnable");
      break;
    }
    char line[256];
    while (fgets(line, sizeof line, p)) {
      double sign = 0, verify = 0;
      int n = 0, bits = 0;
      if (std::sscanf(line, "+F2:%d:%d:%lf:%lf", &n, &bits, &sign, &verify) == 4) per_second = sign;
    }
    pclose(p);
  }
  state.counters["signs_per_s"] = per_second;
}
BENCHMARK(BM_OpenSSLSpeedRSA2048)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
