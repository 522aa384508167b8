/*
 * Sends Redis commands through a pool of blocking hiredis connections and copies the replies into
 * plain values. A pool call borrows a connection with Get, which reuses an idle one, dials a new
 * one or waits for a return, then runs the command and hands the connection back through Put. One
 * mutex guards the idle queue, the count of lent connections and the closed flag; dialing and
 * commands run with it released. The typed readers and Script work on top of the replies and
 * errors this yields.
 */
#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/core/mutex.h"
#include "platform/ctx/ctx.h"

namespace redis {

const core::Error ErrNil = core::errors::New("redis: nil returned");
const core::Error ErrPoolExhausted = core::errors::New("redis: connection pool exhausted");

namespace {

// Keeps Redis's own error text without a prefix. Script::Do depends on that when it looks for
// NOSCRIPT at the very start of the message.
class RedisError : public core::ErrorBase {
 public:
  explicit RedisError(std::string m) : m_(std::move(m)) {}
  std::string Message() const override { return m_; }

 private:
  std::string m_;
};

// Deep-copies a hiredis reply, so the original can be freed right after. Strings are copied by
// length and may hold NUL bytes. An error inside an array stays an element of type kError;
// ConnImpl::Do turns just a top-level one into a failed result.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::kNil;
  }
  return out;
}

