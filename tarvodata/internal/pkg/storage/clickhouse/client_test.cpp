#include "tarvodata/internal/pkg/storage/clickhouse/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/core/fmt.h"
#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "testing/clickhouse/clickhouse.h"

namespace tarvodata::internal::pkg::storage::clickhouse {
namespace {

namespace cast = sharedutil::cast;

struct Store {
  std::unique_ptr<tctest::clickhouse::Database> db;
  std::unique_ptr<Client> client;
  void Exec(std::string_view sql) {
    auto r = client->GetConnection().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  std::vector<std::string> Dump(std::string_view sql) {
    auto rs = client->GetConnection().Query(sql);
    if (!rs.ok()) return {"<" + rs.error().Message() + ">"};
    auto objs = client->GetRowsScanFunc()(*rs);
    std::vector<std::string> out;
    for (const auto& o : *objs) out.push_back(*o.JSON());
    return out;
  }
};

Store Open(Options opts = {}) {
  auto d = tctest::clickhouse::Database::New();
  EXPECT_TRUE(d.ok()) << d.error().Message();
  if (!d.ok()) return {};
  auto c = NewEventsStorageClient((*d)->URL(), "standalone", std::move(opts));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return {std::move(*d), c.ok() ? std::move(*c) : nullptr};
}

constexpr std::string_view kEveryType =
    "CREATE TABLE events (i8 Nullable(Int8), u8 Nullable(UInt8), i16 Nullable(Int16), u16 Nullable(UInt16), "
    "i32 Nullable(Int32), u32 Nullable(UInt32), i64 Nullable(Int64), u64 Nullable(UInt64), f32 Nullable(Float32), "
    "f64 Nullable(Float64), s Nullable(String), d Nullable(Date), dt Nullable(DateTime), id Nullable(UUID), "
    "j Nullable(String), n Int64) ENGINE = MergeTree() ORDER BY n";

TEST(ClickHouseStore, BulkGroupsOfEveryTypeReadBackEqual) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec(kEveryType);
  s.Exec("CREATE TABLE alerts (s String, n Nullable(Int64)) ENGINE = MergeTree() ORDER BY s");
  std::vector<std::string> all = {"i8",  "u8",  "i16", "u16", "i32", "u32", "i64", "u64",
                                  "f32", "f64", "s",   "d",   "dt",  "id",  "j",   "n"};
  const char* hostile = "it's a \\ back?slash\twith tab\nnew line\r and \"quotes\" ;-- /* ?";
  std::vector<cast::Value> row = {int8_t{-128},
                                  uint8_t{255},
                                  int16_t{-32768},
                                  uint16_t{65535},
                                  int32_t{-2147483647},
                                  uint32_t{4294967295u},
                                  int64_t{-9223372036854775807LL},
                                  uint64_t{18446744073709551615ULL},
                                  1.5f,
                                  0.1,
                                  hostile,
                                  core::Time::Date(2021, 3, 4),
                                  core::Time::Date(2021, 3, 4, 10, 5, 6),
                                  "6643c0b0-afde-41e6-a50c-bcc1ac4a47e8",
                                  "{\"a\":\"\\\\\"}",
                                  int64_t{1}};
  std::vector<bulk::Item> items;
  items.push_back({all, row, "events"});
  items.push_back({{"s", "n"}, {cast::Value("first"), int64_t{1}}, "alerts"});
  items.push_back({{"n", "s"}, {int64_t{2}, cast::Value("second")}, "alerts"});
  items.push_back({{"n"}, {int64_t{2}}, "events"});
  items.push_back({{"s", "n"}, {cast::Value("third"), cast::Value()}, "alerts"});
  auto err = s.client->BulkInsert(items);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(
      s.Dump("SELECT * FROM events ORDER BY n"),
      (std::vector<std::string>{
          R"({"d":"2021-03-04T00:00:00Z","dt":"2021-03-04T10:05:06Z","f32":1.5,"f64":0.1,"i16":-32768,)"
          R"("i32":-2147483647,"i64":-9223372036854775807,"i8":-128,"id":"6643c0b0-afde-41e6-a50c-bcc1ac4a47e8",)"
          R"("j":"{\"a\":\"\\\\\"}","n":1,"s":"it's a \\ back?slash\twith tab\nnew line\r and \"quotes\" ;-- /* ?",)"
          R"("u16":65535,"u32":4294967295,"u64":18446744073709551615,"u8":255})",
          R"({"d":null,"dt":null,"f32":null,"f64":null,"i16":null,"i32":null,"i64":null,"i8":null,"id":null,)"
          R"("j":null,"n":2,"s":null,"u16":null,"u32":null,"u64":null,"u8":null})"}));
  EXPECT_EQ(
      s.Dump("SELECT s, n FROM alerts ORDER BY s"),
      (std::vector<std::string>{R"({"n":1,"s":"first"})", R"({"n":2,"s":"second"})", R"({"n":null,"s":"third"})"}));
  // Arguments travel as literals, hostile text included.
  std::vector<cast::Value> args = {cast::Value(hostile)};
  EXPECT_EQ(s.Dump(std::string("SELECT count() AS c FROM events WHERE s = ?")),
            std::vector<std::string>{"<statement has 1 placeholders but 0 arguments>"});
  auto rs = s.client->GetConnection().Query("SELECT n FROM events WHERE s = ?", args);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->rows.size(), 1u);
  EXPECT_EQ(rs->rows[0][0].AsInt(), 1);
}

// Steps of a stream: each hands its rows over once the test lets it.
struct Steps {
  std::mutex mu;
  std::condition_variable cv;
  int allowed = 0, reached = 0;
  std::function<bulk::Rows()> Step(int i, std::vector<bulk::Item> rows) {
    auto r = std::make_shared<const std::vector<bulk::Item>>(std::move(rows));
    return [this, i, r]() -> bulk::Rows {
      std::unique_lock l(mu);
      reached = std::max(reached, i + 1);
      cv.notify_all();
      cv.wait(l, [&] { return allowed > i; });
      return r->empty() ? nullptr : r;
    };
  }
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

TEST(ClickHouseStore, AStreamStoresWhatOneBulkInsertOfItsRowsStoresOnlyWhenFinished) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec("CREATE TABLE events (s Nullable(String), n Int64) ENGINE = MergeTree() ORDER BY n");
  s.Exec("CREATE TABLE alerts (s String, n Nullable(Int64)) ENGINE = MergeTree() ORDER BY s");
  auto count = [&](std::string_view t) {
    auto rs = s.client->GetConnection().Query("SELECT count() FROM " + std::string(t));
    return rs.ok() ? rs->rows[0][0].AsUint() : 999;
  };
  // Groups of both tables, the open insert's group ("alerts" s,n) in the first and last step.
  Steps steps;
  auto stream = s.client->BeginBulkInsert();
  ASSERT_TRUE(stream);
  stream->Add(steps.Step(0, {{{"s", "n"}, {cast::Value("first"), int64_t{1}}, "alerts"},
                             {{"n", "s"}, {int64_t{1}, cast::Value("it's \\ one\t")}, "events"}}));
  stream->Add(steps.Step(1, {}));
  stream->Add(steps.Step(2, {{{"n", "s"}, {int64_t{2}, cast::Value("second")}, "alerts"},
                             {{"n"}, {int64_t{2}}, "events"},
                             {{"s", "n"}, {cast::Value("third"), cast::Value()}, "alerts"}}));
  steps.Allow(2);
  steps.AwaitReached(2);
  EXPECT_EQ(count("alerts"), 0u);
  EXPECT_EQ(count("events"), 0u);
  steps.Allow(3);
  core::Error err = stream->Finish();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(
      s.Dump("SELECT s, n FROM alerts ORDER BY s"),
      (std::vector<std::string>{R"({"n":1,"s":"first"})", R"({"n":2,"s":"second"})", R"({"n":null,"s":"third"})"}));
  EXPECT_EQ(s.Dump("SELECT s, n FROM events ORDER BY n"),
            (std::vector<std::string>{R"({"n":1,"s":"it's \\ one\t"})", R"({"n":2,"s":null})"}));
  // A stream without rows stores nothing and fails nothing.
  stream = s.client->BeginBulkInsert();
  stream->Add([]() -> bulk::Rows { return nullptr; });
  EXPECT_FALSE(stream->Finish());
}

TEST(ClickHouseStore, AStreamLeftUnfinishedOrWithABadRowLaterOnStoresNothing) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec(kEveryType);
  s.Exec("CREATE TABLE alerts (s String, n Nullable(Int64)) ENGINE = MergeTree() ORDER BY s");
  auto count = [&](std::string_view t) {
    auto rs = s.client->GetConnection().Query("SELECT count() FROM " + std::string(t));
    return rs.ok() ? rs->rows[0][0].AsUint() : 999;
  };
  const std::vector<bulk::Item> good = {{{"s", "n"}, {cast::Value("a"), int64_t{1}}, "alerts"},
                                        {{"n"}, {int64_t{1}}, "events"}};
  auto rows = [](std::vector<bulk::Item> r) {
    auto p = std::make_shared<const std::vector<bulk::Item>>(std::move(r));
    return [p]() -> bulk::Rows { return p; };
  };
  {
    // Abandoned: dropped without Finish once its rows went.
    Steps steps;
    auto stream = s.client->BeginBulkInsert();
    stream->Add(rows(good));
    stream->Add(steps.Step(1, {}));
    steps.AwaitReached(1);
    steps.Allow(2);
    stream.reset();
  }
  // Each fails as one BulkInsert of the same rows fails, and stores nothing either.
  struct Case {
    const char* name;
    bulk::Item bad;
  } cases[] = {
      {"value of the open insert's group", {{"s", "n"}, {cast::Value("b"), cast::Value("two")}, "alerts"}},
      {"value of a waiting group", {{"u32", "n"}, {cast::Value("not a number"), int64_t{2}}, "events"}},
      {"NULL where none may be", {{"n"}, {cast::Value()}, "events"}},
      {"column that is not there", {{"missing"}, {int64_t{1}}, "events"}},
  };
  for (const auto& c : cases) {
    std::vector<bulk::Item> all = good;
    all.push_back(c.bad);
    all.insert(all.end(), good.begin(), good.end());
    core::Error whole = s.client->BulkInsert(all);
    ASSERT_TRUE(whole) << c.name;
    auto stream = s.client->BeginBulkInsert();
    stream->Add(rows(good));
    stream->Add(rows({c.bad}));
    stream->Add(rows(good));
    core::Error err = stream->Finish();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), whole.Message()) << c.name;
    EXPECT_EQ(bulk::Refused(err), bulk::Refused(whole)) << c.name;
  }
  EXPECT_EQ(count("alerts"), 0u);
  EXPECT_EQ(count("events"), 0u);
}

TEST(ClickHouseStore, AStreamWhoseLaterGroupFailsNamesTheRowsItStored) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec("CREATE TABLE alerts (s String, n Nullable(Int64)) ENGINE = MergeTree() ORDER BY s");
  s.Exec("CREATE TABLE events (n Int64) ENGINE = MergeTree() ORDER BY n");
  // The rows of "events" wait for the open insert of "alerts"; the table goes before they do.
  Steps steps;
  auto stream = s.client->BeginBulkInsert();
  stream->Add(steps.Step(0, {{{"s", "n"}, {cast::Value("a"), int64_t{1}}, "alerts"},
                             {{"n"}, {int64_t{2}}, "events"},
                             {{"s", "n"}, {cast::Value("b"), int64_t{3}}, "alerts"}}));
  stream->Add(steps.Step(1, {{{"n"}, {int64_t{4}}, "events"}}));
  steps.Allow(1);
  steps.AwaitReached(1);
  s.Exec("DROP TABLE events");
  steps.Allow(2);
  core::Error err = stream->Finish();
  ASSERT_TRUE(err);
  const auto* part = core::errors::As<bulk::PartlyStored>(err);
  ASSERT_TRUE(part) << err.Message();
  EXPECT_EQ(part->stored, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(bulk::Refused(err)) << err.Message();
  EXPECT_EQ(s.Dump("SELECT s, n FROM alerts ORDER BY s"),
            (std::vector<std::string>{R"({"n":1,"s":"a"})", R"({"n":3,"s":"b"})"}));
}

TEST(ClickHouseStore, AStreamOfManyStepsKeepsTheirRowsInOrder) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec("CREATE TABLE alerts (s String, n Int64) ENGINE = MergeTree() ORDER BY n");
  s.Exec("CREATE TABLE events (n Int64) ENGINE = MergeTree() ORDER BY n");
  // Steps made at once are checked and written on several threads, later ones before the
  // first here; the insert still takes them in order and opens on the first row of the first
  // step ("alerts"), and the rows of "events" wait for it. Their table goes once the stream
  // has begun, so the stored flags tell row by row which insert each went to.
  std::vector<bool> want;
  std::vector<std::string> alerts;
  int64_t n = 0;
  auto make = [&](int step) {
    std::vector<bulk::Item> rows;
    for (int i = 0; i < (step == 0 ? 5 : 1 + step % 7); i++, n++) {
      bool alert = step == 0 ? i % 2 == 0 : i % 3 == 1;
      if (alert) {
        rows.push_back({{"s", "n"}, {cast::Value("a" + std::to_string(n)), n}, "alerts"});
        alerts.push_back(core::Sprintf(R"({"n":%d,"s":"a%d"})", n, n));
      } else {
        rows.push_back({{"n"}, {n}, "events"});
      }
      want.push_back(alert);
    }
    return rows;
  };
  Steps gate;
  std::atomic<int> later{0};
  auto stream = s.client->BeginBulkInsert();
  ASSERT_TRUE(stream);
  stream->Add(gate.Step(0, make(0)));
  stream->Add([]() -> bulk::Rows { return nullptr; });
  for (int step = 1; step < 200; step++) {
    auto r = std::make_shared<const std::vector<bulk::Item>>(make(step));
    stream->Add([r, &later]() -> bulk::Rows {
      later++;
      return r;
    });
  }
  gate.AwaitReached(0);
  s.Exec("DROP TABLE events");
  // With more than one thread at work, later steps are made while the first still waits.
  for (int i = 0; i < 100 && later < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gate.Allow(1);
  core::Error err = stream->Finish();
  ASSERT_TRUE(err);
  const auto* part = core::errors::As<bulk::PartlyStored>(err);
  ASSERT_TRUE(part) << err.Message();
  EXPECT_EQ(part->stored, want);
  EXPECT_EQ(s.Dump("SELECT s, n FROM alerts ORDER BY n"), alerts);
}

TEST(ClickHouseStore, AStreamTakesAColumnAddedAfterItBegan) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec("CREATE TABLE events (n Int64) ENGINE = MergeTree() ORDER BY n");
  Steps steps;
  auto stream = s.client->BeginBulkInsert();
  ASSERT_TRUE(stream);
  stream->Add(steps.Step(0, {{{"n", "x"}, {int64_t{1}, cast::Value("new")}, "events"}}));
  // The stream has read the columns it knows of before it asks for its first rows.
  steps.AwaitReached(0);
  s.Exec("ALTER TABLE events ADD COLUMN x Nullable(String)");
  steps.Allow(1);
  core::Error err = stream->Finish();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.Dump("SELECT n, x FROM events"), std::vector<std::string>{R"({"n":1,"x":"new"})"});
}

