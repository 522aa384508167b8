// The domain operations on the wire: the agent's address, connecting by a code, managed
// domains, renames, fields, reads, deletion, the lists and the data loader switch.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/backend/models/models.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/handler/v3/testing/domain_doubles.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::DomainsTest;
using testing::EngineOptions;
using testing::Reply;

// Domain operations are sent through the engine as HTTP requests and checked by status, error key,
// exact body, database rows, audit records and the calls the doubles recorded. The fixtures differ
// in their settings, mainly the environment the engine starts with. Order matters inside a test,
// because audit records are compared by position and rows of a case table share the same domains.
// Error keys are read through this helper, which returns "<no key>" and the body when there is
// none, so that a failed comparison shows the reply. The last two tests call the shared
// conversions directly, without an engine.
std::string Key(const Reply& r) {
  json::Value v = r.JSON();
  const json::Value* k = v.IsObject() ? v.Find("key") : nullptr;
  return k && k->IsString() ? k->AsString() : "<no key> " + r.body;
}

std::string Str(int64_t v) { return std::to_string(v); }

// The part of the request that stays the same, kept without its braces so that AgentBody can put
// the area in front of it.
const char* const kAgentBody =
    R"("tvrAgent":{"branchName":"b","buildNumber":"1","planKey":"p","revisionNumber":"r"},"version":"1")";

// An empty area leaves the member out altogether, so the "" cases below stand for an absent area
// and not for an empty one.
std::string AgentBody(const std::string& area) {
  return "{" + (area.empty() ? "" : R"("area":")" + area + R"(",)") + kAgentBody + "}";
}

// ---- the agent's address ----

struct AreaCase {
  // What is sent as the area, and the exact reply without its closing newline.
  std::string area, body;
};

class TvrConnWithInternalHost : public DomainsTest {
 protected:
  // The two hosts differ in address as well as in the secured flag, so a reply that mixed the
  // pairs would be noticed.
  EngineOptions Options() override {
    return {.env = {{"TARVOCLOUD_TVR_CONNECTION_HOST", "ext.example:443"},
                    {"TARVOCLOUD_TVR_CONNECTION_INTERNAL_HOST", "int.example:8080"},
                    {"TARVOCLOUD_TVR_CONNECTION_INTERNAL_SECURED", "false"},
                    {"TARVOCLOUD_TVR_AGENT_GET_ALL_UNITS_INTERVAL", "30s"}}};
  }
};

class TvrConnWithoutInternalHost : public TvrConnWithInternalHost {
 protected:
  // These settings replace the inherited ones and are not added to them: the internal host and the
  // interval are unset here, while the internal flag is still false.
  EngineOptions Options() override {
    return {.env = {{"TARVOCLOUD_TVR_CONNECTION_HOST", "ext.example:443"},
                    {"TARVOCLOUD_TVR_CONNECTION_INTERNAL_SECURED", "false"}}};
  }
};

TEST_F(TvrConnWithInternalHost, TheAreaPicksTheAddressAndTheFlagsComeFromTheDomain) {
  auto owner = E().CreateUser();
  auto d = E().CreateDomain(owner);
  ASSERT_FALSE(
      E().DB().Exec("UPDATE domain SET run_data_loader = false, run_proxy = true WHERE id = $1", d.ID).error());
  // The end shared by all four replies. Members come in alphabetical order, and run_data_loader =
  // false shows as no runDataLoader member at all, whereas connSecured is written even when it is
  // false.
  const std::string tail = R"("getAllUnitsInterval":"30s","runConfigSync":true,"runProxy":true})";
  // Only the exact word "external" picks the external pair. An absent area and "External" with a
  // capital letter both get the internal one.
  std::vector<AreaCase> cases{
      {"external", R"({"connAddr":"ext.example:443","connSecured":true,)" + tail},
      {"internal", R"({"connAddr":"int.example:8080","connSecured":false,)" + tail},
      {"", R"({"connAddr":"int.example:8080","connSecured":false,)" + tail},
      {"External", R"({"connAddr":"int.example:8080","connSecured":false,)" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("area " + c.area);
    // Both forms of the domain token that the helper makes must lead to the same reply.
    for (bool bearer : {true, false}) {
      auto r = E().Do("POST", "/tvrConn", AgentBody(c.area), Auth(E().DomainToken(d, bearer)));
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, c.body + "\n");
    }
  }
}

