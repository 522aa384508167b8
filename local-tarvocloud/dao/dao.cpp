#include "local-tarvocloud/dao/dao.h"

namespace local_tarvocloud::dao {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string PageStatement(const std::string& sql, const std::string& tail, size_t nargs) {
  return core::Sprintf("%s %s \nLIMIT $%d \nOFFSET $%d", ReplaceAll(sql, kSelectColumns, "*"), tail, nargs + 1,
                       nargs + 2);
}

core::Result<std::string> QueryBuilder::GenerateOrderBy(const std::vector<std::string>& keys) const {
  if (keys.empty()) return std::string();
  std::string out = "\nORDER BY ";
  for (size_t i = 0; i < keys.size(); i++) {
    auto it = fieldToColumnSortingMapping_.find(keys[i]);
    if (it == fieldToColumnSortingMapping_.end()) return ErrUnknownField;
    if (i) out += ',';
    out += it->second;
  }
  return out;
}

void QueryBuilder::replaceFilterAnchor(std::string_view anchor, const std::string& fragment, db::Arg v, bool present) {
  if (present) {
    addParameter(std::move(v));
    incParameterIndex();
    sqlStr_ = ReplaceAll(std::move(sqlStr_), anchor, fragment);
  } else {
    sqlStr_ = ReplaceAll(std::move(sqlStr_), anchor, "");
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
