#pragma once
// A plain HTTP/1.0 GET for the start-up tests: the whole reply as it came, or "<error>".
#include <string>

#include "testing/rawhttp/rawhttp.h"

namespace tarvodata::cmd::tarvodata::testhttp {

inline std::string Get(const std::string& address, const std::string& path) {
  auto r = tctest::rawhttp::Get(address, path,
                                {.dial_timeout = 5 * core::Second, .read_timeout = 30 * core::Second, .host = "x"});
  if (!r.ok()) return "<" + r.error().Message() + ">";
  return *r;
}

}  // namespace tarvodata::cmd::tarvodata::testhttp