TEST_F(TvrConnWithoutInternalHost, OnlyTheExternalPairIsLeft) {
  auto d = E().CreateDomain(E().CreateUser());
  ASSERT_FALSE(
      E().DB().Exec("UPDATE domain SET run_data_loader = true, run_proxy = false WHERE id = $1", d.ID).error());
  // The unset interval is written as "0s", and this time it is runProxy that is false and
  // therefore left out.
  const std::string tail = R"("getAllUnitsInterval":"0s","runConfigSync":true,"runDataLoader":true})";
  // Asking for "internal" where there is no such host gives no address and the internal flag,
  // false. An absent or unknown area falls back to the external pair, so what counts as the
  // default depends on whether an internal host is set.
  std::vector<AreaCase> cases{
      {"internal", R"({"connSecured":false,)" + tail},
      {"", R"({"connAddr":"ext.example:443","connSecured":true,)" + tail},
      {"elsewhere", R"({"connAddr":"ext.example:443","connSecured":true,)" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("area " + c.area);
    auto r = E().Do("POST", "/tvrConn", AgentBody(c.area), Auth(E().DomainToken(d)));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.body + "\n");
  }
}

TEST_F(TvrConnWithInternalHost, AGoneDomainIsToldToStopAndABadTokenFails) {
  auto d = E().CreateDomain(E().CreateUser());
  std::string token = E().DomainToken(d);
  // Setting history_time marks the domain as deleted while its row stays. The token was made
  // before that and is still accepted, so the agent gets a 200 with a reason and not an
  // authorization error.
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET history_time = now() WHERE id = $1", d.ID).error());
  auto gone = E().Do("POST", "/tvrConn", AgentBody("external"), Auth(token));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"connSecured":false,"reason":"domain.deleted.in.cloud"})"
                       "\n");

  auto bad = E().Do("POST", "/tvrConn", AgentBody("external"), Auth("Bearer not-a-token"));
  EXPECT_EQ(bad.status, 500) << bad.body;
  EXPECT_NE(Key(bad).find("token"), std::string::npos) << bad.body;
  // An access token is no domain token.
  auto access = E().Do("POST", "/tvrConn", AgentBody("external"), Auth(E().AccessToken(E().CreateUser())));
  EXPECT_EQ(access.status, 500) << access.body;
}

// ---- connecting an installation ----

class Connect : public DomainsTest {};

TEST_F(Connect, ACodeMakesOneDefaultDomainWhoseTokenWorks) {
  auto user = E().CreateUser();
  auto code = E().Do("POST", "/domainAddTokens", "", Auth(E().AccessToken(user)));
  ASSERT_EQ(code.status, 200) << code.body;
  std::string token = code.JSON()["token"].AsString();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(E().Do("POST", "/domainAddTokens", "", Auth(E().AccessToken(user))).JSON()["token"].AsString(), token)
      << "the unused code is kept";

  // The empty name must come out as "Default" in the row, while the audit record further down
  // keeps the name as it was sent.
  std::string body = R"({"name":"","systemType":"whatever","userCode":")" + token + R"("})";
  auto made = E().Do("POST", "/domains", body);
  ASSERT_EQ(made.status, 200) << made.body;
  json::Value v = made.JSON();
  int64_t id = v["domainId"].AsInt();
  // ID, name, type and creator are tested in one count, so 1 means that all four hold.
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = " + Str(id) +
                  " AND name = 'Default' AND type = "
                  "'vms/on-site' AND create_user_id = " +
                  Str(user.ID)),
            1);
  // rfind with position 0 looks at the start of the text only, which makes it a prefix test.
  EXPECT_EQ(v["publicKey"].AsString().rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u) << made.body;
  auto addr = E().Do("POST", "/tvrConn", AgentBody("external"), Auth("Bearer " + v["domainToken"].AsString()));
  EXPECT_EQ(addr.status, 200);
  // No reason in the reply means that the token just handed out was recognised as that of a living
  // domain.
  EXPECT_EQ(addr.JSON().Find("reason"), nullptr) << addr.body;

  // The same body a second time: the code was spent by the first connection.
  auto again = E().Do("POST", "/domains", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Key(again), "token.already.used");
  auto unknown = E().Do("POST", "/domains", R"({"name":"n","systemType":"s","userCode":"no-such-code"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Key(unknown), "not.found.user.token");
  // Neither refusal may leave a domain behind, so the one made first is still the only one.
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE create_user_id = " + Str(user.ID)), 1);

  // Records are found by email here, so only the success turns up. The two refusals carry no user
  // and have to be searched for in the raw messages.
  auto audit = E().AuditOf(user.Email);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.domain.connect.success");
  EXPECT_EQ(audit[0]["domain_id"].AsInt(), id);
  EXPECT_EQ(audit[0]["domain"].AsString(), "");
  // A refused code names no domain and no user.
  auto refused = E().Audit().WaitFor(
      [](const std::string& m) { return m.find(R"("audit.domain.connect.failed")") != std::string::npos; }, 2);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find(R"("error":"token.already.used")"), std::string::npos) << refused[0];
  EXPECT_EQ(refused[0].find("user_name"), std::string::npos) << refused[0];
}

class ConnectInVSaaSMode : public DomainsTest {
 protected:
  EngineOptions Options() override { return {.vsaas = true}; }
};

