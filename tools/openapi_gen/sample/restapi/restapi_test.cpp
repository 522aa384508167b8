// The generated server side over a small description: routing, security alternatives, media
// types, parameter binding in name order, body checks and the replies they produce.
#include <gtest/gtest.h>

#include <map>

#include "tools/openapi_gen/sample/restapi/operations.h"

namespace tools::openapi_gen::sample::restapi {
namespace {

namespace models = ::tools::openapi_gen::sample::models;

class FakeRequest : public openapi::ServerRequest {
 public:
  std::string method = "GET", path, escaped;
  std::multimap<std::string, std::string> query, headers;
  std::optional<std::string> body;  // absent: no body

  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string_view EscapedPath() const override { return escaped.empty() ? path : escaped; }
  std::vector<std::string> Query(std::string_view name) const override {
    std::vector<std::string> out;
    for (auto [a, b] = query.equal_range(std::string(name)); a != b; ++a) out.push_back(a->second);
    return out;
  }
  std::vector<std::string> Header(std::string_view name) const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) out.push_back(v);
    return out;
  }
  bool HasBody() override { return body.has_value() && !body->empty(); }
  core::Result<std::string> ReadBody() override { return body.value_or(""); }
};

class FakeSink : public openapi::ResponseSink {
 public:
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  void SetHeader(std::string_view n, std::string_view v) override { headers[std::string(n)] = v; }
  void DelHeader(std::string_view n) override { headers.erase(std::string(n)); }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  core::Result<size_t> Write(std::string_view b) override {
    body += b;
    return b.size();
  }
};

struct Principal {
  std::string who;
};

openapi::TokenCheck<std::any> Check(std::string token, std::string who) {
  return [token, who](std::string_view t) {
    openapi::AuthResult<std::any> r;
    if (t == token)
      r.principal = std::any(Principal{who});
    else
      r.err = openapi::NewAPIError(401, "invalid token for " + who);
    return r;
  };
}

class RestAPITest : public ::testing::Test {
 protected:
  RestAPITest() : api("{\"swagger\":\"2.0\"}") {
    api.AuthTokenAuth = Check("Bearer user", "user");
    api.DomainTokenAuth = Check("Bearer domain", "domain");
    api.ThingsListThingsHandler =
        std::make_shared<things::ListThingsHandlerFunc>([this](things::ListThingsParams p, const std::any&) {
          list_params = p;
          return things::NewListThingsOK();
        });
    api.ThingsCreateThingHandler =
        std::make_shared<things::CreateThingHandlerFunc>([](things::CreateThingParams p, const std::any& who) {
          auto r = things::NewCreateThingCreated();
          p.Body->Label = std::any_cast<Principal>(who).who;
          r->WithPayload(p.Body);
          return r;
        });
    api.ThingsDeleteThingHandler =
        std::make_shared<things::DeleteThingHandlerFunc>([this](things::DeleteThingParams p, const std::any& who) {
          deleted = p.ThingID;
          deleted_by = std::any_cast<Principal>(who).who;
          return things::NewDeleteThingNoContent();
        });
    api.ThingsUpdateThingFieldsHandler = std::make_shared<things::UpdateThingFieldsHandlerFunc>(
        [this](things::UpdateThingFieldsParams p, const std::any&) {
          update_params = p;
          return things::NewUpdateThingFieldsOK();
        });
    api.Init();
  }

  FakeSink Serve(FakeRequest& r) {
    FakeSink w;
    api.ServeHTTP(w, r);
    return w;
  }

  FakeRequest Authed(std::string method, std::string path) {
    FakeRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers.emplace("Authorization", "Bearer user");
    return r;
  }

  SampleAPI api;
  std::optional<things::ListThingsParams> list_params;
  std::optional<things::UpdateThingFieldsParams> update_params;
  int64_t deleted = 0;
  std::string deleted_by;
};

