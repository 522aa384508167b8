/*
 * Checks the PostgreSQL events store from outside, mostly against a real server: a test opens an
 * empty database with a client on it, creates its tables by plain SQL, writes through the client
 * and compares what it reads back as JSON lines. Atomicity is the main theme: a batch, stream or
 * transaction that fails must leave no rows and no borrowed connection. Threads are steered by
 * hand, streams through gates the test opens and the hourly clean-up through a fake clock. The
 * statement texts and the unreachable server are tested without a database.
 */
#include "tarvodata/internal/pkg/storage/postgres/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/http/budget.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::pkg::storage::postgres {
namespace {

namespace cast = sharedutil::cast;

// Members are destroyed in reverse order, so the client goes before the database it is connected
// to. Keep the database first.
struct Store {
  std::unique_ptr<tctest::pg::Database> database;
  std::unique_ptr<Client> client;
};

// Gives a new empty database to each call. A failure is recorded here, but the caller still gets a
// Store, with a null client, so tests must assert on the client before using it.
Store Open(std::vector<std::string> tables = {}, int64_t days = 0, Options opts = {}) {
  auto d = tctest::pg::Database::Empty();
  EXPECT_TRUE(d.ok()) << d.error().Message();
  if (!d.ok()) return {};
  auto c = NewEventsStorageClient((*d)->URL(), std::move(tables), days, std::move(opts));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  // When only the client failed, the database is still handed over and the client is null.
  return {std::move(*d), c.ok() ? std::move(*c) : nullptr};
}

// ASSERT_TRUE returns from this helper only; the calling test is marked as failed but goes on with
// its next line.
void MustExec(Client& c, std::string_view sql) {
  auto r = c.GetConnection().Exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
}

// The unsigned columns use a signed type wide enough for their range: 255 fits smallint, 65535
// needs integer, 4294967295 needs bigint. For u64 there is nothing wider than bigint here, so its
// values must stay within 9223372036854775807. No column is NOT NULL, so a row may leave out any
// of them.
constexpr std::string_view kEveryType =
    "CREATE TABLE events (i8 smallint, u8 smallint, i16 smallint, u16 integer, i32 integer, u32 bigint, i64 bigint, "
    "u64 bigint, f32 real, f64 double precision, s text, d date, dt timestamp, id UUID, j text)";

// Returns one JSON text per row, with keys in alphabetical order whatever the order of the SELECT:
// "s, n" reads back as n, then s. A failed query or scan gives a single "<message>" element, so a
// comparison with expected rows fails and shows the reason.
std::vector<std::string> Dump(Client& c, std::string_view sql) {
  auto rs = c.GetConnection().Query(sql);
  if (!rs.ok()) return {"<" + rs.error().Message() + ">"};
  auto objs = c.GetRowsScanFunc()(*rs);
  if (!objs.ok()) return {"<" + objs.error().Message() + ">"};
  std::vector<std::string> out;
  for (const auto& o : *objs) out.push_back(*o.JSON());
  return out;
}

TEST(PostgresStore, NameAndPlaceholders) {
  TC_REQUIRE_PG();
  auto s = Open();
  ASSERT_TRUE(s.client);
  EXPECT_EQ(s.client->GetName(), "postgres");
  // n caps how many question marks are numbered, and those past it stay as they are. Marks inside
  // double quotes are part of an identifier and are neither replaced nor counted, even after a
  // doubled quote. Marks inside single quotes do count: with n = 2, x = '?' AND y = ? becomes '$1'
  // and $2.
  struct Case {
    std::string_view in;
    int n;
    std::string_view want;
  } cases[] = {{"a = ? AND b = ?", 2, "a = $1 AND b = $2"},
               {"a = ? AND b = ?", 0, "a = ? AND b = ?"},
               {"a = ? AND b = ?", 1, "a = $1 AND b = ?"},
               {"a = ?", 3, "a = $1"},
               {"x = '?' AND y = ?", 2, "x = '$1' AND y = $2"},
               {R"("a?b" = ? AND "c""?" = ?)", 2, R"("a?b" = $1 AND "c""?" = $2)"},
               {R"(SELECT "?" FROM t WHERE z = ?)", 1, R"(SELECT "?" FROM t WHERE z = $1)"}};
  for (const auto& c : cases) EXPECT_EQ(s.client->SetVarsPlaceholders(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(PostgresStore, BulkGroupsOfEveryTypeReadBackEqual) {
  TC_REQUIRE_PG();
  auto s = Open();
  ASSERT_TRUE(s.client);
  MustExec(*s.client, kEveryType);
  MustExec(*s.client, "CREATE TABLE alerts (s text, n bigint)");
  std::vector<std::string> all = {"i8",  "u8",  "i16", "u16", "i32", "u32", "i64", "u64",
                                  "f32", "f64", "s",   "d",   "dt",  "id",  "j"};
  // Backslash, tab, newline and carriage return all have a meaning in COPY's text format, so each
  // has to be escaped on the way in to come back unchanged.
  const char* hostile = "it's a \\ back?slash\twith tab\nnew line\r and \"quotes\" ;--";
  // Values pair with the names above by position and sit at or next to the ends of their ranges.
  // The DateTime carries 123456000 nanoseconds, which is 123456 microseconds, the finest step a
  // timestamp stores, so it reads back as .123456 without loss.
  std::vector<cast::Value> row = {int8_t{-128},
                                  uint8_t{255},
                                  int16_t{-32768},
                                  uint16_t{65535},
                                  int32_t{-2147483647},
                                  uint32_t{4294967295u},
                                  int64_t{-9223372036854775807LL},
                                  uint64_t{9223372036854775807ULL},
                                  1.5f,
                                  0.1,
                                  hostile,
                                  core::Time::Date(2021, 3, 4),
                                  core::Time::Date(2021, 3, 4, 10, 5, 6, 123456000),
                                  "6643c0b0-afde-41e6-a50c-bcc1ac4a47e8",
                                  "{\"a\":\"\\\\\"}"};
  // Five items form four groups: the full events row, alerts by (s, n) twice, alerts by (n, s),
  // and events by (s). Items of one group need not be neighbours.
  std::vector<bulk::Item> items;
  items.push_back({all, row, "events"});
  items.push_back({{"s", "n"}, {cast::Value("first"), int64_t{1}}, "alerts"});
  // The same keys in another order form a group of their own.
  items.push_back({{"n", "s"}, {int64_t{2}, cast::Value("second")}, "alerts"});
  // The only value given is null and the other fourteen columns are left out; both must end up as
  // NULL.
  items.push_back({{"s"}, {cast::Value()}, "events"});
  items.push_back({{"s", "n"}, {cast::Value("third"), cast::Value()}, "alerts"});
  // An Error counts as true when it holds a failure, so ASSERT_FALSE demands success here and in
  // the tests below.
  ASSERT_FALSE(s.client->BulkInsert(items));
  EXPECT_EQ(Dump(*s.client, "SELECT * FROM events ORDER BY s NULLS LAST"),
            (std::vector<std::string>{
                R"({"d":"2021-03-04T00:00:00Z","dt":"2021-03-04T10:05:06.123456Z","f32":1.5,"f64":0.1,"i16":-32768,)"
                R"("i32":-2147483647,"i64":-9223372036854775807,"i8":-128,"id":"6643c0b0-afde-41e6-a50c-bcc1ac4a47e8",)"
                R"("j":"{\"a\":\"\\\\\"}","s":"it's a \\ back?slash\twith tab\nnew line\r and \"quotes\" ;--",)"
                R"("u16":65535,"u32":4294967295,"u64":9223372036854775807,"u8":255})",
                R"({"d":null,"dt":null,"f32":null,"f64":null,"i16":null,"i32":null,"i64":null,"i8":null,"id":null,)"
                R"("j":null,"s":null,"u16":null,"u32":null,"u64":null,"u8":null})"}));
  EXPECT_EQ(
      Dump(*s.client, "SELECT s, n FROM alerts ORDER BY s"),
      (std::vector<std::string>{R"({"n":1,"s":"first"})", R"({"n":2,"s":"second"})", R"({"n":null,"s":"third"})"}));
  // An empty batch is a success, not an error.
  EXPECT_FALSE(s.client->BulkInsert({}));
}

TEST(PostgresStore, ABadRowLeavesNothingOfTheBatch) {
  TC_REQUIRE_PG();
  auto s = Open();
  ASSERT_TRUE(s.client);
  MustExec(*s.client, kEveryType);
  MustExec(*s.client, "CREATE TABLE alerts (s text, n bigint)");
  // A failed query gives -1, which cannot be mistaken for an empty table.
  auto count = [&](std::string_view table) {
    auto rs = s.client->GetConnection().Query(std::string("SELECT count(*) AS n FROM ") + std::string(table));
    return rs.ok() ? rs->rows[0][0].AsInt() : -1;
  };
  // Refused by the server in the second group, after the first group was copied.
  std::vector<bulk::Item> items = {{{"s", "n"}, {cast::Value("a"), int64_t{1}}, "alerts"},
                                   {{"s", "id"}, {cast::Value("b"), cast::Value("not-a-uuid")}, "events"},
                                   {{"s", "n"}, {cast::Value("c"), int64_t{3}}, "alerts"}};
  auto err = s.client->BulkInsert(items);
  ASSERT_TRUE(err);
  // Rows a and c are valid on their own; a count of 0 shows that they share the fate of the
  // refused row between them.
  EXPECT_EQ(count("alerts"), 0);
  EXPECT_EQ(count("events"), 0);
  // A NUL byte cannot travel as text: refused before anything is sent.
  items[1] = {{"s"}, {cast::Value(std::string("nul\0inside", 10))}, "events"};
  // The length of 10 covers three letters, the NUL and six more letters. Built from the bare
  // literal, the string would stop at the NUL and be a valid value.
  err = s.client->BulkInsert(items);
  ASSERT_TRUE(err);
  // Checking the text tells this refusal apart from an error sent back by the server.
  EXPECT_NE(err.Message().find("NUL"), std::string::npos) << err.Message();
  EXPECT_EQ(count("alerts"), 0);
  // A hostile name never reaches the text.
  items[1] = {{"s\" text); DROP TABLE alerts; --"}, {cast::Value("x")}, "events"};
  // The column name is the hostile part here, the table name in the next batch; both must be
  // refused.
  ASSERT_TRUE(s.client->BulkInsert(items));
  items[1] = {{"s"}, {cast::Value("x")}, "events; DROP TABLE alerts"};
  ASSERT_TRUE(s.client->BulkInsert(items));
  // This also proves that the table still exists: had it been dropped, the query would fail and
  // count would give -1.
  EXPECT_EQ(count("alerts"), 0);
  // Columns and values that do not pair up.
  items[1] = {{"s", "n"}, {cast::Value("x")}, "alerts"};
  ASSERT_TRUE(s.client->BulkInsert(items));
  // Every failed batch above must have returned its connection to the pool.
  EXPECT_EQ(s.client->Pool().Stats().in_use, 0);
}

// Steps of a stream: each hands its rows over once the test lets it.
struct Steps {
  // Guards both counters. The one condition variable serves both directions, the test waiting for
  // the stream and the stream waiting for the test, hence notify_all throughout.
  std::mutex mu;
  std::condition_variable cv;
  // Both are counts, not indexes: step i may go on once allowed is at least i + 1, and reached is
  // i + 1 as soon as step i has been entered.
  int allowed = 0, reached = 0;
  // The callback keeps a pointer to this object, so Steps must outlive the stream: declare it
  // before the stream. The rows are shared with the stream through a const pointer, not copied.
  std::function<bulk::Rows()> Step(int i, std::vector<bulk::Item> rows) {
    auto r = std::make_shared<const std::vector<bulk::Item>>(std::move(rows));
    return [this, i, r]() -> bulk::Rows {
      std::unique_lock l(mu);
      reached = std::max(reached, i + 1);
      cv.notify_all();
      // The wait releases the mutex, so Allow can get in while the step is blocked.
      cv.wait(l, [&] { return allowed > i; });
      // A step without rows hands over null, which a stream must accept as nothing to store.
      return r->empty() ? nullptr : r;
    };
  }
  // Allow(2) lets steps 0 and 1 through and holds step 2.
  void Allow(int n) {
    std::lock_guard l(mu);
    allowed = n;
    cv.notify_all();
  }
  // The stream waits in step i: all before it were taken.
  void AwaitReached(int i) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return reached > i; });
  }
};

// A step that never blocks, for tests that need no control over timing.
std::function<bulk::Rows()> Ready(std::vector<bulk::Item> rows) {
  auto p = std::make_shared<const std::vector<bulk::Item>>(std::move(rows));
  return [p]() -> bulk::Rows { return p; };
}

TEST(PostgresStore, AStreamStoresWhatOneBulkInsertOfItsRowsStoresOnlyWhenFinished) {
  TC_REQUIRE_PG();
  auto s = Open();
  ASSERT_TRUE(s.client);
  MustExec(*s.client, "CREATE TABLE events (s text, n bigint)");
  MustExec(*s.client, "CREATE TABLE alerts (s text, n bigint)");
  auto count = [&](std::string_view table) {
    auto rs = s.client->GetConnection().Query(std::string("SELECT count(*) AS n FROM ") + std::string(table));
    return rs.ok() ? rs->rows[0][0].AsInt() : -1;
  };
  // Groups of both tables, the open copy's group ("alerts" s,n) in the first and last step.
  Steps steps;
  auto stream = s.client->BeginBulkInsert();
  ASSERT_TRUE(stream);
  stream->Add(steps.Step(0, {{{"s", "n"}, {cast::Value("first"), int64_t{1}}, "alerts"},
                             {{"n", "s"}, {int64_t{1}, cast::Value("it's \\ one\t")}, "events"}}));
  // An empty step between two full ones must neither end the stream nor disturb the copy in
  // progress.
  stream->Add(steps.Step(1, {}));
  stream->Add(steps.Step(2, {{{"n", "s"}, {int64_t{2}, cast::Value("second")}, "alerts"},
                             {{"n"}, {int64_t{2}}, "events"},
                             {{"s", "n"}, {cast::Value("third"), cast::Value()}, "alerts"}}));
  // Steps 0 and 1 may pass while step 2 blocks. Once step 2 has been reached, the rows of step 0
  // have been taken, so the zero counts below mean that they are not visible yet, rather than not
  // yet handed over.
  steps.Allow(2);
  steps.AwaitReached(2);
  EXPECT_EQ(count("alerts"), 0);
  EXPECT_EQ(count("events"), 0);
  // Has to come before Finish, which needs the rows of step 2 and would otherwise wait for a step
  // nobody releases.
  steps.Allow(3);
  core::Error err = stream->Finish();
  ASSERT_FALSE(err) << err.Message();
  // "third" came two steps after "first" in the same group, with rows of other groups in between,
  // and still has to be stored.
  EXPECT_EQ(Dump(*s.client, "SELECT s, n FROM alerts ORDER BY s"),
            (std::vector<std::string>{R"({"n":1,"s":"first"})", R"({"n":2,"s":"second"})",
                                      R"({"n":null,"s":"third"})"}));
  EXPECT_EQ(Dump(*s.client, "SELECT s, n FROM events ORDER BY n"),
            (std::vector<std::string>{R"({"n":1,"s":"it's \\ one\t"})", R"({"n":2,"s":null})"}));
  // A stream whose only step gives null finishes without an error.
  stream = s.client->BeginBulkInsert();
  stream->Add([]() -> bulk::Rows { return nullptr; });
  EXPECT_FALSE(stream->Finish());
  // The last stream object is still alive here, so a connection must not be held beyond Finish
  // until the destructor runs.
  EXPECT_EQ(s.client->Pool().Stats().in_use, 0);
}

TEST(PostgresStore, AStreamLeftUnfinishedOrWithABadRowLaterOnStoresNothing) {
  TC_REQUIRE_PG();
  auto s = Open();
  ASSERT_TRUE(s.client);
  MustExec(*s.client, kEveryType);
  MustExec(*s.client, "CREATE TABLE alerts (s text, n bigint)");
  auto count = [&](std::string_view table) {
    auto rs = s.client->GetConnection().Query(std::string("SELECT count(*) AS n FROM ") + std::string(table));
    return rs.ok() ? rs->rows[0][0].AsInt() : -1;
  };
  // One valid row for each table. They surround the bad row below, so something has been sent
  // before the failure and something is still to come after it.
  const std::vector<bulk::Item> good = {{{"s", "n"}, {cast::Value("a"), int64_t{1}}, "alerts"},
                                        {{"s"}, {cast::Value("e")}, "events"}};
  {
    // Abandoned: dropped without Finish once its rows went.
    Steps steps;
    auto stream = s.client->BeginBulkInsert();
    stream->Add(Ready(good));
    // Index 1 although it is the first gated step: the ungated one before it counts as step 0.
    // Entering it sets reached to 2, which is what AwaitReached(1) waits for.
    stream->Add(steps.Step(1, {}));
    steps.AwaitReached(1);
    // Opens the gate before the stream is dropped, so that its destruction does not meet a
    // callback that nobody will release.
    steps.Allow(2);
    stream.reset();
  }
  // Each fails as one BulkInsert of the same rows fails, and stores nothing either.
  struct Case {
    // The cases differ in where the fault lies: in the group of the first good row, in a group
    // that good has no row for, in a value that cannot be sent, and in a column name.
    const char* name;
    bulk::Item bad;
  } cases[] = {
      {"value of the open copy's group", {{"s", "n"}, {cast::Value("b"), cast::Value("two")}, "alerts"}},
      {"value of a waiting group", {{"s", "id"}, {cast::Value("b"), cast::Value("not-a-uuid")}, "events"}},
      {"NUL byte", {{"s"}, {cast::Value(std::string("nul\0inside", 10))}, "events"}},
      {"hostile name", {{"s\" text); DROP TABLE alerts; --"}, {cast::Value("x")}, "events"}},
  };
  for (const auto& c : cases) {
    // Good, bad, good: the same five rows in the same order as the three Add calls below.
    std::vector<bulk::Item> all = good;
    all.push_back(c.bad);
    all.insert(all.end(), good.begin(), good.end());
    core::Error whole = s.client->BulkInsert(all);
    ASSERT_TRUE(whole) << c.name;
    auto stream = s.client->BeginBulkInsert();
    stream->Add(Ready(good));
    stream->Add(Ready({c.bad}));
    stream->Add(Ready(good));
    core::Error err = stream->Finish();
    ASSERT_TRUE(err) << c.name;
    // Only the classification has to match, not the message, since the two ways may notice the
    // fault at different points.
    EXPECT_EQ(bulk::Refused(err), bulk::Refused(whole)) << c.name << ": " << err.Message() << " / " << whole.Message();
  }
  // Covers the abandoned stream as well as both ways of inserting in each case, since nothing is
  // deleted in between.
  EXPECT_EQ(count("alerts"), 0);
  EXPECT_EQ(count("events"), 0);
  EXPECT_EQ(s.client->Pool().Stats().in_use, 0);
}

// A result's rows are held of the process's budget for what it keeps in memory as they
// arrive and given back when the result goes; a result past the budget fails its query and
// leaves nothing held.
TEST(PostgresStore, ResultsHoldTheProcessBudgetWhileTheyLive) {
  TC_REQUIRE_PG();
  auto s = Open();
  ASSERT_TRUE(s.client);
  http::BodyBudget& budget = http::BodyBudget::Process();
  // The budget belongs to the whole process, so the test compares differences from this starting
  // value instead of absolute amounts.
  const int64_t before = budget.Held();
  const std::string sql = "SELECT repeat('x', 999) AS s FROM generate_series(1, 100)";
  // 999 characters plus one make 1000 bytes a cell; 100 rows of one cell hold 100000.
  const int64_t one = 100 * 1000;  // each cell: its text and one
  {
    auto rs = s.client->GetConnection().Query(sql);
    ASSERT_TRUE(rs.ok()) << rs.error().Message();
    ASSERT_EQ(rs->rows.size(), 100u);
    EXPECT_EQ(budget.Held() - before, one);
    ResultBudget request;
    auto within = s.client->GetConnection().QueryWithin(sql, {}, request);
    ASSERT_TRUE(within.ok()) << within.error().Message();
    // Both results are alive, so their holds add up to 200000. A result read within a request's
    // budget counts against the process as well.
    EXPECT_EQ(budget.Held() - before, 2 * one);
    // The hold must move with the rows: a copied hold would show as 300000 here or be given back
    // twice at the end of the block.
    ResultSet kept = std::move(*rs);
    EXPECT_EQ(budget.Held() - before, 2 * one) << "a moved result keeps its hold";
  }
  EXPECT_EQ(budget.Held(), before);

  const int64_t was = budget.Limit();
  // Leaves room for 50000 bytes where the result needs 100000, so the query runs out while its
  // rows arrive.
  budget.SetLimit(before + one / 2);
  auto refused = s.client->GetConnection().Query(sql);
  // Restored before the first ASSERT, which would return from the test and leave the lowered limit
  // to the rest of the process.
  budget.SetLimit(was);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(core::errors::Is(refused.error(), http::ErrBodyBudget)) << refused.error().Message();
  // What had been held for the rows that did arrive must be given back too.
  EXPECT_EQ(budget.Held(), before);
}

TEST(PostgresStore, InsertAndTransactions) {
  TC_REQUIRE_PG();
  auto s = Open();
  ASSERT_TRUE(s.client);
  MustExec(*s.client, "CREATE TABLE alerts (s text, n bigint)");
  // The only row meant to last. The dump at the end expects exactly one row, which also shows that
  // "two" and "three" were rolled back.
  ASSERT_FALSE(s.client->Insert({"s", "n"}, {cast::Value("one"), int64_t{1}}, "alerts"));
  auto want = core::errors::New("work failed");
  // The insert succeeds inside the transaction; the returned error alone must undo it and come
  // back unchanged.
  EXPECT_EQ(s.client->RunInTransaction([&](Connection& tx) {
    EXPECT_TRUE(tx.Exec("INSERT INTO alerts (s, n) VALUES ($1, $2)", std::vector<cast::Value>{"two", int64_t{2}}).ok());
    return want;
  }),
            want);
  // A throw must roll back too and reach the caller with its type intact.
  EXPECT_THROW((void)s.client->RunInTransaction([&](Connection& tx) -> core::Error {
    EXPECT_TRUE(tx.Exec("INSERT INTO alerts (s, n) VALUES ('three', 3)").ok());
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  // Two columns of one name: the later one's value stays.
  EXPECT_EQ(Dump(*s.client, "SELECT s AS x, n AS x, s FROM alerts"),
            (std::vector<std::string>{R"({"s":"one","x":1})"}));
  EXPECT_EQ(s.client->Pool().Stats().in_use, 0);
}

TEST(PostgresStore, StatementTexts) {
  StatementBuilder b;
  // Errors are folded into the same text with "err " in front, so accepted and refused input share
  // one table. Type names are case-sensitive: "Json" is known, "json" is not. Column names are
  // quoted and table names are not, yet both must be valid identifiers, so even a trailing newline
  // is refused. A quote in the where value is doubled instead: it's becomes 'it''s'.
  struct Case {
    core::Result<std::string> got;
    std::string want;
  } cases[] = {
      {b.AddColumnStatement("UInt16", "x", "events", true),
       "ALTER TABLE events ADD COLUMN IF NOT EXISTS \"x\" integer"},
      {b.AddColumnStatement("UInt16", "x", "events", false),
       "ALTER TABLE events ADD COLUMN IF NOT EXISTS \"x\" integer NOT NULL"},
      {b.AddColumnStatement("Json", "j", "events", true), "ALTER TABLE events ADD COLUMN IF NOT EXISTS \"j\" text"},
      {b.AddColumnStatement("Float64", "f", "alerts", true),
       "ALTER TABLE alerts ADD COLUMN IF NOT EXISTS \"f\" double precision"},
      {b.AddColumnStatement("json", "j", "events", true), "err unknown type or codec absent"},
      {b.AddColumnStatement("UInt8", "x\"; DROP TABLE events; --", "events", true),
       "err invalid identifier \"x\\\"; DROP TABLE events; --\""},
      {b.DropColumnStatement("x", "events"), "ALTER TABLE events DROP COLUMN IF EXISTS \"x\""},
      {b.DropColumnStatement("x", "events\n"), "err invalid identifier \"events\\n\""},
      {b.MoveDataStatement("events", "events", {"a", "b"}, {"c", "d"}, "detector_type", "faceAppeared"),
       "INSERT INTO events (\"c\",\"d\") SELECT \"a\",\"b\" FROM events WHERE detector_type='faceAppeared'"},
      {b.MoveDataStatement("events", "events", {"a"}, {"c"}, "k", "it's"),
       "INSERT INTO events (\"c\") SELECT \"a\" FROM events WHERE k='it''s'"},
      {b.MoveDataStatement("events", "events", {"a"}, {"1c"}, "k", "v"), "err invalid identifier \"1c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.ok() ? *c.got : "err " + c.got.error().Message(), c.want);
  // Unsigned types up to 32 bits map to a signed type that holds their full range; UInt64 shares
  // bigint with Int64.
  std::string_view want[][2] = {{"Int8", "smallint"},      {"UInt8", "smallint"},
                                {"Int16", "smallint"},     {"UInt16", "integer"},
                                {"Int32", "integer"},      {"UInt32", "bigint"},
                                {"UInt64", "bigint"},      {"Int64", "bigint"},
                                {"Float32", "real"},       {"Float64", "double precision"},
                                {"String", "text"},        {"Date", "date"},
                                {"DateTime", "timestamp"}, {"UUID", "UUID"},
                                {"Json", "text"}};
  for (auto& w : want) EXPECT_EQ(PostgresType(w[0]), w[1]);
}

TEST(PostgresStore, ExpiredRowsGoEveryHour) {
  TC_REQUIRE_PG();
  // The clock, mutex, condition variable and counter are used from the cleaner's thread, so they
  // are declared before the Store and outlive its client.
  tctest::clock::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  // Runs on the cleaner's thread, so the counter changes only under the mutex.
  Options opts{&clock, [&] {
                 std::lock_guard l(mu);
                 passes++;
                 cv.notify_all();
               }};
  // "missing" does not exist: its statement fails, the other tables are still cleaned.
  auto s = Open({"events", "missing", "alerts"}, 2, opts);
  ASSERT_TRUE(s.client);
  // Ages are relative to the server's now(), while the fake clock only moves the hourly wait. With
  // a limit of 2 days, the row of 3 days must go and the row of 1 day must stay.
  for (const char* t : {"events", "alerts"}) {
    MustExec(*s.client, std::string("CREATE TABLE ") + t + " (s text, time_utc timestamp)");
    MustExec(*s.client, std::string("INSERT INTO ") + t +
                            " VALUES ('old', timezone('UTC', now()) - INTERVAL '3 DAY'), "
                            "('new', timezone('UTC', now()) - INTERVAL '1 DAY')");
  }
  // Nothing may be deleted before the clock has moved.
  EXPECT_EQ(Dump(*s.client, "SELECT s FROM events ORDER BY s").size(), 2u);
  // The cleaner may not sleep yet when the clock first moves: move it an hour at a time.
  bool cleaned = false;
  // Each turn advances one hour and waits up to 300 ms for a pass, so the test gives up after
  // about 30 seconds. The condition looks at the counter, so a pass that ended before the wait
  // began is not missed.
  for (int i = 0; i < 100 && !cleaned; i++) {
    clock.Advance(core::Hour);
    std::unique_lock l(mu);
    cleaned = cv.wait_for(l, std::chrono::milliseconds(300), [&] { return passes >= 1; });
  }
  ASSERT_TRUE(cleaned);
  for (const char* t : {"events", "alerts"})
    EXPECT_EQ(Dump(*s.client, std::string("SELECT s FROM ") + t), (std::vector<std::string>{R"({"s":"new"})"})) << t;
  // Closing must succeed while the clean-up is still set up to run.
  EXPECT_FALSE(s.client->Close());
}

TEST(PostgresStore, NoCleanerWithoutDays) {
  TC_REQUIRE_PG();
  tctest::clock::FakeClock clock;
  // A plain int without a lock is enough, because with 0 days no cleaner thread is started to
  // touch it.
  int passes = 0;
  auto s = Open({"events"}, 0, Options{&clock, [&] { passes++; }});
  ASSERT_TRUE(s.client);
  MustExec(*s.client, "CREATE TABLE events (s text, time_utc timestamp)");
  MustExec(*s.client, "INSERT INTO events VALUES ('old', '2000-01-01')");
  // Two hours would be enough for an hourly pass, and the row is far older than any short limit,
  // so it would be gone if a cleaner ran.
  clock.Advance(2 * core::Hour);
  EXPECT_EQ(Dump(*s.client, "SELECT s FROM events").size(), 1u);
  EXPECT_EQ(passes, 0);
}

// Opening checks the connection, so a dead server shows up here and not at the first query. The
// connect timeout of 2 seconds in the URL bounds the attempt.
TEST(PostgresStore, UnreachableServerFails) {
  auto c = NewEventsStorageClient("postgres://nobody:x@127.0.0.1:1/none?sslmode=disable&connect_timeout=2", {}, 0);
  EXPECT_FALSE(c.ok());
}

}  // namespace
}  // namespace tarvodata::internal::pkg::storage::postgres
