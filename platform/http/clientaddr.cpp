/*
 * Settles whether the peer is trusted before it looks at any forwarding header, then takes the
 * first non-empty report and falls back to the peer.
 */
#include "platform/http/clientaddr.h"

#include "platform/core/strings.h"
#include "platform/http/request.h"

namespace http {

namespace {

// An address that does not split gives an empty host, which Trusted turns down.
std::string PeerHost(std::string_view remote_addr) {
  auto hp = net::SplitHostPort(remote_addr);
  return hp.ok() ? hp->first : "";
}

bool Trusted(const std::string& host, const std::vector<net::IPNet>& nets) {
  auto ip = net::ParseIP(host);
  if (!ip) return false;
  for (const auto& n : nets)
    if (n.Contains(*ip)) return true;
  return false;
}

}  // namespace

std::string ClientAddress(const Request& r, const std::vector<net::IPNet>& trusted) {
  return ClientAddress(r.remote_addr, r.header, trusted);
}

std::string ClientAddress(std::string_view remote_addr, const Header& h, const std::vector<net::IPNet>& trusted) {
  std::string peer = PeerHost(remote_addr);
  if (!Trusted(peer, trusted)) return peer;
  constexpr std::string_view kBlanks = " \t\r\n";
  // Read in place: a proxied request asks this of every request, and only the address is kept.
  auto first = [&h](std::string_view key) {
    const auto* v = h.Values(key);
    return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
  };
  std::string_view ip = core::strings::Trim(first("X-Real-Ip"), kBlanks);
  if (!ip.empty()) return std::string(ip);
  std::string_view fwd = first("X-Forwarded-For");
  ip = core::strings::Trim(fwd.substr(0, fwd.find(',')), kBlanks);
  return ip.empty() ? peer : std::string(ip);
}

const std::vector<net::IPNet>& LoopbackNetworks() {
  // Built once on first use and never destroyed, so the reference stays valid even while the
  // program exits.
  static const auto* nets = new std::vector<net::IPNet>(*net::ParseCIDRList("127.0.0.0/8,::1/128"));
  return *nets;
}

}  // namespace http
