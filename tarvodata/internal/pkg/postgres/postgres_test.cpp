#include "tarvodata/internal/pkg/postgres/postgres.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/net/net.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::pkg::postgres {
namespace {

struct Fixture {
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<Postgres> pg;
};

Fixture Open() {
  auto d = tctest::pg::Database::Empty();
  EXPECT_TRUE(d.ok()) << d.error().Message();
  auto pg = Postgres::Connect((*d)->URL(), false);
  EXPECT_TRUE(pg.ok()) << pg.error().Message();
  return {std::move(*d), *pg};
}

std::vector<std::string> Recorded(Postgres& pg, const std::string& table) {
  std::vector<std::string> ids;
  auto rows = pg.GetConnection().Query("SELECT id FROM " + QuoteIdentifier(table) + " ORDER BY id");
  if (!rows.ok()) return {"<" + rows.error().Message() + ">"};
  while (rows->Next()) {
    std::string id;
    (void)rows->Scan(id);
    ids.push_back(id);
  }
  return ids;
}

Migration Step(std::string id, std::vector<std::string>& ran, core::Error fail = nullptr) {
  return {id, [id, &ran, fail](db::Queryer& q) -> core::Error {
            ran.push_back(id);
            if (fail) return fail;
            auto r = q.Exec("CREATE TABLE " + QuoteIdentifier("t_" + id) + " (x int)");
            return r.ok() ? core::Error() : r.error();
          }};
}

TEST(Postgres, ConnectFailureIsReported) {
  auto pg = Postgres::Connect("postgres://nobody:nothing@127.0.0.1:1/none?sslmode=disable&connect_timeout=2", false);
  ASSERT_FALSE(pg.ok());
}

TEST(Postgres, MigrationsRunOnceAndAreTracked) {
  TC_REQUIRE_PG();
  auto f = Open();
  std::vector<std::string> ran;
  std::vector<Migration> list{Step("a", ran), Step("b", ran)};
  ASSERT_FALSE(f.pg->Migrate("account_migrations", list));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Recorded(*f.pg, "account_migrations"), (std::vector<std::string>{"a", "b"}));
  // A second start applies nothing.
  ran.clear();
  ASSERT_FALSE(f.pg->Migrate("account_migrations", list));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(Recorded(*f.pg, "account_migrations").size(), 2u);
  // A new id at the end runs alone; another list keeps its own table.
  list.push_back(Step("c", ran));
  ASSERT_FALSE(f.pg->Migrate("account_migrations", list));
  EXPECT_EQ(ran, (std::vector<std::string>{"c"}));
  ran.clear();
  ASSERT_FALSE(f.pg->Migrate("widgets_migrations", {Step("w1", ran)}));
  EXPECT_EQ(Recorded(*f.pg, "widgets_migrations"), (std::vector<std::string>{"w1"}));
  EXPECT_EQ(Recorded(*f.pg, "account_migrations").size(), 3u);
}

TEST(Postgres, AFailingMigrationIsNotRecordedAndTheNextStartResumesThere) {
  TC_REQUIRE_PG();
  auto f = Open();
  std::vector<std::string> ran;
  core::Error boom = core::errors::New("boom");
  core::Error err = f.pg->Migrate("report_migrations", {Step("1", ran), Step("2", ran, boom), Step("3", ran)});
  EXPECT_EQ(err, boom);
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Recorded(*f.pg, "report_migrations"), (std::vector<std::string>{"1"}));
  ran.clear();
  ASSERT_FALSE(f.pg->Migrate("report_migrations", {Step("1", ran), Step("2", ran), Step("3", ran)}));
  EXPECT_EQ(ran, (std::vector<std::string>{"2", "3"}));
}

TEST(Postgres, BadListsFailBeforeAnythingRuns) {
  TC_REQUIRE_PG();
  auto f = Open();
  std::vector<std::string> ran;
  EXPECT_TRUE(f.pg->Migrate("m", {}));
  EXPECT_TRUE(f.pg->Migrate("m", {Step("a", ran), Step("SCHEMA_INIT", ran)}));
  EXPECT_TRUE(f.pg->Migrate("m", {Step("a", ran), Step("b", ran), Step("a", ran)}));
  EXPECT_TRUE(ran.empty());
  // The table was never made.
  EXPECT_EQ(Recorded(*f.pg, "m").size(), 1u);
  // An empty id fails at its turn, after the ones before it.
  core::Error err = f.pg->Migrate("m", {Step("a", ran), Step("", ran), Step("b", ran)});
  EXPECT_TRUE(err);
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  EXPECT_EQ(Recorded(*f.pg, "m"), (std::vector<std::string>{"a"}));
}

