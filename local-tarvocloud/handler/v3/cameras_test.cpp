// The operations on a domain's contents on the wire: cameras and tunnel devices with their
// rights, embedded storage, domain tokens and keys, the field look-up, quotas,
// subscriptions and the diagnostics summary.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/v3/testing/domain_doubles.h"
#include "local-tarvocloud/handler/v3/testing/doubles.h"
#include "local-tarvocloud/model/identity_services.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::DomainsTest;
using testing::Reply;

// Returns the error key of a reply. Without one it returns the whole body behind a marker, so a
// failed comparison prints what the server really said and does not crash on a reply that is no
// object.
std::string Key(const Reply& r) {
  json::Value v = r.JSON();
  const json::Value* k = v.IsObject() ? v.Find("key") : nullptr;
  return k && k->IsString() ? k->AsString() : "<no key> " + r.body;
}

std::string Str(int64_t v) { return std::to_string(v); }

// An installation, a tunnel camera's domain, and people around them.
class Cameras : public DomainsTest {
 protected:
  // Sets up who may do what. owner_ administers both installations and the camera's domain,
  // viewer_ is a viewer of site_ only, other_admin_ administers only other_site_, and stranger_
  // has no role in any of the three. The tests depend on these gaps as much as on the grants.
  void SetUpDatabase() override {
    DomainsTest::SetUpDatabase();
    // The base set-up can leave no engine behind; the calls below need one, so nothing more is
    // created then.
    if (!engine_) return;
    owner_ = E().CreateUser();
    viewer_ = E().CreateUser();
    stranger_ = E().CreateUser();
    other_admin_ = E().CreateUser();
    site_ = E().CreateDomain(owner_, "site");
    other_site_ = E().CreateDomain(other_admin_, "other site");
    camera_ = Domain(owner_, "device/tunnel", "Gate camera");
    Grant(viewer_, site_, "viewer");
    // Gives owner_ the admin role in the second installation too. Requests of owner_ on
    // other_site_ thus pass the role check, and the refusals seen there come from the binding of
    // the camera.
    Grant(owner_, other_site_, "admin");
    tvr_.Connect(site_.ID, {});
    tvr_.Connect(other_site_.ID, {});
    // The answer to an attach. The "u-1" given here is the UID the tests later expect in the reply
    // and in the removal request.
    tvr_.Answer("/api/v1/cc/domain/tunnelDevice", {.body = R"({"deviceUID":"u-1"})"});
  }
  // Sends a request with a fresh access token of the given user, so one test can switch between
  // people from line to line.
  Reply As(const model::User& u, const std::string& method, const std::string& path, const std::string& body = "") {
    return E().Do(method, path, body, Auth(E().AccessToken(u)));
  }
  Reply Attach(const model::User& u, int64_t installation, int64_t device) {
    return As(u, "POST", "/domains/" + Str(installation) + "/cameras", R"({"cameraDomainId":)" + Str(device) + "}");
  }
  // Counts the bindings of all installations together, so a binding that turned up in the wrong
  // one would be noticed as well.
  int64_t Links() { return Count("SELECT count(*) FROM domain_tunnels"); }
  // The recorded calls to the installation as "METHOD path", in the order they were made; bodies
  // are left out and are checked on tvr_.Calls() directly.
  std::vector<std::string> AgentCalls() {
    std::vector<std::string> out;
    for (const auto& c : tvr_.Calls()) out.push_back(c.method + " " + c.path);
    return out;
  }

  model::User owner_, viewer_, stranger_, other_admin_;
  model::Domain site_, other_site_, camera_;
};

