#pragma once
// The client side of a SOCKS5 CONNECT (RFC 1928), with user name and password (RFC 1929)
// when given. The handshake runs over any byte stream already open to the proxy; the host
// name travels to the proxy, which resolves it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "platform/net/net.h"
#include "platform/url/url.h"

namespace socks {

struct Auth {
  std::string user, password;
};

using WriteFn = std::function<core::Error(std::string_view)>;
using ReadFullFn = std::function<core::Error(char* p, size_t n)>;

// address: "host:port" of the target.
core::Error Handshake(const WriteFn& write, const ReadFullFn& read_full, std::string_view address,
                      const std::optional<Auth>& auth);

// The proxy's "host:port" of a "socks5://" or "socks5h://" URL (port 1080 when none) and its
// credentials.
core::Result<std::pair<std::string, std::optional<Auth>>> FromURL(const url::URL& proxy);

// TCP to the proxy, then the handshake.
core::Result<std::unique_ptr<net::Conn>> Dial(const url::URL& proxy, std::string_view address);

}  // namespace socks
