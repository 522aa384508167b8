// 100,000 small messages published and consumed through the streaming client (and the
// stand-in server), next to the same load on core NATS alone. Needs TC_NATS_URL and
// TC_STAN_CLUSTER (scripts/services).
// BM_BatchRoundTrip: a consumer that takes batches of 20 messages of 128 kB with at most 20
// in flight, as the events writer does, against a stand-in of its own; it reports how long
// the next batch takes to arrive after the batch's acknowledgements, next to BM_CoreBatch, the
// same batches over core NATS alone.
#include <benchmark/benchmark.h>

#define NATS_HAS_STREAMING
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/queue/queue.h"
#include "testing/stan/server.h"

namespace {

// TC_BENCH_MESSAGES overrides the count for a quick look.
const int kMessages = [] {
  const char* v = std::getenv("TC_BENCH_MESSAGES");
  // atoi gives 0 for text that is not a number, so "abc" and "-5" both fall back to 100000, while
  // "5000" gives 5000.
  return v && std::atoi(v) > 0 ? std::atoi(v) : 100000;
}();
const std::string kPayload = "0123456789abcdef";  // 16 bytes

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return v ? v : "";
}

core::Mutex rates_mu;
std::map<std::string, double> rates TC_GUARDED_BY(rates_mu);

void Record(benchmark::State& state, const std::string& name, double seconds) {
  // state.iterations() covers the whole run, so seconds must be the sum over its rounds: 3 rounds
  // of 100000 messages in 1.5 s give 200000 per second.
  double rate = seconds > 0 ? kMessages * static_cast<double>(state.iterations()) / seconds : 0;
  state.counters["msgs_per_s"] = rate;
  core::MutexLock lock(rates_mu);
  rates[name] = rate;
}

// Counts deliveries until the expected number arrived.
struct Counter {
  core::Mutex mu;
  std::condition_variable cv;
  int64_t n TC_GUARDED_BY(mu) = 0;
  int64_t target TC_GUARDED_BY(mu) = 0;
  void Add() TC_EXCLUDES(mu) {
    core::MutexLock lock(mu);
    // Waking the waiter for each message would slow the load being measured, so it happens every
    // 1000. The target test covers counts that are no multiple of 1000: with a target of 1500 the
    // waiter is woken at 1000 and again at 1500.
    if (++n % 1000 == 0 || n >= target) cv.notify_all();
  }
  // Deliveries may still arrive while the next round is set up.
  void Expect(int64_t want) TC_EXCLUDES(mu) {
    core::MutexLock lock(mu);
    target = want;
  }
  // Returns false if the count is not reached within 120 seconds. want should be the value last
  // given to Expect, or the wake-up for the final message may not come.
  bool Wait(int64_t want) TC_EXCLUDES(mu) {
    core::MutexLock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(120), [&]() TC_REQUIRES(mu) { return n >= want; });
  }
};

void BM_Streaming(benchmark::State& state) {
  int publishers = static_cast<int>(state.range(0));
  queue::ConnectOptions o;
  o.url = Env("TC_NATS_URL");
  o.cluster_id = Env("TC_STAN_CLUSTER");
  o.client_id = "bench-" + core::NewUUID().substr(0, 8);
  auto conn = queue::Connect(o);
  if (!conn.ok()) return state.SkipWithError(conn.error().Message().c_str());
  // A fresh channel name per run keeps messages of earlier runs out of the count.
  std::string channel = "bench." + core::NewUUID().substr(0, 8);
  Counter got;
  // Must be in place before the first publish, since the default start position delivers new
  // messages only.
  auto sub = (*conn)->Subscribe(channel, "", {}, [&](const queue::Message&) { got.Add(); });
  if (!sub.ok()) return state.SkipWithError(sub.error().Message().c_str());
  double total = 0;
  int64_t want = 0;
  for (auto _ : state) {
    // The counter is not reset between rounds, so the goal grows with them: 100000, then 200000.
    want += kMessages;
    got.Expect(want);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::jthread> ts;
    std::atomic<int> failures{0};
    for (int p = 0; p < publishers; p++) {
      ts.push_back(core::Spawn("bench-pub", [&, p](std::stop_token) {
        // Publisher p takes every publishers-th message starting at p, so together they send each
        // index once. With 10 messages and 8 publishers, the first two send 2 each and the other
        // six 1.
        for (int i = p; i < kMessages; i += publishers)
          if ((*conn)->Publish(channel, kPayload)) failures++;
      }));
    }
    // Destroying a jthread joins it, so failures is final when read below. The publishers ignore
    // the stop token and finish their share.
    ts.clear();
    if (failures) return state.SkipWithError("publish failed");
    if (!got.Wait(want)) return state.SkipWithError("deliveries missing");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Record(state, "streaming/" + std::to_string(publishers), total);
  (void)(*conn)->Close();
}

void OnCoreMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  natsMsg_Destroy(m);
  static_cast<Counter*>(closure)->Add();
}

