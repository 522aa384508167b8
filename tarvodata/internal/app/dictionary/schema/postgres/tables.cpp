/*
 * Creates the events tables on PostgreSQL from a fixed list of definitions. A request for a table
 * and version must match an entry exactly, and its statements then run in order on the caller's
 * connection. Each statement has IF NOT EXISTS, so a request for an existing table leaves its
 * columns alone and adds only the indexes it lacks.
 */
#include "tarvodata/internal/app/dictionary/schema/postgres/tables.h"

#include <vector>

#include "platform/core/fmt.h"

namespace tarvodata::internal::app::dictionary::schema::postgres {

namespace {

// The columns a table starts with; later ones are added by migrations. The catalogue gets its rows
// for them from migrations::BaseColumns, so the two must be changed together.
constexpr const char* kBase = "team__id UUID, domain__id bigint, type text, time_utc timestamp";

// The table's own statement comes first in stmts, since the index statements need the table.
struct Definition {
  std::string_view table;
  int version;
  std::vector<std::string> stmts;
};

std::vector<Definition> Definitions() {
  auto table = [](std::string_view t, std::string_view cols) {
    return core::Sprintf("CREATE TABLE IF NOT EXISTS %s (%s)", t, cols);
  };
  // The cast in the date index is allowed because time_utc has no time zone: PostgreSQL indexes
  // only immutable expressions, and casting a timestamptz to a date depends on the session's zone.
  std::vector<std::string> events_v1 = {table("events", kBase),
                                        "CREATE INDEX IF NOT EXISTS idx_event_team_id ON events (team__id)",
                                        "CREATE INDEX IF NOT EXISTS idx_event_date ON events ((time_utc::DATE))"};
  std::vector<std::string> events_v2 = {
      table("events", "team__id UUID, domain__id bigint, type text, detector_type text, time_utc timestamp"),
      "CREATE INDEX IF NOT EXISTS idx_event_team_id ON events (team__id)",
      "CREATE INDEX IF NOT EXISTS idx_event_date ON events ((time_utc::DATE))",
      "CREATE INDEX IF NOT EXISTS idx_event_detector_type ON events (detector_type)"};
  std::vector<std::string> alerts_v1 = {table("alerts", kBase)};
  std::vector<std::string> alerts_v2 = {table("alerts", kBase),
                                        "CREATE INDEX IF NOT EXISTS idx_alert_team_id ON alerts (team__id)",
                                        "CREATE INDEX IF NOT EXISTS idx_alert_date ON alerts ((time_utc::DATE))",
                                        "CREATE INDEX IF NOT EXISTS idx_alert_type ON alerts (type)"};
  std::vector<std::string> pos_v1 = {table("pos_events", kBase)};
  std::vector<std::string> audit_v1 = {table("audit_events", kBase)};
  std::vector<std::string> counter_v2 = {table("counter_events", kBase)};
  return {
      {"events", 1, events_v1},      {"events", 2, events_v2},          {"events", 3, events_v2},
      {"alerts", 1, alerts_v1},      {"alerts", 2, alerts_v2},          {"alerts", 3, alerts_v2},
      {"pos_events", 1, pos_v1},     {"pos_events", 2, pos_v1},         {"audit_events", 1, audit_v1},
      {"audit_events", 2, audit_v1}, {"counter_events", 2, counter_v2},
  };
}

// Builds the list once and searches it on each call; a pair that is not listed is an error, not a
// fallback to another version.
class Creator final : public TablesCreator {
 public:
  explicit Creator(pkg::storage::Connection& conn) : conn_(conn), defs_(Definitions()) {}
  core::Error CreateTable(std::string_view table, int version) override {
    for (const auto& d : defs_) {
      if (d.table != table || d.version != version) continue;
      // The first failing statement ends the call and earlier ones stay in effect; a repeated
      // request passes over them and goes on.
      for (const auto& s : d.stmts) TC_CHECK(conn_.Exec(s).error());
      return nullptr;
    }
    return core::Errorf("creator for table %s and version %d not found", table, version);
  }

 private:
  pkg::storage::Connection& conn_;
  std::vector<Definition> defs_;
};

}  // namespace

std::unique_ptr<TablesCreator> NewTablesCreator(pkg::storage::Connection& conn) {
  return std::make_unique<Creator>(conn);
}

}  // namespace tarvodata::internal::app::dictionary::schema::postgres
