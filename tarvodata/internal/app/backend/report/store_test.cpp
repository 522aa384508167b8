// The report store's column lists against the migrated tables.
#include "tarvodata/internal/app/backend/report/store.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/backend/report/store_columns.h"
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

namespace tarvodata::internal::app::backend::report {
namespace {

class ReportStore : public pkg::postgres::testsupport::StoreTest {};

// A column added to a table and not to its lists fails here: the readers would not scan it and
// the inserts would leave it to its default.
TEST_F(ReportStore, ListsNameEveryColumnOfTheirTable) {
  core::Error err = PostgresRepository(db).Migrate("");
  ASSERT_FALSE(err) << err.Message();
  using namespace store::columns;
  // A report's flags, its place behind its preset and its group's name are worked out per
  // read, never stored.
  auto unread = [](std::initializer_list<std::string> more) {
    std::set<std::string> out{"can_be_updated", "can_be_deleted", "need_update", "group_name"};
    out.insert(more);
    return out;
  };
  const std::set<std::string> binding_keys{"created_at", "updated_at", "deleted_at", "role_id", "report_id"};
  pkg::postgres::testsupport::ExpectListsCoverTables(
      db->GetConnection(),
      {
          {"report read", "reports", kReport, unread({"created_at", "updated_at", "deleted_at"})},
          {"preset list", "reports", kPresetSummary,
           unread({"created_at", "updated_at", "deleted_at", "content", "template", "team_id", "preset_id", "version"}),
           "r"},
          {"user's list", "reports", kUserSummary,
           unread({"created_at", "updated_at", "deleted_at", "content", "template", "team_id"}), "r"},
          {"user's list flags",
           "reports_roles",
           kUserSummary,
           {"created_at", "updated_at", "deleted_at", "role_id", "report_id", "read"},
           "rr"},
          {"user's full list", "reports", kUserFull,
           unread({"created_at", "updated_at", "deleted_at", "team_id", "group_id"}), "r"},
          {"user's full list flags",
           "reports_roles",
           kUserFull,
           {"created_at", "updated_at", "deleted_at", "role_id", "report_id", "read"},
           "rr"},
          {"binding flags", "reports_roles", kPermissions, binding_keys},
          {"filter read", "reports_filters", kFilter, {}},
          {"filter insert", "reports_filters", kFilterInsert, {}},
          {"report insert", "reports", kReportInsert, unread({"deleted_at"})},
          {"binding insert", "reports_roles", kBindingInsert, {"deleted_at"}},
      });
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::report
