#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::pkg::storage {

core::Result<std::vector<Object>> ScanRows(const ResultSet& rs) {
  std::vector<Object> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (row.size() != rs.columns.size())
      return core::Errorf("row of %d values for %d columns", row.size(), rs.columns.size());
    Object o = Object::Make();
    for (size_t i = 0; i < row.size(); i++) o.Put(rs.columns[i], row[i]);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tarvodata::internal::pkg::storage