void BM_CoreNats(benchmark::State& state) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, Env("TC_NATS_URL").c_str()) != NATS_OK)
    return state.SkipWithError("cannot connect to NATS");
  std::string subject = "bench.core." + core::NewUUID().substr(0, 8);
  Counter got;
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, nc, subject.c_str(), &OnCoreMsg, &got);
  // -1 lifts both limits, on messages and on bytes. With the default limits the library drops
  // messages once the callback falls too far behind, and Wait would never see the full count.
  natsSubscription_SetPendingLimits(sub, -1, -1);
  natsConnection_Flush(nc);
  double total = 0;
  int64_t want = 0;
  for (auto _ : state) {
    want += kMessages;
    got.Expect(want);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; i++)
      natsConnection_Publish(nc, subject.c_str(), kPayload.data(), static_cast<int>(kPayload.size()));
    // Publish may leave data in the connection's buffer; the flush sends it and waits for the
    // server's reply.
    natsConnection_Flush(nc);
    if (!got.Wait(want)) return state.SkipWithError("deliveries missing");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Record(state, "core", total);
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
}

// Batch waits (seconds) as counters, the median kept for the side-by-side line.
core::Mutex batch_mu;
std::map<std::string, double> batch_p50 TC_GUARDED_BY(batch_mu);

// Takes waits by value because it sorts them. With 99 entries p50 is index 49 and p90 is index 891
// / 10 = 89; for an even count p50 is the upper of the two middle values. With no entries nothing
// is recorded, and main leaves out its comparison line.
void Summarize(benchmark::State& state, const std::string& name, std::vector<double> waits) {
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  double sum = 0;
  for (double w : waits) sum += w;
  state.counters["mean_ms"] = 1000 * sum / static_cast<double>(waits.size());
  state.counters["p50_ms"] = 1000 * waits[waits.size() / 2];
  state.counters["p90_ms"] = 1000 * waits[waits.size() * 9 / 10];
  core::MutexLock lock(batch_mu);
  batch_p50[name] = 1000 * waits[waits.size() / 2];
}

// The consumer acknowledges each full batch on its delivery thread, as the writer does after
// its insert; the time runs from the first acknowledgement to the next batch's last delivery.
void BM_BatchRoundTrip(benchmark::State& state) {
  constexpr int kBatch = 20;
  // 100000 messages give 100 batches; a quick look with 5000 would give 5 and is raised to 20, so
  // that the percentiles have something to work on.
  const int batches = std::max(kMessages / 1000, 20);
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  tctest::stan::Options so;
  so.nats_url = Env("TC_NATS_URL");
  so.cluster_id = "bench-rt-" + core::NewUUID().substr(0, 8);
  auto stan = tctest::stan::Start(so);
  if (!stan.ok()) return state.SkipWithError(stan.error().Message().c_str());
  queue::ConnectOptions o;
  o.url = so.nats_url;
  o.cluster_id = so.cluster_id;
  o.client_id = "bench-rt-pub";
  auto pub = queue::Connect(o);
  // A second client id, as each connection to the cluster needs its own.
  o.client_id = "bench-rt-sub";
  auto conn = queue::Connect(o);
  if (!pub.ok() || !conn.ok()) return state.SkipWithError("cannot connect to the stand-in");
  const std::string channel = "bench.rt";
  // The whole load waits on the channel first, as the writer's backlog does.
  for (int i = 0; i < batches * kBatch; i++)
    if ((*pub)->Publish(channel, payload)) return state.SkipWithError("publish failed");

  core::Mutex mu;
  std::condition_variable_any cv;
  std::vector<queue::Message> batch;
  std::vector<double> waits;  // seconds, one per batch after the first
  std::chrono::steady_clock::time_point acked{};
  int done = 0;
  queue::SubOptions so2;
  // Automatic mode would acknowledge each message as its handler returns, and the server would
  // send on before the batch is full.
  so2.manual_ack = true;
  // Equal to the batch size: the server stops after 20 until acknowledgements arrive. With less, a
  // batch could never fill and the benchmark would time out.
  so2.max_in_flight = kBatch;
  so2.start = queue::StartPosition::kFirst;
  so2.durable_name = "rt";
  auto sub = (*conn)->Subscribe(channel, "writers", so2, [&](const queue::Message& m) {
    core::MutexLock lock(mu);
    // The copied handle keeps the library's message alive until the batch is acknowledged.
    batch.push_back(m);
    if (static_cast<int>(batch.size()) < kBatch) return;
    auto now = std::chrono::steady_clock::now();
    // acked is still at the clock's epoch for the first batch, which has no acknowledgement before
    // it to measure from, so 100 batches give 99 waits.
    if (acked.time_since_epoch().count()) waits.push_back(std::chrono::duration<double>(now - acked).count());
    // Read before the loop, so the time spent sending the 20 acknowledgements counts towards the
    // next wait.
    acked = std::chrono::steady_clock::now();
    for (const auto& b : batch) (void)b.Ack();
    batch.clear();
    if (++done == batches) cv.notify_all();
  });
  if (!sub.ok()) return state.SkipWithError(sub.error().Message().c_str());
  // Consumption began with Subscribe, before this loop, which just waits for the last batch. The
  // result is therefore in the counters from Summarize, not in the benchmark's own time.
  for (auto _ : state) {
    core::MutexLock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(300), [&]() TC_REQUIRES(mu) { return done == batches; }))
      return state.SkipWithError("deliveries missing");
  }
  (void)(*sub)->Close();
  {
    core::MutexLock lock(mu);
    Summarize(state, "streaming", waits);
  }
  (void)(*conn)->Close();
  (void)(*pub)->Close();
  (*stan)->Shutdown();
}

