/*
 * Checks the column catalogue, its seed data and the schema changes against a PostgreSQL database
 * that holds both the catalogue and the events tables. Open builds an Env for each database test,
 * and the tests then read both sides back with plain SQL: Catalogued shows what the catalogue
 * says, Stored what the table really has. The Seed tests cover the migrations and titles, and the
 * Schema tests mostly make a call fail midway and compare both sides with their state before it.
 * The last test needs no database and uses a repository that fails on each call.
 */
#include "tarvodata/internal/app/dictionary/schema/registry.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tarvodata/internal/app/dictionary/schema/seed.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::dictionary::schema {
namespace {

namespace store = pkg::storage::postgres;
using pkg::engine::FieldDescriptor;

// Members are destroyed in reverse order, so schema goes before the repo, events client and ddl it
// refers to, and the database goes last, after the connections to it. Keep that order when adding
// a member.
struct Env {
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> pg;
  std::unique_ptr<PostgresRepository> repo;
  std::unique_ptr<store::Client> events;
  store::StatementBuilder ddl;
  std::unique_ptr<Schema> schema;

  // Starts from -1, which no count(*) can give, so a query that failed is not taken for an empty
  // table. The failure is also reported with the SQL text.
  int64_t Count(std::string_view sql) {
    int64_t n = -1;
    auto err = pg->GetConnection().QueryRow(sql).Scan(n);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return n;
  }
  // A failed query comes back as one element, the message in angle brackets, so the comparison in
  // the test fails and prints the cause. Row order is the query's own, hence the ORDER BY in
  // queries that may give several rows.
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
  // ASSERT leaves only this function, not the test that called it: the test is marked failed but
  // runs on.
  void Exec(std::string_view sql) {
    auto r = pg->GetConnection().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
};

// Gives null after a failed setup step, because ASSERT cannot be used in a function that returns a
// value; callers therefore check the pointer first. With migrate false the catalogue's migrations
// are not run, so a test can lay out tables of its own beforehand.
std::unique_ptr<Env> Open(bool migrate = true) {
  auto e = std::make_unique<Env>();
  auto d = tctest::pg::Database::Empty();
  EXPECT_TRUE(d.ok()) << d.error().Message();
  if (!d.ok()) return nullptr;
  e->database = std::move(*d);
  auto pg = pkg::postgres::Postgres::Connect(e->database->URL(), false);
  EXPECT_TRUE(pg.ok()) << pg.error().Message();
  if (!pg.ok()) return nullptr;
  e->pg = *pg;
  e->repo = std::make_unique<PostgresRepository>(e->pg);
  // The events client gets the same URL as the catalogue's pool, which is why SQL sent through pg
  // also sees the tables that Schema alters.
  auto c = store::NewEventsStorageClient(e->database->URL(), {}, 0);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return nullptr;
  e->events = std::move(*c);
  // Schema keeps references to these objects. They stay valid after the return because the Env
  // lives on the heap and only its pointer moves.
  e->schema = std::make_unique<Schema>(*e->repo, e->events->GetConnection(), e->ddl);
  if (migrate) {
    auto err = e->repo->Migrate();
    EXPECT_FALSE(err) << err.Message();
  }
  return e;
}

const ctx::Context bg = ctx::Context::Background();

// The totals are those after all entity migrations, so they exceed the fresh seed: 100 fields
// against 82, and 422 value texts against 408. Of the 192 titles 97 are English, as the next test
// shows, which leaves 95 Russian ones. A change to the seed data has to change these numbers too.
TEST(Seed, FreshCatalogue) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Count("SELECT count(*) FROM events_fields"), 100);
  EXPECT_EQ(e->Count("SELECT count(*) FROM events_fields_locales"), 192);
  EXPECT_EQ(e->Count("SELECT count(*) FROM translations"), 422);
  EXPECT_EQ(e->Count("SELECT count(*) FROM translations WHERE vendor = 'quomela'"), 96);
  EXPECT_EQ(e->Count("SELECT count(*) FROM schema_entities_migrations"), 12);
  // jsonb prints its keys shortest first, not in the order they were written, so the expected text
  // runs from "key" to "result_type" however the seed spells the descriptor.
  EXPECT_EQ(
      e->Strings("SELECT descriptor::text FROM events_fields WHERE name = 'listedItem.item_id'"),
      (std::vector<std::string>{R"({"key": "detector_listedItem_item_id", "type": "dictionary", "value": )"
                                R"("detector_listedItem_item_id", "tables": ["events"], "result_type": "json"})"}));
  EXPECT_EQ(e->Strings("SELECT descriptor->>'type' FROM events_fields WHERE name = 'multi_phase_id'"),
            (std::vector<std::string>{"string"}));
  EXPECT_EQ(
      e->Strings("SELECT title FROM events_fields_locales l JOIN events_fields f ON f.id = l.event_field_id "
                 "WHERE f.name = 'detector.lpr.best_utc' ORDER BY lang"),
      (std::vector<std::string>{"LPR detection best time (UTC)", "Время лучшей сработки детектора номеров (UTC)"}));
  // Every audit value has a text in both languages.
  EXPECT_EQ(e->Count("SELECT count(*) FROM (SELECT value FROM translations t JOIN events_fields f ON f.id = "
                     "t.event_field_id WHERE f.name = 'audit.event.type' GROUP BY value HAVING count(*) = 2) x"),
            108);
  // A second start applies nothing.
  ASSERT_FALSE(e->repo->Migrate());
  EXPECT_EQ(e->Count("SELECT count(*) FROM translations"), 422);
}

