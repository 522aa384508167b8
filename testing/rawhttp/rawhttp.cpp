#include "testing/rawhttp/rawhttp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

core::Result<Reply> Send(const std::string& address, const std::string& method, const std::string& target,
                         const std::string& from, const std::string& headers, const std::string& body) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return core::Errorf("address %q has no port", address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1)
    return core::Errorf("address %q is no IPv4 address", address);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return core::Errorf("socket: %s", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) return core::Errorf("%q is no IPv4 address", from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return core::Errorf("bind %s: %s", from, std::strerror(errno));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return core::Errorf("connect %s: %s", address, std::strerror(errno));
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: " + address + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return core::Errorf("send: %s", std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
  Reply r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.whole.append(buf, static_cast<size_t>(n));
  }
  if (r.whole.starts_with("HTTP/1.") && r.whole.size() >= 12) r.status = std::atoi(r.whole.c_str() + 9);
  return r;
}

}  // namespace tctest::rawhttp
