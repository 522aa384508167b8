/*
 * Tests the storage migrator with the catalogue and the events store in one PostgreSQL database.
 * Open() connects both sides to an empty database and creates the catalogue's tables, leaving the
 * storage migrations to each test. Tests then run the list whole or in part, and Catalogue() and
 * Storage() render what each side holds in the same text form, so that equal vectors mean the two
 * agree. The cases cover the list itself, a fresh store, a failure with a later resume, the
 * matching of recorded names, and rows written under the first schema.
 */
#include "tarvodata/internal/app/dictionary/schema/migrations.h"

#include <gtest/gtest.h>

#include <set>

#include "tarvodata/internal/app/dictionary/schema/postgres/tables.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::dictionary::schema {
namespace {

namespace store = pkg::storage::postgres;

// Schema and migrator refer to ddl, which is a plain member; that holds because Env lives on the
// heap and moving its pointer does not move it. The migrator comes last so that it is destroyed
// before what it refers to.
struct Env {
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> pg;
  std::unique_ptr<PostgresRepository> repo;
  std::unique_ptr<store::Client> events;
  store::StatementBuilder ddl;
  std::unique_ptr<Schema> schema;
  std::unique_ptr<TablesCreator> tables;
  std::unique_ptr<Migrator> migrator;

  // Returns the first column of each row as text. A failed query gives one "<message>" entry
  // instead of an empty list, so it cannot pass for a query that found nothing.
  std::vector<std::string> Strings(std::string_view sql) {
    std::vector<std::string> out;
    auto rows = pg->GetConnection().Query(sql);
    if (!rows.ok()) return {"<" + rows.error().Message() + ">"};
    while (rows->Next()) {
      std::string s;
      EXPECT_FALSE(rows->Scan(s));
      out.push_back(s);
    }
    return out;
  }
  int64_t Count(std::string_view sql) {
    // Starts at -1 so that a failed query is not mistaken for a count of 0.
    int64_t n = -1;
    auto err = pg->GetConnection().QueryRow(sql).Scan(n);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return n;
  }
  void Exec(std::string_view sql) {
    auto r = pg->GetConnection().Exec(sql);
    // A failed ASSERT in a helper leaves only the helper; the test is marked failed but carries on
    // with its next statement.
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  // Catalogue rows and storage columns of every events table, as "table.column type".
  std::vector<std::string> Catalogue() {
    auto rows = pg->GetConnection().Query("SELECT table_name, name, type FROM columns ORDER BY table_name, name");
    std::vector<std::string> out;
    if (!rows.ok()) return {"<" + rows.error().Message() + ">"};
    while (rows->Next()) {
      std::string t, n, type;
      EXPECT_FALSE(rows->Scan(t, n, type));
      // The catalogue stores type names of its own, so each is turned into the PostgreSQL type
      // before the comparison.
      std::string pg_type(store::PostgresType(type));
      // information_schema spells out "timestamp without time zone" and writes uuid in lower case;
      // without these two lines, equal columns would compare as different.
      if (pg_type == "timestamp") pg_type = "timestamp without time zone";
      if (pg_type == "UUID") pg_type = "uuid";
      out.push_back(t + "." + n + " " + pg_type);
    }
    return out;
  }
  // Names the five events tables because the catalogue's own tables are in the same public schema
  // and must stay out of the list.
  std::vector<std::string> Storage() {
    return Strings(
        "SELECT table_name || '.' || column_name || ' ' || data_type FROM information_schema.columns WHERE "
        "table_schema = 'public' AND table_name IN ('events', 'alerts', 'pos_events', 'audit_events', "
        "'counter_events') ORDER BY table_name, column_name");
  }
};

// Returns nullptr after recording the failure, which callers check with ASSERT_TRUE. Every step is
// checked before its result is used by the next one.
std::unique_ptr<Env> Open() {
  auto e = std::make_unique<Env>();
  auto d = tctest::pg::Database::Empty();
  EXPECT_TRUE(d.ok()) << d.error().Message();
  if (!d.ok()) return nullptr;
  e->database = std::move(*d);
  auto pg = pkg::postgres::Postgres::Connect(e->database->URL(), false);
  EXPECT_TRUE(pg.ok());
  if (!pg.ok()) return nullptr;
  e->pg = *pg;
  e->repo = std::make_unique<PostgresRepository>(e->pg);
  // The same URL as the catalogue's connection, so the helpers can inspect both sides through pg.
  auto c = store::NewEventsStorageClient(e->database->URL(), {}, 0);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return nullptr;
  e->events = std::move(*c);
  e->schema = std::make_unique<Schema>(*e->repo, e->events->GetConnection(), e->ddl);
  e->tables = postgres::NewTablesCreator(e->events->GetConnection());
  e->migrator = std::make_unique<Migrator>(e->pg, *e->tables, *e->schema, e->ddl, e->events->GetConnection());
  auto err = e->repo->Migrate();
  EXPECT_FALSE(err) << err.Message();
  return e;
}

// Pins the length of the list, some names by position, and the sizes of the column tables, so that
// an accidental insertion, loss or reordering shows up without a migration being run.
TEST(StorageMigrations, ListIsWellFormed) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  auto ms = e->migrator->migrations();
  ASSERT_EQ(ms.size(), 44u);
  std::set<std::string> ids;
  for (const auto& m : ms) {
    EXPECT_FALSE(m.ID.empty());
    // The names are recorded in an id column of 255 characters.
    EXPECT_LE(m.ID.size(), 255u);
    ids.insert(m.ID);
  }
  // As many distinct names as steps: a repeated name would look already recorded and its step
  // would be passed over.
  EXPECT_EQ(ids.size(), 44u);
  EXPECT_EQ(ms[0].ID, "init schema");
  EXPECT_EQ(ms[25].ID, "migrateToV2Schema");
  EXPECT_EQ(ms[43].ID, "add delta field to counter events");
  EXPECT_EQ(migrations::DropV1Columns().size(), 206u);
  EXPECT_EQ(migrations::DropV1PosColumns().size(), 50u);
  EXPECT_EQ(migrations::kSharedV1Columns.size(), 29u);
  EXPECT_EQ(migrations::kSharedV2Columns.size(), 29u);
  auto kinds = migrations::MoveKinds();
  ASSERT_EQ(kinds.size(), 17u);
  size_t pairs = 0;
  for (const auto& k : kinds) pairs += k.pairs.size();
  // Pairs per kind, without the 29 shared ones: ten single kinds, then six kinds with 6 pairs
  // each, then one with 1, which makes 17 kinds and 110 pairs.
  EXPECT_EQ(pairs, 11u + 2 + 3 + 16 + 12 + 12 + 3 + 7 + 1 + 6 + 6 * 6 + 1);
}

// Takes an empty store through the whole list, checks the final layout from several sides, and
// repeats the run to show that recorded steps are not run again.
TEST(StorageMigrations, AllOnAFreshStoreThenNothing) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  auto err = e->migrator->Migrate();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(e->Count("SELECT count(*) FROM schema_migrations"), 44);
  auto catalogue = e->Catalogue();
  EXPECT_EQ(catalogue, e->Storage());
  EXPECT_EQ(e->Count("SELECT count(*) FROM columns WHERE table_name = 'audit_events'"), 41);
  EXPECT_EQ(e->Count("SELECT count(*) FROM columns WHERE table_name = 'counter_events'"), 40);
  // The backslash makes the underscore literal; in LIKE a bare one matches any character. No
  // first-schema column with this prefix may be left in the catalogue.
  EXPECT_EQ(e->Count("SELECT count(*) FROM columns WHERE table_name = 'events' AND name LIKE 'event\\_%'"), 0);
  EXPECT_EQ(e->Strings("SELECT type FROM columns WHERE table_name = 'alerts' AND name = 'detector_event_id'"),
            (std::vector<std::string>{"UUID"}));
  // Fields of the later migrations with their titles; the seeded ones kept as they were.
  EXPECT_EQ(e->Strings("SELECT descriptor::text FROM events_fields WHERE name IN ('time.week', 'counter.active', "
                       "'camera.group') ORDER BY name"),
            (std::vector<std::string>{
                R"({"key": "camera_group_id", "type": "dictionary", "value": "camera_group_name", "tables": []})",
                R"({"key": "active", "type": "set", "tables": ["counter_events"], "result_type": "number"})",
                R"({"key": "week", "type": "set", "tables": [], "result_type": "number"})"}));
  // The catalogue's own setup accounts for 100 fields and 192 titles; the storage migrations add 7
  // fields and 14 titles.
  EXPECT_EQ(e->Count("SELECT count(*) FROM events_fields"), 100 + 7);
  EXPECT_EQ(e->Count("SELECT count(*) FROM events_fields_locales"), 192 + 14);
  // A second start changes nothing.
  ASSERT_FALSE(e->migrator->Migrate());
  EXPECT_EQ(e->Catalogue(), catalogue);
  EXPECT_EQ(e->Storage(), catalogue);
}

