/*
 * Opens a connection to a target through a SOCKS5 proxy. Dial takes the proxy's address and
 * credentials from FromURL, connects, and runs Handshake over that connection. Handshake is
 * strictly sequential: greeting, optional login, CONNECT request, reply. It consumes the reply to
 * its last byte, so the next read on the stream yields the target's own data. After an error the
 * stream may be left in mid-exchange and can't be reused.
 */
#include "platform/socks/socks.h"

#include <algorithm>

#include "platform/core/strconv.h"
#include "platform/net/ip.h"

namespace socks {

namespace {

std::string ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code " + std::to_string(code);
  }
}

}  // namespace

core::Error Handshake(const WriteFn& write, const ReadFullFn& read_full, std::string_view address,
                      const std::optional<Auth>& auth) {
  auto hp = TC_TRY(net::SplitHostPort(address));
  auto port = core::strconv::Atoi(hp.second);
  // Checked before anything is written, so a bad port sends nothing to the proxy. Port 0 passes.
  if (!port.ok() || *port < 0 || *port > 65535) return core::Errorf("socks connect %s: bad port", address);
  bool with_auth = auth && !auth->user.empty();
  // The lengths are explicit because the bytes include NUL, where a plain C string would end. The
  // greeting is version 5, the number of methods, then the methods: 0 for none, 2 for user name
  // and password.
  std::string hello = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  TC_CHECK(write(hello));
  char choice[2];
  TC_CHECK(read_full(choice, 2));
  if (choice[0] != 5) return core::Errorf("socks connect %s: unexpected protocol version %d", address, choice[0]);
  // char may be signed, in which case 0xff would read as -1 and not match without the cast.
  if (static_cast<uint8_t>(choice[1]) == 0xff)
    return core::Errorf("socks connect %s: no acceptable authentication methods", address);
  if (choice[1] == 2) {
    // A proxy can pick method 2 though it wasn't offered. The sizes matter because each is sent as
    // a single byte.
    if (!with_auth || auth->user.size() > 255 || auth->password.size() > 255)
      return core::Errorf("socks connect %s: the proxy asks for credentials", address);
    // The login exchange has its own version number, 1, not the 5 used elsewhere.
    std::string up = "\x01";
    up += static_cast<char>(auth->user.size());
    up += auth->user;
    up += static_cast<char>(auth->password.size());
    up += auth->password;
    TC_CHECK(write(up));
    char st[2];
    TC_CHECK(read_full(st, 2));
    if (st[1] != 0) return core::Errorf("socks connect %s: username/password authentication failed", address);
  } else if (choice[1] != 0) {
    return core::Errorf("socks connect %s: unsupported authentication method %d", address, choice[1]);
  }
  std::string req("\x05\x01\x00", 3);
  if (auto ip = net::ParseIP(hp.first)) {
    bool v4 = std::all_of(ip->begin(), ip->begin() + 10, [](uint8_t b) { return b == 0; }) && (*ip)[10] == 0xff &&
              (*ip)[11] == 0xff;
    if (v4) {
      req += '\x01';
      req.append(reinterpret_cast<const char*>(ip->data()) + 12, 4);
    } else {
      req += '\x04';
      req.append(reinterpret_cast<const char*>(ip->data()), 16);
    }
  } else {
    if (hp.first.size() > 255) return core::Errorf("socks connect %s: host name too long", address);
    req += '\x03';
    req += static_cast<char>(hp.first.size());
    req += hp.first;
  }
  // The port goes high byte first: 8080 is sent as 1f 90.
  req += static_cast<char>((*port >> 8) & 0xff);
  req += static_cast<char>(*port & 0xff);
  TC_CHECK(write(req));
  char head[4];
  TC_CHECK(read_full(head, 4));
  if (head[1] != 0) return core::Errorf("socks connect %s: %s", address, ReplyText(static_cast<uint8_t>(head[1])));
  // The reply ends with an address and a two-byte port, whose values aren't used. Its length
  // depends on the type: 4, 16, or for a name the value of one leading byte.
  size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4;
      break;
    case 4:
      rest = 16;
      break;
    case 3: {
      char n;
      TC_CHECK(read_full(&n, 1));
      rest = static_cast<uint8_t>(n);
      break;
    }
    default:
      return core::Errorf("socks connect %s: unknown address type %d", address, head[3]);
  }
  // Without this read, the leftover bytes would appear to the caller as the start of the target's
  // data; for IPv4 that is 4 + 2 = 6 bytes.
  std::string skip(rest + 2, '\0');
  return read_full(skip.data(), skip.size());
}

core::Result<std::pair<std::string, std::optional<Auth>>> FromURL(const url::URL& proxy) {
  if (proxy.scheme != "socks5" && proxy.scheme != "socks5h")
    return core::Errorf("proxy: unknown scheme: %s", proxy.scheme);
  std::string addr = proxy.host;
  if (proxy.Port().empty()) addr = net::JoinHostPort(proxy.Hostname(), "1080");
  std::optional<Auth> auth;
  if (!proxy.user.empty()) {
    auto colon = proxy.user.find(':');
    // Splits at the first colon, so a:b:c gives user a and password b:c. Without a colon the
    // password is empty.
    auth = Auth{proxy.user.substr(0, colon), colon == std::string::npos ? "" : proxy.user.substr(colon + 1)};
  }
  return std::make_pair(addr, auth);
}

core::Result<std::unique_ptr<net::Conn>> Dial(const url::URL& proxy, std::string_view address) {
  auto [addr, auth] = TC_TRY(FromURL(proxy));
  auto c = TC_TRY(net::Dial(addr));
  net::Conn* raw = c.get();
  // Read may return fewer bytes than asked for, so this loops until n are in. A read of 0 means
  // the proxy closed early and becomes an error.
  auto read_full = [raw](char* p, size_t n) -> core::Error {
    while (n > 0) {
      auto r = raw->Read(p, n);
      if (!r.ok()) return r.error();
      if (*r == 0) return io::ErrUnexpectedEOF;
      p += *r;
      n -= *r;
    }
    return nullptr;
  };
  TC_CHECK(Handshake([raw](std::string_view b) { return raw->Write(b); }, read_full, address, auth));
  return c;
}

}  // namespace socks
