// What the column tests take a list to name: a wrong reading here would let a list pass that
// misses a column.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tctest::pg
