/*
 * Exercises the pool, the typed readers and scripts against a live Redis, and cancellation against
 * a server that accepts commands but does not answer. The cancellation tests run the blocking call
 * on a second thread, end its context, and poll a flag for the outcome. They then close the
 * server's connections before joining, so a call that failed to stop makes the test fail instead
 * of hanging.
 */
#include "platform/redis/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/ctx/ctx.h"
#include "testing/silent/silent.h"

namespace redis {
namespace {

// The 200 ms wait keeps the exhaustion test short. EXPECT_NE does not stop the test, so a missing
// variable must not reach the string as a null pointer.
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
  // The length 15 covers the 14 characters written plus the literal's closing NUL, so the value
  // holds two NUL bytes and must come back with both.
  ASSERT_TRUE(p->Do({"SET", key, value, "EX", "60"}).ok());
  EXPECT_EQ(*String(p->Do({"GET", key})), value);
  EXPECT_EQ(String(p->Do({"GET", key + ":missing"})).error(), ErrNil);
  EXPECT_EQ(*Int(p->Do({"INCR", key + ":n"})), 1);
  EXPECT_GT(*Int(p->Do({"TTL", key})), 0);
  // The stored value is not a number, so Redis itself refuses. Its message must arrive without a
  // prefix.
  auto bad = p->Do({"INCR", key});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ERR value is not an integer or out of range");
}

TEST(Script, LoadsOnFirstUseThenBySha) {
  auto p = Connect();
  // Empties the server's script cache, so the first run below has to go through the EVAL fallback.
  ASSERT_TRUE(p->Do({"SCRIPT", "FLUSH"}).ok());
  Script s(1, "return redis.call('INCRBY', KEYS[1], ARGV[1])");
  std::string key = "s:" + core::NewUUID();
  EXPECT_EQ(*Int(s.Do(*p, {key, "5"})), 5);
  // The first run left 5 under the key, and adding 2 gives 7. A fallback that ran the script twice
  // would show in these sums.
  EXPECT_EQ(*Int(s.Do(*p, {key, "2"})), 7);
  auto exists = p->Do({"SCRIPT", "EXISTS", s.Hash()});
  ASSERT_TRUE(exists.ok());
  EXPECT_EQ(exists->elements.at(0).integer, 1);
}

TEST(Pool, ExhaustedAndUnreachable) {
  auto p = Connect(1);
  core::Error inner;
  // With holds the single allowed connection while its callback asks the pool for another, which
  // gives up after 200 ms.
  core::Error outer = p->With([&](Conn&) {
    inner = p->Do({"PING"}).error();
    return core::Error();
  });
  EXPECT_FALSE(outer);
  EXPECT_EQ(inner, ErrPoolExhausted);
  Options o;
  // Relies on nothing listening on port 1; the error must name the address dialed.
  o.addr = "127.0.0.1:1";
  auto down = *NewPool(o);
  auto r = down->Do({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("redis: dial 127.0.0.1:1"), std::string::npos);
}

// A pool on a server that never answers, whose own limits (10 minutes) no test outlasts:
// only the context ends its calls.
std::shared_ptr<Pool> Hung(tctest::silent::Server& s, int max_active = 0) {
  Options o;
  o.addr = s.Addr();
  o.max_active = max_active;
  o.io_timeout = o.connect_timeout = o.wait = 10 * core::Minute;
  return *NewPool(o);
}

// Polls up to 2000 times at 10 ms, about 20 s. The last call of cond counts a change that came
// during the final sleep.
bool Within20s(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

TEST(Pool, ACancelEndsACommandTheServerDoesNotAnswer) {
  tctest::silent::Server server;
  auto p = Hung(server);
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  core::Result<Reply> r = ErrNil;
  std::atomic<bool> done = false;
  std::jthread call([&, c = c] {
    r = p->Do(c, {"SET", "k", "v"});
    done = true;
  });
  // Cancelling only after the server has seen SET makes sure that the wait for the reply is what
  // gets interrupted.
  ASSERT_TRUE(Within20s([&] { return server.SentBy("SET") == 1; }));
  cancel();
  bool ended = Within20s([&] { return done.load(); });
  server.CloseAll();  // lets a call the cancel missed go
  // r is a plain variable written by the other thread, so it is read after the join.
  call.join();
  ASSERT_TRUE(ended) << "the cancel did not end the command";
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ctx::Canceled)) << r.error().Message();
  // The connection cut short is not given out again: its reply could still come.
  auto [d, stop] = ctx::Context::Background().WithTimeout(100 * core::Millisecond);
  // With no cap on connections the pool can dial afresh, and this call then ends by its own 100 ms
  // deadline.
  auto again = p->Do(d, {"GET", "k"});
  stop();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::errors::Is(again.error(), ctx::DeadlineExceeded)) << again.error().Message();
  auto got = server.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find("GET"), std::string::npos);
}

TEST(Pool, ACancelEndsTheWaitForAConnection) {
  tctest::silent::Server server;
  auto p = Hung(server, 1);
  std::jthread holder([&] { (void)p->Do({"PING"}); });
  // Once PING has reached the server, the holder occupies the only slot and the second call cannot
  // get a connection.
  ASSERT_TRUE(Within20s([&] { return server.SentBy("PING") == 1; }));
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  core::Result<Reply> r = ErrNil;
  std::atomic<bool> done = false;
  std::jthread waiter([&, c = c] {
    r = p->Do(c, {"GET", "k"});
    done = true;
  });
  // Most often it waits by then; a cancel that comes first must end it as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  bool ended = Within20s([&] { return done.load(); });
  server.CloseAll();  // ends the holder's call, and so the wait if the cancel missed it
  holder.join();
  waiter.join();
  ASSERT_TRUE(ended) << "the cancel did not end the wait for a connection";
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ctx::Canceled)) << r.error().Message();
  // The cancelled call must have ended inside Get, before its command was sent.
  EXPECT_EQ(server.SentBy("GET"), 0);
}

TEST(Pool, AContextsDeadlineEndsACommandSooner) {
  tctest::silent::Server server;
  auto p = Hung(server);
  // The pool's own limits are 10 minutes and cancel is called after the join, so the 200 ms
  // deadline is what can end the call within the 20 s allowed.
  auto [c, cancel] = ctx::Context::Background().WithTimeout(200 * core::Millisecond);
  core::Result<Reply> r = ErrNil;
  std::atomic<bool> done = false;
  std::jthread call([&, c = c] {
    r = p->Do(c, {"GET", "k"});
    done = true;
  });
  bool ended = Within20s([&] { return done.load(); });
  server.CloseAll();
  call.join();
  cancel();
  ASSERT_TRUE(ended) << "the deadline did not end the command";
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ctx::DeadlineExceeded)) << r.error().Message();
}

}  // namespace
}  // namespace redis