// Follows the language choice through the service: no language, a language with gaps (ru), one
// without any titles (de), and one that is its own fallback (en).
TEST(Seed, TitlesByLanguageAndTranslations) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  FieldService fields(*e->repo);
  auto all = fields.GetEventsFields(bg, "", "en");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 100u);
  for (const auto& f : *all) {
    // The ID stays empty because the field queries read only the name, the descriptor and, for a
    // language, the title.
    EXPECT_TRUE(f.Title.empty() && f.ID.empty()) << f.Name;
    EXPECT_TRUE(f.Descriptor) << f.Name;
  }
  // Tells a missing field from one listed twice. A field that came both in the asked language and
  // in the fallback would show as "<twice>" rather than pass with whichever title came last.
  auto title = [](const std::vector<EventField>& list, std::string_view name) {
    std::string out = "<absent>";
    int n = 0;
    for (const auto& f : list)
      if (f.Name == name) out = f.Title, n++;
    return n > 1 ? "<twice>" : out;
  };
  auto ru = fields.GetEventsFields(bg, "ru", "en");
  ASSERT_TRUE(ru.ok());
  // No Russian title exists for this field, so the English one steps in; "camera" has both and
  // keeps the Russian; "time.utc_nano" has neither and drops out of the list altogether.
  EXPECT_EQ(title(*ru, "vsaas.site"), "Site");
  EXPECT_EQ(title(*ru, "camera"), "Камера");
  EXPECT_EQ(title(*ru, "time.utc_nano"), "<absent>");
  auto de = fields.GetEventsFields(bg, "de", "en");
  ASSERT_TRUE(de.ok());
  EXPECT_EQ(de->size(), 97u);  // every field with an English title
  EXPECT_EQ(title(*de, "camera"), "Camera");
  // With the same language on both sides the fallback part finds nothing new, so the count stays
  // at 97 instead of doubling.
  auto en = fields.GetEventsFields(bg, "en", "en");
  ASSERT_TRUE(en.ok());
  EXPECT_EQ(en->size(), 97u);
  EXPECT_EQ(title(*en, "phase"), "Event phase");

  auto tr = fields.GetEventsFieldsValuesTranslations(bg);
  ASSERT_TRUE(tr.ok());
  EXPECT_EQ(tr->size(), 422u);
  // Keyed by value and vendor together, since one value can have a default text and a vendor's
  // own. For "moveInZone" only the default exists, and count() tests that without inserting an
  // entry as operator[] would.
  std::map<std::string, std::string> seen;
  for (const auto& t : *tr)
    if (t.Name == "detector.type" && t.Lang == "ru") seen[t.Value + "/" + t.Vendor] = t.Text;
  EXPECT_EQ(seen["NoHeadSegment/quomela"], "Каска");
  EXPECT_EQ(seen["NoHeadSegment/default"], "Детектор экипировки (СИЗ): Голова");
  EXPECT_EQ(seen.count("moveInZone/quomela"), 0u);
  EXPECT_EQ(seen.count("moveInZone/default"), 1u);
}

