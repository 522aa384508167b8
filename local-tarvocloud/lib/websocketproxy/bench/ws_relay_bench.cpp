// Websocket messages through the proxy, its sessions copied by two tasks (plain
// connections) or relayed on the I/O loops: round trips of a small and a large message,
// and a backend's stream of messages to the client.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "local-tarvocloud/lib/mux/relay.h"
#include "local-tarvocloud/lib/mux/testing/loop_server.h"
#include "local-tarvocloud/lib/websocketproxy/websocketproxy.h"
#include "platform/http/httptest/httptest.h"

namespace mux = local_tarvocloud::lib::mux;
using local_tarvocloud::lib::websocketproxy::WebsocketProxy;

namespace {

// Echoes every message; on /stream sends the first message's size back endlessly.
std::unique_ptr<httptest::Server> Backend() {
  return std::make_unique<httptest::Server>([](http::ResponseWriter& w, http::Request& r) {
    auto c = ws::Upgrade(ws::Upgrader{.CheckOrigin = [](const http::Request&) { return true; }}, w, r, {});
    if (!c.ok()) return;
    if (r.url.path == "/stream") {
      auto m = (*c)->ReadMessage();
      if (!m.ok()) return;
      // WriteMessage returns an error that is true on failure, so this runs until the connection
      // is gone; the client stops the stream by closing.
      while (!(*c)->WriteMessage(ws::MessageType::kBinary, m->second)) {
      }
      return;
    }
    for (;;) {
      auto m = (*c)->ReadMessage();
      if (!m.ok() || (*c)->WriteMessage(m->first, m->second)) return;
    }
  });
}

// Exactly one of tasks and loops is set. Members are destroyed in reverse order, so the front
// server goes before the proxy and backend it uses. The Backend callback captures this, so the
// object must stay where it was built.
struct Proxy {
  std::unique_ptr<httptest::Server> backend = Backend();
  std::shared_ptr<WebsocketProxy> proxy = std::make_shared<WebsocketProxy>();
  std::unique_ptr<httptest::Server> tasks;
  std::unique_ptr<mux::testsupport::LoopServer> loops;
  explicit Proxy(bool on_loops) {
    // A set Logger keeps the proxy from its default, which writes debug lines to standard output.
    proxy->Logger = logging::Logger();
    proxy->Backend = [this](const http::Request& r) -> std::optional<std::string> {
      return "ws://" + backend->Addr() + r.url.path;
    };
    if (on_loops) {
      // The proxy relays without blocking only if both connections can be driven that way, so the
      // backend is dialled through mux as well.
      proxy->Dialer = [](const std::string& url, const http::Header& h, ws::HandshakeReply* reply) {
        return ws::DialWith(mux::DialByteNetConn, url, h, reply);
      };
      loops = std::make_unique<mux::testsupport::LoopServer>(proxy);
    } else {
      tasks = std::make_unique<httptest::Server>(proxy);
    }
  }
  std::string Addr() const { return loops ? loops->Addr() : tasks->Addr(); }
};

void BM_RoundTrip(benchmark::State& state) {
  Proxy p(state.range(0) != 0);
  auto c = ws::Dial("ws://" + p.Addr() + "/echo", {});
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  std::string msg(static_cast<size_t>(state.range(1)), 'm');
  // One message is in flight at a time, so this measures latency; the dial above is not timed.
  for (auto _ : state) {
    if ((*c)->WriteMessage(ws::MessageType::kBinary, msg)) return state.SkipWithError("write");
    auto m = (*c)->ReadMessage();
    if (!m.ok()) return state.SkipWithError(m.error().Message().c_str());
  }
  // Each message is counted once out and once back: 64 bytes give 128 an iteration.
  state.SetBytesProcessed(state.iterations() * state.range(1) * 2);
  state.SetLabel(state.range(0) ? "loops" : "tasks");
}
// Wall time is used because the proxy and backend work on other threads, which this thread's CPU
// time would miss.
BENCHMARK(BM_RoundTrip)->ArgsProduct({{0, 1}, {64, 64 << 10}})->UseRealTime();

void BM_Stream(benchmark::State& state) {
  Proxy p(state.range(0) != 0);
  auto c = ws::Dial("ws://" + p.Addr() + "/stream", {});
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  // The backend waits for this message and repeats its payload, so its size sets that of every
  // streamed message.
  if ((*c)->WriteMessage(ws::MessageType::kBinary, std::string(static_cast<size_t>(state.range(1)), 's')))
    return state.SkipWithError("write");
  for (auto _ : state) {
    auto m = (*c)->ReadMessage();
    if (!m.ok()) return state.SkipWithError(m.error().Message().c_str());
  }
  // Only the backend's direction is counted, hence no doubling as in the round trip.
  state.SetBytesProcessed(state.iterations() * state.range(1));
  state.SetLabel(state.range(0) ? "loops" : "tasks");
  (void)(*c)->Close();
}
// Message sizes are 1024 and 262144 bytes, each run with both kinds of front server.
BENCHMARK(BM_Stream)->ArgsProduct({{0, 1}, {1 << 10, 256 << 10}})->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
