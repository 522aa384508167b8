// The client domain routes and the tunnel server's routes on the wire: the paged list with
// the online state from the tunnel (a loopback stand-in), one domain, rename, delete, nodes,
// and the "tvr" routes of both groups.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/util/tvr/tvr.h"
#include "testing/faketvr/faketvr.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::Headers;
using cloud::testing::MessageKey;
using cloud::testing::Reply;

// A reference into v, so that it may be indexed further; null when absent.
const json::Value& At(const json::Value& v, std::string_view key) {
  // The function returns a reference, so a missing key needs an object that outlives the call:
  // this one static null. A value that is not an object gives the same null, so At(At(v, "a"),
  // "b") may pass through a missing key.
  static const json::Value none;
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f ? *f : none;
}

// Runs the web engine against a loopback tunnel server. The engine's tunnel client points at tvr_,
// so a test decides who is connected with tvr_.Connect and makes the server fail with
// tvr_.SetDown. The helpers write domain kinds, roles and security versions straight to the
// database.
class Domains : public cloud::testing::WebTest {
 protected:
  // Far more requests a second than a test sends: the group's limits stay out of the way.
  cloud::testing::EngineOptions WebOptions() override {
    // The option and the environment variable both come from VsaasMode(), so a derived fixture
    // switches them together.
    return {.vsaas = VsaasMode(),
            .env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
                    {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"},
                    {"VSAAS_MODE", VsaasMode() ? "true" : "false"}}};
  }
  virtual bool VsaasMode() { return false; }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    // The base set-up can leave engine_ empty; E() must not be used then, so this stops before it
    // reaches the services.
    if (!engine_) return;
    E().Services().slots.TVRServerClient = std::make_shared<util::tvr::Client>(tvr_.Addr(), logging::Logger());
  }
  model::Domain Domain(const model::User& owner, const std::string& kind, std::string name = "") {
    model::Domain d = E().CreateDomain(owner, std::move(name));
    // The domain is created first and its row changed afterwards; d.Type is then set by hand so
    // that the returned copy agrees with the database.
    EXPECT_FALSE(E().DB().Exec("UPDATE domain SET type = $2 WHERE id = $1", d.ID, kind).error());
    d.Type = kind;
    return d;
  }
  // A role of that name in the domain, held by the user from now on.
  void Grant(const model::User& u, const model::Domain& d, const std::string& role) {
    // Adds the role if the domain has none of that name, so two users can be granted the same role
    // without a duplicate row. The casts fix the types of $1 and $2, which both stand in two
    // places of the statement.
    EXPECT_FALSE(E().DB()
                     .Exec("INSERT INTO role (name, domain_id) SELECT $2::text, $1::bigint WHERE NOT EXISTS (SELECT 1 "
                           "FROM role WHERE domain_id = $1::bigint AND name = $2::text)",
                           d.ID, role)
                     .error());
    // The role is looked up by name, so it has to exist by now: with no match this would insert no
    // row and report no error. The grant starts a day in the past and is therefore already in
    // force for the next request.
    EXPECT_FALSE(E().DB()
                     .Exec("INSERT INTO user_role (user_id, role_id, from_time) SELECT $3, r.id, now() - interval '1 "
                           "day' FROM role r WHERE r.domain_id = $1 AND r.name = $2",
                           d.ID, role, u.ID)
                     .error());
  }
  // The installation holds (or lacks) the domain's latest security change.
  void SecurityState(const model::Domain& d, bool synced) {
    // Synced means equal versions, 5 against 5; 4 against 5 leaves a change outstanding. A second
    // call for the same domain updates domain_version alone.
    EXPECT_FALSE(
        E().DB()
            .Exec("INSERT INTO tvn_sync_security (domain_id, domain_version, sync_version) VALUES ($1, $2, '5') "
                  "ON CONFLICT (domain_id) DO UPDATE SET domain_version = EXCLUDED.domain_version",
                  d.ID, synced ? "5" : "4")
            .error());
  }
  std::vector<int64_t> Ids(const json::Value& list) {
    // Keeps the order of the reply, so comparing with an expected vector checks the sorting as
    // well as the membership.
    std::vector<int64_t> out;
    for (const auto& d : list.AsArray()) out.push_back(At(d, "id").AsInt());
    return out;
  }
  tctest::faketvr::Server tvr_;
};

