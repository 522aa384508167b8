#include "local-tarvocloud/service/user/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local-tarvocloud/model/records_fields.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::service::user {
namespace {

// A whole user is read through the hand-written list: it names every column of the record's
// field table, in order (an expression under its column's name counts as the column).
TEST(UserStore, UserColumnsFollowTheFieldTable) {
  std::vector<std::string> listed;
  std::string item;
  int depth = 0;
  for (auto chunk : core::strings::Split(store::kUserColumns, ", ")) {
    item += item.empty() ? std::string(chunk) : ", " + std::string(chunk);
    for (char ch : chunk) depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
    if (depth > 0) continue;
    auto as = item.rfind(" AS ");
    listed.push_back(as == std::string::npos ? item : item.substr(as + 4));
    item.clear();
  }
  std::vector<std::string> fields;
  dyn::ForEachField<model::User>([&](const auto& f) {
    if (!f.column.empty()) fields.emplace_back(f.column);
  });
  EXPECT_EQ(listed, fields);
}

}  // namespace
}  // namespace local_tarvocloud::service::user
