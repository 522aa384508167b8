/*
 * Brings the event tables up to date by giving the tracking database an ordered list of named
 * steps. The steps ignore the queryer they are handed and work through the tables creator, the
 * schema and, for moving rows, the storage client. A number passed for a step's columns is the
 * 1-based place of that step in the list, so inserting or removing an entry would break the match
 * for those after it. New steps go at the end.
 */
#include "tarvodata/internal/app/dictionary/schema/migrations.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::dictionary::schema {

core::Error Migrator::Migrate() { return trackingDB_->Migrate(trackingTable_, migrations()); }

// Creates the table, records its base columns through the repository, then adds the columns of the
// given migration through the schema. A migration of 0 stops after the base columns. The first
// failure is returned and skips the rest.
core::Error Migrator::CreateWithBase(std::string_view table, int version, int migration) {
  TC_CHECK(tablesCreator_.CreateTable(table, version));
  TC_CHECK(schema_.Repo().CreateColumn(ctx::Context::Background(), migrations::BaseColumns(table)));
  return migration ? schema_.AddColumns(migrations::Columns(migration)) : nullptr;
}

std::vector<pkg::postgres::Migration> Migrator::migrations() {
  // The number is captured by value but the Migrator by pointer, so the list must not outlive it.
  auto add = [this](int n) { return [this, n](db::Queryer&) { return schema_.AddColumns(migrations::Columns(n)); }; };
  // An empty step holds its place in the list, so the numbers after it stay right: "pos_events" is
  // ninth and uses 9.
  auto nothing = [](db::Queryer&) { return core::Error(); };
  return {
      {"init schema",
       [this](db::Queryer&) -> core::Error {
         TC_CHECK(tablesCreator_.CreateTable("events", 3));
         auto base = migrations::BaseColumns("events");
         // Puts detector_type second: base columns a, b become a, detector_type, b. The base list
         // must not be empty, or begin() + 1 would be out of range.
         base.insert(base.begin() + 1,
                     Column{.Name = "detector_type", .Type = "String", .IsNullable = false, .TableName = "events"});
         return schema_.Repo().CreateColumn(ctx::Context::Background(), base);
       }},
      {"face, visitors, queue detectors events", add(2)},
      {"lpr, listed faces, archive, ip-devices, archive", add(3)},
      {"macro alert event", add(4)},
      {"additional time fields", add(5)},
      {"listed_lpr_detected", add(6)},
      {"time_utc_nano", add(7)},
      {"add table_name column to columns table", nothing},
      {"pos_events", [this](db::Queryer&) { return CreateWithBase("pos_events", 2, 9); }},
      {"additional time fields for pos", add(10)},
      {"alert fields", add(11)},
      {"QueueLength columns", add(12)},
      {"OneLine columns", add(13)},
      {"Alert event type column", add(14)},
      {"covid events columns", add(15)},
      {"NoHeadSegment event column", add(16)},
      {"bodyTemperature event columns", add(17)},
      {"lotsObjects event columns", add(18)},
      {"NoBodySegment event column", add(19)},
      {"NoHipsSegment event column", add(20)},
      {"NoHandSegment event column", add(21)},
      {"NoFootSegment event column", add(22)},
      {"NoOtherSegment event column", add(23)},
      {"brand new events columns", add(24)},
      {"brand new alerts columns", [this](db::Queryer&) { return CreateWithBase("alerts", 3, 25); }},
      {"migrateToV2Schema", [this](db::Queryer&) { return migrateToV2Schema(); }},
      {"dropV1Columns", [this](db::Queryer&) { return dropV1Columns(); }},
      {"brand new pos events", add(28)},
      {"migratePosToV2Schema", nothing},
      {"dropV1PosColumns", [this](db::Queryer&) { return dropV1PosColumns(); }},
      {"body temperature details", add(31)},
      {"fix detector_event_id column type",
       [this](db::Queryer&) -> core::Error {
         // One list serves both calls, so exactly the columns that are dropped come back, now as
         // the list defines them. Dropping comes first because the names are still in use.
         auto col = migrations::Columns(32);
         TC_CHECK(schema_.DropColumns(col));
         return schema_.AddColumns(col);
       }},
      {"camera tvn props columns", add(33)},
      {"utc_offset column", add(34)},
      {"camera tvn props columns for alerts and pos", add(35)},
      {"audit events", [this](db::Queryer&) { return CreateWithBase("audit_events", 2, 36); }},
      {"object class column", add(37)},
      {"camera tvn props columns for audit and pos events", add(38)},
      {"bump events and alerts to v2",
       [this](db::Queryer&) -> core::Error {
         // Steps 1 and 25 asked for version 3 of these tables; this one asks for version 2. Alerts
         // are tried only if events succeeded.
         TC_CHECK(tablesCreator_.CreateTable("events", 2));
         return tablesCreator_.CreateTable("alerts", 2);
       }},
      {"face_age_x5 and face_age_x10 columns", add(40)},
      {"week column", add(41)},
      {"year_month column", add(42)},
      {"counter events", [this](db::Queryer&) { return CreateWithBase("counter_events", 2, 43); }},
      {"add delta field to counter events", add(44)},
  };
}

// Moves rows within "events" one kind at a time, picking them by event_detector_type_id.
core::Error Migrator::migrateToV2Schema() {
  auto log = pkg::logger::Log();
  for (const auto& kind : migrations::MoveKinds()) {
    // Source and target are matched by position, so both lists must grow together. They start
    // afresh for each kind: with 5 shared columns and 2 pairs, both would have 7 entries.
    std::vector<std::string> source = migrations::kSharedV1Columns, target = migrations::kSharedV2Columns;
    for (const auto& [from, to] : kind.pairs) {
      source.push_back(from);
      target.push_back(to);
    }
    log.Debug(core::Sprintf("trying to migrate %s events", kind.name));
    // The kind's rows leave the first schema as they arrive in the second, so a rerun
    // after a failure copies no kind twice.
    if (core::Error err = moveStmtBuilder_.MoveRows(storageClient_, "events", "events", source, target,
                                                    "event_detector_type_id", kind.where_value)) {
      log.WithError(err).Error(core::Sprintf("failed to migrate %s events", kind.name));
      // Stops at the first failing kind; the kinds before it stay moved.
      return err;
    }
    log.Debug(core::Sprintf("%s events successfully migrated", kind.name));
  }
  return nullptr;
}

// Runs as step 27, after the move in step 26, which still reads the old columns.
core::Error Migrator::dropV1Columns() { return schema_.DropColumns(migrations::DropV1Columns()); }

// The counterpart for the pos events columns, run as step 30 with its own list.
core::Error Migrator::dropV1PosColumns() { return schema_.DropColumns(migrations::DropV1PosColumns()); }

}  // namespace tarvodata::internal::app::dictionary::schema
