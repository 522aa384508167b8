/*
 * Makes the events storage client first, and the kind of client it gets decides which table
 * definitions and statement builder go with it. The registry comes in as a callback, asked only
 * when a table is renamed, because it may itself be built later from the returned parts.
 */
#include "tarvodata/internal/app/dictionary/startup/startup.h"

#include "tarvodata/internal/app/dictionary/schema/clickhouse/tables.h"
#include "tarvodata/internal/app/dictionary/schema/postgres/tables.h"

namespace tarvodata::internal::app::dictionary::startup {

namespace factory = pkg::storage::factory;

core::Result<Parts> BuildParts(const config::Config& cfg, std::function<schema::Schema*()> schema) {
  pkg::storage::clickhouse::Options ch;
  // An empty callback, or one that still gives null, makes the hook succeed without restoring any
  // column.
  ch.after_rename = [schema](std::string_view table) -> core::Error {
    schema::Schema* s = schema ? schema() : nullptr;
    return s ? s->RestoreColumns(table) : core::Error();
  };
  Parts d;
  d.built = TC_TRY(factory::NewForApp(factory::App::kDictionary, cfg, std::move(ch)));
  if (d.built.clickhouse) {
    // The table creator keeps this bare pointer, so the client held in built must outlive it.
    auto* client = d.built.clickhouse.get();
    if (core::Error err = pkg::storage::clickhouse::CheckTTL(client->ServerVersion(), cfg.EventsRecordTTLDays))
      return core::Errorf("clickhouse events storage client creation error: %w", err);
    bool on_cluster = cfg.ClickHouseMode == "cluster-ddl";
    // "cluster-ddl" sets both flags, "cluster" only this one, and any other mode neither.
    bool replicated = on_cluster || cfg.ClickHouseMode == "cluster";
    d.ddl = std::make_unique<pkg::storage::clickhouse::StatementBuilder>(on_cluster, client->Modern());
    d.tables = schema::clickhouse::NewTablesCreator(
        [client](std::string_view t, std::string_view e, std::string_view s) { return client->CreateTable(t, e, s); },
        on_cluster, replicated, cfg.EventsRecordTTLDays);
  } else {
    d.ddl = std::make_unique<pkg::storage::postgres::StatementBuilder>();
    d.tables = schema::postgres::NewTablesCreator(d.built.postgres->GetConnection());
  }
  return d;
}

}  // namespace tarvodata::internal::app::dictionary::startup
