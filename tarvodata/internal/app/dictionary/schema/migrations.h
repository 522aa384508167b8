#pragma once
// The storage migrator: 44 named, forward-only steps that bring the events store and the
// column catalogue to their current layout, each recorded in "schema_migrations" once it
// succeeded.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvodata/internal/app/dictionary/schema/registry.h"
#include "tarvodata/internal/app/dictionary/schema/tables.h"

namespace tarvodata::internal::app::dictionary::schema {

namespace migrations {

// One kind of detector event moved to the second schema: its name in the log lines, the
// event_detector_type_id of its rows, and its own (first schema, second schema) pairs.
struct MoveKind {
  std::string name;
  std::string where_value;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// The 29 pairs every move begins with, by position.
extern const std::vector<std::string> kSharedV1Columns;
extern const std::vector<std::string> kSharedV2Columns;

// The columns a migration hands to AddColumns (empty for the others).
std::vector<Column> Columns(int migration);
// The four columns a table's creation statement makes, for the catalogue only.
std::vector<Column> BaseColumns(std::string_view table);
// The first schema's columns of events (206) and of pos_events (50).
std::vector<Column> DropV1Columns();
std::vector<Column> DropV1PosColumns();
// The 17 kinds in the order they move.
std::vector<MoveKind> MoveKinds();

}  // namespace migrations

class Migrator {
 public:
  Migrator(std::shared_ptr<pkg::postgres::Postgres> tracking_db, TablesCreator& tables_creator, Schema& schema,
           const pkg::storage::StatementBuilder& move_stmt_builder, pkg::storage::Connection& storage)
      : trackingDB_(std::move(tracking_db)),
        tablesCreator_(tables_creator),
        schema_(schema),
        moveStmtBuilder_(move_stmt_builder),
        storageClient_(storage) {}

  // Runs the pending migrations in order; the first error stops the run unrecorded.
  core::Error Migrate();
  void SetTrackingTable(std::string name) { trackingTable_ = std::move(name); }
  // A new list on each call, each body bound to this migrator.
  std::vector<pkg::postgres::Migration> migrations();

  core::Error migrateToV2Schema();
  core::Error dropV1Columns();
  core::Error dropV1PosColumns();

 private:
  core::Error CreateWithBase(std::string_view table, int version, int migration);

  std::shared_ptr<pkg::postgres::Postgres> trackingDB_;
  std::string trackingTable_ = "schema_migrations";
  TablesCreator& tablesCreator_;
  Schema& schema_;
  const pkg::storage::StatementBuilder& moveStmtBuilder_;
  pkg::storage::Connection& storageClient_;
};

}  // namespace tarvodata::internal::app::dictionary::schema
