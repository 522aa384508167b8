/*
 * Checks the ClickHouse statements as exact text, and the creator's hand-over, without a database.
 * The first test compares full statements for chosen settings, then walks a list of known pairs to
 * see that each builds and has a TTL clause just when expected. The second puts a recording
 * callback in the store's place and checks what reaches it, for a known pair and an unknown one.
 */
#include "tarvodata/internal/app/dictionary/schema/clickhouse/tables.h"

#include <gtest/gtest.h>

namespace tarvodata::internal::app::dictionary::schema::clickhouse {
namespace {

// Folds both outcomes into one string, so a case can expect either a statement with its engine or
// an error, told apart by the "err " prefix.
std::string Show(std::string_view table, int version, bool on_cluster, bool replicated, int64_t ttl) {
  auto s = BuildCreateStatement(table, version, on_cluster, replicated, ttl);
  return s.ok() ? s->engine + ": " + s->stmt : "err " + s.error().Message();
}

TEST(ClickHouseTables, Statements) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Show("events", 3, true, true, 30),
       "ReplicatedMergeTree: CREATE TABLE IF NOT EXISTS events ON CLUSTER '{cluster}' (team__id UUID, domain__id "
       "Int64, type String, detector_type String, time_utc DateTime) Engine = "
       "ReplicatedMergeTree('/clickhouse/tables/events', '{replica}') PARTITION BY (detector_type, "
       "toYYYYMM(toDate(time_utc))) ORDER BY (team__id, detector_type, domain__id, time_utc) TTL time_utc + INTERVAL "
       "30 DAY SETTINGS index_granularity=8192"},
      {Show("alerts", 3, false, false, 0),
       "MergeTree: CREATE TABLE IF NOT EXISTS alerts (team__id UUID, domain__id Int64, type String, time_utc "
       "DateTime) Engine = MergeTree() PARTITION BY (type, toYYYYMM(toDate(time_utc))) ORDER BY (team__id, "
       "time_utc) SETTINGS index_granularity=8192"},
      {Show("events", 2, false, false, 30),
       "MergeTree: CREATE TABLE IF NOT EXISTS events (team__id UUID, domain__id Int64, type String, detector_type "
       "String, time_utc DateTime) Engine = MergeTree() PARTITION BY (detector_type, toYYYYMM(toDate(time_utc))) "
       "ORDER BY (team__id, detector_type, domain__id, time_utc) SETTINGS index_granularity=8192"},
      {Show("events", 1, false, true, 5),
       "ReplicatedMergeTree: CREATE TABLE IF NOT EXISTS events (team__id UUID, domain__id Int64, type String, "
       "time_utc DateTime) Engine = ReplicatedMergeTree('/clickhouse/tables/events', '{replica}') PARTITION BY "
       "(type, toYYYYMM(toDate(time_utc))) ORDER BY (team__id, type, time_utc) SETTINGS index_granularity=8192"},
      {Show("counter_events", 2, false, true, 1),
       "ReplicatedMergeTree: CREATE TABLE IF NOT EXISTS counter_events (team__id UUID, domain__id Int64, type "
       "String, time_utc DateTime) Engine = ReplicatedMergeTree('/clickhouse/tables/counter_events', '{replica}') "
       "PARTITION BY (type, toYYYYMM(toDate(time_utc))) ORDER BY (team__id, type, time_utc) TTL time_utc + INTERVAL "
       "1 DAY SETTINGS index_granularity=8192"},
      {Show("counter_events", 1, false, false, 0), "err creator for table counter_events and version 1 not found"},
      {Show("events", 4, false, false, 0), "err creator for table events and version 4 not found"},
  };
  // A mismatch is reported and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Every known pair builds; retention only where the definition has it.
  struct Pair {
    // The pairs are listed by hand, as the definitions are private to their own source file; a new
    // version is covered by this loop only once it gets a row here.
    std::string_view table;
    int version;
    bool ttl;
  } pairs[] = {{"events", 1, false},      {"events", 2, false},       {"events", 3, true},
               {"alerts", 1, false},      {"alerts", 2, false},       {"alerts", 3, true},
               {"pos_events", 1, false},  {"pos_events", 2, true},    {"audit_events", 1, false},
               {"audit_events", 2, true}, {"counter_events", 2, true}};
  for (const auto& p : pairs) {
    auto s = BuildCreateStatement(p.table, p.version, false, false, 7);
    // Stops the test on a failed build, because the checks below read through the result.
    ASSERT_TRUE(s.ok()) << p.table << p.version;
    // Seven days are asked for with each pair, so a missing clause can come only from the
    // definition: events 2 expects none, events 3 expects one.
    EXPECT_EQ(s->stmt.find("TTL time_utc + INTERVAL 7 DAY") != std::string::npos, p.ttl) << p.table << p.version;
    // Zero days drops the clause even where the definition allows retention.
    EXPECT_EQ(BuildCreateStatement(p.table, p.version, false, false, 0)->stmt.find("TTL"), std::string::npos);
  }
}

TEST(ClickHouseTables, CreatorHandsTheStatementToTheStore) {
  std::vector<std::string> seen;
  auto c = NewTablesCreator(
      [&](std::string_view t, std::string_view e, std::string_view s) {
        // Copies the views, which point into a statement local to CreateTable. The 55 characters
        // end inside the cluster clause: 27 for the opening words with their trailing space, 11
        // for "pos_events ", 11 for "ON CLUSTER " and 6 for "'{clus".
        seen.push_back(std::string(t) + "|" + std::string(e) + "|" + std::string(s.substr(0, 55)));
        return core::Error();
      },
      true, true, 0);
  EXPECT_FALSE(c->CreateTable("pos_events", 2));
  EXPECT_EQ(c->CreateTable("pos_events", 3).Message(), "creator for table pos_events and version 3 not found");
  // A single entry shows that the failed call for version 3 did not reach the callback.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"pos_events|ReplicatedMergeTree|CREATE TABLE IF NOT EXISTS pos_events ON CLUSTER "
                                      "'{clus"}));
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema::clickhouse