TEST_F(RestAPITest, StubsRoutingAndDescription) {
  FakeRequest about;
  about.path = "/about";
  FakeSink w = Serve(about);
  EXPECT_EQ(w.status, 501);
  EXPECT_EQ(w.body, "\"operation description.GetAbout has not yet been implemented\"\n");

  FakeRequest put = about;
  put.method = "PUT";
  w = Serve(put);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers["Allow"], "GET");
  EXPECT_EQ(w.body, R"({"code":405,"message":"method PUT is not allowed, but [GET] are"})");

  FakeRequest none;
  none.path = "/nothing";
  none.escaped = "/api/v1/sample/nothing";
  w = Serve(none);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, R"({"code":404,"message":"path /api/v1/sample/nothing was not found"})");

  FakeRequest spec;
  spec.path = "/swagger.json";
  w = Serve(spec);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"swagger\":\"2.0\"}");

  none.method = "HEAD";
  w = Serve(none);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "");
}

TEST_F(RestAPITest, SecurityAlternatives) {
  FakeRequest r;
  r.method = "DELETE";
  r.path = "/things/7";
  FakeSink w = Serve(r);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, R"({"code":401,"message":"unauthenticated for invalid credentials"})");

  r.headers.emplace("authorization", "Bearer domain");
  w = Serve(r);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(deleted, 7);
  EXPECT_EQ(deleted_by, "domain");
  EXPECT_EQ(w.headers.count("Content-Type"), 0u);  // no payload, no content type
  EXPECT_EQ(w.body, "");

  r.headers.clear();
  r.headers.emplace("Authorization", "Bearer user");
  w = Serve(r);
  EXPECT_EQ(deleted_by, "user");

  r.headers.clear();
  r.headers.emplace("Authorization", "Bearer nobody");
  w = Serve(r);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, R"({"code":401,"message":"invalid token for user"})");  // the last check's failure
}

TEST_F(RestAPITest, QueryBinding) {
  FakeRequest r = Authed("GET", "/things");
  FakeSink w = Serve(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]\n");  // an absent list is written as []
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  ASSERT_TRUE(list_params);
  EXPECT_EQ(list_params->PageLimit, std::optional<int64_t>(20));  // defaults
  EXPECT_EQ(list_params->PageOffset, std::optional<int64_t>(0));

  struct Case {
    std::multimap<std::string, std::string> query;
    int status, code;
    std::string message;
  };
  const std::vector<Case> bad = {
      {{{"page[limit]", "abc"}}, 422, 601, "page[limit] in query must be of type int64: \\\"abc\\\""},
      {{{"page[limit]", "201"}}, 422, 608, "page[limit] in query should be less than or equal to 200"},
      {{{"type", "cloud,managed"}}, 422, 606, "type.0 in query should be one of [on-site managed tunnel]"},
      {{{"type", "tunnel,tunnel"}}, 422, 610, "type in query shouldn't contain duplicates"},
  };
  for (const auto& c : bad) {
    FakeRequest q = Authed("GET", "/things");
    q.query = c.query;
    w = Serve(q);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, core::Sprintf(R"({"code":%d,"message":"%s"})", c.code, c.message));
  }

  FakeRequest q = Authed("GET", "/things");
  q.query = {{"page[limit]", "5"}, {"page[limit]", "7"}, {"page[offset]", ""}, {"type", "on-site,,managed"}};
  list_params.reset();
  w = Serve(q);
  EXPECT_EQ(w.status, 200);
  ASSERT_TRUE(list_params);
  EXPECT_EQ(list_params->PageLimit, std::optional<int64_t>(7));  // the last value counts
  EXPECT_EQ(list_params->PageOffset, std::optional<int64_t>(0));
  EXPECT_EQ(list_params->Type, (std::vector<std::string>{"on-site", "managed"}));
}

