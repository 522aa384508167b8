#pragma once
// IP addresses and networks as text: parsing, the loopback test and CIDR membership. IPv4
// is kept in its IPv6-mapped form, so one comparison serves both families.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"

namespace net {

using IP = std::array<uint8_t, 16>;

// "10.0.0.1", "::1", "fe80::1"; nullopt for anything else (a host name, a port).
std::optional<IP> ParseIP(std::string_view text);
// 127.0.0.0/8 and ::1.
bool IsLoopback(const IP& ip);

// The key under which a peer's share of something all peers share is counted: an IPv4 address
// as it is, an IPv6 address by its /64 ("2001:db8:1:2::/64"; one host is often given a whole
// /64), anything that is no address as given.
std::string ShareKey(std::string_view host);

struct IPNet {
  IP addr{};
  int bits = 0;  // of the 128
  bool Contains(const IP& ip) const;
};
// "10.0.0.0/8", "fd00::/8"; an address past the prefix is kept to it.
core::Result<IPNet> ParseCIDR(std::string_view text);
// Comma-separated CIDRs, blanks around each and empty items ignored; the first bad one fails.
core::Result<std::vector<IPNet>> ParseCIDRList(std::string_view text);

}  // namespace net
