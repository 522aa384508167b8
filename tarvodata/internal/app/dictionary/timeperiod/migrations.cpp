// The time period catalogue's migrations: what they make and seed stays as they first did it.
#include "platform/core/fmt.h"
#include "tarvodata/internal/app/dictionary/timeperiod/timeperiod.h"

namespace tarvodata::internal::app::dictionary::timeperiod {

namespace {

// One period as seeded, used by three migration steps. The strings are pasted between single
// quotes in SQL without escaping, so none may hold a single quote. Each id must be valid uuid text
// and each type distinct, since the type column is UNIQUE.
struct Seed {
  const char* id;
  const char* type;
  const char* en;
  const char* ru;
  const char* zh;
};

// In display order; "forever" is seeded as "Forever" and renamed by a later step.
constexpr Seed kSeeds[] = {
    {"491fc993-1192-470f-83a9-fa17931cbe30", "userdefined", "User defined", "Пользовательский", "自定义"},
    {"99c3973c-01c8-4be3-835a-03fc0275f1cc", "today", "Today", "Сегодня", "今天"},
    {"82372ce8-209b-450e-bf47-8eb98506a836", "this_week", "This week", "Текущая неделя", "本周"},
    {"b0366f58-6d56-478f-8d96-ade4b770c993", "this_month", "This month", "Текущий месяц", "当月"},
    {"02a742f8-c528-4118-a3f7-e4d0ed739f32", "this_year", "This year", "Текущий год", "今年"},
    {"37688456-3987-4034-bf36-ecd1dc4f9227", "yesterday", "Yesterday", "Вчера", "昨天"},
    {"8c1bfd13-62bf-403c-aa20-d352f11f392a", "day_before_yesterday", "Day before yesterday", "Позавчера", "前天"},
    {"e58b9980-628b-4799-923e-bfad4bc49764", "this_day_last_week", "This day last week", "Этот день на прошлой неделе",
     "上周的这一天"},
    {"162bb3af-df54-4835-a1e9-fd37ca731479", "previous_week", "Previous week", "Предыдущая неделя", "上周"},
    {"9efd6288-3ea2-4d15-9398-adea74f102f7", "previous_month", "Previous month", "Предыдущий месяц", "上月"},
    {"577ff79c-a297-4fda-9948-4f48892e52ac", "previous_year", "Previous year", "Предыдущий год", "去年"},
    {"f870bbee-5886-49a5-9a7e-8ebe36a0c226", "last_15_minutes", "Last 15 minutes", "Последние 15 минут", "最近15分钟"},
    {"40aa7a86-5bd7-4829-a859-2042ba31a11a", "last_30_minutes", "Last 30 minutes", "Последние 30 минут", "最近30分钟"},
    {"ab60bb67-6a03-4326-9b89-bd1513aedbdf", "last_1_hour", "Last 1 hour", "Последний час", "最近1小时"},
    {"3f3220a1-763c-4179-89b7-18e82d7d06ce", "last_4_hours", "Last 4 hours", "Последние 4 часа", "最近4小时"},
    {"232939c0-a047-4075-9e9f-a4f5fade7985", "last_12_hours", "Last 12 hours", "Последние 12 часов", "最近12小时"},
    {"9c0a3578-33f0-4c48-9dc3-ca234b7d7dfc", "last_24_hours", "Last 24 hours", "Последние 24 часа", "最近24小时"},
    {"8c377bf9-a159-44a8-ba7e-f16f336b1563", "last_7_days", "Last 7 days", "Последние 7 дней", "最近7天"},
    {"beb7eda8-7ddd-4d05-89a3-20c9167ec721", "last_30_days", "Last 30 days", "Последние 30 дней", "最近30天"},
    {"deda6843-a097-44e1-a997-92b204e1ab41", "last_60_days", "Last 60 days", "Последние 60 дней", "最近60天"},
    {"2ae872e7-375b-4719-817a-8ef3080badfe", "last_90_days", "Last 90 days", "Последние 90 дней", "最近90天"},
    {"a10833ee-46df-4802-bed0-862602819841", "last_6_month", "Last 6 month", "Последние 6 месяцев", "最近6个月"},
    {"58cc09e8-2874-40e6-9064-03f8a6441f3c", "last_year", "Last year", "Последний год", "去年"},
    {"85066480-c4c3-4387-94ad-520eab0fed2a", "last_10_years", "Last 10 years", "Последние 10 лет", "近10年"},
    {"c7ac1696-b5d2-4dfd-afe8-552c7f99dc8e", "forever", "Forever", "За всё время", "永远"},
};

// Drops the statement's result and keeps its error. A success gives an empty Error, which tests
// false, so callers can write "if (auto e = Run(...)) return e;".
core::Error Run(db::Queryer& q, const std::string& sql) {
  auto r = q.Exec(sql);
  return r.ok() ? core::Error() : r.error();
}

// Tells the two starting points apart by probing for the table. An existing time_periods is
// converted in place through q and keeps its rows, with no seed added. Otherwise both tables are
// created and filled in a transaction that db opens.
core::Error Initial(pkg::postgres::Postgres& db, db::Queryer& q) {
  // PostgreSQL accepts an empty select list, so this succeeds on an empty table too. An error,
  // such as a missing table, leads to the creation below.
  if (q.Exec("SELECT FROM time_periods LIMIT 1").ok()) {
    if (auto e = Run(q,
                     "ALTER TABLE time_periods DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, "
                     "DROP COLUMN IF EXISTS deleted_at")) {
      return e;
    }
    if (auto e = Run(q, "DROP INDEX IF EXISTS idx_time_period")) return e;
    // A table can have one primary key, so the old one has to go before (time_period_id, lang)
    // takes its place. If the composite key is already there, it is dropped and built again. Two
    // rows for the same period and language make this statement fail.
    return Run(q,
               "ALTER TABLE time_periods_locales DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, "
               "DROP COLUMN IF EXISTS deleted_at, DROP CONSTRAINT IF EXISTS time_periods_locales_pkey, "
               "DROP COLUMN IF EXISTS id, ADD PRIMARY KEY (time_period_id, lang)");
  }
  // Created and seeded in one transaction: a first run cut short is never taken for an
  // older layout at the next start.
  return db.RunTransaction(ctx::Context::Background(), [](db::Queryer& tx) -> core::Error {
    // The id default calls uuid_generate_v4(), so the uuid-ossp extension must be installed before
    // this step runs.
    auto err = pkg::postgres::CreateTableIfNotExists(
        tx, {{"time_periods",
              "CREATE TABLE time_periods (id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), type text NOT NULL UNIQUE)"},
             {"time_periods_locales",
              "CREATE TABLE time_periods_locales (time_period_id uuid NOT NULL, lang varchar(2) NOT NULL, "
              "title text NOT NULL, PRIMARY KEY (time_period_id, lang))"}});
    if (err) return err;
    if (auto e = Run(tx,
                     "ALTER TABLE time_periods_locales ADD CONSTRAINT time_periods_locales_time_period_id_fkey "
                     "FOREIGN KEY (time_period_id) REFERENCES time_periods (id)")) {
      return e;
    }
    // Both INSERT statements are built in one pass over the seeds: 25 seeds give 25 period rows
    // and 50 title rows, English and Russian. The Chinese titles are left to their own step.
    std::string periods = "INSERT INTO time_periods (id, type) VALUES ";
    std::string titles = "INSERT INTO time_periods_locales (time_period_id, lang, title) VALUES ";
    bool first = true;
    for (const auto& s : kSeeds) {
      // The comma operator puts both appends under the one condition, so each list gets its
      // separator from the second seed on.
      if (!first) periods += ", ", titles += ", ";
      first = false;
      periods += core::Sprintf("('%s', '%s')", s.id, s.type);
      titles += core::Sprintf("('%s', 'en', '%s'), ('%s', 'ru', '%s')", s.id, s.en, s.id, s.ru);
    }
    // Periods go in before titles because the foreign key added above rejects a title whose period
    // does not exist.
    if (auto e = Run(tx, periods + " ON CONFLICT DO NOTHING")) return e;
    return Run(tx, titles + " ON CONFLICT DO NOTHING");
  });
}

// Numbers the periods by their place in kSeeds, so reordering that array changes what this step
// writes. A period that is not a seed keeps the default 0 and sorts before the seeded ones.
core::Error SerialNumbers(db::Queryer& q) {
  if (auto e = Run(q, "ALTER TABLE time_periods ADD COLUMN IF NOT EXISTS serial_number integer DEFAULT 0")) return e;
  std::string pairs;
  int n = 0;
  for (const auto& s : kSeeds) {
    // Here n still counts the seeds already written, so it is 0 for the first, which gets no
    // comma. The ++n below then yields 1 for "userdefined", 2 for "today" and 25 for "forever".
    if (n) pairs += ", ";
    // Without the cast the ids in VALUES would be text, and PostgreSQL has no operator to compare
    // uuid with text in the join on p.id.
    pairs += core::Sprintf("('%s'::uuid, %d)", s.id, ++n);
  }
  return Run(
      q, "UPDATE time_periods AS p SET serial_number = v.n FROM (VALUES " + pairs + ") AS v(id, n) WHERE p.id = v.id");
}

// Adds one Chinese title per seed. A title already stored for the same period and language is
// kept, so running the step again changes nothing.
core::Error Chinese(db::Queryer& q) {
  std::string titles = "INSERT INTO time_periods_locales (time_period_id, lang, title) VALUES ";
  bool first = true;
  for (const auto& s : kSeeds) {
    if (!first) titles += ", ";
    first = false;
    titles += core::Sprintf("('%s', 'zh', '%s')", s.id, s.zh);
  }
  return Run(q, titles + " ON CONFLICT DO NOTHING");
}

}  // namespace

// The order matters: the rename, the numbering and the translations work on tables that "initial"
// has made or converted. The names are stored as ids in the tracking table, so they should stay
// stable, and new steps belong at the end. The first step captures its own copy of the shared
// pointer, so the list does not depend on the repository's lifetime.
std::vector<pkg::postgres::Migration> PostgresRepository::Migrations() {
  return {
      {"initial", [db = db_](db::Queryer& q) { return Initial(*db, q); }},
      {"rename forever field",
       [](db::Queryer& q) {
         // Only the English title changes. The row is matched by the seed's fixed id, and if it is
         // absent the update touches nothing and still succeeds.
         return Run(q,
                    "UPDATE time_periods_locales SET title = 'All the time' WHERE lang = 'en' AND "
                    "time_period_id = 'c7ac1696-b5d2-4dfd-afe8-552c7f99dc8e'");
       }},
      {"add serial_number for sorting", SerialNumbers},
      {"add chinese localizations for time periods", Chinese},
  };
}

core::Error PostgresRepository::Migrate() { return db_->Migrate("time_periods_migrations", Migrations()); }

}  // namespace tarvodata::internal::app::dictionary::timeperiod
