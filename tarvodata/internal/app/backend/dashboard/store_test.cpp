// The dashboard store's column lists against the migrated tables.
#include "tarvodata/internal/app/backend/dashboard/store.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/backend/dashboard/store_columns.h"
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

namespace tarvodata::internal::app::backend::dashboard {
namespace {

class DashboardStore : public pkg::postgres::testsupport::StoreTest {};

// A column added to a table and not to its lists fails here: the readers would not scan it and
// the inserts would leave it to its default.
TEST_F(DashboardStore, ListsNameEveryColumnOfTheirTable) {
  core::Error err = PostgresRepository(db).Migrate();
  ASSERT_FALSE(err) << err.Message();
  // Counted and named per catalogue row, never stored.
  const std::set<std::string> computed{"downloads", "trend", "owner", "rows_count"};
  std::set<std::string> dashboard{"created_at", "updated_at", "deleted_at", "fork_revision", "fts_vector"};
  dashboard.insert(computed.begin(), computed.end());
  std::set<std::string> catalogue{"created_at", "updated_at",    "deleted_at", "fork_id",
                                  "version",    "public",        "widgets",    "layout",
                                  "style",      "common_filter", "fts_vector", "fork_revision"};
  catalogue.insert(computed.begin(), computed.end());
  std::set<std::string> insert{"id", "deleted_at", "fts_vector", "fork_revision"};
  insert.insert(computed.begin(), computed.end());
  pkg::postgres::testsupport::ExpectListsCoverTables(
      db->GetConnection(),
      {
          {"dashboard read", "dashboards", store::columns::kDashboard, dashboard, "d"},
          {"catalogue read", "dashboards", store::columns::kCatalogue, catalogue, "d"},
          {"dashboard insert", "dashboards", store::columns::kInsert, insert},
          {"link insert", "users_dashboards", store::columns::kLinkInsert, {"deleted_at"}},
          {"download insert", "dashboards_downloads", store::columns::kDownloadInsert, {"id", "deleted_at"}},
      });
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::dashboard
