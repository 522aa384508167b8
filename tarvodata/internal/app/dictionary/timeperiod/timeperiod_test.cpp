// The time-period catalogue on a database of its own: the migrations on a fresh database and
// on an older layout, and the listing by language in display order.
#include "tarvodata/internal/app/dictionary/timeperiod/timeperiod.h"

#include <gtest/gtest.h>

#include "testing/pg/pg.h"

namespace tarvodata::internal::app::dictionary::timeperiod {
namespace {

// Gives each test an empty database, a connection and a repository, but runs no migration. The
// tests call Migrate themselves, so one of them can first lay out older tables.
class PeriodCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    // What the field catalogue's first step provides before this catalogue runs.
    Exec("CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\"");
    repo = std::make_shared<PostgresRepository>(db);
  }
  // Reads a single text column, which is why the queries concatenate or cast to text. A failed
  // query gives one element such as "<message>", so the comparison in the test fails and shows the
  // reason.
  std::vector<std::string> Strings(std::string_view sql) {
    std::vector<std::string> out;
    auto rows = db->GetConnection().Query(sql);
    if (!rows.ok()) return {"<" + rows.error().Message() + ">"};
    while (rows->Next()) {
      std::string s;
      EXPECT_FALSE(rows->Scan(s));
      out.push_back(s);
    }
    return out;
  }
  // A failed ASSERT here leaves only this helper; the calling test is marked failed but carries
  // on.
  void Exec(std::string_view sql) {
    auto r = db->GetConnection().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  // Goes through Service rather than the repository, so the "en" fallback is part of what is
  // tested.
  std::vector<TimePeriod> List(std::string_view lang) {
    Service s(repo);
    auto r = s.GetTimePeriods(ctx::Context::Background(), lang);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<TimePeriod>{};
  }

  // Members are destroyed in reverse order, so repo and db let go of the connection before the
  // database object goes.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<PostgresRepository> repo;
};

TEST_F(PeriodCatalogue, FreshDatabaseThenNothing) {
  ASSERT_FALSE(repo->Migrate());
  // Each row starts with the period's id, and sorting by the whole text gives a fixed order, so
  // the listings before and after the second run can be compared directly.
  const char* all =
      "SELECT p.id || ' ' || p.type || ' ' || p.serial_number || ' ' || l.lang || ' ' || l.title "
      "FROM time_periods p JOIN time_periods_locales l ON l.time_period_id = p.id ORDER BY 1";
  auto rows = Strings(all);
  // 25 periods with three languages each.
  EXPECT_EQ(rows.size(), 75u);
  EXPECT_EQ(Strings("SELECT min(serial_number) || '-' || max(serial_number) || '/' || count(*) FROM time_periods"),
            (std::vector<std::string>{"1-25/25"}));
  EXPECT_EQ(Strings("SELECT id FROM time_periods_migrations ORDER BY id"),
            (std::vector<std::string>{"add chinese localizations for time periods", "add serial_number for sorting",
                                      "initial", "rename forever field"}));
  ASSERT_FALSE(repo->Migrate());
  // Index 3 is the Chinese step. Calling it directly bypasses the tracking table, so this shows
  // that the statement itself leaves existing titles alone.
  ASSERT_FALSE(repo->Migrations()[3].Migrate(db->GetConnection()));
  EXPECT_EQ(Strings(all), rows);
}

TEST_F(PeriodCatalogue, ListsInDisplayOrder) {
  ASSERT_FALSE(repo->Migrate());
  auto en = List("en");
  ASSERT_EQ(en.size(), 25u);
  EXPECT_EQ(en.front().Type, "userdefined");
  EXPECT_EQ(en.front().Title, "User defined");
  EXPECT_EQ(en.back().Type, "forever");
  EXPECT_EQ(en.back().Title, "All the time");
  auto zh = List("zh");
  ASSERT_EQ(zh.size(), 25u);
  // Index 10 is the eleventh seed. Index 22, "last_year", has the same Chinese title, and both
  // stay in the list because their types and serial numbers differ, so UNION does not merge them.
  EXPECT_EQ(zh[10].Type, "previous_year");
  EXPECT_EQ(zh[10].Title, "去年");
  EXPECT_EQ(zh[22].Title, "去年");
  // No title is seeded in "de", so every row comes from the fallback and the list must equal the
  // English one.
  auto de = List("de");
  ASSERT_EQ(de.size(), 25u);
  for (size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(de[i].Type, en[i].Type);
    EXPECT_EQ(de[i].Title, en[i].Title);
  }
  // A later period with only an English title, numbered 0, comes first in any language.
  Exec("INSERT INTO time_periods (type) VALUES ('next_week')");
  // The id was generated by the column default, so it is looked up by type.
  Exec("INSERT INTO time_periods_locales SELECT id, 'en', 'Next week' FROM time_periods WHERE type = 'next_week'");
  auto ru = List("ru");
  ASSERT_EQ(ru.size(), 26u);
  EXPECT_EQ(ru[0].Title, "Next week");
  EXPECT_EQ(ru[1].Title, "Пользовательский");
}

TEST_F(PeriodCatalogue, OlderLayoutIsConvertedThenRenamedNumberedTranslated) {
  // The older layout: timestamp columns, an extra index and a serial id as the key of the titles.
  // The titles table has only created_at, which also exercises the IF EXISTS on the other columns.
  Exec(
      "CREATE TABLE time_periods (id uuid PRIMARY KEY, type text NOT NULL UNIQUE, created_at timestamp, "
      "updated_at timestamp, deleted_at timestamp)");
  Exec("CREATE INDEX idx_time_period ON time_periods (type)");
  Exec(
      "CREATE TABLE time_periods_locales (id serial PRIMARY KEY, time_period_id uuid NOT NULL, lang varchar(2), "
      "title text NOT NULL, created_at timestamp)");
  // Two of the seeds under their seed ids, with "forever" inserted first. They get serial numbers
  // 25 and 2, so "Today" must come first in the listing whatever the insertion order.
  Exec(
      "INSERT INTO time_periods (id, type) VALUES ('c7ac1696-b5d2-4dfd-afe8-552c7f99dc8e', 'forever'), "
      "('99c3973c-01c8-4be3-835a-03fc0275f1cc', 'today')");
  Exec(
      "INSERT INTO time_periods_locales (time_period_id, lang, title) VALUES "
      "('c7ac1696-b5d2-4dfd-afe8-552c7f99dc8e', 'en', 'Forever'), ('99c3973c-01c8-4be3-835a-03fc0275f1cc', 'en', "
      "'Today')");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Strings("SELECT count(*)::text FROM pg_indexes WHERE indexname = 'idx_time_period'"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(Strings("SELECT string_agg(a.attname::text, ',' ORDER BY a.attname) FROM pg_index i JOIN pg_attribute a "
                    "ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE i.indrelid = "
                    "'time_periods_locales'::regclass AND i.indisprimary"),
            (std::vector<std::string>{"lang,time_period_id"}));
  auto en = List("en");
  // Still two periods: conversion does not add the missing seeds, and the join hides the Chinese
  // titles whose period is absent.
  ASSERT_EQ(en.size(), 2u);
  EXPECT_EQ(en[0].Title, "Today");
  EXPECT_EQ(en[1].Title, "All the time");
  auto zh = List("zh");
  ASSERT_EQ(zh.size(), 2u);
  EXPECT_EQ(zh[1].Title, "永远");
}

// Stands in for the database, so the service's error path can be tested without PostgreSQL.
class FailingRepo : public Repository {
 public:
  core::Result<std::vector<TimePeriod>> GetTimePeriodsForLang(const ctx::Context&, std::string_view,
                                                              std::string_view) override {
    return core::errors::New("down");
  }
};

TEST(PeriodService, FailuresAreWrapped) {
  Service s(std::make_shared<FailingRepo>());
  auto r = s.GetTimePeriods(ctx::Context::Background(), "en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to get time periods from the db: down");
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::timeperiod