// Runs each refusal against a camera that is already attached, so that a 403 cannot be explained
// by a missing binding, and then shows that the refused requests left no trace in the registry, on
// the tunnel or in the database.
TEST_F(Cameras, RightsAreCheckedBeforeTheRegistryOrTheTunnelIsAsked) {
  std::string site = Str(site_.ID), cam = Str(camera_.ID);
  struct Case {
    std::string name;
    // A reference to a fixture member; the fixture outlives the table, so no user is copied.
    const model::User& who;
    std::string method, path, body;
    std::string key;
  } cases[] = {
      {"list, no role", stranger_, "GET", "/domains/" + site + "/cameras", "", "access.not.allowed"},
      {"domain of camera, no role", stranger_, "GET", "/cameras/" + cam + "/domain", "", "access.not.allowed"},
      {"storage read, no role", stranger_, "GET", "/cameras/" + cam + "/embeddedStorage", "", "access.not.allowed"},
      {"attach, no admin", viewer_, "POST", "/domains/" + site + "/cameras", R"({"cameraDomainId":)" + cam + "}",
       "error.not.admin.role.in.domain"},
      {"attach, no role in the device", other_admin_, "POST", "/domains/" + Str(other_site_.ID) + "/cameras",
       R"({"cameraDomainId":)" + cam + "}", "access.not.allowed"},
      {"remove, no admin", viewer_, "DELETE", "/domains/" + site + "/cameras", R"({"deviceDomainId":)" + cam + "}",
       "error.not.admin.role.in.domain"},
      {"storage change, no admin", viewer_, "POST", "/cameras/" + cam + "/embeddedStorage", R"({"state":true})",
       "error.not.admin.role.in.domain"},
  };
  // Once attached, the installation's viewer reaches the camera but may not change it.
  ASSERT_EQ(Attach(owner_, site_.ID, camera_.ID).status, 201);
  // The attach above makes calls of its own. Both recorders are emptied so that the zero counts
  // after the loop speak for the refused requests alone.
  registry_.Clear();
  tvr_.Clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = As(c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Key(r), c.key);
  }
  EXPECT_EQ(registry_.Count(), 0u);
  EXPECT_TRUE(AgentCalls().empty());
  // One binding, the one made before the loop: neither the refused attaches added one nor the
  // refused removal took it away.
  EXPECT_EQ(Links(), 1);

  // The other side of the same rights: viewer_ has no role in the camera's domain and gets these
  // three answers only because the camera is bound to site_, where a viewer role is enough for
  // reading.
  EXPECT_EQ(As(viewer_, "GET", "/domains/" + site + "/cameras").status, 200);
  EXPECT_EQ(As(viewer_, "GET", "/cameras/" + cam + "/domain").body, R"({"domainId":)" + site + "}\n");
  EXPECT_EQ(As(viewer_, "GET", "/cameras/" + cam + "/embeddedStorage").status, 200);
}

// Follows one camera through its whole life: unbound, attached, refused a second binding, listed,
// protected against removal through another installation, removed. The steps build on each other,
// and the audit messages at the end mirror their order.
TEST_F(Cameras, AttachListReadAndRemove) {
  std::string site = Str(site_.ID), cam = Str(camera_.ID);
  // owner_ has a role in the camera's domain, so the rights check passes and the 404 is the
  // look-up's answer for a camera without a binding.
  auto unbound = As(owner_, "GET", "/cameras/" + cam + "/domain");
  EXPECT_EQ(unbound.status, 404);
  EXPECT_EQ(Key(unbound), "not.found");

  // The token is fetched here and not through As because the test has to find the same text again
  // in the registry's request; it comes without the "Bearer " prefix, which is added by hand
  // below.
  std::string token = E().AccessToken(owner_, "", false);
  auto made =
      E().Do("POST", "/domains/" + site + "/cameras", R"({"cameraDomainId":)" + cam + "}", Auth("Bearer " + token));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body, R"({"cameraUID":"u-1"})"
                       "\n");
  ASSERT_EQ(registry_.Count(), 2u);
  EXPECT_NE(registry_.Requests()[0].header.Get("Authorization").find(token), std::string::npos)
      << "the registry is asked on the user's behalf";
  // Searches all calls for one that goes to the device path and carries the display name "Gate
  // camera", so the check does not depend on how many calls an attach makes or in which order.
  bool named = false;
  for (const auto& c : tvr_.Calls())
    named |= c.path == "/api/v1/cc/domain/tunnelDevice" && c.body.find("Gate camera") != std::string::npos;
  EXPECT_TRUE(named);
  // owner_ administers other_site_ as well, so this attach gets past the rights and is refused
  // because the camera is already bound: a device has one installation at a time.
  auto twice = Attach(owner_, other_site_.ID, camera_.ID);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(Key(twice), "tunnel.device.connected.domain.already");

  auto list = As(owner_, "GET", "/domains/" + site + "/cameras");
  // With no type in the request the list holds tunnel devices. The entry has the device's domain
  // id and a null group list, and no access point or names.
  EXPECT_EQ(list.body, R"([{"deviceDomainId":)" + cam +
                           R"(,"groupIds":null}])"
                           "\n");
  EXPECT_EQ(As(owner_, "GET", "/cameras/" + cam + "/domain").body, R"({"domainId":)" + site + "}\n");

  // The camera is removed where it is bound, by its stored UID, never through another domain.
  auto elsewhere = As(owner_, "DELETE", "/domains/" + Str(other_site_.ID) + "/cameras",
                      R"({"deviceDomainId":)" + cam + R"(,"deviceUID":"wrong"})");
  // A 404 and not a 403: the role in other_site_ is there, but the camera is bound to site_. The
  // binding count after it shows that nothing was removed.
  EXPECT_EQ(elsewhere.status, 404) << elsewhere.body;
  EXPECT_EQ(Links(), 1);
  // Emptied so that the removal's single call can be checked by count and position.
  tvr_.Clear();
  auto removed =
      As(owner_, "DELETE", "/domains/" + site + "/cameras", R"({"deviceDomainId":)" + cam + R"(,"deviceUID":"wrong"})");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Links(), 0);
  // The client sent the UID "wrong", yet the installation is asked to delete "u-1": the UID stored
  // at attach time is the one that counts.
  auto calls = tvr_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "DELETE");
  EXPECT_NE(calls[0].body.find("u-1"), std::string::npos) << calls[0].body;

  // Oldest first: the attach, the refused second attach, the refused removal, the removal. The 404
  // on the unbound camera at the start leaves no entry, since reading is not audited.
  auto audit = E().AuditOf(owner_.Email, 4);
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.domain.camera.create.success");
  EXPECT_EQ(audit[0]["domain_id"].AsInt(), site_.ID);
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.domain.camera.create.failed");
  EXPECT_EQ(audit[2]["event_type"].AsString(), "audit.domain.camera.remove.failed");
  EXPECT_EQ(audit[3]["event_type"].AsString(), "audit.domain.camera.remove.success");
}

