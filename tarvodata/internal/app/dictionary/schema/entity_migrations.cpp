// The catalogue's entity migrations: its tables as they were first made, their seed, and the
// later changes to fields, titles and value texts, each once.
#include "platform/core/fmt.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/dictionary/schema/registry.h"
#include "tarvodata/internal/app/dictionary/schema/seed.h"
#include "tarvodata/internal/app/dictionary/schema/store.h"

namespace tarvodata::internal::app::dictionary::schema {

namespace seed {

namespace {

using pkg::engine::FieldDescriptor;
using pkg::postgres::Migration;

// The four catalogue tables as they were first made; later changes to the working records
// never change what the first migration creates.
struct eventsFieldsInitial {
  static pkg::postgres::TableModel Table() {
    // The default for id calls uuid_generate_v4, which comes from the uuid-ossp extension, so
    // Initial creates that extension before the tables.
    return {"events_fields",
            "CREATE TABLE events_fields (id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), name text NOT NULL, "
            "descriptor jsonb NOT NULL)"};
  }
};
struct eventsFieldsLocalesInitial {
  static pkg::postgres::TableModel Table() {
    // The key allows one title for a field in each language.
    return {"events_fields_locales",
            "CREATE TABLE events_fields_locales (event_field_id uuid, lang varchar(2), title text NOT NULL, "
            "PRIMARY KEY (event_field_id, lang))"};
  }
};
struct translationsInitial {
  static pkg::postgres::TableModel Table() {
    // Vendor is part of the key, so one value can have a different text for each vendor in the
    // same language.
    return {"translations",
            "CREATE TABLE translations (event_field_id uuid, lang varchar(2), value text, vendor text, "
            "translation text NOT NULL, PRIMARY KEY (event_field_id, lang, value, vendor))"};
  }
};
struct columnsInitial {
  static pkg::postgres::TableModel Table() {
    // The same column name may occur in several tables, so the name alone is not the key.
    return {"columns",
            "CREATE TABLE columns (name text, type text NOT NULL, is_nullable boolean DEFAULT false, "
            "table_name varchar(255), PRIMARY KEY (name, table_name))"};
  }
};

// Ids of rows in events_fields that the migrations below address directly. A translation inserted
// under one of them needs its row to exist, because of the foreign key Seed adds. An UPDATE whose
// id matches no row succeeds and changes nothing, so a mistyped id would go unnoticed.
constexpr const char* kAuditEventType = "83e5c95e-5258-411b-91d8-0aa1639cc8cb";
constexpr const char* kListedItemID = "9cb075b5-74bb-41ce-85ce-c0649c6e6dee";
constexpr const char* kItemName = "c459976b-bbf4-49b8-a5e3-2d0941f00e43";
constexpr const char* kTemperatureUnit = "c0e77bd0-ad9e-4fea-bd26-2c1da5d64ee1";
constexpr const char* kLprBestUTC = "691d2e39-4a78-42fe-83a5-0ad6dd7b3d60";
constexpr const char* kMultiPhaseID = "409c3b10-f71d-48fa-9388-34a1f224a2f0";
constexpr const char* kThumbnailURL = "e0d1730f-3130-492a-84b6-4ee5f51f7988";

// Flattens the fields into one argument list, three per row in the order id, name, descriptor: two
// fields give six arguments.
core::Error InsertFields(db::Queryer& q, const std::vector<Field>& fields) {
  std::vector<db::Arg> args;
  for (const auto& f : fields)
    args.insert(args.end(), {db::Arg(f.id), db::Arg(f.name), db::Arg(json::Marshal(f.descriptor))});
  return store::insertEventFields(q, args);
}

// A field gets a title row only for a language whose text is not empty: with both texts it adds
// six arguments, with English alone three. An absent title is thus a missing row, not an empty
// one.
core::Error InsertTitles(db::Queryer& q, const std::vector<Field>& fields) {
  std::vector<db::Arg> args;
  for (const auto& f : fields) {
    if (!f.en.empty()) args.insert(args.end(), {db::Arg(f.id), db::Arg("en"), db::Arg(f.en)});
    if (!f.ru.empty()) args.insert(args.end(), {db::Arg(f.id), db::Arg("ru"), db::Arg(f.ru)});
  }
  return store::insertEventFieldLocales(q, args);
}

// Filled by position in Both, so the order language, value, text matters; all three are strings
// and a swap would still compile.
struct Text {
  std::string lang, value, text;
};

// Five arguments per text, all for one field and with the vendor fixed to "default". Seed builds
// its own list because its rows carry their own vendor.
core::Error InsertTranslations(db::Queryer& q, std::string_view field_id, const std::vector<Text>& texts) {
  std::vector<db::Arg> args;
  for (const auto& t : texts)
    args.insert(args.end(),
                {db::Arg(field_id), db::Arg(t.lang), db::Arg(t.value), db::Arg("default"), db::Arg(t.text)});
  return store::insertTranslations(q, args);
}

// Drops the result and keeps the error, so that calls fit TC_CHECK. A call without parameters
// takes this overload, as a non-template is preferred to an equally good template.
core::Error Exec(db::Queryer& q, std::string_view sql) { return q.Exec(sql).error(); }

template <class... A>
core::Error Exec(db::Queryer& q, std::string_view sql, const A&... a) {
  return q.Exec(sql, a...).error();
}

// The JSON travels as text and is cast on the server. The descriptor is replaced as a whole, not
// merged, so a caller has to give every part that should remain.
core::Error SetDescriptor(db::Queryer& q, std::string_view id, const FieldDescriptor& d) {
  return Exec(q, "UPDATE events_fields SET descriptor = $1::jsonb WHERE id=$2", json::Marshal(d), std::string(id));
}

// Returns a reference into the given vector, which must outlive its use. The first match wins.
const Field& SeedField(const std::vector<Field>& all, std::string_view name) {
  for (const auto& f : all)
    if (f.name == name) return f;
  // The names come from the program's own seed data, so a missing one is a programming error and
  // not something a caller could handle.
  core::Panic(core::Sprintf("no seeded field %s", name));
}

// Order matters: tables, then foreign keys, then fields, and last the titles and translations that
// point to those fields. Adding a constraint that exists already is an error in PostgreSQL, so a
// retry depends on Initial's transaction having undone a failed attempt.
core::Error Seed(db::Queryer& q) {
  // The extra parentheses keep the macro from splitting its argument at the commas of the template
  // list.
  TC_CHECK((pkg::postgres::CreateTableIfNotExists<eventsFieldsInitial, eventsFieldsLocalesInitial, translationsInitial,
                                                  columnsInitial>(q)));
  TC_CHECK(Exec(q,
                "ALTER TABLE events_fields_locales ADD CONSTRAINT events_fields_locales_event_field_id_fkey FOREIGN "
                "KEY (event_field_id) REFERENCES events_fields (id)"));
  TC_CHECK(Exec(q,
                "ALTER TABLE translations ADD CONSTRAINT translations_event_field_id_fkey FOREIGN KEY "
                "(event_field_id) REFERENCES events_fields (id)"));
  // Kept in a local because SeedField below returns references into it.
  auto fields = Fields();
  TC_CHECK(InsertFields(q, fields));
  TC_CHECK(InsertTitles(q, fields));
  std::vector<db::Arg> args;
  // Seed translations name their field, so the name is turned into the id the table stores.
  for (const auto& t : Translations())
    args.insert(args.end(), {db::Arg(SeedField(fields, t.field).id), db::Arg(t.lang), db::Arg(t.value),
                             db::Arg(t.vendor), db::Arg(t.text)});
  return store::insertTranslations(q, args);
}

// Takes one of two paths. Without a catalogue it runs Seed and returns; with one it strips the old
// columns, so that the tables end up with the columns the structs above describe.
core::Error Initial(pkg::postgres::Postgres& db, db::Queryer& q) {
  TC_CHECK(Exec(q, "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\""));
  // An empty select list is valid in PostgreSQL; the query only finds out whether the table
  // exists, and an empty table passes too.
  auto probe = q.Exec("SELECT FROM events_fields LIMIT 1");
  if (!probe.ok()) {
    // Only a missing table means a fresh catalogue; any other failure is reported.
    if (db::SQLState(probe.error()) != db::sqlstate::kUndefinedTable) return probe.error();
    // One transaction: a failure leaves no half-made catalogue behind, so the retry seeds.
    return db.RunTransaction(ctx::Context::Background(), Seed);
  }
  // A run stopped after the locales lost their id column has removed the duplicates already.
  auto rows = q.Query(
      "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = "
      "'events_fields_locales' AND column_name = 'id'");
  if (!rows.ok()) return rows.error();
  int64_t has_id = 0;
  if (rows->Next()) TC_CHECK(rows->Scan(has_id));
  // The new primary key (event_field_id, lang) can't be added while duplicates exist. Rows are
  // numbered within each pair, so three "en" titles of one field get 1, 2 and 3, and those
  // numbered 2 and 3 are deleted. The statement needs the id column to tell them apart, hence the
  // check before it.
  if (has_id > 0)
    TC_CHECK(
        Exec(q,
             "DELETE FROM events_fields_locales WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER "
             "(PARTITION BY event_field_id,lang) AS row_num FROM events_fields_locales) eft WHERE eft.row_num > 1)"));
  // IF EXISTS on the drops lets a run that stopped midway be repeated.
  TC_CHECK(Exec(q,
                "ALTER TABLE events_fields DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, DROP "
                "COLUMN IF EXISTS deleted_at, DROP COLUMN IF EXISTS team_id"));
  // The old key goes before the new one is added, in one statement, so a failure leaves the table
  // as it was. The new key gets the default name events_fields_locales_pkey, the one dropped here,
  // so a rerun replaces it without a conflict.
  TC_CHECK(Exec(q,
                "ALTER TABLE events_fields_locales DROP CONSTRAINT IF EXISTS events_fields_locales_pkey, DROP COLUMN "
                "IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, DROP COLUMN IF EXISTS deleted_at, DROP "
                "COLUMN IF EXISTS id, ADD PRIMARY KEY (event_field_id, lang)"));
  return Exec(q,
              "ALTER TABLE columns DROP CONSTRAINT IF EXISTS columns_team_id_fkey, DROP COLUMN IF EXISTS created_at, "
              "DROP COLUMN IF EXISTS updated_at, DROP COLUMN IF EXISTS deleted_at, DROP COLUMN IF EXISTS team_id, "
              "DROP COLUMN IF EXISTS event_field_id");
}

// The value is copied for the English row and moved into the Russian one. That is sound because a
// braced list is evaluated from left to right.
std::vector<Text> Both(std::string value, std::string en, std::string ru) {
  return {{"en", value, std::move(en)}, {"ru", value, std::move(ru)}};
}

core::Error ClassifierAudit(db::Queryer& q) {
  // The field goes in before its texts, which refer to it by id.
  TC_CHECK(InsertFields(q, {SeedField(Fields(), "audit.event.type")}));
  // Collects ten texts from five pairs; the last pair repeats a value that is already in the list.
  std::vector<Text> t;
  for (auto part :
       {Both("audit.classifier.index.create", "Loading video file for analysis by user",
             "Загрузка видеофайла пользователем для анализа"),
        Both("audit.classifier.index.update", "Changing settings and analysis start by user",
             "Изменение настроек и запуск анализа видеофайла пользователем"),
        Both("audit.classifier.index.delete", "Video file and analysis results deletion by user",
             "Удаление видеофайла и результатов анализа пользователем"),
        Both("audit.classifier.user.create", "New user creation", "Создание нового пользователя"),
        // The value already has its texts, so these are skipped.
        Both("audit.classifier.index.update", "Existing user modification", "Изменение существующего пользователя")})
    t.insert(t.end(), part.begin(), part.end());
  return InsertTranslations(q, kAuditEventType, t);
}

// Adds four texts to the field that ClassifierAudit puts in, so it has to come after it in the
// list.
core::Error WebclientAudit(db::Queryer& q) {
  std::vector<Text> t = Both("audit.webclient.start.success", "Web client started", "Вебклиент запущен");
  auto failed = Both("audit.webclient.start.failed", "Failed web client start", "Ошибка запуска вебклиента");
  t.insert(t.end(), failed.begin(), failed.end());
  return InsertTranslations(q, kAuditEventType, t);
}

// The number is the 1-based place of the calling migration in EntityMigrations: 4, 6, 7 and 11.
// Fields are inserted before their titles because of the foreign key.
core::Error FieldsOf(db::Queryer& q, int migration) {
  auto fields = LaterFields(migration);
  TC_CHECK(InsertFields(q, fields));
  return InsertTitles(q, fields);
}

// Retitles an existing field in both languages, then adds the fields of migration 6 and the
// thumbnail texts. A failing step ends it with that error, and the later steps are not tried.
core::Error PosFunctionAndCashier(db::Queryer& q) {
  TC_CHECK(Exec(q, "UPDATE events_fields_locales SET title = $1 WHERE event_field_id=$2 AND lang='ru'",
                std::string("Наименование товара"), std::string(kItemName)));
  TC_CHECK(Exec(q, "UPDATE events_fields_locales SET title = $1 WHERE event_field_id=$2 AND lang='en'",
                std::string("Item name"), std::string(kItemName)));
  TC_CHECK(FieldsOf(q, 6));
  return InsertTranslations(q, kThumbnailURL, Both("", "Face thumbnail", "Миниатюра лица"));
}

// Changes an existing title; if the field has none in that language, no row is added and no error
// is returned.
core::Error SetTitle(db::Queryer& q, std::string_view id, std::string_view lang, std::string_view title) {
  return Exec(q, "UPDATE events_fields_locales SET title = $1 WHERE event_field_id=$2 AND lang=$3", std::string(title),
              std::string(id), std::string(lang));
}

}  // namespace

// The order is part of the data: the numbers given to FieldsOf count places in this list, and
// updates must follow the entry that inserts their row. New entries therefore belong at the end.
// The first entry holds a copy of the shared pointer, as Initial opens its own transaction on the
// database instead of using just the queryer it is handed.
std::vector<Migration> EntityMigrations(std::shared_ptr<pkg::postgres::Postgres> db) {
  // Wraps the list explicitly, so that the descriptors below can name their tables in braces.
  auto tables = [](std::vector<std::string> t) { return std::optional<std::vector<std::string>>(std::move(t)); };
  return {
      {"initial", [db](db::Queryer& q) { return Initial(*db, q); }},
      {"classifier audit events translations", ClassifierAudit},
      {"audit webclient translations", WebclientAudit},
      {"faces and lpr numbers meta info", [](db::Queryer& q) { return FieldsOf(q, 4); }},
      {"update listedItem.item_id descriptor",
       [tables](db::Queryer& q) {
         return SetDescriptor(q, kListedItemID,
                              {.Key = "detector_listedItem_item_id",
                               .Value = "detector_listedItem_item_id",
                               .Type = "dictionary",
                               .ResultType = "json",
                               .Tables = tables({"events"})});
       }},
      {"pos function and cashier fields", PosFunctionAndCashier},
      {"add face/lpr datetime field", [](db::Queryer& q) { return FieldsOf(q, 7); }},
      {"update detector.temperature.unit field descriptor",
       [tables](db::Queryer& q) {
         // The members not named here take their defaults, and since the descriptor is replaced
         // whole, earlier settings for them are gone.
         return SetDescriptor(q, kTemperatureUnit,
                              {.Key = "detector_temperature_unit", .Type = "set", .Tables = tables({"events"})});
       }},
      {"update detector.lpr.best_utc en",
       [](db::Queryer& q) { return SetTitle(q, kLprBestUTC, "en", "LPR detection best time (UTC)"); }},
      {"update detector.lpr.best_utc ru",
       [](db::Queryer& q) { return SetTitle(q, kLprBestUTC, "ru", "Время лучшей сработки детектора номеров (UTC)"); }},
      {"add multi_phase_id field", [](db::Queryer& q) { return FieldsOf(q, 11); }},
      {"change multi_phase_id field type",
       [tables](db::Queryer& q) {
         // Applies to the field by id, so it comes after entry 11, which adds fields.
         return SetDescriptor(q, kMultiPhaseID,
                              {.Key = "multi_phase_id", .Type = "string", .Tables = tables({"events"})});
       }},
  };
}

}  // namespace seed

// The pointer itself is passed on, not a plain reference, because the list keeps it for Initial.
core::Error PostgresRepository::Migrate() {
  return db_->Migrate("schema_entities_migrations", seed::EntityMigrations(db_));
}

}  // namespace tarvodata::internal::app::dictionary::schema
