/*
 * Checks which store is built for each pairing of app and storage type, and the wording when that
 * fails. PostgreSQL is a real, empty database, while the ClickHouse address leads nowhere, so
 * those rows test the error text.
 */
#include "tarvodata/internal/pkg/storage/factory/factory.h"

#include <gtest/gtest.h>

#include "testing/pg/pg.h"

namespace tarvodata::internal::pkg::storage::factory {
namespace {

TEST(Factory, StorePerAppAndType) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  config::Config cfg;
  cfg.DbURL = (*d)->URL();
  // Nothing is expected to listen on port 1, so the client cannot start and NewForApp has to
  // report it.
  cfg.ClickHouseURL = "tcp://127.0.0.1:1?debug=false";
  cfg.ClickHouseMode = "standalone";
  struct Case {
    std::string type;
    App app;
    std::string want;  // the kind built, or the start of the fatal line
  } cases[] = {
      {"postgres", App::kDictionary, "postgres"},
      {"postgres", App::kWriter, "postgres"},
      {"postgres", App::kQuery, "postgres"},
      {"PostgreSQL", App::kDictionary, "postgres"},
      {"PostgreSQL", App::kWriter, "postgres"},
      {"PostgreSQL", App::kQuery, "failed to detect events storage dialect: PostgreSQL. unknown dialect"},
      {"", App::kQuery, "failed to detect events storage dialect: . unknown dialect"},
      {"clickhouse", App::kDictionary, "clickhouse events storage client creation error: "},
      {"clickhouse", App::kWriter, "clickhouse events storage client creation error: "},
      {"clickhouse", App::kQuery, "failed to create events storage client: "},
  };
  for (const auto& c : cases) {
    cfg.EventsStorageType = c.type;
    auto b = NewForApp(c.app, cfg);
    // The kind and the error text are folded into one string, so the table needs a single column
    // for both outcomes.
    std::string got = b.ok() ? b->kind : b.error().Message();
    // Compared by prefix, because what follows the fixed words comes from the network layer and
    // may vary between systems.
    EXPECT_TRUE(got.starts_with(c.want)) << c.type << " " << static_cast<int>(c.app) << ": " << got;
    if (b.ok()) {
      // The rows that succeed are those that built PostgreSQL, including "PostgreSQL" for the
      // dictionary and the writer.
      EXPECT_EQ(b->Client().GetName(), "postgres");
    }
  }
  cfg.EventsStorageType = "postgres";
  // A known dialect with a database that cannot be reached. The connect_timeout bounds the wait
  // should the connect hang rather than be refused.
  cfg.DbURL = "postgres://nobody:x@127.0.0.1:1/none?sslmode=disable&connect_timeout=2";
  auto bad = NewForApp(App::kWriter, cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("postgres events storage client creation error: "));
  // The same failure is worded differently for the query app, without naming the dialect.
  auto q = NewForApp(App::kQuery, cfg);
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().Message().starts_with("failed to create events storage client: "));
}

}  // namespace
}  // namespace tarvodata::internal::pkg::storage::factory