// The state is set and read on the installation the camera is bound to, not in the cloud's own
// database. The prepared answer is a constant true, which the test uses to tell a real read from
// an echo.
TEST_F(Cameras, EmbeddedStorageThroughTheBoundInstallation) {
  std::string path = "/cameras/" + Str(camera_.ID) + "/embeddedStorage";
  ASSERT_EQ(Attach(owner_, site_.ID, camera_.ID).status, 201);
  tvr_.Answer("/api/v1/cc/domain/tunnelDevice/embeddedStorage", {.body = R"({"state":true})"});
  tvr_.Clear();
  // A request without a body has no state, and the handler refuses it itself, with 422 and code
  // 602 in the reply.
  auto none = As(owner_, "POST", path);
  EXPECT_EQ(none.status, 422) << none.body;
  EXPECT_EQ(none.JSON()["code"].AsInt(), 602) << none.body;
  EXPECT_TRUE(AgentCalls().empty()) << "nothing to apply";
  // False is a present value and gets applied. The read that follows still gives true, because the
  // state comes from the installation's prepared answer and not from what was just sent.
  EXPECT_EQ(As(owner_, "POST", path, R"({"state":false})").status, 200);
  EXPECT_EQ(As(owner_, "GET", path).body, R"({"state":true})"
                                          "\n");
  // Exactly one call for the change and one for the read, in this order; the refused request
  // before them added none.
  EXPECT_EQ(AgentCalls(), (std::vector<std::string>{"POST /api/v1/cc/domain/tunnelDevice/embeddedStorage",
                                                    "GET /api/v1/cc/domain/tunnelDevice/embeddedStorage"}));
}

