#include "tarvodata/internal/pkg/postgres/postgres.h"

#include <condition_variable>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

#include "platform/core/mutex.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::pkg::postgres {

namespace {

// Logs each statement before it runs.
class StatementLog final : public db::Queryer {
 public:
  explicit StatementLog(db::Queryer& q) : q_(q) {}
  core::Result<db::Rows> QueryArgs(std::string_view sql, std::span<const db::Arg> args) override {
    logger::Log().With("stmt", sql).Info("sql");
    return q_.QueryArgs(sql, args);
  }
  core::Error QueryEach(std::string_view sql, std::span<const db::Arg> args,
                        const std::function<core::Error(db::Rows&)>& each,
                        const std::function<void(const db::Rows&)>& described = nullptr) override {
    logger::Log().With("stmt", sql).Info("sql");
    return q_.QueryEach(sql, args, each, described);
  }
  core::Result<db::ExecResult> ExecArgs(std::string_view sql, std::span<const db::Arg> args) override {
    logger::Log().With("stmt", sql).Info("sql");
    return q_.ExecArgs(sql, args);
  }
  core::Result<db::ExecResult> ExecScript(std::string_view sql) override {
    logger::Log().With("stmt", sql).Info("sql");
    return q_.ExecScript(sql);
  }

 private:
  db::Queryer& q_;
};

// A transaction's statements under its context: none starts once the context is done, and
// one that the context's end interrupts reports the context's error.
class UnderContext final : public db::Queryer {
 public:
  UnderContext(const ctx::Context& c, db::Queryer& q) : c_(c), q_(q) {}
  core::Result<db::Rows> QueryArgs(std::string_view sql, std::span<const db::Arg> args) override {
    if (core::Error done = c_.Err()) return done;
    auto r = q_.QueryArgs(sql, args);
    if (!r.ok()) return Failed(r.error());
    return r;
  }
  core::Error QueryEach(std::string_view sql, std::span<const db::Arg> args,
                        const std::function<core::Error(db::Rows&)>& each,
                        const std::function<void(const db::Rows&)>& described = nullptr) override {
    if (core::Error done = c_.Err()) return done;
    core::Error err = q_.QueryEach(sql, args, each, described);
    return err ? Failed(err) : err;
  }
  core::Result<db::ExecResult> ExecArgs(std::string_view sql, std::span<const db::Arg> args) override {
    if (core::Error done = c_.Err()) return done;
    auto r = q_.ExecArgs(sql, args);
    if (!r.ok()) return Failed(r.error());
    return r;
  }
  core::Result<db::ExecResult> ExecScript(std::string_view sql) override {
    if (core::Error done = c_.Err()) return done;
    auto r = q_.ExecScript(sql);
    if (!r.ok()) return Failed(r.error());
    return r;
  }

 private:
  core::Error Failed(core::Error err) const {
    if (core::Error done = c_.Err()) return done;
    // The statement timeout set from the deadline ends the statement at the deadline, give
    // or take the server's timer: a cut that close to it is the deadline's.
    if (db::SQLState(err) == db::sqlstate::kQueryCanceled) {
      auto left = c_.Remaining();
      if (left && *left <= kDeadlineSlack) return ctx::DeadlineExceeded;
    }
    return err;
  }
  static constexpr core::Duration kDeadlineSlack = 50 * core::Millisecond;
  const ctx::Context& c_;
  db::Queryer& q_;
};

class Plain final : public db::Queryer {
 public:
  explicit Plain(db::Queryer& q) : q_(q) {}
  core::Result<db::Rows> QueryArgs(std::string_view sql, std::span<const db::Arg> args) override {
    return q_.QueryArgs(sql, args);
  }
  core::Error QueryEach(std::string_view sql, std::span<const db::Arg> args,
                        const std::function<core::Error(db::Rows&)>& each,
                        const std::function<void(const db::Rows&)>& described = nullptr) override {
    return q_.QueryEach(sql, args, each, described);
  }
  core::Result<db::ExecResult> ExecArgs(std::string_view sql, std::span<const db::Arg> args) override {
    return q_.ExecArgs(sql, args);
  }
  core::Result<db::ExecResult> ExecScript(std::string_view sql) override { return q_.ExecScript(sql); }

