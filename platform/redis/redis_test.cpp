#include "platform/redis/redis.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace redis {
namespace {

std::shared_ptr<Pool> Connect(int max_active = 0) {
  const char* addr = std::getenv("TC_REDIS_ADDR");
  EXPECT_NE(addr, nullptr) << "no Redis: start it with scripts/services start";
  Options o;
  o.addr = addr ? addr : "";
  o.max_active = max_active;
  o.wait = 200 * core::Millisecond;
  return *NewPool(o);
}

TEST(Pool, CommandsAndTypedReaders) {
  auto p = Connect();
  std::string key = "t:" + core::NewUUID();
  // Arguments are binary-safe: no formatting, no injection through spaces or CRLF.
  std::string value("a b\r\nSET x y\0z", 15);
  ASSERT_TRUE(p->Do({"SET", key, value, "EX", "60"}).ok());
  EXPECT_EQ(*String(p->Do({"GET", key})), value);
  EXPECT_EQ(String(p->Do({"GET", key + ":missing"})).error(), ErrNil);
  EXPECT_EQ(*Int(p->Do({"INCR", key + ":n"})), 1);
  EXPECT_GT(*Int(p->Do({"TTL", key})), 0);
  auto bad = p->Do({"INCR", key});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ERR value is not an integer or out of range");
}

TEST(Script, LoadsOnFirstUseThenBySha) {
  auto p = Connect();
  ASSERT_TRUE(p->Do({"SCRIPT", "FLUSH"}).ok());
  Script s(1, "return redis.call('INCRBY', KEYS[1], ARGV[1])");
  std::string key = "s:" + core::NewUUID();
  EXPECT_EQ(*Int(s.Do(*p, {key, "5"})), 5);
  EXPECT_EQ(*Int(s.Do(*p, {key, "2"})), 7);
  auto exists = p->Do({"SCRIPT", "EXISTS", s.Hash()});
  ASSERT_TRUE(exists.ok());
  EXPECT_EQ(exists->elements.at(0).integer, 1);
}

TEST(Pool, ExhaustedAndUnreachable) {
  auto p = Connect(1);
  core::Error inner;
  core::Error outer = p->With([&](Conn&) {
    inner = p->Do({"PING"}).error();
    return core::Error();
  });
  EXPECT_FALSE(outer);
  EXPECT_EQ(inner, ErrPoolExhausted);
  Options o;
  o.addr = "127.0.0.1:1";
  auto down = *NewPool(o);
  auto r = down->Do({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("redis: dial 127.0.0.1:1"), std::string::npos);
}

}  // namespace
}  // namespace redis
