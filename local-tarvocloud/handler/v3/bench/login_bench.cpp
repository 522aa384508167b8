// POST "/users/login" through the whole back end (the engine on a loopback port, driven by
// wrk with a fresh client id on every request) against the same sign-in issued directly: the
// look-up, the lock check and the counted attempt in Redis, the salted SHA-512 hash, the token
// pair, the session row, the reset counter and the activity time, on the same database pool
// and Redis pool and with as many threads as wrk has connections. One run prints both and
// their ratio (PostgreSQL, Redis and the streaming stand-in of scripts/services). Every
// sign-in of the one account updates its row, so with many connections both sides wait on
// that row's lock and the comparison is of how they queue; one connection compares the
// per-request cost:
//   build/local-tarvocloud/handler/v3/local_tarvocloud_handler_v3_login_bench [--connections=N] [--seconds=S]
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/service/auth/jwt.h"
#include "local-tarvocloud/service/user/user.h"
#include "platform/crypto/hash.h"
#include "platform/redis/redis.h"
#include "sharedutil/sharedutil.h"
#include "testing/pg/pg.h"

namespace {

namespace lt = local_tarvocloud;
namespace model = lt::model;
using lt::handler::v3::testing::Engine;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

const std::string kPassword = "a bench password";
const std::string kRefreshSecret = "refresh-secret-of-some-length";

struct World {
  std::unique_ptr<tctest::pg::Database> db;
  std::unique_ptr<Engine> engine;
  model::User user;
  std::string salt, hash;
};

World& W() {
  static World* w = [] {
    auto* w = new World();
    auto d = tctest::pg::CloudDatabase();
    if (!d.ok()) Fail(d.error().Message());
    w->db = std::move(*d);
    w->engine =
        Engine::Start(w->db->URL(), {.audit_mode = false,
                                     .quiet = true,
                                     .env = {{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "access-secret-of-some-length"},
                                             {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", kRefreshSecret},
                                             {"TARVOCLOUD_AUTH_ENABLE_BLOCK_USER_FAIL_LOGIN_ATTEMPTS", "true"},
                                             // Parallel sign-ins of one account are counted as attempts too.
                                             {"TARVOCLOUD_AUTH_FAIL_LOGIN_ATTEMPTS_LIMIT", "1000000000"}}});
    if (!w->engine) Fail("the engine did not start");
    // An address of this run: the lock and counter keys live in the shared Redis.
    w->user = w->engine->CreateUser({.email = Engine::UniqueEmail("bench"), .password = kPassword});
    if (w->db->Pool().QueryRow("SELECT salt, password FROM users WHERE id = $1", w->user.ID).Scan(w->salt, w->hash))
      Fail("no user");
    return w;
  }();
  return *w;
}

std::atomic<int64_t> next_client{0};
std::atomic<int64_t> done{0};

// What the sign-in issues, in its order.
void BM_LoginDirect(benchmark::State& state) {
  auto& w = W();
  auto& s = w.engine->Services();
  auto& pool = *s.db;
  auto redis = s.RedisPool();
  auto* auth = dynamic_cast<lt::service::auth::Service*>(s.AuthService().get());
  if (!auth) Fail("not the real authentication service");
  const std::string email = w.user.Email;
  const std::string lock = "redisLockeruserLock:" + email, counter = "counter:loginAttempts:" + email;
  const ::redis::Script count(1, R"(
local v = redis.call('INCR', KEYS[1])
if redis.call('TTL', KEYS[1]) == -1 then
  redis.call('EXPIRE', KEYS[1], ARGV[1])
end
return v
)");
  for (auto _ : state) {
    std::string client = "direct-" + std::to_string(next_client.fetch_add(1));
    auto found = db::Select<model::User>(
        pool, "SELECT * FROM users WHERE lower(email) = lower($1) AND history_time IS NULL", email);
    if (!found.ok() || found->empty()) state.SkipWithError("select");
    auto tx = pool.Begin();
    if (!tx.ok()) {
      state.SkipWithError(tx.error().Message().c_str());
      break;
    }
    auto locked = redis->Do({"GET", lock});
    auto n = count.Do(*redis, {counter, "900"});
    benchmark::DoNotOptimize(locked);
    benchmark::DoNotOptimize(n);
    std::string h = lt::service::user::HashPasswordWithSalt(kPassword, w.salt);
    if (!crypto::ConstantTimeEqual(h, w.hash)) state.SkipWithError("hash");
    model::OAuthTokens t = auth->NewOAuthTokens(found->front(), client, 24 * core::Hour, 720 * core::Hour);
    auto claims = lt::service::auth::ParseJWT(t.RefreshToken, kRefreshSecret, core::Now());
    if (!claims.ok()) state.SkipWithError(claims.error().Message().c_str());
    bool existed = false;
    if (auto e = (*tx)
                     ->QueryRow("INSERT INTO user_session (client_id, refresh_token, user_id, expires_at, ip) "
                                "VALUES ($1, $2, $3, $4, $5) "
                                "ON CONFLICT (client_id, user_id) DO UPDATE SET refresh_token = "
                                "EXCLUDED.refresh_token, expires_at = EXCLUDED.expires_at, ip = EXCLUDED.ip "
                                "RETURNING (xmax <> 0)",
                                client, t.RefreshToken, w.user.ID, core::Time::Unix(claims->Registered.ExpiresAt),
                                "127.0.0.1")
                     .Scan(existed))
      state.SkipWithError(e.Message().c_str());
    auto del = redis->Do({"DEL", counter});
    benchmark::DoNotOptimize(del);
    auto up = (*tx)->Exec("UPDATE users SET last_activity_time = $1 WHERE id = $2 AND history_time IS NULL",
                          core::Now(), w.user.ID);
    if (!up.ok()) state.SkipWithError(up.error().Message().c_str());
    if (auto e = (*tx)->Commit()) state.SkipWithError(e.Message().c_str());
    done.fetch_add(1);
  }
  state.SetItemsProcessed(state.iterations());
}

// wrk on POST /users/login; its requests per second.
double RunWrk(const std::string& url, const std::string& email, int connections, int seconds) {
  const std::string script = "/tmp/v3-login-bench-" + std::to_string(::getpid()) + ".lua";
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "local tag = tostring({}):sub(8)\n"
                           "local n = 0\n"
                           "request = function()\n"
                           "  n = n + 1\n"
                           "  return wrk.format(nil, nil, nil, string.format("
                           "'{\"clientID\":\"wrk-%s-%d\",\"email\":\""
                        << email << "\",\"password\":\"" << kPassword
                        << "\"}', tag, n))\n"
                           "end\n"
                           "response = function(status, headers, body)\n"
                           "  if status ~= 200 then io.stderr:write(status .. ' ' .. body .. '\\n') end\n"
                           "end\n";
  int threads = std::min(connections, 4);
  std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s -s " + script + " " + url + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) Fail("wrk did not start");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::remove(script.c_str());
  std::fprintf(stderr, "%s", out.c_str());
  size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) Fail("no rate in wrk's report");
  return std::atof(out.c_str() + at + 13);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 16, seconds = 10;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--connections=", 0) == 0) {
      connections = std::atoi(a.c_str() + 14);
    } else if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::atoi(a.c_str() + 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // The request log's debug lines go to the standard output; a production setting shows none.
  sharedutil::Log().SetLevel(logging::Level::kInfo);
  auto& w = W();
  std::string url = w.engine->URL() + std::string(Engine::kBase) + "/users/login";
  (void)RunWrk(url, w.user.Email, connections, 2);  // warm-up
  double served = RunWrk(url, w.user.Email, connections, seconds);

  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  // One run of a fixed length, as long as wrk's, so that the count over the wall time is the
  // rate of all threads together.
  int64_t per_thread = std::max<int64_t>(1, static_cast<int64_t>(served * seconds / connections));
  benchmark::RegisterBenchmark("BM_LoginDirect", BM_LoginDirect)
      ->Threads(connections)
      ->Iterations(per_thread)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::ConsoleReporter reporter;
  auto start = std::chrono::steady_clock::now();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double direct = static_cast<double>(done.load()) / wall;
  std::printf("POST /users/login through the back end: %10.0f req/s (wrk, %d connections)\n", served, connections);
  std::printf("the same work issued directly:           %10.0f op/s  (%d threads, %lld in %.1f s)\n", direct,
              connections, static_cast<long long>(done.load()), wall);
  if (direct > 0) std::printf("ratio (back end / direct): %.2f\n", served / direct);
  return 0;
}
