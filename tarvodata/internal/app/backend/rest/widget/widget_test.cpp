// The widget routes on the wire: only the caller's own id in the path, the service's refusals
// with their statuses and texts, and the bodies as the clients read them.
#include "tarvodata/internal/app/backend/rest/widget/widget.h"

#include <gtest/gtest.h>

#include "platform/db/db.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/app/backend/rest/testing/testing.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_dashboards.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_private.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_reports.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_users.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_widgets.h"

namespace tarvodata::internal::app::backend::rest::widget {
namespace {

// SetUp ties these ids to tokens: "A" is alice and "B" is bob. Tests put the id in the path and
// the token in the request, so the two can be made to disagree.
const std::string kAlice = "11111111-1111-1111-1111-111111111111";
const std::string kBob = "22222222-2222-2222-2222-222222222222";
const std::string kPredefined = backend::widget::kVisitorsNowID;

// GoogleTest builds a new fixture for each test, so every test starts with its own empty database
// and server and sees no widgets made by another.
class WidgetRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    office = testing::Office::New({{"A", kAlice}, {"B", kBob}});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use office and
    // repo without checking them again.
    ASSERT_TRUE(office);
    repo = std::make_shared<backend::widget::PostgresRepository>(office->db);
    // An Error is true when it holds a failure, so ASSERT_FALSE means the migration succeeded. It
    // comes before the first request because the routes read the widgets table, and the predefined
    // widget is expected right after it.
    ASSERT_FALSE(repo->Migrate());
    bindApi(*office->api, std::make_shared<backend::widget::Service>(repo));
    office->Serve();
  }
  // A widget of the user's, made through the route; its id.
  std::string Make(const std::string& token, const std::string& user) {
    // Uses EXPECT rather than ASSERT throughout, as GoogleTest's ASSERT macros return without a
    // value and so do not compile in a function that returns a string.
    auto got = office->Do("POST", "/users/" + user + "/widgets", token,
                          R"({"name":"mine","description":"d","type":"visitors_now","properties":{"poll":5}})");
    EXPECT_EQ(got.code, 200) << got.body;
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(got.body, v));
    // A reply without an id gives the empty string; the caller's later requests then fail on a
    // path with no widget id.
    return v.Find("id") ? v.Find("id")->AsString() : "";
  }
  std::unique_ptr<testing::Office> office;
  std::shared_ptr<backend::widget::PostgresRepository> repo;
};

// Follows one widget from creation, through a newer preset, to the update that takes over the
// preset's content.
TEST_F(WidgetRoutes, CreateListAndTheNeedForAnUpdate) {
  // Bodies are compared byte for byte, the closing newline included. The missing needUpdate key is
  // part of the check: it is left out when false.
  EXPECT_EQ(office->Do("GET", "/widgets", "A").body, R"([{"description":"","id":")" + kPredefined +
                                                         R"(","name":"visitors_now","properties":{},)"
                                                         R"("type":"visitors_now"}])"
                                                         "\n");
  // The predefined widget is not listed among a user's own, and an empty list is written as []
  // rather than null.
  EXPECT_EQ(office->Do("GET", "/users/" + kAlice + "/widgets", "A").body, "[]\n");
  auto made = office->Do("POST", "/users/" + kAlice + "/widgets", "A",
                         R"({"name":"mine","description":"d","type":"visitors_now","properties":{"poll":5}})");
  ASSERT_EQ(made.code, 200);
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(made.body, v));
  std::string id = v.Find("id")->AsString();
  EXPECT_EQ(made.body, R"({"description":"d","id":")" + id +
                           R"(","name":"mine","properties":{"poll":5},"type":"visitors_now"})"
                           "\n");
  // Rows without a user are the predefined ones. Changing their version directly in the table
  // makes alice's copy of the same type out of date, so the next list carries "needUpdate":true.
  auto r = office->db->GetConnection().Exec("UPDATE widgets SET version = 1642436249 WHERE user_id IS NULL");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(office->Do("GET", "/users/" + kAlice + "/widgets", "A").body,
            R"([{"description":"d","id":")" + id +
                R"(","name":"mine","needUpdate":true,"properties":{"poll":5},)"
                R"("type":"visitors_now"}])"
                "\n");
  // Alice's copy takes the preset's name, description and properties: "mine" becomes
  // "visitors_now", "d" becomes "" and {"poll":5} becomes {}. The id stays and needUpdate
  // disappears.
  auto presets = office->Do("PUT", "/widgets", "A");
  EXPECT_EQ(presets.code, 204);
  EXPECT_EQ(presets.body, "");
  // A 204 has no body, so it must not announce a type for one either.
  EXPECT_EQ(presets.header.Get("Content-Type"), "");
  EXPECT_EQ(office->Do("GET", "/users/" + kAlice + "/widgets", "A").body,
            R"([{"description":"","id":")" + id +
                R"(","name":"visitors_now","properties":{},)"
                R"("type":"visitors_now"}])"
                "\n");
}

