// VSaaS customers' users and domains through the server-to-server group, and the objects a
// customer's operator sign-in makes, over the real services.
#include "local-tarvocloud/handler/shared/vsaas.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/core/uuid.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::Reply;
using cloud::testing::WebTest;

// Returns a copy, so it can be used on a parsed reply that is not kept. A missing key reads as
// null, which the checks for null values below cannot tell from a key that is present with null.
json::Value At(const json::Value& v, const std::string& key) {
  const json::Value* f = v.Find(key);
  return f ? *f : json::Value();
}

class Vsaas : public WebTest {
 protected:
  cloud::testing::EngineOptions WebOptions() override {
    return {.env = {{"TARVOCLOUD_AUTH_CUSTOMER_MAIL_DOMAIN", "customers.example"},
                    {"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
                    {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"}}};
  }
  // Eight characters of a new UUID keep the names of different tests apart, which matters because
  // LiveDomains matches by prefix.
  static std::string Customer() { return "cust-" + core::NewUUID().substr(0, 8); }
  // Adds the prefix of the server-to-server group and passes no user sign-in, unlike the calls
  // made with Auth.
  Reply S2S(const std::string& method, const std::string& path, const std::string& body = "") {
    return Raw(method, "/tvc/v1" + path, body);
  }
  // The live domains named after the customer, with or without a counter.
  std::vector<std::string> LiveDomains(const std::string& customer) {
    std::vector<std::string> out;
    // The prefix match finds both "cust-x" and "cust-x_1", and rows with a history_time are left
    // out as deleted. Sorting by name lets callers compare with a fixed list.
    auto rows = E().DB().Query(
        "SELECT name FROM domain WHERE name LIKE $1 || '%' AND history_time IS NULL ORDER BY name", customer);
    EXPECT_TRUE(rows.ok());
    // After a failed query the loop is skipped and the list comes back empty, with the failure
    // already recorded above.
    while (rows.ok() && rows->Next()) {
      std::string n;
      EXPECT_FALSE(rows->Scan(n));
      out.push_back(n);
    }
    return out;
  }
};

// The same request is sent twice. The user is reused, while the domain is made anew each time,
// with a counter added when the plain name is taken.
TEST_F(Vsaas, ACustomerTwiceGetsOneUserAndANumberedSecondDomain) {
  const std::string id = Customer();
  auto first = S2S("POST", "/vsaas", R"({"customerId":")" + id + R"("})");
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value a = first.JSON();
  EXPECT_GT(At(a, "userId").AsInt(), 0);
  EXPECT_EQ(At(a, "userName").AsString(), id);
  EXPECT_GT(At(a, "domainId").AsInt(), 0);
  EXPECT_FALSE(At(a, "authToken").AsString().empty());
  EXPECT_EQ(At(a, "domainOwnerId").AsInt(), 0);
  // The reply is the bare object, without the result envelope that the client routes put around
  // theirs.
  EXPECT_EQ(first.body.find("\"result\""), std::string::npos) << first.body;

  std::string email, type;
  // Starts as true, so the expected false has to come from the row.
  bool run_proxy = true;
  // The join goes through the domain's creator, so it also proves that the customer's user is the
  // one who made the domain.
  ASSERT_FALSE(
      E().DB()
          .QueryRow("SELECT u.email, d.type, d.run_proxy FROM domain d JOIN users u ON u.id = d.create_user_id "
                    "WHERE d.id = $1",
                    At(a, "domainId").AsInt())
          .Scan(email, type, run_proxy));
  EXPECT_EQ(email, id + "@customers.example");
  EXPECT_EQ(type, "vms/managed");
  EXPECT_FALSE(run_proxy);

  auto second = S2S("POST", "/vsaas", R"({"customerId":")" + id + R"("})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(At(second.JSON(), "userId").AsInt(), At(a, "userId").AsInt());
  EXPECT_NE(At(second.JSON(), "domainId").AsInt(), At(a, "domainId").AsInt());
  EXPECT_EQ(LiveDomains(id), (std::vector<std::string>{id, id + "_1"}));

  // The customer's domain token is one the cloud accepts.
  auto cb = Api("POST", "/uploader/auth", R"({"Authorization":[")" + At(a, "authToken").AsString() + R"("]})");
  ASSERT_EQ(cb.status, 200) << cb.body;
  EXPECT_EQ(At(cb.JSON(), "entityId").AsString(), std::to_string(At(a, "domainId").AsInt()));
}

// Walks one domain through lookup, deletion and restoring. The ids of the first reply are kept,
// because restoring goes by domain id and not by customer.
TEST_F(Vsaas, ACustomersDomainIsFoundDeletedAndRestored) {
  const std::string id = Customer();
  auto made = S2S("POST", "/vsaas", R"({"customerId":")" + id + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t user = At(made.JSON(), "userId").AsInt(), domain = At(made.JSON(), "domainId").AsInt();

  // The lookup fills in only the user: the domain id stays 0 and the token empty, even though the
  // domain exists.
  auto found = S2S("GET", "/vsaas/" + id + "/domainUser");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(At(found.JSON(), "userId").AsInt(), user);
  EXPECT_EQ(At(found.JSON(), "domainId").AsInt(), 0);
  EXPECT_EQ(At(found.JSON(), "authToken").AsString(), "");

  auto gone = S2S("DELETE", "/vsaas", R"({"customerId":")" + id + R"("})");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"domainOwnerId":0,"domainId":)" + std::to_string(domain) + R"(,"userId":)" +
                           std::to_string(user) + "}");
  EXPECT_TRUE(LiveDomains(id).empty());
  // Once the domain is marked deleted the customer can no longer be resolved, so both a second
  // deletion and the lookup fail with 500 and not with 404.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"DELETE", "/vsaas", R"({"customerId":")" + id + R"("})"}, {"GET", "/vsaas/" + id + "/domainUser", ""}}) {
    auto r = S2S(method, path, body);
    EXPECT_EQ(r.status, 500) << method << " " << path << ": " << r.body;
    EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), "internal.server.error") << r.body;
  }

