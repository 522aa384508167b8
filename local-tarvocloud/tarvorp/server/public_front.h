#pragma once
// The public port on the event loop. Request heads and bodies are read, and plain
// exchanges carried to the agent's stream and back, without a thread per connection or per
// exchange; the decision (which may ask the back end) and the bookkeeping after an
// exchange run on a few threads of their own. Everything else (web sockets, RTSP, the
// relay's own routes, HTTP/2, heads it cannot take) goes to the HTTP server with the
// bytes already read.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace local_tarvocloud::lib::mux {
class Listener;
}

namespace local_tarvocloud::tarvorp::server {

class AuditSender;
class ConnService;
class PublicAuthChecker;
class Registry;

struct PublicFrontOptions {
  // The limits of the HTTP server: head, idle and stalled-body time, the connection
  // cap; the fallback server takes the same.
  http::ServerOptions server;
  // Threads for the decisions and the bookkeeping.
  int workers = 8;
};

class PublicFront {
 public:
  PublicFront(ConnService& conns, logging::Logger log, std::shared_ptr<Registry> registry,
              std::shared_ptr<PublicAuthChecker> checker, std::shared_ptr<AuditSender> audit,
              PublicFrontOptions options = {});
  // Closes, then waits a little for the connections to let go.
  ~PublicFront();
  PublicFront(const PublicFront&) = delete;
  PublicFront& operator=(const PublicFront&) = delete;

  // Serves the listener until Close (then http::ErrServerClosed).
  core::Error Serve(std::unique_ptr<lib::mux::Listener> listener);
  // Stops accepting and ends every connection.
  void Close();
  // Connections served on the loop now (not those handed to the HTTP server).
  size_t LoopConns() const;
  // Connections handed to the HTTP server and still open (taken-over ones included).
  size_t HandedOff() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace local_tarvocloud::tarvorp::server