// Two layers refuse here: the handler, when path and token disagree, and the service, when the
// widget is predefined or belongs to someone else. The texts show which of the two answered.
TEST_F(WidgetRoutes, RefusalsWithTheirStatusesAndTexts) {
  std::string alices = Make("A", kAlice);
  // Complete on purpose: a body lacking a required member is answered with 422 before the handler
  // runs, and the refusals under test would never be reached.
  std::string body = R"({"name":"n","description":"","type":"t","properties":{}})";
  const std::string notAllowed = "widget operation not allowed";
  // The message is the whole text of the reply, not a part of it, as the loop builds the full
  // expected body from it.
  struct Case {
    const char* method;
    std::string target;
    int code;
    std::string message;
  } cases[] = {
      {"GET", "/users/" + kBob + "/widgets", 403, "invalid user id"},
      {"POST", "/users/" + kBob + "/widgets", 403, "invalid user id"},
      {"PUT", "/users/" + kBob + "/widgets/" + alices, 403, "widget not belongs to user"},
      {"DELETE", "/users/" + kBob + "/widgets/" + alices, 403, "widget not belongs to user"},
      // Bob's own id in the path, Alice's widget.
      {"PUT", "/users/" + kBob + "/widgets/" + alices, 403, "widget not belongs to user"},
      {"PUT", "/users/" + kAlice + "/widgets/" + kPredefined, 403,
       "update failed, widget if predefined: " + notAllowed},
      {"DELETE", "/users/" + kAlice + "/widgets/" + kPredefined, 403,
       "delete failed, widget if predefined: " + notAllowed},
      {"PUT", "/users/" + kAlice + "/widgets/44444444-4444-4444-4444-444444444444", 500, "widget not found"},
      {"DELETE", "/users/" + kAlice + "/widgets/44444444-4444-4444-4444-444444444444", 500, "internal server error"},
  };
  // Each request goes out with alice's token, so a path with bob's id stops at the handler's
  // comparison. The unknown widget id passes that check and shows the difference between the
  // routes: update returns the service's "widget not found", delete the fixed "internal server
  // error".
  for (const auto& k : cases) {
    bool with_body = std::string(k.method) == "POST" || std::string(k.method) == "PUT";
    auto got = office->Do(k.method, k.target, "A", with_body ? body : "");
    EXPECT_EQ(got.code, k.code) << k.method << " " << k.target;
    EXPECT_EQ(got.body, R"({"message":")" + k.message + "\"}\n") << k.method << " " << k.target;
  }
  // As bob with his own id in the path: alice's widget is not his.
  for (const char* method : {"PUT", "DELETE"}) {
    // Token and path agree now, so the handler lets the request through and the service refuses
    // it. That is why the text ends in the service's own error, unlike the shorter one in the
    // table.
    auto got =
        office->Do(method, "/users/" + kBob + "/widgets/" + alices, "B", std::string(method) == "PUT" ? body : "");
    EXPECT_EQ(got.code, 403) << method;
    EXPECT_EQ(got.body, R"({"message":"widget not belongs to user: )" + notAllowed + "\"}\n") << method;
  }
  // Nothing of alice's widget changed.
  auto list = office->Do("GET", "/users/" + kAlice + "/widgets", "A");
  // The PUT requests above all send the name "n", so finding "mine" shows that none of them was
  // applied and that no DELETE removed the widget.
  EXPECT_NE(list.body.find(R"("name":"mine")"), std::string::npos) << list.body;
}