// A domain is online where two conditions meet: a connection on the tunnel server and a synced
// security version. Of the four listed domains plain and managed meet both, unsynced lacks the
// second and away the first.
TEST_F(Domains, TheListShowsOnlineOnlyForAConnectedDomainWhoseSecurityIsSynced) {
  auto alice = E().CreateUser();
  auto plain = Domain(alice, "vms/on-site", "plain");        // connected, synced
  auto unsynced = Domain(alice, "vms/on-site", "unsynced");  // connected, not synced
  auto away = Domain(alice, "vms/on-site", "away");          // synced, no connection
  auto managed = Domain(alice, "vms/managed", "managed");    // connected without prefixes
  auto camera = Domain(alice, "device/tunnel", "camera");    // not a kind of this list
  SecurityState(plain, true);
  SecurityState(unsynced, false);
  SecurityState(away, true);
  SecurityState(managed, true);
  model::ConnectionInfo prefixed;
  prefixed.PublicAddr = "relay.example:443";
  prefixed.PrivateURLPrefixes = std::vector<std::string>{"webclient", "failover"};
  tvr_.Connect(plain.ID, prefixed);
  tvr_.Connect(unsynced.ID, prefixed);
  model::ConnectionInfo bare;
  bare.PublicAddr = "bare.example";
  tvr_.Connect(managed.ID, bare);
  tvr_.Connect(camera.ID, bare);

  auto r = Api("GET", "/domains", "", Auth(alice));
  ASSERT_EQ(r.status, 200) << r.body;
  // Held in a named value because At returns references into it; list and d below would dangle if
  // they pointed into the temporary from r.JSON().
  const json::Value v = r.JSON();
  EXPECT_EQ(At(v, "result").AsString(), "Ok");
  EXPECT_EQ(At(v, "statusCode").AsInt(), 200);
  // Five domains were created; camera is left out of both counts, though it is connected.
  EXPECT_EQ(At(v, "countInPage").AsInt(), 4);
  EXPECT_EQ(At(v, "totalCount").AsInt(), 4);
  EXPECT_EQ(v.Find("messageKey"), nullptr) << r.body;
  const auto& list = At(v, "resultObject");
  // This is the order of creation, not of names. Being an ASSERT, it also guarantees the four
  // elements that the loop below indexes.
  ASSERT_EQ(Ids(list), (std::vector<int64_t>{plain.ID, unsynced.ID, away.ID, managed.ID})) << r.body;
  // An address is // + PublicAddr + / + prefix + /, so relay.example:443 with the prefix webclient
  // gives //relay.example:443/webclient/. Without prefixes the public and web client addresses are
  // the root of the host, and the failover address is empty.
  struct Want {
    std::string status, public_url, web_client, failover;
  } want[] = {
      {"online", "//relay.example:443/webclient/", "//relay.example:443/webclient/", "//relay.example:443/failover/"},
      {"offline", "", "", ""},
      {"offline", "", "", ""},
      {"online", "//bare.example/", "//bare.example/", ""},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& d = list[i];
    EXPECT_EQ(At(d, "status").AsString(), want[i].status);
    EXPECT_EQ(At(d, "publicUrl").AsString(), want[i].public_url);
    EXPECT_EQ(At(d, "webClientUrl").AsString(), want[i].web_client);
    EXPECT_EQ(At(d, "failoverUrl").AsString(), want[i].failover);
    EXPECT_EQ(At(d, "userId").AsInt(), alice.ID);
    EXPECT_TRUE(At(d, "description").IsNull());
    EXPECT_FALSE(At(d, "armedMode").AsBool());
    // Find is used because At answers null both for an absent key and for a null value; here the
    // key itself must be missing.
    for (const char* hidden : {"secret", "Secret", "privateKey", "nodeName", "historyTime"})
      EXPECT_EQ(d.Find(hidden), nullptr) << hidden;
  }
  // Compared as text, since the parsed form would not show the order of the keys. The closing
  // brace after armedMode also fixes it as the last key of the domain.
  EXPECT_NE(r.body.find(R"("permissions":{"canBeDeleted":true,"canManageRoles":true,"canArm":false,)"
                        R"("canMakeBackups":false,"canUseMediaFiles":true,"canDeleteDomain":false,)"
                        R"("canUseMiniconf":false},"armedMode":false})"),
            std::string::npos)
      << r.body;

  // The tunnel server down: every domain offline, the list still there.
  tvr_.SetDown(true);
  auto down = Api("GET", "/domains", "", Auth(alice));
  ASSERT_EQ(down.status, 200) << down.body;
  // The loop walks an array inside the parsed body, so the body needs a name that lives as long as
  // the loop.
  const json::Value down_body = down.JSON();
  for (const auto& d : At(down_body, "resultObject").AsArray()) {
    EXPECT_EQ(At(d, "status").AsString(), "offline");
    EXPECT_EQ(At(d, "publicUrl").AsString(), "");
  }
}