TEST(ClickHouseStore, ABadRowLeavesNothingOfTheBatch) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec(kEveryType);
  s.Exec("CREATE TABLE alerts (s String, n Nullable(Int64)) ENGINE = MergeTree() ORDER BY s");
  auto count = [&](std::string_view t) {
    auto rs = s.client->GetConnection().Query("SELECT count() FROM " + std::string(t));
    return rs.ok() ? rs->rows[0][0].AsUint() : 999;
  };
  std::vector<bulk::Item> items = {{{"s", "n"}, {cast::Value("a"), int64_t{1}}, "alerts"},
                                   {{"u32", "n"}, {cast::Value("not a number"), int64_t{2}}, "events"},
                                   {{"s", "n"}, {cast::Value("c"), int64_t{3}}, "alerts"}};
  EXPECT_TRUE(s.client->BulkInsert(items));
  items[1] = {{"f64", "n"}, {std::nan(""), int64_t{2}}, "events"};
  EXPECT_TRUE(s.client->BulkInsert(items));
  items[1] = {{"n"}, {cast::Value()}, "events"};  // NULL into a column that cannot hold it
  EXPECT_TRUE(s.client->BulkInsert(items));
  items[1] = {{"missing"}, {int64_t{1}}, "events"};
  EXPECT_TRUE(s.client->BulkInsert(items));
  items[1] = {{"n) VALUES (1); DROP TABLE alerts; --"}, {int64_t{1}}, "events"};
  EXPECT_TRUE(s.client->BulkInsert(items));
  EXPECT_EQ(count("alerts"), 0u);
  EXPECT_EQ(count("events"), 0u);
}

