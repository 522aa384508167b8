#pragma once
// Test support: a handler served by the blocking HTTP server over connections of the I/O
// loops, as the tunnel hands them over, so a relay the handler starts can run on the
// loops. Included by test files only.
#include <memory>
#include <string>
#include <thread>

#include "local-tarvocloud/lib/mux/relay.h"
#include "platform/http/server.h"

namespace local_tarvocloud::lib::mux::testsupport {

class LoopServer {
 public:
  explicit LoopServer(std::shared_ptr<http::Handler> h, http::ServerOptions o = {})
      : srv_(std::make_unique<http::Server>(std::move(h), std::move(o))) {
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        srv_->ServeConn(std::make_unique<ByteNetConn>(std::move(*c)));
      }
    });
  }
  ~LoopServer() {
    (void)l_->Close();
    accept_ = {};
    (void)srv_->Close();
  }
  std::string Addr() const { return l_->Addr(); }

 private:
  std::unique_ptr<Listener> l_ = std::move(*ListenTCP("127.0.0.1:0"));
  std::unique_ptr<http::Server> srv_;
  std::jthread accept_;
};

}  // namespace local_tarvocloud::lib::mux::testsupport
