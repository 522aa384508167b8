#include "uploader/internal/repository/columns.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace uploader::internal::repository
