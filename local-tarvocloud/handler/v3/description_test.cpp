// The open descriptions, the quota report over the real upload service, avatars and the
// client's audit messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::EngineTest;

// Requests are sent through the engine, then the reply, the audit records and the database rows
// they leave behind are checked. The fixtures differ only in their engine options: the plain
// engine serves the open documents and the client audit messages, the one with the uploader serves
// quota and avatars. Audit records are read back by the caller's email, so their position in the
// list follows the order of the requests in a test. This helper yields "" when the value is no
// object, the key is absent or the member is no string, so a wrong reply fails an expectation and
// not the lookup.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f && f->IsString() ? f->AsString() : "";
}

class Description : public EngineTest {};

TEST_F(Description, OpenDocuments) {
  auto api = E().Do("GET", "/swagger");
  ASSERT_EQ(api.status, 200);
  json::Value doc = api.JSON();
  ASSERT_TRUE(doc.IsObject()) << api.body.substr(0, 200);
  EXPECT_EQ(Str(doc, "basePath"), "/api/v3/tvc-backend");
  EXPECT_NE(doc["paths"].Find("/users/login"), nullptr);
  EXPECT_EQ(api.body.find("\n  "), std::string::npos) << "no insignificant white space";

  auto about = E().Do("GET", "/about");
  ASSERT_EQ(about.status, 200) << about.body;
  json::Value inner;
  // The description is itself a JSON text held in a JSON string, so it is decoded a second time.
  // Unmarshal returns an error, hence ASSERT_FALSE.
  ASSERT_FALSE(json::Unmarshal(Str(about.JSON(), "description"), inner)) << about.body;
  for (const char* k : {"PlanKey", "BranchName", "BuildNumber", "RevisionNumber"})
    EXPECT_NE(inner.Find(k), nullptr) << k;

  auto settings = E().Do("GET", "/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.body, "{\"installationType\":\"cloud\"}\n");
}

// A record about a domain needs a role in it; who holds one is this double's answer.
class Roles : public model::testsupport::RoleServiceStub {
 public:
  bool held = false;
  // Domain IDs in the order of the calls, which shows how often a role was looked up as well as
  // for which domain.
  std::vector<int64_t> asked;
  core::Result<bool> IsUserHasRoleInDomain(model::DBContext&, const model::Domain& d, const model::User&) override {
    asked.push_back(d.ID);
    return held;
  }
};

TEST_F(Description, ClientAuditMessages) {
  auto roles = std::make_shared<Roles>();
  // With the double in place, held alone decides between the 403 and the later 200 for the same
  // body.
  E().Replace(&model::ServiceSlots::RoleService, std::shared_ptr<model::RoleService>(roles));
  auto u = E().CreateUser();
  auto d = E().CreateDomain(u);
  std::string token = E().AccessToken(u);
  auto send = [&](const std::string& body) { return E().Do("POST", "/audit", body, {{"Authorization", token}}); };

  // The expected event is the key plus ".success" or ".failed". A missing error and an empty one
  // both count as success, while "camera offline" gives "audit.client.view.failed".
  struct Case {
    std::string body;
    int status;
    std::string event, error;
  } cases[] = {
      {R"({"key":"audit.client.export"})", 200, "audit.client.export.success", ""},
      {R"({"key":"audit.client.export","error":""})", 200, "audit.client.export.success", ""},
      {R"({"key":"audit.client.view","error":"camera offline"})", 200, "audit.client.view.failed", "camera offline"},
      {R"({"key":"audit.client.dom","domain":"lobby","domainId":)" + std::to_string(d.ID) + "}", 403, "", ""},
  };
  for (const auto& c : cases) {
    auto r = send(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(Str(r.JSON(), "key"), "access.not.allowed");
    }
  }
  // Four requests led to one lookup: the three messages without a domain ID ask for no role. This
  // has to be compared before the retry below.
  EXPECT_EQ(roles->asked, std::vector<int64_t>{d.ID});
  roles->held = true;
  EXPECT_EQ(send(cases[3].body).status, 200);

  // Five requests were sent but four records are expected. The refused one leaves none, so the
  // repeated lobby message sits at index 3.
  auto recs = E().AuditOf(u.Email, 4);
  ASSERT_EQ(recs.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Str(recs[i], "event_type"), cases[i].event);
    EXPECT_EQ(Str(recs[i], "error"), cases[i].error);
    EXPECT_EQ(recs[i]["user_id"].AsInt(), u.ID);
  }
  EXPECT_EQ(Str(recs[3], "event_type"), "audit.client.dom.success");
  EXPECT_EQ(Str(recs[3], "domain"), "lobby");
  EXPECT_EQ(recs[3]["domain_id"].AsInt(), d.ID);

  E().Services().Config().App().AuditMode = false;
  auto quiet = send(R"({"key":"audit.client.quiet"})");
  EXPECT_EQ(quiet.status, 200) << "the reply does not depend on the audit mode";
  // The predicate names the event this key would have had with auditing on, so an empty result
  // shows that nothing was written.
  EXPECT_TRUE(E().AuditWhere([&](const json::Value& v) { return Str(v, "event_type") == "audit.client.quiet.success"; },
                             1, core::Second)
                  .empty());
}

class WithUploader : public EngineTest {
 protected:
  testing::EngineOptions Options() override { return {.uploader = true}; }
};

TEST_F(WithUploader, QuotaReport) {
  auto u = E().CreateUser();
  auto other = E().CreateUser();
  auto mine = E().CreateDomain(u);
  auto theirs = E().CreateDomain(other);
  // A known size to follow into the report: 1000 comes back as dailySize, and monthlySize is
  // thirty times that, 30000.
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET mm_size = 1000 WHERE id = $1", mine.ID).error());
  std::string token = E().AccessToken(u);
  auto quota = [&](const std::string& query) {
    return E().Do("GET", "/quota" + query, "", {{"Authorization", token}});
  };

  // No filter, another user's ID and another user's domain all give 204 with an empty body, not an
  // error.
  for (std::string q :
       {std::string(), "?userID=" + std::to_string(other.ID), "?domainsId=" + std::to_string(theirs.ID)}) {
    auto r = quota(q);
    EXPECT_EQ(r.status, 204) << q << " " << r.body;
    EXPECT_EQ(r.body, "");
  }
  // The foreign domain is listed first and still drops out, which leaves two entries: the caller's
  // domain, then the caller.
  auto r = quota("?domainsId=" + std::to_string(theirs.ID) + "," + std::to_string(mine.ID) +
                 "&userID=" + std::to_string(u.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value list = r.JSON();
  ASSERT_TRUE(list.IsArray()) << r.body;
  ASSERT_EQ(list.size(), 2u) << r.body;
  EXPECT_EQ(Str(list[size_t{0}], "entityType"), "domain");
  EXPECT_EQ(Str(list[size_t{0}], "entityId"), std::to_string(mine.ID));
  EXPECT_EQ(list[size_t{0}].Find("dailySize")->AsInt(), 1000);
  EXPECT_EQ(list[size_t{0}].Find("monthlySize")->AsInt(), 30000);
  EXPECT_EQ(Str(list[size_t{1}], "entityType"), "user");
  EXPECT_EQ(Str(list[size_t{1}], "entityId"), std::to_string(u.ID));
  int64_t records = 0;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM storage_quota WHERE domain_id = $1", mine.ID).Scan(records));
  EXPECT_EQ(records, 1) << "the first report made the domain's record";
}

TEST_F(WithUploader, AvatarIsAlwaysTheCallers) {
  auto u = E().CreateUser();
  auto other = E().CreateUser();
  auto png = crypto::Base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
  ASSERT_TRUE(png.ok());
  // The token belongs to u while the path names the other user; only u's row may get a key.
  auto r = E().Do("POST", "/users/" + std::to_string(other.ID) + "/avatar", *png,
                  {{"Authorization", E().AccessToken(u)}, {"Content-Type", "image/png"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Str(r.JSON(), "downloadLink"), ::testing::StartsWith("https://web.example"));
  // avatar_key is read into an optional because it is NULL for a user without an avatar.
  auto key = [&](int64_t id) {
    std::optional<std::string> k;
    EXPECT_FALSE(E().DB().QueryRow("SELECT avatar_key FROM users WHERE id = $1", id).Scan(k));
    return k;
  };
  EXPECT_TRUE(key(u.ID).has_value());
  EXPECT_FALSE(key(other.ID).has_value()) << "the path's user is not touched";

  // Path and token now name the same user, so it is the body that is refused: it is no image
  // despite its content type.
  auto broken = E().Do("POST", "/users/" + std::to_string(u.ID) + "/avatar", "not an image",
                       {{"Authorization", E().AccessToken(u)}, {"Content-Type", "image/png"}});
  EXPECT_GE(broken.status, 400) << broken.body;
  // Both uploads are recorded under the caller's email, the one sent to the other user's path
  // included.
  auto recs = E().AuditOf(u.Email, 2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Str(recs[0], "event_type"), "audit.user.upload.avatar.success");
  EXPECT_EQ(Str(recs[1], "event_type"), "audit.user.upload.avatar.failed");
  EXPECT_FALSE(Str(recs[1], "error").empty());
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