// The role name is compared with its case: carol holds "Admin" with a capital A and is treated
// like bob the operator. The owner counts as an admin without a Grant from the test. All three may
// use the media files.
TEST_F(Domains, PermissionsFollowTheExactAdminRoleName) {
  auto owner = E().CreateUser();
  auto bob = E().CreateUser();
  auto carol = E().CreateUser();
  auto d = E().CreateDomain(owner, "shared");
  Grant(bob, d, "operator");
  Grant(carol, d, "Admin");
  struct Case {
    model::User who;
    bool admin;
  } cases[] = {{owner, true}, {bob, false}, {carol, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who.Email);
    auto r = Api("GET", "/domains", "", Auth(c.who));
    ASSERT_EQ(r.status, 200) << r.body;
    // p is a copy, made before the temporary from r.JSON() goes away at the end of the statement.
    const json::Value p = At(At(r.JSON(), "resultObject")[0], "permissions");
    EXPECT_EQ(At(p, "canBeDeleted").AsBool(), c.admin);
    EXPECT_EQ(At(p, "canManageRoles").AsBool(), c.admin);
    EXPECT_TRUE(At(p, "canUseMediaFiles").AsBool());
  }
}

// One bad paging value discards both. limit=abc with offset=2 returns all three domains, where an
// offset of 2 would leave one, and offset=-2 with limit=1 returns three instead of one. An offset
// past the end gives an empty page while the total stays 3.
TEST_F(Domains, PagingClampsAndFallsBackToTheDefaults) {
  auto u = E().CreateUser();
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(E().CreateDomain(u).ID);
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"", ids},
      {"?page[limit]=1&page[offset]=1", {ids[1]}},
      {"?page[limit]=0", ids},
      {"?page[limit]=500", ids},
      {"?page[limit]=abc&page[offset]=2", ids},
      {"?page[limit]=-1&page[offset]=2", ids},
      {"?page[offset]=-2&page[limit]=1", ids},
      {"?page[offset]=5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Api("GET", "/domains" + c.query, "", Auth(u));
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value v = r.JSON();
    EXPECT_EQ(Ids(At(v, "resultObject")), c.ids);
    EXPECT_EQ(At(v, "totalCount").AsInt(), 3);
    EXPECT_EQ(At(v, "countInPage").AsInt(), static_cast<int64_t>(c.ids.size()));
  }
  // The whole body is compared, which pins resultObject as [] and not null for a user without
  // domains.
  auto none = Api("GET", "/domains", "", Auth(E().CreateUser()));
  EXPECT_EQ(none.body, R"({"result":"Ok","statusCode":200,"countInPage":0,"totalCount":0,"resultObject":[]})");
}

