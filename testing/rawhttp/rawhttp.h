#pragma once
// A plain HTTP/1.0 GET for tests of a running program: the whole reply as it came, headers
// included, read until the server closes the connection.
#include <string>

#include "platform/core/core.h"

namespace tctest::rawhttp {

struct Options {
  core::Duration dial_timeout = 5 * core::Second;
  core::Duration read_timeout{};   // zero: no limit
  std::string host = "localhost";  // the Host header
};

// The reply, or the error of the dial or the request's write. A read that fails midway ends
// the reply there.
core::Result<std::string> Get(const std::string& address, const std::string& target, const Options& opts = {});

}  // namespace tctest::rawhttp