// Splits into whole seconds and the rest: 1.5 s is 1500000 us, which gives {1, 500000}.
timeval Tv(core::Duration d) {
  int64_t us = d.Microseconds();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The time left of c when it is shorter than d.
core::Duration Within(const ctx::Context& c, core::Duration d) {
  auto left = c.Remaining();
  if (!left || *left >= d) return d;
  // A deadline that has passed may leave nothing, and a zero timeval means no timeout on a socket,
  // so at least one microsecond is returned.
  return std::max(*left, core::Microsecond);
}

// Owns its hiredis context and frees it on destruction. Once broken_ is set it is never cleared,
// and Put then drops the connection.
class ConnImpl : public Conn {
 public:
  ConnImpl(redisContext* c, core::Duration io) : c_(c), io_(io) {}
  ~ConnImpl() override { redisFree(c_); }
  bool broken() const { return broken_; }

  core::Result<Reply> Do(const std::vector<std::string>& args) override {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
    // A null reply means the exchange itself failed, after which a hiredis context cannot be used
    // again. An error reply from Redis leaves the connection usable.
    if (!r) {
      broken_ = true;
      return core::Errorf("redis: %s", c_->errstr[0] ? c_->errstr : "connection lost");
    }
    Reply out = Convert(r);
    freeReplyObject(r);
    if (out.type == Reply::kError) return core::MakeError<RedisError>(out.str);
    return out;
  }

  core::Result<Reply> Do(const ctx::Context& c, const std::vector<std::string>& args) {
    if (auto e = c.Err()) return core::Errorf("redis: %w", e);
    core::Duration io = Within(c, io_);
    bool shortened = io < io_;
    if (shortened) redisSetTimeout(c_, Tv(io));
    // Atomic because the callback can run on the cancelling thread while this one is blocked in
    // the read.
    std::atomic<bool> cut = false;
    core::Result<Reply> r = core::Errorf("redis: %s", "connection lost");
    {
      // The wait for the reply ends at once with the shutdown of the socket's reading side. Its
      // writing side stays: a write to it would raise SIGPIPE in a process that does not ignore
      // it, and a command the kernel cannot take at once is rare and waits at most the I/O
      // limit. The callback is done before the connection can go back to the pool.
      std::optional<std::stop_callback<std::function<void()>>> stop;
      if (auto token = c.StopToken(); token.stop_possible())
        stop.emplace(token, std::function<void()>([this, &cut] {
                       cut = true;
                       ::shutdown(c_->fd, SHUT_RD);
                     }));
      r = Do(args);
    }
    // Leaving the block destroyed the stop callback, which waits for one still running on another
    // thread, so cut is final here. Even a reply that made it in time is given up, as the socket
    // can no longer be read.
    if (cut) {
      broken_ = true;
      return core::Errorf("redis: %w", c.Err());
    }
    if (shortened) {
      if (!r.ok() && c.Err()) return core::Errorf("redis: %w", c.Err());
      // The connection outlives this call, and the next borrower must find the full limit on it.
      redisSetTimeout(c_, Tv(io_));
    }
    return r;
  }

 private:
  redisContext* c_;
  core::Duration io_;
  bool broken_ = false;
};

// active_ counts lent connections plus dials in progress, not idle ones, so max_active limits
// concurrent use.
class PoolImpl : public Pool, public std::enable_shared_from_this<PoolImpl> {
 public:
  explicit PoolImpl(Options o) : o_(std::move(o)) {}

  // Connects, then sends AUTH before SELECT, since a server that wants a password refuses other
  // commands first. If either fails, the destructor of conn closes the socket.
  core::Result<std::unique_ptr<ConnImpl>> Dial(const ctx::Context& cx) {
    // Splits at the last colon: "cache:6380" gives host "cache" and port 6380, while "cache" alone
    // gets port 6379.
    auto colon = o_.addr.rfind(':');
    std::string host = colon == std::string::npos ? o_.addr : o_.addr.substr(0, colon);
    int port = colon == std::string::npos ? 6379 : std::atoi(o_.addr.c_str() + colon + 1);
    timeval tv = Tv(Within(cx, o_.connect_timeout));
    redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
    if (!c) return core::errors::New("redis: cannot allocate a connection");
    if (c->err) {
      std::string e = c->errstr;
      redisFree(c);
      if (auto err = cx.Err()) return core::Errorf("redis: dial %s: %w", o_.addr, err);
      return core::Errorf("redis: dial %s: %s", o_.addr, e);
    }
    timeval io = Tv(o_.io_timeout);
    redisSetTimeout(c, io);
    auto conn = std::make_unique<ConnImpl>(c, o_.io_timeout);
    if (!o_.password.empty()) TC_TRY(conn->Do(cx, {"AUTH", o_.password}));
    if (o_.db != 0) TC_TRY(conn->Do(cx, {"SELECT", std::to_string(o_.db)}));
    return conn;
  }

  // A connection returned from here is already counted in active_, so it must be matched by
  // exactly one Put.
  core::Result<std::unique_ptr<ConnImpl>> Get(const ctx::Context& cx) {
    if (auto e = cx.Err()) return core::Errorf("redis: %w", e);
    // Fixed once before the loop, so that repeated wakeups cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(Within(cx, o_.wait).Nanoseconds());
    // Made before the lock is taken and ended after it is let go: the callback takes it.
    std::optional<std::stop_callback<std::function<void()>>> wake;
    // Taking the mutex before notifying closes the gap between a waiter's check of cx and its
    // sleep; a cancel falling in that gap would otherwise go unnoticed until the deadline.
    if (auto token = cx.StopToken(); token.stop_possible())
      wake.emplace(token, std::function<void()>([this] {
                     core::MutexLock lock(m_);
                     cv_.notify_all();
                   }));
    core::MutexLock lock(m_);
    for (;;) {
      if (closed_) return ErrPoolExhausted;
      if (auto e = cx.Err()) return core::Errorf("redis: %w", e);
      if (!idle_.empty()) {
        auto c = std::move(idle_.front());
        idle_.pop_front();
        ++active_;
        return c;
      }
      if (o_.max_active <= 0 || active_ < o_.max_active) {
        // The slot is reserved before the lock is let go, so callers arriving during the dial
        // cannot exceed the limit.
        ++active_;
        lock.unlock();
        auto c = Dial(cx);
        if (!c.ok()) {
          // A failed dial gives its slot back and wakes one waiter, which can then try a dial of
          // its own.
          lock.lock();
          --active_;
          cv_.notify_one();
        }
        return c;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (auto e = cx.Err()) return core::Errorf("redis: %w", e);
        return ErrPoolExhausted;
      }
    }
  }

  // Keeps the connection for reuse or lets it close when c goes out of scope: with max_idle 16 and
  // 16 already idle, the next one returned is closed. A waiter is woken either way, because the
  // slot is free even if the connection is gone.
  void Put(std::unique_ptr<ConnImpl> c) {
    core::MutexLock lock(m_);
    --active_;
    if (!closed_ && !c->broken() && static_cast<int>(idle_.size()) < o_.max_idle) idle_.push_back(std::move(c));
    cv_.notify_one();
  }

  core::Result<Reply> Do(const std::vector<std::string>& args) override { return Do(ctx::Context::Background(), args); }

  core::Result<Reply> Do(const ctx::Context& cx, const std::vector<std::string>& args) override {
    auto c = TC_TRY(Get(cx));
    auto r = c->Do(cx, args);
    Put(std::move(c));
    return r;
  }

  // The connection stays lent for as long as f runs. A call on the pool from inside f needs a
  // second slot, which max_active 1 does not give.
  core::Error With(const std::function<core::Error(Conn&)>& f) override {
    auto c = TC_TRY(Get(ctx::Context::Background()));
    core::Error e = f(*c);
    Put(std::move(c));
    return e;
  }

  // Closes idle connections now and lent ones when Put gets them back. Waiters wake and return
  // ErrPoolExhausted.
  void Close() override {
    core::MutexLock lock(m_);
    closed_ = true;
    idle_.clear();
    cv_.notify_all();
  }

 private:
  Options o_;
  core::Mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<ConnImpl>> idle_ TC_GUARDED_BY(m_);
  int active_ TC_GUARDED_BY(m_) = 0;
  bool closed_ TC_GUARDED_BY(m_) = false;
};

}  // namespace