// Plants a type conflict in the catalogue so that migration 12 fails partway, then checks what was
// kept, what was undone, and that the run can be picked up once the conflict is gone.
TEST(StorageMigrations, AFailureStopsTheRunAndTheNextStartResumesThere) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  // The catalogue holds a column of migration 12 with another type.
  e->Exec(
      "INSERT INTO columns (name, type, is_nullable, table_name) VALUES ('event_detector_QueueLength_queue__min', "
      "'Int64', true, 'events')");
  auto err = e->migrator->Migrate();
  // AddColumns returns this error unwrapped when the catalogue holds the column with another type,
  // so it can be compared directly.
  ASSERT_EQ(err, ErrColumnExists);
  // Steps 1 to 11 stay recorded; the failed twelfth is not, which is why the next start begins
  // with it.
  EXPECT_EQ(e->Count("SELECT count(*) FROM schema_migrations"), 11);
  EXPECT_EQ(e->Strings("SELECT id FROM schema_migrations WHERE id LIKE 'Q%'"), std::vector<std::string>{});
  // Its earlier columns were taken back.
  EXPECT_EQ(e->Count("SELECT count(*) FROM information_schema.columns WHERE table_name = 'events' AND column_name = "
                     "'event_detector_QueueLength_phase'"),
            0);
  e->Exec("DELETE FROM columns WHERE name = 'event_detector_QueueLength_queue__min'");
  ASSERT_FALSE(e->migrator->Migrate());
  EXPECT_EQ(e->Count("SELECT count(*) FROM schema_migrations"), 44);
  EXPECT_EQ(e->Catalogue(), e->Storage());
}

