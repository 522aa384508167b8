#include "platform/net/ip.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/core/strconv.h"
#include "platform/core/strings.h"

namespace net {

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // The ten bytes before these stay zero from the initialisation; IsV4 needs both.
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

namespace {

bool IsV4(const IP& ip) {
  for (int i = 0; i < 10; i++)
    if (ip[i]) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; i++)
    if (ip[i]) return false;
  return ip[15] == 1;
}

std::string ShareKey(std::string_view host) {
  auto ip = ParseIP(host);
  if (!ip) return std::string(host);
  char text[INET6_ADDRSTRLEN] = {0};
  if (IsV4(*ip)) {
    ::inet_ntop(AF_INET, ip->data() + 12, text, sizeof text);
    return text;
  }
  // Only the first 8 bytes are copied and the rest stay zero, so hosts of one /64 print alike.
  in6_addr prefix{};
  std::memcpy(&prefix, ip->data(), 8);
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

bool IPNet::Contains(const IP& ip) const {
  for (int i = 0; i < 16; i++) {
    int left = bits - i * 8;
    if (left <= 0) return true;
    uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((ip[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

core::Result<IPNet> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return core::Errorf("invalid CIDR address: %s", text);
  auto ip = ParseIP(text.substr(0, slash));
  auto n = core::strconv::Atoi(text.substr(slash + 1));
  if (!ip || !n.ok()) return core::Errorf("invalid CIDR address: %s", text);
  int max = IsV4(*ip) ? 32 : 128;
  if (*n < 0 || *n > max) return core::Errorf("invalid CIDR address: %s", text);
  IPNet net;
  net.bits = static_cast<int>(*n) + (max == 32 ? 96 : 0);
  for (int i = 0; i < 16; i++) {
    int left = net.bits - i * 8;
    uint8_t mask = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - left));
    net.addr[i] = (*ip)[i] & mask;
  }
  return net;
}

core::Result<std::vector<IPNet>> ParseCIDRList(std::string_view text) {
  std::vector<IPNet> out;
  for (std::string_view part : core::strings::Split(text, std::string_view(","))) {
    std::string_view t = core::strings::TrimSpace(part);
    if (t.empty()) continue;
    out.push_back(TC_TRY(ParseCIDR(t)));
  }
  return out;
}

}  // namespace net
