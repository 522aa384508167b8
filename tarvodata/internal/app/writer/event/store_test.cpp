// The writer in front of each real events store: numbers of a message reach their columns
// with every digit, also above 2^53 where a double would round.
#include <gtest/gtest.h>

#include <mutex>

#include "tarvodata/internal/app/writer/event/event.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::writer::event {
namespace {

namespace storage = pkg::storage;

class Message final : public pkg::queue::MessageReader {
 public:
  explicit Message(std::string p) : p_(std::move(p)) {}
  core::Error Ack() override { return nullptr; }
  std::string_view Payload() const override { return p_; }
  std::unique_ptr<pkg::queue::MessageReader> Keep() const override { return std::make_unique<Message>(p_); }

 private:
  std::string p_;
};

class Queue final : public QueueSubscriber {
 public:
  core::Error Subscribe(int, pkg::queue::MessageHandler h) override {
    handler = std::move(h);
    return nullptr;
  }
  core::Error Unsubscribe() override { return nullptr; }
  pkg::queue::MessageHandler handler;
};

class Metrics final : public MetricsRegisterer {
 public:
  void RegisterBatchProcessingDuration(const core::Error& err, core::Duration) override {
    if (err) failed++;
  }
  void RegisterError() override { errors++; }
  void RegisterEvent() override {}
  void RegisterMessageAckError() override {}
  std::atomic<int> failed{0}, errors{0};
};

class Columns final : public DictionaryClient {
 public:
  explicit Columns(storage::datatype::StorageColumnsTypes c) : c_(std::move(c)) {}
  core::Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override { return c_; }

 private:
  storage::datatype::StorageColumnsTypes c_;
};

class Store final : public StorageBatchWriter {
 public:
  explicit Store(storage::EventsStorageClient& c) : c_(c) {}
  core::Error BulkInsert(const std::vector<storage::bulk::Item>& items) override { return c_.BulkInsert(items); }
  core::Error Ping() override { return nullptr; }

 private:
  storage::EventsStorageClient& c_;
};

struct Opened {
  std::unique_ptr<tctest::pg::Database> pg;
  std::unique_ptr<tctest::clickhouse::Database> ch;
  std::unique_ptr<storage::EventsStorageClient> client;
  // The largest unsigned value the store's UInt64 column holds.
  std::string maxUnsigned;
};

// Each store with its own table of the columns the test writes.
Opened Open(const std::string& kind) {
  Opened o;
  std::string ddl;
  if (kind == "postgres") {
    auto d = tctest::pg::Database::Empty();
    EXPECT_TRUE(d.ok()) << d.error().Message();
    if (!d.ok()) return o;
    auto c = storage::postgres::NewEventsStorageClient((*d)->URL(), {}, 0, {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return o;
    o.pg = std::move(*d);
    o.client = std::move(*c);
    // UInt64 lives in a bigint there.
    o.maxUnsigned = "9223372036854775807";
    ddl = "CREATE TABLE events (domain__id bigint, team__id text, n bigint, u bigint, f double precision, j text)";
  } else {
    auto d = tctest::clickhouse::Database::New();
    EXPECT_TRUE(d.ok()) << d.error().Message();
    if (!d.ok()) return o;
    auto c = storage::clickhouse::NewEventsStorageClient((*d)->URL(), "standalone", {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return o;
    o.ch = std::move(*d);
    o.client = std::move(*c);
    o.maxUnsigned = "18446744073709551615";
    ddl =
        "CREATE TABLE events (domain__id Int64, team__id String, n Int64, u UInt64, f Float64, j String) "
        "ENGINE = MergeTree() ORDER BY n";
  }
  auto r = o.client->GetConnection().Exec(ddl);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) o.client.reset();
  return o;
}

class WriterStore : public ::testing::TestWithParam<std::string> {};

TEST_P(WriterStore, NumbersAboveTwoToTheFiftyThirdAreStoredExactly) {
  if (GetParam() == "postgres") {
    TC_REQUIRE_PG();
  } else {
    TC_REQUIRE_CLICKHOUSE();
  }
  Opened o = Open(GetParam());
  ASSERT_TRUE(o.client);
  auto queue = std::make_shared<Queue>();
  auto metrics = std::make_shared<Metrics>();
  Service svc(
      Service::Options{std::make_shared<Store>(*o.client), queue, metrics,
                       std::make_shared<Columns>(storage::datatype::StorageColumnsTypes{{"events.domain__id", "Int64"},
                                                                                        {"events.team__id", "String"},
                                                                                        {"events.n", "Int64"},
                                                                                        {"events.u", "UInt64"},
                                                                                        {"events.f", "Float64"},
                                                                                        {"events.j", "Json"}}),
                       1, 3600 * core::Second});
  ASSERT_FALSE(svc.Start());
  // 2^53+1 and 2^63-1 as a double would be ...992 and 2^63; the last one is no int64 at all.
  struct Case {
    std::string n, u, f, j;
  } cases[] = {
      {"9007199254740993", "9007199254740993", "1.50", R"({"k":9007199254740993})"},
      {"-9223372036854775807", o.maxUnsigned, "0.1", R"([18446744073709551615,-1])"},
  };
  for (const auto& c : cases) {
    Message m(R"({"team":"T","team_cloud_id":1,"domain_id":9223372036854775807,"events":[{"n":)" + c.n + R"(,"u":)" +
              c.u + R"(,"f":)" + c.f + R"(,"j":)" + c.j + R"(}],"account_number":""})");
    queue->handler(m);
  }
  svc.Stop();
  EXPECT_EQ(metrics->failed, 0);
  EXPECT_EQ(metrics->errors, 0);
  auto text = [&](const std::string& col) {
    return GetParam() == "postgres" ? col + "::text" : "toString(" + col + ")";
  };
  auto rs = o.client->GetConnection().Query("SELECT " + text("domain__id") + " AS d, " + text("n") + " AS n, " +
                                            text("u") + " AS u, " + text("f") + " AS f, j FROM events ORDER BY n DESC");
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  auto rows = o.client->GetRowsScanFunc()(*rs);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(*r.JSON());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"d":"9223372036854775807","f":"1.5","j":"{\"k\":9007199254740993}","n":"9007199254740993",)"
                     R"("u":"9007199254740993"})",
                     R"({"d":"9223372036854775807","f":"0.1","j":"[18446744073709551615,-1]",)"
                     R"("n":"-9223372036854775807","u":")" +
                         o.maxUnsigned + R"("})"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, WriterStore, ::testing::Values("postgres", "clickhouse"),
                         [](const auto& i) { return i.param; });

}  // namespace
}  // namespace tarvodata::internal::app::writer::event