// Records two near misses of "init schema", one by case and one by a trailing space, and a name
// that no step has. None may count as a step already done.
TEST(StorageMigrations, RecordedIdsMatchExactly) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  e->Exec("CREATE TABLE schema_migrations (id VARCHAR(255) PRIMARY KEY)");
  e->Exec("INSERT INTO schema_migrations VALUES ('Init Schema'), ('init schema '), ('not in the list')");
  ASSERT_FALSE(e->migrator->Migrate());
  // The 3 rows planted above plus all 44 steps; a near miss taken for "init schema" would leave
  // 46.
  EXPECT_EQ(e->Count("SELECT count(*) FROM schema_migrations"), 47);
  EXPECT_EQ(e->Count("SELECT count(*) FROM columns WHERE table_name = 'events'"),
            e->Count("SELECT count(*) FROM information_schema.columns WHERE table_name = 'events'"));
}

// The PostgreSQL counterpart of the ClickHouse move test, with one more row whose kind is in no
// move.
TEST(StorageMigrations, AnOldLayoutEndsWithOneSecondSchemaRowPerEvent) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  auto all = e->migrator->migrations();
  // Everything before migrateToV2Schema at index 25, so the rows below meet the first-schema
  // columns.
  std::vector<pkg::postgres::Migration> first(all.begin(), all.begin() + 25);
  ASSERT_FALSE(e->pg->Migrate("schema_migrations", first));
  const char* team = "0ee571e5-75ab-4aed-8db2-1a66e4a314c6";
  // The mixed-case column names are quoted because PostgreSQL folds unquoted names to lower case
  // and would not find them.
  e->Exec(std::string(
              "INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, "
              "event_detector_type_id, source_video_id, \"event_detector_plateRecognized_plate__full\", "
              "\"event_detector_plateRecognized_plate__rectangle_index\", \"event_detector_plateRecognized_quality\") "
              "VALUES ('") +
          team + "', 7, 'detector', '', '2021-03-04 10:00:00', 'plateRecognized', 'cam-1', 'A123BC', 3, 87)");
  e->Exec(std::string("INSERT INTO events (team__id, type, detector_type, time_utc, event_detector_type_id, "
                      "\"event_detector_People_state\", \"event_detector_People_phase\") VALUES ('") +
          team + "', 'detector', '', '2021-03-04 11:00:00', 'People', 'in', 'happened')");
  e->Exec(std::string("INSERT INTO events (team__id, type, detector_type, time_utc, event_detector_type_id, "
                      "\"event_detector_faceAppeared_age\", \"event_detector_faceAppeared_rectangle_x\") VALUES ('") +
          team + "', 'detector', '', '2021-03-04 12:00:00', 'faceAppeared', 33, 0.25)");
  // A kind no move knows stays where it is.
  e->Exec(
      std::string("INSERT INTO events (team__id, type, detector_type, time_utc, event_detector_type_id) VALUES ('") +
      team + "', 'detector', 'x', '2021-03-04 13:00:00', 'unknownKind')");
  ASSERT_FALSE(e->migrator->Migrate());
  // concat_ws leaves out nulls, so each text shows only the filled columns: the People row gave no
  // domain__id and goes straight from its kind to "in". The last row keeps the detector_type "x"
  // it was written with.
  EXPECT_EQ(e->Strings("SELECT concat_ws('|', detector_type, domain__id, camera_id, detector_lpr_plate, "
                       "rectangle_index, recognition_quality, detector_people_state, phase, detector_face_age, "
                       "rectangle_x, time_utc) FROM events ORDER BY time_utc"),
            (std::vector<std::string>{"plateRecognized|7|cam-1|A123BC|3|87|2021-03-04 10:00:00",
                                      "People|in|happened|2021-03-04 11:00:00",
                                      "faceAppeared|33|0.25|2021-03-04 12:00:00", "x|2021-03-04 13:00:00"}));
  EXPECT_EQ(e->Catalogue(), e->Storage());
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema
