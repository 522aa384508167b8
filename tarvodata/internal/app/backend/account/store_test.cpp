// The account store's column lists against the migrated tables.
#include "tarvodata/internal/app/backend/account/store.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/backend/account/store_columns.h"
#include "tarvodata/internal/pkg/postgres/testing/columns.h"

namespace tarvodata::internal::app::backend::account {
namespace {

class AccountStore : public pkg::postgres::testsupport::StoreTest {};

// A column added to a table and not to its lists fails here: the readers would not scan it and
// the inserts would leave it to its default.
TEST_F(AccountStore, ListsNameEveryColumnOfTheirTable) {
  core::Error err = PostgresRepository(db).Migrate();
  ASSERT_FALSE(err) << err.Message();
  using namespace store::columns;
  const std::set<std::string> times{"created_at", "updated_at", "deleted_at"};
  // The right the program never grants nor reads.
  const std::set<std::string> role_unread{"created_at", "updated_at", "deleted_at", "can_create_presets"};
  pkg::postgres::testsupport::ExpectListsCoverTables(
      db->GetConnection(),
      {
          {"user read", "users", kUser, times},
          {"team read", "teams", kTeam, times},
          {"role read", "roles", kRole, role_unread, "r"},
          {"permission read",
           "roles",
           kPermission,
           {"created_at", "updated_at", "deleted_at", "can_create_presets", "name", "team_id", "is_admin"},
           "r"},
          {"user insert", "users", kUserInsert, {"id", "deleted_at"}},
          {"team insert", "teams", kTeamInsert, {"id", "deleted_at"}},
          {"team insert with its id", "teams", kTeamWithIDInsert, {"deleted_at"}},
          {"team member insert", "users_teams", kUserTeamInsert, {"deleted_at"}},
          {"role insert", "roles", kRoleInsert, {"id", "deleted_at", "can_create_presets"}},
          {"role binding insert", "users_roles", kUserRoleInsert, {"deleted_at"}},
          {"shared domain insert", "shared_domains", kSharedDomainInsert, {"deleted_at"}},
      });
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::account
