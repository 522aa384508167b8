#include "platform/net/net.h"

#include <gtest/gtest.h>

TEST(Net, SplitAndJoin) {
  EXPECT_EQ(net::SplitHostPort("127.0.0.1:80")->first, "127.0.0.1");
  EXPECT_EQ(net::SplitHostPort("[::1]:443")->first, "::1");
  EXPECT_EQ(net::SplitHostPort("[::1]:443")->second, "443");
  EXPECT_EQ(net::SplitHostPort("host").error().Message(), "address host: missing port in address");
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
  core::Error read_err;
  auto t = core::Spawn("reader", [&](std::stop_token) {
    char b[8];
    auto n = (*s)->Read(b, sizeof b);
    read_err = n.ok() ? core::errors::New("read returned") : n.error();
  });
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
