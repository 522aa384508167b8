/*
 * Builds the events store that an app's settings ask for and words a failure for the app that
 * asked. NewForApp picks the dialect, opens that client and puts it in a Built, whose Client
 * method then hides which of the two it is.
 */
#include "tarvodata/internal/pkg/storage/factory/factory.h"

#include "platform/core/fmt.h"

namespace tarvodata::internal::pkg::storage::factory {

const std::vector<std::string>& EventsTables() {
  static const std::vector<std::string> kTables = {"events", "alerts", "pos_events", "audit_events", "counter_events"};
  return kTables;
}

// Needs a Built that came from a successful NewForApp: with neither pointer set, the last line
// would dereference null.
EventsStorageClient& Built::Client() const {
  if (clickhouse) return *clickhouse;
  return *postgres;
}

core::Result<Built> NewForApp(App app, const config::Config& cfg, clickhouse::Options ch_opts,
                              postgres::Options pg_opts) {
  Built b;
  bool ch = cfg.EventsStorageType == "clickhouse";
  // Only the query app insists on a known name. For the others whatever is not exactly
  // "clickhouse" means PostgreSQL, so "PostgreSQL" works for the writer and fails for the query
  // app.
  if (app == App::kQuery && !ch && cfg.EventsStorageType != "postgres")
    return core::Errorf("failed to detect events storage dialect: %s. unknown dialect", cfg.EventsStorageType);
  if (ch) {
    b.kind = "clickhouse";
    auto c = clickhouse::NewEventsStorageClient(cfg.ClickHouseURL, cfg.ClickHouseMode, std::move(ch_opts));
    if (!c.ok()) {
      if (app == App::kQuery) return core::Errorf("failed to create events storage client: %w", c.error());
      return core::Errorf("clickhouse events storage client creation error: %w", c.error());
    }
    b.clickhouse = std::move(*c);
    return b;
  }
  b.kind = "postgres";
  // With no tables and 0 days the PostgreSQL client starts no clean-up thread. Filling them for
  // the dictionary alone keeps several apps from deleting the same expired rows.
  std::vector<std::string> tables;
  int64_t days = 0;
  if (app == App::kDictionary) {
    tables = EventsTables();
    days = cfg.EventsRecordTTLDays;
  }
  auto p = postgres::NewEventsStorageClient(cfg.DbURL, std::move(tables), days, std::move(pg_opts));
  if (!p.ok()) {
    if (app == App::kQuery) return core::Errorf("failed to create events storage client: %w", p.error());
    return core::Errorf("postgres events storage client creation error: %w", p.error());
  }
  b.postgres = std::move(*p);
  return b;
}

}  // namespace tarvodata::internal::pkg::storage::factory
