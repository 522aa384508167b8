// What the column tests take a list to name: a wrong reading here would let a list pass that
// misses a column.
#include <gtest/gtest.h>

#include "testing/pg/inserts.h"
#include "testing/pg/pg.h"

namespace tctest::pg {
namespace {

TEST(ListNames, NamesTheColumnOfEachItem) {
  const struct {
    std::string_view list;
    std::vector<std::string> want;
  } cases[] = {
      {"id, name", {"id", "name"}},
      {"id::text, coalesce(password, ''), coalesce(cloud_id, 0)", {"id", "password", "cloud_id"}},
      {"r.id::text, coalesce(r.can_create_reports, false), d.widgets::text", {"id", "can_create_reports", "widgets"}},
      {R"(team_id::text, "from", "to", coalesce(server_id, ''))", {"team_id", "from", "to", "server_id"}},
      {"created_at,\n           updated_at", {"created_at", "updated_at"}},
      {"coalesce(coalesce(w.version, 0) < 1, false)", {"version"}},
      {"'a, b', now(), $1, count(*) OVER () AS rows_count", {"", "", "", ""}},
      // The column read, not the name the item is given.
      {"COALESCE(d.secret, ''::bytea) AS secret, d.vms_version::text AS vms_version, coalesce(r.is_admin, false) AS "
       "admin",
       {"secret", "vms_version", "is_admin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListColumns(c.list), c.want) << c.list;
  }
}

TEST(ListNames, KeepsEachQualifier) {
  EXPECT_EQ(ListNames("p.type, l.title, coalesce(r.is_admin, false), events_fields.name, id, \"t\".\"to\""),
            (std::vector<ListItem>{
                {"p", "type"}, {"l", "title"}, {"r", "is_admin"}, {"events_fields", "name"}, {"", "id"}, {"t", "to"}}));
}

// The texts are what the compiler makes of the literals: a misread join or escape would hide
// an insert from the check or cut its list short.
TEST(SourceTexts, JoinsAdjacentLiteralsAndEndsAtAnythingElse) {
  const std::string_view source = R"src(
    #include "a/b.h"
    char q = '"';  // a "quote" in a comment
    auto a = Exec("INSERT INTO t (a, "
                  /* between */ "b) VALUES ($1, \"x\")", 1'000);
    auto b = "SELECT " + std::string(kCols) + " FROM t";
    auto c = R"x(one "two")x" "three";
  )src";
  EXPECT_EQ(SourceTexts(source), (std::vector<std::string>{"a/b.h", "INSERT INTO t (a, b) VALUES ($1, \"x\")",
                                                           "SELECT ", " FROM t", "one \"two\"three"}));
}

TEST(InsertLists, ReadsTableAndListOrLeavesThemToTheirNamedList) {
  const struct {
    std::string_view sql;
    std::string table, list;
    bool whole;
  } cases[] = {
      {"INSERT INTO users (id, \"from\") VALUES ($1, $2)", "users", "id, \"from\"", true},
      {"WITH upd AS (UPDATE t SET a = 1 RETURNING id) insert into t(a, b) SELECT 1, 2", "t", "a, b", true},
      {"INSERT INTO t SELECT * FROM u", "t", "", true},
      {"INSERT INTO %s (%s) VALUES (%s)", "%s", "%s", false},
      {"INSERT INTO t (%s) SELECT %s", "t", "%s", false},
      {"INSERT INTO t (", "t", "", false},
      {"INSERT INTO ", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = InsertLists(c.sql);
    ASSERT_EQ(got.size(), 1u) << c.sql;
    EXPECT_EQ(got[0].table, c.table) << c.sql;
    EXPECT_EQ(got[0].list, c.list) << c.sql;
    EXPECT_EQ(got[0].whole, c.whole) << c.sql;
  }
  EXPECT_EQ(InsertLists("INSERT INTO a (x) VALUES (1); INSERT INTO b (y) VALUES (2)").size(), 2u);
  EXPECT_TRUE(InsertLists("SELECT inserted_at FROM t").empty());
}

}  // namespace
}  // namespace tctest::pg
