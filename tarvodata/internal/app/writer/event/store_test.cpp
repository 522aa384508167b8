// The writer in front of each real events store: numbers of a message reach their columns
// with every digit, also above 2^53 where a double would round; a store that answers but
// takes no insert keeps every message for redelivery, and a later group the store refuses
// leaves no row twice. Through the real queue: messages delivered again after a store fault
// or a refusal, or while a slow flush runs, leave every event stored once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/scope_exit.h"
#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "tarvodata/internal/app/writer/event/event.h"
#include "tarvodata/internal/pkg/nats/client.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "testing/stan/server.h"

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

// Counts acknowledgements by payload.
struct Acks {
  std::mutex mu;
  std::map<std::string, int> byPayload;
  int Of(const std::string& p) {
    std::lock_guard l(mu);
    return byPayload[p];
  }
};

class Counted final : public pkg::queue::MessageReader {
 public:
  Counted(std::string p, std::shared_ptr<Acks> a) : p_(std::move(p)), a_(std::move(a)) {}
  core::Error Ack() override {
    std::lock_guard l(a_->mu);
    a_->byPayload[p_]++;
    return nullptr;
  }
  std::string_view Payload() const override { return p_; }
  std::unique_ptr<pkg::queue::MessageReader> Keep() const override { return std::make_unique<Counted>(p_, a_); }

 private:
  std::string p_;
  std::shared_ptr<Acks> a_;
};

// Between the client and the real server: while `readonly` is set, every statement carries
// the server's readonly setting, so reads are answered and every insert is refused; while
// `alertsReadonly` is set, only inserts into "alerts" are. While inserts are held, the
// server runs each insert at once but its answer waits until they are let go.
class StoreGate {
 public:
  explicit StoreGate(std::string target)
      : target_(std::move(target)), server_([this](http::ResponseWriter& w, http::Request& r) { Forward(w, r); }) {}
  ~StoreGate() { Hold(false); }
  std::string URL(const std::string& database) const { return server_.URL() + "/?database=" + database; }
  std::atomic<bool> readonly{false}, alertsReadonly{false};
  void Hold(bool on) {
    {
      std::lock_guard l(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }

 private:
  void Forward(http::ResponseWriter& w, http::Request& r) {
    std::string q = r.url.raw_query;
    std::string body = io::ReadAll(*r.body).value_or("");
    const bool insert = body.starts_with("INSERT");
    if (readonly || (alertsReadonly && body.starts_with("INSERT INTO alerts "))) {
      // The stand-in over a current engine reads settings in the statement only.
      const char* engine = std::getenv("TC_CLICKHOUSE_ENGINE");
      size_t values = body.find(" VALUES ");
      if (engine && std::string_view(engine) == "shim") {
        if (body.starts_with("INSERT") && values != std::string::npos) body.insert(values, " SETTINGS readonly=1");
      } else {
        q += std::string(q.empty() ? "" : "&") + "readonly=1";
      }
    }
    auto req = http::Request::New(r.method, target_ + r.url.path + (q.empty() ? "" : "?" + q), body);
    if (!req.ok()) return w.WriteHeader(502);
    for (const char* h : {"Authorization", "Content-Type"})
      if (!r.header.Get(h).empty()) req->header.Set(h, r.header.Get(h));
    auto resp = client_.Do(*req);
    if (!resp.ok()) return w.WriteHeader(502);
    if (insert) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !hold_; });
    }
    for (const auto& [k, vs] : (*resp)->header.map())
      if (k != "Transfer-Encoding" && k != "Content-Length" && k != "Connection")
        for (const auto& v : vs) w.Header().Add(k, v);
    w.WriteHeader((*resp)->status_code);
    auto data = io::ReadAll(*(*resp)->body);
    if (data.ok()) (void)w.Write(*data);
  }
  std::string target_;
  http::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  httptest::Server server_;  // last: its handlers end before what they use
};

// A client of the opened database of its own, on ClickHouse through a gate made for it; null
// when it cannot be had.
std::unique_ptr<storage::EventsStorageClient> WriterClient(const Opened& o, std::unique_ptr<StoreGate>& gate) {
  if (o.pg) {
    auto c = storage::postgres::NewEventsStorageClient(o.pg->URL(), {}, 0, {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  gate = std::make_unique<StoreGate>(tctest::clickhouse::ServerURL());
  auto c = storage::clickhouse::NewEventsStorageClient(gate->URL(o.ch->Name()), "standalone", {});
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

// PostgreSQL refuses every write of a database whose sessions start read-only; the sessions
// already open are ended so that the pool opens new ones.
core::Error SetReadOnly(storage::EventsStorageClient& admin, const std::string& database, bool on) {
  auto set = admin.GetConnection().Exec(
      core::Sprintf("ALTER DATABASE \"%s\" %s", database,
                    on ? "SET default_transaction_read_only = on" : "RESET default_transaction_read_only"));
  if (!set.ok()) return set.error();
  auto end = admin.GetConnection().Query(core::Sprintf(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '%s' AND pid <> pg_backend_pid()",
      database));
  return end.ok() ? nullptr : end.error();
}

const storage::datatype::StorageColumnsTypes kColumns = {{"events.domain__id", "Int64"}, {"events.team__id", "String"},
                                                         {"events.n", "Int64"},          {"events.u", "UInt64"},
                                                         {"events.f", "Float64"},        {"events.j", "Json"},
                                                         {"alerts.domain__id", "Int64"}, {"alerts.team__id", "String"},
                                                         {"alerts.type", "String"},      {"alerts.s", "String"}};

std::string Payload(const std::string& events) {
  return R"({"team":"T","team_cloud_id":1,"domain_id":3,"events":)" + events + R"(,"account_number":""})";
}

TEST_P(WriterStore, AStoreThatAnswersButRefusesEveryInsertKeepsTheBatchThenStoresEachEventOnce) {
  bool pg = GetParam() == "postgres";
  if (pg) {
    TC_REQUIRE_PG();
  } else {
    TC_REQUIRE_CLICKHOUSE();
  }
  Opened o = Open(GetParam());
  ASSERT_TRUE(o.client);
  std::unique_ptr<storage::EventsStorageClient> admin, client;
  std::unique_ptr<StoreGate> ro;
  if (pg) {
    auto a = storage::postgres::NewEventsStorageClient(tctest::pg::ServerURL(), {}, 0, {});
    ASSERT_TRUE(a.ok()) << a.error().Message();
    admin = std::move(*a);
    ASSERT_FALSE(SetReadOnly(*admin, o.pg->Name(), true));
  }
  client = WriterClient(o, ro);
  ASSERT_TRUE(client);
  if (!pg) ro->readonly = true;
  // The store answers a ping all the while.
  ASSERT_TRUE(client->GetConnection().Query("SELECT 1").ok());
  auto queue = std::make_shared<Queue>();
  auto metrics = std::make_shared<Metrics>();
  Service svc(Service::Options{std::make_shared<Store>(*client), queue, metrics, std::make_shared<Columns>(kColumns), 3,
                               3600 * core::Second});
  ASSERT_FALSE(svc.Start());
  auto acks = std::make_shared<Acks>();
  std::vector<std::string> sent = {Payload(R"([{"n":1},{"n":2}])"), Payload(R"([{"n":3}])"),
                                   Payload(R"([{"n":4},{"n":5},{"n":6}])")};
  auto deliverUnacked = [&] {
    for (const auto& p : sent)
      if (acks->Of(p) == 0) {
        Counted m(p, acks);
        queue->handler(m);
      }
  };
  for (int round = 0; round < 3; round++) deliverUnacked();
  for (const auto& p : sent) EXPECT_EQ(acks->Of(p), 0) << p;
  EXPECT_EQ(metrics->errors, 0);
  // The store takes inserts again: each message is written and acknowledged once.
  if (pg)
    ASSERT_FALSE(SetReadOnly(*admin, o.pg->Name(), false));
  else
    ro->readonly = false;
  for (int round = 0; round < 5; round++) deliverUnacked();
  svc.Stop();
  for (const auto& p : sent) EXPECT_EQ(acks->Of(p), 1) << p;
  // Counted over sessions opened after the switch.
  if (pg) {
    auto c = storage::postgres::NewEventsStorageClient(o.pg->URL(), {}, 0, {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    o.client = std::move(*c);
  }
  auto rs =
      o.client->GetConnection().Query(pg ? "SELECT count(*)::text AS c, count(DISTINCT n)::text AS d FROM events"
                                         : "SELECT toString(count()) AS c, toString(uniqExact(n)) AS d FROM events");
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  auto rows = o.client->GetRowsScanFunc()(*rs);
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  EXPECT_EQ(*rows->front().JSON(), R"({"c":"6","d":"6"})");
}

TEST(WriterClickHouse, ALaterGroupRefusedByTheServerLeavesNoRowTwice) {
  TC_REQUIRE_CLICKHOUSE();
  Opened o = Open("clickhouse");
  ASSERT_TRUE(o.client);
  // The alerts table's s holds two bytes where the catalogue says text: the server itself
  // refuses the group of alerts after it took the group of events.
  auto r = o.client->GetConnection().Exec(
      "CREATE TABLE alerts (domain__id Int64, team__id String, type String, s FixedString(2)) ENGINE = MergeTree() "
      "ORDER BY s");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto queue = std::make_shared<Queue>();
  auto metrics = std::make_shared<Metrics>();
  Service svc(Service::Options{std::make_shared<Store>(*o.client), queue, metrics, std::make_shared<Columns>(kColumns),
                               2, 3600 * core::Second});
  ASSERT_FALSE(svc.Start());
  auto acks = std::make_shared<Acks>();
  const std::string good = Payload(R"([{"n":1},{"type":"alert","s":"ab"}])");
  const std::string bad = Payload(R"([{"n":2},{"type":"alert","s":"abc"}])");
  for (const auto& p : {good, bad}) {
    Counted m(p, acks);
    queue->handler(m);
  }
  svc.Stop();
  auto count = [&](const std::string& sql) {
    auto rs = o.client->GetConnection().Query(sql);
    EXPECT_TRUE(rs.ok()) << rs.error().Message();
    if (!rs.ok()) return std::string();
    auto rows = o.client->GetRowsScanFunc()(*rs);
    return rows.ok() && !rows->empty() ? *rows->front().JSON() : std::string();
  };
  // Every row stored once: the event of each message, the alert of the good one.
  EXPECT_EQ(count("SELECT toString(count()) AS c, toString(uniqExact(n)) AS d FROM events"), R"({"c":"2","d":"2"})");
  EXPECT_EQ(count("SELECT toString(count()) AS c FROM alerts"), R"({"c":"1"})");
  EXPECT_EQ(acks->Of(good), 1);
  EXPECT_EQ(acks->Of(bad), 1);  // refused on its own: dropped and counted
  EXPECT_EQ(metrics->errors, 1);
}

// The writer's queue client on a streaming cluster of the test's own, with each delivery and
// acknowledgement counted by the message's sequence on the way through.
class RealQueue final : public QueueSubscriber {
 public:
  // One delivery as the writer sees it: the real message, its acknowledgements counted.
  class Reader final : public pkg::queue::MessageReader {
   public:
    Reader(std::unique_ptr<pkg::queue::MessageReader> m, RealQueue& q) : m_(std::move(m)), q_(q) {}
    core::Error Ack() override {
      core::Error err = m_->Ack();
      if (!err) q_.Count(q_.acks_, m_->Sequence());
      return err;
    }
    std::string_view Payload() const override { return m_->Payload(); }
    uint64_t Sequence() const override { return m_->Sequence(); }
    std::unique_ptr<pkg::queue::MessageReader> Keep() const override {
      return std::make_unique<Reader>(m_->Keep(), q_);
    }

   private:
    std::unique_ptr<pkg::queue::MessageReader> m_;
    RealQueue& q_;
  };

  ~RealQueue() override {
    if (writer_) (void)writer_->Close();
    if (publisher_) (void)publisher_->Close();
    if (server_) server_->Shutdown();
  }
  // Every wait of the server for an acknowledgement lasts ackWait.
  core::Error Open(core::Duration ackWait) {
    tctest::stan::Options o;
    o.nats_url = tctest::require::Env("TC_NATS_URL");
    o.cluster_id = "writer-store-" + core::NewUUID();
    server_ = TC_TRY(tctest::stan::Start(o));
    writer_ = TC_TRY(pkg::nats::NewNatsStreamingClient(o.cluster_id, "tarvodata-writer-" + core::NewUUID(), o.nats_url,
                                                       "tarvodata.events", "tarvodata.events.writer", true));
    writer_->SetAckWait(ackWait);
    publisher_ = TC_TRY(pkg::nats::NewNatsStreamingClient(o.cluster_id, "tarvodata-supplier-" + core::NewUUID(),
                                                          o.nats_url, "tarvodata.events", "", false));
    return nullptr;
  }
  core::Error Publish(const std::string& payload) { return publisher_->Publish(payload); }
  core::Error Subscribe(int n, pkg::queue::MessageHandler h) override {
    return writer_->Subscribe(n, [this, h](pkg::queue::MessageReader& m) {
      Count(deliveries_, m.Sequence());
      Reader r(m.Keep(), *this);
      h(r);
    });
  }
  core::Error Unsubscribe() override { return writer_->Unsubscribe(); }

  int Deliveries(uint64_t seq) { return Of(deliveries_, seq); }
  int Acks(uint64_t seq) { return Of(acks_, seq); }
  // Until every message of sequence `from` to `to` has come `deliveries` times and been
  // acknowledged `acks` times (false when the time is up).
  bool WaitFor(uint64_t from, uint64_t to, int deliveries, int acks) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] {
      for (uint64_t seq = from; seq <= to; seq++)
        if (deliveries_[seq] < deliveries || acks_[seq] < acks) return false;
      return true;
    });
  }

 private:
  void Count(std::map<uint64_t, int>& m, uint64_t seq) {
    {
      std::lock_guard l(mu_);
      m[seq]++;
    }
    cv_.notify_all();
  }
  int Of(std::map<uint64_t, int>& m, uint64_t seq) {
    std::lock_guard l(mu_);
    return m[seq];
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, int> deliveries_, acks_;
  std::unique_ptr<tctest::stan::Server> server_;
  std::unique_ptr<pkg::nats::Client> writer_, publisher_;
};

const storage::datatype::StorageColumnsTypes kIdColumns = {
    {"events.domain__id", "Int64"}, {"events.team__id", "String"},  {"events.id", "String"},
    {"events.n", "Int64"},          {"alerts.domain__id", "Int64"}, {"alerts.team__id", "String"},
    {"alerts.type", "String"},      {"alerts.id", "String"},        {"alerts.s", "String"}};

// Each store with events and alerts that carry an id, the writer's client (on ClickHouse
// through a gate), and the real queue whose acknowledgement wait is a second.
class Redelivered : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  bool pg() const { return std::get<0>(GetParam()) == "postgres"; }
  // The writer's flush period: a batch is written while it fills, or at once when full.
  core::Duration Period() const { return std::get<1>(GetParam()) ? kMaxStreamedPeriod : 3600 * core::Second; }

  void SetUp() override {
    if (pg()) {
      TC_REQUIRE_PG();
    } else {
      TC_REQUIRE_CLICKHOUSE();
    }
    TC_REQUIRE(!tctest::require::Env("TC_NATS_URL").empty(), "TC_NATS_URL not set");
    o_ = Open(std::get<0>(GetParam()));
    ASSERT_TRUE(o_.client);
    for (const char* ddl :
         pg() ? std::vector<const char*>{"ALTER TABLE events ADD COLUMN id text",
                                         "CREATE TABLE alerts (domain__id bigint, team__id text, type text, id text, "
                                         "s varchar(2))"}
              : std::vector<const char*>{"ALTER TABLE events ADD COLUMN id String",
                                         "CREATE TABLE alerts (domain__id Int64, team__id String, type String, id "
                                         "String, s FixedString(2)) ENGINE = MergeTree() ORDER BY id"}) {
      auto r = o_.client->GetConnection().Exec(ddl);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    client_ = WriterClient(o_, gate_);
    ASSERT_TRUE(client_);
    queue_ = std::make_shared<RealQueue>();
    ASSERT_FALSE(queue_->Open(core::Second));
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
  }

  // The writer over the store's client and the real queue.
  void Start(int batch, core::Duration period) {
    svc_ = std::make_unique<Service>(Service::Options{std::make_shared<Store>(*client_), queue_,
                                                      std::make_shared<Metrics>(),
                                                      std::make_shared<Columns>(kIdColumns), batch, period});
    ASSERT_FALSE(svc_->Start());
  }
  // Rows and distinct ids of a table, as text: "rows/ids".
  std::string Count(const std::string& table) {
    auto rs = o_.client->GetConnection().Query(
        pg() ? "SELECT count(*)::text AS c, count(DISTINCT id)::text AS d FROM " + table
             : "SELECT toString(count()) AS c, toString(uniqExact(id)) AS d FROM " + table);
    EXPECT_TRUE(rs.ok()) << rs.error().Message();
    if (!rs.ok() || rs->rows.size() != 1) return "";
    return rs->rows[0][0].AsText() + "/" + rs->rows[0][1].AsText();
  }
  // On PostgreSQL, inserts into alerts are refused as a read-only server refuses them while the
  // trigger is there; on ClickHouse the gate gives them the readonly setting.
  void RefuseAlerts(bool on) {
    if (!pg()) {
      gate_->alertsReadonly = on;
      return;
    }
    for (const char* sql :
         on ? std::vector<const char*>{"CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                                       "'cannot execute INSERT in a read-only transaction' USING ERRCODE = '25006'; "
                                       "END $$ LANGUAGE plpgsql",
                                       "CREATE TRIGGER refuse BEFORE INSERT ON alerts FOR EACH ROW EXECUTE PROCEDURE "
                                       "refuse()"}
            : std::vector<const char*>{"DROP TRIGGER refuse ON alerts", "DROP FUNCTION refuse()"}) {
      auto r = o_.client->GetConnection().Exec(sql);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }

  Opened o_;
  std::unique_ptr<StoreGate> gate_;
  std::unique_ptr<storage::EventsStorageClient> client_;
  std::shared_ptr<RealQueue> queue_;
  std::unique_ptr<Service> svc_;
};

TEST_P(Redelivered, ALaterGroupRefusedByAReadOnlyStoreLeavesEachEventStoredOnceAfterItRecovers) {
  RefuseAlerts(true);
  Start(2, Period());
  // Two groups: the events go first and are taken, the alerts are refused.
  ASSERT_FALSE(queue_->Publish(Payload(R"([{"id":"a1","n":1},{"type":"alert","id":"a2"}])")));
  ASSERT_FALSE(queue_->Publish(Payload(R"([{"id":"b1","n":2},{"type":"alert","id":"b2"}])")));
  // Delivered twice more while the store refuses, then the store takes inserts again.
  ASSERT_TRUE(queue_->WaitFor(1, 2, 3, 0));
  EXPECT_EQ(queue_->Acks(1) + queue_->Acks(2), 0);
  RefuseAlerts(false);
  ASSERT_TRUE(queue_->WaitFor(1, 2, 1, 1));
  svc_->Stop();
  EXPECT_EQ(Count("events"), "2/2");
  EXPECT_EQ(Count("alerts"), "2/2");
}

// A message alone is one transaction on PostgreSQL: stored whole or not at all.
class RedeliveredClickHouse : public Redelivered {};

TEST_P(RedeliveredClickHouse, AMessageRefusedAloneAfterPartOfItWasTakenIsStoredOnceOverItsDeliveries) {
  Start(2, Period());
  // The batch's alerts are refused whole; alone, b's event is taken and its alert refused, at
  // every delivery, until both messages go at the last.
  ASSERT_FALSE(queue_->Publish(Payload(R"([{"type":"alert","id":"a1","s":"abc"}])")));
  ASSERT_FALSE(queue_->Publish(Payload(R"([{"id":"b1","n":2},{"type":"alert","id":"b2","s":"abc"}])")));
  ASSERT_TRUE(queue_->WaitFor(1, 2, 1, 1));
  svc_->Stop();
  EXPECT_GE(queue_->Deliveries(2), kMaxRefusedDeliveries);
  EXPECT_EQ(Count("events"), "1/1");
  EXPECT_EQ(Count("alerts"), "0/0");
}

TEST_P(Redelivered, AFlushThatOutlastsTheAcknowledgementWaitStoresEachEventOnce) {
  // A flush by time leaves the delivery thread free, so the copies the queue delivers again
  // while the store is slow are seen arriving; a full batch is flushed on that thread, which
  // sees them only after its flush.
  const bool byTime = std::get<1>(GetParam());
  // The store runs the insert but answers only once let go: on PostgreSQL a lock on the
  // table holds it.
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, release = false;
  std::thread holder;
  auto letGo = [&] {
    if (!pg()) return gate_->Hold(false);
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    if (holder.joinable()) holder.join();
  };
  core::ScopeExit atEnd(letGo);
  if (pg()) {
    holder = std::thread([&] {
      auto* admin = static_cast<storage::postgres::Client*>(o_.client.get());
      core::Error err = admin->RunInTransaction([&](storage::Connection& tx) -> core::Error {
        core::Error lock = tx.Exec("LOCK TABLE events IN ACCESS EXCLUSIVE MODE").error();
        std::unique_lock l(mu);
        locked = true;
        cv.notify_all();
        if (!lock) cv.wait(l, [&] { return release; });
        return lock;
      });
      EXPECT_FALSE(err) << err.Message();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return locked; });
  } else {
    gate_->Hold(true);
  }
  Start(byTime ? 3 : 2, byTime ? core::Second : 3600 * core::Second);
  ASSERT_FALSE(queue_->Publish(Payload(R"([{"id":"a1","n":1},{"id":"a2","n":2}])")));
  ASSERT_FALSE(queue_->Publish(Payload(R"([{"id":"b1","n":3}])")));
  if (byTime)
    EXPECT_TRUE(queue_->WaitFor(1, 1, 2, 0));
  else
    core::SleepFor(4 * core::Second);  // the queue delivers them again meanwhile, every second
  letGo();
  ASSERT_TRUE(queue_->WaitFor(1, 2, 1, 1));
  // Copies the queue sent before it had the acknowledgements come before later messages: once
  // these two are written, every copy has been seen.
  ASSERT_FALSE(queue_->Publish(Payload(R"([{"id":"c1","n":4}])")));
  ASSERT_FALSE(queue_->Publish(Payload(R"([{"id":"d1","n":5}])")));
  ASSERT_TRUE(queue_->WaitFor(3, 4, 1, 1));
  svc_->Stop();
  EXPECT_EQ(Count("events"), "5/5");
}

INSTANTIATE_TEST_SUITE_P(Stores, Redelivered,
                         ::testing::Combine(::testing::Values("postgres", "clickhouse"), ::testing::Bool()),
                         [](const auto& i) {
                           return std::get<0>(i.param) + (std::get<1>(i.param) ? "_Streamed" : "_Whole");
                         });
INSTANTIATE_TEST_SUITE_P(Stores, RedeliveredClickHouse,
                         ::testing::Combine(::testing::Values("clickhouse"), ::testing::Bool()), [](const auto& i) {
                           return std::get<0>(i.param) + (std::get<1>(i.param) ? "_Streamed" : "_Whole");
                         });

INSTANTIATE_TEST_SUITE_P(Stores, WriterStore, ::testing::Values("postgres", "clickhouse"),
                         [](const auto& i) { return i.param; });

}  // namespace
}  // namespace tarvodata::internal::app::writer::event
