/*
 * Checks SQL names against a letters, digits and underscore rule, and turns result rows into
 * objects keyed by column name.
 */
#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::pkg::storage {

core::Error CheckIdentifier(std::string_view name) {
  // An empty name fails first, so name[0] is read only when it exists; "a1" passes, "1a" does not.
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (unsigned char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) return core::Errorf("invalid identifier %q", name);
  return nullptr;
}

// Stops at the first bad name and returns its error.
core::Error CheckIdentifiers(std::span<const std::string> names) {
  for (const auto& n : names) TC_CHECK(CheckIdentifier(n));
  return nullptr;
}

core::Result<std::vector<Object>> ScanRows(const ResultSet& rs) {
  std::vector<Object> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    // Guards the indexing below, where i runs over both the row and the column list.
    if (row.size() != rs.columns.size())
      return core::Errorf("row of %d values for %d columns", row.size(), rs.columns.size());
    Object o = Object::Make();
    for (size_t i = 0; i < row.size(); i++) o.Put(rs.columns[i], row[i]);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tarvodata::internal::pkg::storage