TEST_F(ConnectInVSaaSMode, EveryPathToTheCollectionIsRefused) {
  // All four spellings resolve to the collection's path, and each must be refused alike. DoRaw
  // takes the whole path, so the base is put in front by hand, where Do adds it itself.
  for (std::string path : {"/domains", "/domains/", "//domains", "/x/../domains"}) {
    SCOPED_TRACE(path);
    auto r = E().DoRaw("POST", std::string(testing::Engine::kBase) + path,
                       R"({"name":"n","systemType":"s","userCode":"c"})");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
  }
  // Only POST is closed on the collection; reading the list must go on working in this mode.
  auto list = E().Do("GET", "/domains", "", Auth(E().AccessToken(E().CreateUser())));
  EXPECT_EQ(list.status, 200) << list.body;
  auto managed =
      E().Do("POST", "/domains/managed", R"({"domainManagedFields":[]})", Auth(E().AccessToken(E().CreateAdmin())));
  // The empty field list keeps this creation from succeeding, so the check rules out just the 405
  // and leaves the actual status open.
  EXPECT_NE(managed.status, 405) << managed.body;
}

// ---- renaming and deleting ----

class Changes : public DomainsTest {};

TEST_F(Changes, ADomainTokenRenamesItsOwnDomainWhateverThePath) {
  auto owner = E().CreateUser();
  auto caller = E().CreateDomain(owner, "caller");
  auto other = E().CreateDomain(owner, "other");
  // The path names one domain and the token another. The token's domain must be renamed, with the
  // blanks around the name trimmed, and the path's domain must keep its name.
  auto r = E().Do("PATCH", "/domains/" + Str(other.ID), R"({"newName":"  Renamed  "})", Auth(E().DomainToken(caller)));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  EXPECT_EQ(v["domainId"].AsInt(), caller.ID);
  EXPECT_EQ(v["name"].AsString(), "Renamed");
  EXPECT_EQ(v["cloudAuthority"].AsString(), "");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE name = 'other' AND id = " + Str(other.ID)), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE name = 'Renamed' AND id = " + Str(caller.ID)), 1);
}

TEST_F(Changes, AUserRenamesWhereTheyAdminister) {
  auto owner = E().CreateUser();
  auto viewer = E().CreateUser();
  auto d = E().CreateDomain(owner, "mine");
  Grant(viewer, d, "viewer");
  // The owner administers this one too, so its refusal below comes from the domain's type and not
  // from a missing role.
  auto managed = Domain(owner, "vms/managed");
  // The rows run in order and only the first changes anything. The count after the loop relies on
  // this: "New name" must survive the four refusals.
  struct Case {
    std::string name;
    const model::User& who;
    int64_t id;
    std::string new_name;
    int status;
    std::string key;
  } cases[] = {
      {"admin", owner, d.ID, "New name", 200, ""},
      {"no admin role", viewer, d.ID, "Other", 401, "error.not.admin.role.in.domain"},
      {"managed", owner, managed.ID, "Other", 403, "error.forbidden.update.domain.name"},
      {"missing", owner, 999999, "Other", 404, "domain.not.found"},
      {"blank", owner, d.ID, "   ", 400, "error.domain.name.cant.be.blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = E().Do("PATCH", "/domains/" + Str(c.id), R"({"newName":")" + c.new_name + R"("})",
                    Auth(E().AccessToken(c.who)));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(Key(r), c.key);
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE name = 'New name' AND id = " + Str(d.ID)), 1);
  // The owner's first request was the successful rename, so index 0 is that record whatever the
  // later refusals add.
  auto audit = E().AuditOf(owner.Email, 1);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.domain.update.success");
  EXPECT_EQ(audit[0]["new_name"].AsString(), "New name");
}

TEST_F(Changes, ADomainDeletesOnlyItselfAndTheDeletionIsAnnounced) {
  // The recorder has to be listening before the deletion, or the announcement would pass unheard.
  auto vsaas = testing::Recorder::Subscribe("tarvodata.vsaas");
  ASSERT_NE(vsaas, nullptr);
  auto owner = E().CreateUser();
  auto self = E().CreateDomain(owner, "self");
  auto other = E().CreateDomain(owner, "other");
  // Connected to the tunnel so that the deletion has an installation to tell; the unbind call is
  // looked for in the recorded calls below.
  tvr_.Connect(self.ID, {});
  std::string token = E().DomainToken(self);

  // Renaming with a domain token ignores the path, but deletion does not: a path that names
  // another domain is refused and that domain stays.
  auto foreign = E().Do("DELETE", "/domains/" + Str(other.ID), "", Auth(token));
  EXPECT_EQ(foreign.status, 500);
  EXPECT_EQ(Key(foreign), "domainID can delete only himself");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + Str(other.ID)), 1);

  auto own = E().Do("DELETE", "/domains/" + Str(self.ID), "", Auth(token));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body, R"({"description":"ok"})"
                      "\n");
  // Deletion sets history_time and keeps the row, which is why the row can still be counted.
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE history_time IS NOT NULL AND id = " + Str(self.ID)), 1);
  auto announced = vsaas->WaitFor([&](const std::string& m) {
    return m.find("tvdEventDeleteDomain") != std::string::npos && m.find(Str(self.ID)) != std::string::npos;
  });
  EXPECT_EQ(announced.size(), 1u);
  bool unbound = false;
  for (const auto& call : tvr_.Calls()) unbound |= call.path == "/api/v1/cc/domain/unbind";
  EXPECT_TRUE(unbound);
  // From now on the installation's agent is told to stop.
  auto addr = E().Do("POST", "/tvrConn", AgentBody(""), Auth(token));
  EXPECT_EQ(addr.JSON()["reason"].AsString(), "domain.deleted.in.cloud");
}

