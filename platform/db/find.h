#pragma once
// Selections that spare their callers the row loop: a single-row look-up whose missing row is
// an answer, not an error, and the first column of every row.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/db/db.h"

namespace db {

// The first row scanned by column name; none, and no error, when there is none.
template <dyn::Record T, class... A>
core::Result<std::optional<T>> Find(Queryer& q, std::string_view sql, const A&... a) {
  auto rows = TC_TRY(Select<T>(q, sql, a...));
  if (rows.empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows.front()));
}

// The first column of every row, in order.
template <class T, class... A>
core::Result<std::vector<T>> SelectColumn(Queryer& q, std::string_view sql, const A&... a) {
  Rows rows = TC_TRY(q.Query(sql, a...));
  std::vector<T> out;
  out.reserve(rows.Count());
  while (rows.Next()) TC_CHECK(rows.Scan(out.emplace_back()));
  return out;
}

}  // namespace db
