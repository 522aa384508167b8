/*
 * Writes request text straight to a connection and collects the bytes that come back, with no
 * decoding of headers or body. Get sends a bare HTTP/1.0 request, while Send takes the caller's
 * method, headers and dialer and also picks out the status.
 */
#include "testing/rawhttp/rawhttp.h"

#include <cstdlib>

#include "platform/core/fmt.h"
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

core::Result<Reply> Send(const std::string& address, const std::string& method, const std::string& target,
                         const netns::Dialer& dial, const std::string& headers, const std::string& body) {
  constexpr core::Duration kLimit = 10 * core::Second;
  auto c = TC_TRY(dial ? dial(address, kLimit) : net::Dial(address, kLimit));
  TC_CHECK(c->SetReadTimeout(kLimit));
  TC_CHECK(c->SetWriteTimeout(kLimit));
  // HTTP/1.1 keeps connections open by default; asking for a close lets the read loop end without
  // waiting out the limit.
  TC_CHECK(c->Write(method + " " + target + " HTTP/1.1\r\nHost: " + address + "\r\n" + headers +
                    "Connection: close\r\n\r\n" + body));
  Reply r;
  char buf[4096];
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    r.whole.append(buf, *n);
  }
  // In "HTTP/1.1 404" the code fills positions 9 to 11, hence at least 12 characters.
  if (r.whole.starts_with("HTTP/1.") && r.whole.size() >= 12) r.status = std::atoi(r.whole.c_str() + 9);
  return r;
}

}  // namespace tctest::rawhttp
