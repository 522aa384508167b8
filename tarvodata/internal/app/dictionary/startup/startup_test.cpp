/*
 * Builds the parts against PostgreSQL and ClickHouse databases, then puts a table with another
 * engine in the way and checks that the catalogued column comes back. The registry is made from
 * the parts and is also read by their rename hook, so it is declared empty first and filled after
 * BuildParts.
 */
#include "tarvodata/internal/app/dictionary/startup/startup.h"

#include <gtest/gtest.h>

#include "testing/clickhouse/clickhouse.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::dictionary::startup {
namespace {

TEST(DictionaryStartup, ATableMovedAsideGetsItsCataloguedColumnsAtOnce) {
  TC_REQUIRE_PG();
  TC_REQUIRE_CLICKHOUSE();
  auto pgdb = tctest::pg::Database::Empty();
  auto chdb = tctest::clickhouse::Database::New();
  ASSERT_TRUE(pgdb.ok() && chdb.ok());
  auto pg = pkg::postgres::Postgres::Connect((*pgdb)->URL(), false);
  ASSERT_TRUE(pg.ok());
  schema::PostgresRepository repo(*pg);
  ASSERT_FALSE(repo.Migrate());
  config::Config cfg;
  cfg.EventsStorageType = "clickhouse";
  cfg.ClickHouseURL = (*chdb)->URL();
  cfg.ClickHouseMode = "standalone";
  cfg.DbURL = (*pgdb)->URL();
  std::unique_ptr<schema::Schema> registry;
  // The lambda holds the variable by reference, so it gives null now and the registry once it is
  // assigned below.
  auto d = BuildParts(cfg, [&] { return registry.get(); });
  ASSERT_TRUE(d.ok()) << d.error().Message();
  registry = std::make_unique<schema::Schema>(repo, d->built.Client().GetConnection(), *d->ddl);
  ASSERT_FALSE(d->tables->CreateTable("alerts", 3));
  ASSERT_FALSE(registry->Repo().CreateColumn(ctx::Context::Background(),
                                             {{.Name = "type", .Type = "String", .TableName = "alerts"}}));
  ASSERT_FALSE(
      registry->AddColumns({{.Name = "severity", .Type = "String", .IsNullable = true, .TableName = "alerts"}}));
  // Someone made alerts with another engine: it is moved aside and the new one has severity.
  auto& conn = d->built.Client().GetConnection();
  // Dropping the table straight in ClickHouse leaves its columns catalogued in PostgreSQL, where
  // the restore can still find them.
  ASSERT_TRUE(conn.Exec("DROP TABLE alerts").ok());
  ASSERT_TRUE(conn.Exec("CREATE TABLE alerts (type String) ENGINE = Log").ok());
  ASSERT_FALSE(d->tables->CreateTable("alerts", 3));
  auto rs = conn.Query(
      "SELECT table, name FROM system.columns WHERE database = currentDatabase() AND name = 'severity' ORDER BY table");
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  // The table made by hand has only type, so a single row means that the new alerts alone has
  // severity.
  ASSERT_EQ(rs->rows.size(), 1u);
  EXPECT_EQ(rs->rows[0][0].AsText(), "alerts");
  // An old server refuses days of retention.
  cfg.EventsRecordTTLDays = 30;
  // An empty callback is enough here, as no table is created from these parts.
  auto ttl = BuildParts(cfg, nullptr);
  if (!d->built.clickhouse->Modern()) {
    ASSERT_FALSE(ttl.ok());
    EXPECT_TRUE(ttl.error().Message().starts_with("clickhouse events storage client creation error: ClickHouse "))
        << ttl.error().Message();
  }
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::startup
