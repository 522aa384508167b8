#pragma once
// The ClickHouse events store over its HTTP interface: one INSERT per group of a bulk
// batch, tables created in standalone, cluster (replica by replica) or cluster-ddl mode
// with the engine check and the move aside of a table of another engine, and the DDL and
// data-move statements of the schema registry and the storage migrations.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/http/client.h"
#include "tarvodata/internal/pkg/storage/clickhouse/conn.h"
#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::pkg::storage::clickhouse {

// Host name to addresses in text form, in resolver order.
using Resolver = std::function<core::Result<std::vector<std::string>>(std::string_view host)>;
// The system resolver; an address literal resolves to itself.
core::Result<std::vector<std::string>> lookupIPs(std::string_view host);

// The store's time limits: a connection opens within kConnectTimeout (a replica that does not
// is passed over like a refused one); a statement's exchange fails once nothing moved for
// kIdleTimeout; a statement without result rows (tables, columns, mutations) may take
// kDDLTimeout in all, silent or not. No proxy of the environment is ever used.
inline constexpr core::Duration kConnectTimeout = 10 * core::Second;
inline constexpr core::Duration kIdleTimeout = 60 * core::Second;
inline constexpr core::Duration kDDLTimeout = 10 * core::Minute;
// How long a move of rows waits for its DELETE's mutation.
inline constexpr core::Duration kMutationWait = 30 * core::Minute;
// The server stores an insert block by block, each as soon as it is read: an insert is all or
// nothing only within one block. Every insert names its block size (the rows of its group; for
// the insert a stream keeps open, this many rows, and the rest of its group goes after it).
inline constexpr size_t kInsertBlockRows = size_t{1} << 20;
http::ClientOptions StatementClientOptions();
http::ClientOptions DDLClientOptions();

struct Options {
  Resolver resolver;  // lookupIPs when empty
  // Called after a table of another engine was moved aside to "<table>_bak" and the new
  // table was made, so that it gets its catalogued columns at once.
  std::function<core::Error(std::string_view table)> after_rename;
  // Clients of its own when null (StatementClientOptions, DDLClientOptions); `http` alone
  // serves both.
  std::shared_ptr<http::Client> http;
  std::shared_ptr<http::Client> ddl_http;
  // The bytes a query's reply may hold (tests lower it).
  size_t max_result_bytes = storage::kMaxResultBytes;
  // The rows of a stream's open insert (tests lower it).
  size_t insert_block_rows = kInsertBlockRows;
};

class Client final : public EventsStorageClient {
 public:
  core::Error BulkInsert(const std::vector<bulk::Item>& items) override;
  std::unique_ptr<bulk::Stream> BeginBulkInsert() override;
  // A connect to each replica in turn, then a reply silent for the idle limit.
  core::Duration InsertTimeLimit() const override {
    return static_cast<int64_t>(std::max<size_t>(replicas_.size(), 1)) * kConnectTimeout + kIdleTimeout;
  }
  core::Error Close() override { return nullptr; }
  core::Error CreateTable(std::string_view table, std::string_view engine, std::string_view statement) override;
  Connection& GetConnection() override { return *conn_; }
  std::string GetName() const override { return "ClickHouse"; }
  RowsScanFunc GetRowsScanFunc() const override { return ScanRows; }
  core::Error Insert(const std::vector<std::string>& columns, const std::vector<Value>& values,
                     std::string_view table) override;
  // ClickHouse takes "?" as it is.
  std::string SetVarsPlaceholders(std::string_view query, int) const override { return std::string(query); }

  // ClickHouse has no transactions: the work runs on the connection, each statement on its own.
  core::Error RunInTransaction(const std::function<core::Error(Connection&)>& work) { return work(*conn_); }

  const std::vector<Endpoint>& Replicas() const { return replicas_; }
  const std::string& Mode() const { return mode_; }
  // "18.16.1" and so on.
  const std::string& ServerVersion() const { return version_; }
  // TTL clauses and column IF [NOT] EXISTS: 19.6 and later.
  bool Modern() const { return modern_; }

 private:
  friend core::Result<std::unique_ptr<Client>> NewEventsStorageClient(std::string_view, std::string_view, Options);
  Client() = default;
  core::Error RenameTableIfNeeded(HTTPConnection& conn, std::string_view engine, std::string_view table);
  core::Error bulkInsert(const std::vector<const bulk::Item*>& items);

  std::shared_ptr<http::Client> http_;
  std::shared_ptr<http::Client> ddl_http_;
  std::unique_ptr<HTTPConnection> conn_;
  std::vector<Endpoint> replicas_;
  std::string mode_;
  std::string version_;
  bool modern_ = false;
  Options opts_;
};

// A UUID text in the one form the server reads: "{…}" and "urn:uuid:…" are unwrapped, hex
// digits written small; anything else is none.
std::optional<std::string> CanonicalUUID(std::string_view text);

// Checks the server (its version; its time zone must be UTC) and, outside "cluster-ddl",
// resolves the URL's host into one replica per address. With several replicas the store's
// statements fail over between them (see HTTPConnection); the tables are still made on each.
core::Result<std::unique_ptr<Client>> NewEventsStorageClient(std::string_view url, std::string_view mode,
                                                             Options opts = {});

// Whether the server's version (major.minor.patch) is 19.6 or later.
bool IsModern(std::string_view version);
// An old server has no TTL: days of 1 or more are refused there.
core::Error CheckTTL(std::string_view version, int64_t ttl_days);

class StatementBuilder final : public storage::StatementBuilder {
 public:
  // modern: the server knows column IF [NOT] EXISTS; else the schema checks, then alters.
  explicit StatementBuilder(bool on_cluster, bool modern = true) : on_cluster_(on_cluster), modern_(modern) {}
  core::Result<std::string> AddColumnStatement(std::string_view type, std::string_view column, std::string_view table,
                                               bool nullable) const override;
  core::Result<std::string> DropColumnStatement(std::string_view column, std::string_view table) const override;
  core::Result<std::string> MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                              const std::vector<std::string>& source_columns,
                                              const std::vector<std::string>& target_columns,
                                              std::string_view where_column,
                                              std::string_view where_value) const override;
  // The copy, then "ALTER TABLE .. DELETE WHERE" of its source rows, waited for until that
  // DELETE's own mutation is done, at most the mutation wait; a mutation that fails or outlasts
  // it fails the move with a log line naming it. A crash between the two leaves the copies
  // beside their sources.
  core::Error MoveRows(Connection& conn, std::string_view source_table, std::string_view target_table,
                       const std::vector<std::string>& source_columns, const std::vector<std::string>& target_columns,
                       std::string_view where_column, std::string_view where_value) const override;
  core::Result<bool> ColumnExists(Connection& conn, std::string_view table, std::string_view column) const override;
  bool CheckThenAlter() const override { return !modern_; }
  void SetMutationWait(core::Duration d) { mutation_wait_ = d; }

 private:
  std::string Prefix(std::string_view table) const;
  bool on_cluster_;
  bool modern_;
  core::Duration mutation_wait_ = kMutationWait;
};

}  // namespace tarvodata::internal::pkg::storage::clickhouse