struct CoreBatch {
  core::Mutex mu;
  std::condition_variable_any cv;
  int n TC_GUARDED_BY(mu) = 0;
};

void OnCoreBatchMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  natsMsg_Destroy(m);
  auto* b = static_cast<CoreBatch*>(closure);
  core::MutexLock lock(b->mu);
  b->n++;
  b->cv.notify_all();
}

// The floor of the above: the same batches from one core NATS connection to another, each
// sent once the previous one has arrived.
void BM_CoreBatch(benchmark::State& state) {
  constexpr int kBatch = 20;
  const int batches = std::max(kMessages / 1000, 20);
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  natsConnection *pub = nullptr, *subc = nullptr;
  if (natsConnection_ConnectTo(&pub, Env("TC_NATS_URL").c_str()) != NATS_OK ||
      natsConnection_ConnectTo(&subc, Env("TC_NATS_URL").c_str()) != NATS_OK)
    return state.SkipWithError("cannot connect to NATS");
  std::string subject = "bench.corebatch." + core::NewUUID().substr(0, 8);
  CoreBatch got;
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, subc, subject.c_str(), &OnCoreBatchMsg, &got);
  natsSubscription_SetPendingLimits(sub, -1, -1);
  // Waits until the server knows the subscription. The publisher uses another connection, and core
  // NATS does not keep messages for a subscriber that comes later.
  natsConnection_Flush(subc);
  std::vector<double> waits;
  for (auto _ : state) {
    for (int b = 0; b < batches; b++) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; i++)
        natsConnection_Publish(pub, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
      natsConnection_Flush(pub);
      core::MutexLock lock(got.mu);
      // n runs on across batches, so batch 0 waits for 20 and batch 1 for 40. A second iteration
      // would start again at 20 with n already past it, so this relies on the single iteration
      // registered below.
      if (!got.cv.wait_for(lock, std::chrono::seconds(60),
                           [&]() TC_REQUIRES(got.mu) { return got.n >= (b + 1) * kBatch; }))
        return state.SkipWithError("deliveries missing");
      waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  Summarize(state, "core", waits);
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(pub);
  natsConnection_Destroy(subc);
}

// The argument is the payload size in bytes, 128000. Real time is used because most of the work
// happens on other threads, whose CPU time the default measure would miss.
BENCHMARK(BM_BatchRoundTrip)->Arg(128 * 1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreBatch)->Arg(128 * 1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreNats)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// The argument is the number of publishers, which also names the results "streaming/1" and
// "streaming/8".
BENCHMARK(BM_Streaming)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  core::MutexLock lock(rates_mu);
  // The variable shares its name with the namespace, but a lookup before :: ignores variables, so
  // core::MutexLock below still compiles.
  auto core = rates.find("core");
  for (const auto& [name, rate] : rates) {
    if (name == "core") continue;
    std::printf("%s: %.0f msgs/s", name.c_str(), rate);
    // A command-line filter can leave out the core run, and then the rate is printed alone. With
    // 1000000 msgs/s on core and 50000 on streaming the ratio is 20.0.
    if (core != rates.end() && rate > 0)
      std::printf(", core NATS %.0f msgs/s, core/streaming ratio %.1f", core->second, core->second / rate);
    std::printf("\n");
  }
  core::MutexLock block(batch_mu);
  // count is asked first because operator[] would insert a missing name as 0; the last test keeps
  // the ratio from dividing by zero.
  if (batch_p50.count("streaming") && batch_p50.count("core") && batch_p50["core"] > 0)
    std::printf("batch of 20 x 128 kB, median: streaming %.2f ms after the acks, core NATS %.2f ms, ratio %.2f\n",
                batch_p50["streaming"], batch_p50["core"], batch_p50["streaming"] / batch_p50["core"]);
  return 0;
}