// Builds the tables by hand with extra timestamp and team columns and a serial id on the titles,
// then runs only the first migration. It must strip the extra columns and rekey the titles while
// keeping the rows, and must not seed a catalogue that already exists.
TEST(Seed, OlderLayoutIsTidiedWithoutInserts) {
  TC_REQUIRE_PG();
  auto e = Open(false);
  ASSERT_TRUE(e);
  e->Exec(
      "CREATE TABLE events_fields (id uuid PRIMARY KEY, name text NOT NULL, descriptor jsonb NOT NULL, "
      "created_at timestamp, updated_at timestamp, deleted_at timestamp, team_id uuid)");
  e->Exec(
      "CREATE TABLE events_fields_locales (id serial PRIMARY KEY, event_field_id uuid REFERENCES events_fields "
      "(id), lang varchar(2), title text NOT NULL, created_at timestamp, updated_at timestamp, deleted_at "
      "timestamp)");
  e->Exec(
      "CREATE TABLE translations (event_field_id uuid, lang varchar(2), value text, vendor text, translation "
      "text NOT NULL, PRIMARY KEY (event_field_id, lang, value, vendor))");
  e->Exec(
      "CREATE TABLE columns (name text, type text NOT NULL, is_nullable boolean DEFAULT false, table_name "
      "varchar(255), created_at timestamp, updated_at timestamp, deleted_at timestamp, team_id uuid, "
      "event_field_id uuid, PRIMARY KEY (name, table_name))");
  e->Exec(
      "INSERT INTO events_fields (id, name, descriptor) VALUES ('9cb075b5-74bb-41ce-85ce-c0649c6e6dee', 'x', "
      "'{}')");
  // Two of the three titles share field and language. Only one of them fits under the new key of
  // event_field_id and lang, so two rows are expected to remain.
  e->Exec(
      "INSERT INTO events_fields_locales (event_field_id, lang, title) VALUES "
      "('9cb075b5-74bb-41ce-85ce-c0649c6e6dee', 'en', 'first'), ('9cb075b5-74bb-41ce-85ce-c0649c6e6dee', 'en', "
      "'again'), ('9cb075b5-74bb-41ce-85ce-c0649c6e6dee', 'ru', 'один')");
  // The first migration is called directly, not through Migrate(), so no record of the first run
  // can make the second one a no-op.
  auto list = seed::EntityMigrations(e->pg);
  ASSERT_FALSE(list[0].Migrate(e->pg->GetConnection()));
  // Run again, as after a stop before the run was recorded: the locales have no id any more.
  core::Error again = list[0].Migrate(e->pg->GetConnection());
  ASSERT_FALSE(again) << again.Message();
  EXPECT_EQ(e->Count("SELECT count(*) FROM events_fields"), 1);
  EXPECT_EQ(e->Count("SELECT count(*) FROM events_fields_locales"), 2);
  EXPECT_EQ(e->Count("SELECT count(*) FROM translations"), 0);
  // Groups come out sorted by table name: columns, then events_fields, then events_fields_locales.
  // The columns within each keep their position in the table.
  EXPECT_EQ(e->Strings("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                       "WHERE table_schema = 'public' AND table_name IN ('events_fields', 'events_fields_locales', "
                       "'columns') GROUP BY table_name "
                       "ORDER BY table_name"),
            (std::vector<std::string>{"name,type,is_nullable,table_name", "id,name,descriptor",
                                      "event_field_id,lang,title"}));
  // Reads the primary key from the system catalogue. The names are sorted alphabetically, so this
  // proves which columns form the key but not their order in it.
  EXPECT_EQ(e->Strings("SELECT string_agg(a.attname, ',' ORDER BY a.attname) FROM pg_index i JOIN pg_attribute a ON "
                       "a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE i.indrelid = "
                       "'events_fields_locales'::regclass AND i.indisprimary"),
            (std::vector<std::string>{"event_field_id,lang"}));
}

TEST(Seed, AFailedFirstRunLeavesNothingAndTheRetrySeeds) {
  TC_REQUIRE_PG();
  auto e = Open(false);
  ASSERT_TRUE(e);
  // A table in the way that the foreign key cannot hang on.
  e->Exec("CREATE TABLE translations (event_field_id text)");
  auto err = e->repo->Migrate();
  ASSERT_TRUE(err);
  // to_regclass gives NULL for a table that does not exist, so this shows that the creation of
  // events_fields was rolled back together with the failed step.
  EXPECT_EQ(e->Strings("SELECT coalesce(to_regclass('events_fields')::text, '')"), (std::vector<std::string>{""}));
  // The tracking table itself is there, as Count would otherwise report an error, but it holds no
  // row. A recorded migration would be skipped by the retry below and leave the catalogue
  // unseeded.
  EXPECT_EQ(e->Count("SELECT count(*) FROM schema_entities_migrations"), 0);
  e->Exec("DROP TABLE translations");
  ASSERT_FALSE(e->repo->Migrate());
  EXPECT_EQ(e->Count("SELECT count(*) FROM events_fields"), 100);
  EXPECT_EQ(e->Count("SELECT count(*) FROM translations"), 422);
}

// Defaults to a nullable column of "events". The field and titles stay unset, so only the column
// itself is registered unless a test adds them.
Column Col(std::string name, std::string type, std::string table = "events", bool nullable = true) {
  return Column{
      .Name = std::move(name), .Type = std::move(type), .IsNullable = nullable, .TableName = std::move(table)};
}

// Each row reads as name, type and nullability, such as "a UInt16 true", with the type in the
// catalogue's own naming.
std::vector<std::string> Catalogued(Env& e, std::string_view table) {
  return e.Strings(std::string("SELECT name || ' ' || type || ' ' || is_nullable FROM columns WHERE table_name = '") +
                   std::string(table) + "' ORDER BY name");
}
// The same view of the real table, in PostgreSQL's words: the column above shows here as "a
// integer YES". Columns the catalogue does not know, such as "type", are listed as well.
std::vector<std::string> Stored(Env& e, std::string_view table) {
  return e.Strings(std::string("SELECT column_name || ' ' || data_type || ' ' || is_nullable FROM "
                               "information_schema.columns WHERE table_name = '") +
                   std::string(table) + "' ORDER BY column_name");
}

TEST(Schema, AddColumnsRegistersAndAdds) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  e->Exec("CREATE TABLE events (type text)");
  EXPECT_FALSE(e->schema->AddColumns({}));
  // UInt16 runs up to 65535 and smallint ends at 32767, so the store is expected to show integer.
  ASSERT_FALSE(e->schema->AddColumns({Col("a", "UInt16"), Col("b", "String", "events", false)}));
  EXPECT_EQ(Catalogued(*e, "events"), (std::vector<std::string>{"a UInt16 true", "b String false"}));
  EXPECT_EQ(Stored(*e, "events"), (std::vector<std::string>{"a integer YES", "b text NO", "type text YES"}));
  // The same type again passes and changes nothing.
  ASSERT_FALSE(e->schema->AddColumns({Col("a", "UInt16", "events", false)}));
  EXPECT_EQ(Catalogued(*e, "events"), (std::vector<std::string>{"a UInt16 true", "b String false"}));
  // Another type fails and takes back what this call made before it.
  auto err = e->schema->AddColumns({Col("c", "Int64"), Col("a", "String")});
  EXPECT_EQ(err, ErrColumnExists);
  EXPECT_EQ(Catalogued(*e, "events"), (std::vector<std::string>{"a UInt16 true", "b String false"}));
  EXPECT_EQ(Stored(*e, "events"), (std::vector<std::string>{"a integer YES", "b text NO", "type text YES"}));
  auto cols = e->schema->GetColumns(bg);
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(cols->size(), 2u);
  // A column is found by name and table together, so "a" of another table is an empty result and
  // not an error.
  auto other = e->repo->GetColumn(bg, Col("a", "UInt16", "alerts"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

TEST(Schema, FailureAtTheThirdOfFiveUndoesTheFirstThree) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  e->Exec("CREATE TABLE events (type text)");
  // "missing" has no table: the store refuses the third column.
  auto err = e->schema->AddColumns({Col("a", "String"), Col("b", "String"), Col("c", "String", "missing"),
                                    Col("d", "Int64", "events"), Col("e", "bogus")});
  ASSERT_TRUE(err);
  // The prefix shows that the store's step failed, not the catalogue's. The row for "c" was
  // therefore already written, and the checks below expect it gone along with "a" and "b".
  EXPECT_TRUE(err.Message().starts_with("failed to create column at storage: ")) << err.Message();
  EXPECT_EQ(Catalogued(*e, "events"), std::vector<std::string>{});
  EXPECT_EQ(Catalogued(*e, "missing"), std::vector<std::string>{});
  EXPECT_EQ(Stored(*e, "events"), (std::vector<std::string>{"type text YES"}));
}

TEST(Schema, AColumnThatWasThereSurvivesTheUndo) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  // In the store with values but not in the catalogue.
  e->Exec("CREATE TABLE events (type text, kept text)");
  e->Exec("INSERT INTO events VALUES ('t', 'value')");
  // Adding "kept" succeeds although the table already has it; the second column then fails. The
  // undo may remove the new catalogue row but must not drop the column, or the stored value would
  // be lost.
  auto err = e->schema->AddColumns({Col("kept", "String"), Col("x", "String", "missing")});
  ASSERT_TRUE(err);
  EXPECT_EQ(Catalogued(*e, "events"), std::vector<std::string>{});
  EXPECT_EQ(e->Strings("SELECT kept FROM events"), (std::vector<std::string>{"value"}));
}

TEST(Schema, DropColumnsPutsBackOnFailure) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  e->Exec("CREATE TABLE events (type text)");
  ASSERT_FALSE(e->schema->AddColumns({Col("a", "String"), Col("b", "Float64")}));
  // A column the catalogue does not hold still goes from the store.
  e->Exec("ALTER TABLE events ADD COLUMN loose text");
  ASSERT_FALSE(e->schema->DropColumns({Col("loose", "String")}));
  EXPECT_EQ(Stored(*e, "events"), (std::vector<std::string>{"a text YES", "b double precision YES", "type text YES"}));
  // The first two drops go through before the third fails, so both columns must return to the
  // catalogue and to the table with their types.
  auto err = e->schema->DropColumns({Col("a", "String"), Col("b", "Float64"), Col("c", "String", "missing\n")});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to drop column from storage: ")) << err.Message();
  EXPECT_EQ(Catalogued(*e, "events"), (std::vector<std::string>{"a String true", "b Float64 true"}));
  EXPECT_EQ(Stored(*e, "events"), (std::vector<std::string>{"a text YES", "b double precision YES", "type text YES"}));
  ASSERT_FALSE(e->schema->DropColumns({Col("a", "String"), Col("b", "Float64")}));
  EXPECT_EQ(Catalogued(*e, "events"), std::vector<std::string>{});
  EXPECT_EQ(Stored(*e, "events"), (std::vector<std::string>{"type text YES"}));
}

