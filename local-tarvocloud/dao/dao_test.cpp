/*
 * Checks the paging SQL and the filter builder as plain text, then runs the paged query against a
 * real Postgres database. The text tests pin exact spacing and $n numbers, so a change to either
 * shows up here. The database test fills one table and reads it through a single transaction,
 * reusing the same total and row vector from call to call, which is why rows are cleared between
 * pages.
 */
#include "local-tarvocloud/dao/dao.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/records.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::dao {
namespace {

// The names in fields() match the columns of the inner query below, since rows are read by column
// name.
struct Row {
  int64_t id = 0;
  std::string name;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &Row::id, 0, "id"), dyn::F("name", &Row::name, 0, "name"));
  }
};

util::ListPageParamsImpl Page(int limit, int64_t offset) {
  util::ListPageParamsImpl p;
  p.LimitInternal = limit;
  p.OffsetInternal = offset;
  return p;
}

TEST(PageStatement, Form) {
  EXPECT_EQ(PageStatement("SELECT {SELECT_COLUMNS} FROM t WHERE a=$1 AND b=$2 AND c=$3", "\nORDER BY id", 3),
            "SELECT * FROM t WHERE a=$1 AND b=$2 AND c=$3 \nORDER BY id \nLIMIT $4 \nOFFSET $5");
  // An empty tail still leaves its separating space, hence two spaces before the newline; with no
  // arguments the limit becomes $1.
  EXPECT_EQ(PageStatement("SELECT {SELECT_COLUMNS} FROM t", "", 0), "SELECT * FROM t  \nLIMIT $1 \nOFFSET $2");
}

TEST(QueryBuilder, NumbersFollowThePresentFilters) {
  const std::string sql = "SELECT {SELECT_COLUMNS} FROM t WHERE owner = $1 {NAME} {NAME} {TAGS} {SINCE} {DOMAIN}";
  // One parameter is already bound to $1, so the next free number is 2.
  auto b = NewQueryBuilder(sql, {{"name", "name ASC"}, {"-name", "name DESC"}, {"createTime", "create_time ASC"}},
                           {db::Arg(int64_t{7})});
  EXPECT_EQ(b.ParameterIndexToString(), "2");
  b.ReplaceStringFilterAnchor("{NAME}", "", "");  // absent: no number used
  b.ReplaceStringSliceFilterAnchor("{TAGS}", " AND tag = ANY($" + b.ParameterIndexToString() + ")", {"a", "b"});
  b.ReplaceTimeFilterAnchor("{SINCE}", " AND t > $" + b.ParameterIndexToString(), std::nullopt);
  struct Nil : IDGetter {
    int64_t GetID() const override { return 1; }
    bool IsNil() const override { return true; }
  };
  struct Some : IDGetter {
    int64_t GetID() const override { return 42; }
    bool IsNil() const override { return false; }
  };
  b.ReplaceEntityIDFilterAnchor("{DOMAIN}", " AND domain_id = $" + b.ParameterIndexToString(), Some{});
  // TAGS takes $2 and DOMAIN $3, because the absent NAME and SINCE used no number. The spaces
  // around removed anchors stay.
  EXPECT_EQ(b.SQLStr(), "SELECT {SELECT_COLUMNS} FROM t WHERE owner = $1    AND tag = ANY($2)   AND domain_id = $3");
  ASSERT_EQ(b.Parameters().size(), 3u);
  EXPECT_EQ(b.Parameters()[1].data(), R"({"a","b"})");
  EXPECT_EQ(b.Parameters()[2].data(), "42");

  auto twice = NewQueryBuilder("x {A} y {A} {B}", {}, {});
  // Both places share $1 and a single bound value.
  twice.ReplaceStringFilterAnchor("{A}", "$" + twice.ParameterIndexToString(), "v");
  twice.ReplaceEntityIDFilterAnchor("{B}", "never", Nil{});
  EXPECT_EQ(twice.SQLStr(), "x $1 y $1 ");
  EXPECT_EQ(twice.Parameters().size(), 1u);

  EXPECT_EQ(*b.GenerateOrderBy({}), "");
  EXPECT_EQ(*b.GenerateOrderBy({"-name", "createTime"}), "\nORDER BY name DESC,create_time ASC");
  // The very value the utility package shares, not one that merely reads the same.
  EXPECT_EQ(b.GenerateOrderBy({"name", "nope"}).error(), util::ErrUnknownField);
}

class PageQueryPg : public tctest::pg::DatabaseTest {};

TEST_F(PageQueryPg, AgainstPostgres) {
  db::Pool& pool = db_->Pool();
  ASSERT_TRUE(pool.Exec("CREATE TABLE r (id bigint, name text, owner int)").ok());
  // Odd ids get owner 1: 1, 3, ... 45, which makes 23 rows.
  ASSERT_TRUE(pool.Exec("INSERT INTO r SELECT g, 'n' || g, g % 2 FROM generate_series(1, 45) g").ok());
  auto tx = pool.Begin();
  ASSERT_TRUE(tx.ok());
  const std::string sql = "SELECT {SELECT_COLUMNS} FROM (SELECT id, name FROM r WHERE owner = $1) q";

  int64_t total = -1;
  std::vector<Row> rows;
  ASSERT_FALSE(PageQuery(**tx, sql, "\nORDER BY id", Page(20, 0), total, rows, {db::Arg(1)}));
  EXPECT_EQ(total, 23);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().id, 1);
  // The 20th odd number is 39.
  EXPECT_EQ(rows.back().name, "n39");

  rows.clear();
  ASSERT_FALSE(PageQuery(**tx, sql, "\nORDER BY id", Page(20, 20), total, rows, {db::Arg(1)}));
  // 23 rows less the 20 skipped leaves ids 41, 43 and 45.
  EXPECT_EQ(rows.size(), 3u);

  rows.clear();
  ASSERT_FALSE(PageQuery(**tx, sql, "", Page(20, 100), total, rows, {db::Arg(1)}));
  EXPECT_EQ(total, 23) << "an offset past the end keeps the total";
  EXPECT_TRUE(rows.empty());

  // PageQuery appends to the vector and does not clear it, so this row shows whether anything was
  // added.
  rows = {Row{99, "kept"}};
  // Owner is g % 2, so 7 matches nothing and the zero total returns before any row is read.
  ASSERT_FALSE(PageQuery(**tx, sql, "", Page(20, 0), total, rows, {db::Arg(7)}));
  EXPECT_EQ(total, 0);
  ASSERT_EQ(rows.size(), 1u) << "with nothing to show the page statement does not run";

  // Kept last, as a failed statement leaves a Postgres transaction refusing further queries.
  EXPECT_TRUE(PageQuery(**tx, "SELECT {SELECT_COLUMNS} FROM missing", "", Page(20, 0), total, rows, {}));
}

}  // namespace
}  // namespace local_tarvocloud::dao
