#include "testing/rawhttp/rawhttp.h"

#include "platform/net/net.h"

namespace tctest::rawhttp {

core::Result<std::string> Get(const std::string& address, const std::string& target, const Options& opts) {
  auto c = TC_TRY(net::Dial(address, opts.dial_timeout));
  if (opts.read_timeout.Nanoseconds() > 0) TC_CHECK(c->SetReadTimeout(opts.read_timeout));
  TC_CHECK(c->Write("GET " + target + " HTTP/1.0\r\nHost: " + opts.host + "\r\n\r\n"));
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tctest::rawhttp
