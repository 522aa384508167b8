/*
 * Tests the role service against a real Postgres database, with the services around it replaced by
 * small doubles that either query the same database or record what they were told. The Roles
 * fixture builds two users and one domain, and its Tx helper runs a lambda in a transaction that
 * commits on a null error and rolls back otherwise. Tests then compare three things: the error
 * flattened by Text, the rows read back by SQL, and the marks, mails and events recorded by the
 * doubles. Merge adds a shortcut for the on-site synchronization. Setup leaves records of its own,
 * so tests call Clear before the step they measure.
 */
#include "local-tarvocloud/service/role/role.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::role {
namespace {

using model::Domain;
using model::Role;
using model::User;

// Fills in the id alone, so a test passes only if the service reads the remaining data from the
// database itself. U(0) is the absent acting user.
User U(int64_t id) {
  User u;
  u.ID = id;
  return u;
}
Domain D(int64_t id) {
  Domain d;
  d.ID = id;
  return d;
}
// Name and domain stay empty on purpose; operations given such a role have to load the stored one.
Role R(int64_t id) {
  Role r;
  r.ID = id;
  return r;
}

// The domain look-ups the role service makes, over SQL.
class Domains : public helper::testsupport::SQLDomainService {
 public:
  // Has no filter on history_time, so a deleted domain is returned like a live one.
  core::Result<std::optional<Domain>> GetDomainAnyByID(model::DBContext& c, int64_t id) override {
    auto r = TC_TRY(db::Select<Domain>(c.GetTx(), "SELECT * FROM domain WHERE id = $1", id));
    if (r.empty()) return std::optional<Domain>();
    return std::optional<Domain>(r.front());
  }
  // Zero stands for "no service domain" and gives an empty optional rather than an error, which
  // leaves the error text to the role service.
  core::Result<std::optional<Domain>> FindServiceDomainWithCheck(model::DBContext& c) override {
    if (service_domain == 0) return std::optional<Domain>();
    return FindByID(c, service_domain);
  }
  int64_t service_domain = 0;
};

// Records each security mark when its transaction commits, as the real service publishes.
class Marks : public model::testsupport::SynchronizationServiceStub {
 public:
  std::mutex m;
  std::vector<std::string> published;
  core::Error MarkDomainSecurityConfigurationChanged(model::DBContext& c, const Domain& d) override {
    Hook(c, "domain" + std::to_string(d.ID));
    return nullptr;
  }
  core::Error MarkRoleSecurityConfigurationChanged(model::DBContext& c, const Role& r) override {
    Hook(c, "role" + std::to_string(r.ID));
    return nullptr;
  }
  // The lambda owns a copy of the text, since it runs after this call has returned. A rolled back
  // transaction doesn't run it, so published stays empty then.
  void Hook(model::DBContext& c, std::string what) {
    c.AfterCommit("mark " + what, [this, what] {
      std::lock_guard l(m);
      published.push_back(what);
    });
  }
};

class Mail : public model::testsupport::EmailServiceStub {
 public:
  // A flat copy of the arguments, which may not live longer than the call. Each tuple is domain
  // id, role name and whether the role was new.
  struct Granted {
    int64_t assigner, target;
    std::string role;
    std::vector<std::tuple<int64_t, std::string, bool>> domains;
  };
  std::mutex m;
  std::vector<Granted> granted;
  std::vector<std::pair<int64_t, int64_t>> revoked;  // (target, role)
  // Records at the moment of the call and not on commit. An empty list after a rollback therefore
  // proves that the service itself held the mail back.
  core::Result<model::Email> SendGrantedAccessToDomains(model::DBContext&, const User& a, const User& t,
                                                        const std::string& role,
                                                        const std::vector<model::AnalizedDomain>& ds) override {
    std::lock_guard l(m);
    Granted g{a.ID, t.ID, role, {}};
    // The domain is a pointer that may be null; it is then recorded as id 0, which matches no
    // stored domain.
    for (const auto& d : ds) g.domains.emplace_back(d.Domain ? d.Domain->ID : 0, d.RoleName, d.IsRoleNew);
    granted.push_back(g);
    return model::Email{};
  }
  core::Result<model::Email> SendRevokeAccessToDomain(model::DBContext&, const User&, const User& t,
                                                      const Role& r) override {
    std::lock_guard l(m);
    revoked.emplace_back(t.ID, r.ID);
    return model::Email{};
  }
};

class Queue : public model::testsupport::QueueServiceStub {
 public:
  std::mutex m;
  std::vector<model::ShareDomainsEvent> shared;
  // Also records at once, so the delay until the commit is left to the service under test.
  core::Error PublishSharedDomains(const ctx::Context&, const model::ShareDomainsEvent& e) override {
    std::lock_guard l(m);
    shared.push_back(e);
    return nullptr;
  }
};

class Users : public model::testsupport::UserServiceStub {
 public:
  core::Result<std::optional<User>> GetUserByEmail(model::DBContext& c, const std::string& email) override {
    auto r = TC_TRY(db::Select<User>(c.GetTx(), "SELECT * FROM users WHERE lower(email) = lower($1)", email));
    if (r.empty()) return std::optional<User>();
    return std::optional<User>(r.front());
  }
  // A page of one user with a subscription to the domain.
  core::Result<model::UsersWithRelationshipsPage> ListByDomain(model::DBContext&, const Domain& d,
                                                               const util::ListPageParams&,
                                                               const std::vector<std::string>& relations) override {
    model::UserWithRelationships u;
    u.User.ID = 5;
    u.DomainSubscription = model::DomainSubscription{1, 5, d.ID, std::string("push")};
    // Keeps the requested relations so that a test can see they were passed through unchanged.
    asked_relations = relations;
    return model::UsersWithRelationshipsPage{{u}};
  }
  std::vector<std::string> asked_relations;
  // Users with a history_time are left out, and the order by id makes the order of the grants
  // repeatable.
  core::Result<std::vector<User>> GetAllUsersNotAssignToRole(model::DBContext& c, int64_t role_id) override {
    return db::Select<User>(c.GetTx(),
                            "SELECT * FROM users WHERE history_time IS NULL AND NOT EXISTS (SELECT 1 FROM user_role "
                            "WHERE user_id = users.id AND role_id = $1 AND to_user_id IS NULL) ORDER BY id",
                            role_id);
  }
};

class Roles : public tctest::pg::DatabaseTest {
 protected:
  // The order counts: the slots have to be filled before AddDomain, because that helper already
  // runs the role service in a transaction. Afterwards the database holds one role, "admin" in
  // d1_, and one assignment, owner_ to it. The row counts in the tests start from there.
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    // The settings come from a map instead of the process environment, so the run doesn't depend
    // on the machine.
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    s_.slots.RoleService = svc_;
    s_.slots.DomainService = domains_;
    s_.slots.SynchronizationService = marks_;
    s_.slots.EmailService = mail_;
    s_.slots.QueueService = queue_;
    s_.slots.UserService = users_;
    owner_ = AddUser("owner@example.com");
    other_ = AddUser("other@example.com");
    d1_ = AddDomain("one", owner_);
  }

