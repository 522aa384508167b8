#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace {

using tctest::netns::Peer;

bool InBenchmarkRange(const std::string& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 17) == ((198u << 24 | 18u << 16) >> 17);
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(Peer, ReachesAListenerOnAllAddressesAsAHostOfItsOwn) {
  TC_OUTSIDE_PEER(peer);
  EXPECT_TRUE(InBenchmarkRange(peer.Address())) << peer.Address();
  EXPECT_TRUE(InBenchmarkRange(peer.HostAddress())) << peer.HostAddress();
  EXPECT_NE(peer.Address(), peer.HostAddress());
  auto l = net::Listen(":0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const std::string at = peer.HostEnd((*l)->Addr());
  EXPECT_EQ(at.substr(0, at.rfind(':')), peer.HostAddress());
  std::string seen;
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (c.ok()) seen = (*c)->RemoteAddr();
  });
  auto c = peer.Dial(at);
  server.join();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(seen.substr(0, seen.rfind(':')), peer.Address());
  // Made in the namespace, used from this thread.
  EXPECT_FALSE((*c)->Write("x"));
}

// The machine's loopback address is not the machine from inside: a listener bound to it alone
// is out of the peer's reach.
TEST(Peer, DoesNotReachTheHostsLoopback) {
  TC_OUTSIDE_PEER(peer);
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_FALSE(peer.Dial((*l)->Addr(), core::Second).ok());
  EXPECT_FALSE(peer.Dial(peer.HostEnd((*l)->Addr()), core::Second).ok());
  EXPECT_TRUE(net::Dial((*l)->Addr(), core::Second).ok());
}

TEST(Peer, PeersOfOneProcessAreApartAndGoneOnceDropped) {
  std::string name;
  {
    TC_OUTSIDE_PEER(a);
    TC_OUTSIDE_PEER(b);
    EXPECT_NE(a.Name(), b.Name());
    EXPECT_NE(a.HostAddress(), b.HostAddress());
    EXPECT_NE(a.Address(), b.Address());
    auto l = net::Listen(":0");
    ASSERT_TRUE(l.ok());
    for (const Peer* p : {&a, &b}) {
      std::string seen;
      std::thread server([&] {
        auto c = (*l)->Accept();
        if (c.ok()) seen = (*c)->RemoteAddr();
      });
      auto c = p->Dial(p->HostEnd((*l)->Addr()));
      server.join();
      ASSERT_TRUE(c.ok()) << c.error().Message();
      EXPECT_EQ(seen.substr(0, seen.rfind(':')), p->Address());
    }
    name = a.Name();
    ASSERT_TRUE(Exists("/run/netns/" + name));
  }
  EXPECT_FALSE(Exists("/run/netns/" + name));
}

// A test process that crashed never removed its namespace: the next one to make a peer does.
TEST(Peer, WhatAnEndedProcessLeftIsRemoved) {
  {
    TC_OUTSIDE_PEER(probe);  // namespaces can be made here at all
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto p = Peer::Make();
    std::string name = p.ok() ? (*p)->Name() + "\n" + (*p)->HostAddress() : "";
    (void)!::write(fds[1], name.data(), name.size());
    ::_exit(0);  // as a crash would: no destructor runs
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_NE(got.find('\n'), std::string::npos) << "the child made no namespace";
  const std::string left = got.substr(0, got.find('\n'));
  ASSERT_TRUE(Exists("/run/netns/" + left));
  TC_OUTSIDE_PEER(next);
  EXPECT_FALSE(Exists("/run/netns/" + left));
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net"))
    EXPECT_FALSE(e.path().filename().string().starts_with("tce" + std::to_string(child) + "h")) << e.path();
  // Its addresses are free again: a listener of this machine's cannot be bound to them.
  EXPECT_FALSE(net::Listen(got.substr(got.find('\n') + 1) + ":0").ok());
}

}  // namespace