TEST_F(Domains, OneDomainRenameAndDelete) {
  auto owner = E().CreateUser();
  auto bob = E().CreateUser();
  auto d = E().CreateDomain(owner, "site");
  Grant(bob, d, "operator");
  auto managed = Domain(owner, "vms/managed", "shop");

  auto one = Api("GET", "/domains/" + std::to_string(d.ID), "", Auth(bob));
  ASSERT_EQ(one.status, 200) << one.body;
  const json::Value v = At(one.JSON(), "resultObject");
  EXPECT_EQ(At(v, "name").AsString(), "site");
  // The reply for one domain leaves the status empty, whereas the list fills in online or offline.
  EXPECT_EQ(At(v, "status").AsString(), "");
  EXPECT_FALSE(At(At(v, "permissions"), "canBeDeleted").AsBool());

  // An empty key means that the message is not compared, as for the body that breaks off. The
  // managed domain refuses its own owner, so that 403 comes from the kind of domain and not from a
  // missing role.
  struct Case {
    std::string who, path, body;
    int status;
    std::string key;
  } cases[] = {
      {"bob", "/domains/" + std::to_string(d.ID), R"({"newName":"mine"})", 403, "not.authenticated"},
      {"owner", "/domains/" + std::to_string(d.ID), R"({"newName":"   "})", 400, "error.domain.name.cant.be.blank"},
      {"owner", "/domains/" + std::to_string(d.ID), R"({"newName":")" + std::string(101, 'x') + R"("})", 400,
       "error.domain.name.too.long"},
      {"owner", "/domains/" + std::to_string(managed.ID), R"({"newName":"other"})", 403,
       "error.forbidden.update.domain.name"},
      {"owner", "/domains/" + std::to_string(d.ID), R"({"newName":)", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.body);
    auto r = Api("PATCH", c.path, c.body, Auth(c.who == "bob" ? bob : owner));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key);
    }
  }
  // The blanks around the name are cut off: "  New name " comes back as "New name".
  auto renamed = Api("PATCH", "/domains/" + std::to_string(d.ID), R"({"newName":"  New name "})", Auth(owner));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const json::Value rv = At(renamed.JSON(), "resultObject");
  EXPECT_EQ(At(rv, "name").AsString(), "New name");
  EXPECT_TRUE(At(rv, "permissions").IsNull());
  EXPECT_FALSE(At(rv, "armedMode").AsBool());

  // This has to come before the owner's delete. Afterwards a GET is refused with 403 even for the
  // owner, so a refusal would no longer say anything about bob's role.
  EXPECT_EQ(Api("DELETE", "/domains/" + std::to_string(d.ID), "", Auth(bob)).status, 403);
  auto gone = Api("DELETE", "/domains/" + std::to_string(d.ID), "", Auth(owner));
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(At(gone.JSON(), "resultObject").AsString(), "Ok");
  // Deleted: no longer there for anybody.
  for (const auto& who : {owner, bob}) {
    // A deleted domain answers like one the user has no access to: 403 and not 404.
    auto after = Api("GET", "/domains/" + std::to_string(d.ID), "", Auth(who));
    EXPECT_EQ(after.status, 403) << after.body;
    EXPECT_EQ(MessageKey(after), "not.authenticated");
  }
}