// The kind of camera is chosen by the request body, which is a bare JSON string, hence the quotes
// inside the raw literals. An installation with nothing mirrored gives an empty array, not null.
TEST_F(Cameras, TheMirroredCamerasOfAnInstallationAsABareArray) {
  std::string path = "/domains/" + Str(site_.ID) + "/cameras";
  EXPECT_EQ(As(owner_, "GET", path, R"("on-site")").body, "[]\n");
  model::RemoteCamera cam;
  cam.AccessPoint = "hosts/N/DeviceIpint.1/SourceEndpoint.video:0:0";
  cam.DisplayID = "1";
  cam.DisplayName = "Hall";
  cam.GroupsIDs = std::vector<std::string>{"g1", "g2"};
  // Set although the response has no place for it: the exact comparison of the body below would
  // fail if the comment leaked into the reply.
  cam.Comment = "not shown";
  mirror_->cameras[site_.ID] = {cam};
  auto r = As(owner_, "GET", path, R"("on-site")");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"accessPoint":"hosts/N/DeviceIpint.1/SourceEndpoint.video:0:0","displayId":"1",)"
                    R"("displayName":"Hall","groupIds":["g1","g2"]}])"
                    "\n");
  // The same installation with the same mirrored camera gives an empty list here, as no tunnel
  // device was attached in this test; the two kinds are never mixed.
  EXPECT_EQ(As(owner_, "GET", path).body, "[]\n") << "without a body: the bound tunnel devices";
  // A plain error without an HTTP status becomes a 500 whose key is the message itself. The
  // handler's name must also be in the log, where an operator would look for the source.
  mirror_->fail = core::errors::New("mirror unreadable");
  auto failed = As(owner_, "GET", path, R"("on-site")");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Key(failed), "mirror unreadable");
  EXPECT_NE(E().Logs().Text().find("GetDomainCameraListHandler"), std::string::npos);
}

// The user is stranger_ throughout, which shows that no role in a domain is needed for this
// look-up.
TEST_F(Cameras, TheCameraUIDOfADeviceId) {
  configsync_->uids["123"] = "cam-uid";
  EXPECT_EQ(As(stranger_, "GET", "/cameras/uid?deviceId=123").body, R"({"uid":"cam-uid"})"
                                                                    "\n");
  // An id the synchronizer knows nothing about gives a 200 with an empty UID, not a 404.
  EXPECT_EQ(As(stranger_, "GET", "/cameras/uid?deviceId=77").body, R"({"uid":""})"
                                                                   "\n");
  // Refused before the handler runs, because the id is not a number; that is why "abc" is missing
  // from the recorded devices at the end.
  EXPECT_EQ(As(stranger_, "GET", "/cameras/uid?deviceId=abc").status, 422);
  // An error that carries its own HTTP status keeps it, here 404 with its key, while the plain
  // error further down turns into a 500.
  configsync_->fail = core::Error(util::NewHTTPError(nullptr, 404, "camera.not.found", "no camera"));
  auto missing = As(stranger_, "GET", "/cameras/uid?deviceId=5");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Key(missing), "camera.not.found");
  configsync_->fail = core::errors::New("synchronizer down");
  auto down = As(stranger_, "GET", "/cameras/uid?deviceId=5");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(Key(down), "synchronizer down");
  // The two failing requests both used id 5 and both reached the synchronizer, hence the repeated
  // entry.
  EXPECT_EQ(configsync_->devices, (std::vector<std::string>{"123", "77", "5", "5"}));
}

// ---- what the installation asks with its domain token ----

// Device tokens as the identity service would make them; the rest is the real service.
class DeviceTokens : public testing::AuthServiceOver {
 public:
  using AuthServiceOver::AuthServiceOver;
  // What the double answers; the test changes it between two requests.
  std::vector<std::string> tokens;
  // The ids of the domains the tokens were asked for, in call order, so the test can prove that
  // the domain came from the token used.
  std::vector<int64_t> asked;
  core::Result<std::vector<std::string>> GenerateDomainsTokenByDomainUser(model::TVCContext&,
                                                                          const model::Domain& d) override {
    asked.push_back(d.ID);
    return tokens;
  }
};

class ForTheInstallation : public DomainsTest {};

TEST_F(ForTheInstallation, DomainTokensOfItsUsersNullWhenThereAreNone) {
  auto d = E().CreateDomain(E().CreateUser());
  std::string token = E().DomainToken(d);
  // Built over the service already in place, so the domain token of the requests is still verified
  // by the real code and only the token generation is replaced.
  auto tokens = std::make_shared<DeviceTokens>(E().Services().slots.AuthService);
  auto undo = E().Replace(&model::ServiceSlots::AuthService, std::shared_ptr<model::AuthService>(tokens));
  EXPECT_EQ(E().Do("POST", "/domains/domainToken", "", Auth(token)).body, R"({"tokens":null})"
                                                                          "\n");
  tokens->tokens = {"t1", "t2"};
  EXPECT_EQ(E().Do("POST", "/domains/domainToken", "", Auth(token)).body, R"({"tokens":["t1","t2"]})"
                                                                          "\n");
  // One entry per request, both with the calling domain's id, since the path names no domain.
  EXPECT_EQ(tokens->asked, (std::vector<int64_t>{d.ID, d.ID}));
  // The checks above are EXPECT and not ASSERT, so the test gets to this line even after a
  // mismatch.
  undo();
}

