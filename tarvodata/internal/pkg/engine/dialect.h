#pragma once
// Every piece of SQL that differs between the two events stores.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "sharedutil/cast/cast.h"
#include "tarvodata/internal/pkg/engine/descriptor.h"
#include "tarvodata/internal/pkg/engine/period.h"

namespace tarvodata::internal::pkg::engine {

using Value = sharedutil::cast::Value;

using Dialect = int;
inline constexpr Dialect DialectClickHouse = 1, DialectPostgres = 2;

// "sum", "avg", "max", "min", "count".
using AggregationFunction = std::string;
// "now()", "coalesce_date", "extract_minutes", "extract_seconds".
using BuiltinFunction = std::string;
// "INNER", "LEFT", "RIGHT".
using JoinType = std::string;
// A filter operation ("eq", "in", "contains", ...).
using Operation = std::string;

extern const core::Error ErrInvalidJoinType;             // "invalid join type"
extern const core::Error ErrInvalidOperation;            // "invalid operation"
extern const core::Error ErrInvalidAggregationFunction;  // "invalid aggregation function"
extern const core::Error ErrInvalidBuiltinFunction;      // "invalid builtin function"
extern const core::Error ErrUnknownDialect;              // "unknown dialect"

struct ClauseSQL {
  std::string text;
  std::vector<Value> args;
};

class DialectQueryBuilder : public ColumnDialect {
 public:
  virtual core::Result<std::string> ApplyAggregationFuncToColumn(std::string_view fn,
                                                                 std::string_view column) const = 0;
  virtual core::Result<std::string> BuiltinFuncToColumn(std::string_view fn,
                                                        const std::vector<std::string>& args) const = 0;
  // The store server's own message when err is its server error itself; empty otherwise.
  virtual std::string GetErrorMessage(const core::Error& err) const = 0;
  virtual core::Result<std::string> Join(std::string_view type) const = 0;
  virtual core::Result<ClauseSQL> LimitAndOffsetClause(int64_t limit, int64_t offset) const = 0;
  virtual core::Result<std::string> MatchOperationToResult(std::string_view op) const = 0;
  // Slots: the column, then the match result; the pattern is a bind argument.
  virtual std::string_view RegexMatchFormat() const = 0;
  virtual core::Result<ClauseSQL> TimePeriodClause(const TimePeriod& period, std::string_view prefix) const = 0;
  virtual Dialect GetDialect() const = 0;
  // Whether one SELECT takes one JOIN only (ClickHouse before 19): a level's further joins are
  // then written around a SELECT of the joins before them.
  virtual bool OneJoinPerSelect() const = 0;
};

// The PostgreSQL dialect for DialectPostgres, ClickHouse for any other value. Shared, stateless.
const DialectQueryBuilder& NewQueryBuilderForDialect(Dialect d);

// The dialect of an events storage type ("clickhouse", "postgres"); else "<type>. unknown dialect".
core::Result<Dialect> DialectForStorageType(std::string_view type);

}  // namespace tarvodata::internal::pkg::engine
