// Bytes through one multiplexed loopback connection, plain TCP or TLS, with 1 and 8 streams
// writing at once; bench/mux_vs_iperf.sh sets the figures beside iperf3 on the same loopback.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/lib/mux/testing/self_signed.h"

namespace mux = local_tarvocloud::lib::mux;

namespace {

void Streams(benchmark::State& state, bool tls) {
  const int streams = static_cast<int>(state.range(0));
  std::unique_ptr<mux::Listener> l;
  if (tls) {
    auto [cert, key] = mux::testsupport::SelfSignedLocalhost();
    l = std::move(*mux::ListenTLS("127.0.0.1:0", cert, key));
  } else {
    l = std::move(*mux::ListenTCP("127.0.0.1:0"));
  }
  // Accept blocks until a connection comes, so it waits on a thread of its own while this one
  // dials.
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  auto c = tls ? *mux::DialTLS(l->Addr(), "localhost") : *mux::DialTCP(l->Addr());
  mux::Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.LogOutput = nullptr;
  cfg.MaxStreamWindowSize = 16000000;
  auto client = *mux::Client(std::move(c), &cfg);
  auto server = *mux::Server(std::move(*accepted.get()), &cfg);
  constexpr size_t kChunk = 128 * 1024;
  constexpr size_t kPerStream = 64 << 20;  // per iteration
  std::vector<std::unique_ptr<mux::Stream>> out, in;
  // Each stream is accepted before the next is opened, so out[i] and in[i] are the two ends of one
  // stream.
  for (int i = 0; i < streams; i++) {
    out.push_back(std::move(*client->OpenStream()));
    in.push_back(std::move(*server->AcceptStream()));
  }
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; i++) {
      // i is captured by value because the loop changes it while the threads run; the rest
      // outlives them and is shared by reference.
      ts.emplace_back([&, i] {
        // 64 MiB in 128 KiB chunks makes 512 writes per stream.
        for (size_t n = 0; n < kPerStream; n += kChunk)
          if (out[i]->Write(chunk)) return;
      });
      ts.emplace_back([&, i] {
        std::string buf(kChunk, '\0');
        size_t got = 0;
        // A read may return less than a full buffer, so the loop counts bytes, not calls.
        while (got < kPerStream) {
          auto r = in[i]->Read(buf.data(), buf.size());
          if (!r.ok() || *r == 0) return;
          got += *r;
        }
      });
    }
    // Joining drains the streams before the next iteration, which reuses them.
    for (auto& t : ts) t.join();
  }
  // With 8 streams an iteration counts 8 * 67108864 = 536870912 bytes, each byte once though it is
  // both written and read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * streams * static_cast<int64_t>(kPerStream));
}

void BM_Streams(benchmark::State& state) { Streams(state, false); }
void BM_StreamsTLS(benchmark::State& state) { Streams(state, true); }

}  // namespace

// Arg sets the stream count; wall time is used since this thread mostly waits in join.
BENCHMARK(BM_Streams)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StreamsTLS)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

BENCHMARK_MAIN();