TEST_F(Domains, NodesPageNullWithoutNodes) {
  auto owner = E().CreateUser();
  auto d = E().CreateDomain(owner);
  auto empty = Api("GET", "/domains/" + std::to_string(d.ID) + "/nodes", "", Auth(owner));
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Without rows Nodes is null and not []. The text is searched so that a null cannot be mistaken
  // for an absent key.
  EXPECT_NE(empty.body.find(R"("resultObject":{"Count":0,"Total":0,"Nodes":null})"), std::string::npos) << empty.body;
  for (const char* name : {"n1", "n2", "n3"})
    ASSERT_FALSE(E().DB()
                     .Exec("INSERT INTO domain_node (domain_id, name, status) VALUES ($1, $2, 'online')", d.ID, name)
                     .error());
  auto page = Api("GET", "/domains/" + std::to_string(d.ID) + "/nodes?page[limit]=2", "", Auth(owner));
  ASSERT_EQ(page.status, 200) << page.body;
  const json::Value p = At(page.JSON(), "resultObject");
  // Count is the size of the page and Total the number of nodes: a limit of 2 over n1, n2 and n3
  // gives 2 and 3.
  EXPECT_EQ(At(p, "Count").AsInt(), 2);
  EXPECT_EQ(At(p, "Total").AsInt(), 3);
  EXPECT_EQ(At(At(p, "Nodes")[0], "name").AsString(), "n1");
  EXPECT_EQ(At(At(p, "Nodes")[0], "status").AsString(), "online");
  EXPECT_EQ(Api("GET", "/domains/" + std::to_string(d.ID) + "/nodes", "", Auth(E().CreateUser())).status, 403);
}

TEST_F(Domains, TheTunnelListsAUsersDomainsWithTokensAndCredentials) {
  auto u = E().CreateUser();
  auto d = E().CreateDomain(u, "tunnelled");
  // Both route groups must give the same reply, so one loop covers the two prefixes.
  for (const std::string path : {"/api/v1/tvr/domains", "/tvc/v1/tvr/domains"}) {
    SCOPED_TRACE(path);
    auto r = Raw("GET", path, "", Auth(u));
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value v = r.JSON();
    EXPECT_EQ(At(v, "login").AsString(), u.Email);
    EXPECT_EQ(At(v, "password").AsString(), u.TVNPassword);
    ASSERT_EQ(At(v, "domains").AsArray().size(), 1u) << r.body;
    EXPECT_EQ(At(At(v, "domains")[0], "id").AsInt(), d.ID);
    EXPECT_TRUE(At(At(v, "domains")[0], "token").IsString());
    EXPECT_EQ(r.header.Get("X-Request-Id"), "");
    auto anonymous = Raw("GET", path);
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
    EXPECT_EQ(MessageKey(anonymous), "not.authenticated");
  }
}