TEST(Postgres, TransactionsCommitOrRollBack) {
  TC_REQUIRE_PG();
  auto f = Open();
  ASSERT_TRUE(f.pg->GetConnection().Exec("CREATE TABLE tx (v int)").ok());
  auto insert = [](int v) {
    return [v](db::Queryer& q) -> core::Error {
      auto r = q.Exec("INSERT INTO tx VALUES ($1)", v);
      return r.ok() ? core::Error() : r.error();
    };
  };
  ctx::Context c;
  ASSERT_FALSE(f.pg->RunTransaction(c, insert(1)));
  core::Error mine = core::errors::New("mine");
  EXPECT_EQ(f.pg->RunTransaction(c,
                                 [&](db::Queryer& q) -> core::Error {
                                   TC_CHECK(insert(2)(q));
                                   return mine;
                                 }),
            mine);
  EXPECT_THROW((void)f.pg->RunTransaction(c,
                                          [&](db::Queryer& q) -> core::Error {
                                            (void)insert(3)(q);
                                            core::Panic("aborted");
                                          }),
               core::PanicError);
  auto [cancelled, cancel] = c.WithCancel();
  cancel();
  EXPECT_TRUE(f.pg->RunTransaction(cancelled, insert(4)));
  int64_t n = 0, sum = 0;
  ASSERT_FALSE(f.pg->GetConnection().QueryRow("SELECT count(*), coalesce(sum(v),0) FROM tx").Scan(n, sum));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(sum, 1);
}

