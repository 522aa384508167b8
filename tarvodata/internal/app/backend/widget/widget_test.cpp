// Widgets on a database of their own: the migrations, versions against the predefined widget,
// and who may change what.
#include "tarvodata/internal/app/backend/widget/widget.h"

#include <gtest/gtest.h>

#include "platform/db/db.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::backend::widget {
namespace {

// Plain UUIDs are enough here: no user rows have to exist, because widgets has no foreign key to
// users.
const std::string kAlice = "11111111-1111-1111-1111-111111111111";
const std::string kBob = "22222222-2222-2222-2222-222222222222";

// Gives each test a freshly migrated database and a service over the real Postgres repository, so
// the SQL is exercised along with the ownership rules.
class Widgets : public ::testing::Test {
 protected:
  // The order matters: the pool needs the database's URL, and the service needs the tables that
  // Migrate creates. A failed ASSERT leaves SetUp at once, with the later members still null.
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    repo = std::make_shared<PostgresRepository>(db);
    auto err = repo->Migrate();
    ASSERT_FALSE(err) << err.Message();
    svc = std::make_unique<Service>(repo);
  }
  // The first column of the first row, or "" when there is no row. A failing query comes back as
  // "error: ..." so that the comparison in the test prints the reason. The value is read into a
  // string, which is why the queries cast counts to text.
  std::string Text(std::string_view sql) {
    auto rows = db->GetConnection().Query(sql);
    std::string s;
    if (!rows.ok()) return "error: " + rows.error().Message();
    if (rows->Next()) {
      EXPECT_FALSE(rows->Scan(s));
    }
    return s;
  }
  void Exec(std::string_view sql) {
    auto r = db->GetConnection().Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Creates the widget through the service, so the result carries the stored ID that later calls
  // need. Its version stays 0, equal to that of the predefined widget after the migrations.
  Widget Mine(const std::string& user, const std::string& type = "visitors_now") {
    Widget w{.UserID = user, .Name = "mine", .Description = "d", .Type = type};
    w.Properties = json::Value::Object{{"poll", json::Value(5)}};
    auto made = svc->CreateWidget(c, w);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : w;
  }
  // The text as read from the store.
  static std::string Raw(const json::Value& v) { return v.AsRaw() ? v.AsRaw()->bytes() : "not raw"; }

  ctx::Context c;
  // Declared before the pool, the repository and the service, so it is destroyed after them.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<PostgresRepository> repo;
  std::unique_ptr<Service> svc;
};

TEST_F(Widgets, FreshDatabaseHasTwoTrackedStepsAndOnePredefinedWidget) {
  // SetUp has already migrated once; this second run must succeed and add neither a step nor a
  // row.
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Text("SELECT string_agg(id, ',' ORDER BY id) FROM widgets_migrations WHERE id <> 'SCHEMA_INIT'"),
            "initial,predefined widgets");
  auto pre = svc->GetPredefinedWidgets(c);
  ASSERT_TRUE(pre.ok()) << pre.error().Message();
  ASSERT_EQ(pre->size(), 1u);
  const Widget& w = pre->front();
  EXPECT_EQ(w.ID, kVisitorsNowID);
  EXPECT_EQ(w.Type, "visitors_now");
  EXPECT_EQ(w.Name, "visitors_now");
  EXPECT_EQ(w.Description, "");
  EXPECT_EQ(Raw(w.Properties), "{}");
  EXPECT_EQ(w.Version, 0);
  EXPECT_FALSE(w.UserID);
  // No foreign key ties widgets to users.
  EXPECT_EQ(Text("SELECT count(*)::text FROM information_schema.table_constraints WHERE table_name = 'widgets' "
                 "AND constraint_type = 'FOREIGN KEY'"),
            "0");
}

TEST_F(Widgets, DeletedPredefinedWidgetIsNotInsertedAgain) {
  // With no WHERE this reaches the single row that the migrations inserted. It is marked as
  // deleted but stays in the table.
  Exec("UPDATE widgets SET deleted_at = now()");
  // Forgetting the step makes the next Migrate run it again. The count of 1 shows that no second
  // row was added, and the empty list that the old one was not brought back.
  Exec("DELETE FROM widgets_migrations WHERE id = 'predefined widgets'");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Text("SELECT count(*)::text FROM widgets"), "1");
  auto pre = svc->GetPredefinedWidgets(c);
  ASSERT_TRUE(pre.ok());
  EXPECT_TRUE(pre->empty());
}

