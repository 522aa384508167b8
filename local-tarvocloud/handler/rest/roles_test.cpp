// The client role routes on the wire over the real role service: creation and its name
// rules, the role-name list, a domain's roles, assignment (existing, new, bulk by e-mail)
// and revocation, and the sharing journey from one user to another.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/helper/context.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::MessageKey;
using cloud::testing::Recorder;
using cloud::testing::Reply;

// A reference into v, so that it may be indexed further; null when absent.
const json::Value& At(const json::Value& v, std::string_view key) {
  // Static because the function returns a reference: a local null would be gone when the caller
  // reads it. For the same reason a result taken from a temporary, as in At(r.JSON(), "x"), holds
  // only to the end of that expression; longer use needs a named value or a copy.
  static const json::Value none;
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f ? *f : none;
}

class Roles : public cloud::testing::WebTest {
 protected:
  // Far more requests a second than a test sends: the group's limits stay out of the way.
  cloud::testing::EngineOptions WebOptions() override {
    // VsaasMode() feeds both the option and the environment variable, so a derived fixture changes
    // the mode with one override and the two cannot disagree.
    return {.vsaas = VsaasMode(),
            .env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
                    {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"},
                    {"VSAAS_MODE", VsaasMode() ? "true" : "false"}}};
  }
  virtual bool VsaasMode() { return false; }
  void SetUpDatabase() override {
    // The subscription comes before the database is set up, so events are recorded from the start
    // of a test. A failed ASSERT leaves only this function, and the base set-up is then not run.
    vsaas_ = Recorder::Subscribe("tarvodata.vsaas");
    ASSERT_NE(vsaas_, nullptr);
    WebTest::SetUpDatabase();
  }
  int64_t Count(const std::string& sql, int64_t arg) {
    // Starting at -1 keeps a failed query from looking like a count of 0. The check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    int64_t n = -1;
    core::Error err = E().DB().QueryRow(sql, arg).Scan(n);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return n;
  }
  // The id of the domain's role of that name that is not deleted.
  int64_t RoleID(const model::Domain& d, const std::string& name) {
    // Stays 0 when no row matches, which is no role's id. The name is compared exactly, so
    // "viewer" does not find a role stored as "Viewer".
    int64_t id = 0;
    core::Error err =
        E().DB()
            .QueryRow("SELECT id FROM role WHERE domain_id = $1 AND name = $2 AND delete_time IS NULL", d.ID, name)
            .Scan(id);
    EXPECT_FALSE(err) << name << ": " << err.Message();
    return id;
  }
  std::unique_ptr<Recorder> vsaas_;
};

// The cases run in order against one domain: the two duplicates are refused only because
// "Operators" was created just before them. The first case sends a blank name as a stranger and
// expects 403, which fixes that rights are checked before the name.
TEST_F(Roles, CreationKeepsNamesUniqueWithoutRegardToCase) {
  auto owner = E().CreateUser();
  auto stranger = E().CreateUser();
  auto d = E().CreateDomain(owner);
  std::string id = std::to_string(d.ID);
  struct Case {
    bool admin;
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {false, R"({"domainId":)" + id + R"(,"name":"  "})", 403, "not.authorized"},
      {true, R"({"name":"x"})", 400, ""},
      {true, R"({"domainId":)" + id + R"(,"name":""})", 400, ""},
      {true, R"({"domainId":)" + id + R"(,"name":"Operators"})", 201, ""},
      {true, R"({"domainId":)" + id + R"(,"name":"operators"})", 400, "role.with.that.name.already.exists"},
      // The service compares the trimmed name: no second role of the same name.
      {true, R"({"domainId":)" + id + R"(,"name":" Operators "})", 400, "role.with.that.name.already.exists"},
      {true, R"({"domainId":)" + id + R"(,"name":"   "})", 400, "name.cant.be.blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Api("PUT", "/roles", c.body, Auth(c.admin ? owner : stranger));
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty key in the table means that only the status is compared, as for the refusals that
    // come from binding.
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key);
    }
    if (c.status == 201) {
      const json::Value v = r.JSON();
      EXPECT_EQ(At(v, "result").AsString(), "Ok");
      EXPECT_EQ(At(v, "statusCode").AsInt(), 201);
      const auto& role = At(v, "resultObject");
      EXPECT_EQ(At(role, "name").AsString(), "Operators");
      EXPECT_EQ(At(role, "domainId").AsInt(), d.ID);
      EXPECT_EQ(At(role, "userId").AsInt(), owner.ID);
      EXPECT_GT(At(role, "id").AsInt(), 0);
      EXPECT_TRUE(At(role, "created").IsString());
    }
  }
  // Three requests named the role "Operators", "operators" and " Operators "; one row may come of
  // them.
  EXPECT_EQ(Count("SELECT count(*) FROM role WHERE domain_id = $1 AND lower(name) = 'operators'", d.ID), 1);
}

