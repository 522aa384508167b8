/*
 * Runs an http::Server on a loopback port the system picks, with Serve on its own thread, and
 * joins that thread before reading its error or freeing the server.
 */
#include "platform/http/httptest/httptest.h"

namespace httptest {

Server::Server(std::shared_ptr<http::Handler> h, http::ServerOptions o)
    : srv_(std::make_unique<http::Server>(std::move(h), std::move(o))) {
  auto l = net::Listen("127.0.0.1:0");
  if (!l.ok()) core::Panic("httptest: " + l.error().Message());
  addr_ = (*l)->Addr();
  url_ = "http://" + addr_;
  // The shared box keeps the lambda copyable around a move-only listener.
  auto listener = std::make_shared<std::unique_ptr<net::Listener>>(std::move(*l));
  thread_ =
      core::Spawn("httptest", [this, listener](std::stop_token) { serve_err_ = srv_->Serve(std::move(*listener)); });
}

Server::~Server() {
  (void)srv_->Close();  // always nil
  if (thread_.joinable()) thread_.join();
  srv_.reset();
}

core::Error Server::ServeResult() {
  if (thread_.joinable()) thread_.join();
  return serve_err_;
}

}  // namespace httptest
