#pragma once
// Single-row look-ups whose missing row is an answer, not an error.
#include <optional>
#include <string_view>

#include "platform/db/db.h"

namespace db {

// The first row scanned by column name; none, and no error, when there is none.
template <dyn::Record T, class... A>
core::Result<std::optional<T>> Find(Queryer& q, std::string_view sql, const A&... a) {
  auto rows = TC_TRY(Select<T>(q, sql, a...));
  if (rows.empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows.front()));
}

}  // namespace db
