// What the column tests take a list to name: a wrong reading here would let a list pass that
// misses a column.
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

#include <gtest/gtest.h>

namespace tarvodata::internal::pkg::postgres::testsupport {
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
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Named& n : ListNames(c.list)) got.push_back(n.column);
    EXPECT_EQ(got, c.want) << c.list;
  }
}

TEST(ListNames, KeepsEachQualifier) {
  EXPECT_EQ(ListNames("p.type, l.title, coalesce(r.is_admin, false), events_fields.name, id, \"t\".\"to\""),
            (std::vector<Named>{
                {"p", "type"}, {"l", "title"}, {"r", "is_admin"}, {"events_fields", "name"}, {"", "id"}, {"t", "to"}}));
}

}  // namespace
}  // namespace tarvodata::internal::pkg::postgres::testsupport
