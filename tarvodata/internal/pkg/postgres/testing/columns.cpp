#include "tarvodata/internal/pkg/postgres/testing/columns.h"

#include <algorithm>
#include <map>

namespace tarvodata::internal::pkg::postgres::testsupport {

void ExpectListsCoverTables(db::Queryer& q, const std::vector<ColumnList>& lists) {
  for (const ColumnList& l : lists) {
    SCOPED_TRACE(std::string(l.name));
    const std::vector<std::string> table = tctest::pg::TableColumns(q, l.table);
    if (table.empty()) continue;  // the read has failed the test
    std::map<std::string, int> named;
    for (const tctest::pg::ListItem& n : tctest::pg::ListNames(l.list)) {
      if (!l.alias.empty()) {
        if (n.qualifier == l.alias) named[n.column]++;
        continue;
      }
      EXPECT_FALSE(n.column.empty()) << "an item of the list names no column: " << l.list;
      named[n.column]++;
    }
    for (const std::string& c : l.left_out) named[c]++;
    std::string missing, unknown, twice;
    for (const std::string& c : table)
      if (!named.contains(c)) missing += " " + c;
    for (const auto& [c, n] : named) {
      if (std::find(table.begin(), table.end(), c) == table.end()) unknown += " " + c;
      if (n > 1) twice += " " + c;
    }
    EXPECT_EQ(missing, "") << "columns of " << l.table << " neither in the list nor left out";
    EXPECT_EQ(unknown, "") << "names that " << l.table << " has no column of";
    EXPECT_EQ(twice, "") << "named more than once";
  }
}

void StoreTest::SetUp() {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  database = std::move(*d);
  auto pg = Postgres::Connect(database->URL(), false);
  ASSERT_TRUE(pg.ok()) << pg.error().Message();
  db = *pg;
}

}  // namespace tarvodata::internal::pkg::postgres::testsupport
