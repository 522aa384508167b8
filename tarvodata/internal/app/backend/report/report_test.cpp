// Reports on a database of their own: the seed of a fresh start per edition, the edition
// scripts and their layouts, the store's bindings and listings, and the service's rules.
#include "tarvodata/internal/app/backend/report/report.h"

#include <gtest/gtest.h>

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/account/account.h"
#include "tarvodata/internal/app/backend/widget/widget.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::backend::report {
namespace {

// Ids of seeded presets, fixed in the seed so that tests can name them without a lookup.
constexpr const char* kVisitors = "00e2b668-af77-458c-acd9-78debc9e94da";
constexpr const char* kDemography = "42b20f41-81e2-429d-bc3a-699b04f22e03";
constexpr const char* kQueue = "74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa";
constexpr const char* kAlarms = "6661af42-39e6-4266-9744-e50c5c1e0c5a";
// Occurs in the script of one edition and not in the default one, which lets the asset test tell
// the two scripts apart.
constexpr const char* kVisitorsByHour = "9d3fb963-d890-4cc1-be88-07c8ee8cdf2a";
// The fresh seed leaves no row with this id, so the visitors test inserts one itself and expects
// the step to remove it.
constexpr const char* kOldVisitors = "764136d8-ec06-4aab-83b2-a6820176b476";
// The version an edition script writes on the presets it rewrites. Seeded rows start at 0, so
// counting this value tells how many presets the script reached.
constexpr int64_t kPresetsVersion = 1642436248;

// Gives each test an empty database with the account tables in place, but without the report
// tables: a test calls Migrate or Start itself, because the edition is often what it varies.
class Reports : public ::testing::Test {
 protected:
  // Tests that go through several editions call this again in their loop. Each call replaces the
  // database, the pool and the services, so counts start from an empty store and not from the
  // previous edition's rows.
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    accountRepo = std::make_shared<account::PostgresRepository>(db);
    // A core::Error tests true when it holds a failure, so ASSERT_FALSE on a call means that it
    // succeeded, here and in the tests below.
    ASSERT_FALSE(accountRepo->Migrate());
    accounts = std::make_shared<account::Service>(accountRepo);
    repo = std::make_shared<PostgresRepository>(db);
    svc = std::make_unique<Service>(repo, std::make_shared<client::AccountClient>(accounts));
  }
  // The widget table and its predefined row, for the widget script.
  void WidgetTable() {
    auto err = widget::PostgresRepository(db).Migrate();
    ASSERT_FALSE(err) << err.Message();
  }
  // The order matters: Migrate creates and seeds the tables that the edition script then updates.
  // MigrateByVendor logs its failures and returns none, so the last line does not prove that the
  // scripts worked; tests check versions or contents for that.
  void Start(const std::string& vendor) {
    auto err = repo->Migrate(vendor);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(repo->MigrateByVendor(vendor));
  }
  // Takes several statements separated by semicolons, which some tests use to prepare rows in one
  // call. A fatal assertion leaves only this helper, not the test that called it.
  void Exec(std::string_view sql) {
    auto r = db->GetConnection().ExecScript(sql);
    ASSERT_TRUE(r.ok()) << r.error().Message() << " in " << sql;
  }
  // Starts at -1 so that a failed query is not mistaken for a count of zero. EXPECT is used
  // because the ASSERT macros need a function returning void. Any single integer can be read this
  // way, such as a widget's version.
  int64_t Count(std::string_view sql) {
    int64_t n = -1;
    EXPECT_FALSE(db->GetConnection().QueryRow(sql).Scan(n)) << sql;
    return n;
  }
  std::string Text(std::string_view sql) {
    std::string s;
    EXPECT_FALSE(db->GetConnection().QueryRow(sql).Scan(s)) << sql;
    return s;
  }
  // Every row of the report tables, in a stable order: what a start may change.
  std::string Snapshot() {
    // The outer concat reads NULL as empty text, so an empty table, whose string_agg is NULL, does
    // not wipe out the whole result. Including updated_at means that a row rewritten with equal
    // values still shows as a change. Templates enter as md5 sums to keep a failure message short.
    return Text(
        "SELECT concat((SELECT string_agg(concat_ws('|', id, name, content::text, md5(coalesce(template, '')), "
        "team_id, "
        "preset_id, version, group_id, updated_at), ',' ORDER BY id) FROM reports), '#', (SELECT string_agg(concat_ws("
        "'|', preset_id, user_id, filter::text), ',' ORDER BY preset_id, filter::text) FROM reports_filters), '#', "
        "(SELECT string_agg(concat_ws('|', group_id, lang, translation), ',' ORDER BY group_id, lang) FROM "
        "reports_groups_translations), '#', (SELECT string_agg(id, ',' ORDER BY id) FROM report_migrations), '#', "
        "(SELECT string_agg(concat_ws('|', role_id, report_id, \"read\", \"update\", \"delete\", deleted_at IS NULL), "
        "',' ORDER BY "
        "role_id, report_id) FROM reports_roles))");
  }
  // A customer as the consumer makes one: user, own team, one role with both rights or none.
  struct Who {
    std::string user, team, role;
  };
  // The number makes the names and is the cloud id of both user and team: 7 gives "u7" and "t7".
  // Use a different number for each customer in a test, since the role and team are looked up by
  // it afterwards. CreateUser fills in the ids that are returned.
  Who Customer(int64_t cloud, bool rights) {
    account::User u{.Name = "u" + std::to_string(cloud), .CloudID = cloud};
    account::Team t{.Name = "t" + std::to_string(cloud), .CloudID = cloud};
    EXPECT_FALSE(accounts->CreateUser(c, u, t, rights, rights));
    auto who = accounts->GetUserRoleAndTeam(c, cloud);
    EXPECT_TRUE(who.ok());
    return {u.ID, t.ID, who.ok() ? who->RoleID : ""};
  }
  // A second role of the user in the same team.
  std::string ExtraRole(const Who& w, std::string_view name) {
    std::string role =
        Text(core::Sprintf("INSERT INTO roles (name, team_id) VALUES ('%s', '%s') RETURNING id::text", name, w.team));
    // The role alone gives the user nothing; this row ties the user to it within the team.
    Exec(core::Sprintf("INSERT INTO users_roles (user_id, role_id, team_id) VALUES ('%s', '%s', '%s')", w.user, role,
                       w.team));
    return role;
  }
  // Has no PresetID, so creating it inserts a new row. Tests that want a copy of a preset set
  // PresetID first. The content is the smallest array, [1], and the template is a text that is
  // easy to recognise when read back.
  Report Own(const Who& w, std::string name) {
    Report r;
    r.Name = std::move(name);
    r.Content = json::Value(json::Value::Array{json::Value(1)});
    r.Template = "{\"ReportName\":\"own\"}";
    r.TeamID = w.team;
    return r;
  }

  ctx::Context c;
  // Declared before the pool and the services on purpose: members are destroyed in reverse order,
  // so the services and the fixture's hold on the pool go before the database does.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<account::PostgresRepository> accountRepo;
  std::shared_ptr<account::Service> accounts;
  std::shared_ptr<PostgresRepository> repo;
  std::unique_ptr<Service> svc;
};

// In the table, presets and filters are row counts, atVersion is how many reports the edition
// script rewrote, and withQueries is how many have an array as content. In the second case 23
// presets are seeded and 10 rewritten, so 13 keep another version; in the case with 19, 19, 18, 0
// one preset is left alone.
TEST_F(Reports, AFreshStartPerEditionAndASecondStartThatChangesNothing) {
  struct Case {
    const char* vendor;
    int64_t presets, filters, atVersion, withQueries;
  } cases[] = {
      {"default", 19, 19, 19, 17},
      {"morlanet", 23, 23, 10, 9},
      // Another case of the edition's name is another edition: neither its steps nor its script.
      {"Morlanet", 19, 19, 19, 17},
      {"quomela", 19, 19, 19, 17},
      {"CORVALE", 19, 19, 19, 0},
      {"delsumo", 19, 19, 18, 0},
      {"no-such-edition", 19, 19, 19, 17},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.vendor);
    // The framework has already called SetUp once, so even the first edition starts on a second,
    // new database.
    SetUp();
    // Needed before Start, as the widget script updates a table that the report migration does not
    // create.
    WidgetTable();
    Start(k.vendor);
    // The same twelve for every edition: a step that acts for one edition only is still recorded
    // for the others, where it did nothing.
    EXPECT_EQ(Count("SELECT count(*) FROM report_migrations"), 12);
    EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE team_id IS NULL"), k.presets);
    EXPECT_EQ(Count("SELECT count(*) FROM reports_filters WHERE user_id IS NULL"), k.filters);
    EXPECT_EQ(Count("SELECT count(*) FROM reports_groups"), 6);
    EXPECT_EQ(Count("SELECT count(*) FROM reports_groups_translations"), 12);
    // No team has reports yet, so counting over the whole table counts presets only.
    EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports WHERE version = %d", kPresetsVersion)), k.atVersion);
    EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE jsonb_typeof(content) = 'array'"), k.withQueries);
    // Every preset has a filter of its own.
    EXPECT_EQ(Count("SELECT count(*) FROM reports p WHERE team_id IS NULL AND NOT EXISTS (SELECT 1 FROM "
                    "reports_filters f WHERE f.preset_id = p.id AND f.user_id IS NULL)"),
              0);
    // One higher than kPresetsVersion: the widget script carries its own version, and the two must
    // not be mixed up when either is raised.
    EXPECT_EQ(Count("SELECT version FROM widgets WHERE id = 'e33b611c-6215-46bf-a05f-add788c4ebef'"), 1642436249);
    EXPECT_EQ(Text("SELECT properties->'query'->>'table' FROM widgets WHERE type = 'visitors_now'"), "events");
    // Taken after a full start and compared after another one. Since timestamps are part of it,
    // the second start must skip rows that are already up to date, not write them again with the
    // same values.
    std::string before = Snapshot();
    Start(k.vendor);
    EXPECT_EQ(Snapshot(), before);
  }
}

// The script must find the predefined widget whether or not it is marked deleted. If it skipped
// deleted rows, or inserted a new one in their place, a widget that was removed would come back at
// the next start.
TEST_F(Reports, ADeletedPredefinedWidgetIsRewrittenNotMadeAgain) {
  WidgetTable();
  Exec("UPDATE widgets SET deleted_at = now() WHERE user_id IS NULL");
  Start("default");
  // One row of this type in all, deleted ones included, so nothing was inserted beside it.
  EXPECT_EQ(Count("SELECT count(*) FROM widgets WHERE type = 'visitors_now'"), 1);
  // The row has the new version and properties and is still marked deleted: its content was
  // updated and its deletion kept.
  EXPECT_EQ(Count("SELECT count(*) FROM widgets WHERE version = 1642436249 AND deleted_at IS NOT NULL AND "
                  "jsonb_array_length(properties->'controls') = 5 AND (properties->>'polltime')::int = 2000"),
            1);
}

// A layout refers to its data by position, so its sources have to follow the preset's queries.
// With three queries there must be four sources: "0", "1" and "2" for the query results, then the
// metadata.
TEST_F(Reports, LayoutsBindOneTablePerQueryAndTheMetadata) {
  for (const char* vendor : {"default", "morlanet", "Brevanti", "NORVASK"}) {
    SCOPED_TRACE(vendor);
    SetUp();
    // No widget table is made here. The widget script fails, which is only logged, and the report
    // presets are updated all the same.
    Start(vendor);
    auto rows = db->GetConnection().Query(
        "SELECT name, content::text, template FROM reports WHERE team_id IS NULL AND template <> ''");
    ASSERT_TRUE(rows.ok());
    int layouts = 0;
    while (rows->Next()) {
      std::string name, content, layout;
      ASSERT_FALSE(rows->Scan(name, content, layout));
      SCOPED_TRACE(name);
      layouts++;
      json::Value doc, queries;
      ASSERT_FALSE(json::Unmarshal(layout, doc));
      ASSERT_FALSE(json::Unmarshal(content, queries));
      EXPECT_EQ(doc.Find("ReportName")->AsString(), name);
      EXPECT_TRUE(doc.Find("ReportFile")->AsString().ends_with(".mrt"));
      const json::Value* sources = doc.Find("Dictionary")->Find("DataSources");
      ASSERT_TRUE(sources && sources->IsArray());
      // The last source is the metadata, so it is left out of the count of query tables.
      size_t tables = sources->size() - 1;
      // Content that is not an array holds no list to count, so for such a preset only the names
      // and the closing metadata source are checked.
      if (queries.IsArray()) {
        EXPECT_EQ(tables, queries.size());
      }
      for (size_t i = 0; i < tables; i++) {
        EXPECT_EQ((*sources)[i].Find("Name")->AsString(), std::to_string(i));
        // The number is the index of the query whose result fills the table, so reordering a
        // preset's queries means changing its layout too.
        EXPECT_EQ((*sources)[i].Find("NameInSource")->AsString(), "TarvoData." + std::to_string(i));
      }
      const json::Value& meta = (*sources)[tables];
      EXPECT_EQ(meta.Find("NameInSource")->AsString(), "MetaData.metadata");
      EXPECT_EQ((*meta.Find("Columns"))[0].Find("Name")->AsString(), "timeperiod");
    }
    // Without this lower bound the test would also pass if the query found no layouts and the loop
    // never ran.
    EXPECT_GE(layouts, 10);
  }
}

TEST_F(Reports, AssetsByNameAndTheDefaultForAnEditionWithout) {
  // The doubled backslash is a single one in the string; the lookup reads it as a forward slash
  // and finds the same asset.
  auto byBackslash = Asset("assets\\widgets_presets_update.sql");
  ASSERT_TRUE(byBackslash.ok());
  EXPECT_NE(byBackslash->find("1642436249"), std::string::npos);
  auto none = Asset("assets/none.sql");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "Asset assets/none.sql not found");
  // An empty asset and a missing one differ: a missing name would be an error and give "x" here.
  EXPECT_EQ(Asset("assets/.gitkeep").value_or("x"), "");
  auto def = LoadRuntimeReportsPresetsUpdates("default");
  // Edition names are matched with their case, so a capital letter is enough to fall back to the
  // default script, without an error.
  auto other = LoadRuntimeReportsPresetsUpdates("Morlanet");
  auto own = LoadRuntimeReportsPresetsUpdates("morlanet");
  ASSERT_TRUE(def.ok() && other.ok() && own.ok());
  EXPECT_EQ(*other, *def);
  EXPECT_NE(*own, *def);
  EXPECT_NE(own->find(kVisitorsByHour), std::string::npos);
  EXPECT_EQ(def->find(kVisitorsByHour), std::string::npos);
}

TEST_F(Reports, AFailingScriptChangesNothingAndTheStartGoesOn) {
  // The constraint added next holds for the seeded rows, whose version is 0, and refuses the
  // script's new version for one preset only. The other presets could be updated, which is what
  // makes a partly applied script visible.
  ASSERT_FALSE(repo->Migrate("default"));
  // The script's update of one preset is refused: none of its updates may stay.
  Exec(
      core::Sprintf("ALTER TABLE reports ADD CONSTRAINT no_demography CHECK (id <> '%s' OR version = 0)", kDemography));
  std::string before = Snapshot();
  EXPECT_FALSE(repo->MigrateByVendor("default"));  // no widget table either: logged, not returned
  EXPECT_EQ(Snapshot(), before);
  // Not even the presets that the constraint allows have moved, so the script is applied as a
  // whole or not at all.
  EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE version <> 0"), 0);
}

// Two copies are set up per edition, one without updated_at and one created through the store. The
// default script renames only the first; the other edition's script renames both.
TEST_F(Reports, CopiesAreRefreshedOnceByDefaultAndAtEveryStartForMorlanet) {
  for (const char* vendor : {"default", "morlanet"}) {
    SCOPED_TRACE(vendor);
    SetUp();
    ASSERT_FALSE(repo->Migrate(vendor));
    Who w = Customer(7, true);
    // One copy made by a plain statement (no updated_at), one made through the store.
    Exec(
        core::Sprintf("INSERT INTO reports (id, name, content, template, team_id, preset_id) VALUES "
                      "('11111111-1111-1111-1111-111111111111', 'old', '{}', '', '%s', '%s')",
                      w.team, kQueue));
    Report copy = Own(w, "mine");
    copy.PresetID = kDemography;
    // The flags are read, update and delete, in that order. The copy is bound to the customer's
    // role, which the listing further down depends on.
    ASSERT_FALSE(repo->CreateReport(c, w.role, copy, {true, true, true}));
    ASSERT_FALSE(repo->MigrateByVendor(vendor));
    // The old copy takes its preset's name under both editions.
    EXPECT_EQ(Text("SELECT name FROM reports WHERE id = '11111111-1111-1111-1111-111111111111'"), "Queue length");
    bool morlanet = std::string_view(vendor) == "morlanet";
    // The store's copy keeps the team's own name under the default edition, so a start does not
    // overwrite it there.
    EXPECT_EQ(Text(core::Sprintf("SELECT name FROM reports WHERE id = '%s'", copy.ID)),
              morlanet ? "Demography" : "mine");
    auto listed = svc->GetUserReports(c, w.user, w.team, "en");
    ASSERT_TRUE(listed.ok());
    // The team has two copies, but the one inserted by hand has no role binding and therefore is
    // not listed.
    ASSERT_EQ(listed->size(), 1u);
    // Behind its preset until an admin of the team brings it up.
    EXPECT_EQ((*listed)[0].NeedUpdate, !morlanet);
    // Allowed because this customer was made with both rights. Afterwards the flag is off under
    // either edition, so calling it when the copies are already current is harmless.
    ASSERT_FALSE(svc->UpdateReportsFromPresets(c, w.user, w.team));
    EXPECT_FALSE(svc->GetUserReports(c, w.user, w.team, "en")->at(0).NeedUpdate);
  }
}

// Runs one seed step by itself on prepared data: a team with a copy of the visitors preset should
// get copies of the three new presets, and a team that only has the old report should lose it.
TEST_F(Reports, MorlanetVisitorsStepCopiesForTeamsThatReadVisitors) {
  ASSERT_FALSE(repo->Migrate("morlanet"));
  Who reader = Customer(1, false), other = Customer(2, false);
  std::string second = ExtraRole(reader, "second");
  Report copy = Own(reader, "visitors");
  copy.PresetID = kVisitors;
  // This copy with its read binding is what qualifies the team. The second role has no binding to
  // it, yet is expected to get the new copies too.
  ASSERT_FALSE(repo->CreateReport(c, reader.role, copy, {true, false, false}));
  // The old visitors report with a copy, a binding and a filter, and the step made undone.
  Exec(core::Sprintf(
      "INSERT INTO reports (id, name, content) VALUES ('%s', 'Old visitors', '{}');"
      "INSERT INTO reports (id, name, content, team_id, preset_id) VALUES ('22222222-2222-2222-2222-222222222222', "
      "'old copy', '{}', '%s', '%s');"
      "INSERT INTO reports_roles (role_id, report_id, read) VALUES ('%s', '22222222-2222-2222-2222-222222222222', "
      "true);"
      "INSERT INTO reports_filters (filter, preset_id) VALUES ('{}', '%s');"
      "DELETE FROM reports_filters WHERE preset_id IN (SELECT id FROM reports WHERE name LIKE 'Visitors by %%');"
      "DELETE FROM reports WHERE name LIKE 'Visitors by %%';"
      "DELETE FROM report_migrations WHERE id = 'new visitors reports for morlanet'",
      kOldVisitors, other.team, kOldVisitors, other.role, kOldVisitors));
  // Only the step whose record was deleted runs again, since the others are still recorded. The
  // presets it makes were removed together with their filters, so it starts as on an older
  // database.
  ASSERT_FALSE(repo->Migrate("morlanet"));
  // Written with a single percent sign because this text does not pass through Sprintf; in the
  // formatted queries the sign has to be doubled.
  EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE team_id IS NULL AND name LIKE 'Visitors by %'"), 3);
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports WHERE team_id = '%s' AND name LIKE 'Visitors by %%'",
                                reader.team)),
            3);
  // The old copy was this team's only report, and no new one takes its place.
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports WHERE team_id = '%s'", other.team)), 0);
  // Both roles of the team read each copy, and nothing more.
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports_roles rr JOIN reports r ON r.id = rr.report_id WHERE "
                                "r.name LIKE 'Visitors by %%' AND rr.read AND NOT rr.update AND NOT rr.delete AND "
                                "rr.role_id IN ('%s', '%s')",
                                reader.role, second)),
            6);
  // Looks for the old preset by its id and for its copies by preset_id, so neither may be left.
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports WHERE id = '%s' OR preset_id = '%s'", kOldVisitors,
                                kOldVisitors)),
            0);
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports_filters WHERE preset_id = '%s'", kOldVisitors)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM reports_roles WHERE report_id = '22222222-2222-2222-2222-222222222222'"), 0);
  // The filters were deleted during the setup, so three here means that the step makes a
  // predefined filter with each new preset.
  EXPECT_EQ(Count("SELECT count(*) FROM reports_filters f JOIN reports r ON r.id = f.preset_id WHERE r.name LIKE "
                  "'Visitors by %'"),
            3);
}

// The translations table is made beforehand with a constraint that refuses one of the texts. The
// migration keeps a table that is already there, so the step meets the constraint and fails
// halfway.
TEST_F(Reports, ASeedStepThatFailsIsNotRecordedAndRunsAgain) {
  // Groups whose translations cannot be stored: the step fails and the start stops.
  Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
  Exec(
      "CREATE TABLE reports_groups_translations (created_at timestamptz, updated_at timestamptz, deleted_at "
      "timestamptz, group_id uuid, lang varchar(2), translation text NOT NULL CHECK (translation <> 'Прочее'), "
      "PRIMARY KEY (group_id, lang))");
  auto err = repo->Migrate("default");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("check constraint"), std::string::npos) << err.Message();
  // Just the step before the failing one is recorded, and none after it: the start stops at the
  // first failure.
  EXPECT_EQ(Count("SELECT count(*) FROM report_migrations"), 1);
  // The constraint was declared without a name, so this is the one Postgres forms from the table,
  // the column and "check".
  Exec("ALTER TABLE reports_groups_translations DROP CONSTRAINT reports_groups_translations_translation_check");
  ASSERT_FALSE(repo->Migrate("default"));
  EXPECT_EQ(Count("SELECT count(*) FROM reports_groups_translations"), 12);
  // Six groups and twelve translations are the numbers of an undisturbed start, so the failed
  // attempt left no groups behind to be doubled.
  EXPECT_EQ(Count("SELECT count(*) FROM reports_groups"), 6);
}

// Two recorded steps are made to run again over changed rows. They treat them differently:
// existing presets are left as they are, while the filter step replaces a user's saved filter.
TEST_F(Reports, SeedStepsRunAgainKeepWhatIsThereAndRewriteUsersFilters) {
  ASSERT_FALSE(repo->Migrate("default"));
  Who w = Customer(12, false);
  // A preset row that was there before the seed, and a user's own filter of "Alarms report".
  Exec(
      core::Sprintf("UPDATE reports SET name = 'kept' WHERE id = '%s';"
                    "INSERT INTO reports_filters (filter, user_id, preset_id) VALUES ('{\"mine\":true}', '%s', '%s');"
                    "DELETE FROM report_migrations WHERE id IN ('predefined reports', "
                    "'add detector_type to reports filters')",
                    kAlarms, w.user, kAlarms));
  ASSERT_FALSE(repo->Migrate("default"));
  // The changed name survives, so the seed inserts missing presets without overwriting those with
  // the same id.
  EXPECT_EQ(Text(core::Sprintf("SELECT name FROM reports WHERE id = '%s'", kAlarms)), "kept");
  EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE team_id IS NULL"), 19);
  auto own = repo->GetReportFilter(c, kAlarms, w.user);
  ASSERT_TRUE(own.ok() && *own);
  std::string text = json::Marshal(*(*own)->Filter);
  EXPECT_EQ(text.find("mine"), std::string::npos);
  EXPECT_NE(text.find("alertReviewer"), std::string::npos);
  // Both filters are read from the store, so the texts can be compared directly; the user's filter
  // is now the same document as the predefined one.
  EXPECT_EQ(text, json::Marshal(*(*repo->GetPredefinedReportFilter(c, kAlarms))->Filter));
}

// Twelve translations for six groups make two languages, English and Russian. German has none and
// so shows the fallback to the default language.
TEST_F(Reports, PresetListsByLanguageGroupedFirst) {
  Start("default");
  auto en = repo->GetPredefinedReports(c, "en", "en");
  auto ru = repo->GetPredefinedReports(c, "ru", "en");
  auto de = repo->GetPredefinedReports(c, "de", "en");
  ASSERT_TRUE(en.ok() && ru.ok() && de.ok());
  ASSERT_EQ(en->size(), 19u);
  EXPECT_EQ(en->front().GroupName, "COVID-19");
  EXPECT_EQ((*en)[1].GroupName, "COVID-19");
  EXPECT_EQ(en->front().Name, "Elevated temperature");
  EXPECT_EQ(en->back().GroupName, "Retail");
  EXPECT_EQ(en->back().Name, "Visitors table");
  // Listings leave the content out; a caller that needs the queries has to fetch the report
  // itself.
  EXPECT_TRUE(en->front().Content == std::nullopt);
  for (size_t i = 0; i < en->size(); i++) {
    // Compared by position, so the fallback must give the same order as well as the same names.
    EXPECT_EQ((*de)[i].GroupName, (*en)[i].GroupName);
    EXPECT_FALSE((*en)[i].GroupName.empty()) << (*en)[i].Name;
  }
  // One Russian group name anywhere in the list is enough, as its place depends on how the
  // translated names sort.
  bool russian = false;
  for (const auto& r : *ru) russian = russian || r.GroupName == "Распознавание номеров";
  EXPECT_TRUE(russian);
}

// Follows one copy of a preset through its life: created for one role, bound to a second, unbound
// and bound again, edited, and deleted.
TEST_F(Reports, BindingsOfCopiesRolesAndPermissions) {
  Start("default");
  Who w = Customer(3, true);
  std::string second = ExtraRole(w, "second");
  Report first = Own(w, "copy");
  first.PresetID = kAlarms;
  ASSERT_FALSE(repo->CreateReport(c, w.role, first, {true, true, false}));
  // The team has its copy: another creation binds the other role to it and writes no row.
  Report again = Own(w, "ignored");
  again.PresetID = kAlarms;
  ASSERT_FALSE(repo->CreateReport(c, second, again, {true, false, true}));
  // The caller gets the id of the existing copy; the name "ignored" is stored nowhere.
  EXPECT_EQ(again.ID, first.ID);
  // A third creation for a role that is already bound succeeds without adding a binding: there are
  // still two, one per role. Its flags, all false, are not taken over either, as the check after
  // rebinding shows.
  ASSERT_FALSE(repo->CreateReport(c, second, again, {false, false, false}));
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports WHERE team_id = '%s'", w.team)), 1);
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports_roles WHERE report_id = '%s'", first.ID)), 2);
  // Listed once per binding that reads it.
  auto listed = repo->GetReportsForUser(c, w.team, "en", "en", {w.role, second});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
  // An empty list of roles means no reports, not all of them.
  EXPECT_EQ(repo->GetReportsForUser(c, w.team, "en", "en", {})->size(), 0u);
  // Unbound and bound again: the old flags come back, not the given ones.
  ASSERT_FALSE(repo->UnbindRoleFromReport(c, second, first.ID));
  // Without an active binding the answer is a success with all three flags false, so callers must
  // look at the flags and not only at the error.
  auto gone = repo->GetUserReportPermissions(c, first.ID, {second});
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->Read || gone->Update || gone->Delete);
  ASSERT_FALSE(repo->CreateReport(c, second, again, {false, true, false}));
  auto back = repo->GetUserReportPermissions(c, first.ID, {second});
  // These are the flags of the binding's first creation, read and delete without update. Neither
  // the all-false call nor the latest one with update alone has replaced them.
  EXPECT_TRUE(back->Read);
  EXPECT_FALSE(back->Update);
  EXPECT_TRUE(back->Delete);
  // An empty template keeps the stored one; the preset's layout is no team report's.
  Report edit;
  edit.ID = first.ID;
  edit.Name = "renamed";
  // The template is empty in this edit, which the store takes as "leave it alone", so a template
  // cannot be cleared this way.
  ASSERT_FALSE(repo->UpdateReport(c, edit));
  auto stored = repo->GetReportByID(c, first.ID);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->Name, "renamed");
  EXPECT_EQ((*stored)->Template, "{\"ReportName\":\"own\"}");
  EXPECT_EQ(*repo->GetReportTemplate(c, first.ID), "");
  // An id that no row has gives the same empty text as a team's report, and no error.
  EXPECT_EQ(*repo->GetReportTemplate(c, "33333333-3333-3333-3333-333333333333"), "");
  EXPECT_NE(*repo->GetReportTemplate(c, kAlarms), "");
  // An id that is not a UUID is the database's refusal, not "none".
  EXPECT_FALSE(repo->GetReportByID(c, "abc").ok());
  // Deleting unbinds every role and the report, softly.
  ASSERT_FALSE(repo->DeleteReport(c, first.ID));
  auto deleted = repo->GetReportByID(c, first.ID);
  // Deleted reads as not found: the lookup succeeds and holds nothing.
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(deleted->has_value());
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports_roles WHERE report_id = '%s' AND deleted_at IS NULL",
                                first.ID)),
            0);
}

TEST_F(Reports, ServiceRefusalsAndTheirTexts) {
  Start("default");
  // Three customers, each in a team of their own. The stranger has the same rights as the admin,
  // so refusals to him come from the team and not from missing rights.
  Who admin = Customer(4, true), plain = Customer(5, false), stranger = Customer(6, true);
  auto made = svc->CreateReport(c, Own(admin, "own"), admin.user, {true, true, true});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::string id = made->ID;
  // Carries the id of the admin's report but the stranger's team. The service must go by the
  // stored team and not trust the one in the argument.
  Report foreign = Own(stranger, "x");
  foreign.ID = id;
  Report preset = Own(admin, "x");
  preset.ID = kAlarms;
  // A well-formed UUID that no row has; a malformed one would be a database error and not "report
  // not found".
  Report missing = Own(admin, "x");
  missing.ID = "44444444-4444-4444-4444-444444444444";
  // The service calls run while this table is being filled, in the order written, and the loop
  // below only examines their errors. Every call is meant to be refused, so none of them disturbs
  // the next.
  struct Case {
    const char* what;
    core::Error err;
    core::Error is;
    const char* text;
  } cases[] = {
      {"create without the right", svc->CreateReport(c, Own(plain, "p"), plain.user, {true, true, true}).error(),
       ErrOperationNotAllowed,
       "user has no reports creation permission, report creation failed :report operation not allowed"},
      {"update a preset", svc->UpdateReport(c, preset, admin.user), ErrOperationNotAllowed,
       "update failed: report operation not allowed"},
      {"update another team's", svc->UpdateReport(c, foreign, stranger.user), ErrOperationNotAllowed,
       "update failed: report operation not allowed"},
      {"update a missing one", svc->UpdateReport(c, missing, admin.user), ErrReportNotFound, "report not found"},
      {"delete another team's", svc->DeleteReport(c, id, stranger.user, stranger.team), ErrOperationNotAllowed,
       "delete failed: report operation not allowed"},
      {"delete a preset", svc->DeleteReport(c, kAlarms, admin.user, admin.team), ErrOperationNotAllowed,
       "delete failed: report operation not allowed"},
      {"read without a binding", svc->GetReportContent(c, id, plain.user, admin.team).error(), ErrOperationNotAllowed,
       "user has no reports read permission, report read failed :report operation not allowed"},
      {"presets from a non-admin", svc->UpdateReportsFromPresets(c, plain.user, plain.team), ErrUserNotAdmin,
       "report user not admin in team "},
      {"filters of a team report", svc->EditReportFilters(c, id, admin.user, json::Value("x")), ErrPresetNotFound,
       "preset not found"},
      {"filters without any", svc->GetUserReportFilters(c, id, admin.user).error(), ErrFilterNotFound,
       "report filter not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(k.err);
    // The kind is checked through any wrapping and the text exactly, because both are relied on:
    // changing a prefix or even a blank in a message breaks the case.
    EXPECT_TRUE(core::errors::Is(k.err, k.is));
    EXPECT_EQ(k.err.Message(), k.text);
  }
  // Equal to the constant itself, so this error comes back without a prefix, unlike the "not
  // allowed" ones.
  EXPECT_EQ(svc->UpdateReportsFromPresets(c, plain.user, plain.team), ErrUserNotAdmin);
  // A preset's content and layout are anyone's.
  EXPECT_TRUE(svc->GetReportContent(c, kAlarms, plain.user, "55555555-5555-5555-5555-555555555555").ok());
  // An unknown preset gives an empty layout here too, as in the store.
  EXPECT_EQ(*svc->GetUserReportTemplate(c, "66666666-6666-6666-6666-666666666666", plain.user), "");
  // The admin's team has no copy of this preset. Having nothing to delete counts as success, so
  // the call can be repeated.
  EXPECT_FALSE(svc->DeleteTeamReportByPresetID(c, kAlarms, admin.role, admin.team));
}

// A user without a filter of their own sees the predefined one; saving makes a private one and
// leaves the predefined one alone.
TEST_F(Reports, FiltersPerUserWithThePredefinedOneAsFallback) {
  Start("default");
  Who one = Customer(8, false), two = Customer(9, false);
  auto predefined = svc->GetUserReportFilters(c, kAlarms, one.user);
  ASSERT_TRUE(predefined.ok());
  std::string seed = json::Marshal(**predefined);
  EXPECT_NE(seed.find("alertSeverity"), std::string::npos);
  json::Value mine;
  ASSERT_FALSE(json::Unmarshal(R"({"clauses":{},"period":{"type":"this_week"}})", mine));
  ASSERT_FALSE(svc->EditReportFilters(c, kAlarms, one.user, mine));
  // Saved twice on purpose: the second call must replace the user's row, and the count at the end
  // expects one.
  ASSERT_FALSE(svc->EditReportFilters(c, kAlarms, one.user, mine));
  // Stored as jsonb: the same document, its keys in the store's order.
  json::Value back;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(**svc->GetUserReportFilters(c, kAlarms, one.user)), back));
  EXPECT_EQ(back, mine);
  // The second user still gets the predefined filter unchanged, so the first user's edit was not
  // written over it.
  EXPECT_EQ(json::Marshal(**svc->GetUserReportFilters(c, kAlarms, two.user)), seed);
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM reports_filters WHERE user_id = '%s'", one.user)), 1);
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::report
