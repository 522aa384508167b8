/*
 * Times the two ends of a log call's cost: a debug call stopped by the info threshold before any
 * formatting, and an info call that carries three fields, is encoded as JSON and goes to a sink
 * that discards it.
 */
#include <benchmark/benchmark.h>

#include "platform/log/log.h"

namespace {

logging::Logger Mem(logging::Level level) {
  logging::Options o;
  o.level = level;
  o.outputs.push_back(logging::Output{std::make_shared<logging::MemorySink>(), logging::NewJSONFormatter()});
  return logging::Logger(o);
}

void BM_Disabled(benchmark::State& s) {
  logging::Logger l = Mem(logging::Level::kInfo).With("requestID", "abc");
  for (auto _ : s) l.Debugf("request %s took %d ms", "GET /x", 12);
}
BENCHMARK(BM_Disabled);

// Reports success and stores nothing, so the loop's time excludes output and memory does not grow
// with iterations.
class Null : public logging::Sink {
 public:
  core::Error Write(std::string_view) override { return nullptr; }
};

void BM_JSONLine(benchmark::State& s) {
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs.push_back(logging::Output{std::make_shared<Null>(), logging::NewJSONFormatter()});
  logging::Logger l = logging::Logger(o).WithFields({{"requestID", "abc"}, {"status", 200}, {"path", "/api/v1/x"}});
  for (auto _ : s) l.Info("request served");
}
BENCHMARK(BM_JSONLine);

}  // namespace

BENCHMARK_MAIN();
