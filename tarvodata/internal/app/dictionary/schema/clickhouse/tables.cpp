/*
 * Keeps a constant table of layouts keyed by table name and version, and turns a matching row into
 * one ClickHouse CREATE TABLE statement. The creator object holds the cluster, replication and
 * retention settings, so its callers name just a table and a version; it builds the statement and
 * passes it to a callback. An unknown pair becomes an error before the callback runs.
 */
#include "tarvodata/internal/app/dictionary/schema/clickhouse/tables.h"

#include "platform/core/fmt.h"

namespace tarvodata::internal::app::dictionary::schema::clickhouse {

namespace {

constexpr std::string_view kBase = "team__id UUID, domain__id Int64, type String, time_utc DateTime";
constexpr std::string_view kWithDetector =
    "team__id UUID, domain__id Int64, type String, detector_type String, "
    "time_utc DateTime";
constexpr std::string_view kByType = "PARTITION BY (type, toYYYYMM(toDate(time_utc)))";
constexpr std::string_view kByDetector = "PARTITION BY (detector_type, toYYYYMM(toDate(time_utc)))";
constexpr std::string_view kOrderByType = "ORDER BY (team__id, type, time_utc)";

// The views point at string literals, so they stay valid for the whole run; columns, partition and
// order enter the statement verbatim.
struct Definition {
  std::string_view table;
  int version;
  std::string_view columns, partition, order;
  bool retention;
};

// Each (table, version) pair must be unique, since the lookup stops at the first match.
// counter_events starts at version 2.
constexpr Definition kDefinitions[] = {
    {"events", 1, kBase, kByType, kOrderByType, false},
    {"events", 2, kWithDetector, kByDetector, "ORDER BY (team__id, detector_type, domain__id, time_utc)", false},
    {"events", 3, kWithDetector, kByDetector, "ORDER BY (team__id, detector_type, domain__id, time_utc)", true},
    {"alerts", 1, kBase, kByType, kOrderByType, false},
    {"alerts", 2, kBase, kByType, "ORDER BY (team__id, time_utc)", false},
    {"alerts", 3, kBase, kByType, "ORDER BY (team__id, time_utc)", true},
    {"pos_events", 1, kBase, kByType, kOrderByType, false},
    {"pos_events", 2, kBase, kByType, kOrderByType, true},
    {"audit_events", 1, kBase, kByType, kOrderByType, false},
    {"audit_events", 2, kBase, kByType, kOrderByType, true},
    {"counter_events", 2, kBase, kByType, kOrderByType, true},
};

class Creator final : public TablesCreator {
 public:
  Creator(TableCreator creator, bool on_cluster, bool replicated, int64_t ttl_days)
      : creator_(std::move(creator)), on_cluster_(on_cluster), replicated_(replicated), ttl_days_(ttl_days) {}
  core::Error CreateTable(std::string_view table, int version) override {
    // An unknown pair returns from here, so the callback is not called.
    auto s = TC_TRY(BuildCreateStatement(table, version, on_cluster_, replicated_, ttl_days_));
    // The callback gets views into the local s, so it must copy whatever it wants to keep after
    // returning.
    return creator_(table, s.engine, s.stmt);
  }

 private:
  TableCreator creator_;
  bool on_cluster_, replicated_;
  int64_t ttl_days_;
};

}  // namespace

core::Result<CreateStatement> BuildCreateStatement(std::string_view table, int version, bool on_cluster,
                                                   bool replicated, int64_t ttl_days) {
  for (const auto& d : kDefinitions) {
    if (d.table != table || d.version != version) continue;
    // With IF NOT EXISTS a repeated run succeeds but leaves an existing table's layout as it is.
    std::string s = core::Sprintf("CREATE TABLE IF NOT EXISTS %s ", d.table);
    if (on_cluster) s += "ON CLUSTER '{cluster}' ";
    s += core::Sprintf("(%s) ", d.columns);
    if (replicated)
      s += core::Sprintf("Engine = ReplicatedMergeTree('/clickhouse/tables/%s', '{replica}') ", d.table);
    else
      s += "Engine = MergeTree() ";
    s += core::Sprintf("%s %s ", d.partition, d.order);
    // Needs both a layout with retention and at least one day: events version 3 with 30 days gets
    // INTERVAL 30 DAY, while version 2 with 30, or version 3 with 0, gets no TTL clause.
    if (d.retention && ttl_days >= 1) s += core::Sprintf("TTL time_utc + INTERVAL %d DAY ", ttl_days);
    s += "SETTINGS index_granularity=8192";
    return CreateStatement{std::move(s), replicated ? "ReplicatedMergeTree" : "MergeTree"};
  }
  return core::Errorf("creator for table %s and version %d not found", table, version);
}

std::unique_ptr<TablesCreator> NewTablesCreator(TableCreator creator, bool on_cluster, bool replicated,
                                                int64_t ttl_days) {
  return std::make_unique<Creator>(std::move(creator), on_cluster, replicated, ttl_days);
}

}  // namespace tarvodata::internal::app::dictionary::schema::clickhouse
