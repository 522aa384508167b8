// The store's column lists against the tables the migrations make.
#include "local-tarvocloud/configsync/service/clients/store_columns.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "local-tarvocloud/configsync/service/clients/schema.h"
#include "testing/pg/inserts.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::configsync::service::clients {
namespace {

// The names of "AS x(a, b, ...)".
std::vector<std::string> Aliases(std::string_view rows) {
  auto open = rows.rfind("AS x(");
  auto close = rows.rfind(')');
  EXPECT_NE(open, std::string_view::npos);
  EXPECT_NE(close, std::string_view::npos);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return tctest::pg::ListColumns(rows.substr(open + 5, close - open - 5));
}

// The column each item of "SELECT ... FROM" reads: casts and COALESCE defaults dropped.
std::vector<std::string> Selected(std::string_view sql) {
  auto from = sql.find(" FROM ");
  EXPECT_TRUE(sql.starts_with("SELECT ") && from != std::string_view::npos);
  if (from == std::string_view::npos) return {};
  return tctest::pg::ListColumns(sql.substr(7, from - 7));
}

class MirrorColumns : public tctest::pg::DatabaseTest {
 protected:
  MirrorColumns() : DatabaseTest(Schema::kEmpty) {}
  void SetUpDatabase() override {
    auto pool = DB().NewPool();
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    ASSERT_TRUE(createSchema(**pool).ok());
  }
  std::set<std::string> Table(std::string_view name) {
    auto cols = tctest::pg::TableColumns(Pool(), name);
    return {cols.begin(), cols.end()};
  }
  static std::set<std::string> Set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }
};

// A whole camera or group is written: every column of its table is among the rows' names,
// and the reader scans the cameras' columns in the rows' order.
TEST_F(MirrorColumns, RowsNameEveryColumnOfTheirTable) {
  EXPECT_EQ(Selected(columns::kCameraSelect), Aliases(columns::kCameraRows));
  EXPECT_EQ(Set(Aliases(columns::kCameraRows)), Table("cf_cameras"));
  EXPECT_EQ(Set(Aliases(columns::kGroupRows)), Table("cf_groups"));
  for (auto [rows, table] :
       {std::pair{columns::kArchiveRows, "cf_archives"}, {columns::kDetectorRows, "cf_detectors"}}) {
    auto names = Set(Aliases(rows));
    EXPECT_FALSE(names.contains("history_time")) << table;
    names.insert("history_time");
    EXPECT_EQ(names, Table(table)) << table;
  }
}

// The inserts of the mirrors name only columns of their tables, checked as the cloud's stores are.
TEST_F(MirrorColumns, InsertsNameOnlyColumnsOfTheirTables) {
  const char* root = std::getenv("TC_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/local-tarvocloud/configsync/service/clients/store.cpp";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(tctest::pg::ExpectInsertListsNameColumns(Pool(), {{"store.cpp", text.str()}}), std::vector<std::string>{})
      << "every mirror insert spells its list whole";
  EXPECT_NE(text.str().find("INSERT INTO cf_cameras ("), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::configsync::service::clients