// The path names one domain and the token another. The reply and the database must both follow the
// token, and the domain in the path must keep having no key.
TEST_F(ForTheInstallation, ThePublicKeyIsTheCallingDomainsWhateverThePath) {
  auto owner = E().CreateUser();
  auto caller = E().CreateDomain(owner);
  auto other = E().CreateDomain(owner);
  auto r = E().Do("PUT", "/domains/" + Str(other.ID) + "/publickey", "", Auth(E().DomainToken(caller)));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  EXPECT_EQ(v["domainId"].AsInt(), caller.ID);
  std::string key = v["publicKey"].AsString();
  // rfind with position 0 can match only at the very start, so this is a "begins with" test that
  // does not scan the key.
  EXPECT_EQ(key.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u) << key;
  std::string stored;
  // Scan gives back an error, so ASSERT_FALSE means the row was found and read.
  ASSERT_FALSE(E().DB().QueryRow("SELECT public_key FROM domain WHERE id = $1", caller.ID).Scan(stored));
  EXPECT_EQ(stored, key);
  // A count of 1 means the row of the other domain exists and its key is still null; a count of 0
  // would reveal that the path's domain was given a key.
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE public_key IS NULL AND id = " + Str(other.ID)), 1);
  // A stored pair stays: the installation keeps verifying what the cloud signs with it.
  auto again = E().Do("PUT", "/domains/" + Str(caller.ID) + "/publickey", "", Auth(E().DomainToken(caller)));
  EXPECT_EQ(again.JSON()["publicKey"].AsString(), key);
}

// ---- administration: the field look-up and the quota ----

class Administration : public DomainsTest {};

// Sets one field on three domains so that each outcome of the look-up occurs: a gets 'only' and is
// found, b and c both get 'shared' and are ambiguous, and 'none' is set nowhere.
TEST_F(Administration, ADomainByOneOfItsFields) {
  auto owner = E().CreateUser();
  auto a = E().CreateDomain(owner);
  auto b = E().CreateDomain(owner);
  auto c = E().CreateDomain(owner);
  ASSERT_FALSE(E().DB()
                   .Exec("INSERT INTO domain_fields_values (field_id, domain_id, value) SELECT f.id, d.id, CASE WHEN "
                         "d.id = $1 THEN 'only' ELSE 'shared' END FROM domain_fields f, domain d WHERE f.name = "
                         "'contacts' AND d.id = ANY($2)",
                         a.ID, std::vector<int64_t>{a.ID, b.ID, c.ID})
                   .error());
  std::string token = E().AccessToken(E().CreateAdmin());
  auto found = E().Do("GET", "/domains/domainId?fieldName=contacts&fieldValue=only", "", Auth(token));
  EXPECT_EQ(found.body, R"({"domainId":)" + Str(a.ID) + "}\n");
  struct Case {
    std::string query, key, values;
  } cases[] = {
      {"fieldName=contacts&fieldValue=shared", "field.value.not.unique.for.domain", R"({"fieldValue":"shared"})"},
      {"fieldName=contacts&fieldValue=none", "field.value.not.set.for.domain", R"({"fieldValue":"none"})"},
      {"fieldName=colour&fieldValue=red", "field.not.exist", R"({"name":"colour"})"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.query);
    auto r = E().Do("GET", "/domains/domainId?" + cs.query, "", Auth(token));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Key(r), cs.key);
    EXPECT_EQ(json::Marshal(r.JSON()["values"]), cs.values);
  }
  // The owner administers the very domain that would be found and is refused all the same: the
  // operation is for administrators of the service, not of a domain.
  EXPECT_EQ(
      E().Do("GET", "/domains/domainId?fieldName=contacts&fieldValue=only", "", Auth(E().AccessToken(owner))).status,
      403);
}