TEST_F(Changes, AUserDeletesWhereTheyAdminister) {
  auto owner = E().CreateUser();
  auto viewer = E().CreateUser();
  auto d = E().CreateDomain(owner);
  Grant(viewer, d, "viewer");
  auto refused = E().Do("DELETE", "/domains/" + Str(d.ID), "", Auth(E().AccessToken(viewer)));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Key(refused), "error.not.admin.role.in.domain");
  auto missing = E().Do("DELETE", "/domains/999999", "", Auth(E().AccessToken(owner)));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Key(missing), "domain.not.found");
  // The header gives the request a known client address, which the audit record must repeat as its
  // ip.
  auto r = E().Do("DELETE", "/domains/" + Str(d.ID), "",
                  {{"Authorization", E().AccessToken(owner)}, {"X-Real-Ip", "198.51.100.7"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The owner made two requests, the missing domain first and then the deletion. The viewer's
  // refusal is filed under the viewer's email and does not shift these positions.
  auto audit = E().AuditOf(owner.Email, 2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.domain.delete.failed");
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.domain.delete.success");
  EXPECT_EQ(audit[1]["ip"].AsString(), "198.51.100.7");
  EXPECT_EQ(audit[1]["domain_id"].AsInt(), d.ID);
}

// ---- reads and lists ----

class Lists : public DomainsTest {};

TEST_F(Lists, OneDomainOnlyWhereTheUserHoldsARole) {
  auto owner = E().CreateUser();
  auto stranger = E().CreateUser();
  auto d = E().CreateDomain(owner, "read me");
  auto r = E().Do("GET", "/domains/" + Str(d.ID), "", Auth(E().AccessToken(owner)));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  EXPECT_EQ(v["name"].AsString(), "read me");
  EXPECT_EQ(v["type"].AsString(), "vms/on-site");
  EXPECT_EQ(v["status"].AsString(), "offline");
  EXPECT_EQ(v["userId"].AsInt(), owner.ID);
  std::string created = v["createTime"].AsString();
  EXPECT_EQ(created.size(), 24u) << created;  // 2006-01-02T15:04:05.000Z
  // A stranger asking for a real domain and the owner asking for an unknown ID must get the same
  // status and the same key.
  for (const auto& [who, id] : std::vector<std::pair<model::User, int64_t>>{{stranger, d.ID}, {owner, 999999}}) {
    auto hidden = E().Do("GET", "/domains/" + Str(id), "", Auth(E().AccessToken(who)));
    EXPECT_EQ(hidden.status, 404) << hidden.body;
    EXPECT_EQ(Key(hidden), "not.found");
  }
}

TEST_F(Lists, TheUsersDomainsByKindWithPermissions) {
  auto user = E().CreateUser();
  auto owner = E().CreateUser();
  auto site = E().CreateDomain(user, "site");
  auto camera = Domain(owner, "device/tunnel", "camera");
  // A role without ownership: the domain has to appear in this user's list, but with far fewer
  // rights.
  Grant(user, camera, "viewer");
  auto shop = Domain(user, "vms/managed", "shop");
  // The field's ID is not known to the test, so the insert looks it up by name.
  ASSERT_FALSE(E().DB()
                   .Exec("INSERT INTO domain_fields_values (field_id, domain_id, value) SELECT id, $1, 'c-1' FROM "
                         "domain_fields WHERE name = 'contacts'",
                         shop.ID)
                   .error());
  // This deleted domain and the one below without a role must be missing from the pages and from
  // the totals alike.
  auto gone = E().CreateDomain(user, "gone");
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET history_time = now() WHERE id = $1", gone.ID).error());
  E().CreateDomain(owner, "not mine");
  tvr_.Connect(camera.ID, {});
  std::string token = E().AccessToken(user);

  // ids fixes the content and the order of a page, while total counts what matches the filter
  // regardless of paging. A limit of 1 with an offset of 1 therefore gives just the camera and
  // still a total of 3.
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    int64_t total;
  } cases[] = {
      {"", {site.ID, camera.ID, shop.ID}, 3},
      {"?type=tunnel,on-site", {site.ID, camera.ID}, 2},
      {"?type=managed", {shop.ID}, 1},
      {"?page[limit]=1&page[offset]=1", {camera.ID}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = E().Do("GET", "/domains" + c.query, "", Auth(token));
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = r.JSON();
    EXPECT_EQ(v["totalCount"].AsInt(), c.total);
    EXPECT_EQ(v["countInPage"].AsInt(), static_cast<int64_t>(c.ids.size()));
    std::vector<int64_t> got;
    for (const auto& d : v["domains"].AsArray()) got.push_back(d.Find("domain")->Find("domainId")->AsInt());
    EXPECT_EQ(got, c.ids);
  }

  json::Value all = E().Do("GET", "/domains", "", Auth(token)).JSON();
  const auto& items = all["domains"].AsArray();
  ASSERT_EQ(items.size(), 3u);
  // Rights that are false are left out of the text, so a comparison with the whole object also
  // proves what is not granted.
  auto perm = [&](size_t i) { return json::Marshal(*items[i].Find("permission")); };
  EXPECT_EQ(perm(0), R"({"canBeDeleted":true,"canDeleteMediaFiles":true,"canManageRoles":true,"canRename":true,)"
                     R"("canSupervisor":true,"canUseMediaFiles":true,"canWebConfigurator":true})");
  EXPECT_EQ(perm(1), R"({"canUseMediaFiles":true})") << "a viewer of another's domain";
  // The camera's own flag and the domain's status are separate answers: the domain is online
  // through the tunnel while isConnected is false.
  EXPECT_EQ(json::Marshal(*items[1].Find("cameraProperties")), R"({"isConnected":false})");
  EXPECT_EQ(items[1].Find("domain")->Find("status")->AsString(), "online");
  EXPECT_EQ(items[0].Find("domain")->Find("status")->AsString(), "offline");
  EXPECT_EQ(items[0].Find("cameraProperties"), nullptr);
  // The member is absent and not an empty list, because convertDomainManagedFields returns nothing
  // for a domain without fields.
  EXPECT_EQ(items[0].Find("domainManagedFields"), nullptr);
  const json::Value* fields = items[2].Find("domainManagedFields");
  ASSERT_NE(fields, nullptr);
  // Looked for by name, as the domain may carry other fields and their order is not part of the
  // check.
  bool contacts = false;
  for (const auto& f : fields->AsArray())
    if (f.Find("name")->AsString() == "contacts") contacts = f.Find("value")->AsString() == "c-1";
  EXPECT_TRUE(contacts) << json::Marshal(*fields);

  auto empty = E().Do("GET", "/domains", "", Auth(E().AccessToken(E().CreateUser())));
  EXPECT_EQ(empty.body, R"({"countInPage":0,"domains":[],"totalCount":0})"
                        "\n");
}

TEST_F(Lists, TheAdministratorsListHasDeletedDomainsAndItsTotal) {
  auto owner = E().CreateUser();
  auto a = E().CreateDomain(owner, "aaa-first");
  auto b = E().CreateDomain(owner, "aab-gone");
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET history_time = now() WHERE id = $1", b.ID).error());
  std::string token = E().AccessToken(E().CreateAdmin());
  // Taken from the table and not written as a number, since other rows may exist. There is no
  // filter on history_time because this list counts deleted domains too.
  int64_t total = Count("SELECT count(*) FROM domain");
  auto page = E().Do("GET", "/domains/list?page[limit]=2", "", Auth(token));
  ASSERT_EQ(page.status, 200) << page.body;
  json::Value v = page.JSON();
  EXPECT_EQ(v["total"].AsInt(), total);
  EXPECT_EQ(v["count"].AsInt(), 2);
  EXPECT_EQ(v["domains"].AsArray()[0].Find("domain")->Find("id")->AsInt(), a.ID);
  EXPECT_EQ(v["domains"].AsArray()[1].Find("domain")->Find("id")->AsInt(), b.ID);
  // A limit of 0 is kept as it is: no rows, but the full total. The count is 0 and is therefore
  // left out of the reply.
  auto none = E().Do("GET", "/domains/list?page[limit]=0", "", Auth(token));
  EXPECT_EQ(none.body, R"({"domains":[],"total":)" + Str(total) + "}\n");
  auto refused = E().Do("GET", "/domains/list", "", Auth(E().AccessToken(owner)));
  EXPECT_EQ(refused.status, 403);
}

class ListsInVSaaSMode : public DomainsTest {
 protected:
  // Each setting moves a right: the mode turns on canUseMiniconf, the supervisor address allows
  // canManageSites, and the last one takes canUseMediaFiles away from everybody.
  EngineOptions Options() override {
    return {.env = {{"TARVOCLOUD_VSAAS_MODE", "true"},
                    {"TARVOCLOUD_VSAAS_MANAGER_SUPERVISOR_ADDRESS", "supervisor.example:9000"},
                    {"TARVOCLOUD_USER_PERMISSION_DOMAIN_MEDIA_FILES", "false"}}};
  }
};

TEST_F(ListsInVSaaSMode, PermissionsFollowTheRoleTheUserAndTheSettings) {
  auto sysadmin = E().CreateAdmin();
  auto user = E().CreateUser();
  auto theirs = E().CreateDomain(sysadmin);
  auto mine = E().CreateDomain(user);
  Grant(user, theirs, "viewer");
  // In the second row the user has the admin role, yet canRename, canBeDeleted and canManageRoles
  // are missing because the mode is on. The first row gets canManageRoles back because the user is
  // a system administrator, and canManageSites for the same reason.
  struct Case {
    std::string name;
    const model::User& who;
    int64_t domain;
    std::string permission;
  } cases[] = {
      {"system administrator, own domain", sysadmin, theirs.ID,
       R"({"canDeleteMediaFiles":true,"canManageRoles":true,"canManageSites":true,"canSupervisor":true,)"
       R"("canUseMiniconf":true,"canWebConfigurator":true})"},
      {"user, own domain", user, mine.ID,
       R"({"canDeleteMediaFiles":true,"canSupervisor":true,"canUseMiniconf":true,"canWebConfigurator":true})"},
      {"user, viewer of another's domain", user, theirs.ID, R"({"canUseMiniconf":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = E().Do("GET", "/domains", "", Auth(E().AccessToken(c.who))).JSON();
    // Stays in place if the domain is not in the list, so the comparison then fails with a text
    // that says so.
    std::string got = "<not listed>";
    for (const auto& d : v["domains"].AsArray())
      if (d.Find("domain")->Find("domainId")->AsInt() == c.domain) got = json::Marshal(*d.Find("permission"));
    EXPECT_EQ(got, c.permission);
  }
}

// ---- managed domains and fields ----

class Managed : public DomainsTest {
 protected:
  // Count returns the single number a query yields, so it serves to read an ID as well.
  int64_t FieldID(const std::string& name) { return Count("SELECT id FROM domain_fields WHERE name = '" + name + "'"); }
  // Turns pairs of field name and value into a request body, looking up each field's ID by its
  // name. The name "?" gives 999999, an ID that no field is expected to have. Values are put in as
  // JSON strings without escaping, also for fields of a number type.
  std::string Fields(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [name, value] : items)
      out += std::string(out.empty() ? "" : ",") + R"({"id":)" + (name == "?" ? "999999" : Str(FieldID(name))) +
             R"(,"value":")" + value + R"("})";
    return R"({"domainManagedFields":[)" + out + "]}";
  }
};

TEST_F(Managed, CreationChecksTheFields) {
  auto admin = E().CreateAdmin();
  std::string token = E().AccessToken(admin);
  // The last two rows fail for different reasons: "5" has the right type but is no allowed value
  // for storageDepth, while "many" is no number at all.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string key;
  } cases[] = {
      {"no name", {{"contacts", "c"}}, 400, "domain.name.required"},
      {"unknown field", {{"name", "x"}, {"?", "v"}}, 400, "field.not.exist"},
      {"not allowed", {{"name", "x"}, {"storageDepth", "5"}}, 400, "bad.field.value"},
      {"wrong type", {{"name", "x"}, {"maxCamerasCount", "many"}}, 400, "field.bad.value.type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = E().Do("POST", "/domains/managed", Fields(c.fields), Auth(token));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Key(r), c.key);
  }
  auto made = E().Do("POST", "/domains/managed", Fields({{"name", "Shop 1"}, {"contacts", "c-1"}}), Auth(token));
  ASSERT_EQ(made.status, 201) << made.body;
  int64_t id = made.JSON()["id"].AsInt();
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE type = 'vms/managed' AND name = 'Shop 1' AND id = " + Str(id)), 1);
  // The four refusals leave one failed record each, at indexes 0 to 3, and the creation that
  // worked comes last at index 4.
  auto audit = E().AuditOf(admin.Email, 5);
  ASSERT_EQ(audit.size(), 5u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.managed.domain.create.failed");
  EXPECT_EQ(audit[4]["event_type"].AsString(), "audit.managed.domain.create.success");
  EXPECT_EQ(audit[4]["domain_id"].AsInt(), id);
}

TEST_F(Managed, DeletionAndSwitchingFindTheDomainByIdOrField) {
  auto admin = E().CreateAdmin();
  std::string token = E().AccessToken(admin);
  auto made = E().Do("POST", "/domains/managed", Fields({{"name", "Shop"}, {"contacts", "c-9"}}), Auth(token));
  ASSERT_EQ(made.status, 201) << made.body;
  int64_t id = made.JSON()["id"].AsInt();

  auto sw = E().Do("POST", "/domains/managed/switch", R"({"domainId":)" + Str(id) + R"(,"status":"deactivate"})",
                   Auth(token));
  EXPECT_EQ(sw.status, 200) << sw.body;
  // The double keeps the ID and the status it was given, so this also shows that there was just
  // one switch.
  EXPECT_EQ(customers_->switched, (std::vector<std::pair<int64_t, std::string>>{{id, "deactivate"}}));
  // With neither an ID nor a field, managedRef leaves both parts unset and the request is refused
  // for it.
  auto neither = E().Do("POST", "/domains/managed/switch", R"({"status":"activate"})", Auth(token));
  EXPECT_EQ(Key(neither), "params.not.set");

  // The sites cannot go: the domain stays.
  customers_->fail = core::errors::New("sites are stuck");
  // Names the domain by a field's value alone, without an ID. The same body is used for the
  // attempt that fails and for the one that works.
  std::string by_field = R"({"field":{"name":"contacts","value":"c-9"}})";
  auto stuck = E().Do("DELETE", "/domains/managed", by_field, Auth(token));
  EXPECT_EQ(stuck.status, 500);
  EXPECT_EQ(Key(stuck), "sites are stuck");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + Str(id)), 1);
  // The error has to be cleared first, or the second attempt would fail in the same way.
  customers_->fail = nullptr;
  auto del = E().Do("DELETE", "/domains/managed", by_field, Auth(token));
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE history_time IS NOT NULL AND id = " + Str(id)), 1);
  // The ID is there twice because the double was also asked during the attempt that failed.
  EXPECT_EQ(customers_->deleted, (std::vector<int64_t>{id, id}));
  auto unknown = E().Do("DELETE", "/domains/managed", R"({"domainId":999999})", Auth(token));
  EXPECT_EQ(Key(unknown), "domain.not.found");
}

TEST_F(Managed, FieldUpdatesByTheDomainsAdministrator) {
  auto owner = E().CreateUser();
  auto viewer = E().CreateUser();
  auto shop = Domain(owner, "vms/managed", "shop");
  Grant(viewer, shop, "viewer");
  std::string path = "/domains/" + Str(shop.ID) + "/fields";
  auto refused = E().Do("PUT", path, Fields({{"contacts", "x"}}), Auth(E().AccessToken(viewer)));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Key(refused), "error.not.admin.role.in.domain");
  // Writing the field called "name" also renames the domain itself, so this one request must
  // change both tables.
  auto r = E().Do("PUT", path, Fields({{"name", "Shop two"}, {"contacts", "c-2"}}), Auth(E().AccessToken(owner)));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE name = 'Shop two' AND id = " + Str(shop.ID)), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM domain_fields_values WHERE value = 'c-2' AND domain_id = " + Str(shop.ID)), 1);
  auto missing = E().Do("PUT", "/domains/999999/fields", Fields({{"contacts", "x"}}), Auth(E().AccessToken(owner)));
  EXPECT_EQ(Key(missing), "domain.not.found");
}

