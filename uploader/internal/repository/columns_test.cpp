#include "uploader/internal/repository/columns.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/core/strings.h"
#include "uploader/internal/model/model.h"

namespace uploader::internal::repository {
namespace {

template <class T>
std::string ColumnsOf() {
  std::string out;
  dyn::ForEachField<T>([&](const auto& f) {
    if (f.column.empty()) return;
    if (!out.empty()) out += ", ";
    out += f.column;
  });
  return out;
}

// A record read through a hand-written list gets every column its field table names, in order.
TEST(Columns, SelectListsFollowTheFieldTables) {
  EXPECT_EQ(columns::kFileCols, ColumnsOf<model::File>());
  EXPECT_EQ(columns::kPartCols, ColumnsOf<model::FilePart>());
  EXPECT_EQ(columns::kThumbCols, ColumnsOf<model::Thumbnail>());
  EXPECT_EQ(columns::kQuotaCols, ColumnsOf<model::Quota>());
}

std::multiset<std::string> Names(std::string_view list) {
  auto names = core::strings::Split(list, ", ");
  return {names.begin(), names.end()};
}

// What an insert names with the two columns a new row leaves to the table: its id and its
// deletion mark.
std::multiset<std::string> InsertedWithTheTablesOwn(std::string_view list) {
  auto out = Names(list);
  out.insert("id");
  out.insert("deleted_at");
  return out;
}

// An insert writes every column of its record once but the id and the deletion mark: a field
// added to a record and not to its insert would be left to the table's default.
TEST(Columns, InsertListsWriteEveryColumnOfTheirRecord) {
  EXPECT_EQ(InsertedWithTheTablesOwn(columns::kFileInsert), Names(ColumnsOf<model::File>()));
  EXPECT_EQ(InsertedWithTheTablesOwn(columns::kPartInsert), Names(ColumnsOf<model::FilePart>()));
  EXPECT_EQ(InsertedWithTheTablesOwn(columns::kThumbInsert), Names(ColumnsOf<model::Thumbnail>()));
  EXPECT_EQ(InsertedWithTheTablesOwn(columns::kQuotaInsert), Names(ColumnsOf<model::Quota>()));
}

}  // namespace
}  // namespace uploader::internal::repository