TEST_F(Administration, TheQuotaOfADomain) {
  auto admin = E().CreateAdmin();
  std::string token = E().AccessToken(admin);
  auto d = E().CreateDomain(E().CreateUser());
  std::string path = "/domains/" + Str(d.ID) + "/quota";
  const std::string done = R"({"description":"Quota for the domain has been updated"})"
                           "\n";
  EXPECT_EQ(E().Do("PATCH", path, R"({"mmSize":1000})", Auth(token)).body, done);
  EXPECT_EQ(Count("SELECT mm_size FROM domain WHERE id = " + Str(d.ID)), 1000);
  // The recorded update holds the domain and the new size, so the quota was passed on and not
  // merely stored in the database.
  EXPECT_EQ(quotas_->updated, (std::vector<std::pair<int64_t, int64_t>>{{d.ID, 1000}}));
  auto missing = E().Do("PATCH", "/domains/999999/quota", R"({"mmSize":5})", Auth(token));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Key(missing), "domain.not.found");
  // A size of 0 is an answer that changes nothing.
  auto zero = E().Do("PATCH", path, R"({"mmSize":0})", Auth(token));
  EXPECT_EQ(zero.status, 200) << zero.body;
  EXPECT_EQ(zero.body, done);
  EXPECT_EQ(Count("SELECT mm_size FROM domain WHERE id = " + Str(d.ID)), 1000);
  // Still the one entry from the first request: a size of 0 neither touches the column nor
  // triggers another update.
  EXPECT_EQ(quotas_->updated.size(), 1u);
  // Still required: an absent size is refused before the handler.
  EXPECT_EQ(E().Do("PATCH", path, "{}", Auth(token)).status, 422);
  // Three messages for four requests; the one without a size was refused before the handler and is
  // not audited. In order: the change to 1000, the unknown domain, the size of 0.
  auto audit = E().AuditOf(admin.Email, 3);
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[2]["event_type"].AsString(), "audit.domain.quota.update.success");
  // The size of 0 is left out of the message altogether and not written as 0.
  EXPECT_EQ(audit[2].Find("mm_size"), nullptr);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.domain.quota.update.success");
  EXPECT_EQ(audit[0]["mm_size"].AsInt(), 1000);
  EXPECT_EQ(audit[0]["domain_id"].AsInt(), d.ID);
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.domain.quota.update.failed");
  EXPECT_EQ(audit[1]["error"].AsString(), "domain.not.found");
}

// ---- subscriptions ----

class Subscriptions : public DomainsTest {};

