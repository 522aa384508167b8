// Serves GET /ping -> "pong" either through our server and engine or through a bare
// Beast server, for tools/bench_http.sh to drive with wrk; the engine also serves
// GET /download?n=BYTES, n bytes copied from a reader (ResponseWriter::ReadFrom), for a
// download's throughput. In h2 mode the same engine speaks cleartext HTTP/2 as well, for
// tools/bench_h2.sh to drive with h2load. With TC_BENCH_AS_CLIENTS set, the loopback peer is
// served as an outside client is (on the handler pool, not as the system's own caller), with no
// share of its own: the bench's connections stand for many clients.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/http/engine.h"
#include "platform/http/server.h"
#include "platform/http/shares.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"

int RunBeast(int port);

namespace {

// n bytes of nothing in particular, as fast as they are asked for.
class Filler : public io::Reader {
 public:
  explicit Filler(int64_t n) : left_(n) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(p, 'd', k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s engine|h2|beast PORT\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[2]);
  if (std::strcmp(argv[1], "beast") == 0) return RunBeast(port);
  auto e = std::make_shared<http::Engine>();
  // One pass-through middleware, as every real engine has some.
  e->Use([](http::Context& c) { c.Next(); });
  e->GET("/ping", {[](http::Context& c) { c.String(200, "pong"); }});
  e->GET("/download", {[](http::Context& c) {
           const int64_t n = std::atoll(c.Request().url.Query().Get("n").c_str());
           Filler body(n);
           c.Writer().Header().Set("Content-Length", std::to_string(n));
           (void)c.Writer().ReadFrom(body);
         }});
  std::shared_ptr<http::Handler> h = e;
  if (std::strcmp(argv[1], "h2") == 0) {
    h = http2::NewH2CHandler(h);
    // h2load's streams (64 connections of 10 at the bench's defaults) stand for many clients
    // but come from one address: past one client's share of requests at once they would be
    // refused, and the bench would measure the share, not the serving.
    http::ClientShares::Process().SetRequests(SIZE_MAX);
  }
  if (const char* v = std::getenv("TC_BENCH_AS_CLIENTS"); v && *v) {
    auto& shares = http::ClientShares::Process();
    shares.SetTrustedProxies({});
    shares.SetRequests(0);
    shares.SetHandlers(0);
    shares.SetConnsPerListener(0);
  }
  http::Server srv(h);
  auto err = srv.ListenAndServe("127.0.0.1:" + std::to_string(port));
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
