#pragma once
// A plain HTTP/1.0 GET for the start-up tests: the whole reply as it came.
#include <string>

#include "platform/net/net.h"

namespace tarvodata::cmd::tarvodata::testhttp {

inline std::string Get(const std::string& address, const std::string& path) {
  auto c = net::Dial(address, 5 * core::Second);
  if (!c.ok()) return "<" + c.error().Message() + ">";
  (void)(*c)->SetReadTimeout(30 * core::Second);
  if (core::Error e = (*c)->Write("GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n")) return "<" + e.Message() + ">";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tarvodata::cmd::tarvodata::testhttp