 private:
  db::Queryer& q_;
};

core::Result<bool> TableExists(db::Queryer& q, std::string_view name) {
  bool exists = false;
  TC_CHECK(q.QueryRow("SELECT to_regclass($1) IS NOT NULL", QuoteIdentifier(name)).Scan(exists));
  return exists;
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Postgres::Postgres(std::shared_ptr<db::Pool> pool, bool verbose) : pool_(std::move(pool)) {
  if (verbose)
    conn_ = std::make_unique<StatementLog>(*pool_);
  else
    conn_ = std::make_unique<Plain>(*pool_);
}

Postgres::~Postgres() = default;

core::Result<std::shared_ptr<Postgres>> Postgres::Connect(std::string_view url, bool verbose) {
  db::PoolOptions o;
  o.max_open_conns = 0;
  // The writer's preparers and the request threads read at once; a connection closed
  // for want of an idle place costs the next caller a whole new handshake.
  o.max_idle_conns = 64;
  o.conn_max_lifetime = 30 * core::Second;
  auto pool = TC_TRY(db::Pool::Open(url, o));
  TC_CHECK(pool->Ping());
  return std::shared_ptr<Postgres>(new Postgres(std::move(pool), verbose));
}

db::Queryer& Postgres::GetConnection() { return *conn_; }

core::Error Postgres::Migrate(std::string_view tracking_table, const std::vector<Migration>& migrations) {
  if (migrations.empty()) return core::errors::New("migrate: no migration defined");
  std::set<std::string_view> seen;
  for (const auto& m : migrations) {
    if (m.ID == kSchemaInitID) return core::Errorf("migrate: migration can not have ID %q", kSchemaInitID);
    if (!seen.insert(m.ID).second) return core::Errorf("migrate: duplicated migration ID: %s", m.ID);
  }
  db::Queryer& q = GetConnection();
  std::string table = QuoteIdentifier(tracking_table);
  bool exists = TC_TRY(TableExists(q, tracking_table));
  if (!exists) {
    auto r = q.Exec("CREATE TABLE IF NOT EXISTS " + table + " (id VARCHAR(255) PRIMARY KEY)");
    if (!r.ok()) return r.error();
  }
  for (const auto& m : migrations) {
    if (m.ID.empty()) return core::errors::New("migrate: missing ID in migration");
    int64_t n = 0;
    TC_CHECK(q.QueryRow("SELECT count(*) FROM " + table + " WHERE id = $1", m.ID).Scan(n));
    if (n > 0) continue;
    if (!m.Migrate) return core::Errorf("migration %s has no function", m.ID);
    TC_CHECK(m.Migrate(q));
    auto r = q.Exec("INSERT INTO " + table + " (id) VALUES ($1)", m.ID);
    if (!r.ok()) return r.error();
  }
  return nullptr;
}

namespace {

// How long a cancel may take to be sent, and a transaction waits for it before it ends.
constexpr core::Duration kCancelLimit = 5 * core::Second;

// The cancel of one transaction's running statement, sent at most once, from a task.
class Canceller : public std::enable_shared_from_this<Canceller> {
 public:
  void Start(std::shared_ptr<db::Pool> pool, int64_t pid) {
    {
      core::MutexLock lk(mu_);
      if (started_ || settled_) return;
      started_ = pending_ = true;
    }
    core::Go("pg-cancel", [pool = std::move(pool), pid, self = shared_from_this()] { self->Send(*pool, pid); });
  }

  // The transaction is ending: a cancel not yet under way is dropped, one under way is
  // waited for up to the limit. False when it may still be sent.
  bool Settle(core::Duration limit) {
    core::MutexLock lk(mu_);
    settled_ = true;
    return cv_.wait_for(lk, std::chrono::nanoseconds(limit.Nanoseconds()),
                        [&]() TC_REQUIRES(mu_) { return !pending_; });
  }

 private:
  void Send(db::Pool& pool, int64_t pid) {
    auto tx = pool.Begin();
    bool go = false;
    {
      core::MutexLock lk(mu_);
      go = tx.ok() && !settled_;
      if (!go) Done();
    }
    if (!go) return;
    // The statement's own limit: a cancel that cannot be delivered in time is given up.
    int64_t ms = kCancelLimit.Nanoseconds() / 1000000;
    if ((*tx)->Exec("SET LOCAL statement_timeout = " + std::to_string(ms)).ok())
      (void)(*tx)->Exec("SELECT pg_cancel_backend($1)", pid);
    (void)(*tx)->Rollback();
    core::MutexLock lk(mu_);
    Done();
  }
  void Done() TC_REQUIRES(mu_) {
    pending_ = false;
    cv_.notify_all();
  }

  core::Mutex mu_;
  std::condition_variable cv_;
  bool started_ TC_GUARDED_BY(mu_) = false;
  bool pending_ TC_GUARDED_BY(mu_) = false;
  bool settled_ TC_GUARDED_BY(mu_) = false;
};

}  // namespace

core::Error Postgres::RunTransaction(const ctx::Context& c, const std::function<core::Error(db::Queryer&)>& fn) {
  TC_CHECK(c.Err());
  auto tx = TC_TRY(pool_->Begin());
  auto fail = [&](core::Error err) {
    (void)tx->Rollback();
    return err;
  };
  // A deadline bounds every statement by the time left when the transaction began; the
  // statement-by-statement checks below catch the rest.
  // (The server takes at most INT_MAX milliseconds, some 24 days; a longer one bounds nothing.)
  if (auto left = c.Remaining()) {
    int64_t ms = std::max<int64_t>(1, (left->Nanoseconds() + 999999) / 1000000);
    if (ms <= std::numeric_limits<int32_t>::max()) {
      auto r = tx->Exec("SET LOCAL statement_timeout = " + std::to_string(ms));
      if (!r.ok()) return fail(c.Err() ? c.Err() : r.error());
    }
  }
  // A cancellation interrupts the statement running at that moment, from another connection,
  // sent by a task of its own: whoever cancels (a stop, a shutdown) never waits for the
  // database. The transaction waits for that task up to a limit, and past it ends its
  // connection too, so the cancel never reaches the connection's next user.
  std::optional<std::stop_callback<std::function<void()>>> interrupt;
  std::shared_ptr<Canceller> canceller;
  std::stop_token stop = c.StopToken();
  if (stop.stop_possible()) {
    int64_t pid = 0;
    if (core::Error err = tx->QueryRow("SELECT pg_backend_pid()").Scan(pid)) return fail(err);
    canceller = std::make_shared<Canceller>();
    interrupt.emplace(stop, std::function<void()>([pool = pool_, pid, canceller] { canceller->Start(pool, pid); }));
  }
  // A throw leaves through the transaction's destructor, which rolls it back. A cancel still on
  // its way after the limit would reach whoever takes this connection next: the connection
  // ends with the transaction instead of going back to the pool.
  struct Settle {
    std::optional<std::stop_callback<std::function<void()>>>& interrupt;
    std::shared_ptr<Canceller>& canceller;
    db::Tx& tx;
    ~Settle() {
      interrupt.reset();
      if (canceller && !canceller->Settle(kCancelLimit)) (void)tx.Exec("SELECT pg_terminate_backend(pg_backend_pid())");
    }
  };
  core::Error err;
  {
    Settle settle{interrupt, canceller, *tx};
    UnderContext q(c, *tx);
    err = fn(q);
  }
  if (!err) err = c.Err();
  if (err) return fail(err);
  return tx->Commit();
}

core::Error ExecAll(db::Queryer& q, std::initializer_list<std::string_view> statements) {
  for (std::string_view s : statements)
    if (auto r = q.Exec(s); !r.ok()) return r.error();
  return nullptr;
}

core::Error CreateTableIfNotExists(db::Queryer& q, std::initializer_list<TableModel> models) {
  for (const auto& m : models) {
    bool exists = TC_TRY(TableExists(q, m.name));
    if (exists) continue;
    // The table's statement may be followed by those of its indexes.
    auto r = q.ExecScript(m.create_sql);
    if (!r.ok()) return r.error();
  }
  return nullptr;
}

}  // namespace tarvodata::internal::pkg::postgres
