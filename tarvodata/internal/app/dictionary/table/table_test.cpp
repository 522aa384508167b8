// The events-table catalogue on a database of its own: the migrations on a fresh database, on
// an older layout and after a failed first run, and the reads by language.
#include "tarvodata/internal/app/dictionary/table/table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/pg/pg.h"

namespace tarvodata::internal::app::dictionary::table {
namespace {

// Gives each test an empty database with nothing migrated, so that a test can lay down older or
// foreign tables before it calls Migrate itself.
class TableCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    repo = std::make_shared<PostgresRepository>(db);
  }
  // Reads one text column of each row, which is why the queries cast names and counts to text.
  std::vector<std::string> Strings(std::string_view sql) {
    std::vector<std::string> out;
    auto rows = db->GetConnection().Query(sql);
    // A failed query comes back as one entry in angle brackets, so a comparison fails with the
    // message in view instead of passing for an empty result.
    if (!rows.ok()) return {"<" + rows.error().Message() + ">"};
    while (rows->Next()) {
      std::string s;
      EXPECT_FALSE(rows->Scan(s));
      out.push_back(s);
    }
    return out;
  }
  void Exec(std::string_view sql) {
    // A failed ASSERT in a helper leaves only the helper; the test is marked failed but goes on
    // with its next line.
    auto r = db->GetConnection().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  // "name=description", sorted.
  std::vector<std::string> Read(std::string_view lang, std::string_view fallback) {
    Service s(repo);
    auto r = s.GetTablesForLang(ctx::Context::Background(), lang, fallback);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& t : *r) out.push_back(t.Name + "=" + t.Description);
    }
    // The reads promise no order, so sorting is what lets the tests compare whole lists and pick
    // entries by index.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the repository and the connection are let go before
  // the database object.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<PostgresRepository> repo;
};

// Kept in the sorted order that Read gives, since it is compared element by element.
const std::vector<std::string> kEnglish = {"alerts=Alerts", "audit_events=Audit events",
                                           "counter_events=Counter events", "events=Detectors events",
                                           "pos_events=POS events"};

TEST_F(TableCatalogue, FreshDatabaseThenNothing) {
  ASSERT_FALSE(repo->Migrate());
  const auto locales =
      "SELECT events_table_name || ':' || lang || ':' || description FROM events_tables_locales "
      "ORDER BY 1";
  auto before = Strings(locales);
  // Five tables with two languages each: four tables come from the first migration and
  // counter_events from the second.
  EXPECT_EQ(before.size(), 10u);
  EXPECT_EQ(Strings("SELECT name FROM events_tables ORDER BY name"),
            (std::vector<std::string>{"alerts", "audit_events", "counter_events", "events", "pos_events"}));
  EXPECT_EQ(Strings("SELECT id FROM events_tables_migrations ORDER BY id"),
            (std::vector<std::string>{"add counter_events table", "initial"}));
  EXPECT_EQ(Strings("SELECT conname::text FROM pg_constraint WHERE conname LIKE 'events_tables_locales%fkey'"),
            (std::vector<std::string>{"events_tables_locales_events_table_name_fkey"}));
  // Both steps are recorded by now, so a second start must leave the rows as they are.
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Strings(locales), before);
  // The second step over rows that are there inserts nothing and does not fail.
  ASSERT_FALSE(repo->Migrations()[1].Migrate(db->GetConnection()));
  EXPECT_EQ(Strings(locales), before);
}

TEST_F(TableCatalogue, ReadsByLanguage) {
  ASSERT_FALSE(repo->Migrate());
  // No row has "zh", so every description comes from the English fallback.
  EXPECT_EQ(Read("zh", "en"), kEnglish);
  auto ru = Read("ru", "en");
  ASSERT_EQ(ru.size(), 5u);
  // Sorted by name, the entries are alerts, audit_events, counter_events, events and pos_events,
  // which puts events at index 3.
  EXPECT_EQ(ru[3], "events=События детекторов");
  // Only events gets a German text, so one read shows both cases: events in German and alerts
  // still in English.
  Exec("INSERT INTO events_tables_locales VALUES ('events', 'de', 'Ereignisse')");
  auto de = Read("de", "en");
  EXPECT_EQ(de[3], "events=Ereignisse");
  EXPECT_EQ(de[0], "alerts=Alerts");
  EXPECT_EQ(Read("", "en"),
            (std::vector<std::string>{"alerts=", "audit_events=", "counter_events=", "events=", "pos_events="}));
}

// The first migration finds events_tables by selecting from it and then only drops the timestamp
// columns, without creating or seeding anything.
TEST_F(TableCatalogue, OlderLayoutIsConvertedNotSeeded) {
  Exec(
      "CREATE TABLE events_tables (name text PRIMARY KEY, created_at timestamp, updated_at timestamp, "
      "deleted_at timestamp)");
  // This table has no updated_at, so the conversion also has to cope with a column that is not
  // there.
  Exec(
      "CREATE TABLE events_tables_locales (events_table_name text, lang varchar(2), description text NOT NULL, "
      "created_at timestamp, deleted_at timestamp, PRIMARY KEY (events_table_name, lang))");
  Exec("INSERT INTO events_tables (name) VALUES ('events')");
  Exec("INSERT INTO events_tables_locales (events_table_name, lang, description) VALUES ('events', 'en', 'Old')");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Strings("SELECT column_name::text FROM information_schema.columns WHERE table_name IN ('events_tables', "
                    "'events_tables_locales') "
                    "ORDER BY 1"),
            (std::vector<std::string>{"description", "events_table_name", "lang", "name"}));
  // The old description is kept and the other initial tables are not added. The second migration
  // still runs, which is where counter_events comes from.
  EXPECT_EQ(Read("en", "en"), (std::vector<std::string>{"counter_events=Counter events", "events=Old"}));
}

TEST_F(TableCatalogue, FailedFirstRunLeavesNothingThenRetries) {
  // A locales table of a foreign layout makes the first step fail after it made its table.
  Exec("CREATE TABLE events_tables_locales (x int)");
  ASSERT_TRUE(repo->Migrate());
  // The step's transaction was rolled back. Had events_tables stayed, the next run would take it
  // for an older layout and never seed it.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM information_schema.tables WHERE table_name = 'events_tables'"),
            (std::vector<std::string>{"0"}));
  // The failed step is not recorded either, so the next Migrate tries it again.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM events_tables_migrations"), (std::vector<std::string>{"0"}));
  Exec("DROP TABLE events_tables_locales");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Read("en", "en"), kEnglish);
}

// Fails both reads with the same short message, so the test can see exactly what the service puts
// in front of it.
class FailingRepo : public Repository {
 public:
  core::Result<std::vector<Table>> GetTables(const ctx::Context&) override { return core::errors::New("down"); }
  core::Result<std::vector<Table>> GetTablesForLang(const ctx::Context&, std::string_view, std::string_view) override {
    return core::errors::New("down");
  }
};

TEST(TableService, FailuresAreWrapped) {
  Service s(std::make_shared<FailingRepo>());
  // The empty language goes through GetTables and "en" through GetTablesForLang, so both branches
  // of the service are checked for the same wrapping.
  for (std::string lang : {"", "en"}) {
    auto r = s.GetTablesForLang(ctx::Context::Background(), lang, "en");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "failed to fetch tables from the database: down");
  }
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::table
