// The domain service against the bare work it rests on, side by side in one run (needs the
// PostgreSQL and Redis of scripts/services: TC_PG_URL, TC_REDIS_ADDR):
//   build/local-tarvocloud/service/domain/local_tarvocloud_service_domain_bench
//   - a user's page of 20 of 1,000 on-site domains with a fake tunnel, against the count and
//     page statements alone on the same pool;
//   - an unchanged node report, against a bare EVAL of the same script;
//   - SignDSA, against a bare EVP_DigestSign with the same key. SignDSA checks each signature
//     before it is used (a faulty signature may give the key away), so it is also set against
//     a bare EVP_DigestSign followed by EVP_DigestVerify, and the signing alone
//     (crypto::DSAKey::SignSHA1) against the bare EVP_DigestSign.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <iostream>

#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/util/params.h"
#include "platform/crypto/dh.h"
#include "platform/redis/redis.h"

namespace {

namespace dom = local_tarvocloud::service::domain;
namespace model = local_tarvocloud::model;

constexpr int kRedisDB = 13;
constexpr int64_t kUser = 1;

struct World {
  std::unique_ptr<tctest::pg::Database> db;
  local_tarvocloud::service::helper::testsupport::FakeServices s;
  std::shared_ptr<dom::testsupport::RecordingTVR> tvr = std::make_shared<dom::testsupport::RecordingTVR>();
  std::shared_ptr<dom::Service> svc;
  tctest::clock::FakeClock clock;

  static World& Get() {
    static World* w = [] {
      auto* w = new World();
      if (core::Error err = w->Init()) {
        std::cerr << "set-up failed: " << err.Message() << "\n";
        std::exit(1);
      }
      return w;
    }();
    return *w;
  }

  core::Error Init() {
    db = TC_TRY(tctest::pg::CloudDatabase());
    s.db = TC_TRY(db->NewPool());
    s.config = TC_TRY(local_tarvocloud::util::config::ReadConfig(
        ::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                          {"TARVOCLOUD_BASE_PATH", "https://cloud.example"}})));
    const char* addr = std::getenv("TC_REDIS_ADDR");
    if (!addr || !*addr) return core::errors::New("TC_REDIS_ADDR not set");
    ::redis::Options o;
    o.addr = addr;
    o.db = kRedisDB;
    s.redis = TC_TRY(::redis::NewPool(o));
    s.slots.TVRServerClient = tvr;
    svc = TC_TRY(
        dom::Service::New(s, {std::string(dom::testsupport::kP), "5"}, dom::testsupport::TestDsa(), s.links, clock));
    auto& q = *s.db;
    TC_TRY(
        q.Exec("INSERT INTO users (id, title, password, email, tvn_password, locale) VALUES (1, 'T', 'x', "
               "'bench@example.com', '', 'en')"));
    TC_TRY(
        q.Exec("INSERT INTO domain (id, create_user_id, create_time, name, mm_size) SELECT i, 1, now(), 'Domain ' "
               "|| i, 0 FROM generate_series(1, 1000) i"));
    TC_TRY(q.Exec("INSERT INTO role (name, domain_id) SELECT 'admin', i FROM generate_series(1, 1000) i"));
    TC_TRY(q.Exec("INSERT INTO user_role (user_id, role_id) SELECT 1, id FROM role"));
    TC_TRY(
        q.Exec("INSERT INTO tvn_sync_security (domain_id, domain_version, sync_version) SELECT i, 'v2', 'v1' FROM "
               "generate_series(1, 1000, 2) i"));
    for (int i = 1; i <= 1000; i++) {
      model::ConnectionInfo ci;
      ci.ConnKey = std::to_string(i) + "_0";
      ci.PublicAddr = "relay.example/" + std::to_string(i);
      ci.PrivateURLPrefixes = std::vector<std::string>{"webclient", "failover"};
      tvr->connections[std::to_string(i)] = {ci};
    }
    return nullptr;
  }
};

local_tarvocloud::util::ListPageParamsImpl Page(int64_t offset) {
  local_tarvocloud::util::ListPageParamsImpl p;
  p.SetLimit(20);
  p.SetOffset(offset);
  return p;
}

void BM_ListDomainsByUserPagedNotTx(benchmark::State& state) {
  auto& w = World::Get();
  model::User u;
  u.ID = kUser;
  int64_t offset = 0;
  for (auto _ : state) {
    auto c = w.s.CreateContext();
    auto page = w.svc->ListDomainsByUserPagedNotTx(*c, {"vms/on-site", "vms/managed"}, u, Page(offset));
    if (!page.ok() || page->Domains.size() != 20) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
    offset = (offset + 20) % 1000;
  }
}
BENCHMARK(BM_ListDomainsByUserPagedNotTx)->Unit(benchmark::kMicrosecond);

// The two statements of a page alone, in one transaction on the same pool, rows read.
void BM_BareCountAndPageSQL(benchmark::State& state) {
  auto& w = World::Get();
  const std::string sub =
      " FROM (SELECT r.id AS \"role.id\", r.name AS \"role.name\", d.*, EXISTS (SELECT 1 FROM tvn_sync_armed_mode am "
      "WHERE am.domain_id = d.id AND am.turned_off_time IS NULL) AS armed_mode FROM domain d JOIN role r ON "
      "r.domain_id = d.id JOIN user_role ur ON ur.role_id = r.id WHERE ur.user_id = $1 AND d.type = ANY($2) AND "
      "d.history_time IS NULL AND ur.to_time IS NULL) sub";
  std::vector<std::string> kinds{"vms/on-site", "vms/managed"};
  int64_t offset = 0;
  for (auto _ : state) {
    auto tx = w.s.db->Begin();
    if (!tx.ok()) state.SkipWithError("begin failed");
    int64_t total = 0;
    (void)(*tx)->QueryRow("SELECT count(*)" + sub, kUser, kinds).Scan(total);
    auto rows = (*tx)->Query("SELECT *" + sub + " ORDER BY id LIMIT $3 OFFSET $4", kUser, kinds, int64_t{20}, offset);
    int n = 0;
    while (rows.ok() && rows->Next()) n++;
    (void)(*tx)->Commit();
    if (n != 20) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(total);
    offset = (offset + 20) % 1000;
  }
}
BENCHMARK(BM_BareCountAndPageSQL)->Unit(benchmark::kMicrosecond);