class SingleNodeOff : public DomainsTest {};

TEST_F(SingleNodeOff, RefusedWhereTheInstallationOffersNone) {
  auto user = E().CreateUser();
  // The settings are tested before the fields reach the service, so it does not matter whether
  // field 1 exists.
  auto r = E().Do("POST", "/domainWithNode", R"({"domainManagedFields":[{"id":1,"value":"x"}]})",
                  Auth(E().AccessToken(user)));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Key(r), "access.not.allowed");
  // No site was asked for, although the refusal itself is recorded as a failed creation.
  EXPECT_TRUE(customers_->created.empty());
  EXPECT_EQ(E().AuditOf(user.Email)[0]["event_type"].AsString(), "audit.managed.domain.create.failed");
}

class SingleNode : public Managed {
 protected:
  // Both are needed: the handler refuses if the mode is off or if the supervisor's address is
  // empty.
  EngineOptions Options() override {
    return {.env = {{"TARVOCLOUD_VSAAS_MODE_DOMAIN_WITH_SINGLE_NODE", "true"},
                    {"TARVOCLOUD_VSAAS_MANAGER_SUPERVISOR_ADDRESS", "supervisor.example:9000"}}};
  }
};

TEST_F(SingleNode, OnePerUserWithItsSite) {
  auto user = E().CreateUser();
  std::string token = E().AccessToken(user);
  auto made = E().Do("POST", "/domainWithNode", Fields({{"name", "My  Shop"}}), Auth(token));
  ASSERT_EQ(made.status, 201) << made.body;
  json::Value v = made.JSON();
  int64_t id = v["domainId"].AsInt();
  // The site's ID must travel from the customers double into the reply and into the audit record
  // of the site.
  EXPECT_EQ(v["siteId"].AsInt(), 701);
  ASSERT_EQ(customers_->created.size(), 1u);
  // White space is taken out of the name that the site gets: "My  Shop" becomes "MyShop".
  EXPECT_EQ(customers_->created[0].Name.value_or(""), "MyShop");
  EXPECT_EQ(customers_->created[0].DomainID.value_or(0), id);
  auto again = E().Do("POST", "/domainWithNode", Fields({{"name", "Second"}}), Auth(token));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Key(again), "domain.creation.limit.exceeded");
  // The first request leaves two records, the domain and then the site. The refused second one
  // leaves only a failed domain creation, which makes three.
  auto audit = E().AuditOf(user.Email, 3);
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.managed.domain.create.success");
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.site.create.success");
  EXPECT_EQ(audit[1]["site_id"].AsInt(), 701);
  EXPECT_EQ(audit[2]["event_type"].AsString(), "audit.managed.domain.create.failed");
}