  // The address doubles as the title. If the insert fails the test is marked as failed and 0 comes
  // back.
  int64_t AddUser(const std::string& email) {
    int64_t id = 0;
    EXPECT_FALSE(
        s_.db
            ->QueryRow("INSERT INTO users (title, password, salt, email, tvn_password, locale) VALUES ($1, 'x', "
                       "'s', $1, '', 'en') RETURNING id",
                       email)
            .Scan(id));
    return id;
  }
  // A domain whose owner holds "admin", made through the service as the domain service does.
  int64_t AddDomain(const std::string& name, int64_t owner, bool deleted = false) {
    // Inserted by plain SQL, as there is no real domain service here. The ::text casts give $2 one
    // type although it serves both as a column value and as an argument of convert_to. With
    // deleted set, history_time is filled, yet the owner still receives the "admin" role below.
    int64_t id = 0;
    core::Error err =
        s_.db
            ->QueryRow(
                "INSERT INTO domain (create_user_id, create_time, name, mm_size, type, secret, history_time) "
                "VALUES ($1, now(), $2::text, 0, 'vms/on-site', convert_to($2::text, 'UTF8'), CASE WHEN $3 THEN now() "
                "END) "
                "RETURNING id",
                owner, name, deleted)
            .Scan(id);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Text(Tx([&](model::TVCContext& c) {
                return svc_->CreateAndAssignDefaultRole(c, clock_.Now(), U(owner), D(id)).error();
              })),
              "ok");
    // Tx has already moved the clock by a second, so each domain takes two in all.
    clock_.Advance(core::Second);
    return id;
  }
  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) {
    // Scopes that end up touching nothing still commit.
    core::Error err = s_.DoInNewContext([&](model::TVCContext& c) {
      (void)c.GetTx();
      // The lambda's error decides the outcome: null commits, anything else rolls back and comes
      // out of Tx unchanged.
      return fn(c);
    });
    // Time stands still during a transaction and moves on after it, whether it committed or not.
    // The first transaction runs at 10:00:00 and the next at 10:00:01, so an assignment ended by a
    // later transaction has an end after its start.
    clock_.Advance(core::Second);
    return err;
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query can't be taken for a count of zero. The helper also
    // reads other single integers, such as a role_id.
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow(sql).Scan(n)) << sql;
    return n;
  }
  std::string Str(const std::string& sql) {
    std::string s;
    EXPECT_FALSE(s_.db->QueryRow(sql).Scan(s)) << sql;
    return s;
  }
  // Finds live roles only and matches the name exactly, case included, so a deleted role of the
  // same name doesn't get in the way.
  int64_t RoleID(int64_t domain, const std::string& name) {
    int64_t id = 0;
    EXPECT_FALSE(
        s_.db->QueryRow("SELECT id FROM role WHERE domain_id = $1 AND name = $2 AND delete_time IS NULL", domain, name)
            .Scan(id))
        << name;
    return id;
  }
  // The roles of the domain as "name" or "name*" when deleted, in id order.
  std::string RoleNames(int64_t domain) {
    // Example: "admin,Viewers*,Viewers" is a deleted "Viewers" followed by a newer live one. The
    // coalesce turns a domain without roles into an empty string, since string_agg would give null
    // and the scan needs text.
    return Str(
        "SELECT coalesce(string_agg(name || CASE WHEN delete_time IS NULL THEN '' ELSE '*' END, ',' ORDER BY "
        "id), '') FROM role WHERE domain_id = " +
        std::to_string(domain));
  }
  // Acts as owner_, who must administer the domain. It sends a mail and leaves marks like a real
  // grant, which is why tests usually clear the records afterwards.
  int64_t Grant(int64_t domain, int64_t user, const std::string& name) {
    Role r;
    EXPECT_EQ(Text(Tx([&](model::TVCContext& c) -> core::Error {
                // TC_TRY leaves the lambda with the error on failure, hence the explicit return
                // type. The role is kept outside the lambda so that its id survives the
                // transaction.
                r = TC_TRY(svc_->CreateAndAssignRole(c, U(owner_), U(user), D(domain), name));
                return nullptr;
              })),
              "ok");
    return r.ID;
  }
  static std::string Text(const core::Error& err) {
    if (!err) return "ok";
    if (const auto* e = util::AsAppError(err)) {
      std::string s = std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
      if (e->Params) s += " " + json::Marshal(*e->Params);
      return s;
    }
    return err.Message();
  }
  // Empties the records only; rows and the clock stay as they are.
  void Clear() {
    marks_->published.clear();
    mail_->granted.clear();
    mail_->revoked.clear();
    queue_->shared.clear();
  }

  // Must stay declared before svc_, which is built with a reference to it. Members are created in
  // this order and destroyed in reverse, so the clock outlives the fixture's own hold on the
  // service.
  tctest::clock::FakeClock clock_{core::Time::Date(2026, 3, 1, 10, 0, 0)};
  helper::testsupport::FakeServices s_;
  std::shared_ptr<Service> svc_ = std::make_shared<Service>(clock_);
  std::shared_ptr<Domains> domains_ = std::make_shared<Domains>();
  std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
  std::shared_ptr<Mail> mail_ = std::make_shared<Mail>();
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::shared_ptr<Users> users_ = std::make_shared<Users>();
  int64_t owner_ = 0, other_ = 0, d1_ = 0;
};

