#pragma once
// A plain HTTP/1.0 GET for tests of a running program: the whole reply as it came, headers
// included, read until the server closes the connection. And one request sent exactly as
// written (method and target untouched, as no client library would send them) over a
// connection of the caller's dialer: a peer's of testing/netns, so that a program sees a
// caller from outside the machine.
#include <string>

#include "platform/core/core.h"
#include "testing/netns/netns.h"

namespace tctest::rawhttp {

struct Options {
  core::Duration dial_timeout = 5 * core::Second;
  core::Duration read_timeout{};   // zero: no limit
  std::string host = "localhost";  // the Host header
};

// The reply, or the error of the dial or the request's write. A read that fails midway ends
// the reply there.
core::Result<std::string> Get(const std::string& address, const std::string& target, const Options& opts = {});

struct Reply {
  int status = 0;     // of the status line; 0 when none came
  std::string whole;  // the reply as it came
};

// "METHOD target HTTP/1.1" with a Host header, the extra header lines (each ending "\r\n"),
// "Connection: close" and the body (its length is the caller's header to write), sent to
// address ("host:port") over a connection of dial (net::Dial when empty); the reply read
// until the server closes or a read waits 10 s.
core::Result<Reply> Send(const std::string& address, const std::string& method, const std::string& target,
                         const netns::Dialer& dial = {}, const std::string& headers = "", const std::string& body = "");

}  // namespace tctest::rawhttp