// Opens no connection, so an unreachable address shows up at the first command.
core::Result<std::shared_ptr<Pool>> NewPool(Options opts) {
  return std::shared_ptr<Pool>(std::make_shared<PoolImpl>(std::move(opts)));
}

core::Result<int64_t> Int(const core::Result<Reply>& r) {
  if (!r.ok()) return r.error();
  switch (r->type) {
    case Reply::kInteger:
      return r->integer;
    case Reply::kNil:
      return ErrNil;
    case Reply::kString:
    case Reply::kStatus: {
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success. The check below also
      // rejects text without digits and trailing characters: "42" passes, "" and "42x" fail.
      errno = 0;
      long long v = std::strtoll(r->str.c_str(), &end, 10);
      if (errno || end == r->str.c_str() || *end) return core::Errorf("redis: not an integer: %q", r->str);
      return static_cast<int64_t>(v);
    }
    default:
      return core::errors::New("redis: unexpected reply type for an integer");
  }
}

core::Result<std::string> String(const core::Result<Reply>& r) {
  if (!r.ok()) return r.error();
  switch (r->type) {
    case Reply::kString:
    case Reply::kStatus:
      return r->str;
    case Reply::kInteger:
      return std::to_string(r->integer);
    case Reply::kNil:
      return ErrNil;
    default:
      return core::errors::New("redis: unexpected reply type for a string");
  }
}

// Text other than the three accepted words reads as false, not as an error; the OK of a plain SET
// reads as true.
core::Result<bool> Bool(const core::Result<Reply>& r) {
  if (!r.ok()) return r.error();
  if (r->type == Reply::kInteger) return r->integer != 0;
  if (r->type == Reply::kNil) return ErrNil;
  if (r->type == Reply::kString || r->type == Reply::kStatus)
    return r->str == "1" || r->str == "OK" || r->str == "true";
  return core::errors::New("redis: unexpected reply type for a bool");
}

core::Result<std::vector<std::string>> Strings(const core::Result<Reply>& r) {
  if (!r.ok()) return r.error();
  if (r->type == Reply::kNil) return ErrNil;
  if (r->type != Reply::kArray) return core::errors::New("redis: unexpected reply type for a list");
  std::vector<std::string> out;
  // Takes the text of an element whatever its type, so an integer or nil element becomes an empty
  // string.
  for (const auto& e : r->elements) out.push_back(e.str);
  return out;
}

// Redis names cached scripts by the lower-case hex SHA1 of their source, so the byte 0x3f must
// become "3f".
Script::Script(int key_count, std::string source) : keys_(key_count), src_(std::move(source)) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(src_.data()), src_.size(), md);
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : md) {
    sha_ += hex[c >> 4];
    sha_ += hex[c & 15];
  }
}

core::Result<Reply> Script::Do(Pool& pool, const std::vector<std::string>& keys_and_args) const {
  return Do(ctx::Context::Background(), pool, keys_and_args);
}

core::Result<Reply> Script::Do(const ctx::Context& c, Pool& pool, const std::vector<std::string>& keys_and_args) const {
  std::vector<std::string> args{"EVALSHA", sha_, std::to_string(keys_)};
  args.insert(args.end(), keys_and_args.begin(), keys_and_args.end());
  auto r = pool.Do(c, args);
  // NOSCRIPT means that nothing ran, so sending the script again cannot apply it twice. EVAL also
  // caches the source, and later calls succeed with the hash alone. Other errors are returned as
  // they are.
  if (!r.ok() && r.error().Message().rfind("NOSCRIPT", 0) == 0) {
    args[0] = "EVAL";
    args[1] = src_;
    return pool.Do(c, args);
  }
  return r;
}

}  // namespace redis
