#include "local-tarvocloud/service/user/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local-tarvocloud/model/records_fields.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::user {
namespace {

// A whole user is read through the hand-written list: it reads every column of the record's
// field table, in order (an expression counts as the column it reads).
TEST(UserStore, UserColumnsFollowTheFieldTable) {
  std::vector<std::string> fields;
  dyn::ForEachField<model::User>([&](const auto& f) {
    if (!f.column.empty()) fields.emplace_back(f.column);
  });
  EXPECT_EQ(tctest::pg::ListColumns(store::kUserColumns), fields);
}

}  // namespace
}  // namespace local_tarvocloud::service::user