// ---- the data loader ----

class DataLoader : public DomainsTest {};

TEST_F(DataLoader, StoredByTheAdministratorAndToldToTheInstallation) {
  auto owner = E().CreateUser();
  auto viewer = E().CreateUser();
  auto d = E().CreateDomain(owner);
  Grant(viewer, d, "viewer");
  // A known starting value, so that the true found after the first accepted change can only come
  // from the request.
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET run_data_loader = false WHERE id = $1", d.ID).error());
  std::string path = "/domains/" + Str(d.ID) + "/dataLoader";

  auto refused = E().Do("PUT", path, R"({"enabled":true})", Auth(E().AccessToken(viewer)));
  // The status is 403 here, while renaming, deletion and field updates answer the same key with
  // 401.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Key(refused), "error.not.admin.role.in.domain");
  auto missing = E().Do("PUT", "/domains/999999/dataLoader", R"({"enabled":true})", Auth(E().AccessToken(owner)));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Key(missing), "domain.not.found");

  // Not connected: the flag is stored all the same, and that is a success.
  auto offline = E().Do("PUT", path, R"({"enabled":true})", Auth(E().AccessToken(owner)));
  EXPECT_EQ(offline.status, 204) << offline.body;
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE run_data_loader AND id = " + Str(d.ID)), 1);

  // Connected only after the offline change, so the call found below belongs to the second one.
  tvr_.Connect(d.ID, {});
  auto online = E().Do("PUT", path, R"({"enabled":false})", Auth(E().AccessToken(owner)));
  EXPECT_EQ(online.status, 204) << online.body;
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE NOT run_data_loader AND id = " + Str(d.ID)), 1);
  bool told = false;
  for (const auto& call : tvr_.Calls()) told |= call.path == "/api/v1/cc/domains/data-loader";
  EXPECT_TRUE(told);

  // The owner's three requests in order: the missing domain failed, then the offline and the
  // online change both succeeded. The viewer's refusal is not among them.
  auto audit = E().AuditOf(owner.Email, 3);
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.domain.change.data.loader.failed");
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.domain.change.data.loader.success");
}