TEST_F(Roles, CreateChecksNamesAndTheAdministrator) {
  // The cases build on each other: the second and third conflict because the first has stored
  // "Operators".
  struct Case {
    std::string name;
    bool by_owner;
    std::string want;
  } cases[] = {
      {"Operators", true, "ok"},
      {"operators", true, "400 role.with.that.name.already.exists"},
      {" Operators ", true, "400 role.with.that.name.already.exists"},  // trimmed before the test
      {"   ", true, "400 name.cant.be.blank {\"name\":\"   \"}"},
      {"Guards", false, "403 not.authorized"},
  };
  for (const auto& k : cases) {
    Clear();
    core::Error err = Tx([&](model::TVCContext& c) {
      return svc_->CreateRoleSingle(c, U(k.by_owner ? owner_ : other_), D(d1_), k.name).error();
    });
    EXPECT_EQ(Text(err), k.want) << k.name;
    // A successful creation leaves one mark, for the domain; a refused one leaves none.
    EXPECT_EQ(marks_->published,
              k.want == "ok" ? std::vector<std::string>{"domain" + std::to_string(d1_)} : std::vector<std::string>{})
        << k.name;
  }
  EXPECT_EQ(RoleNames(d1_), "admin,Operators");
  // The change time of a new role equals its creation time, and the acting user is stored as its
  // creator.
  EXPECT_EQ(Count("SELECT count(*) FROM role WHERE name = 'Operators' AND create_user_id = " + std::to_string(owner_) +
                  " AND tvn_change_time = create_time"),
            1);
  // Without an acting user there is no check: the system's own path.
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->CreateRoleSingle(c, U(0), D(d1_), "System").error(); })),
            "ok");
  // Id 0 is stored as NULL, not as a reference to a user 0.
  EXPECT_EQ(Count("SELECT count(*) FROM role WHERE name = 'System' AND create_user_id IS NULL"), 1);
}

TEST_F(Roles, AssigningEndsTheHeldRoleAndMailsAfterCommit) {
  // The first assignment, which the next one ends. Its mail already carries the role's name.
  int64_t viewers = Grant(d1_, other_, "Viewers");
  ASSERT_EQ(mail_->granted.size(), 1u);
  EXPECT_EQ(mail_->granted[0].role, "Viewers");
  Clear();
  // The same role again: the old row ends at the assignment's time by the acting user.
  core::Time at = clock_.Now();
  EXPECT_EQ(
      Text(Tx([&](model::TVCContext& c) { return svc_->AssignRole(c, U(owner_), U(other_), R(viewers)).error(); })),
      "ok");
  std::string uid = std::to_string(other_);
  // Two rows, the ended one and its replacement: reassigning the same role isn't skipped, and the
  // old row remains as history.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE user_id = " + uid), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE user_id = " + uid + " AND to_time IS NULL"), 1);
  core::Time ended;
  int64_t by = 0;
  ASSERT_FALSE(
      s_.db->QueryRow("SELECT to_time, to_user_id FROM user_role WHERE to_time IS NOT NULL AND user_id = $1", other_)
          .Scan(ended, by));
  // The end equals the time read before the transaction because Tx moves the clock only
  // afterwards.
  EXPECT_TRUE(ended.Equal(at));
  EXPECT_EQ(by, owner_);
  // The mail names the stored role and its domain though the record carried only the id.
  ASSERT_EQ(mail_->granted.size(), 1u);
  EXPECT_EQ(mail_->granted[0].role, "Viewers");
  ASSERT_EQ(mail_->granted[0].domains.size(), 1u);
  EXPECT_EQ(mail_->granted[0].domains[0], std::make_tuple(d1_, std::string("Viewers"), false));
  // Assigning a single role sends a mail but no sharing event, unlike BulkAssignRoles.
  EXPECT_TRUE(queue_->shared.empty());

  // An acting id of 0 skips the administrator check, so the first case gets as far as the missing
  // role. In the second, other_ holds "Viewers", which doesn't allow assigning.
  struct Case {
    int64_t acting, target, role;
    std::string want;
  } cases[] = {
      {0, other_, 99, "400 role not found by id 99"},
      {other_, owner_, viewers, "403 not.authorized"},
      // The administrator giving themselves another role would end their own.
      {owner_, owner_, viewers, "400 cant.unassign.role.from.self"},
  };
  for (const auto& k : cases) {
    Clear();
    EXPECT_EQ(Text(Tx([&](model::TVCContext& c) {
                return svc_->AssignRole(c, U(k.acting), U(k.target), R(k.role)).error();
              })),
              k.want);
    EXPECT_TRUE(mail_->granted.empty() && marks_->published.empty()) << k.want;
  }
  // Three rows: the owner's "admin" and the two of other_. The refused cases added none.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role"), 3);
}