// Between the client and the server: a server whose profile reads inserts in blocks of 100
// rows and stores each block once read (a million rows by default), unless the insert names
// its own block size.
class SmallBlocks {
 public:
  SmallBlocks()
      : target_(tctest::clickhouse::ServerURL()),
        server_([this](http::ResponseWriter& w, http::Request& r) { Forward(w, r); }) {}
  std::string URL(const std::string& database) const { return server_.URL() + "/?database=" + database; }

 private:
  void Forward(http::ResponseWriter& w, http::Request& r) {
    std::string q = r.url.raw_query;
    std::string body = io::ReadAll(*r.body).value_or("");
    if (body.starts_with("INSERT"))
      for (const char* setting : {"max_insert_block_size", "min_insert_block_size_rows"})
        if (q.find(std::string(setting) + "=") == std::string::npos) q += std::string("&") + setting + "=100";
    auto req = http::Request::New(r.method, target_ + r.url.path + "?" + q, body);
    if (!req.ok()) return w.WriteHeader(502);
    auto resp = client_.Do(*req);
    if (!resp.ok()) return w.WriteHeader(502);
    w.WriteHeader((*resp)->status_code);
    auto data = io::ReadAll(*(*resp)->body);
    if (data.ok()) (void)w.Write(*data);
  }
  std::string target_;
  http::Client client_;
  httptest::Server server_;  // last: its handlers end before what they use
};

