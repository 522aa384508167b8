#pragma once
// The PostgreSQL events store: single-row and bulk (COPY) insertion, transactions, the row
// reader, "$n" placeholders, the hourly deletion of expired rows, and the DDL and data-move
// statements of the schema registry and the storage migrations.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/core.h"
#include "platform/db/db.h"
#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::pkg::storage::postgres {

struct Options {
  // What the clean-up waits on; the system clock when null.
  core::Clock* clock = nullptr;
  // Called after each clean-up pass (tests wait on it).
  std::function<void()> after_clean;
  // The bytes a query's result may hold (tests lower it).
  size_t max_result_bytes = kMaxResultBytes;
};

class Client final : public EventsStorageClient {
 public:
  ~Client() override;

  core::Error BulkInsert(const std::vector<bulk::Item>& items) override;
  std::unique_ptr<bulk::Stream> BeginBulkInsert() override;
  core::Error Close() override;
  // The PostgreSQL table definitions run their own statements on the pool.
  core::Error CreateTable(std::string_view, std::string_view, std::string_view) override { return nullptr; }
  Connection& GetConnection() override { return *conn_; }
  std::string GetName() const override { return "postgres"; }
  RowsScanFunc GetRowsScanFunc() const override { return ScanRows; }
  core::Error Insert(const std::vector<std::string>& columns, const std::vector<Value>& values,
                     std::string_view table) override;
  std::string SetVarsPlaceholders(std::string_view query, int n) const override;

  // Runs work in one transaction: committed when it returns no error, rolled back when it
  // returns one (that error is returned) or throws (the throw goes on).
  core::Error RunInTransaction(const std::function<core::Error(Connection&)>& work);

  db::Pool& Pool() { return *pool_; }

 private:
  friend core::Result<std::unique_ptr<Client>> NewEventsStorageClient(std::string_view, std::vector<std::string>,
                                                                      int64_t, Options);
  Client(std::shared_ptr<db::Pool> pool, size_t max_result_bytes);
  void DeleteExpiredRows(std::stop_token stop, std::vector<std::string> stmts, int64_t days, Options opts);

  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<Connection> conn_;
  size_t max_result_bytes_;
  int64_t table_ttl_days_ = 0;
  std::jthread cleaner_;
};

// Opens and checks the pool; with days above 0 starts the clean-up of the tables, whose rows
// with a time_utc older than that many days go every hour.
core::Result<std::unique_ptr<Client>> NewEventsStorageClient(std::string_view url, std::vector<std::string> tables,
                                                             int64_t ttl_days, Options opts = {});

// A Connection over any db::Queryer (the pool, a transaction).
std::unique_ptr<Connection> WrapQueryer(db::Queryer& q, size_t max_result_bytes = kMaxResultBytes);

// The PostgreSQL type of a column type ("" for a name outside the fifteen).
std::string_view PostgresType(std::string_view type);

class StatementBuilder final : public storage::StatementBuilder {
 public:
  core::Result<std::string> AddColumnStatement(std::string_view type, std::string_view column, std::string_view table,
                                               bool nullable) const override;
  core::Result<std::string> DropColumnStatement(std::string_view column, std::string_view table) const override;
  core::Result<std::string> MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                              const std::vector<std::string>& source_columns,
                                              const std::vector<std::string>& target_columns,
                                              std::string_view where_column,
                                              std::string_view where_value) const override;
  // One statement: the delete and the insert take effect together or not at all.
  core::Error MoveRows(Connection& conn, std::string_view source_table, std::string_view target_table,
                       const std::vector<std::string>& source_columns, const std::vector<std::string>& target_columns,
                       std::string_view where_column, std::string_view where_value) const override;
  core::Result<bool> ColumnExists(Connection& conn, std::string_view table, std::string_view column) const override;
};

}  // namespace tarvodata::internal::pkg::storage::postgres