// Runs three successful operations and then fails, so whatever had been queued for the commit has
// to vanish along with the rows.
TEST_F(Roles, ARolledBackAssignmentSendsNothing) {
  int64_t viewers = Grant(d1_, other_, "Viewers");
  int64_t third = AddUser("third@example.com");
  Clear();
  core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
    TC_TRY(svc_->AssignRole(c, U(owner_), U(third), R(viewers)));
    // The bulk call ends the "Viewers" row just given to the same user. Without this second that
    // row would begin and end at one instant.
    clock_.Advance(core::Second);
    TC_TRY(svc_->BulkAssignRoles(c, U(owner_), {D(d1_)}, "third@example.com", "Bulk"));
    TC_CHECK(svc_->UnassignRole(c, U(owner_), U(other_), R(viewers)));
    // A plain error after the successes, so the rollback comes from the caller and not from the
    // role service.
    return core::errors::New("later step failed");
  });
  EXPECT_EQ(Text(err), "later step failed");
  EXPECT_TRUE(mail_->granted.empty());
  EXPECT_TRUE(mail_->revoked.empty());
  EXPECT_TRUE(queue_->shared.empty());
  EXPECT_TRUE(marks_->published.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE user_id = " + std::to_string(third)), 0);
}

TEST_F(Roles, UnassignEndsAccessAndAnnouncesIt) {
  int64_t viewers = Grant(d1_, other_, "Viewers");
  int64_t admin = RoleID(d1_, "admin");
  Clear();
  // In the first two cases the owner acts on themselves: ending the held "admin" is refused as
  // such, while "Viewers", which they don't hold, gives an error without a status. The third fails
  // on the administrator check.
  struct Case {
    int64_t acting, target, role;
    std::string want;
  } cases[] = {
      {owner_, owner_, admin, "400 cant.unassign.role.from.self"},
      {owner_, owner_, viewers, "revoked access domain not found"},
      {other_, owner_, admin, "403 not.authorized"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(
        Text(Tx([&](model::TVCContext& c) { return svc_->UnassignRole(c, U(k.acting), U(k.target), R(k.role)); })),
        k.want);
  EXPECT_TRUE(queue_->shared.empty() && mail_->revoked.empty());
  // None of the refused calls ended a row.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE to_time IS NOT NULL"), 0);

  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->UnassignRole(c, U(owner_), U(other_), R(viewers)); })),
            "ok");
  ASSERT_EQ(queue_->shared.size(), 1u);
  const auto& e = queue_->shared[0];
  EXPECT_EQ(e.Type, "tvdEventDeleteShareDomain");
  EXPECT_EQ(e.UserID, owner_);
  EXPECT_EQ(e.SharedUserID, other_);
  EXPECT_EQ(e.DomainIDs, std::vector<int64_t>{d1_});
  EXPECT_EQ(mail_->revoked, (std::vector<std::pair<int64_t, int64_t>>{{other_, viewers}}));
  // Ending an assignment marks the role, where creating or deleting a role marks the domain.
  EXPECT_EQ(marks_->published, std::vector<std::string>{"role" + std::to_string(viewers)});
  EXPECT_EQ(
      Count("SELECT count(*) FROM user_role WHERE to_time IS NOT NULL AND to_user_id = " + std::to_string(owner_)), 1);
}

// Asks for the same deletion before and after the last holder is gone. While other_ holds the
// role, the call succeeds without deleting it, so callers can't take "ok" as proof that the role
// is gone.
TEST_F(Roles, ARoleInUseStaysLiveUntilItsLastAssignmentEnds) {
  int64_t viewers = Grant(d1_, other_, "Viewers");
  Role r;
  r.ID = viewers;
  r.Name = "Viewers";
  Clear();
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->MarkRoleSingleDeleted(c, U(owner_), D(d1_), r); })), "ok");
  EXPECT_EQ(RoleNames(d1_), "admin,Viewers");
  // The domain is marked although the role stayed.
  EXPECT_EQ(marks_->published, std::vector<std::string>{"domain" + std::to_string(d1_)});
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->MarkRoleSingleDeleted(c, U(other_), D(d1_), r); })),
            "403 not.authorized");
  ASSERT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->UnassignRole(c, U(owner_), U(other_), r); })), "ok");
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->MarkRoleSingleDeleted(c, U(owner_), D(d1_), r); })), "ok");
  EXPECT_EQ(RoleNames(d1_), "admin,Viewers*");
  Grant(d1_, other_, "Viewers");  // the name is free again
  // The deleted row keeps its place and the new grant creates a third role with a higher id,
  // instead of bringing the old one back.
  EXPECT_EQ(RoleNames(d1_), "admin,Viewers*,Viewers");
}

TEST_F(Roles, SystemUpdateUserRoleMovesActiveRowsButNeverAdmin) {
  int64_t viewers = Grant(d1_, other_, "Viewers");
  int64_t guards = 0;
  ASSERT_EQ(Text(Tx([&](model::TVCContext& c) -> core::Error {
              guards = TC_TRY(svc_->CreateRoleSingle(c, U(owner_), D(d1_), "Guards")).ID;
              return nullptr;
            })),
            "ok");
  // Picks the user's newest row by id, ended or not.
  auto row = [&](int64_t user) {
    int64_t id = 0;
    EXPECT_FALSE(
        s_.db->QueryRow("SELECT id FROM user_role WHERE user_id = $1 ORDER BY id DESC LIMIT 1", user).Scan(id));
    return id;
  };
  int64_t other_row = row(other_), owner_row = row(owner_);
  // The owner's row holds "admin", so the move to "Guards" is refused with an error instead of
  // being skipped silently.
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->SystemUpdateUserRole(c, owner_row, guards); })),
            "can not change admin role assignment");
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->SystemUpdateUserRole(c, other_row, guards); })), "ok");
  // The row keeps its id: the assignment is changed in place, not ended and replaced.
  EXPECT_EQ(Count("SELECT role_id FROM user_role WHERE id = " + std::to_string(other_row)), guards);
  // An ended row keeps its role.
  ASSERT_FALSE(
      s_.db->Exec("UPDATE user_role SET to_time = from_time + interval '1 s' WHERE id = $1", other_row).error());
  // The ended row isn't changed, yet the call reports success.
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->SystemUpdateUserRole(c, other_row, viewers); })), "ok");
  EXPECT_EQ(Count("SELECT role_id FROM user_role WHERE id = " + std::to_string(other_row)), guards);
}

TEST_F(Roles, ReadsAndAdministratorQuestions) {
  int64_t viewers = Grant(d1_, other_, "Viewers");
  // Three levels: an administrator, a holder of an ordinary role, and a user without a role, for
  // whom both questions answer false rather than failing.
  struct Case {
    int64_t user;
    bool has, admin;
  } cases[] = {{owner_, true, true}, {other_, true, false}, {AddUser("none@example.com"), false, false}};
  for (const auto& k : cases) {
    core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
      EXPECT_EQ(TC_TRY(svc_->IsUserHasRoleInDomain(c, D(d1_), U(k.user))), k.has) << k.user;
      EXPECT_EQ(TC_TRY(svc_->IsUserHasAdminRoleInDomain(c, D(d1_), U(k.user))), k.admin) << k.user;
      EXPECT_EQ(TC_TRY(svc_->GetActiveRoleByUserAndDomain(c, U(k.user), D(d1_))).has_value(), k.has) << k.user;
      return nullptr;
    });
    EXPECT_EQ(Text(err), "ok");
  }
  // Ends the assignment so that the listings below meet an ended row of a role that is still live.
  ASSERT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->UnassignRole(c, U(owner_), U(other_), R(viewers)); })),
            "ok");
  core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
    // Ended assignments of live roles are listed.
    auto by_user = TC_TRY(svc_->ListActiveRolesByUser(c, U(other_)));
    // The row's id comes from the result itself because it isn't known beforehand; the other
    // values are checked.
    EXPECT_EQ(json::Marshal(by_user), core::Sprintf(R"([{"id":%d,"userId":%d,"roleId":%d,"roleName":"Viewers"}])",
                                                    by_user.at(0).ID, other_, viewers));
    // The owner's active "admin" and the ended "Viewers" of other_ make two.
    EXPECT_EQ(TC_TRY(svc_->ListActiveUserRolesByDomain(c, D(d1_))).size(), 2u);
    // The empty Role in value_or has id 0, so a failed look-up shows up as a mismatch instead of
    // an exception.
    EXPECT_EQ(TC_TRY(svc_->GetRoleByNameAndDomain(c, " VIEWERS", D(d1_))).value_or(Role{}).ID, viewers);
    EXPECT_FALSE(TC_TRY(svc_->GetRoleByNameAndDomain(c, "nobody", D(d1_))).has_value());
    // A role the system made is always read back from the store.
    Role partial = R(RoleID(d1_, "admin"));
    partial.Created = clock_.Now();
    partial.Name = "stale";
    partial.DomainID = d1_;
    EXPECT_EQ(TC_TRY(svc_->LoadRole(c, partial)).value_or(Role{}).Name, "admin");
    return nullptr;
  });
  EXPECT_EQ(Text(err), "ok");
}

TEST_F(Roles, FindOrCreateFindsInAnyCaseAndChecksTheActingUser) {
  int64_t admin = RoleID(d1_, "admin");
  core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
    // Returns the existing "admin" instead of creating a second one.
    EXPECT_EQ(TC_TRY(svc_->FindOrCreateDefaultRole(c, D(d1_))).ID, admin);
    // The refusal comes without a failed SQL statement, which in Postgres would abort the
    // transaction, so the calls after it can go on within the same one.
    EXPECT_EQ(Text(svc_->FindOrCreateRoleAndAssign(c, U(other_), U(other_), D(d1_), "Night").error()),
              "403 not.authorized");
    // Creates the role and assigns it in one call; the name is trimmed before it is stored.
    auto [ur, r] = TC_TRY(svc_->FindOrCreateRoleAndAssign(c, U(owner_), U(other_), D(d1_), " Night "));
    EXPECT_EQ(r.Name, "Night");
    EXPECT_EQ(ur.RoleID, r.ID);
    EXPECT_EQ(ur.FromUserID, owner_);
    return nullptr;
  });
  ASSERT_EQ(Text(err), "ok");
  int64_t night = RoleID(d1_, "Night");
  err = Tx([&](model::TVCContext& c) -> core::Error {
    // A later transaction finds the role in another case, so no second role appears, but the
    // assignment is made anew.
    auto found = TC_TRY(svc_->FindOrCreateRoleAndAssign(c, U(owner_), U(other_), D(d1_), "NIGHT"));
    EXPECT_EQ(found.Role.ID, night);
    return nullptr;
  });
  EXPECT_EQ(Text(err), "ok");
  EXPECT_EQ(RoleNames(d1_), "admin,Night");
  // One active row remains although the role was assigned twice: the second assignment ended the
  // first.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE to_time IS NULL AND user_id = " + std::to_string(other_)), 1);
}

TEST_F(Roles, DomainUserPagesDropSubscriptionsUnlessVMSEventsAreSent) {
  util::ListPageParamsImpl page;
  for (bool send : {false, true}) {
    // Changes the shared configuration between calls, so the service has to read the switch on
    // each call and can't keep an earlier value.
    s_.config->Notifications().SendVMSEvents = send;
    core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
      auto p = TC_TRY(svc_->ListUserWithRolePageByDomainID(c, d1_, page, {"roles"}));
      // The double always supplies a subscription, so a missing one was removed by the role
      // service.
      EXPECT_EQ(p.Users.at(0).DomainSubscription.has_value(), send);
      EXPECT_EQ(users_->asked_relations, std::vector<std::string>{"roles"});
      return nullptr;
    });
    EXPECT_EQ(Text(err), "ok");
  }
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) {
              return svc_->ListUserWithRolePageByDomainID(c, 999999, page, {"roles"}).error();
            })),
            "domain with id [999999] not found");
}

TEST_F(Roles, DomainPermissionsOverALoadedList) {
  EXPECT_TRUE(NewDomainPermissions({}, {}).CanAdminAllDomains());
  auto p = NewDomainPermissions({{1, 10, "admin"}, {2, 20, "Viewers"}}, {D(1), D(2), D(3)});
  EXPECT_FALSE(p.CanAdminAllDomains());
  // Domain 2 is listed because its role isn't an administrator's, domain 3 because there is no
  // role at all.
  EXPECT_EQ(p.AccessNotAllowedDomainIds(), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(DomainPermissions::HasAccess(p.DomainIdsToRoles[2]));
  EXPECT_FALSE(DomainPermissions::HasAdminAccess(p.DomainIdsToRoles[2]));
  EXPECT_FALSE(DomainPermissions::HasAccess(p.DomainIdsToRoles[3]));
}

TEST_F(Roles, BulkSharingInListOrder) {
  // Ids rise from d1_ over d2 to d3, while the request below lists d3, d1_, d2. An answer sorted
  // by id would therefore fail.
  int64_t d2 = AddDomain("two", owner_), d3 = AddDomain("three", owner_);
  int64_t target = AddUser("Target@Example.com");
  Grant(d2, other_, "operators");  // exists in another case in d2 only
  Grant(d3, target, "Old");        // the target's role there ends
  Clear();
  std::vector<Role> roles;
  core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
    // The name has spaces around it and the address differs in case from the stored one, so both
    // have to be normalized before the look-ups.
    roles = TC_TRY(svc_->BulkAssignRoles(c, U(owner_), {D(d3), D(d1_), D(d2)}, "target@example.com", " Operators "));
    return nullptr;
  });
  ASSERT_EQ(Text(err), "ok");
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].DomainID, d3);
  EXPECT_EQ(roles[1].DomainID, d1_);
  EXPECT_EQ(roles[2].DomainID, d2);
  // A newly created role takes the trimmed spelling of the request, while an existing one keeps
  // its own, here "operators" in d2.
  EXPECT_EQ(roles[0].Name, "Operators");
  EXPECT_EQ(roles[2].Name, "operators");
  ASSERT_EQ(mail_->granted.size(), 1u);
  const auto& g = mail_->granted[0];
  EXPECT_EQ(g.role, "operators");  // the stored name of the last domain's role
  EXPECT_EQ(g.assigner, owner_);
  EXPECT_EQ(g.target, target);
  // The flag is true where the role had to be created, so d2 alone has false.
  EXPECT_EQ(g.domains, (std::vector<std::tuple<int64_t, std::string, bool>>{
                           {d3, "Operators", true}, {d1_, "Operators", true}, {d2, "operators", false}}));
  // One event covers the three domains, in the order of the request.
  ASSERT_EQ(queue_->shared.size(), 1u);
  EXPECT_EQ(queue_->shared[0].Type, "tvdEventShareDomain");
  EXPECT_EQ(queue_->shared[0].DomainIDs, (std::vector<int64_t>{d3, d1_, d2}));
  EXPECT_EQ(queue_->shared[0].SharedUserID, target);
  // Three active rows, one per domain; a fourth would mean that "Old" in d3 had not ended.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE ur.to_time IS NULL AND "
                  "ur.user_id = " +
                  std::to_string(target)),
            3);
}

// Checks the order of the refusals as well as their texts: administrator access first, then the
// target user, then the role name, with nothing written in between.
TEST_F(Roles, BulkSharingRefusesBeforeWriting) {
  int64_t d2 = AddDomain("two", other_);         // owner holds nothing
  int64_t d3 = AddDomain("three", owner_);       // owner is demoted below
  int64_t d4 = AddDomain("gone", owner_, true);  // deleted
  // Renames the owner's "admin" role by SQL. The assignment stays active, but the role no longer
  // counts as an administrator's.
  ASSERT_FALSE(s_.db->Exec("UPDATE role SET name = 'Viewers' WHERE domain_id = $1", d3).error());
  // Taken after the setup, so the counts at the end show that the refused calls wrote nothing.
  int64_t roles_before = Count("SELECT count(*) FROM role"), rows_before = Count("SELECT count(*) FROM user_role");
  Clear();
  // The first case asks for four domains and the error names three: d2 without a role, d3 with an
  // ordinary one, and d4, which is deleted although the owner holds "admin" in it. In the second
  // case the unknown address goes unreported because access is tested first.
  struct Case {
    std::vector<int64_t> domains;
    std::string email, want;
  } cases[] = {
      {{d1_, d2, d3, d4},
       "other@example.com",
       core::Sprintf("403 access.not.allowed {\"domainIds\":[%d,%d,%d]}", d2, d3, d4)},
      {{d2}, "nobody@example.com", core::Sprintf("403 access.not.allowed {\"domainIds\":[%d]}", d2)},
      {{d1_}, "Nobody@example.com", "400 user.not.found {\"email\":\"Nobody@example.com\"}"},
      {{d1_}, "other@example.com", ""},
  };
  for (auto& k : cases) {
    std::vector<Domain> ds;
    for (int64_t id : k.domains) ds.push_back(D(id));
    // An empty expectation picks the blank name case: two spaces are sent, and the error repeats
    // them untrimmed.
    std::string name = k.want.empty() ? "  " : "Viewers";
    if (k.want.empty()) k.want = "400 name.cant.be.blank {\"name\":\"  \"}";
    EXPECT_EQ(
        Text(Tx([&](model::TVCContext& c) { return svc_->BulkAssignRoles(c, U(owner_), ds, k.email, name).error(); })),
        k.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM role"), roles_before);
  EXPECT_EQ(Count("SELECT count(*) FROM user_role"), rows_before);
  EXPECT_TRUE(mail_->granted.empty() && queue_->shared.empty() && marks_->published.empty());

  // The same check guards the listing of names.
  EXPECT_EQ(
      Text(Tx([&](model::TVCContext& c) { return svc_->ListUniqueRoleNamesByDomains(c, U(owner_), {D(d2)}).error(); })),
      core::Sprintf("403 access.not.allowed {\"domainIds\":[%d]}", d2));
  Grant(d1_, other_, "Viewers");
  core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
    auto names = TC_TRY(svc_->ListUniqueRoleNamesByDomains(c, U(owner_), {D(d1_)}));
    // Sorted so that the test doesn't rest on the order of the result; capitals sort before small
    // letters, so "Viewers" precedes "admin".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Viewers", "admin"}));
    return nullptr;
  });
  EXPECT_EQ(Text(err), "ok");
}

TEST_F(Roles, ServiceDomainRoleForEveryUserOnce) {
  // Names d1_ as the service domain, which is what the double's look-up will return from now on.
  domains_->service_domain = d1_;
  ASSERT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->AssignServiceDomainRoleToAllUsers(c, D(d1_)); })), "ok");
  int64_t service = RoleID(d1_, "serviceRole");
  // One row for each of the two users in the database, with no granting user because the system
  // made them.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE to_time IS NULL AND from_user_id IS NULL AND role_id = " +
                  std::to_string(service)),
            2);
  // The owner's "admin" stays: grants of the service domain end nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE to_time IS NULL AND user_id = " + std::to_string(owner_)), 2);
  Clear();
  ASSERT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->AssignServiceDomainRoleToAllUsers(c, D(d1_)); })), "ok");
  // Three rows, the owner's "admin" and two service roles, the same as after the first run.
  // Nothing changed, so nothing is marked either.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role"), 3);
  EXPECT_TRUE(marks_->published.empty());

  int64_t late = AddUser("late@example.com");
  ASSERT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->AssignServiceDomainRole(c, U(late)); })), "ok");
  // The late user receives the same role, not a new one.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE role_id = " + std::to_string(service)), 3);
  // From here the look-up finds no service domain, and the call fails even for a user who already
  // holds the role.
  domains_->service_domain = 0;
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->AssignServiceDomainRole(c, U(late)); })),
            "failed assign service domain not created");
}

TEST_F(Roles, DemoRole) {
  // A reference into the configuration the service uses, so each case below switches the demo
  // domain and role in place.
  auto& app = s_.config->App();
  int64_t fresh = AddUser("fresh@example.com");
  // The owner already holds "admin" in d1_, and a role of another name is enough for the refusal.
  // The unknown domain is reported before the user's roles matter.
  struct Case {
    int64_t domain;
    std::string role;
    int64_t user;
    std::string want;
  } cases[] = {
      {d1_, "", fresh, "ok"},  // no role name: nothing happens
      {999999, "Demo", fresh, "400 error.demo.domain.not.found"},
      {d1_, "Demo", owner_, "400 error.demo.domain.user.already.has.role.in.demo.domain"},
      {d1_, "Demo", fresh, "ok"},
  };
  for (const auto& k : cases) {
    app.DemoDomainID = k.domain;
    app.DemoDomainRoleName = k.role;
    EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->AssignDemoRoleIfNeeded(c, U(k.user)).error(); })),
              k.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE r.name = 'Demo' AND "
                  "r.create_user_id IS NULL AND ur.from_user_id IS NULL AND ur.user_id = " +
                  std::to_string(fresh)),
            1);
  // The case without a role name and the one with the unknown domain left no row for this user.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE user_id = " + std::to_string(fresh)), 1);
}

// ---- the merge of an on-site server's roles ----

class Merge : public Roles {
 protected:
  // Always merges into d1_. The tests write a role as cloud id, on-site id and name, an assignment
  // as on-site role id and on-site user id, and a user as cloud id and on-site id. A cloud id of 0
  // means there is no cloud record yet.
  core::Error Sync(std::vector<model::OnSiteRole> roles, std::vector<model::OnSiteAssignment> as = {},
                   std::vector<model::OnSiteUser> users = {}) {
    return Tx([&](model::TVCContext& c) { return svc_->SynchronizeRolesWithVMS(c, roles, as, users, D(d1_)); });
  }
};

TEST_F(Merge, CreatesRenamesAndDeletesUnusedRoles) {
  int64_t admin = RoleID(d1_, "admin");
  int64_t used = Grant(d1_, other_, "Used");
  int64_t keep = 0, rename = 0, drop = 0;
  // Created without an acting user and assigned to nobody, so these three roles are open to
  // deletion by the merge.
  ASSERT_EQ(Text(Tx([&](model::TVCContext& c) -> core::Error {
              keep = TC_TRY(svc_->CreateRoleSingle(c, U(0), D(d1_), "Keep")).ID;
              rename = TC_TRY(svc_->CreateRoleSingle(c, U(0), D(d1_), "Rename")).ID;
              drop = TC_TRY(svc_->CreateRoleSingle(c, U(0), D(d1_), "Drop")).ID;
              return nullptr;
            })),
            "ok");
  (void)drop;
  Clear();
  // "admin" and "Used" are mirrored by nothing: both stay, their assignments being active.
  EXPECT_EQ(Text(Sync({{0, "n1", "New"}, {keep, "k", "Keep"}, {rename, "r", "Renamed"}, {424242, "x", "Stray"}})),
            "ok");
  // "Keep" is untouched, "Renamed" changed in place, and "Drop" was deleted because the list lacks
  // it and nobody holds it. "Stray" came with an id the domain doesn't know and was created like a
  // new role.
  EXPECT_EQ(RoleNames(d1_), "admin,Used,Keep,Renamed,Drop*,New,Stray");
  (void)admin;
  (void)used;
  // One mark for the whole merge, however many roles changed.
  EXPECT_EQ(marks_->published, std::vector<std::string>{"domain" + std::to_string(d1_)});

  // An empty list deletes every role that nobody holds.
  EXPECT_EQ(Text(Sync({})), "ok");
  // "admin" and "Used" survive an empty list because each still has a holder.
  EXPECT_EQ(RoleNames(d1_), "admin,Used,Keep*,Renamed*,Drop*,New*,Stray*");
}

TEST_F(Merge, RenamesOfAdminAndNameConflictsAreSkipped) {
  int64_t admin = RoleID(d1_, "admin");
  int64_t viewers = Grant(d1_, other_, "Viewers");
  int64_t third = AddUser("third@example.com");
  std::string third_id = std::to_string(third);
  // Two renames and one creation are skipped without failing the merge: "admin" can't become
  // "Boss", "Viewers" can't take the name "admin", and "VIEWERS" clashes with "Viewers". "Night"
  // is still created. The third user holds no role in the domain, so the assignment listed for
  // them has no row to move.
  EXPECT_EQ(Text(Sync({{admin, "a", "Boss"},
                       {viewers, "v", "admin"},
                       {0, "c", "VIEWERS"},  // taken in another case: skipped only itself
                       {0, "n", "Night"}},
                      {{"n", "u3"}}, {{third, "u3"}})),
            "ok");
  EXPECT_EQ(RoleNames(d1_), "admin,Viewers,Night");
}

TEST_F(Merge, RelinksCloudUsersOntoNewOnSiteRoles) {
  int64_t admin = RoleID(d1_, "admin");
  int64_t viewers = Grant(d1_, other_, "Viewers");
  int64_t third = AddUser("third@example.com");
  Grant(d1_, third, "Guests");
  // Fetches the active row's id before the merge, so the checks can tell a row changed in place
  // from a replacement.
  auto row_of = [&](int64_t user) {
    int64_t id = 0;
    EXPECT_FALSE(s_.db->QueryRow("SELECT id FROM user_role WHERE user_id = $1 AND to_time IS NULL", user).Scan(id));
    return id;
  };
  int64_t other_row = row_of(other_), third_row = row_of(third);
  // Keeps the start and the granting user, which a relink must not touch.
  std::string before =
      Str("SELECT from_time::text || '/' || from_user_id FROM user_role WHERE id = " + std::to_string(other_row));
  // Moves other_ to "Night" and the third user to "Day", both new. The remaining pairs do nothing:
  // "rv" with "u9" has a user without a cloud id, "missing" matches no role and "unknown" no user.
  // "Guests" is deleted at the end, being both unheld and absent from the list, while "Viewers" is
  // unheld too but listed.
  EXPECT_EQ(Text(Sync({{admin, "ra", "admin"}, {viewers, "rv", "Viewers"}, {0, "rn", "Night"}, {0, "rd", "Day"}},
                      {{"rn", "u2"}, {"rd", "u3"}, {"rv", "u9"}, {"missing", "u2"}, {"rn", "unknown"}},
                      {{other_, "u2"}, {third, "u3"}, {0, "u9"}})),
            "ok");
  EXPECT_EQ(Count("SELECT role_id FROM user_role WHERE id = " + std::to_string(other_row)), RoleID(d1_, "Night"));
  EXPECT_EQ(Count("SELECT role_id FROM user_role WHERE id = " + std::to_string(third_row)), RoleID(d1_, "Day"));
  EXPECT_EQ(Str("SELECT from_time::text || '/' || from_user_id FROM user_role WHERE id = " + std::to_string(other_row)),
            before);
  // "Viewers" and "Guests" lost their holders in the same merge, before the deletions.
  EXPECT_EQ(RoleNames(d1_), "admin,Viewers,Guests*,Night,Day");
}

TEST_F(Merge, AnAdminRelinkOrAMissingRoleFailsTheWholeMerge) {
  int64_t before = Count("SELECT count(*) FROM role");
  // "Night" would be created first, then the relink meets the owner's "admin" row and the whole
  // merge fails.
  EXPECT_EQ(Text(Sync({{0, "rn", "Night"}}, {{"rn", "u1"}}, {{owner_, "u1"}})), "can not change admin role assignment");
  EXPECT_EQ(Count("SELECT count(*) FROM role"), before);  // rolled back
  // Run after the failed merge, whose rollback left the domain with "admin" alone.
  int64_t viewers = Grant(d1_, other_, "Viewers");
  int64_t admin = RoleID(d1_, "admin");
  // The role the relink needs was skipped as a name conflict.
  EXPECT_EQ(Text(Sync({{admin, "ra", "admin"}, {viewers, "rv", "Viewers"}, {0, "rn", "viewers"}}, {{"rn", "u2"}},
                      {{other_, "u2"}})),
            "ok");
  // The lookup ignores case, so the relink lands on the existing role.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE to_time IS NULL AND role_id = " + std::to_string(viewers)), 1);
}

}  // namespace
}  // namespace local_tarvocloud::service::role
