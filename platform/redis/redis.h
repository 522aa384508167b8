#pragma once
// Redis behind a pool: commands as argument vectors (never formatted strings), scripts by
// EVALSHA with EVAL on a cache miss.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"

namespace ctx {
class Context;
}

namespace redis {

// Returned by the typed readers when the reply is nil.
extern const core::Error ErrNil;  // "redis: nil returned"
// Returned when the pool is closed or exhausted past its wait.
extern const core::Error ErrPoolExhausted;

struct Reply {
  enum Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = kNil;
  int64_t integer = 0;
  std::string str;  // status, error or bulk string
  std::vector<Reply> elements;
  bool IsNil() const { return type == kNil; }
};

// Typed readers of a reply (redigo's redis.Int, redis.String, ...).
core::Result<int64_t> Int(const core::Result<Reply>& r);
core::Result<std::string> String(const core::Result<Reply>& r);
core::Result<bool> Bool(const core::Result<Reply>& r);
core::Result<std::vector<std::string>> Strings(const core::Result<Reply>& r);

struct Options {
  std::string addr = "127.0.0.1:6379";  // host:port
  std::string password;
  int db = 0;
  int max_idle = 16;
  int max_active = 0;  // 0: no limit
  core::Duration connect_timeout = 5 * core::Second;
  core::Duration io_timeout = 5 * core::Second;
  core::Duration wait = 5 * core::Second;  // how long Get waits for a free connection at max_active
};

class Conn {
 public:
  virtual ~Conn() = default;
  // A command, e.g. Do({"SET", key, value, "EX", "60"}); a Redis error reply is an error.
  virtual core::Result<Reply> Do(const std::vector<std::string>& args) = 0;
};

class Pool {
 public:
  virtual ~Pool() = default;
  // Runs one command on a pooled connection.
  virtual core::Result<Reply> Do(const std::vector<std::string>& args) = 0;
  // The same within c: its cancellation or deadline ends the wait for a connection, bounds the
  // dial and the command's exchange, and cuts the wait for the reply short, with c's error. A
  // connection cut short is dropped, as its reply may still come.
  virtual core::Result<Reply> Do(const ctx::Context& c, const std::vector<std::string>& args) = 0;
  // Runs f on one connection (for MULTI/EXEC or WATCH sequences).
  virtual core::Error With(const std::function<core::Error(Conn&)>& f) = 0;
  virtual void Close() = 0;
};

core::Result<std::shared_ptr<Pool>> NewPool(Options opts);

// A Lua script run by its SHA1, loaded on first use.
class Script {
 public:
  Script(int key_count, std::string source);
  core::Result<Reply> Do(Pool& pool, const std::vector<std::string>& keys_and_args) const;
  core::Result<Reply> Do(const ctx::Context& c, Pool& pool, const std::vector<std::string>& keys_and_args) const;
  const std::string& Hash() const { return sha_; }

 private:
  int keys_;
  std::string src_, sha_;
};

}  // namespace redis
