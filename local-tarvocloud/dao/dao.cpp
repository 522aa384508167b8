/*
 * Builds SQL text by swapping anchors for fragments, while a counter that starts just past the
 * supplied parameters tells callers which $n the next present filter will take.
 */
#include "local-tarvocloud/dao/dao.h"

#include "platform/core/strings.h"

namespace local_tarvocloud::dao {

std::string PageStatement(const std::string& sql, const std::string& tail, size_t nargs) {
  return core::Sprintf("%s %s \nLIMIT $%d \nOFFSET $%d", core::strings::ReplaceAll(sql, kSelectColumns, "*"), tail,
                       nargs + 1, nargs + 2);
}

core::Result<std::string> QueryBuilder::GenerateOrderBy(const std::vector<std::string>& keys) const {
  if (keys.empty()) return std::string();
  std::string out = "\nORDER BY ";
  for (size_t i = 0; i < keys.size(); i++) {
    auto it = fieldToColumnSortingMapping_.find(keys[i]);
    // Just the mapped column text reaches the SQL, never the caller's key, and one unknown key
    // fails the whole call.
    if (it == fieldToColumnSortingMapping_.end()) return ErrUnknownField;
    if (i) out += ',';
    out += it->second;
  }
  return out;
}

void QueryBuilder::replaceFilterAnchor(std::string_view anchor, const std::string& fragment, db::Arg v, bool present) {
  if (present) {
    // The fragment must already carry the current index, read before this call. Value and counter
    // advance together, once, even when the anchor occurs several times.
    addParameter(std::move(v));
    incParameterIndex();
    sqlStr_ = core::strings::ReplaceAll(sqlStr_, anchor, fragment);
  } else {
    sqlStr_ = core::strings::ReplaceAll(sqlStr_, anchor, "");
  }
}

QueryBuilder NewQueryBuilder(std::string sql, std::map<std::string, std::string> sorting, std::vector<db::Arg> params) {
  QueryBuilder b;
  b.parameterIndex_ = static_cast<int64_t>(params.size()) + 1;
  b.parameters_ = std::move(params);
  b.sqlStr_ = std::move(sql);
  b.fieldToColumnSortingMapping_ = std::move(sorting);
  return b;
}

}  // namespace local_tarvocloud::dao