// Covers who may subscribe whom. admin owns the domain, member and no_phone are viewers in it, and
// outsider has a phone but no role, so each refusal has one cause only.
TEST_F(Subscriptions, AnAdministratorSubscribesTheDomainsMembers) {
  auto admin = E().CreateUser();
  auto member = E().CreateUser({.phone = "+15550100"});
  auto no_phone = E().CreateUser();
  auto outsider = E().CreateUser({.phone = "+15550101"});
  auto d = E().CreateDomain(admin);
  Grant(member, d, "viewer");
  Grant(no_phone, d, "viewer");
  std::string id = Str(d.ID);
  // The domain is taken as text and the user as a number, simply because the ids are at hand in
  // these forms; both end up as JSON numbers in the body.
  auto sub = [&](const model::User& by, int64_t user, const std::string& domain, const std::string& type) {
    return E().Do("POST", "/domains/subscriptions",
                  R"({"userId":)" + Str(user) + R"(,"domainId":)" + domain + R"(,"type":")" + type + R"("})",
                  Auth(E().AccessToken(by)));
  };
  // The requests are sent while the table is being built. Elements of a braced list are evaluated
  // from left to right, so "sms" is stored before "email" replaces it; reordering the rows would
  // change what the counts below find.
  struct Case {
    std::string name;
    Reply r;
    int status;
    std::string key;
  } cases[] = {
      {"sms", sub(admin, member.ID, id, "sms"), 200, ""},
      {"replaced by e-mail", sub(admin, member.ID, id, "email"), 200, ""},
      {"sms without a phone", sub(admin, no_phone.ID, id, "sms"), 400, "subscribed.user.has.not.phone.number"},
      {"not a member", sub(admin, outsider.ID, id, "email"), 403, "subscribed.user.has.no.role.in.domain"},
      {"unknown user", sub(admin, 999999, id, "email"), 400, "subscribed.user.not.found"},
      {"no admin", sub(member, member.ID, id, "email"), 403, "subscriber.user.has.no.admin.role.in.domain"},
      {"unknown domain", sub(admin, member.ID, "999999", "email"), 400, "domain.not.found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.status, c.status) << c.r.body;
    // An empty key marks a success, where the reply has no key to compare.
    if (!c.key.empty()) {
      EXPECT_EQ(Key(c.r), c.key);
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM domain_subscriptions WHERE type = 'email' AND domain_id = " + id +
                  " AND user_id = " + Str(member.ID)),
            1);
  // Together with the count before it this proves the replacement: the only row of the domain is
  // member's, of type email. The sms row is gone, and the refused requests added nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM domain_subscriptions WHERE domain_id = " + id), 1);

  auto unsub = [&](const model::User& by, int64_t user) {
    return E().Do("DELETE", "/domains/subscriptions", R"({"userId":)" + Str(user) + R"(,"domainId":)" + id + "}",
                  Auth(E().AccessToken(by)));
  };
  // The two refused attempts come first, while the subscription still exists, so the successful
  // one after them shows that they did not remove it.
  EXPECT_EQ(Key(unsub(member, member.ID)), "unsubscriber.user.has.no.admin.role.in.domain");
  EXPECT_EQ(Key(unsub(admin, 999999)), "unsubscribed.user.not.found");
  EXPECT_EQ(unsub(admin, member.ID).status, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM domain_subscriptions WHERE domain_id = " + id), 0);
}

// ---- diagnostics ----

class Diagnostics : public DomainsTest {};

// Uses three domains: one with amounts, one of the same user the synchronizer has nothing for, and
// one of another user. Only the first may appear in the reply, though the second must be asked
// about too.
TEST_F(Diagnostics, TheObjectsOfTheUsersDomains) {
  auto user = E().CreateUser();
  auto mirrored = E().CreateDomain(user);
  auto never = E().CreateDomain(user);
  auto foreign = E().CreateDomain(E().CreateUser());
  model::VMSObjectsAmount a;
  a.Cameras = 12;
  a.Archives = 3;
  // A total of 5 made up of 4 motion and 1 face detectors; the reply must carry the total and both
  // types in this order.
  a.Detectors = model::VMSDetectorsAmount{5, {{"motion", 4}, {"face", 1}}};
  // Node-2 has a default amount, which is written as an empty object and still listed, while a
  // domain without any entry is dropped.
  configsync_->amounts[mirrored.ID] = {{"Node-1", a}, {"Node-2", model::VMSObjectsAmount{}}};
  configsync_->amounts[foreign.ID] = {{"Elsewhere", a}};
  auto r = E().Do("GET", "/diagnostics/summary", "", Auth(E().AccessToken(user)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"([{"domainId":)" + Str(mirrored.ID) +
                R"(,"nodes":[{"amount":{"archives":3,"cameras":12,"detectors":{"total":5,"types":[)"
                R"({"amount":4,"detectorType":"motion"},{"amount":1,"detectorType":"face"}]}},"name":"Node-1"},)"
                R"({"amount":{},"name":"Node-2"}]}])"
                "\n");
  ASSERT_EQ(configsync_->asked.size(), 1u);
  std::vector<int64_t> asked = configsync_->asked[0];
  // The ids are sorted before the comparison because the order in which the user's domains are
  // listed is not part of what is promised.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<int64_t>{mirrored.ID, never.ID}));
  EXPECT_EQ(configsync_->kinds[0], (std::vector<std::string>{"cameras", "detectors", "archives"}));

  auto nobody = E().Do("GET", "/diagnostics/summary", "", Auth(E().AccessToken(E().CreateUser())));
  EXPECT_EQ(nobody.body, "[]\n");
  // The count is unchanged from the first request, so the empty array was produced without a call
  // to the synchronizer.
  EXPECT_EQ(configsync_->asked.size(), 1u) << "nothing to ask for a user without domains";
  configsync_->fail = core::errors::New("synchronizer down");
  // Back to the user with domains: for a user without any, the failure set above would go
  // unnoticed, as the synchronizer is not asked.
  auto down = E().Do("GET", "/diagnostics/summary", "", Auth(E().AccessToken(user)));
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(Key(down), "synchronizer down");
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
