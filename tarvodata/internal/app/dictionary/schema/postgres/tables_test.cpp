/*
 * Checks the PostgreSQL table definitions against a real, empty database. Tables are requested
 * through the creator, and columns, indexes and rows are then read back with plain queries on the
 * same connection.
 */
#include "tarvodata/internal/app/dictionary/schema/postgres/tables.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::dictionary::schema::postgres {
namespace {

namespace store = pkg::storage::postgres;

// Gives the first column of each row; an error becomes a "<message>" entry, so it shows up in the
// failed comparison.
std::vector<std::string> Strings(pkg::storage::Connection& c, std::string_view sql) {
  auto rs = c.Query(sql);
  if (!rs.ok()) return {"<" + rs.error().Message() + ">"};
  std::vector<std::string> out;
  for (const auto& r : rs->rows) out.push_back(r[0].AsText());
  return out;
}

// Requests each table at its highest version, repeats some requests, asks for versions that do not
// exist, and finally removes an index to see it restored.
TEST(PostgresTables, CreatedWithTheirIndexesOnce) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto client = store::NewEventsStorageClient((*d)->URL(), {}, 0);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto& conn = (*client)->GetConnection();
  auto tables = NewTablesCreator(conn);
  ASSERT_FALSE(tables->CreateTable("events", 3));
  ASSERT_FALSE(tables->CreateTable("alerts", 3));
  ASSERT_FALSE(tables->CreateTable("pos_events", 2));
  ASSERT_FALSE(tables->CreateTable("audit_events", 2));
  ASSERT_FALSE(tables->CreateTable("counter_events", 2));
  // A repeat changes nothing, the other versions of a table included.
  ASSERT_FALSE(tables->CreateTable("events", 3));
  // A lower version on an existing table succeeds as well, because its statements find everything
  // in place.
  ASSERT_FALSE(tables->CreateTable("events", 2));
  ASSERT_FALSE(tables->CreateTable("alerts", 2));
  // counter_events is defined for version 2 alone, so even a lower number is refused.
  EXPECT_EQ(tables->CreateTable("counter_events", 1).Message(),
            "creator for table counter_events and version 1 not found");
  EXPECT_EQ(tables->CreateTable("events", 4).Message(), "creator for table events and version 4 not found");
  // Aggregating by ordinal_position also pins the column order, such as detector_type between type
  // and time_utc in events.
  EXPECT_EQ(Strings(conn,
                    "SELECT table_name || ':' || string_agg(column_name || ' ' || data_type, ', ' ORDER BY "
                    "ordinal_position) FROM information_schema.columns WHERE table_schema = 'public' GROUP BY "
                    "table_name ORDER BY table_name"),
            (std::vector<std::string>{
                "alerts:team__id uuid, domain__id bigint, type text, time_utc timestamp without time zone",
                "audit_events:team__id uuid, domain__id bigint, type text, time_utc timestamp without time zone",
                "counter_events:team__id uuid, domain__id bigint, type text, time_utc timestamp without time zone",
                "events:team__id uuid, domain__id bigint, type text, detector_type text, time_utc timestamp without "
                "time zone",
                "pos_events:team__id uuid, domain__id bigint, type text, time_utc timestamp without time zone"}));
  // The tables have no primary key or unique constraint, so these six named indexes are the
  // complete list; pos_events, audit_events and counter_events have none.
  EXPECT_EQ(Strings(conn, "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname"),
            (std::vector<std::string>{"idx_alert_date", "idx_alert_team_id", "idx_alert_type", "idx_event_date",
                                      "idx_event_detector_type", "idx_event_team_id"}));
  // A missing index comes back with the version-2 request; the table stays.
  ASSERT_TRUE(conn.Exec("INSERT INTO alerts (type, time_utc) VALUES ('a', '2021-01-01')").ok());
  ASSERT_TRUE(conn.Exec("DROP INDEX idx_alert_type").ok());
  ASSERT_FALSE(tables->CreateTable("alerts", 2));
  EXPECT_EQ(Strings(conn, "SELECT indexname FROM pg_indexes WHERE indexname = 'idx_alert_type'"),
            (std::vector<std::string>{"idx_alert_type"}));
  // The row written before the second request is still there, so the index was added to the
  // existing table and the table was not created anew.
  EXPECT_EQ(Strings(conn, "SELECT type FROM alerts"), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema::postgres
