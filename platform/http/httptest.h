#pragma once
// Test helpers: a server on a free loopback port and an in-memory reply recorder.
#include <memory>
#include <string>
#include <thread>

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

// Keeps what a handler wrote: status (200 until set), header and body.
class Recorder : public http::ResponseWriter {
 public:
  ::http::Header& Header() override { return header_; }
  core::Result<size_t> Write(std::string_view p) override {
    if (!wrote_header_) WriteHeader(200);
    body.append(p);
    return p.size();
  }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    code = status;
    sent_header = header_;
  }
  void Flush() override { flushed = true; }
  bool CanFlush() const override { return true; }

  int code = 200;
  std::string body;
  ::http::Header sent_header;
  bool flushed = false;
  bool wrote_header() const { return wrote_header_; }

 private:
  ::http::Header header_;
  bool wrote_header_ = false;
};

}  // namespace httptest