// The role "admin" is expected although the test never asks for it: a new domain already has it.
// "viewer" is created in both domains, so both filter values have something to add to the reply.
TEST_F(Roles, NamesOfSeveralDomainsOnlyForTheirAdministrator) {
  auto owner = E().CreateUser();
  auto a = E().CreateDomain(owner);
  auto b = E().CreateDomain(owner);
  // This domain has an administrator of its own, so owner has no rights in it; the refusals below
  // depend on that.
  auto other = E().CreateDomain(E().CreateUser());
  for (const auto& d : {a, b})
    ASSERT_EQ(
        Api("PUT", "/roles", R"({"domainId":)" + std::to_string(d.ID) + R"(,"name":"viewer"})", Auth(owner)).status,
        201);
  auto r =
      Api("GET", "/roles?filter[domainId]=" + std::to_string(a.ID) + "," + std::to_string(b.ID) + "&filter[type]=any",
          "", Auth(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> names;
  // Kept under a name because the loop refers into it. Looping over a reference into the temporary
  // from r.JSON() would read a value already destroyed.
  const json::Value r_body = r.JSON();
  for (const auto& n : At(r_body, "resultObject").AsArray()) names.insert(At(n, "name").AsString());
  EXPECT_EQ(names, (std::set<std::string>{"admin", "viewer"})) << r.body;

  // Without the filter the empty string itself reaches the number parser, hence the message key
  // that quotes "". In "1,x" the 1 parses, and the key names only the part that failed.
  struct Case {
    std::string query;
    int status;
    std::string key;
  } cases[] = {
      {"", 400, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"?filter[domainId]=1,x", 400, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"?filter[domainId]=" + std::to_string(a.ID) + "," + std::to_string(other.ID), 403, "access.not.allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto bad = Api("GET", "/roles" + c.query, "", Auth(owner));
    EXPECT_EQ(bad.status, c.status) << bad.body;
    EXPECT_EQ(MessageKey(bad), c.key);
  }
  auto refused =
      Api("GET", "/roles?filter[domainId]=" + std::to_string(a.ID) + "," + std::to_string(other.ID), "", Auth(owner));
  // The refusal names just the domains that the caller may not use: a and other were asked for,
  // and only other is listed.
  EXPECT_EQ(json::Marshal(At(At(refused.JSON(), "params"), "domainIds")), "[" + std::to_string(other.ID) + "]")
      << refused.body;
}

// The owner sees the built-in "admin" beside the new "viewer", and every row must carry the id of
// the domain in the path.
TEST_F(Roles, ADomainsRolesForItsMembers) {
  auto owner = E().CreateUser();
  auto d = E().CreateDomain(owner);
  ASSERT_EQ(Api("PUT", "/roles", R"({"domainId":)" + std::to_string(d.ID) + R"(,"name":"viewer"})", Auth(owner)).status,
            201);
  auto r = Api("GET", "/domains/" + std::to_string(d.ID) + "/roles", "", Auth(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> names;
  const json::Value r_body = r.JSON();
  for (const auto& n : At(r_body, "resultObject").AsArray()) {
    names.insert(At(n, "name").AsString());
    EXPECT_EQ(At(n, "domainId").AsInt(), d.ID);
  }
  EXPECT_EQ(names, (std::set<std::string>{"admin", "viewer"}));
  // An existing domain, an unreadable id and an unknown id must give a stranger the same status
  // and key, so the reply does not tell which domains exist. Each round signs in as a fresh user
  // with no role anywhere.
  for (const std::string& id : {std::to_string(d.ID), std::string("abc"), std::string("999999")}) {
    auto refused = Api("GET", "/domains/" + id + "/roles", "", Auth(E().CreateUser()));
    EXPECT_EQ(refused.status, 403) << id << refused.body;
    EXPECT_EQ(MessageKey(refused), "not.authenticated");
  }
}

// Bob first gets "guard" and then "viewer". The later steps build on that order: the second
// assignment ends the first, so "guard" is the role he no longer holds and "viewer" is the one
// left to revoke.
TEST_F(Roles, AssignmentAndRevocation) {
  auto owner = E().CreateUser();
  auto bob = E().CreateUser();
  auto d = E().CreateDomain(owner);
  auto made = Api("POST", "/domains/" + std::to_string(d.ID) + "/users/" + std::to_string(bob.ID) + "/role",
                  R"({"name":"guard"})", Auth(owner));
  ASSERT_EQ(made.status, 201) << made.body;
  // The id in the reply is compared with the stored row, so the route must answer with the role it
  // really created.
  int64_t guard = At(At(made.JSON(), "resultObject"), "id").AsInt();
  ASSERT_EQ(guard, RoleID(d, "guard"));
  ASSERT_EQ(Api("PUT", "/roles", R"({"domainId":)" + std::to_string(d.ID) + R"(,"name":"viewer"})", Auth(owner)).status,
            201);
  int64_t viewer = RoleID(d, "viewer");

  // The binder refuses id 0, and the service refuses 999999. The accepted case stands last because
  // it changes which role bob holds, and the checks after the loop expect that state.
  struct Case {
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {R"({"id":0})", 400, ""},
      {R"({"id":999999})", 403, "not.authorized"},  // a role of no domain he administers
      {R"({"id":)" + std::to_string(viewer) + "}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Api("PATCH", "/users/" + std::to_string(bob.ID) + "/role", c.body, Auth(owner));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key);
    }
    if (c.status == 200) {
      EXPECT_EQ(At(r.JSON(), "resultObject").AsString(), "OK");
    }
  }
  // The body is valid here, so the 400 can only come from the user id in the path.
  EXPECT_EQ(Api("PATCH", "/users/x/role", R"({"id":1})", Auth(owner)).status, 400);
  // The new assignment ended the old one.
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE user_id = $1 AND to_time IS NULL", bob.ID), 1);
  // Bob holds "viewer" by now, yet holding a role does not let him assign it, not even to himself.
  EXPECT_EQ(
      Api("PATCH", "/users/" + std::to_string(bob.ID) + "/role", R"({"id":)" + std::to_string(viewer) + "}", Auth(bob))
          .status,
      403);

  // Taking away a role he does not hold is a fault of no known kind.
  auto unheld = Api("DELETE", "/users/" + std::to_string(bob.ID) + "/roles/" + std::to_string(guard), "", Auth(owner));
  EXPECT_EQ(unheld.status, 500);
  // The whole body is compared: an unexpected fault must show nothing but the general key, and its
  // envelope differs from that of the other replies.
  EXPECT_EQ(unheld.body, R"({"Body":{"result":"Error","error":"internal.server.error"}})");
  auto revoked =
      Api("DELETE", "/users/" + std::to_string(bob.ID) + "/roles/" + std::to_string(viewer), "", Auth(owner));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(At(revoked.JSON(), "resultObject").AsString(), "OK");
  EXPECT_EQ(Count("SELECT count(*) FROM user_role WHERE user_id = $1 AND to_time IS NULL", bob.ID), 0);
  // The event arrives through the message bus, so the test waits for it. Just one is expected:
  // neither the replacement of "guard" nor the failed removal may announce the end of a share.
  auto events =
      vsaas_->WaitFor([](const std::string& m) { return m.find("tvdEventDeleteShareDomain") != std::string::npos; });
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Roles, BulkAssignmentByEmail) {
  auto owner = E().CreateUser();
  auto bob = E().CreateUser();
  auto a = E().CreateDomain(owner);
  auto b = E().CreateDomain(owner);
  // ids is pasted in as it stands between the brackets: "" gives [], and "9,7" gives [9,7]. The
  // order of the ids therefore reaches the service unchanged.
  auto body = [&](const std::string& ids, const std::string& email, const std::string& name) {
    return R"({"domainIds":[)" + ids + R"(],"name":")" + name + R"(","user":{"email":")" + email + R"("}})";
  };
  // An empty list of domains succeeds with no roles. The last case is the first to succeed with
  // real domains and sets the spelling "Viewer", which the request after the loop relies on. The
  // roles count is compared only for a 200.
  struct Case {
    std::string body;
    int status;
    std::string key;
    size_t roles;
  } cases[] = {
      {body("", bob.Email, "viewer"), 200, "", 0},
      {body(std::to_string(a.ID), "nobody@example.com", "viewer"), 400, "user.not.found", 0},
      {body(std::to_string(a.ID), bob.Email, " "), 400, "name.cant.be.blank", 0},
      {body(std::to_string(b.ID) + "," + std::to_string(a.ID), bob.Email, "Viewer"), 200, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Api("POST", "/roles/bulk", c.body, Auth(owner));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key);
    }
    if (c.status == 200) {
      EXPECT_EQ(At(r.JSON(), "resultObject").AsArray().size(), c.roles) << r.body;
    }
  }
  auto last = Api("POST", "/roles/bulk", body(std::to_string(b.ID) + "," + std::to_string(a.ID), bob.Email, "viewer"),
                  Auth(owner));
  ASSERT_EQ(last.status, 200) << last.body;
  // A copy, since the parsed reply it is taken from ends with this statement while roles is still
  // read below.
  const json::Value roles = At(last.JSON(), "resultObject");
  // b was created after a but asked for first, so this order shows that the reply follows the
  // request and not the ids.
  EXPECT_EQ(At(roles[0], "domainId").AsInt(), b.ID);
  EXPECT_EQ(At(roles[1], "domainId").AsInt(), a.ID);
  EXPECT_EQ(At(roles[0], "name").AsString(), "Viewer");  // found without regard to case
  // Bob has a role in domain a by now, but not the administrator's, so he may not hand out roles
  // there.
  auto refused = Api("POST", "/roles/bulk", body(std::to_string(a.ID), owner.Email, "viewer"), Auth(bob));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(MessageKey(refused), "access.not.allowed");
  auto shared =
      vsaas_->WaitFor([](const std::string& m) { return m.find("tvdEventShareDomain") != std::string::npos; });
  EXPECT_FALSE(shared.empty());
}

// Alice gives Bob "operator": he sees the domain without the administrator's rights, may
// neither list its members nor rename it, the on-site server's difference names him, and
// once revoked the domain is closed to him.
TEST_F(Roles, SharingADomainAndTakingItBack) {
  // One journey in which each step needs the state left by the one before, from the sharing to the
  // revocation, so the steps cannot be reordered.
  auto alice = E().CreateUser();
  auto bob = E().CreateUser();
  auto d = E().CreateDomain(alice, "alices site");
  // The mark lies a second before the sharing, so the new role surely falls within the difference
  // asked for later.
  core::Time before = core::Now().Add(-core::Second);
  auto shared = Api(
      "POST", "/roles/bulk",
      R"({"domainIds":[)" + std::to_string(d.ID) + R"(],"name":"operator","user":{"email":")" + bob.Email + R"("}})",
      Auth(alice));
  ASSERT_EQ(shared.status, 200) << shared.body;
  int64_t operator_id = At(At(shared.JSON(), "resultObject")[0], "id").AsInt();

  auto list = Api("GET", "/domains", "", Auth(bob));
  ASSERT_EQ(list.status, 200) << list.body;
  // Bob owns no domain himself, so the single entry must be the one shared with him.
  ASSERT_EQ(At(list.JSON(), "resultObject").AsArray().size(), 1u) << list.body;
  const json::Value seen = At(list.JSON(), "resultObject")[0];
  EXPECT_EQ(At(seen, "id").AsInt(), d.ID);
  EXPECT_FALSE(At(At(seen, "permissions"), "canBeDeleted").AsBool());
  EXPECT_FALSE(At(At(seen, "permissions"), "canManageRoles").AsBool());
  EXPECT_EQ(Api("GET", "/domains/" + std::to_string(d.ID), "", Auth(bob)).status, 200);
  // Reading the domain just worked for bob; listing its members and renaming it need the
  // administrator's role. Both refusals are a 403 with the key "not.authenticated", although he is
  // signed in.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/domains/" + std::to_string(d.ID) + "/users?include=roles", ""},
           {"PATCH", "/domains/" + std::to_string(d.ID), R"({"newName":"bobs"})"}}) {
    auto r = Api(method, path, body, Auth(bob));
    EXPECT_EQ(r.status, 403) << method << " " << path << " " << r.body;
    EXPECT_EQ(MessageKey(r), "not.authenticated");
  }

  model::Sync diff;
  // The difference is asked of the service directly and not over HTTP, so it needs a context made
  // for it here.
  core::Error err = E().Services().DoInNewContext([&](model::TVCContext& c) -> core::Error {
    diff = TC_TRY(E().Services().UserService()->GenerateDiff(c, d, before));
    return nullptr;
  });
  ASSERT_FALSE(err) << err.Message();
  // The e-mail is searched in the serialised text, which keeps the test independent of where in
  // the difference the user is listed.
  std::string dump = json::Marshal(diff);
  EXPECT_NE(dump.find(bob.Email), std::string::npos) << dump;

  auto revoked =
      Api("DELETE", "/users/" + std::to_string(bob.ID) + "/roles/" + std::to_string(operator_id), "", Auth(alice));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  // The same request answered 200 before the revocation, so the 403 comes from the lost role
  // alone. His list of domains must be empty again as well.
  auto closed = Api("GET", "/domains/" + std::to_string(d.ID), "", Auth(bob));
  EXPECT_EQ(closed.status, 403) << closed.body;
  EXPECT_EQ(MessageKey(closed), "not.authenticated");
  EXPECT_EQ(At(Api("GET", "/domains", "", Auth(bob)).JSON(), "totalCount").AsInt(), 0);
}

// Switches the whole fixture to VSaaS mode through the one hook. The tests written for Roles are
// not run again for this class; gtest runs only those that name it.
class VsaasRoles : public Roles {
 protected:
  bool VsaasMode() override { return true; }
};

// The caller is signed in and administers the domain, so a 404 can only mean that the path is not
// registered, not that access was refused.
TEST_F(VsaasRoles, TheRoleRoutesAreAbsent) {
  auto owner = E().CreateUser();
  auto d = E().CreateDomain(owner);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"PUT", "/roles"},
                                                        {"GET", "/roles?filter[domainId]=" + std::to_string(d.ID)},
                                                        {"POST", "/roles/bulk"},
                                                        {"GET", "/domains/" + std::to_string(d.ID) + "/roles"}}) {
    EXPECT_EQ(Api(method, path, "{}", Auth(owner)).status, 404) << method << " " << path;
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
