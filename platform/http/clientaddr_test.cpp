/*
 * Runs ClientAddress over a table of peers and headers, then asks about one request under
 * different trusted lists.
 */
#include "platform/http/clientaddr.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"

namespace {

TEST(ClientAddress, ForwardingHeadersOnlyFromTrustedPeers) {
  const auto trusted = *net::ParseCIDRList("127.0.0.0/8,::1/128,10.20.0.0/16");
  struct Case {
    // An empty real or forwarded leaves that field out of the request altogether. The peer
    // "garbage" has no port to split off, so the wanted address is empty although a header names
    // one.
    std::string peer, real, forwarded, want;
  } cases[] = {
      {"127.0.0.1:5000", "", "", "127.0.0.1"},
      {"127.0.0.1:5000", " 198.51.100.7 ", "203.0.113.1", "198.51.100.7"},
      {"127.0.0.1:5000", "", " 203.0.113.1 , 10.20.0.1", "203.0.113.1"},
      {"[::1]:5000", "198.51.100.7", "", "198.51.100.7"},
      {"10.20.3.4:1", "", "203.0.113.1", "203.0.113.1"},
      // Anyone else writes what it likes into the headers: the peer is the client.
      {"192.0.2.2:5000", "127.0.0.1", "127.0.0.1", "192.0.2.2"},
      {"203.0.113.9:80", "", "10.20.0.1", "203.0.113.9"},
      {"[2001:db8::1]:80", "127.0.0.1", "", "2001:db8::1"},
      {"garbage", "198.51.100.7", "", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.peer;
    if (!c.real.empty()) r.header.Set("X-Real-Ip", c.real);
    if (!c.forwarded.empty()) r.header.Set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(http::ClientAddress(r, trusted), c.want) << c.peer << " " << c.real << " " << c.forwarded;
  }
  http::Request r;
  r.remote_addr = "127.0.0.1:1";
  r.header.Set("X-Real-Ip", "198.51.100.7");
  // The request stays the same and only the list changes: with no networks the loopback peer is
  // itself the client, with the loopback ones its header counts.
  EXPECT_EQ(http::ClientAddress(r, {}), "127.0.0.1") << "no proxy trusted";
  EXPECT_EQ(http::ClientAddress(r, http::LoopbackNetworks()), "198.51.100.7");
}

}  // namespace
