#pragma once
// Test helpers: a server on a free loopback port and an in-memory reply recorder. Only
// tests link this library.
#include <memory>
#include <string>
#include <thread>

#include "platform/http/recorder.h"
#include "platform/http/server.h"

namespace httptest {

class Server {
 public:
  explicit Server(std::shared_ptr<http::Handler> h, http::ServerOptions o = {});
  explicit Server(http::HandlerFunc f) : Server(http::MakeHandler(std::move(f))) {}
  ~Server();
  // "http://127.0.0.1:port"
  const std::string& URL() const { return url_; }
  const std::string& Addr() const { return addr_; }
  http::Server& server() { return *srv_; }
  // The error Serve returned, once it did.
  core::Error ServeResult();

 private:
  std::unique_ptr<http::Server> srv_;
  std::string addr_, url_;
  std::jthread thread_;
  core::Error serve_err_;
};

// The in-memory reply writer, under the name tests know.
using Recorder = ::http::ResponseRecorder;

}  // namespace httptest
