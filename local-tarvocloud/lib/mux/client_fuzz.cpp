// Feeds arbitrary bytes to the client end of a session: whatever arrives, the session
// must end cleanly at the end of the input, and every stream must end with it.
#include <cstdint>
#include <thread>

#include "local-tarvocloud/lib/mux/fuzz_conn.h"
#include "local-tarvocloud/lib/mux/mux.h"

namespace mux = local_tarvocloud::lib::mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mux::Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.AcceptBacklog = 8;
  cfg.ConnectionWriteTimeout = core::Second;
  cfg.MaxStreamWindowSize = 1 << 20;
  auto r = mux::Client(std::make_unique<mux::ScriptConn>(std::string(reinterpret_cast<const char*>(data), size)), &cfg);
  if (!r.ok()) std::abort();
  auto s = *r;
  // The client end opens a stream of its own first, as the tunnel does.
  std::unique_ptr<mux::Stream> mine;
  if (auto st = s->OpenStream(); st.ok()) {
    mine = std::move(*st);
    (void)mine->Write("hello");
  }
  std::thread acceptor([&] {
    for (;;) {
      auto st = s->AcceptStream();
      if (!st.ok()) break;
      char b[256];
      for (;;) {
        auto rr = (*st)->Read(b, sizeof b);
        if (!rr.ok() || *rr == 0) break;
      }
      (void)(*st)->Write("x");
    }
  });
  if (mine) {
    char b[256];
    for (;;) {
      auto r = mine->Read(b, sizeof b);
      if (!r.ok() || *r == 0) break;
    }
  }
  s->WaitClosed();
  acceptor.join();
  return 0;
}
