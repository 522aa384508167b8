// The events-table catalogue's migrations: what they make and seed stays as they first did it.
#include <span>

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/dictionary/table/table.h"

namespace tarvodata::internal::app::dictionary::table {

namespace {

// The layouts as the first migration made them; later changes of the live tables do not
// change what a fresh database gets first.
pkg::postgres::TableModel EventsTablesInitial() {
  return {"events_tables", "CREATE TABLE events_tables (name text PRIMARY KEY)"};
}
pkg::postgres::TableModel EventsTablesLocalesInitial() {
  return {"events_tables_locales",
          "CREATE TABLE events_tables_locales (events_table_name text NOT NULL, lang varchar(2) NOT NULL, "
          "description text NOT NULL, PRIMARY KEY (events_table_name, lang))"};
}

struct Seed {
  const char* name;
  const char* en;
  const char* ru;
};
constexpr Seed kInitial[] = {
    {"events", "Detectors events", "События детекторов"},
    {"alerts", "Alerts", "Тревоги"},
    {"pos_events", "POS events", "События POS"},
    {"audit_events", "Audit events", "События аудита"},
};
constexpr Seed kCounter = {"counter_events", "Counter events", "События счетчиков"};

core::Error Insert(db::Queryer& q, std::span<const Seed> seeds) {
  std::string names = "INSERT INTO events_tables (name) VALUES ";
  std::string locales = "INSERT INTO events_tables_locales (events_table_name, lang, description) VALUES ";
  std::vector<std::string> args;
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (i) names += ", ";
    names += core::Sprintf("('%s')", seeds[i].name);
    if (i) locales += ", ";
    locales +=
        core::Sprintf("('%s', 'en', '%s'), ('%s', 'ru', '%s')", seeds[i].name, seeds[i].en, seeds[i].name, seeds[i].ru);
  }
  if (auto r = q.Exec(names + " ON CONFLICT DO NOTHING"); !r.ok()) return r.error();
  if (auto r = q.Exec(locales + " ON CONFLICT DO NOTHING"); !r.ok()) return r.error();
  return nullptr;
}

// Creates and seeds in one transaction, so a first run cut short leaves nothing that a
// later start would take for an older layout.
core::Error Initial(pkg::postgres::Postgres& db, db::Queryer& q) {
  if (q.Exec("SELECT FROM events_tables LIMIT 1").ok()) {
    for (const char* t : {"events_tables", "events_tables_locales"}) {
      auto r =
          q.Exec(core::Sprintf("ALTER TABLE %s DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, "
                               "DROP COLUMN IF EXISTS deleted_at",
                               t));
      if (!r.ok()) return r.error();
    }
    return nullptr;
  }
  return db.RunTransaction(ctx::Context::Background(), [](db::Queryer& tx) -> core::Error {
    if (auto e = pkg::postgres::CreateTableIfNotExists(tx, {EventsTablesInitial(), EventsTablesLocalesInitial()})) {
      return e;
    }
    auto r = tx.Exec(
        "ALTER TABLE events_tables_locales ADD CONSTRAINT events_tables_locales_events_table_name_fkey "
        "FOREIGN KEY (events_table_name) REFERENCES events_tables (name)");
    if (!r.ok()) return r.error();
    return Insert(tx, kInitial);
  });
}

}  // namespace

std::vector<pkg::postgres::Migration> PostgresRepository::Migrations() {
  return {
      {"initial", [db = db_](db::Queryer& q) { return Initial(*db, q); }},
      {"add counter_events table", [](db::Queryer& q) { return Insert(q, std::span(&kCounter, 1)); }},
  };
}

core::Error PostgresRepository::Migrate() { return db_->Migrate("events_tables_migrations", Migrations()); }

}  // namespace tarvodata::internal::app::dictionary::table
