/*
 * Checks address parsing, client keys and CIDR matching through literal text, with no socket
 * opened. Table rows are streamed into their expectations, so a failure names its row. Many rows
 * sit at an edge: mapped IPv4, zero-length and full-length prefixes, a prefix one past its limit.
 */
#include "platform/net/ip.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(IP, ParseAndLoopback) {
  struct Case {
    const char* text;
    bool ip, loopback;
  } cases[] = {{"127.0.0.1", true, true},
               {"127.9.8.7", true, true},
               {"::1", true, true},
               {"::ffff:127.0.0.1", true, true},
               {"10.0.0.1", true, false},
               {"::2", true, false},
               {"128.0.0.1", true, false},
               {"localhost", false, false},
               {"127.0.0.1:80", false, false},
               {"", false, false}};
  for (auto& c : cases) {
    auto ip = ParseIP(c.text);
    EXPECT_EQ(ip.has_value(), c.ip) << c.text;
    if (ip) {
      EXPECT_EQ(IsLoopback(*ip), c.loopback) << c.text;
    }
  }
}

// Addresses of one IPv6 /64 share one key, whatever their last 64 bits; IPv4 addresses each
// have their own.
TEST(IP, ShareKeys) {
  // The mapped address must give the plain IPv4 key, so a peer counts once however its address is
  // written.
  struct Case {
    const char* host;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:abcd::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.2", "10.0.0.2"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"host.example", "host.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareKey(c.host), c.key) << c.host;
}

TEST(IP, CIDRMembership) {
  // In the /25 row the last byte's mask is 0x80: 200 keeps that bit and the network's 0 does not,
  // so the address is outside.
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.77/24", "192.168.1.1", true},
      {"192.168.1.0/25", "192.168.1.200", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"10.0.0.5/32", "10.0.0.6", false},
  };
  for (auto& c : cases) {
    auto n = ParseCIDR(c.net);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(n.ok()) << c.net;
    EXPECT_EQ(n->Contains(*ParseIP(c.ip)), c.in) << c.net << " " << c.ip;
  }
  // 33 and 129 are each one past their family's limit, which is checked before 96 is added to an
  // IPv4 prefix.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "x/8", "10.0.0.0/-1", "10.0.0.0/a"})
    EXPECT_FALSE(ParseCIDR(bad).ok()) << bad;
}

TEST(IP, CIDRLists) {
  // The doubled and the trailing comma make empty items, which add no network.
  auto l = ParseCIDRList(" 10.0.0.0/8 ,, ::1/128,");
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_TRUE((*l)[1].Contains(*ParseIP("::1")));
  EXPECT_TRUE(ParseCIDRList(" ")->empty());
  // The second item has no slash; the error quotes that item alone, not the list.
  auto bad = ParseCIDRList("10.0.0.0/8,10.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid CIDR address: 10.0.0.1");
}

}  // namespace
}  // namespace net