TEST_F(Widgets, NeedUpdateFollowsThePredefinedVersionUntilUpdatedFromPresets) {
  Widget mine = Mine(kAlice);
  Widget other = Mine(kAlice, "no_such_preset");
  // Keyed by ID, so the order in which the store lists the widgets does not matter.
  auto flags = [&] {
    std::map<std::string, bool> m;
    auto l = svc->GetUserWidgets(c, kAlice);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (!l.ok()) return m;
    for (const auto& w : *l) {
      m[w.ID] = w.NeedUpdate;
      EXPECT_FALSE(w.UserID);  // not selected
      // The query does not select the version, so this stays at the field's default even after the
      // stored version has been raised.
      EXPECT_EQ(w.Version, 0);
    }
    return m;
  };
  EXPECT_EQ(flags(), (std::map<std::string, bool>{{mine.ID, false}, {other.ID, false}}));
  // Raises the predefined widget above the copies: mine has version 0 < 1642436249 and now needs
  // an update. The other widget has no predefined widget of its type to fall behind, so its flag
  // stays false.
  Exec(R"(UPDATE widgets SET version = 1642436249, name = 'visitors_now', properties = '{"poll": 10}' )"
       "WHERE user_id IS NULL");
  EXPECT_EQ(flags(), (std::map<std::string, bool>{{mine.ID, true}, {other.ID, false}}));
  // Other users are untouched by one user's update.
  Widget bobs = Mine(kBob);
  ASSERT_FALSE(svc->UpdateWidgetsFromPresets(c, kAlice));
  EXPECT_EQ(flags(), (std::map<std::string, bool>{{mine.ID, false}, {other.ID, false}}));
  auto l = svc->GetUserWidgets(c, kAlice);
  ASSERT_TRUE(l.ok());
  for (const auto& w : *l)
    if (w.ID == mine.ID) {
      EXPECT_EQ(w.Name, "visitors_now");
      EXPECT_EQ(Raw(w.Properties), R"({"poll": 10})");  // jsonb text as the store gives it
    } else {
      // The update found no predefined widget of this type and left the name alone.
      EXPECT_EQ(w.Name, "mine");
    }
  auto b = svc->GetUserWidgets(c, kBob);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 1u);
  // Bob's copy was created with version 0 after the predefined one had been raised, and the update
  // was for Alice, so it is still behind.
  EXPECT_TRUE(b->front().NeedUpdate);
  // A user without widgets: nothing to do, no failure.
  EXPECT_FALSE(svc->UpdateWidgetsFromPresets(c, "33333333-3333-3333-3333-333333333333"));
}

// Runs the same refusals through update and delete. Both must report the same reason, differing
// just in the word for the action when the widget is predefined.
TEST_F(Widgets, UpdateAndDeleteRefusals) {
  Widget mine = Mine(kAlice);
  struct Case {
    const char* name;
    std::string id, user;
    std::string update, remove;  // texts of the errors; "" for success
    bool not_allowed;
  } cases[] = {
      {"predefined", kVisitorsNowID, kAlice, "update failed, widget if predefined: widget operation not allowed",
       "delete failed, widget if predefined: widget operation not allowed", true},
      {"another user's", mine.ID, kBob, "widget not belongs to user: widget operation not allowed",
       "widget not belongs to user: widget operation not allowed", true},
      {"missing", "44444444-4444-4444-4444-444444444444", kAlice, "widget not found", "widget not found", false},
  };
  // As both calls are refused, Alice's widget is still there for the next case and for the checks
  // after the loop.
  for (const auto& k : cases) {
    Widget w{.ID = k.id, .UserID = k.user, .Name = "x"};
    auto u = svc->UpdateWidget(c, w);
    auto d = svc->DeleteWidget(c, k.id, k.user);
    ASSERT_TRUE(u) << k.name;
    ASSERT_TRUE(d) << k.name;
    EXPECT_EQ(u.Message(), k.update) << k.name;
    EXPECT_EQ(d.Message(), k.remove) << k.name;
    EXPECT_EQ(core::errors::Is(u, ErrWidgetOperationNotAllowed), k.not_allowed) << k.name;
    EXPECT_EQ(core::errors::Is(d, ErrWidgetOperationNotAllowed), k.not_allowed) << k.name;
    if (!k.not_allowed) {
      EXPECT_TRUE(u == ErrWidgetNotFound) << k.name;  // the value itself, unwrapped
    }
  }
  // An absent user id is no owner.
  Widget anon{.ID = mine.ID, .Name = "x"};
  EXPECT_TRUE(core::errors::Is(svc->UpdateWidget(c, anon), ErrWidgetOperationNotAllowed));
  // A store failure is wrapped with its step.
  auto bad = svc->UpdateWidget(c, Widget{.ID = "not-a-uuid", .UserID = kAlice});
  // rfind from position 0 is a prefix test, since the rest of the text is the database's. The bad
  // id already fails in checkOwner's read, hence "fetch" and not "update".
  EXPECT_EQ(bad.Message().rfind("failed to fetch widget: ", 0), 0u) << bad.Message();
}

TEST_F(Widgets, UpdateKeepsWhatIsLeftEmptyAndDeleteHidesTheRow) {
  Widget mine = Mine(kAlice);
  // Type, Properties and Version stay at their defaults and Description is empty, so the name is
  // the one value that may change.
  Widget change{.ID = mine.ID, .UserID = kAlice, .Name = "renamed", .Description = ""};
  ASSERT_FALSE(svc->UpdateWidget(c, change));
  auto stored = repo->GetWidgetByID(c, mine.ID);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->Name, "renamed");
  EXPECT_EQ((*stored)->Description, "d");
  EXPECT_EQ((*stored)->Type, "visitors_now");
  EXPECT_EQ(Raw((*stored)->Properties), R"({"poll": 5})");

  ASSERT_FALSE(svc->DeleteWidget(c, mine.ID, kAlice));
  auto gone = repo->GetWidgetByID(c, mine.ID);
  ASSERT_TRUE(gone.ok());
  // The call succeeds with an empty optional: a deleted row reads as missing, not as a failure.
  EXPECT_FALSE(*gone);
  auto l = svc->GetUserWidgets(c, kAlice);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->empty());
  // The row itself is kept; deleting just set its deleted_at.
  EXPECT_EQ(Text("SELECT count(*)::text FROM widgets WHERE deleted_at IS NOT NULL"), "1");
  // A second delete finds nothing.
  EXPECT_TRUE(svc->DeleteWidget(c, mine.ID, kAlice) == ErrWidgetNotFound);
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::widget
