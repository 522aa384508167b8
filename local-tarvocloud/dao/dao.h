#pragma once
// One page of a hand-written SELECT with its total, and a builder that fills optional
// filters and the sort order into such a SELECT while keeping $n in step with the
// parameters. "{SELECT_COLUMNS}" marks the outer column list.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/domain_ids.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"

namespace local_tarvocloud::dao {

// A sort key the mapping does not know.
using util::ErrUnknownField;

inline constexpr std::string_view kSelectColumns = "{SELECT_COLUMNS}";

// The page statement: the SQL with its columns, the tail, then LIMIT $n+1 and OFFSET $n+2.
std::string PageStatement(const std::string& sql, const std::string& tail, size_t nargs);

// Counts and reads the page into dest by column name. Both statements go out as one
// batch: in a transaction they share a round trip.
template <dyn::Record T>
core::Error PageQuery(db::Queryer& conn, const std::string& sql, const std::string& tail,
                      const util::ListPageParams& page, int64_t& total, std::vector<T>& dest,
                      std::vector<db::Arg> args) {
  const std::string count_sql = core::strings::ReplaceAll(sql, kSelectColumns, "count(*)");
  const std::string stmt = PageStatement(sql, tail, args.size());
  const size_t nargs = args.size();
  args.emplace_back(page.Limit());
  args.emplace_back(page.Offset());
  const std::span<const db::Arg> all(args);
  const db::Statement batch[] = {{count_sql, all.first(nargs)}, {stmt, all}};
  auto got = TC_TRY(conn.QueryBatch(batch));
  db::Rows& count = got[0];
  if (!count.Next()) return db::ErrNoRows;
  TC_CHECK(count.Scan(total));
  if (total == 0) return nullptr;
  db::Rows& rows = got[1];
  while (rows.Next()) {
    T v{};
    TC_CHECK(rows.ScanStruct(v));
    dest.push_back(std::move(v));
  }
  return nullptr;
}

// A reference to an entity that may be absent; a Domain is one.
using IDGetter = model::IDGetter;

class QueryBuilder {
 public:
  std::vector<db::Arg>& Parameters() { return parameters_; }
  const std::string& SQLStr() const { return sqlStr_; }
  std::string ParameterIndexToString() const { return std::to_string(parameterIndex_); }
  // "\nORDER BY a,b" of the mapped keys; empty for none; ErrUnknownField for a stranger.
  core::Result<std::string> GenerateOrderBy(const std::vector<std::string>& keys) const;

  void ReplaceStringFilterAnchor(std::string_view anchor, const std::string& fragment, const std::string& v) {
    replaceFilterAnchor(anchor, fragment, db::Arg(v), !v.empty());
  }
  void ReplaceStringSliceFilterAnchor(std::string_view anchor, const std::string& fragment,
                                      const std::vector<std::string>& v) {
    replaceFilterAnchor(anchor, fragment, db::Arg(v), !v.empty());
  }
  void ReplaceTimeFilterAnchor(std::string_view anchor, const std::string& fragment,
                               const std::optional<core::Time>& v) {
    replaceFilterAnchor(anchor, fragment, v ? db::Arg(*v) : db::Arg(), v.has_value());
  }
  void ReplaceEntityIDFilterAnchor(std::string_view anchor, const std::string& fragment, const IDGetter& v) {
    bool present = !v.IsNil();
    replaceFilterAnchor(anchor, fragment, present ? db::Arg(v.GetID()) : db::Arg(), present);
  }

 private:
  friend QueryBuilder NewQueryBuilder(std::string sql, std::map<std::string, std::string> sorting,
                                      std::vector<db::Arg> params);
  void replaceFilterAnchor(std::string_view anchor, const std::string& fragment, db::Arg v, bool present);
  void addParameter(db::Arg v) { parameters_.push_back(std::move(v)); }
  void incParameterIndex() { parameterIndex_++; }

  int64_t parameterIndex_ = 1;
  std::vector<db::Arg> parameters_;
  std::string sqlStr_;
  std::map<std::string, std::string> fieldToColumnSortingMapping_;
};

QueryBuilder NewQueryBuilder(std::string sql, std::map<std::string, std::string> sorting, std::vector<db::Arg> params);

}  // namespace local_tarvocloud::dao
