// Serves GET /ping -> "pong" either through our server and engine or through a bare
// Beast server, for tools/bench_http.sh to drive with wrk.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/http/engine.h"
#include "platform/http/server.h"

int RunBeast(int port);

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s engine|beast PORT\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[2]);
  if (std::strcmp(argv[1], "beast") == 0) return RunBeast(port);
  auto e = std::make_shared<http::Engine>();
  // One pass-through middleware, as every real engine has some.
  e->Use([](http::Context& c) { c.Next(); });
  e->GET("/ping", {[](http::Context& c) { c.String(200, "pong"); }});
  http::Server srv(e);
  auto err = srv.ListenAndServe("127.0.0.1:" + std::to_string(port));
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
