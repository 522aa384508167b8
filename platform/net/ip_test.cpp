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

// One client is one IPv4 address or one IPv6 /64, whether named with its port or without.
TEST(IP, ClientKeys) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {{"10.1.2.3:443", "10.1.2.3"},
               {"10.1.2.3", "10.1.2.3"},
               {"[::ffff:10.1.2.3]:80", "10.1.2.3"},
               {"[2001:db8:1:2:aaaa::1]:5000", "2001:db8:1:2::/64"},
               {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},
               {"[2001:db8:1:3::1]:5000", "2001:db8:1:3::/64"},
               {"[::1]:80", "::/64"},
               {"pipe:1", "pipe:1"},
               {"", ""}};
  for (auto& c : cases) EXPECT_EQ(ClientKey(c.text), c.key) << c.text;
}

TEST(IP, CIDRMembership) {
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
    ASSERT_TRUE(n.ok()) << c.net;
    EXPECT_EQ(n->Contains(*ParseIP(c.ip)), c.in) << c.net << " " << c.ip;
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "x/8", "10.0.0.0/-1", "10.0.0.0/a"})
    EXPECT_FALSE(ParseCIDR(bad).ok()) << bad;
}

TEST(IP, CIDRLists) {
  auto l = ParseCIDRList(" 10.0.0.0/8 ,, ::1/128,");
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_TRUE((*l)[1].Contains(*ParseIP("::1")));
  EXPECT_TRUE(ParseCIDRList(" ")->empty());
  auto bad = ParseCIDRList("10.0.0.0/8,10.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid CIDR address: 10.0.0.1");
}

}  // namespace
}  // namespace net
