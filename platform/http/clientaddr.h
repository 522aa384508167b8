#pragma once
// The address of the client a request came from. Forwarding headers are anyone's to write:
// they are believed only from the proxies in front (the TCP peer in one of the trusted
// networks); otherwise the peer itself is the client, in audit records, sessions and logs.
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip.h"

namespace http {

class Header;
class Request;

// The trusted proxy's report ("X-Real-Ip", else the first "X-Forwarded-For" entry, blanks
// trimmed) when the peer is in one of trusted and reports one; else the peer's host.
std::string ClientAddress(const Request& r, const std::vector<net::IPNet>& trusted);
// The same from a peer ("host:port") and the fields it sent, before a request is made of them.
std::string ClientAddress(std::string_view remote_addr, const Header& h, const std::vector<net::IPNet>& trusted);

// 127.0.0.0/8 and ::1/128: the front web server on the same machine.
const std::vector<net::IPNet>& LoopbackNetworks();

}  // namespace http