// The context's end during the transaction, in each place it can come: between statements,
// while one runs, as a cancellation or as a passing deadline. Each rolls back and answers
// with the context's error.
TEST(Postgres, TransactionsHonourTheirContextAfterBegin) {
  TC_REQUIRE_PG();
  auto f = Open();
  ASSERT_TRUE(f.pg->GetConnection().Exec("CREATE TABLE tx (v int)").ok());
  auto insert = [](db::Queryer& q, int v) -> core::Error {
    auto r = q.Exec("INSERT INTO tx VALUES ($1)", v);
    return r.ok() ? core::Error() : r.error();
  };
  auto sleep = [](db::Queryer& q) -> core::Error {
    auto r = q.Exec("SELECT pg_sleep(60)");
    return r.ok() ? core::Error() : r.error();
  };
  // Cancels once the transaction's pg_sleep is running on the server.
  auto cancel_when_sleeping = [&](ctx::CancelFunc cancel) {
    return std::thread([&f, cancel] {
      for (;;) {
        int64_t n = 0;
        core::Error err = f.pg->Pool()
                              .QueryRow(
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                  "AND state = 'active' AND query = 'SELECT pg_sleep(60)'")
                              .Scan(n);
        if (err || n > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel();
    });
  };

  struct Case {
    const char* name;
    std::function<core::Error(Postgres&)> run;
    core::Error want;
  };
  std::vector<Case> cases = {
      {"canceled between statements",
       [&](Postgres& pg) {
         auto [c, cancel] = ctx::Context().WithCancel();
         return pg.RunTransaction(c, [&, cancel = cancel](db::Queryer& q) -> core::Error {
           TC_CHECK(insert(q, 1));
           cancel();
           // The next statement is refused; the transaction's work is not kept.
           EXPECT_EQ(insert(q, 2), ctx::Canceled);
           return nullptr;
         });
       },
       ctx::Canceled},
      {"canceled after the last statement",
       [&](Postgres& pg) {
         auto [c, cancel] = ctx::Context().WithCancel();
         return pg.RunTransaction(c, [&, cancel = cancel](db::Queryer& q) -> core::Error {
           TC_CHECK(insert(q, 3));
           cancel();
           return nullptr;
         });
       },
       ctx::Canceled},
      {"canceled while a statement runs",
       [&](Postgres& pg) {
         auto [c, cancel] = ctx::Context().WithCancel();
         std::thread t = cancel_when_sleeping(cancel);
         core::Error err = pg.RunTransaction(c, [&](db::Queryer& q) -> core::Error {
           TC_CHECK(insert(q, 4));
           return sleep(q);
         });
         t.join();
         return err;
       },
       ctx::Canceled},
      {"deadline passes while a statement runs",
       [&](Postgres& pg) {
         auto [c, cancel] = ctx::Context().WithTimeout(300 * core::Millisecond);
         return pg.RunTransaction(c, [&](db::Queryer& q) -> core::Error {
           TC_CHECK(insert(q, 5));
           return sleep(q);
         });
       },
       ctx::DeadlineExceeded},
      {"deadline passes between statements",
       [&](Postgres& pg) {
         auto [c, cancel] = ctx::Context().WithTimeout(50 * core::Millisecond);
         return pg.RunTransaction(c, [&, c = c](db::Queryer& q) -> core::Error {
           TC_CHECK(insert(q, 6));
           while (!c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
           return nullptr;
         });
       },
       ctx::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    core::Error got = c.run(*f.pg);
    EXPECT_EQ(got, c.want) << c.name << ": " << (got ? got.Message() : "no error");
    int64_t n = -1;
    ASSERT_FALSE(f.pg->GetConnection().QueryRow("SELECT count(*) FROM tx").Scan(n));
    EXPECT_EQ(n, 0) << c.name;
  }
  // The pool's connections are fit for the next transaction.
  ctx::Context live;
  ASSERT_FALSE(f.pg->RunTransaction(live, [&](db::Queryer& q) { return insert(q, 7); }));
  // A deadline further off than the server's statement timeout can express still commits.
  auto [far, cancel_far] = live.WithTimeout(30 * 24 * core::Hour);
  core::Error err = f.pg->RunTransaction(far, [&](db::Queryer& q) { return insert(q, 8); });
  EXPECT_FALSE(err) << err.Message();
  int64_t n = 0;
  ASSERT_FALSE(f.pg->GetConnection().QueryRow("SELECT count(*) FROM tx").Scan(n));
  EXPECT_EQ(n, 2);
}

// Whoever cancels does not wait for the database: the cancel is sent by a task of its own,
// here only once a connection is free for it, and then still interrupts the statement.
TEST(Postgres, CancelDoesNotWaitForTheDatabase) {
  TC_REQUIRE_PG();
  auto f = Open();
  f.pg->Pool().SetMaxOpenConns(2);
  auto [c, cancel] = ctx::Context().WithCancel();
  std::atomic<bool> sleeping{false}, cancelled{false};
  core::Error got;
  std::thread tx([&, c = c] {
    got = f.pg->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
      sleeping = true;
      auto r = q.Exec("SELECT pg_sleep(60)");
      return r.ok() ? core::Error() : r.error();
    });
  });
  while (!sleeping) std::this_thread::yield();
  for (int64_t n = 0; n == 0;) {
    ASSERT_FALSE(f.pg->Pool()
                     .QueryRow("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                               "AND state = 'active' AND query = 'SELECT pg_sleep(60)'")
                     .Scan(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pool's other connection is taken: no statement can be sent now.
  auto held = f.pg->Pool().Acquire();
  ASSERT_TRUE(held.ok()) << held.error().Message();
  std::thread canceller([&, cancel = cancel] {
    cancel();
    cancelled = true;
  });
  for (int i = 0; i < 1000 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cancelled) << "the cancel waited for a connection";
  held->reset();
  canceller.join();
  tx.join();
  EXPECT_EQ(got, ctx::Canceled) << (got ? got.Message() : "no error");
  // Every connection is back and fit for work.
  ctx::Context live;
  EXPECT_FALSE(f.pg->RunTransaction(live, [](db::Queryer& q) { return q.Exec("SELECT 1").error(); }));
}

// A TCP relay to the database that holds back, for `hold`, the first stretch of a client's
// bytes that carries `marker` (a statement's text on its way): a network that delivers one
// statement late.
class HoldingRelay {
 public:
  // `seen` marks the client bytes that show the statement to cancel is on its way to the server.
  HoldingRelay(std::string to, std::string marker, core::Duration hold, std::string seen)
      : to_(std::move(to)), marker_(std::move(marker)), seen_marker_(std::move(seen)), hold_(hold) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        auto server = net::Dial(to_, 5 * core::Second);
        if (!server.ok()) continue;
        std::shared_ptr<net::Conn> a(std::move(*c)), b(std::move(*server));
        std::lock_guard lk(mu_);
        conns_.push_back(a), conns_.push_back(b);
        threads_.emplace_back([this, a, b] { Pump(*a, *b, true); });
        threads_.emplace_back([this, a, b] { Pump(*b, *a, false); });
      }
    });
  }
  ~HoldingRelay() {
    (void)listener_->Close();
    // Once the accept loop has ended, every pump it started is in the list.
    accept_.join();
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : threads_) t.join();
  }
  const std::string& Addr() const { return addr_; }
  bool Held() const { return held_; }
  bool Seen() const { return seen_; }

 private:
  void Pump(net::Conn& from, net::Conn& to, bool from_client) {
    char buf[16384];
    for (;;) {
      auto n = from.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      std::string_view got(buf, *n);
      if (from_client && got.find(marker_) != std::string_view::npos && !held_.exchange(true)) core::SleepFor(hold_);
      if (to.Write(got)) break;
      if (from_client && got.find(seen_marker_) != std::string_view::npos) seen_ = true;
    }
    (void)to.Close();
    (void)from.Close();
  }
  std::string to_, marker_, seen_marker_, addr_;
  core::Duration hold_;
  std::unique_ptr<net::Listener> listener_;
  std::atomic<bool> held_{false}, seen_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// A cancel that the network delivers after its limit (here 7 s late, the limit being 5 s)
// never reaches the connection's next user: the connection ends with its transaction.
TEST(Postgres, LateCancelNeverReachesTheNextUser) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  std::string url = (*d)->URL();
  size_t at = url.find('@'), end = url.find('/', at);
  ASSERT_NE(at, std::string::npos);
  HoldingRelay relay(url.substr(at + 1, end - at - 1), "pg_cancel_backend", 7 * core::Second, "pg_sleep(3)");
  auto pg = Postgres::Connect(url.substr(0, at + 1) + relay.Addr() + url.substr(end), false);
  ASSERT_TRUE(pg.ok()) << pg.error().Message();
  // One connection for the transaction, one for its cancel: the next user gets the first back.
  (*pg)->Pool().SetMaxOpenConns(2);
  auto [c, cancel] = ctx::Context().WithCancel();
  core::Error got;
  std::thread tx([&, c = c] {
    got = (*pg)->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
      return q.Exec("SELECT pg_sleep(3)").error();
    });
  });
  // A cancel before the statement is sent needs no cancel request at all.
  auto until = core::Now().Add(20 * core::Second);
  while (!relay.Seen() && core::Now().Before(until)) core::SleepFor(core::Millisecond);
  bool sent = relay.Seen();
  cancel();
  tx.join();
  ASSERT_TRUE(sent) << "the statement never reached the server";
  EXPECT_EQ(got, ctx::Canceled) << (got ? got.Message() : "no error");
  ASSERT_TRUE(relay.Held()) << "the cancel went out in time";
  // Runs while the held cancel arrives.
  ctx::Context live;
  core::Error next = (*pg)->RunTransaction(live, [](db::Queryer& q) { return q.Exec("SELECT pg_sleep(4)").error(); });
  EXPECT_FALSE(next) << "the late cancel hit the next user: " << next.Message();
}