// Compares the update's reply with what a later list returns, since the two differ when the
// description is sent empty.
TEST_F(WidgetRoutes, UpdateAnswersTheRequestAndDeleteHidesTheWidget) {
  std::string id = Make("A", kAlice);
  auto up = office->Do("PUT", "/users/" + kAlice + "/widgets/" + id, "A",
                       R"({"name":"renamed","description":"","type":"visitors_now","properties":{"poll":7}})");
  EXPECT_EQ(up.code, 200);
  // The request as sent, the empty description included, though the store kept the old one.
  EXPECT_EQ(up.body, R"({"description":"","id":")" + id +
                         R"(","name":"renamed","properties":{"poll":7},"type":"visitors_now"})"
                         "\n");
  // The name and properties were replaced, while the empty description left the stored "d" in
  // place.
  EXPECT_EQ(office->Do("GET", "/users/" + kAlice + "/widgets", "A").body,
            R"([{"description":"d","id":")" + id +
                R"(","name":"renamed","properties":{"poll":7},)"
                R"("type":"visitors_now"}])"
                "\n");
  auto del = office->Do("DELETE", "/users/" + kAlice + "/widgets/" + id, "A");
  EXPECT_EQ(del.code, 204);
  EXPECT_EQ(del.header.Get("Content-Type"), "");
  EXPECT_EQ(office->Do("GET", "/users/" + kAlice + "/widgets", "A").body, "[]\n");
  // A body missing a required member never reaches the handler.
  auto bad = office->Do("POST", "/users/" + kAlice + "/widgets", "A", R"({"name":"n","type":"t","properties":{}})");
  // The description is missing here. Sent as an empty string, as in the update above, it is
  // accepted.
  EXPECT_EQ(bad.code, 422) << bad.body;
  // No caller, no route.
  EXPECT_EQ(office->Do("GET", "/widgets", "").code, 401);
  // An empty token and one absent from the map given to Office::New end the same way, even on a
  // route that ignores who the caller is.
  EXPECT_EQ(office->Do("GET", "/widgets", "nobody").code, 401);
}

// Signs the generated client's requests the way Office::Do is told to: with the bare token "A" in
// the header, which makes the caller alice.
class Token final : public openapi::AuthInfoWriter {
 public:
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"A"});
  }
};

// Drives the same routes through the generated client, so that paths, bodies and statuses are
// checked against what its typed replies expect rather than against literal text.
TEST_F(WidgetRoutes, TheLandedClientReadsWhatTheRoutesAnswer) {
  namespace cl = ::tarvodata::internal::pkg::client::rest::tvdbackend::client;
  namespace cm = ::tarvodata::internal::pkg::client::rest::tvdbackend::models;
  // Addr is known only once the server is running, which SetUp has already seen to. The base path
  // has to match the one the API is served under.
  cl::TarvoDataBackend root(cl::NewHTTPClientWithConfig(
      nullptr,
      cl::TransportConfig{}.WithHost(office->Addr()).WithBasePath(std::string(kBasePath)).WithSchemes({"http"})));
  Token token;
  cm::WidgetParams params;
  params.Name = "mine";
  params.Description = "d";
  params.Type = "visitors_now";
  params.Properties = json::Value::Object{{"poll", json::Value(5)}};
  auto made =
      root.Widgets->CreateWidget(cl::widgets::NewCreateWidgetParams().WithUserID(kAlice).WithWidget(params), &token);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_TRUE((*made)->Payload);
  std::string id = (*made)->Payload->ID.value_or("");
  EXPECT_FALSE(id.empty());
  auto mine = root.Widgets->GetUserWidgets(cl::widgets::NewGetUserWidgetsParams().WithUserID(kAlice), &token);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  // Fatal, because the next line calls front(), which is undefined on an empty vector.
  ASSERT_EQ((*mine)->Payload.size(), 1u);
  EXPECT_EQ((*mine)->Payload.front()->ID.value_or(""), id);
  auto refused = root.Widgets->UpdateWidget(
      cl::widgets::NewUpdateWidgetParams().WithUserID(kAlice).WithWidgetID(kPredefined).WithWidget(params), &token);
  ASSERT_FALSE(refused.ok());
  // The 403 reaches the caller as a typed error inside the failed result, and As picks it out
  // together with its decoded payload. A different status would give null here and fail the next
  // assertion.
  const auto* forbidden = core::errors::As<cl::widgets::UpdateWidgetForbidden>(refused.error());
  ASSERT_TRUE(forbidden && forbidden->Payload) << refused.error().Message();
  EXPECT_EQ(forbidden->Payload->Message.value_or(""),
            "update failed, widget if predefined: widget operation not allowed");
  auto gone =
      root.Widgets->DeleteWidget(cl::widgets::NewDeleteWidgetParams().WithUserID(kAlice).WithWidgetID(id), &token);
  // Delete answers 204 without a body, which the client must count as success.
  EXPECT_TRUE(gone.ok()) << gone.error().Message();
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::rest::widget