// The login in the reply belongs to the domain's owner, found from the domain id. An id that is no
// number is 400, and a number without a domain is 404.
TEST_F(Domains, TheTunnelsOneDomainRoute) {
  auto u = E().CreateUser();
  auto d = E().CreateDomain(u);
  auto r = Raw("GET", "/tvc/v1/tvr/domain/" + std::to_string(d.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(r.JSON(), "login").AsString(), u.Email);
  EXPECT_EQ(At(At(r.JSON(), "domains")[0], "id").AsInt(), d.ID);
  struct Case {
    std::string id;
    int status;
  } cases[] = {{"abc", 400}, {"999999", 404}};
  for (const auto& c : cases) {
    auto bad = Raw("GET", "/tvc/v1/tvr/domain/" + c.id);
    EXPECT_EQ(bad.status, c.status) << bad.body;
    EXPECT_EQ(At(bad.JSON(), "result").AsString(), "Error") << bad.body;
  }
  EXPECT_EQ(MessageKey(Raw("GET", "/tvc/v1/tvr/domain/999999")), "not.found");
}

TEST_F(Domains, TheAgentTokenCheck) {
  auto u = E().CreateUser();
  auto d = E().CreateDomain(u);
  auto gone = E().CreateDomain(u);
  // Setting history_time marks the domain as deleted while its row stays, so the check can still
  // find it and answer with a reason.
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET history_time = now() WHERE id = $1", gone.ID).error());
  // An empty optional leaves the header out altogether, a different case from a header whose value
  // does not parse.
  auto post = [&](std::optional<std::string> id, const std::string& body) {
    Headers h;
    if (id) h[std::string(service::helper::kDomainIDHeader)] = *id;
    return Raw("POST", "/tvc/v1/tvr/domainLocations", body, h);
  };
  struct Case {
    std::optional<std::string> id;
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {std::nullopt, "{}", 400, "X-TarvoCloud-DomainId.Header not found"},
      {"x1", "{}", 400, R"(X-TarvoCloud-DomainId.strconv.ParseInt: parsing "x1": invalid syntax)"},
      {"999999", "{}", 500, ""},
      {std::to_string(d.ID), "{", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<none>") + " " + c.body);
    auto r = post(c.id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key);
    }
  }
  // An id with no row at all ends in 500 with the generic body, in contrast to the deleted domain
  // below.
  EXPECT_EQ(post("999999", "{}").body, R"({"Body":{"result":"Error","error":"internal.server.error"}})");

  // A deleted domain: a throwaway key, different each time, and the reason.
  std::set<std::string> keys;
  // The two requests are identical and must still give different keys; the set merges equal ones,
  // so a size of 2 proves it.
  for (int i = 0; i < 2; ++i) {
    auto r = post(std::to_string(gone.ID), R"({"signToken":"x","isJWT":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value res = At(r.JSON(), "resultObject");
    EXPECT_EQ(At(res, "auth_error").AsString(), "domain.in.history");
    EXPECT_EQ(At(res, "key").AsString().size(), 20u);
    keys.insert(At(res, "key").AsString());
  }
  EXPECT_EQ(keys.size(), 2u);

  // The signature over the id and the one-time nonce: accepted once, then the nonce is gone.
  // Refusals are inside the reply, not in its status.
  std::string secret = SetDomainSecret(d);
  std::string nonce;
  ASSERT_FALSE(E().Services().DoInNewContext([&](model::TVCContext& c) -> core::Error {
    nonce = TC_TRY(E().Services().DomainService()->CreateTvrNonce(c, d));
    return nullptr;
  }));
  // The signed text is the id followed directly by the nonce, with no separator: id 12 and nonce
  // abc are signed as 12abc.
  std::string sign = service::helper::CalculateSignV2(secret, std::to_string(d.ID) + nonce);
  // The same signature is sent twice. The first request uses up the nonce, so the second fails on
  // the missing nonce and not on the signature. A key comes back in both cases.
  struct Try {
    std::string token, auth_error;
  } tries[] = {{sign, ""}, {sign, "invalid sign, nonce not found"}};
  for (const auto& t : tries) {
    auto r = post(std::to_string(d.ID), R"({"signToken":")" + t.token + R"(","isJWT":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value res = At(r.JSON(), "resultObject");
    EXPECT_EQ(At(res, "auth_error").AsString(), t.auth_error) << r.body;
    EXPECT_FALSE(At(res, "key").AsString().empty()) << r.body;
  }
  // The earlier nonce is spent. Without a fresh one the wrong signature would be refused as "nonce
  // not found", and the comparison of signatures would not be reached.
  ASSERT_FALSE(E().Services().DoInNewContext([&](model::TVCContext& c) -> core::Error {
    return E().Services().DomainService()->CreateTvrNonce(c, d).error();
  }));
  auto wrong = post(std::to_string(d.ID), R"({"signToken":"nope","isJWT":false})");
  ASSERT_EQ(wrong.status, 200) << wrong.body;
  EXPECT_EQ(At(At(wrong.JSON(), "resultObject"), "auth_error").AsString(), "invalid sign, signature not match");

  // The domain's own token names a connection key; another domain's token is refused.
  std::string own = E().DomainToken(d, false);
  auto jwt = post(std::to_string(d.ID), R"({"signToken":")" + own + R"(","isJWT":true,"nodeName":"n1"})");
  ASSERT_EQ(jwt.status, 200) << jwt.body;
  EXPECT_NE(At(At(jwt.JSON(), "resultObject"), "key").AsString(), "");
  EXPECT_EQ(At(At(jwt.JSON(), "resultObject"), "auth_error").AsString(), "");
  // A foreign token is refused with status 403, whereas a wrong signature above is a 200 with
  // auth_error set.
  auto other = post(std::to_string(d.ID), R"({"signToken":")" + E().DomainToken(gone, false) + R"(","isJWT":true})");
  EXPECT_EQ(other.status, 403) << other.body;
}

TEST_F(Domains, WhichTunnelServerHoldsEachDomain) {
  model::ConnectionInfo c;
  c.TVRInstanceS2SAddress = "s2s.example:9000";
  c.TVRInstanceAddress = "pub.example:443";
  tvr_.Connect(7, c);
  // %20 is a blank after the comma, which must not spoil the number. Domain 8 has no connection
  // and is left out of the reply, though the tunnel server is asked about both.
  auto r = Raw("GET", "/tvc/v1/tvr/domainsTvrAddr?domainIds=7,%208");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("resultObject":[{"domainId":7,"tvrServerS2sAddr":"s2s.example:9000",)"
                        R"("tvrServerPublicAddr":"pub.example:443"}])"),
            std::string::npos)
      << r.body;
  // Guards the next line: back() is undefined on an empty vector.
  ASSERT_FALSE(tvr_.Listed().empty());
  EXPECT_EQ(tvr_.Listed().back(), (std::vector<int64_t>{7, 8}));
  EXPECT_TRUE(At(Raw("GET", "/tvc/v1/tvr/domainsTvrAddr?domainIds=8").JSON(), "resultObject").IsNull());
  // A missing parameter and an empty one are told apart, since "domainIds=" reaches the number
  // parser as one empty element. A single bad element, as in "1,x", refuses the whole request.
  struct Case {
    std::string query, key;
  } cases[] = {
      {"", "query parameter domainIds doesn't exist"},
      {"?domainIds=", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"?domainIds=1,x", R"(strconv.ParseInt: parsing "x": invalid syntax)"},
  };
  for (const auto& k : cases) {
    auto bad = Raw("GET", "/tvc/v1/tvr/domainsTvrAddr" + k.query);
    EXPECT_EQ(bad.status, 400) << k.query << bad.body;
    EXPECT_EQ(MessageKey(bad), k.key);
  }
  // Comes last because the server stays down from here on. This route has no fallback: it answers
  // 500 where the domain list turns to offline.
  tvr_.SetDown(true);
  EXPECT_EQ(Raw("GET", "/tvc/v1/tvr/domainsTvrAddr?domainIds=7").status, 500);
}

// The same fixture in VSAAS mode; overriding VsaasMode() is enough, because WebOptions() takes
// both settings from it.
class VsaasDomains : public Domains {
 protected:
  bool VsaasMode() override { return true; }
};

TEST_F(VsaasDomains, AdminsManageNothingAndTheChangingRoutesAreAbsent) {
  auto owner = E().CreateUser();
  auto d = E().CreateDomain(owner);
  auto r = Api("GET", "/domains", "", Auth(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value p = At(At(r.JSON(), "resultObject")[0], "permissions");
  EXPECT_FALSE(At(p, "canBeDeleted").AsBool());
  EXPECT_FALSE(At(p, "canManageRoles").AsBool());
  EXPECT_TRUE(At(p, "canUseMiniconf").AsBool());
  // The answer is 404 although the owner holds the domain, and the GET at the end still succeeds
  // for the same id. So the id is good, and it is the routes that are missing in this mode.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"PATCH", "/domains/" + std::to_string(d.ID)},
                                                        {"DELETE", "/domains/" + std::to_string(d.ID)},
                                                        {"GET", "/domains/" + std::to_string(d.ID) + "/nodes"}}) {
    auto absent = Api(method, path, R"({"newName":"x"})", Auth(owner));
    EXPECT_EQ(absent.status, 404) << method << " " << path << " " << absent.body;
  }
  EXPECT_EQ(Api("GET", "/domains/" + std::to_string(d.ID), "", Auth(owner)).status, 200);
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
