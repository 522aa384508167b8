#pragma once
// Connections the HTTP/2 tests serve that are not plain sockets.
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/net.h"

namespace http2_testutil {

// Another connection's reads and writes, without its descriptor.
class ForwardingConn : public net::Conn {
 public:
  explicit ForwardingConn(std::unique_ptr<net::Conn> inner) : in_(std::move(inner)) {}
  core::Result<size_t> Read(char* p, size_t n) override { return in_->Read(p, n); }
  core::Error Write(std::string_view p) override { return in_->Write(p); }
  core::Error Close() override { return in_->Close(); }
  std::string LocalAddr() const override { return in_->LocalAddr(); }
  std::string RemoteAddr() const override { return in_->RemoteAddr(); }
  core::Error SetReadTimeout(core::Duration d) override { return in_->SetReadTimeout(d); }
  core::Error SetWriteTimeout(core::Duration d) override { return in_->SetWriteTimeout(d); }

 protected:
  std::unique_ptr<net::Conn> in_;
};
// A connection without a descriptor (a stream of a tunnel): read on the thread that serves it.
using NoFdConn = ForwardingConn;

}  // namespace http2_testutil
