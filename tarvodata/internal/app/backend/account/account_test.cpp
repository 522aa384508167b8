// Accounts on a database of their own: the migration, customers created and deleted again, the
// unique ids, roles and rights, and shared domains.
#include "tarvodata/internal/app/backend/account/account.h"

#include <gtest/gtest.h>

#include "testing/pg/pg.h"

namespace tarvodata::internal::app::backend::account {
namespace {

// Each test gets a new fixture with a database of its own, so tests can reuse cloud ids and count
// whole tables. Members are destroyed in reverse order, which lets the service, repository and
// pool go before the database they use; keep database declared ahead of them.
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    repo = std::make_shared<PostgresRepository>(db);
    // The migration has already run once when a test body starts.
    auto err = repo->Migrate();
    ASSERT_FALSE(err) << err.Message();
    svc = std::make_unique<Service>(repo);
  }
  // Answers -1 when the query fails or gives no row, so a broken query cannot pass for a count of
  // zero.
  int64_t Count(std::string_view sql) {
    auto rows = db->GetConnection().Query(sql);
    int64_t n = -1;
    if (rows.ok() && rows->Next()) {
      EXPECT_FALSE(rows->Scan(n));
    }
    return n;
  }
  // A customer as the consumer creates one: a user, its team of the same cloud id.
  core::Error Customer(int64_t user_cloud, int64_t team_cloud, bool rights, User* out = nullptr) {
    User u{.Name = "u" + std::to_string(user_cloud), .CloudID = user_cloud};
    Team t{.Name = "t" + std::to_string(team_cloud), .CloudID = team_cloud};
    auto err = svc->CreateUser(c, u, t, rights, rights);
    // Copied out on failure too; the ID is then still empty, because CreateUser sets it only on
    // success.
    if (out) *out = u;
    return err;
  }
  ctx::Context c;
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<PostgresRepository> repo;
  std::unique_ptr<Service> svc;
};

TEST_F(Accounts, MigrationIsTrackedOnceAndMakesSixTables) {
  // This is the second run after the one in SetUp. It must succeed and must not add another
  // tracking row.
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Count("SELECT count(*) FROM account_migrations WHERE id = 'initial'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_name IN ('users', 'teams', "
                  "'users_teams', 'roles', 'users_roles', 'shared_domains')"),
            6);
  // The column the program never writes is there.
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.columns WHERE table_name = 'roles' AND "
                  "column_name = 'can_create_presets'"),
            1);
}

TEST_F(Accounts, CreateReadAndDeleteACustomerThenCreateItAgain) {
  User u;
  ASSERT_FALSE(Customer(42, 42, true, &u));
  // A UUID written as text has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(u.ID.size(), 36u);
  auto byCloud = svc->GetUserByCloudID(c, 42);
  ASSERT_TRUE(byCloud.ok());
  EXPECT_EQ(byCloud->ID, u.ID);
  auto team = svc->GetTeamByCloudID(c, 42);
  ASSERT_TRUE(team.ok());
  EXPECT_EQ(team->Name, "t42");
  auto roles = svc->GetUserRoles(c, u.ID);
  ASSERT_TRUE(roles.ok());
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].Name, "vsaas-user");
  EXPECT_EQ((*roles)[0].TeamID, team->ID);
  EXPECT_TRUE((*roles)[0].CanCreateReports);
  EXPECT_TRUE(svc->IsUserAdminAtTeam(c, u.ID, team->ID));
  auto who = svc->GetUserRoleAndTeam(c, 42);
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->UserID, u.ID);
  EXPECT_EQ(who->TeamID, team->ID);

  ASSERT_FALSE(svc->DeleteUser(c, 42));
  EXPECT_EQ(svc->GetUserByCloudID(c, 42).error(), ErrUserNotFound);
  EXPECT_EQ(svc->GetTeamByCloudID(c, 42).error(), ErrTeamNotFound);
  // The user lookup goes through the live team, so once that is gone the answer is "no user" and
  // the role step is not reached.
  EXPECT_EQ(svc->GetUserRoleAndTeam(c, 42).error(), ErrUserNotFound);
  // Deleted bindings stay in the table with deleted_at set, so the count looks only at live ones.
  EXPECT_EQ(Count("SELECT count(*) FROM users_roles WHERE deleted_at IS NULL"), 0);
  // The deleted customer comes back with both of its ids.
  User again;
  // This works because deletion sets both cloud ids to 0 and the unique indexes cover only values
  // above 0.
  ASSERT_FALSE(Customer(42, 42, false, &again));
  EXPECT_NE(again.ID, u.ID);
  EXPECT_EQ(svc->GetUserByCloudID(c, 42)->ID, again.ID);
}

// The second case is the telling one: user 3 is inserted before team 1 is refused, so an unchanged
// row count shows that the user was rolled back as well.
TEST_F(Accounts, UniqueIdsRefuseTheWholeCustomer) {
  ASSERT_FALSE(Customer(1, 1, false));
  struct Case {
    const char* name;
    int64_t user, team;
    bool ok;
  };
  for (const Case& k : {Case{"same user cloud id", 1, 2, false}, Case{"same team cloud id", 3, 1, false},
                        Case{"new ids", 4, 4, true}}) {
    SCOPED_TRACE(k.name);
    int64_t before = Count("SELECT count(*) FROM users") + Count("SELECT count(*) FROM teams");
    auto err = Customer(k.user, k.team, false);
    EXPECT_EQ(!err, k.ok) << (err ? err.Message() : "");
    int64_t after = Count("SELECT count(*) FROM users") + Count("SELECT count(*) FROM teams");
    // An accepted customer adds one user and one team, hence 2; a refused one must leave nothing.
    EXPECT_EQ(after - before, k.ok ? 2 : 0);
  }
}

TEST_F(Accounts, RightsAndLookupsOfMissingRecords) {
  User u;
  ASSERT_FALSE(Customer(7, 7, false, &u));
  auto team = svc->GetTeamByCloudID(c, 7);
  ASSERT_TRUE(team.ok());
  auto perm = svc->CanUserCreateReports(c, u.ID, team->ID);
  ASSERT_TRUE(perm.ok());
  EXPECT_FALSE(perm->CanCreateReports);
  EXPECT_FALSE(perm->RoleID.empty());
  // A role in another team is none of this team's.
  auto other = svc->CanUserCreateReports(c, u.ID, "00000000-0000-0000-0000-000000000000");
  // A known user in a foreign team gets an empty answer without an error, while the unknown user
  // below gets ErrUserNotFound.
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->RoleID, "");
  EXPECT_EQ(svc->CanUserCreateReports(c, "00000000-0000-0000-0000-000000000000", team->ID).error(), ErrUserNotFound);
  EXPECT_FALSE(svc->IsUserAdminAtTeam(c, u.ID, team->ID));
  // Only the presence of an error is checked, as this lookup does not return ErrTeamNotFound.
  EXPECT_TRUE(svc->GetTeamByID(c, "00000000-0000-0000-0000-000000000000").error());
  auto names = svc->GetUsersNames(c, {u.ID, "00000000-0000-0000-0000-000000000000"});
  ASSERT_TRUE(names.ok());
  // The id that matches nobody is left out, with no error and no empty name.
  EXPECT_EQ(*names, (std::map<std::string, std::string>{{u.ID, "u7"}}));
  EXPECT_TRUE(svc->GetUsersNames(c, {})->empty());
}

TEST_F(Accounts, SharedDomains) {
  EXPECT_TRUE(svc->GetSharedUserDomains(c, 1)->empty());
  // Each row reads owner, domain, shared user.
  ASSERT_FALSE(svc->CreateSharedUserDomains(c, {{1, 10, 2}, {1, 11, 2}, {1, 10, 3}, {2, 12, 1}}));
  // User 1 owns 10 and 11 and is given 12 by user 2. Domain 10 is shared with two users but is
  // listed once.
  EXPECT_EQ(*svc->GetSharedUserDomains(c, 1), (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(*svc->GetSharedUserDomains(c, 3), (std::vector<int64_t>{10}));
  // One existing row fails the list as a whole.
  EXPECT_TRUE(svc->CreateSharedUserDomains(c, {{5, 50, 6}, {1, 10, 2}}));
  // The row for owner 5 was new, yet it went down with the repeated row {1, 10, 2} in the same
  // statement.
  EXPECT_TRUE(svc->GetSharedUserDomains(c, 5)->empty());
  EXPECT_TRUE(svc->CreateSharedUserDomains(c, {}));
  // Naming user 2 removes only {1, 10, 2}, so user 3 still sees domain 10.
  ASSERT_FALSE(svc->DeleteSharedDomains(c, 1, 2, {10}));
  EXPECT_EQ(*svc->GetSharedUserDomains(c, 3), (std::vector<int64_t>{10}));
  // Without a user, {1, 11, 2} and {1, 10, 3} both go. What is left for user 1 is domain 12, which
  // user 2 owns.
  ASSERT_FALSE(svc->DeleteSharedDomains(c, 1, std::nullopt, {10, 11}));
  EXPECT_EQ(*svc->GetSharedUserDomains(c, 1), (std::vector<int64_t>{12}));
  // The same key can be inserted again because the earlier row was really removed and not just
  // marked.
  ASSERT_FALSE(svc->CreateSharedUserDomains(c, {{1, 10, 2}}));
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::account