// Calls the repository directly, so only catalogue rows are written and no events table is needed.
TEST(Schema, CreateColumnKeepsStoredFieldsAndAddsMissingTitles) {
  TC_REQUIRE_PG();
  auto e = Open();
  ASSERT_TRUE(e);
  const std::string id = "131e3e24-1403-44f2-a5fb-102cc073a601";  // rectangle.h of the seed
  // Same id as a seeded field but another name and descriptor. The stored field wins, and of the
  // titles only the German one is new: the English text stays as seeded.
  EventField f{.ID = id, .Name = "other.name", .Descriptor = FieldDescriptor{.Key = "changed", .Type = "set"}};
  auto col =
      Col("rectangle_h", "Float64").WithEventField(f, {{id, "en", "Changed title"}, {id, "de", "Relative Höhe"}});
  ASSERT_FALSE(e->repo->CreateColumn(bg, {col}));
  EXPECT_EQ(e->Strings("SELECT name || ' ' || (descriptor->>'key') FROM events_fields WHERE id = '" + id + "'"),
            (std::vector<std::string>{"rectangle.h rectangle_h"}));
  EXPECT_EQ(e->Strings("SELECT lang || ' ' || title FROM events_fields_locales WHERE event_field_id = '" + id +
                       "' ORDER BY lang"),
            (std::vector<std::string>{"de Relative Höhe", "en Object rectangle relative height",
                                      "ru Относительная высота прямоугольника объекта"}));
  // Titles without a field are written too.
  auto bare = Col("x", "String");
  bare.EventFieldLocales = {{id, "fr", "Hauteur"}};
  // The same column and title come twice within one call; the repeats are skipped and a single row
  // of each remains.
  ASSERT_FALSE(e->repo->CreateColumn(bg, {bare, bare}));
  EXPECT_EQ(e->Count("SELECT count(*) FROM events_fields_locales WHERE lang = 'fr'"), 1);
  EXPECT_EQ(e->Count("SELECT count(*) FROM columns WHERE name = 'x'"), 1);
}

// Returns the same stored error from each method, so a test can check that the wrapped error still
// leads back to it.
struct FailingRepo final : FieldRepository {
  core::Error err = core::errors::New("boom");
  core::Result<std::vector<EventField>> GetEventsFields(const ctx::Context&) override { return err; }
  core::Result<std::vector<EventField>> GetEventsFieldsForLang(const ctx::Context&, std::string_view,
                                                               std::string_view) override {
    return err;
  }
  core::Result<std::vector<Translation>> GetEventsFieldsValuesTranslations(const ctx::Context&) override { return err; }
};

TEST(FieldService, WrapsTheRepositorysErrors) {
  FailingRepo repo;
  FieldService s(repo);
  // The two calls take the two paths of the service, without and with a language, and both must
  // give the same message.
  for (auto r : {s.GetEventsFields(bg, "", "en"), s.GetEventsFields(bg, "ru", "en")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "failed to fetch events fields from the database: boom");
    EXPECT_TRUE(core::errors::Is(r.error(), repo.err));
  }
  auto t = s.GetEventsFieldsValuesTranslations(bg);
  EXPECT_EQ(t.error().Message(), "failed to get translations from the database: boom");
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema
