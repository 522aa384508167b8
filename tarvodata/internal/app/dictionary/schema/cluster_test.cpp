// The cluster modes for real: two replicas of Debian's ClickHouse with a ZooKeeper, started
// by scripts/services (TC_CHCLUSTER_URLS).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/core/uuid.h"
#include "platform/net/net.h"
#include "tarvodata/internal/app/dictionary/schema/clickhouse/tables.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "testing/require/require.h"

namespace tarvodata::internal::app::dictionary::schema {
namespace {

namespace ch = pkg::storage::clickhouse;
namespace cast = sharedutil::cast;

// Splits the comma-separated variable into URLs. With "a,b" the first pass takes "a" and moves to
// index 2, the second finds no comma and takes "b". An unset or empty variable gives an empty
// list, and a trailing comma adds no empty entry.
std::vector<std::string> Replicas() {
  const char* v = std::getenv("TC_CHCLUSTER_URLS");
  std::vector<std::string> out;
  std::string s = v ? v : "";
  for (size_t at = 0; at < s.size();) {
    size_t comma = s.find(',', at);
    // The end of the string stands in for the missing last comma, so the next start is size + 1
    // and the loop ends.
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// Both tests index urls[0] and urls[1], so this has to come before any use of the list.
#define TC_REQUIRE_CLUSTER() TC_REQUIRE(Replicas().size() >= 2, "TC_CHCLUSTER_URLS not set")

// A database on both replicas, dropped on both at the end.
struct ClusterDB {
  // The random part keeps runs that share the same replicas out of each other's tables.
  std::string name = "cluster_" + core::NewUUID().substr(0, 8);
  std::unique_ptr<ch::Client> first, second;
  // Members are destroyed after this body, so the client is still open for the drop. It is null if
  // the test stopped before connecting. One statement is enough, as ON CLUSTER carries it to the
  // other replica, and its result is ignored because a destructor has nobody to report to.
  ~ClusterDB() {
    if (first) (void)first->GetConnection().Exec("DROP DATABASE IF EXISTS " + name + " ON CLUSTER '{cluster}'");
  }
};

// Passes loopback TCP on to one replica until closed; closed, its address refuses connections,
// as a stopped server's does, while the shared replica itself keeps running.
class Forwarder {
 public:
  // The thread starts in the body, when the mutex and the vectors it uses are already constructed.
  // It captures this, so the object must stay at one address; Pair therefore hands it out by
  // unique_ptr.
  Forwarder(std::unique_ptr<net::Listener> l, std::string target) : l_(std::move(l)), target_(std::move(target)) {
    accept_ = std::thread([this] {
      for (;;) {
        auto in = l_->Accept();
        // Closing the listener makes Accept fail, which is how Close ends this loop.
        if (!in.ok()) return;
        auto out = net::Dial(target_);
        // If the replica can't be dialled, the accepted connection is dropped and the loop waits
        // for the next client.
        if (!out.ok()) continue;
        // Ownership is shared because both pumps and conns_ use the two connections, and any of
        // them may be the last to let go.
        std::shared_ptr<net::Conn> a = std::move(*in), b = std::move(*out);
        std::lock_guard g(mu_);
        // A connection accepted while Close was running would miss its closing loop, and its pumps
        // could then block the joins for good. Checking under the same mutex means a pair is
        // either listed in time or closed here.
        if (closed_) {
          (void)a->Close();
          (void)b->Close();
          return;
        }
        conns_.push_back(a);
        conns_.push_back(b);
        // One thread for each direction, since Read blocks.
        pumps_.emplace_back([a, b] { Pump(*a, *b); });
        pumps_.emplace_back([a, b] { Pump(*b, *a); });
      }
    });
  }
  ~Forwarder() { Close(); }
  std::string Addr() const { return l_->Addr(); }
  // Sets the flag, then closes the listener and the connections, which unblocks the threads
  // waiting on them, and joins last. A second call returns at once, so the destructor may follow
  // an explicit Close.
  void Close() {
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
      (void)l_->Close();
      for (auto& c : conns_) (void)c->Close();
    }
    // Joined outside the lock, because the accept thread may still need mu_ to finish. It goes
    // first: once it has ended, pumps_ no longer grows and can be walked without the lock.
    accept_.join();
    for (auto& t : pumps_) t.join();
  }

 private:
  // Copies one direction until end of input, a read error or a failed write. Closing both ends
  // then makes the opposite pump stop as well.
  static void Pump(net::Conn& from, net::Conn& to) {
    char buf[16 << 10];
    for (;;) {
      auto n = from.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0 || to.Write(std::string_view(buf, *n))) break;
    }
    (void)to.Close();
    (void)from.Close();
  }
  std::unique_ptr<net::Listener> l_;
  std::string target_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> pumps_;
  std::thread accept_;
};

// Two forwarders on one port of two loopback addresses: one host name of two addresses, as
// the store sees a cluster behind a name.
std::pair<std::unique_ptr<Forwarder>, std::unique_ptr<Forwarder>> Pair(const std::string& to_a,
                                                                       const std::string& to_b) {
  for (int attempt = 0; attempt < 20; attempt++) {
    auto a = net::Listen("127.0.0.1:0");
    if (!a.ok()) continue;
    std::string port = (*a)->Addr().substr((*a)->Addr().rfind(':') + 1);
    auto b = net::Listen("127.0.0.2:" + port);
    if (!b.ok()) continue;
    return {std::make_unique<Forwarder>(std::move(*a), to_a), std::make_unique<Forwarder>(std::move(*b), to_b)};
  }
  // Two null pointers, which the caller has to check before use.
  return {};
}

std::string HostPort(const std::string& url) { return url.substr(url.find("://") + 3); }

// The query string is appended as it is, so the URL must not carry one already.
core::Result<std::unique_ptr<ch::Client>> Open(const std::string& url, const std::string& db, std::string_view mode) {
  return ch::NewEventsStorageClient(url + "?database=" + db, mode);
}

TEST(Cluster, DistributedDDLReachesBothReplicasAndRowsReplicate) {
  TC_REQUIRE_CLUSTER();
  auto urls = Replicas();
  ClusterDB db;
  {
    // Connects to "default" because the test's own database does not exist yet.
    auto boot = Open(urls[0], "default", "cluster-ddl");
    ASSERT_TRUE(boot.ok()) << boot.error().Message();
    auto r = (*boot)->GetConnection().Exec("CREATE DATABASE " + db.name + " ON CLUSTER '{cluster}'");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  auto first = Open(urls[0], db.name, "cluster-ddl");
  auto second = Open(urls[1], db.name, "cluster-ddl");
  ASSERT_TRUE(first.ok() && second.ok());
  // From here the destructor of db has a client to drop the database with.
  db.first = std::move(*first);
  db.second = std::move(*second);
  std::vector<std::string> statements;
  auto* store = db.first.get();
  // The callback records the statement before passing it on, so the test can check the text that
  // was really sent. The first flag is what differs from the failover test: true here puts ON
  // CLUSTER into the statement.
  auto tables = clickhouse::NewTablesCreator(
      [&](std::string_view t, std::string_view e, std::string_view s) {
        statements.emplace_back(s);
        return store->CreateTable(t, e, s);
      },
      true, true, 0);
  ASSERT_FALSE(tables->CreateTable("events", 3));
  // One statement is sent for two replicas; the server spreads it.
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_TRUE(statements[0].starts_with("CREATE TABLE IF NOT EXISTS events ON CLUSTER '{cluster}' ")) << statements[0];
  EXPECT_NE(statements[0].find("ReplicatedMergeTree('/clickhouse/tables/events', '{replica}')"), std::string::npos);
  // Asks both servers directly, since success on the first says nothing about the table on the
  // second.
  for (auto* c : {db.first.get(), db.second.get()}) {
    auto rs = c->GetConnection().Query(
        "SELECT engine FROM system.tables WHERE database = currentDatabase() AND name = 'events'");
    ASSERT_TRUE(rs.ok()) << rs.error().Message();
    ASSERT_EQ(rs->rows.size(), 1u);
    EXPECT_EQ(rs->rows[0][0].AsText(), "ReplicatedMergeTree");
  }
  // A column added on the cluster reaches both; on 18.16 it is checked, then added.
  ch::StatementBuilder ddl(true, db.first->Modern());
  auto add = ddl.AddColumnStatement("String", "camera_id", "events", true);
  ASSERT_TRUE(add.ok());
  ASSERT_TRUE(db.first->GetConnection().Exec(*add).ok());
  // The column was added through the first client and is looked up through the second.
  auto exists = ddl.ColumnExists(db.second->GetConnection(), "events", "camera_id");
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  // A row written through one replica is read back from the other.
  std::vector<pkg::storage::bulk::Item> rows = {
      {{"team__id", "domain__id", "type", "detector_type", "time_utc", "camera_id"},
       {"6643c0b0-afde-41e6-a50c-bcc1ac4a47e8", int64_t{7}, "detector", "faceAppeared",
        core::Time::Date(2021, 3, 4, 10), "it's camera \\\\ one"},
       "events"}};
  ASSERT_FALSE(db.first->BulkInsert(rows));
  std::string got;
  // Replication is asynchronous, so the row is polled for: at most 100 tries 100 ms apart, about
  // ten seconds.
  for (int i = 0; i < 100 && got.empty(); i++) {
    auto rs = db.second->GetConnection().Query("SELECT camera_id FROM events WHERE domain__id = ?",
                                               std::vector<cast::Value>{int64_t{7}});
    ASSERT_TRUE(rs.ok()) << rs.error().Message();
    if (!rs->rows.empty()) got = rs->rows[0][0].AsText();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The quote and the two backslashes must come back unchanged, which checks the escaping on
  // insert.
  EXPECT_EQ(got, "it's camera \\\\ one");
}

TEST(Cluster, ReplicaURLsFailOverWhileOneServerIsStopped) {
  TC_REQUIRE_CLUSTER();
  auto urls = Replicas();
  ClusterDB db;
  {
    auto boot = Open(urls[0], "default", "cluster-ddl");
    ASSERT_TRUE(boot.ok()) << boot.error().Message();
    // This client talks to the first replica directly, not through a forwarder, so the final drop
    // still works after both forwarders are closed.
    db.first = std::move(*boot);
    auto r = db.first->GetConnection().Exec("CREATE DATABASE " + db.name + " ON CLUSTER '{cluster}'");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  auto [a, b] = Pair(HostPort(urls[0]), HostPort(urls[1]));
  ASSERT_TRUE(a && b) << "no port free on both 127.0.0.1 and 127.0.0.2";
  std::string port = a->Addr().substr(a->Addr().rfind(':') + 1);
  // The resolver answers for a made-up host name, so one URL yields two replicas without any DNS.
  auto store = ch::NewEventsStorageClient("http://replicas.cluster.test:" + port + "?database=" + db.name, "cluster",
                                          {.resolver = [](std::string_view) -> core::Result<std::vector<std::string>> {
                                            return std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
                                          }});
  ASSERT_TRUE(store.ok()) << store.error().Message();
  ASSERT_EQ((*store)->Replicas().size(), 2u);
  // Cluster mode makes the table replica by replica, without a cluster clause.
  std::vector<std::string> statements;
  auto* s = store->get();
  auto tables = clickhouse::NewTablesCreator(
      [&](std::string_view t, std::string_view e, std::string_view st) {
        statements.emplace_back(st);
        return s->CreateTable(t, e, st);
      },
      false, true, 0);
  ASSERT_FALSE(tables->CreateTable("events", 3));
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_TRUE(statements[0].starts_with("CREATE TABLE IF NOT EXISTS events (")) << statements[0];
  EXPECT_EQ(statements[0].find("ON CLUSTER"), std::string::npos) << statements[0];

  auto row = [](int64_t domain) {
    return std::vector<pkg::storage::bulk::Item>{
        {{"team__id", "domain__id", "type", "detector_type", "time_utc"},
         {"6643c0b0-afde-41e6-a50c-bcc1ac4a47e8", domain, "detector", "faceAppeared", core::Time::Date(2021, 3, 4, 10)},
         "events"}};
  };
  ASSERT_FALSE(s->BulkInsert(row(1)));
  EXPECT_EQ(s->GetConnection().Query("SELECT 1").ok(), true);
  // The endpoint in use is visible on the HTTP connection type alone, hence the cast.
  auto* conn = dynamic_cast<ch::HTTPConnection*>(&s->GetConnection());
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->endpoint().base.starts_with("http://127.0.0.1:")) << conn->endpoint().base;

  // The first replica's address stops answering: inserts and queries go on through the second.
  a->Close();
  auto err = s->BulkInsert(row(2));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(conn->endpoint().base.starts_with("http://127.0.0.2:")) << conn->endpoint().base;
  uint64_t n = 0;
  // Row 2 went straight to the second replica, but row 1 has to arrive there by replication, so
  // the count may be 1 for a while.
  for (int i = 0; i < 100 && n < 2; i++) {
    auto rs = s->GetConnection().Query("SELECT count() FROM events WHERE domain__id IN (1, 2)");
    ASSERT_TRUE(rs.ok()) << rs.error().Message();
    n = cast::TryUInt64(rs->rows[0][0]).value_or(0);
    if (n < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The row written through the first replica reached the second.
  EXPECT_EQ(n, 2u);
  // A table must reach every replica: with one unreachable its creation fails.
  auto ddl =
      s->CreateTable("alerts", "ReplicatedMergeTree", "CREATE TABLE IF NOT EXISTS alerts (x UInt8) ENGINE = Memory");
  ASSERT_TRUE(ddl);
  EXPECT_NE(ddl.Message().find("connection refused"), std::string::npos) << ddl.Message();

  // Neither answers: the error names the last one tried.
  b->Close();
  auto none = s->BulkInsert(row(3));
  ASSERT_TRUE(none);
  EXPECT_TRUE(ch::Unreachable(none)) << none.Message();
  EXPECT_NE(none.Message().find("ClickHouse at http://127.0.0.1:"), std::string::npos) << none.Message();
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema
