// Dashboards on a database of their own: the catalogue with paging, downloads and search, who
// may read, change, copy and link what, and the user's list.
#include "tarvodata/internal/app/backend/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/db/db.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::backend::dashboard {
namespace {

const std::string kAlice = "11111111-1111-1111-1111-111111111111";
const std::string kBob = "22222222-2222-2222-2222-222222222222";
const std::string kCarol = "33333333-3333-3333-3333-333333333333";

// Accounts that know only alice. Other ids are left out of the map, as the interface says of ids
// without a live user, so bob and carol stand for owners without a name.
class Names final : public AccountClient {
 public:
  core::Result<std::map<std::string, std::string>> GetUsersNames(const ctx::Context&,
                                                                 const std::vector<std::string>& ids) override {
    // Recorded before the failure check, so a call that is made to fail shows up in asked too.
    asked.push_back(ids);
    if (fail) return fail;
    std::map<std::string, std::string> m;
    for (const auto& id : ids)
      if (id == kAlice) m[id] = "alice";
    return m;
  }
  std::vector<std::vector<std::string>> asked;
  // Empty means success. A test sets it to make every later lookup fail and assigns nullptr to end
  // that.
  core::Error fail;
};

class Dashboards : public ::testing::Test {
 protected:
  // The fatal assertions matter here: when one fails, gtest skips the test body, so no test runs
  // with a null db, repo or svc.
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    // The repository shares the pool with Text and Exec, so their raw SQL sees the rows that the
    // service writes.
    repo = std::make_shared<PostgresRepository>(db);
    auto err = repo->Migrate();
    ASSERT_FALSE(err) << err.Message();
    names = std::make_shared<Names>();
    svc = std::make_unique<Service>(repo, names);
  }
  // Gives the first column of the first row and an empty string when there is no row. A failed
  // query comes back as text beginning with "error: ", so the caller's comparison fails and shows
  // the cause. The column is scanned into a string, which is why the queries cast counts with
  // ::text.
  std::string Text(std::string_view sql) {
    auto rows = db->GetConnection().Query(sql);
    std::string s;
    if (!rows.ok()) return "error: " + rows.error().Message();
    if (rows->Next()) {
      EXPECT_FALSE(rows->Scan(s));
    }
    return s;
  }
  // ASSERT_TRUE returns from this function only. After a failed statement the test is marked as
  // failed but goes on with its next line.
  void Exec(const std::string& sql) {
    auto r = db->GetConnection().Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // An owned dashboard through the service, or a predefined one straight into the store.
  Dashboard Make(std::optional<std::string> owner, std::string title, bool pub = false, std::string lang = "en",
                 std::string description = "about") {
    // The revision is fixed at r1, which the fork test expects to find as the fork's ForkRevision.
    Dashboard d{.Title = std::move(title),
                .Description = std::move(description),
                .Tags = "t",
                .Lang = std::move(lang),
                .Revision = "r1",
                .UserID = std::move(owner),
                .Public = pub};
    // A record without owner bypasses the service. The repository sets the ID in d itself, so d
    // can be returned as it is.
    if (!d.UserID) {
      auto e = repo->CreateDashboard(c, d);
      EXPECT_FALSE(e) << e.Message();
      return d;
    }
    // The service takes its own copy of d, so the new ID is only in the result. On failure the
    // caller gets d with an empty ID and the test is already marked as failed.
    auto made = svc->CreateDashboard(c, d);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : d;
  }
  std::vector<std::string> Titles(const std::vector<Dashboard>& l) {
    std::vector<std::string> t;
    for (const auto& d : l) t.push_back(d.Title);
    return t;
  }
  // Titles of the first ten hits, in rank order. A failed search also gives an empty list, but the
  // EXPECT above the return marks it, so a test that expects no hits cannot pass by error.
  std::vector<std::string> Search(const std::string& q, const std::string& lang) {
    auto l = svc->GetPredefinedDashboards(c, q, lang, 1, 10);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? Titles(*l) : std::vector<std::string>{};
  }
  // The JSON text exactly as the store returned it. A value that holds no raw text gives "not
  // raw", which matches none of the expected texts.
  static std::string Raw(const json::Value& v) { return v.AsRaw() ? v.AsRaw()->bytes() : "not raw"; }

  ctx::Context c;
  // Members are destroyed in reverse order, so svc, repo and db give up the pool before this
  // database object goes.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<PostgresRepository> repo;
  std::shared_ptr<Names> names;
  std::unique_ptr<Service> svc;
};

TEST_F(Dashboards, MigrationsAreTrackedOnceWithTheirIndexes) {
  // SetUp has migrated once already, so this is the second run on the same database and must
  // change nothing.
  ASSERT_FALSE(repo->Migrate());
  // An id recorded twice would appear twice in the joined text. The ids are sorted by name here,
  // which is not the order in which the migrations run.
  EXPECT_EQ(Text("SELECT string_agg(id, ',' ORDER BY id) FROM dashboard_migrations WHERE id <> 'SCHEMA_INIT'"),
            "dashboards fts,dashboards style,initial");
  EXPECT_EQ(Text("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename IN "
                 "('dashboards', 'dashboards_downloads', 'users_dashboards') AND indexname NOT LIKE '%pkey'"),
            "fts_dashboards_idx,idx_dashboards_downloads_dashboard_id,idx_dashboards_downloads_user_id,"
            "idx_dashboards_fork_id,idx_dashboards_user_id");
}

// Dropping dashboard_migrations as well makes all migrations count as not yet run, so Migrate goes
// through them again, this time over an existing dashboards table. The downloads and links tables
// from SetUp stay in place.
TEST_F(Dashboards, AnOlderTableIsBroughtUpToDateAndItsRowsAreNotSearched) {
  // A table of the first release: no search vector, no style, its owner tied to users.
  Exec("DROP TABLE dashboards, dashboard_migrations");
  Exec("CREATE TABLE users (id uuid PRIMARY KEY)");
  Exec("INSERT INTO users VALUES ('" + kAlice + "')");
  // The default uuid_generate_v4() works because the extension made by SetUp's migration outlives
  // the dropped tables.
  Exec(
      "CREATE TABLE dashboards (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
      "id uuid DEFAULT uuid_generate_v4() PRIMARY KEY, title varchar(1024) NOT NULL, "
      "description varchar(4096) NOT NULL, tags text, lang varchar(16) NOT NULL, fork_id uuid, "
      "version bigint DEFAULT 0, revision text NOT NULL, user_id uuid REFERENCES users (id), "
      "public boolean DEFAULT false, widgets jsonb, layout jsonb, common_filter boolean)");
  Exec(
      "INSERT INTO dashboards (created_at, title, description, lang, revision, user_id, public) "
      "VALUES (now(), 'visitors of old', 'kept', 'en', 'r0', '" +
      kAlice + "', true)");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Text("SELECT string_agg(column_name, ',' ORDER BY column_name) FROM information_schema.columns "
                 "WHERE table_name = 'dashboards' AND column_name IN ('fts_vector', 'style')"),
            "fts_vector,style");
  // PostgreSQL names the inline reference dashboards_user_id_fkey by itself, and that is the name
  // the first migration drops.
  EXPECT_EQ(Text("SELECT count(*)::text FROM information_schema.table_constraints WHERE table_name = 'dashboards' "
                 "AND constraint_type = 'FOREIGN KEY'"),
            "0");
  // The added fts_vector is null for a row that was there before, and null matches no query. The
  // title contains the word, yet only the listing with an empty q finds the row.
  EXPECT_EQ(Search("visitors", "en"), std::vector<std::string>{});
  auto all = svc->GetPredefinedDashboards(c, "", "", 1, 10);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(Titles(*all), std::vector<std::string>{"visitors of old"});
  EXPECT_EQ(all->front().Owner, "alice");
}

TEST_F(Dashboards, CataloguePagesNewestFirstWithTotalsAndOwnerNames) {
  // Rows are made oldest first. With alice's and bob's public ones the catalogue has 12 + 2 = 14
  // rows; alice's private one must not count.
  for (int i = 1; i <= 12; i++) Make(std::nullopt, "p" + std::to_string(i));
  Make(kAlice, "alice public", true);
  Make(kBob, "bob public", true);
  Make(kAlice, "alice private");
  struct Case {
    int64_t page, rows;
    std::vector<std::string> titles;
    int64_t total;
  } cases[] = {
      {1, 3, {"bob public", "alice public", "p12"}, 14},
      {2, 10, {"p4", "p3", "p2", "p1"}, 14},
      {3, 10, {}, 0},
  };
  // Page 2 of 10 skips bob public, alice public and p12 down to p5, which leaves p4 to p1. The
  // language has no effect while q is empty.
  for (const auto& k : cases) {
    auto l = svc->GetPredefinedDashboards(c, "", "ignored", k.page, k.rows);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_EQ(Titles(*l), k.titles) << k.page;
    // The total travels on the rows themselves, so a page past the end has nothing to carry it and
    // 0 is expected there.
    EXPECT_EQ(l->empty() ? 0 : l->front().RowsCount, k.total) << k.page;
  }
  auto first = svc->GetPredefinedDashboards(c, "", "", 1, 3);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[0].Owner, "");  // bob has no name the accounts know
  EXPECT_EQ((*first)[1].Owner, "alice");
  EXPECT_EQ((*first)[2].Owner, "");
  // Owner ids of the owned rows only, in row order.
  EXPECT_EQ(names->asked.back(), (std::vector<std::string>{kBob, kAlice}));
  // A failure of the accounts comes back as it is.
  names->fail = core::errors::New("accounts down");
  auto failed = svc->GetPredefinedDashboards(c, "", "", 1, 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error() == names->fail);
  // Paging far past the end neither overflows nor fails.
  names->fail = nullptr;
  // The row offset for this page would be about 9.2e18 times 10, far more than an int64_t holds.
  auto far = svc->GetPredefinedDashboards(c, "", "", std::numeric_limits<int64_t>::max(), 10);
  ASSERT_TRUE(far.ok()) << far.error().Message();
  EXPECT_TRUE(far->empty());
}

TEST_F(Dashboards, DownloadsCountAllAndTrendTheLastThirtyDays) {
  Dashboard p = Make(std::nullopt, "p");
  Dashboard q = Make(std::nullopt, "q");
  ASSERT_TRUE(svc->ForkDashboard(c, p.ID, kAlice).ok());
  ASSERT_TRUE(svc->InstallDashboard(c, p.ID, kBob).ok());
  // Written straight into the table because the date must lie outside the 30 day window. It makes
  // the third download of p but leaves its trend at 2, from the fork and the install.
  Exec("INSERT INTO dashboards_downloads (dashboard_id, user_id, date) VALUES ('" + p.ID + "', '" + kCarol +
       "', now() - interval '31 days')");
  auto l = svc->GetPredefinedDashboards(c, "", "", 1, 10);
  ASSERT_TRUE(l.ok());
  std::map<std::string, std::pair<int64_t, int64_t>> got;
  for (const auto& d : *l) got[d.Title] = {d.Downloads, d.Trend};
  // q has no download rows at all and must still be listed, with zeros.
  EXPECT_EQ(got, (std::map<std::string, std::pair<int64_t, int64_t>>{{"p", {3, 2}}, {"q", {0, 0}}}));
}

TEST_F(Dashboards, SearchByLanguageWithRankOrder) {
  Make(std::nullopt, "Посетители магазина", false, "ru", "отчёт");
  Make(std::nullopt, "Daily summary", false, "en", "visitors counted per hour");
  Make(std::nullopt, "Visitors by zone", false, "en", "zones");
  Make(kAlice, "Visitors of alice", false, "en", "private");  // not in the catalogue
  // Without a language the row is not searchable: its title has the word visitors, yet no case
  // below lists it.
  Make(std::nullopt, "Visitors untagged", false, "", "no language");
  // Only exactly "ru" selects the Russian configuration. With "RU" or "ru-RU" the query word goes
  // through the English one, does not reduce to the stem stored for the Russian title and finds
  // nothing. All words of a query must match: "visitors zone" leaves out Daily summary, which has
  // no zone.
  struct Case {
    const char* q;
    const char* lang;
    std::vector<std::string> titles;
  } cases[] = {
      // The title weighs more than the description; the newer row is not first.
      {"visitor", "en", {"Visitors by zone", "Daily summary"}},
      {"visitor", "", {"Visitors by zone", "Daily summary"}},
      {"посетитель", "ru", {"Посетители магазина"}},
      {"посетитель", "RU", {}},
      {"посетитель", "ru-RU", {}},
      {"visitors zone", "en", {"Visitors by zone"}},
      {"nothing", "en", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(Search(k.q, k.lang), k.titles) << k.q << " " << k.lang;
  // No match is a successful result with an empty list, not an error.
  auto none = svc->GetPredefinedDashboards(c, "nothing", "en", 1, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(Dashboards, AccessRules) {
  Dashboard predefined = Make(std::nullopt, "pre");
  Dashboard own = Make(kAlice, "own");
  Dashboard hidden = Make(kBob, "hidden");
  Dashboard shared = Make(kBob, "shared", true);
  const std::string ok = "";
  const std::string denied = "dashboard access denied";
  // The expected message of each call when alice makes it; an empty string means success.
  struct Case {
    const char* name;
    std::string id;
    std::string get, fork, clone, install, update;
  } cases[] = {
      {"predefined", predefined.ID, ok, ok, ok, ok, "dashboard update not allowed"},
      {"own", own.ID, ok, ok, ok, "failed to install own dashboard", ok},
      {"another's private", hidden.ID, denied, denied, denied, denied, "dashboard update not allowed"},
      {"another's public", shared.ID, ok, ok, ok, ok, "dashboard update not allowed"},
      {"missing", "44444444-4444-4444-4444-444444444444", "dashboard not found", "dashboard not found",
       "dashboard not found", "dashboard not found", "dashboard not found"},
  };
  // error() of a successful result tests as false, so success turns into the empty string of the
  // table.
  auto text = [](const core::Error& e) { return e ? e.Message() : ""; };
  for (const auto& k : cases) {
    EXPECT_EQ(text(svc->GetDashboard(c, k.id, kAlice).error()), k.get) << k.name;
    EXPECT_EQ(text(svc->ForkDashboard(c, k.id, kAlice).error()), k.fork) << k.name;
    EXPECT_EQ(text(svc->CloneDashboard(c, k.id, kAlice).error()), k.clone) << k.name;
    // For the public dashboard of bob this also leaves the link on which the second install
    // further down fails.
    EXPECT_EQ(text(svc->InstallDashboard(c, k.id, kAlice).error()), k.install) << k.name;
    // The record names alice as owner in every case. That must not help her with rows that are not
    // hers: the stored owner decides.
    Dashboard change{.ID = k.id, .Title = "changed", .Lang = "en", .Revision = "r2", .UserID = kAlice};
    EXPECT_EQ(text(svc->UpdateDashboard(c, change)), k.update) << k.name;
  }
  // The fixed errors are the values themselves.
  EXPECT_TRUE(svc->GetDashboard(c, hidden.ID, kAlice).error() == ErrDashboardAccessDenied);
  // Delete only removes the caller's link: another's dashboard is left as it was.
  ASSERT_FALSE(svc->DeleteDashboard(c, hidden.ID, kAlice));
  EXPECT_TRUE(svc->GetDashboard(c, hidden.ID, kBob).ok());
  // The loop has installed this one for alice, so here a real link is removed. The dashboard has
  // no owner and stays in the catalogue.
  ASSERT_FALSE(svc->DeleteDashboard(c, predefined.ID, kAlice));
  EXPECT_TRUE(svc->GetDashboard(c, predefined.ID, kBob).ok());
  // A second install of the same dashboard fails on the existing link.
  auto again = svc->InstallDashboard(c, shared.ID, kAlice);
  ASSERT_FALSE(again.ok());
  // rfind with position 0 yields 0 only when the text starts with the prefix. What follows it is
  // the store's own message and is not compared.
  EXPECT_EQ(again.error().Message().rfind("failed to install dashboard: ", 0), 0u) << again.error().Message();
  // An id that is no UUID fails in the store.
  auto bad = svc->GetDashboard(c, "not-a-uuid", kAlice);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed to fetch dashboard: ", 0), 0u) << bad.error().Message();
}

TEST_F(Dashboards, ForksClonesAndTheUsersList) {
  Dashboard src = Make(kBob, "src", true);
  // jsonb keeps neither the spacing nor the key order of its input, so the text read back further
  // down differs from the one written here.
  Exec("UPDATE dashboards SET widgets = '{\"b\": 1,   \"a\": [1,2]}' WHERE id = '" + src.ID + "'");
  auto fork = svc->ForkDashboard(c, src.ID, kAlice);
  ASSERT_TRUE(fork.ok()) << fork.error().Message();
  EXPECT_EQ(fork->ForkID.value_or(""), src.ID);
  EXPECT_EQ(fork->ForkRevision.value_or(""), "r1");
  EXPECT_EQ(fork->UserID.value_or(""), kAlice);
  EXPECT_FALSE(fork->Public);
  // Forking the same source again is allowed: it makes another copy with its own ID and counts as
  // another download.
  auto second = svc->ForkDashboard(c, src.ID, kAlice);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->ID, fork->ID);
  EXPECT_EQ(Text("SELECT count(*)::text FROM dashboards_downloads WHERE dashboard_id = '" + src.ID + "'"), "2");
  // A clone of a fork points at the fork's source and carries no fork revision.
  auto clone = svc->CloneDashboard(c, fork->ID, kAlice);
  ASSERT_TRUE(clone.ok());
  EXPECT_EQ(clone->ForkID.value_or(""), src.ID);
  EXPECT_FALSE(clone->ForkRevision);
  // Installed dashboards are in the list too.
  Dashboard pre = Make(std::nullopt, "pre");
  ASSERT_TRUE(svc->InstallDashboard(c, pre.ID, kAlice).ok());

  // The source moves on and is then removed by its owner: forks still show its revision.
  Exec("UPDATE dashboards SET revision = 'r9' WHERE id = '" + src.ID + "'");
  // Bob holds the only link to the source, so his delete marks it as deleted. Forks are rows of
  // their own and do not keep it alive.
  ASSERT_FALSE(svc->DeleteDashboard(c, src.ID, kBob));
  EXPECT_TRUE(svc->GetDashboard(c, src.ID, kBob).error() == ErrDashboardNotFound);

  auto mine = svc->GetUserDashboards(c, kAlice);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  std::map<std::string, std::string> revs;
  for (const auto& d : *mine) revs[d.ID] = d.ForkRevision.value_or("-");
  // The list takes the revision from the source row at the time of reading, so r1 has become r9,
  // and the clone, whose own answer had none, shows it as well. The installed dashboard has no
  // source.
  EXPECT_EQ(revs, (std::map<std::string, std::string>{
                      {fork->ID, "r9"}, {second->ID, "r9"}, {clone->ID, "r9"}, {pre.ID, "-"}}));
  for (const auto& d : *mine)
    if (d.ID == fork->ID) {
      EXPECT_EQ(Raw(d.Widgets), R"({"a": [1, 2], "b": 1})");  // the store's text, passed through
      EXPECT_EQ(Raw(d.Layout), "null");
    }
  // A NULL column and a JSON null both read as null through the service. Only the database tells
  // them apart: jsonb_typeof gives the text null for a JSON null and no value for NULL.
  auto stored = Text("SELECT jsonb_typeof(layout) FROM dashboards WHERE id = '" + fork->ID + "'");
  EXPECT_EQ(stored, "null");  // the copy holds a JSON null where its source had nothing
}

TEST_F(Dashboards, DeleteMarksAnOwnedDashboardOnlyWhenItsLastLinkGoes) {
  Dashboard d = Make(kAlice, "shared", true);
  ASSERT_TRUE(svc->InstallDashboard(c, d.ID, kBob).ok());
  ASSERT_FALSE(svc->DeleteDashboard(c, d.ID, kAlice));
  // Still public and in bob's list, still alice's.
  auto kept = svc->GetDashboard(c, d.ID, kBob);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->UserID.value_or(""), kAlice);
  auto bobs = svc->GetUserDashboards(c, kBob);
  ASSERT_TRUE(bobs.ok());
  EXPECT_EQ(bobs->size(), 1u);
  // Bob's link is the last one, so his delete marks the dashboard although alice owns it.
  ASSERT_FALSE(svc->DeleteDashboard(c, d.ID, kBob));
  EXPECT_TRUE(svc->GetDashboard(c, d.ID, kBob).error() == ErrDashboardNotFound);
  EXPECT_TRUE(svc->DeleteDashboard(c, d.ID, kBob) == ErrDashboardNotFound);
  EXPECT_EQ(Text("SELECT count(*)::text FROM dashboards WHERE deleted_at IS NOT NULL"), "1");
  // Only bob's install was counted. Creating a dashboard is no download, and deleting leaves the
  // counted row in place.
  EXPECT_EQ(Text("SELECT count(*)::text FROM dashboards_downloads"), "1");
}

TEST_F(Dashboards, UpdateRewritesTheRowKeepsItsAgeAndItsVectorWithoutLanguage) {
  Dashboard base = Make(std::nullopt, "base");
  Dashboard d = Make(kAlice, "gardening tips", true);
  // Set by SQL so that there is a fork id for the update to clear.
  Exec("UPDATE dashboards SET fork_id = '" + base.ID + "' WHERE id = '" + d.ID + "'");
  std::string created = Text("SELECT created_at::text FROM dashboards WHERE id = '" + d.ID + "'");
  Dashboard change{.ID = d.ID,
                   .Title = "cooking",
                   .Description = "recipes",
                   .Tags = "x",
                   .Lang = "",
                   .Revision = "r2",
                   .UserID = kAlice,
                   .Public = true};
  change.Widgets = json::Value::Object{{"w", json::Value(1)}};
  ASSERT_FALSE(svc->UpdateDashboard(c, change));
  EXPECT_EQ(Text("SELECT created_at::text FROM dashboards WHERE id = '" + d.ID + "'"), created);
  auto got = svc->GetDashboard(c, d.ID, kAlice);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Title, "cooking");
  EXPECT_FALSE(got->ForkID);  // no fork id in the update clears it
  EXPECT_EQ(Raw(got->Widgets), R"({"w": 1})");
  // An empty language keeps the old vector: the old title is still found, the new one not.
  EXPECT_EQ(Search("gardening", "en"), (std::vector<std::string>{"cooking"}));
  EXPECT_TRUE(Search("cooking", "en").empty());
  // The catalogue order is by creation, not by change.
  Make(std::nullopt, "newer");
  auto l = svc->GetPredefinedDashboards(c, "", "", 1, 10);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(Titles(*l), (std::vector<std::string>{"newer", "cooking", "base"}));
  change.Lang = "en";
  // With a language given the vector is built anew from the current title and description, so the
  // new title is found now.
  ASSERT_FALSE(svc->UpdateDashboard(c, change));
  EXPECT_EQ(Search("cooking", "en"), (std::vector<std::string>{"cooking"}));
  // A value the store refuses comes back wrapped with the step.
  change.Lang = std::string(17, 'x');
  // The lang column is varchar(16), so PostgreSQL rejects 17 characters.
  auto e = svc->UpdateDashboard(c, change);
  EXPECT_EQ(e.Message().rfind("failed to update dasgboard: ", 0), 0u) << e.Message();
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::dashboard