std::vector<model::DomainNode> Report() {
  std::vector<model::DomainNode> nodes;
  for (int i = 0; i < 3; i++) {
    model::DomainNode n;
    n.Name = "server-" + std::to_string(i);
    n.Status = "online";
    nodes.push_back(n);
  }
  return nodes;
}

void BM_UnchangedNodeReport(benchmark::State& state) {
  auto& w = World::Get();
  model::Domain d;
  d.ID = 1;
  auto nodes = Report();
  auto c = w.s.CreateContext();
  if (core::Error err = c->DoInCurrentContext([&] {
        c->GetTx();
        return w.svc->UpdateDomainNodes(*c, d, nodes);
      }))
    state.SkipWithError("first report failed");
  for (auto _ : state) {
    core::Error err = w.svc->UpdateDomainNodes(*c, d, nodes);
    if (err) state.SkipWithError("report failed");
  }
}
BENCHMARK(BM_UnchangedNodeReport)->Unit(benchmark::kMicrosecond);

void BM_BareEVAL(benchmark::State& state) {
  auto& w = World::Get();
  std::string report = json::Marshal(Report());
  std::string key = dom::DomainNodesCacheKey(2);
  const std::string script =
      "local old = redis.call('GET', KEYS[1])\n"
      "if old == ARGV[1] then redis.call('EXPIRE', KEYS[1], ARGV[2]) end\n"
      "return old\n";
  // The cached report is the same, as in the unchanged report it is compared with.
  (void)w.s.redis->Do({"SET", key, report});
  for (auto _ : state) {
    auto r = w.s.redis->Do({"EVAL", script, "1", key, report, "60"});
    if (!r.ok()) state.SkipWithError("eval failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareEVAL)->Unit(benchmark::kMicrosecond);

void BM_SignDSA(benchmark::State& state) {
  auto& w = World::Get();
  std::string text = "AP8ZtvX0QW1uUOEWbd7iUCFYQW5sXG9JbNM7YFVb9Y4TpKvCjBhzSyUqsb7BnDjVeN2X1g==;12345";
  for (auto _ : state) {
    auto sig = w.svc->SignDSA(text);
    if (!sig.ok()) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignDSA)->Unit(benchmark::kMicrosecond);

EVP_PKEY* BareKey() {
  model::DsaParams k = dom::testsupport::TestDsa();
  auto bn = [](const std::string& s) {
    BIGNUM* b = nullptr;
    BN_dec2bn(&b, s.c_str());
    return b;
  };
  BIGNUM *p = bn(k.P), *q = bn(k.Q), *g = bn(k.G), *y = bn(k.Pub), *x = bn(k.Priv);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : {p, q, g, y, x}) BN_free(b);
  return key;
}

void BM_BareDigestSign(benchmark::State& state) {
  EVP_PKEY* key = BareKey();
  std::string text = "AP8ZtvX0QW1uUOEWbd7iUCFYQW5sXG9JbNM7YFVb9Y4TpKvCjBhzSyUqsb7BnDjVeN2X1g==;12345";
  unsigned char sig[128];
  for (auto _ : state) {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(m, nullptr, EVP_sha1(), nullptr, key) <= 0 ||
        EVP_DigestSign(m, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) <= 0)
      state.SkipWithError("sign failed");
    EVP_MD_CTX_free(m);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_BareDigestSign)->Unit(benchmark::kMicrosecond);

// The signing of SignDSA without its check.
void BM_SignOnly(benchmark::State& state) {
  model::DsaParams k = dom::testsupport::TestDsa();
  auto key = crypto::DSAKey::FromDecimal(k.P, k.Q, k.G, k.Pub, k.Priv);
  if (!key.ok()) return state.SkipWithError("key");
  std::string text = "AP8ZtvX0QW1uUOEWbd7iUCFYQW5sXG9JbNM7YFVb9Y4TpKvCjBhzSyUqsb7BnDjVeN2X1g==;12345";
  for (auto _ : state) {
    auto sig = key->SignSHA1(text);
    if (!sig.ok()) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignOnly)->Unit(benchmark::kMicrosecond);

void BM_BareDigestSignAndVerify(benchmark::State& state) {
  EVP_PKEY* key = BareKey();
  std::string text = "AP8ZtvX0QW1uUOEWbd7iUCFYQW5sXG9JbNM7YFVb9Y4TpKvCjBhzSyUqsb7BnDjVeN2X1g==;12345";
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char sig[128];
  for (auto _ : state) {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(m, nullptr, EVP_sha1(), nullptr, key) <= 0 ||
        EVP_DigestSign(m, sig, &len, data, text.size()) <= 0)
      state.SkipWithError("sign failed");
    EVP_MD_CTX_free(m);
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    if (EVP_DigestVerifyInit(v, nullptr, EVP_sha1(), nullptr, key) <= 0 ||
        EVP_DigestVerify(v, sig, len, data, text.size()) != 1)
      state.SkipWithError("verify failed");
    EVP_MD_CTX_free(v);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_BareDigestSignAndVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
