// The cluster modes for real: two replicas of Debian's ClickHouse with a ZooKeeper, started
// by scripts/services (TC_CHCLUSTER_URLS).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/core/uuid.h"
#include "tarvodata/internal/app/dictionary/schema/clickhouse/tables.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "testing/require/require.h"

namespace tarvodata::internal::app::dictionary::schema {
namespace {

namespace ch = pkg::storage::clickhouse;
namespace cast = sharedutil::cast;

std::vector<std::string> Replicas() {
  const char* v = std::getenv("TC_CHCLUSTER_URLS");
  std::vector<std::string> out;
  std::string s = v ? v : "";
  for (size_t at = 0; at < s.size();) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

#define TC_REQUIRE_CLUSTER() TC_REQUIRE(Replicas().size() >= 2, "TC_CHCLUSTER_URLS not set")

// A database on both replicas, dropped on both at the end.
struct ClusterDB {
  std::string name = "cluster_" + core::NewUUID().substr(0, 8);
  std::unique_ptr<ch::Client> first, second;
  ~ClusterDB() {
    if (first) (void)first->GetConnection().Exec("DROP DATABASE IF EXISTS " + name + " ON CLUSTER '{cluster}'");
  }
};

core::Result<std::unique_ptr<ch::Client>> Open(const std::string& url, const std::string& db, std::string_view mode) {
  return ch::NewEventsStorageClient(url + "?database=" + db, mode);
}

TEST(Cluster, DistributedDDLReachesBothReplicasAndRowsReplicate) {
  TC_REQUIRE_CLUSTER();
  auto urls = Replicas();
  ClusterDB db;
  {
    auto boot = Open(urls[0], "default", "cluster-ddl");
    ASSERT_TRUE(boot.ok()) << boot.error().Message();
    auto r = (*boot)->GetConnection().Exec("CREATE DATABASE " + db.name + " ON CLUSTER '{cluster}'");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  auto first = Open(urls[0], db.name, "cluster-ddl");
  auto second = Open(urls[1], db.name, "cluster-ddl");
  ASSERT_TRUE(first.ok() && second.ok());
  db.first = std::move(*first);
  db.second = std::move(*second);
  std::vector<std::string> statements;
  auto* store = db.first.get();
  auto tables = clickhouse::NewTablesCreator(
      [&](std::string_view t, std::string_view e, std::string_view s) {
        statements.emplace_back(s);
        return store->CreateTable(t, e, s);
      },
      true, true, 0);
  ASSERT_FALSE(tables->CreateTable("events", 3));
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_TRUE(statements[0].starts_with("CREATE TABLE IF NOT EXISTS events ON CLUSTER '{cluster}' ")) << statements[0];
  EXPECT_NE(statements[0].find("ReplicatedMergeTree('/clickhouse/tables/events', '{replica}')"), std::string::npos);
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
  for (int i = 0; i < 100 && got.empty(); i++) {
    auto rs = db.second->GetConnection().Query("SELECT camera_id FROM events WHERE domain__id = ?",
                                               std::vector<cast::Value>{int64_t{7}});
    ASSERT_TRUE(rs.ok()) << rs.error().Message();
    if (!rs->rows.empty()) got = rs->rows[0][0].AsText();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "it's camera \\\\ one");
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema
