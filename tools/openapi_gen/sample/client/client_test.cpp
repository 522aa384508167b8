// The generated client against the generated server of the same description, over loopback.
#include "tools/openapi_gen/sample/client/client.h"
#include "tools/openapi_gen/sample/client/client_description.h"
#include "tools/openapi_gen/sample/client/client_things.h"

#include <gtest/gtest.h>

#include "platform/http/httptest/httptest.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tools/openapi_gen/sample/restapi/operations.h"

namespace tools::openapi_gen::sample {
namespace {

class Bearer : public openapi::AuthInfoWriter {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer " + token_});
  }

 private:
  std::string token_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : api("{}") {
    api.AuthTokenAuth = [](std::string_view t) {
      openapi::AuthResult<std::any> r;
      if (t == "Bearer user") r.principal = std::any(1);
      return r;
    };
    api.DomainTokenAuth = api.AuthTokenAuth;
    api.ThingsListThingsHandler = std::make_shared<restapi::things::ListThingsHandlerFunc>(
        [this](restapi::things::ListThingsParams p, const std::any&) {
          seen_limit = p.PageLimit.value_or(-1);
          seen_type = p.Type;
          auto r = restapi::things::NewListThingsOK();
          r->Payload.push_back(models::Thing{.ID = 1, .Name = "a"});
          r->Payload.push_back(std::nullopt);
          return r;
        });
    api.ThingsCreateThingHandler = std::make_shared<restapi::things::CreateThingHandlerFunc>(
        [](restapi::things::CreateThingParams p, const std::any&) {
          auto r = restapi::things::NewCreateThingCreated();
          p.Body->ID = 9;
          r->WithPayload(p.Body);
          return r;
        });
    api.ThingsDeleteThingHandler = std::make_shared<restapi::things::DeleteThingHandlerFunc>(
        [](restapi::things::DeleteThingParams, const std::any&) { return restapi::things::NewDeleteThingNoContent(); });
    api.Init();
    srv = std::make_unique<httptest::Server>(openapi::httpapi::NewHandler(
        "/api/v1/sample", [this](openapi::ResponseSink& w, openapi::ServerRequest& r) { api.ServeHTTP(w, r); }));
    transport = openapi::httpapi::NewTransport({.host = srv->Addr(), .base_path = "/api/v1/sample"}, &http_client);
    root = client::New(transport.get());
  }

  restapi::SampleAPI api;
  std::unique_ptr<httptest::Server> srv;
  http::Client http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  client::Root root;
  Bearer user{"user"}, nobody{"nobody"};
  int64_t seen_limit = 0;
  std::vector<std::string> seen_type;
};

TEST_F(ClientTest, DefaultsAndPayloads) {
  auto r = root.Things->ListThings(std::nullopt, &user);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(seen_limit, 20);  // the declared default is sent
  ASSERT_EQ((*r)->Payload.size(), 2u);
  EXPECT_EQ((*r)->Payload[0]->Name, "a");
  EXPECT_FALSE((*r)->Payload[1].has_value());
  EXPECT_EQ((*r)->Error(), "[GET /things][200] listThingsOK  [{ID:1 Label:<nil> Name:a} <nil>]");

  auto p = client::things::NewListThingsParams().WithPageLimit(5).WithType({"on-site", "tunnel"});
  r = root.Things->ListThings(p, &user);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen_limit, 5);
  EXPECT_EQ(seen_type, (std::vector<std::string>{"on-site", "tunnel"}));
  EXPECT_EQ(client::things::NewListThingsParams().Timeout(), 30 * core::Second);

  auto c = root.Things->CreateThing(client::things::NewCreateThingParams().WithBody(models::Thing{.Name = "n"}), &user);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Payload->ID, 9);

  auto d = root.Things->DeleteThing(client::things::NewDeleteThingParams().WithThingID(3), &user);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ((*d)->Error(), "[DELETE /things/{thingId}][204] deleteThingNoContent ");
}

TEST_F(ClientTest, DeclaredAndUndeclaredFailures) {
  // 401 is declared for listThings: the typed response is the failure.
  auto r = root.Things->ListThings(std::nullopt, &nobody);
  ASSERT_FALSE(r.ok());
  auto* typed = core::errors::As<client::things::ListThingsUnauthorized>(r.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Payload->Code, 401);
  EXPECT_EQ(r.error().Message(),
            "[GET /things][401] listThingsUnauthorized  {Code:401 Message:unauthenticated for invalid credentials}");

  // A 422 is not declared for createThing: the runtime's "unknown error".
  auto c = root.Things->CreateThing(client::things::NewCreateThingParams().WithBody(models::Thing{}), &user);
  ASSERT_FALSE(c.ok());
  auto* api_err = core::errors::As<openapi::ClientAPIError>(c.error());
  ASSERT_NE(api_err, nullptr);
  EXPECT_EQ(api_err->Code(), 422);
  EXPECT_EQ(c.error().Message().substr(0, 28), "unknown error (status 422): ");

  // No body at all: the server's required check, reported as undeclared 422.
  c = root.Things->CreateThing(std::nullopt, &user);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("body in body is required"), std::string::npos);
}

}  // namespace
}  // namespace tools::openapi_gen::sample
