#pragma once
// One row of a bulk insertion: its table, its columns and their already encoded values.
#include <string>
#include <vector>

#include "sharedutil/cast/cast.h"

namespace tarvodata::internal::pkg::storage::bulk {

struct Item {
  std::vector<std::string> Columns;
  // In the order of Columns, each already encoded for its column's type.
  std::vector<sharedutil::cast::Value> Values;
  std::string TableName;
};

}  // namespace tarvodata::internal::pkg::storage::bulk