TEST_F(RestAPITest, BodyBinding) {
  FakeRequest r = Authed("POST", "/things");
  r.headers.emplace("Content-Type", "application/json");
  FakeSink w = Serve(r);
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(w.body, R"({"code":602,"message":"body in body is required"})");

  r.body = "  \n";
  w = Serve(r);
  EXPECT_EQ(w.body, R"({"code":602,"message":"body in body is required"})");

  r.body = "{";
  w = Serve(r);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body.substr(0, 66), R"({"code":400,"message":"parsing body body from \"\" failed, because)");

  r.body = R"({"NAME":""})";
  w = Serve(r);
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(w.body, R"({"code":602,"message":"name in body is required"})");

  r.body = R"({"NAME":"a<b","other":1} trailing text)";
  w = Serve(r);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"label\":\"user\",\"name\":\"a<b\"}\n");  // success payloads are not HTML-escaped

  FakeRequest plain = r;
  plain.headers.erase("Content-Type");
  plain.headers.emplace("Content-Type", "text/plain");
  w = Serve(plain);
  EXPECT_EQ(w.status, 415);
  EXPECT_EQ(w.body,
            R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})");
  plain.headers.erase("Content-Type");
  w = Serve(plain);
  EXPECT_EQ(w.status, 415);
  plain.headers.emplace("Content-Type", "application/json; charset=utf-8");
  plain.headers.emplace("Accept", "text/html");
  w = Serve(plain);
  EXPECT_EQ(w.status, 201);  // a body falls back to its own media type

  FakeRequest get = Authed("GET", "/things");
  get.headers.emplace("Accept", "text/html");
  w = Serve(get);
  EXPECT_EQ(w.status, 406);
  EXPECT_EQ(w.body,
            R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})");
}

TEST_F(RestAPITest, InlineBodyAndBindingOrder) {
  FakeRequest r = Authed("PUT", "/things/x/fields");
  r.headers.emplace("Content-Type", "application/json");
  FakeSink w = Serve(r);
  // "Body" sorts before "X-Request-Key" and "thingId"; the first failure is reported.
  EXPECT_EQ(w.body, R"({"code":602,"message":"body in body is required"})");

  r.body = R"({"fields":[]})";
  w = Serve(r);
  EXPECT_EQ(w.body, R"({"code":612,"message":"Body.fields in body should have at least 1 items"})");
  r.body = R"({})";
  w = Serve(r);
  EXPECT_EQ(w.body, R"({"code":602,"message":"Body.fields in body is required"})");
  r.body = R"({"fields":[{"id":1,"value":""},{"id":2}],"note":"long"})";
  w = Serve(r);
  EXPECT_EQ(w.body, R"({"code":602,"message":"value in body is required"})");
  r.body = R"({"fields":[{"id":1,"value":""}],"note":"long"})";
  w = Serve(r);
  EXPECT_EQ(w.body, R"({"code":603,"message":"Body.note in body should be at most 3 chars long"})");

  r.body = R"({"fields":[{"id":1,"value":""}]})";
  w = Serve(r);
  EXPECT_EQ(w.body, R"({"code":602,"message":"X-Request-Key in header is required"})");
  r.headers.emplace("X-Request-Key", "k");
  w = Serve(r);
  EXPECT_EQ(w.body, R"({"code":601,"message":"thingId in path must be of type int64: \"x\""})");

  r.path = "/things/12/fields";
  w = Serve(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.count("Content-Type"), 0u);
  ASSERT_TRUE(update_params);
  EXPECT_EQ(update_params->ThingID, 12);
  EXPECT_EQ(update_params->XRequestKey, "k");
  ASSERT_TRUE(update_params->Body.Fields.has_value());
  EXPECT_EQ(update_params->Body.Fields->size(), 1u);
}

}  // namespace
}  // namespace tools::openapi_gen::sample::restapi

namespace tools::openapi_gen::sample::restapi {
namespace {

TEST_F(RestAPITest, AdmittedTypeWithoutReader) {
  api.context.readers = {"application/xml"};
  FakeRequest r = Authed("POST", "/things");
  r.headers.emplace("Content-Type", "application/json");
  r.body = R"({"name":"n"})";
  FakeSink w = Serve(r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"code":500,"message":"no consumer registered for application/json"})");
}

}  // namespace
}  // namespace tools::openapi_gen::sample::restapi