struct Widget {
  static TableModel Table() { return {"widgets", "CREATE TABLE widgets (id uuid PRIMARY KEY, name text NOT NULL)"}; }
};
struct Dashboard {
  static TableModel Table() { return {"dashboards", "CREATE TABLE dashboards (id uuid PRIMARY KEY)"}; }
};

TEST(Postgres, CreateTableIfNotExistsLeavesExistingTables) {
  TC_REQUIRE_PG();
  auto f = Open();
  auto& q = f.pg->GetConnection();
  ASSERT_TRUE(q.Exec("CREATE TABLE widgets (id uuid PRIMARY KEY, extra int)").ok());
  ASSERT_FALSE((CreateTableIfNotExists<Widget, Dashboard>(q)));
  int64_t cols = 0;
  ASSERT_FALSE(
      q.QueryRow("SELECT count(*) FROM information_schema.columns WHERE table_name = 'widgets' AND column_name = "
                 "'extra'")
          .Scan(cols));
  EXPECT_EQ(cols, 1);
  bool dash = false;
  ASSERT_FALSE(q.QueryRow("SELECT to_regclass('dashboards') IS NOT NULL").Scan(dash));
  EXPECT_TRUE(dash);
  ASSERT_FALSE((CreateTableIfNotExists<Widget, Dashboard>(q)));
  // The first failure stops the rest.
  core::Error err = CreateTableIfNotExists(
      q, {{"broken", "CREATE TABLE broken (x nosuchtype)"}, {"later", "CREATE TABLE later (x int)"}});
  EXPECT_TRUE(err);
  bool later = true;
  ASSERT_FALSE(q.QueryRow("SELECT to_regclass('later') IS NOT NULL").Scan(later));
  EXPECT_FALSE(later);
}

TEST(Postgres, ExecAllStopsAtTheFirstFailure) {
  TC_REQUIRE_PG();
  auto f = Open();
  auto& q = f.pg->GetConnection();
  core::Error err = ExecAll(q, {"CREATE TABLE a (x int)", "CREATE TABLE a (x int)", "CREATE TABLE b (x int)"});
  ASSERT_TRUE(err);
  EXPECT_EQ(db::SQLState(err), "42P07");  // the second statement's: the table exists
  int64_t n = -1;
  ASSERT_FALSE(q.QueryRow("SELECT count(*) FROM information_schema.tables WHERE table_name IN ('a', 'b')").Scan(n));
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(ExecAll(q, {"CREATE TABLE b (x int)", "DROP TABLE b"}));
}

}  // namespace
}  // namespace tarvodata::internal::pkg::postgres
