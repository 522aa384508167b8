// The storage migrations on a ClickHouse store, the catalogue on PostgreSQL.
#include <gtest/gtest.h>

#include "tarvodata/internal/app/dictionary/schema/clickhouse/tables.h"
#include "tarvodata/internal/app/dictionary/schema/migrations.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::dictionary::schema {
namespace {

namespace ch = pkg::storage::clickhouse;
namespace cast = sharedutil::cast;

// Owns one test's two databases and everything built on them. The migrator holds references to
// tables, schema, ddl and the connection inside events, so it is declared last and destroyed
// first, while the databases come first and outlive their clients.
struct Env {
  std::unique_ptr<tctest::pg::Database> database;
  std::unique_ptr<tctest::clickhouse::Database> events_db;
  std::shared_ptr<pkg::postgres::Postgres> pg;
  std::unique_ptr<PostgresRepository> repo;
  std::unique_ptr<ch::Client> events;
  std::unique_ptr<ch::StatementBuilder> ddl;
  std::unique_ptr<Schema> schema;
  std::unique_ptr<TablesCreator> tables;
  std::unique_ptr<Migrator> migrator;

  // Lists the catalogue as sorted "table.column type" texts, the form Storage() gives too, so that
  // comparing the two vectors compares catalogue and store. A failed query yields a single
  // "<message>" entry, which makes the comparison fail with the reason in its output.
  std::vector<std::string> Catalogue() {
    auto rows = pg->GetConnection().Query("SELECT table_name, name, type, is_nullable FROM columns");
    std::vector<std::string> out;
    if (!rows.ok()) return {"<" + rows.error().Message() + ">"};
    while (rows->Next()) {
      std::string t, n, type;
      bool nullable = false;
      EXPECT_FALSE(rows->Scan(t, n, type, nullable));
      // The store reports a Json column as String, so the catalogue's name is translated before
      // the comparison.
      if (type == "Json") type = "String";
      out.push_back(t + "." + n + " " + type);
    }
    // Neither query has an ORDER BY, so both lists are sorted here to make them comparable
    // position by position.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the real columns of the five events tables from the server. The catalogue's tables are
  // in PostgreSQL and cannot show up here.
  std::vector<std::string> Storage() {
    auto rs = events->GetConnection().Query(
        "SELECT table, name, type FROM system.columns WHERE database = currentDatabase() AND table IN ('events', "
        "'alerts', 'pos_events', 'audit_events', 'counter_events')");
    if (!rs.ok()) return {"<" + rs.error().Message() + ">"};
    std::vector<std::string> out;
    for (const auto& r : rs->rows) {
      std::string type = r[2].AsText();
      // Nullability is not compared, so the wrapper is cut off: "Nullable(" is 9 characters and
      // the closing parenthesis one more, which turns the 15 characters of "Nullable(Int64)" into
      // substr(9, 5), "Int64".
      if (type.starts_with("Nullable(")) type = type.substr(9, type.size() - 10);
      out.push_back(r[0].AsText() + "." + r[1].AsText() + " " + type);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Builds the whole set, or records a failure and returns nullptr. It uses EXPECT with explicit
// returns because the ASSERT macros only work in functions returning void. The storage migrations
// are not run here, so each test chooses how far to take them.
std::unique_ptr<Env> Open() {
  auto e = std::make_unique<Env>();
  auto d = tctest::pg::Database::Empty();
  EXPECT_TRUE(d.ok()) << d.error().Message();
  auto c = tctest::clickhouse::Database::New();
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!d.ok() || !c.ok()) return nullptr;
  e->database = std::move(*d);
  e->events_db = std::move(*c);
  auto pg = pkg::postgres::Postgres::Connect(e->database->URL(), false);
  EXPECT_TRUE(pg.ok());
  if (!pg.ok()) return nullptr;
  e->pg = *pg;
  e->repo = std::make_unique<PostgresRepository>(e->pg);
  auto client = ch::NewEventsStorageClient(e->events_db->URL(), "standalone");
  EXPECT_TRUE(client.ok()) << client.error().Message();
  if (!client.ok()) return nullptr;
  e->events = std::move(*client);
  e->ddl = std::make_unique<ch::StatementBuilder>(false, e->events->Modern());
  e->schema = std::make_unique<Schema>(*e->repo, e->events->GetConnection(), *e->ddl);
  // The callback below keeps this plain pointer. It stays valid because Env owns the client and
  // destroys tables before events.
  auto* store = e->events.get();
  e->tables =
      clickhouse::NewTablesCreator([store](std::string_view t, std::string_view engine,
                                           std::string_view stmt) { return store->CreateTable(t, engine, stmt); },
                                   false, false, 0);
  e->migrator = std::make_unique<Migrator>(e->pg, *e->tables, *e->schema, *e->ddl, e->events->GetConnection());
  // Creates the catalogue's own tables, which the storage migrations write their column rows to.
  auto err = e->repo->Migrate();
  EXPECT_FALSE(err) << err.Message();
  return e;
}

// Runs the full list on an empty store and expects the catalogue and the server to name the same
// columns with the same types, then checks that a second run leaves both as they were.
TEST(ClickHouseMigrations, AllFortyFourThenNothing) {
  TC_REQUIRE_PG();
  TC_REQUIRE_CLICKHOUSE();
  auto e = Open();
  ASSERT_TRUE(e);
  auto err = e->migrator->Migrate();
  ASSERT_FALSE(err) << err.Message();
  auto catalogue = e->Catalogue();
  EXPECT_EQ(catalogue.size(), e->Storage().size());
  EXPECT_EQ(catalogue, e->Storage());
  ASSERT_FALSE(e->migrator->Migrate());
  EXPECT_EQ(e->Catalogue(), catalogue);
  EXPECT_EQ(e->Storage(), catalogue);
  // A second request of a table and version changes nothing.
  ASSERT_FALSE(e->tables->CreateTable("counter_events", 2));
  EXPECT_EQ(e->Storage(), catalogue);
}

// Creates each table at each version it has and checks in the server's own description whether a
// retention clause is there. The catalogue takes no part, so PostgreSQL is not needed.
TEST(ClickHouseMigrations, EveryDefinitionRunsWithRetentionWhereTheServerHasIt) {
  TC_REQUIRE_CLICKHOUSE();
  auto d = tctest::clickhouse::Database::New();
  ASSERT_TRUE(d.ok());
  auto client = ch::NewEventsStorageClient((*d)->URL(), "standalone");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto* store = client->get();
  // Retention only on a server that has it; an old one is refused days at start-up.
  int64_t days = store->Modern() ? 30 : 0;
  auto tables = clickhouse::NewTablesCreator(
      [store](std::string_view t, std::string_view e, std::string_view s) { return store->CreateTable(t, e, s); },
      false, false, days);
  // The version is the first one requested for each table; counter_events starts at 2.
  struct Pair {
    const char* table;
    int version;
  } pairs[] = {{"events", 1}, {"alerts", 1}, {"pos_events", 1}, {"audit_events", 1}, {"counter_events", 2}};
  for (const auto& p : pairs) {
    ASSERT_FALSE(tables->CreateTable(p.table, p.version)) << p.table;
    // The loop below must start without the table: a request for a table that exists changes
    // nothing, and engine_full would then describe the earlier version.
    ASSERT_FALSE(store->GetConnection().Exec(std::string("DROP TABLE ") + p.table).error());
    // Each later version in turn, then the same again.
    for (int v = p.version; v <= 3; v++) {
      // The loop goes up to 3 for each table, so a version without a definition is expected to
      // answer "not found" and is passed over; another error fails the test.
      core::Error err = tables->CreateTable(p.table, v);
      if (err) {
        EXPECT_NE(err.Message().find("not found"), std::string::npos) << err.Message();
        continue;
      }
      ASSERT_FALSE(tables->CreateTable(p.table, v));
      auto rs = store->GetConnection().Query(core::Sprintf(
          "SELECT engine_full FROM system.tables WHERE database = currentDatabase() AND name = '%s'", p.table));
      ASSERT_TRUE(rs.ok()) << rs.error().Message();
      ASSERT_EQ(rs->rows.size(), 1u);
      std::string full = rs->rows[0][0].AsText();
      // Retention starts at version 3 for events and alerts, at 2 for pos_events and audit_events,
      // and covers each version of counter_events tried here. With 30 days, events 2 must have no
      // TTL and events 3 must have one; with 0 days no table may have one.
      bool retention = (std::string_view(p.table) == "counter_events") ||
                       v >= (std::string_view(p.table) == "events" || std::string_view(p.table) == "alerts" ? 3 : 2);
      EXPECT_EQ(full.find("TTL") != std::string::npos, retention && days > 0) << p.table << v << ": " << full;
      // Clears the way for the next version to be created from its own definition.
      ASSERT_FALSE(store->GetConnection().Exec(std::string("DROP TABLE ") + p.table).error());
    }
  }
}

// Stops the migrations just before the move to the second schema, writes first-schema rows, and
// lets the migrator finish. Three rows in must give three rows out, so a first-schema copy left
// beside its moved row would fail the comparison.
TEST(ClickHouseMigrations, AnOldLayoutMovesEachEventOnce) {
  TC_REQUIRE_PG();
  TC_REQUIRE_CLICKHOUSE();
  auto e = Open();
  ASSERT_TRUE(e);
  auto all = e->migrator->migrations();
  // Index 25 is migrateToV2Schema, so these 25 steps end with the first schema complete. They are
  // recorded in the table the migrator itself uses, and its later run resumes with the move.
  std::vector<pkg::postgres::Migration> first(all.begin(), all.begin() + 25);
  ASSERT_FALSE(e->pg->Migrate("schema_migrations", first));
  auto& conn = e->events->GetConnection();
  // In the first schema detector_type is empty and the kind stands in event_detector_type_id; the
  // move has to carry it over. Each row fills columns of its own kind, so a value that lands in
  // another kind's column is noticed.
  for (const char* sql :
       {"INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, event_detector_type_id, "
        "source_video_id, event_detector_plateRecognized_plate__full, "
        "event_detector_plateRecognized_plate__rectangle_index, event_detector_plateRecognized_quality) VALUES "
        "('0ee571e5-75ab-4aed-8db2-1a66e4a314c6', 7, 'detector', '', '2021-03-04 10:00:00', 'plateRecognized', "
        "'cam-1', 'A123BC', 3, 87)",
        "INSERT INTO events (team__id, type, detector_type, time_utc, event_detector_type_id, "
        "event_detector_People_state, event_detector_People_phase) VALUES ('0ee571e5-75ab-4aed-8db2-1a66e4a314c6', "
        "'detector', '', '2021-03-04 11:00:00', 'People', 'in', 'happened')",
        "INSERT INTO events (team__id, type, detector_type, time_utc, event_detector_type_id, "
        "event_detector_faceAppeared_age) VALUES ('0ee571e5-75ab-4aed-8db2-1a66e4a314c6', 'detector', '', "
        "'2021-03-04 12:00:00', 'faceAppeared', 33)"}) {
    auto r = conn.Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  auto err = e->migrator->Migrate();
  ASSERT_FALSE(err) << err.Message();
  // The three times are an hour apart, which gives the rows a fixed order.
  auto rs = conn.Query(
      "SELECT detector_type, domain__id, camera_id, detector_lpr_plate, rectangle_index, recognition_quality, "
      "detector_people_state, phase, detector_face_age FROM events ORDER BY time_utc");
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  auto objs = e->events->GetRowsScanFunc()(*rs);
  std::vector<std::string> got;
  for (const auto& o : *objs) got.push_back(*o.JSON());
  // The shared pairs turn source_video_id into camera_id, and the kind's own pairs turn
  // plate__full into detector_lpr_plate. Rows that gave no domain__id show 0, while unfilled
  // detector columns show null.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"camera_id":"cam-1","detector_face_age":null,"detector_lpr_plate":"A123BC",)"
                     R"("detector_people_state":null,"detector_type":"plateRecognized","domain__id":7,"phase":null,)"
                     R"("recognition_quality":87,"rectangle_index":3})",
                     R"({"camera_id":null,"detector_face_age":null,"detector_lpr_plate":null,)"
                     R"("detector_people_state":"in","detector_type":"People","domain__id":0,"phase":"happened",)"
                     R"("recognition_quality":null,"rectangle_index":null})",
                     R"({"camera_id":null,"detector_face_age":33,"detector_lpr_plate":null,)"
                     R"("detector_people_state":null,"detector_type":"faceAppeared","domain__id":0,"phase":null,)"
                     R"("recognition_quality":null,"rectangle_index":null})"}));
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema
