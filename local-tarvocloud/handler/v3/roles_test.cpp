// The role operations through the mounted API, over a recording role service: what each
// hands the service, what it answers, its audit records, and the security synchronization
// that is published only after the commit.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/role_double.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "local-tarvocloud/util/errors.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::RecordingRoles;

core::Error AppError(int status, const std::string& key, const std::string& description = "") {
  return util::AsError(std::make_shared<util::Error>(key, description, status));
}

std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->IsString() ? f->AsString() : "";
}

int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->IsNumber() ? f->AsInt() : -1;
}

class Roles : public testing::EngineTest {
 protected:
  void SetUpDatabase() override {
    testing::EngineTest::SetUpDatabase();
    if (!engine_) return;
    undo_.push_back(
        E().Replace(&model::ServiceSlots::RoleService, std::static_pointer_cast<model::RoleService>(roles_)));
    auto sync = std::make_shared<service::synchronization::Service>(E().Services());
    undo_.push_back(E().Replace(&model::ServiceSlots::SynchronizationService,
                                std::static_pointer_cast<model::SynchronizationService>(sync)));
    caller_ = E().CreateUser();
    token_ = E().AccessToken(caller_);
  }
  void TearDown() override {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    testing::EngineTest::TearDown();
  }
  testing::Reply As(const std::string& method, const std::string& path, const std::string& body = "") {
    return E().Do(method, path, body, {{"Authorization", token_}});
  }

  std::shared_ptr<RecordingRoles> roles_ = std::make_shared<RecordingRoles>();
  std::vector<std::function<void()>> undo_;
  model::User caller_;
  std::string token_;
};

TEST_F(Roles, SecuritySyncHandsOverTheListsAndAnswersOk) {
  auto d = E().CreateDomain(caller_);
  struct Case {
    std::string body;
    size_t roles, assignments, users;
  } cases[] = {
      {"{}", 0, 0, 0},
      {R"({"users":[{"cloudId":7,"index":"u1","login":"x","enabled":true}]})", 0, 0, 1},
      {R"({"roles":[{"cloudId":5,"index":"r1","name":" Ops ","comment":"c","timezoneId":"z"},{"index":"r2","name":"New"}],)"
       R"("userAssignments":[{"roleId":"r2","userId":"u1"}],"users":[{"cloudId":7,"index":"u1"}],"extra":1})",
       2, 1, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    size_t before = roles_->CallsOf("sync").size();
    auto r = E().Do("PUT", "/sync/security", k.body, {{"Authorization", E().DomainToken(d)}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"description\":\"OK\"}\n");
    auto calls = roles_->CallsOf("sync");
    ASSERT_EQ(calls.size(), before + 1);
    const auto& c = calls.back();
    EXPECT_EQ(c.domains, std::vector<int64_t>{d.ID});
    EXPECT_EQ(c.roles.size(), k.roles);
    EXPECT_EQ(c.assignments.size(), k.assignments);
    EXPECT_EQ(c.users.size(), k.users);
  }
  // A null record is passed over, never dereferenced.
  for (const char* body : {R"({"roles":[null]})", R"({"userAssignments":[null]})", R"({"users":[null]})"}) {
    SCOPED_TRACE(body);
    auto r = E().Do("PUT", "/sync/security", body, {{"Authorization", E().DomainToken(d)}});
    if (r.status == 422) continue;  // refused before the handler: as good
    EXPECT_EQ(r.status, 200) << r.body;
    auto got = roles_->CallsOf("sync").back();
    EXPECT_TRUE(got.roles.empty() && got.assignments.empty() && got.users.empty());
  }
  // The full body again, for the field checks below.
  ASSERT_EQ(E().Do("PUT", "/sync/security", cases[2].body, {{"Authorization", E().DomainToken(d)}}).status, 200);
  const auto c = roles_->CallsOf("sync").back();
  EXPECT_EQ(c.roles[0].CloudID, 5);
  EXPECT_EQ(c.roles[0].Index, "r1");
  EXPECT_EQ(c.roles[0].Name, " Ops ");  // the service trims
  EXPECT_EQ(c.roles[1].CloudID, 0);
  EXPECT_EQ(c.assignments[0].RoleID, "r2");
  EXPECT_EQ(c.assignments[0].UserID, "u1");
  EXPECT_EQ(c.users[0].CloudID, 7);
  EXPECT_EQ(c.users[0].Index, "u1");
}

TEST_F(Roles, SecuritySyncIsPublishedAfterTheCommitOnly) {
  auto published = testing::Recorder::Subscribe("cloud.domain.need.security.sync");
  ASSERT_NE(published, nullptr);
  auto failing = E().CreateDomain(caller_), passing = E().CreateDomain(caller_);
  // As the role service does: a changed role marks the domain, whose publication waits for the commit.
  roles_->on_sync = [](model::DBContext& c, const model::Domain& d) {
    return c.Services().SynchronizationService()->MarkDomainSecurityConfigurationChanged(c, d);
  };
  struct Case {
    core::Error fail;
    int status;
    std::string key;
  } cases[] = {
      {AppError(400, "name.cant.be.blank", "name can't be blank"), 400, "name.cant.be.blank"},
      {core::errors::New("can not change admin role assignment"), 500, "can not change admin role assignment"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    roles_->fail = k.fail;
    auto r = E().Do("PUT", "/sync/security", "{}", {{"Authorization", E().DomainToken(failing)}});
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(Str(r.JSON(), "key"), k.key) << r.body;
  }
  roles_->fail = nullptr;
  auto r = E().Do("PUT", "/sync/security", "{}", {{"Authorization", E().DomainToken(passing)}});
  EXPECT_EQ(r.status, 200) << r.body;
  // Domain ids repeat across the test databases sharing the stand-in; names do not.
  auto of = [](const model::Domain& d) {
    return [name = d.Name](const std::string& m) {
      json::Value v;
      if (json::Unmarshal(m, v) || !v.IsObject()) return false;
      const json::Value* p = v.Find("payload");
      const json::Value* dom = p && p->IsObject() ? p->Find("domain") : nullptr;
      return dom && dom->IsObject() && Str(*dom, "name") == name;
    };
  };
  EXPECT_EQ(published->WaitFor(of(passing)).size(), 1u) << "after a commit";
  // One publisher, one subject: what the failed requests had left would have come first.
  EXPECT_TRUE(published->WaitFor(of(failing), 1, core::Duration(0)).empty()) << "after a rollback";
}

TEST_F(Roles, RoleNamesOfTheListedDomains) {
  struct Case {
    std::string query;
    std::vector<std::string> names;
    core::Error fail;
    int status;
    std::string body_or_key;
    std::vector<int64_t> asked;  // empty: the service is not asked
  } cases[] = {
      {"3,1,2", {"admin", "viewer"}, nullptr, 200, "[\"admin\",\"viewer\"]\n", {3, 1, 2}},
      {"5", {}, nullptr, 200, "[]\n", {5}},
      {"5", {}, AppError(403, "access.not.allowed", "access is not allowed"), 403, "access.not.allowed", {5}},
      {"1,12345678901234567890",
       {},
       nullptr,
       400,
       "strconv.ParseInt: parsing \"12345678901234567890\": value out of range",
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    roles_->names = k.names;
    roles_->fail = k.fail;
    size_t before = roles_->CallsOf("names").size();
    auto r = As("GET", "/roles?domainIds=" + k.query);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 200)
      EXPECT_EQ(r.body, k.body_or_key);
    else
      EXPECT_EQ(Str(r.JSON(), "key"), k.body_or_key) << r.body;
    auto calls = roles_->CallsOf("names");
    if (k.asked.empty()) {
      EXPECT_EQ(calls.size(), before);
      EXPECT_EQ(Str(r.JSON(), "description"), "");
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().domains, k.asked);
      EXPECT_EQ(calls.back().acting, caller_.ID);
    }
  }
  // A piece that is not all digits is the description's to refuse.
  size_t before = roles_->CallsOf("names").size();
  auto refused = As("GET", "/roles?domainIds=1,x");
  EXPECT_GE(refused.status, 400) << refused.body;
  EXPECT_LT(refused.status, 500) << refused.body;
  EXPECT_EQ(roles_->CallsOf("names").size(), before);
}

TEST_F(Roles, CreateRoleAnswersTheStoredRoleAndAudits) {
  model::Role made;
  made.ID = 41;
  made.DomainID = 9;
  made.Name = "Ops";
  made.Created = core::Time::Date(2026, 3, 1, 10, 0, 0);
  made.CreateUserID = caller_.ID;
  roles_->role = made;
  auto r = As("PUT", "/roles", R"({"domainId":9,"name":" Ops "})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body,
            core::Sprintf(R"({"created":"2026-03-01T10:00:00.000Z","domainId":9,"id":41,"name":"Ops","userId":%d})",
                          caller_.ID) +
                "\n");
  auto call = roles_->CallsOf("create").back();
  EXPECT_EQ(call.domains, std::vector<int64_t>{9});
  EXPECT_EQ(call.name, " Ops ");
  EXPECT_EQ(call.acting, caller_.ID);

  // A role the synchronization made has no creator to show.
  made.CreateUserID.reset();
  roles_->role = made;
  r = As("PUT", "/roles", R"({"domainId":9,"name":"Ops"})");
  EXPECT_EQ(r.JSON().Find("userId"), nullptr) << r.body;

  roles_->fail = AppError(400, "role.with.that.name.already.exists", "role with that name already exists");
  r = As("PUT", "/roles", R"({"domainId":9,"name":"ops"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Str(r.JSON(), "key"), "role.with.that.name.already.exists");

  auto audit = E().AuditOf(caller_.Email, 3);
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(Str(audit[0], "event_type"), "audit.role.create.success");
  EXPECT_EQ(Int(audit[0], "user_id"), caller_.ID);
  EXPECT_EQ(Str(audit[2], "event_type"), "audit.role.create.failed");
  EXPECT_EQ(Str(audit[2], "error"), "role.with.that.name.already.exists");
}

TEST_F(Roles, BulkAssignKeepsTheOrderOfTheDomains) {
  std::vector<model::Role> used(3);
  int64_t ids[] = {9, 4, 7};
  for (int i = 0; i < 3; i++) {
    used[i].ID = 100 + i;
    used[i].DomainID = ids[i];
    used[i].Name = "Viewer";
    used[i].Created = core::Time::Date(2026, 3, 1, 10, 0, i);
  }
  roles_->roles = used;
  auto r = As("POST", "/roles/bulk", R"({"domainIds":[9,4,7],"name":"viewer","user":{"email":"t@example.com"}})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto list = r.JSON()["rolesList"];
  ASSERT_EQ(list.size(), 3u) << r.body;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Int(list[i], "id"), 100 + i);
    EXPECT_EQ(Int(list[i], "domainId"), ids[i]);
    EXPECT_EQ(Str(list[i], "name"), "Viewer");
  }
  auto call = roles_->CallsOf("bulk").back();
  EXPECT_EQ(call.domains, (std::vector<int64_t>{9, 4, 7}));
  EXPECT_EQ(call.name, "t@example.com|viewer");
  EXPECT_EQ(call.acting, caller_.ID);

  roles_->fail = AppError(400, "user.not.found", "user is not found");
  r = As("POST", "/roles/bulk", R"({"domainIds":[9],"name":"viewer","user":{"email":"nobody@example.com"}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Str(r.JSON(), "key"), "user.not.found");

  auto audit = E().AuditOf(caller_.Email, 2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(Str(audit[0], "event_type"), "audit.role.bulk.assign.success");
  EXPECT_EQ(Str(audit[0], "role"), "viewer");
  EXPECT_EQ(Str(audit[0], "assignee"), "t@example.com");
  EXPECT_EQ(Int(audit[0], "user_id"), caller_.ID);
  EXPECT_EQ(Str(audit[1], "event_type"), "audit.role.bulk.assign.failed");
  EXPECT_EQ(Str(audit[1], "assignee"), "nobody@example.com");
  EXPECT_EQ(Str(audit[1], "error"), "user.not.found");
}

TEST_F(Roles, UnassignRoleNamesTheRoleAndTheTarget) {
  auto r = As("DELETE", "/roles/42", R"({"userID":77})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  auto call = roles_->CallsOf("unassign").back();
  EXPECT_EQ(call.role, 42);
  EXPECT_EQ(call.user, 77);
  EXPECT_EQ(call.acting, caller_.ID);

  roles_->fail = AppError(400, "cant.unassign.role.from.self", "user can't an unassign role from yourself");
  r = As("DELETE", "/roles/42", core::Sprintf(R"({"userID":%d})", caller_.ID));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Str(r.JSON(), "key"), "cant.unassign.role.from.self");
  roles_->fail = core::errors::New("revoked access domain not found");
  r = As("DELETE", "/roles/42", R"({"userID":77})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Str(r.JSON(), "key"), "revoked access domain not found");

  auto audit = E().AuditOf(caller_.Email, 3);
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(Str(audit[0], "event_type"), "audit.role.revoke.success");
  EXPECT_EQ(Str(audit[1], "event_type"), "audit.role.revoke.failed");
  EXPECT_EQ(Str(audit[2], "error"), "revoked access domain not found");
}

// ---- the merge itself, through the on-site route on the real role service ----

class SecurityMerge : public testing::EngineTest {
 protected:
  struct Site {
    model::Domain d;
    model::User owner, member;
    int64_t admin = 0, viewers = 0;
  };
  Site Fresh() {
    Site s;
    s.owner = E().CreateUser();
    s.member = E().CreateUser();
    s.d = E().CreateDomain(s.owner);
    s.admin = Int("SELECT id FROM role WHERE name = 'admin' AND domain_id = $1", s.d.ID);
    s.viewers = AddRole(s, "Viewers");
    EXPECT_FALSE(
        E().DB()
            .Exec("INSERT INTO user_role (from_user_id, from_time, user_id, role_id) VALUES ($1, now(), $2, $3)",
                  s.owner.ID, s.member.ID, s.viewers)
            .error());
    return s;
  }
  int64_t AddRole(const Site& s, const std::string& name) {
    return Int(
        "INSERT INTO role (create_user_id, create_time, name, domain_id, tvn_change_time) "
        "VALUES ($1, now(), $2, $3, now()) RETURNING id",
        s.owner.ID, name, s.d.ID);
  }
  template <class... A>
  int64_t Int(const std::string& sql, const A&... a) {
    int64_t v = 0;
    EXPECT_FALSE(E().DB().QueryRow(sql, a...).Scan(v)) << sql;
    return v;
  }
  // The live roles named admin in any spelling and who holds them: what a merge must leave as it found.
  std::string AdminState(const Site& s) {
    std::string v;
    EXPECT_FALSE(E().DB()
                     .QueryRow("SELECT coalesce(string_agg(r.id || '[' || r.name || ']:' || coalesce(ur.user_id::text, "
                               "'-'), ',' ORDER BY r.id, ur.user_id), '') FROM role r LEFT JOIN user_role ur ON "
                               "ur.role_id = r.id AND ur.to_time IS NULL WHERE r.domain_id = $1 AND r.delete_time IS "
                               "NULL AND lower(btrim(r.name)) = 'admin'",
                               s.d.ID)
                     .Scan(v));
    return v;
  }
  static std::string Role(int64_t cloud_id, const std::string& index, const std::string& name) {
    return core::Sprintf(R"({"cloudId":%d,"index":%s,"name":%s})", cloud_id, json::Marshal(index), json::Marshal(name));
  }
};

TEST_F(SecurityMerge, NoInstallationMakesOrUnmakesACloudAdministrator) {
  const std::string names[] = {"admin", "ADMIN", " admin", "admin "};
  enum Use { kOnSiteName, kRelinkTarget, kRenameTarget, kRenameOfAdmin, kRenameSource, kRelinkSource };
  const char* uses[] = {"on-site name",    "relink target", "rename target",
                        "rename of admin", "rename source", "relink source"};
  for (const auto& name : names) {
    for (Use use : {kOnSiteName, kRelinkTarget, kRenameTarget, kRenameOfAdmin, kRenameSource, kRelinkSource}) {
      SCOPED_TRACE("\"" + name + "\" as " + uses[use]);
      Site s = Fresh();
      std::string roles, extra;
      int64_t source = use == kRenameSource ? (name == "admin" ? s.admin : AddRole(s, name)) : 0;
      switch (use) {
        case kOnSiteName:
          roles = Role(s.admin, "ra", "admin") + "," + Role(s.viewers, "rv", "Viewers") + "," + Role(0, "rx", name);
          break;
        case kRelinkTarget:
          roles = Role(s.admin, "ra", "admin") + "," + Role(s.viewers, "rv", "Viewers") + "," + Role(0, "rn", name);
          extra = core::Sprintf(
              R"(,"userAssignments":[{"roleId":"rn","userId":"u2"}],"users":[{"cloudId":%d,"index":"u2"}])",
              s.member.ID);
          break;
        case kRenameTarget:
          roles = Role(s.admin, "ra", "admin") + "," + Role(s.viewers, "rv", name);
          break;
        case kRenameOfAdmin:
          roles = Role(s.admin, "ra", name) + "," + Role(s.viewers, "rv", "Viewers");
          break;
        case kRenameSource:
          roles = Role(s.admin, "ra", "admin") + "," + Role(s.viewers, "rv", "Viewers");
          if (source != s.admin)
            roles += "," + Role(source, "rs", "Boss");
          else
            roles = Role(s.admin, "ra", "Boss") + "," + Role(s.viewers, "rv", "Viewers");
          break;
        case kRelinkSource: {
          // The holder of a role named so is moved onto a new on-site role.
          model::User holder = s.owner;
          if (name != "admin") {
            int64_t legacy = AddRole(s, name);
            EXPECT_FALSE(E().DB()
                             .Exec("UPDATE user_role SET role_id = $2 WHERE user_id = $1 AND to_time IS NULL",
                                   s.member.ID, legacy)
                             .error());
            holder = s.member;
            roles = Role(legacy, "rl", name) + ",";
          }
          roles += Role(s.admin, "ra", "admin") + "," + Role(0, "rn", "Night");
          extra = core::Sprintf(
              R"(,"userAssignments":[{"roleId":"rn","userId":"u9"}],"users":[{"cloudId":%d,"index":"u9"}])", holder.ID);
          break;
        }
      }
      std::string before = AdminState(s);
      ASSERT_NE(before, "");
      auto r = E().Do("PUT", "/sync/security", "{\"roles\":[" + roles + "]" + extra + "}",
                      {{"Authorization", E().DomainToken(s.d)}});
      EXPECT_EQ(r.status, use == kRelinkSource ? 500 : 200) << r.body;
      EXPECT_EQ(AdminState(s), before);
      if (use == kRelinkTarget) {
        // The member stays where the cloud put them.
        EXPECT_EQ(Int("SELECT role_id FROM user_role WHERE to_time IS NULL AND user_id = $1", s.member.ID), s.viewers);
        EXPECT_NE(E().Logs().Text().find("relink onto admin refused"), std::string::npos);
      }
    }
  }
  // The merge still does its work around what it refuses.
  Site s = Fresh();
  std::string before = AdminState(s);
  auto r = E().Do(
      "PUT", "/sync/security",
      "{\"roles\":[" + Role(s.admin, "ra", "admin") + "," + Role(s.viewers, "rv", "Viewers") + "," +
          Role(0, "rn", "Night") + "," + Role(0, "rx", " Admin ") + "]" +
          core::Sprintf(R"(,"userAssignments":[{"roleId":"rn","userId":"u2"}],"users":[{"cloudId":%d,"index":"u2"}]})",
                        s.member.ID),
      {{"Authorization", E().DomainToken(s.d)}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(AdminState(s), before);
  int64_t night = Int("SELECT id FROM role WHERE name = 'Night' AND delete_time IS NULL AND domain_id = $1", s.d.ID);
  EXPECT_NE(night, 0);
  EXPECT_EQ(Int("SELECT role_id FROM user_role WHERE to_time IS NULL AND user_id = $1", s.member.ID), night);
  // A cloud administrator's own assignment is not moved by an installation either.
  r = E().Do(
      "PUT", "/sync/security",
      "{\"roles\":[" + Role(0, "rd", "Day") + "]" +
          core::Sprintf(R"(,"userAssignments":[{"roleId":"rd","userId":"u1"}],"users":[{"cloudId":%d,"index":"u1"}]})",
                        s.owner.ID),
      {{"Authorization", E().DomainToken(s.d)}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Int("SELECT r.id FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE ur.to_time IS NULL AND "
                "ur.user_id = $1",
                s.owner.ID),
            s.admin);
}

// On a domain whose "admin" role is gone nothing stands in the way of a new one but the merge
// itself: an on-site role spelt so is not made, and the member assigned to it stays put.
TEST_F(SecurityMerge, NoInstallationMakesAnAdminRoleWhereTheDomainHasNone) {
  for (const std::string name : {"admin", " admin", "ADMIN"}) {
    SCOPED_TRACE("\"" + name + "\"");
    Site s = Fresh();
    ASSERT_FALSE(E().DB().Exec("UPDATE user_role SET to_time = now() WHERE role_id = $1", s.admin).error());
    ASSERT_FALSE(E().DB().Exec("UPDATE role SET delete_time = now() WHERE id = $1", s.admin).error());
    ASSERT_EQ(AdminState(s), "");
    auto r = E().Do("PUT", "/sync/security",
                    "{\"roles\":[" + Role(s.viewers, "rv", "Viewers") + "," + Role(0, "rx", name) + "]" +
                        core::Sprintf(R"(,"userAssignments":[{"roleId":"rx","userId":"u2"}],)"
                                      R"("users":[{"cloudId":%d,"index":"u2"}]})",
                                      s.member.ID),
                    {{"Authorization", E().DomainToken(s.d)}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(AdminState(s), "");
    EXPECT_EQ(Int("SELECT role_id FROM user_role WHERE to_time IS NULL AND user_id = $1", s.member.ID), s.viewers);
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