  for (int i = 0; i < 2; i++) {  // restoring what is not deleted changes nothing
    auto back = S2S("POST", "/vsaas/unmarkDelete", R"({"domainId":)" + std::to_string(domain) + "}");
    ASSERT_EQ(back.status, 200) << back.body;
    // There is nothing to report on success, and the body is the JSON word null, not an empty one.
    EXPECT_EQ(back.body, "null");
    EXPECT_EQ(LiveDomains(id), std::vector<std::string>{id});
  }
}

TEST_F(Vsaas, BadInputIsRefusedAndChangesNothing) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string key;
  };
  // An empty customerId and a domainId of 0 count as missing, so they are refused with 400 just
  // like an absent field. A path id that is not a number gives 500 instead. An empty key leaves
  // the message unchecked.
  std::vector<Case> cases = {
      {"POST", "/vsaas", "{}", 400,
       "Key: 'customerId' Error:Field validation for 'customerId' failed on the 'required' tag"},
      {"DELETE", "/vsaas", R"({"customerId":""})", 400, ""},
      {"POST", "/vsaas/unmarkDelete", R"({"domainId":0})", 400, ""},
      {"DELETE", "/vsaas/user/abc", "", 500, ""},
      {"POST", "/vsaas/user/abc/unmark", "", 500, ""},
      {"POST", "/vsaas/site/migrate/abc", "", 500, ""},
      {"GET", "/domains/abc/fields", "", 500, ""},
  };
  for (const auto& tc : cases) {
    auto r = S2S(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << ": " << r.body;
    if (!tc.key.empty()) {
      EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), tc.key) << r.body;
    }
    // Here the error is nested under "Body", unlike the 400 replies, whose messageKey is read at
    // the top level.
    if (tc.status == 500) {
      EXPECT_EQ(r.body, R"({"Body":{"result":"Error","error":"internal.server.error"}})");
    }
  }
  // Counts the whole table and not just one customer's rows, so the test relies on starting
  // without any domain.
  int64_t domains = 0;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM domain").Scan(domains));
  EXPECT_EQ(domains, 0);
}

