#pragma once
// The program's one PostgreSQL connection pool, shared by every app: ordered lists of named
// migrations tracked in a table per list, tables of models made when missing, and functions
// run inside one transaction.
//
// Its own statements are no app's records but this helper's bookkeeping, so they stay here and
// not in a store: a list's tracking table (made, read, written), whether a table exists, and a
// transaction's statement limit, backend id, cancel and termination.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/db/db.h"

namespace tarvodata::internal::pkg::postgres {

// One step of a list: an id unique within the list and what it does.
struct Migration {
  std::string ID;
  std::function<core::Error(db::Queryer&)> Migrate;
};

// The reserved id of the runner's own bookkeeping; no list may use it.
inline constexpr std::string_view kSchemaInitID = "SCHEMA_INIT";

// What a model gives to have its table made: the table's name and its CREATE TABLE statement,
// which its CREATE INDEX statements may follow (separated by ";").
struct TableModel {
  std::string name;
  std::string create_sql;
};
template <class T>
concept Model = requires {
  { T::Table() } -> std::convertible_to<TableModel>;
};

class Postgres {
 public:
  // Opens the pool (connections live at most 30 s, no other limit) and checks that the
  // server answers. With `verbose` every statement is logged at info level.
  static core::Result<std::shared_ptr<Postgres>> Connect(std::string_view url, bool verbose);

  // What repositories run their statements on.
  db::Queryer& GetConnection();
  db::Pool& Pool() { return *pool_; }

  // Runs the list in order, each migration whose id the tracking table lacks, recording its
  // id after it succeeded. No transaction around the run: what ran before a failure stays
  // done and recorded. The list is refused before anything runs when it is empty, names
  // SCHEMA_INIT or has an id twice; an empty id fails when its turn comes.
  core::Error Migrate(std::string_view tracking_table, const std::vector<Migration>& migrations);

  // Runs fn in one transaction: committed when it returns no error, rolled back (and its error
  // returned) when it does, rolled back when it throws (the throw goes on). The context holds
  // for the whole transaction: once it is canceled or its deadline passes, the running
  // statement is interrupted, no further one starts, and the transaction is rolled back
  // with the context's error.
  core::Error RunTransaction(const ctx::Context& c, const std::function<core::Error(db::Queryer&)>& fn);

  ~Postgres();

 private:
  explicit Postgres(std::shared_ptr<db::Pool> pool, bool verbose);
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<db::Queryer> conn_;
};

// Makes each model's table, in order, unless a table of that name exists; stops at the first failure.
core::Error CreateTableIfNotExists(db::Queryer& q, std::initializer_list<TableModel> models);
template <Model... M>
core::Error CreateTableIfNotExists(db::Queryer& q) {
  return CreateTableIfNotExists(q, {TableModel(M::Table())...});
}

// Runs the statements of a migration step in order, one statement a call; stops at the first
// that fails and answers its error.
core::Error ExecAll(db::Queryer& q, std::initializer_list<std::string_view> statements);

// A table or column name as a quoted SQL identifier.
std::string QuoteIdentifier(std::string_view name);

}  // namespace tarvodata::internal::pkg::postgres