// ---- the shared conversions ----

TEST(DomainIDs, FromAText) {
  // A row has either IDs or an error text, and an empty err means that the parse must succeed. The
  // last number is one more than the largest int64, so it is out of range and not a syntax error.
  struct Case {
    std::string text;
    std::vector<int64_t> ids;
    std::string err;
  } cases[] = {
      {"7", {7}, ""},
      {"1,2,30", {1, 2, 30}, ""},
      {"+5,-6", {5, -6}, ""},
      {"1,,2", {}, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"", {}, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"1, 2", {}, R"(strconv.ParseInt: parsing " 2": invalid syntax)"},
      {"4x", {}, R"(strconv.ParseInt: parsing "4x": invalid syntax)"},
      {"9223372036854775808", {}, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = domainsByParamsString(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      // There is no value to read after an error, so the row must end here.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<int64_t> ids;
    for (const auto& d : *got) ids.push_back(d.ID);
    EXPECT_EQ(ids, c.ids);
  }
  EXPECT_EQ(domainsByParamsSlice({3, 4}).back().ID, 4);
}

TEST(DomainFields, NoneIsNothingAndValuesAreKept) {
  EXPECT_FALSE(convertDomainManagedFields({}).has_value());
  model::DomainField f;
  f.ID = 3;
  f.Name = "storageDepth";
  f.Type = "integer";
  f.EnumValues = std::vector<std::string>{"7", "14"};
  f.Value = "7";
  // The second field has no value, enum list or description, to show what an unset member looks
  // like beside a filled one.
  auto got = convertDomainManagedFields({f, model::DomainField{.ID = 4, .Name = "contacts", .Type = "string"}});
  ASSERT_TRUE(got.has_value());
  // Unset members are left out of the text, while required is written even when it is false.
  EXPECT_EQ(got->MarshalJSON(),
            R"([{"enumValues":["7","14"],"id":3,"name":"storageDepth","required":false,"type":"integer","value":"7"},)"
            R"({"id":4,"name":"contacts","required":false,"type":"string"}])");
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
