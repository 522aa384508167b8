#pragma once
// The events store as the rest of the program sees it: bulk and single-row inserts, table
// creation, the SQL connection the registry, the migrations and the query engine run their
// statements on, and the reading of result rows into objects.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/http/budget.h"
#include "sharedutil/cast/cast.h"
#include "sharedutil/json/object.h"
#include "tarvodata/internal/pkg/storage/bulk/bulk.h"

namespace tarvodata::internal::pkg::storage {

using Object = sharedutil::json::Object;
using Value = sharedutil::cast::Value;

// A result larger than one reply may carry is refused whole, never cut short: reading stops
// at the first row or byte over the bound.
inline const core::Error ErrResultTooLarge = core::errors::New("query.result.too.large");
inline constexpr size_t kMaxResultRows = 1'000'000;
inline constexpr size_t kMaxResultBytes = size_t{256} << 20;

// The result bytes the statements of one request have read so far. Each statement run within it
// reads no further than the store's bound less what is counted here, then adds what it read,
// so one request holds no more than one reply may carry however many statements it runs. One
// request's own: never shared between threads.
struct ResultBudget {
  size_t used = 0;
};

// The rows of one statement as the server typed them: NULL is a nil value.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // The rows' bytes, taken of the process's budget for what it holds in memory as they
  // arrived (a read past it fails with http::ErrBodyBudget) and given back when the last
  // copy of the result goes; null for a result that was not read so.
  std::shared_ptr<http::BodyLease> held;
};

// Reads every row of a result into one object per row, keyed by column name (a later column
// of the same name wins).
using RowsScanFunc = std::function<core::Result<std::vector<Object>>(const ResultSet&)>;
core::Result<std::vector<Object>> ScanRows(const ResultSet& rs);

// Where statements run: the store's pool, or one transaction of it. Arguments fill the
// store's placeholders ("?" on ClickHouse, "$n" on PostgreSQL).
class Connection {
 public:
  virtual ~Connection() = default;
  // Rows affected where the store tells, else 0.
  virtual core::Result<int64_t> Exec(std::string_view sql, std::span<const Value> args = {}) = 0;
  virtual core::Result<ResultSet> Query(std::string_view sql, std::span<const Value> args = {}) = 0;
  // The same within a request's budget (ErrResultTooLarge past it). A connection without a
  // bound of its own runs the statement as Query does.
  virtual core::Result<ResultSet> QueryWithin(std::string_view sql, std::span<const Value> args, ResultBudget&) {
    return Query(sql, args);
  }
};

// The DDL and data-move statements of a store. Names are checked as SQL identifiers
// (CheckIdentifier) and refused otherwise; values are escaped for the quotes they stand in.
class StatementBuilder {
 public:
  virtual ~StatementBuilder() = default;
  virtual core::Result<std::string> AddColumnStatement(std::string_view type, std::string_view column,
                                                       std::string_view table, bool nullable) const = 0;
  virtual core::Result<std::string> DropColumnStatement(std::string_view column, std::string_view table) const = 0;
  virtual core::Result<std::string> MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                                      const std::vector<std::string>& source_columns,
                                                      const std::vector<std::string>& target_columns,
                                                      std::string_view where_column,
                                                      std::string_view where_value) const = 0;
  // Moves the rows whose where column holds the value: each becomes a row of the target
  // table with the source columns' values in the target columns, and the source rows go.
  virtual core::Error MoveRows(Connection& conn, std::string_view source_table, std::string_view target_table,
                               const std::vector<std::string>& source_columns,
                               const std::vector<std::string>& target_columns, std::string_view where_column,
                               std::string_view where_value) const = 0;
  // Whether the table of the connection's database has the column now.
  virtual core::Result<bool> ColumnExists(Connection& conn, std::string_view table, std::string_view column) const = 0;
  // The add and drop statements have no IF [NOT] EXISTS: the caller checks ColumnExists
  // first and runs them only when they change something.
  virtual bool CheckThenAlter() const { return false; }
};

// Names enter SQL text only when they match ^[A-Za-z_][A-Za-z0-9_]*$ (a trailing newline
// fails too); else "invalid identifier %q".
core::Error CheckIdentifier(std::string_view name);
core::Error CheckIdentifiers(std::span<const std::string> names);

class EventsStorageClient {
 public:
  virtual ~EventsStorageClient() = default;
  // Writes every row; rows of one table and one column list (same order) form a group.
  // Either every row is stored or, on a failure, none.
  virtual core::Error BulkInsert(const std::vector<bulk::Item>& items) = 0;
  // The same insertion with rows that come while it runs; null for a store without one.
  virtual std::unique_ptr<bulk::Stream> BeginBulkInsert() { return nullptr; }
  // The longest one insert statement may go unanswered before it fails; zero when the store
  // sets no such limit.
  virtual core::Duration InsertTimeLimit() const { return {}; }
  // Ends the store's background work and closes its pool.
  virtual core::Error Close() = 0;
  // Runs a CREATE TABLE statement made by the table definitions (engine: "MergeTree" or
  // "ReplicatedMergeTree").
  virtual core::Error CreateTable(std::string_view table, std::string_view engine, std::string_view statement) = 0;
  virtual Connection& GetConnection() = 0;
  // "ClickHouse" or "postgres".
  virtual std::string GetName() const = 0;
  virtual RowsScanFunc GetRowsScanFunc() const = 0;
  // One row in a transaction of its own.
  virtual core::Error Insert(const std::vector<std::string>& columns, const std::vector<Value>& values,
                             std::string_view table) = 0;
  // The "?" marks of a query turned into the store's own placeholders.
  virtual std::string SetVarsPlaceholders(std::string_view query, int n) const = 0;
};

}  // namespace tarvodata::internal::pkg::storage