// A group larger than the server's block that fails late, and a stream abandoned after more
// rows than one block, leave nothing stored: what a refusal says was stored is all there is.
TEST(ClickHouseStore, AnInsertLargerThanTheServersBlockIsStoredWholeOrNotAtAll) {
  TC_REQUIRE_CLICKHOUSE();
  auto d = tctest::clickhouse::Database::New();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  SmallBlocks server;
  // The stream's open insert is lowered to 100 rows too, to show its rest going after it.
  struct Case {
    std::string name;
    size_t open_rows;
  } cases[] = {{"shipped open insert", kInsertBlockRows}, {"open insert of 100 rows", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.insert_block_rows = c.open_rows;
    auto client = NewEventsStorageClient(server.URL((*d)->Name()), "standalone", std::move(o));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    Store s{nullptr, std::move(*client)};
    // The server itself refuses "abc" for the two bytes of s.
    auto empty = [&] {
      s.Exec("DROP TABLE IF EXISTS alerts");
      s.Exec("CREATE TABLE alerts (s FixedString(2), n Int64) ENGINE = MergeTree() ORDER BY n");
    };
    empty();
    auto count = [&] {
      auto rs = s.client->GetConnection().Query("SELECT count() FROM alerts");
      return rs.ok() ? rs->rows[0][0].AsUint() : 999;
    };
    std::vector<bulk::Item> rows;
    for (int64_t n = 1; n <= 250; n++) rows.push_back({{"s", "n"}, {cast::Value("ab"), n}, "alerts"});
    std::vector<bulk::Item> bad = rows;
    bad.back().Values[0] = cast::Value("abc");

    core::Error err = s.client->BulkInsert(bad);
    ASSERT_TRUE(err);
    EXPECT_TRUE(bulk::Refused(err)) << err.Message();
    EXPECT_EQ(core::errors::As<bulk::PartlyStored>(err), nullptr) << err.Message();
    EXPECT_EQ(count(), 0u);

    {
      // Abandoned once 150 rows of one group went.
      Steps steps;
      auto stream = s.client->BeginBulkInsert();
      stream->Add(steps.Step(0, std::vector<bulk::Item>(rows.begin(), rows.begin() + 150)));
      stream->Add(steps.Step(1, {}));
      steps.Allow(1);
      steps.AwaitReached(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rows are on their way
      steps.Allow(2);
      stream.reset();
    }
    EXPECT_EQ(count(), 0u);

    // Failing in its last row: of the rows past the open insert, when there are any.
    auto stream = s.client->BeginBulkInsert();
    auto all = std::make_shared<const std::vector<bulk::Item>>(bad);
    stream->Add([all]() -> bulk::Rows { return all; });
    err = stream->Finish();
    ASSERT_TRUE(err);
    const auto* part = core::errors::As<bulk::PartlyStored>(err);
    size_t stored = 0;
    if (part)
      for (bool b : part->stored) stored += b;
    EXPECT_EQ(stored, c.open_rows < 250 ? c.open_rows : 0) << err.Message();
    EXPECT_EQ(count(), stored);

    // Taken whole, in order, once.
    empty();
    stream = s.client->BeginBulkInsert();
    auto good = std::make_shared<const std::vector<bulk::Item>>(rows);
    stream->Add([good]() -> bulk::Rows { return good; });
    err = stream->Finish();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(s.Dump("SELECT toString(count()) AS c, toString(uniqExact(n)) AS d FROM alerts"),
              (std::vector<std::string>{R"({"c":"250","d":"250"})"}));
  }
}

TEST(ClickHouseStore, ValuesTheServerWouldRefuseAreRefusedBeforeAnythingIsSent) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec(kEveryType);
  s.Exec("CREATE TABLE alerts (s String, n Nullable(Int64)) ENGINE = MergeTree() ORDER BY s");
  auto at = [](int64_t unix) { return cast::Value(core::Time::Unix(unix, 0).UTC()); };
  struct Case {
    const char* name;
    std::string column;
    cast::Value value;
  } cases[] = {
      {"uuid without dashes", "id", cast::Value("6ba7b8109dad11d180b400c04fd430c8")},
      {"uuid with a stray digit", "id", cast::Value("6ba7b810-9dad-11d1-80b4-00c04fd430c8a")},
      {"uuid braces unclosed", "id", cast::Value("{6ba7b810-9dad-11d1-80b4-00c04fd430c8 ")},
      {"uuid of a number", "id", cast::Value(int64_t{5})},
      {"datetime before 1970", "dt", at(-1)},
      {"datetime in 2106", "dt", at(4291747200LL)},
      {"date in 2106", "d", at(4291747200LL)},
      {"datetime as text", "dt", cast::Value("2021-01-01 00:00:00")},
      {"number with a leading zero", "i64", cast::Value::Number("012")},
      {"number with a plus", "f64", cast::Value::Number("+1")},
      {"number ending in a point", "f64", cast::Value::Number("1.")},
      {"fraction into an integer", "i64", cast::Value::Number("1.5")},
      {"float into an integer", "i32", cast::Value(1.5)},
      {"int8 overflow", "i8", cast::Value(int64_t{128})},
      {"negative into unsigned", "u16", cast::Value(int64_t{-1})},
      {"uint32 overflow", "u32", cast::Value(uint64_t{4294967296ULL})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first group would be written, the second holds the bad value: neither is sent.
    std::vector<bulk::Item> items = {{{"s", "n"}, {cast::Value("a"), int64_t{1}}, "alerts"},
                                     {{c.column, "n"}, {c.value, int64_t{2}}, "events"}};
    core::Error err = s.client->BulkInsert(items);
    ASSERT_TRUE(err);
    EXPECT_TRUE(bulk::Refused(err)) << err.Message();
    EXPECT_EQ(core::errors::As<bulk::PartlyStored>(err), nullptr);
  }
  EXPECT_EQ(s.Dump("SELECT toString(count()) AS c FROM alerts"), std::vector<std::string>{R"({"c":"0"})"});
  // The other spellings of a UUID are written in the one form the server reads.
  std::vector<bulk::Item> ids = {
      {{"id", "n"}, {cast::Value("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"), int64_t{1}}, "events"},
      {{"id", "n"}, {cast::Value("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c9"), int64_t{2}}, "events"},
      {{"dt", "d", "n"}, {at(4291747199LL), at(4291747199LL), int64_t{3}}, "events"}};
  ASSERT_FALSE(s.client->BulkInsert(ids));
  EXPECT_EQ(s.Dump("SELECT toString(id) AS id FROM events WHERE n < 3 ORDER BY n"),
            (std::vector<std::string>{R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
                                      R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c9"})"}));
  EXPECT_EQ(s.Dump("SELECT toString(dt) AS dt, toString(d) AS d FROM events WHERE n = 3"),
            std::vector<std::string>{R"({"d":"2105-12-31","dt":"2105-12-31 23:59:59"})"});
}

TEST(ClickHouseStore, ATableOfAnotherEngineIsMovedAside) {
  TC_REQUIRE_CLICKHOUSE();
  std::vector<std::string> renamed;
  auto s = Open({.after_rename = [&](std::string_view t) {
    renamed.emplace_back(t);
    return core::Error();
  }});
  ASSERT_TRUE(s.client);
  // A table of that name in another database does not count.
  auto other = tctest::clickhouse::Database::New();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->Run("CREATE TABLE " + (*other)->Name() + ".events (x UInt8) ENGINE = Log").ok());
  const char* create = "CREATE TABLE IF NOT EXISTS events (x UInt8) ENGINE = MergeTree() ORDER BY x";
  ASSERT_FALSE(s.client->CreateTable("events", "MergeTree", create));
  ASSERT_FALSE(s.client->CreateTable("events", "MergeTree", create));
  EXPECT_TRUE(renamed.empty());
  s.Exec("DROP TABLE events");
  s.Exec("CREATE TABLE events (x UInt8) ENGINE = Log");
  s.Exec("INSERT INTO events VALUES (7)");
  ASSERT_FALSE(s.client->CreateTable("events", "MergeTree", create));
  EXPECT_EQ(renamed, (std::vector<std::string>{"events"}));
  EXPECT_EQ(s.Dump("SELECT engine FROM system.tables WHERE database = currentDatabase() ORDER BY name"),
            (std::vector<std::string>{R"({"engine":"MergeTree"})", R"({"engine":"Log"})"}));
  EXPECT_EQ(s.Dump("SELECT x FROM events_bak"), (std::vector<std::string>{R"({"x":7})"}));
  // A second change of engine fails at the move aside: events_bak is taken.
  s.Exec("DROP TABLE events");
  s.Exec("CREATE TABLE events (x UInt8) ENGINE = Log");
  EXPECT_TRUE(s.client->CreateTable("events", "MergeTree", create));
}

TEST(ClickHouseStore, ColumnsChecked) {
  TC_REQUIRE_CLICKHOUSE();
  auto s = Open();
  ASSERT_TRUE(s.client);
  s.Exec("CREATE TABLE events (x UInt8) ENGINE = MergeTree() ORDER BY x");
  StatementBuilder b(false, s.client->Modern());
  auto yes = b.ColumnExists(s.client->GetConnection(), "events", "x");
  auto no = b.ColumnExists(s.client->GetConnection(), "events", "y'");
  ASSERT_TRUE(yes.ok() && no.ok());
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(*no);
  auto add = b.AddColumnStatement("Json", "j", "events", true);
  ASSERT_TRUE(add.ok());
  s.Exec(*add);
  EXPECT_EQ(s.Dump("SELECT type FROM system.columns WHERE database = currentDatabase() AND name = 'j'"),
            (std::vector<std::string>{R"x({"type":"Nullable(String)"})x"}));
}

}  // namespace
}  // namespace tarvodata::internal::pkg::storage::clickhouse