// A customer's new domain that comes with a second role is a fault: 500, and neither the
// customer's user nor the domain stays.
TEST_F(Vsaas, ANewDomainWithTwoRolesIsAFaultThatLeavesNothing) {
  ASSERT_FALSE(E().DB()
                   .Exec(R"(CREATE FUNCTION second_role() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO role (create_user_id, name, domain_id) VALUES (NEW.create_user_id, 'operator', NEW.domain_id);
  RETURN NEW;
END $$)")
                   .error());
  // The trigger itself inserts into role, so the WHEN clause is needed: without it the added
  // operator row would fire the trigger again, and so on without end.
  ASSERT_FALSE(E().DB()
                   .Exec("CREATE TRIGGER second_role AFTER INSERT ON role FOR EACH ROW WHEN (NEW.name <> 'operator') "
                         "EXECUTE FUNCTION second_role()")
                   .error());
  const std::string id = Customer();
  auto r = S2S("POST", "/vsaas", R"({"customerId":")" + id + R"("})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), "internal.server.error") << r.body;
  // No token may go out for a domain that is not kept.
  EXPECT_EQ(r.body.find("authToken"), std::string::npos) << r.body;
  EXPECT_EQ(LiveDomains(id), std::vector<std::string>{});
  // Starts at -1, so a query that read nothing cannot look like an absent user.
  int64_t users = -1;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM users WHERE email = $1", id + "@customers.example").Scan(users));
  EXPECT_EQ(users, 0);

  // With one role again the same customer is made afresh: its name has no counter.
  ASSERT_FALSE(E().DB().Exec("DROP TRIGGER second_role ON role").error());
  auto again = S2S("POST", "/vsaas", R"({"customerId":")" + id + R"("})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(LiveDomains(id), std::vector<std::string>{id});
}

TEST_F(Vsaas, AUserIsMarkedDeletedAndBackOnce) {
  auto u = E().CreateUser();
  // Reads the row anew on every call, so it shows the state after the latest request.
  auto deleted = [&] {
    bool gone = false;
    EXPECT_FALSE(E().DB().QueryRow("SELECT history_time IS NOT NULL FROM users WHERE id = $1", u.ID).Scan(gone));
    return gone;
  };
  const std::string path = "/vsaas/user/" + std::to_string(u.ID);
  // Deleting a user who is already marked is no error and leaves the mark in place.
  for (int i = 0; i < 2; i++) {
    auto r = S2S("DELETE", path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_TRUE(deleted());
  }
  auto back = S2S("POST", path + "/unmark");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_FALSE(deleted());
}

TEST_F(Vsaas, DomainFieldsComeWithTheDomainsValues) {
  auto u = E().CreateUser();
  auto d = E().CreateDomain(u);
  // The fields are defined once for all domains, and a domain only adds values. TestFloors gets
  // none, even though it is required, to show how a field without a value is listed.
  ASSERT_FALSE(E().DB()
                   .Exec("INSERT INTO domain_fields (name, type, required) VALUES ('TestAddress', 'string', false), "
                         "('TestFloors', 'integer', true)")
                   .error());
  ASSERT_FALSE(E().DB()
                   .Exec("INSERT INTO domain_fields_values (domain_id, field_id, value) "
                         "SELECT $1, id, 'Main st. 1' FROM domain_fields WHERE name = 'TestAddress'",
                         d.ID)
                   .error());
  auto r = S2S("GET", "/domains/" + std::to_string(d.ID) + "/fields");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  ASSERT_TRUE(v.IsArray()) << r.body;
  // Indexed by name, so the test depends neither on the order of the fields nor on there being no
  // others.
  std::map<std::string, json::Value> by;
  for (const auto& f : v.AsArray()) by[At(f, "name").AsString()] = At(f, "value");
  // This has to come before the lookups below: operator[] on a map adds a missing name with a null
  // value, and an absent TestFloors would then pass.
  ASSERT_EQ(by.count("TestAddress") + by.count("TestFloors"), 2u) << r.body;
  EXPECT_EQ(by["TestAddress"].AsString(), "Main st. 1");
  EXPECT_TRUE(by["TestFloors"].IsNull());
  // A domain that does not exist is not refused; it gets the field definitions without values.
  auto none = S2S("GET", "/domains/999999/fields");
  ASSERT_EQ(none.status, 200) << none.body;
  for (const auto& f : none.JSON().AsArray()) EXPECT_TRUE(At(f, "value").IsNull()) << none.body;
}

TEST_F(Vsaas, AnOperatorSignInJoinsTheCustomersDomainOnce) {
  const std::string id = Customer();
  auto made = S2S("POST", "/vsaas", R"({"customerId":")" + id + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t domain = At(made.JSON(), "domainId").AsInt();
  model::AuthUserInfo info;
  info.Email = "operator-" + id + "@example.com";
  info.Name = "Operator";
  info.VSAASCustomerID = id;
  // Runs the sign-in in a context of its own each time, as separate requests would. The inner
  // function may return only an error, so the user and the domain are handed out through out.
  auto signin = [&]() -> std::pair<model::User, model::Domain> {
    std::pair<model::User, model::Domain> out;
    core::Error err = E().Services().DoInNewContext([&](model::TVCContext& c) -> core::Error {
      out = TC_TRY(shared::VsaasCreateObjects(c, info));
      return nullptr;
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  };
  // Counts only roles that are still in force, those without an end time, and only in the
  // customer's domain.
  auto roles = [&](int64_t user) {
    int64_t n = 0;
    EXPECT_FALSE(E().DB()
                     .QueryRow("SELECT count(*) FROM user_role ur JOIN role r ON r.id = ur.role_id "
                               "WHERE ur.user_id = $1 AND r.domain_id = $2 AND ur.to_time IS NULL",
                               user, domain)
                     .Scan(n));
    return n;
  };
  auto [u, d] = signin();
  EXPECT_EQ(d.ID, domain);
  EXPECT_EQ(roles(u.ID), 1);
  // The second sign-in must find the same user by the same details and leave the role count at 1,
  // so joining can be repeated without effect.
  auto [again, _] = signin();
  EXPECT_EQ(again.ID, u.ID);
  EXPECT_EQ(roles(u.ID), 1);

  // Nobody made a domain for this customer. The call is made directly here, because signin expects
  // success and would record a failure.
  info.VSAASCustomerID = "nobody-" + id;
  core::Error err = E().Services().DoInNewContext(
      [&](model::TVCContext& c) -> core::Error { return shared::VsaasCreateObjects(c, info).error(); });
  const util::Error* e = util::AsAppError(err);
  // Must be an ASSERT, since the fields are read through this pointer next.
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(e->HTTPStatus, 401);
  EXPECT_EQ(e->ErrorStr, "domain not found for customer");
}

// The trusted API signs a customer's operator in through the same objects.
class VsaasTrusted : public Vsaas {
 protected:
  cloud::testing::EngineOptions WebOptions() override {
    // The qualified call keeps the mail domain and limits of the base class; an unqualified one
    // would call this method again without end.
    auto o = Vsaas::WebOptions();
    o.env["APP_MODE"] = "test";
    return o;
  }
};

// The same request is sent before and after the customer's domain is made, so the domain alone
// turns the 401 into tokens. The path is outside the server-to-server prefix, hence Raw and not
// S2S.
TEST_F(VsaasTrusted, ATokenNeedsTheCustomersDomain) {
  const std::string id = Customer();
  auto none = Raw("GET", "/api/v1/trusted/tokens?customer_id=" + id);
  EXPECT_EQ(none.status, 401) << none.body;
  EXPECT_NE(none.body.find("domain not found for customer"), std::string::npos) << none.body;
  ASSERT_EQ(S2S("POST", "/vsaas", R"({"customerId":")" + id + R"("})").status, 200);
  auto r = Raw("GET", "/api/v1/trusted/tokens?customer_id=" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("accessToken"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
