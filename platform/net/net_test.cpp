/*
 * Drives the connection calls over real loopback sockets and the in-memory pair. The socket tests
 * listen on port 0 and dial the address the listener reports, so they need no fixed port. Blocking
 * calls run in a second thread while the test thread closes the object under them. The resolver
 * test changes mounts and network, so it runs in a child process that reports through its exit
 * code.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testing/require/require.h"

TEST(Net, SplitAndJoin) {
  EXPECT_EQ(net::SplitHostPort("127.0.0.1:80")->first, "127.0.0.1");
  EXPECT_EQ(net::SplitHostPort("[::1]:443")->first, "::1");
  EXPECT_EQ(net::SplitHostPort("[::1]:443")->second, "443");
  EXPECT_EQ(net::SplitHostPort("host").error().Message(), "address host: missing port in address");
  // Two colons without brackets leave the split between host and port ambiguous, so this is
  // refused; joining adds the brackets for the same reason.
  EXPECT_FALSE(net::SplitHostPort("a:b:c").ok());
  EXPECT_EQ(net::JoinHostPort("::1", "80"), "[::1]:80");
}

TEST(Net, CloseWakesBlockedReadAndAccept) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto c = net::Dial((*l)->Addr(), core::Second);
  ASSERT_TRUE(c.ok());
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());
  // Written by the reader thread and looked at only after the join. A Read that returns normally
  // is turned into an error of its own, so the comparison fails with it.
  core::Error read_err;
  auto t = core::Spawn("reader", [&](std::stop_token) {
    char b[8];
    auto n = (*s)->Read(b, sizeof b);
    read_err = n.ok() ? core::errors::New("read returned") : n.error();
  });
  // Gives the reader time to block, so that Close has a waiting thread to wake.
  core::SleepFor(50 * core::Millisecond);
  EXPECT_FALSE((*s)->Close());
  t.join();
  EXPECT_EQ(read_err, net::ErrClosed);

  core::Error accept_err;
  auto a = core::Spawn("acceptor", [&](std::stop_token) {
    auto r = (*l)->Accept();
    accept_err = r.ok() ? core::errors::New("accepted") : r.error();
  });
  core::SleepFor(50 * core::Millisecond);
  EXPECT_FALSE((*l)->Close());
  a.join();
  EXPECT_EQ(accept_err, net::ErrClosed);
}

TEST(Net, ReadTimeout) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The kernel completes the handshake from the listen backlog, so this succeeds without an
  // Accept. Nothing is ever sent, which leaves the Read only its limit to end on.
  auto c = net::Dial((*l)->Addr(), core::Second);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->SetReadTimeout(50 * core::Millisecond));
  char b[4];
  auto n = (*c)->Read(b, sizeof b);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(core::errors::Is(n.error(), net::ErrTimeout)) << n.error().Message();
}

TEST(Net, Pipe) {
  auto [a, b] = net::Pipe();
  // Nobody is reading yet and both ends share this thread, so the pair has to buffer the bytes.
  ASSERT_FALSE(a->Write("hi"));
  char buf[8];
  auto n = b->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  EXPECT_FALSE(a->Close());
  n = b->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(Net, ListenFailuresReadAsGo) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The first listener still holds the port, so this bind must fail.
  auto again = net::Listen((*l)->Addr());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "listen tcp " + (*l)->Addr() + ": bind: address already in use");
  auto ka = net::Listen("127.0.0.1:0", 180 * core::Second);
  ASSERT_TRUE(ka.ok());
  auto c = net::Dial((*ka)->Addr(), core::Second);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*ka)->Accept().ok());
}

// A dial always has a time limit: one that names none gets the default, and zero is refused.
TEST(Dial, RefusesToWaitWithoutALimit) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  for (core::Duration bad : {core::Duration(), core::Duration(-1)}) {
    auto c = net::Dial((*l)->Addr(), bad);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(core::errors::Is(c.error(), net::ErrNoTimeLimit)) << c.error().Message();
  }
  EXPECT_TRUE(net::Dial((*l)->Addr()).ok());
}

namespace {

// In a child of its own, with a network and a mount namespace: the only name server is one
// on this host's loopback that reads nothing and answers nothing, and the resolver would
// wait 30 s for it. Exits 0 when the dial gave up within its own limit.
void DialWithASilentResolver() {
  ::alarm(60);
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) std::_Exit(20);
  // Without private propagation the bind mount over resolv.conf could spread to the host's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) std::_Exit(21);
  char dir[] = "/tmp/silent-resolver-XXXXXX";
  if (!::mkdtemp(dir)) std::_Exit(22);
  std::string conf = std::string(dir) + "/resolv.conf";
  if (std::FILE* f = std::fopen(conf.c_str(), "w")) {
    std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", f);
    std::fclose(f);
  }
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) std::_Exit(23);
  // A new network namespace starts with its loopback down.
  if (std::system("ip link set lo up") != 0) std::_Exit(24);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never read: queries queue up here, whereas a closed port would answer with an ICMP
  // error and end the look-up early.
  if (::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::_Exit(25);
  auto start = core::Now();
  auto c = net::Dial("nobody-answers.example:80", core::Second);
  core::Duration took = core::Now().Sub(start);
  if (c.ok()) std::_Exit(26);
  if (!core::errors::Is(c.error(), net::ErrTimeout)) {
    std::fprintf(stderr, "dial failed otherwise: %s\n", c.error().Message().c_str());
    std::_Exit(27);
  }
  // Ten seconds leaves a slow machine room beyond the 1 s limit, yet stays well under the
  // resolver's 30 s.
  if (took > 10 * core::Second) {
    std::fprintf(stderr, "the dial took %s\n", took.String().c_str());
    std::_Exit(28);
  }
  // Many dials at a resolver that never answers: each one ends at its own deadline.
  for (int i = 0; i < 20; i++)
    if (net::Dial("nobody-answers.example:80", 50 * core::Millisecond).ok()) std::_Exit(29);
  std::_Exit(0);
}

}  // namespace

// The name look-up is part of the dial and its time limit.
TEST(Dial, TheNameLookUpIsWithinTheTimeLimit) {
  TC_REQUIRE(::geteuid() == 0, "making network and mount namespaces needs root");
  // Runs the child from a fresh start of the test binary, as a plain fork copies only the calling
  // thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DialWithASilentResolver(), ::testing::ExitedWithCode(0), "");
}
