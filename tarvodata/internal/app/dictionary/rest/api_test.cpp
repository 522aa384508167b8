// The dictionary's API object on its own, over loopback HTTP: what it answers before anything
// is bound, the registration check, per-route middleware, the documentation page and the
// translations record.
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/app/dictionary/rest/rest.h"

namespace tarvodata::internal::app::dictionary::rest {
namespace {

namespace md = restapi::metadata;

// A request that got no answer leaves code at 0, which matches no expected status.
struct Got {
  int code = 0;
  std::string body;
  http::Header header;
};

// Holds an API object as its constructor leaves it, with the built-in stubs in the handler slots.
// Tests change slots or add middleware first and then send requests, without a database or a back
// office.
class APIObject : public ::testing::Test {
 protected:
  void SetUp() override { api = std::make_shared<restapi::TarvoDataDictionaryAPI>(std::string(Description())); }
  // Sends one request and returns the answer whole. The target is appended to base, which a test
  // replaces to ask for paths outside the API's base path.
  Got Do(const std::string& target, const std::string& token = "", const std::string& method = "GET",
         const std::string& base = std::string(kBasePath)) {
    // The server starts with the first request, not in SetUp, so that a test can finish setting up
    // the API before anything is served. Later calls share it.
    if (!server) {
      auto h = openapi::httpapi::NewHandler(
          std::string(kBasePath),
          [a = api](openapi::ResponseSink& w, openapi::ServerRequest& r) { a->ServeHTTP(w, r); });
      server = std::make_unique<httptest::Server>(h);
    }
    auto req = http::Request::New(method, server->URL() + base + target);
    EXPECT_TRUE(req.ok());
    if (!token.empty()) req->header.Set("Authorization", token);
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {};
    return {(*resp)->status_code, *io::ReadAll(*(*resp)->body), (*resp)->header};
  }
  std::shared_ptr<restapi::TarvoDataDictionaryAPI> api;
  std::unique_ptr<httptest::Server> server;
  http::Client client;
};

// Validate passes although nothing was bound, because it looks for empty slots and the stubs fill
// them. A missing binding therefore shows up as a 501 on its route, not at start.
TEST_F(APIObject, UnboundSlotsAndCheckAnswer501) {
  EXPECT_FALSE(api->Validate());
  api->Init();
  auto beat = Do("/heartbeat");
  EXPECT_EQ(beat.code, 501) << beat.body;
  EXPECT_NE(beat.body.find("operation common.Healthcheck has not yet been implemented"), std::string::npos);
  // These routes ask for a token, and the token check is itself still a stub. It answers before
  // the route's handler, so the message names the check and not the operation.
  for (const char* route : {"/timeperiods", "/events/tables", "/events/fields"}) {
    SCOPED_TRACE(route);
    auto g = Do(route, "some-token");
    EXPECT_EQ(g.code, 501) << g.body;
    // Compared in compact form, so spacing in the body does not matter; a body that is not JSON is
    // compared, and printed, as it came.
    EXPECT_EQ(
        json::Compact(g.body).value_or(g.body),
        R"({"code":501,"message":"api key auth (AuthToken) Authorization from header param [Authorization] has not yet been implemented"})");
  }
  // Without a token the scheme does not apply: 401 before the check is asked.
  EXPECT_EQ(Do("/timeperiods").code, 401);
}

// Pins the exact bytes of the stub's answer. On JSON routes the text is a JSON string with its
// quotes and a final newline; on the plain text route it has neither.
TEST_F(APIObject, UnboundSlotsAnswerTheirJSONText) {
  api->Init();
  struct Case {
    const char* route;
    const char* want;
    const char* type;
  } cases[] = {
      {"/heartbeat", "\"operation common.Healthcheck has not yet been implemented\"\n", "application/json"},
      {"/", "\"operation common.GetVersionInfo has not yet been implemented\"\n", "application/json"},
      {"/secured/events/tables", "\"operation metadata.GetEventsTablesSecured has not yet been implemented\"\n",
       "application/json"},
      {"/secured/schema/columns", "\"operation schema.GetColumns has not yet been implemented\"\n", "application/json"},
      // The metrics route produces plain text only: the same words, unquoted.
      {"/metrics", "operation common.GetMetrics has not yet been implemented", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto g = Do(c.route);
    EXPECT_EQ(g.code, 501);
    EXPECT_EQ(g.body, c.want);
    EXPECT_EQ(g.header.Get("Content-Type"), c.type);
  }
}

// The description is answered ahead of normal routing, so methods such as POST or DELETE get 200
// as well.
TEST_F(APIObject, RawDescriptionAnswersEveryMethod) {
  api->Init();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    // The empty base asks for /swagger.json at the root of the server; the other asks for it under
    // the API's base path.
    for (const char* base : {"", "/api/v1/tvd-dictionary"}) {
      SCOPED_TRACE(std::string(method) + " " + base);
      auto g = Do("/swagger.json", "", method, base);
      EXPECT_EQ(g.code, 200);
      EXPECT_EQ(g.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(g.body, Description());
    }
  }
  // HEAD gets the same status as GET with an empty body.
  auto head = Do("/swagger.json", "", "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  // Only that one path: a near miss is routed as usual.
  EXPECT_EQ(Do("/swagger.json/x", "", "POST").code, 404);
}

TEST_F(APIObject, ValidateNamesWhatIsMissingInOrder) {
  // The slots are emptied in a different order from the one expected below, which shows that the
  // message follows Validate's own order and not that of the assignments.
  api->CommonHealthcheckHandler = nullptr;
  api->MetadataGetTranslationsHandler = nullptr;
  api->CommonGetMetricsHandler = nullptr;
  api->AuthTokenAuth = nullptr;
  auto err = api->Validate();
  ASSERT_TRUE(err);
  // The token check is listed under the header it reads, Authorization, not under the name of its
  // slot.
  EXPECT_EQ(err.Message(),
            "missing registration: AuthorizationAuth, common.GetMetricsHandler, metadata.GetTranslationsHandler, "
            "common.HealthcheckHandler");
}

TEST_F(APIObject, AddMiddlewareForWrapsOneRoute) {
  int wrapped = 0;
  // Builds a handler that counts the call, marks the answer and passes on to the route's own
  // handler. The header is set before next runs, because next writes the answer.
  auto wrap = [&](restapi::TarvoDataDictionaryAPI::RouteHandler next) -> restapi::TarvoDataDictionaryAPI::RouteHandler {
    return [&wrapped, next](openapi::ResponseSink& w, openapi::ServerRequest& r, const openapi::RouteMatch& m) {
      wrapped++;
      w.SetHeader("X-Wrapped", "yes");
      next(w, r, m);
    };
  };
  // Lower-case method and "/" name the version route; an unknown route changes nothing.
  api->AddMiddlewareFor("get", "/", wrap);
  api->AddMiddlewareFor("GET", "/no/such/route", wrap);
  // The path exists but the method differs, so the GET below must come back without the mark.
  api->AddMiddlewareFor("POST", "/heartbeat", wrap);
  // An empty target asks for the base path itself, which is the route registered as "/".
  auto version = Do("");
  EXPECT_EQ(version.header.Get("X-Wrapped"), "yes");
  EXPECT_EQ(version.code, 501);  // the slot's own answer, through the wrapper
  auto beat = Do("/heartbeat");
  EXPECT_EQ(beat.header.Get("X-Wrapped"), "");
  // Of the two requests just the version one went through the wrapper, so neither of the other two
  // registrations took hold.
  EXPECT_EQ(wrapped, 1);
}

TEST_F(APIObject, DocumentationPage) {
  api->Init();
  auto docs = Do("/docs");
  ASSERT_EQ(docs.code, 200);
  EXPECT_EQ(docs.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(docs.body.find("<title>TarvoData Dictionary</title>"), std::string::npos) << docs.body;
  // The page contains the description as HTML text, with each quote written as &#34;.
  EXPECT_NE(docs.body.find("&#34;basePath&#34;: &#34;/api/v1/tvd-dictionary&#34;"), std::string::npos);
  // Nothing of the description reaches the page unescaped.
  EXPECT_EQ(docs.body.find("\"basePath\""), std::string::npos);
  EXPECT_EQ(Do("/docs/x").code, 404);
}

TEST_F(APIObject, TranslationsAreOneObjectOfTexts) {
  // The handler captures this by reference, so assigning a new value changes the next answer
  // without binding the handler again.
  std::optional<models::Translation> next;
  api->MetadataGetTranslationsHandler =
      std::make_shared<md::GetTranslationsHandlerFunc>([&](md::GetTranslationsParams) {
        auto ok = md::NewGetTranslationsOK();
        ok->Payload = next;
        return std::unique_ptr<openapi::Responder>(std::move(ok));
      });
  api->Init();
  // Absent or empty: {}.
  EXPECT_EQ(Do("/secured/translations").body, "{}\n");
  next = models::Translation{};
  EXPECT_EQ(Do("/secured/translations").body, "{}\n");
  // The keys are given as b, a and expected as a, b: the object is written in key order. The
  // quotes are escaped, while the Cyrillic text stays as UTF-8.
  next = models::Translation{{"b;en;2;default", "Two \"quoted\""}, {"a;ru;1;vendor", "Один"}};
  auto g = Do("/secured/translations");
  EXPECT_EQ(g.code, 200);
  EXPECT_EQ(g.body, "{\"a;ru;1;vendor\":\"Один\",\"b;en;2;default\":\"Two \\\"quoted\\\"\"}\n");

  models::Translation t;
  EXPECT_FALSE(t.Validate());
  // A false error means success, so the record now holds this one text.
  ASSERT_FALSE(t.UnmarshalBinary(R"({"x;en;v;default":"X"})"));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t["x;en;v;default"], "X");
  // A malformed input leaves the record as it was; a non-text value is refused.
  EXPECT_TRUE(t.UnmarshalBinary(R"({"y":)"));
  EXPECT_TRUE(t.UnmarshalBinary(R"({"y":1})"));
  // Still 1: neither refused input left a "y" behind.
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(*t.MarshalBinary(), R"({"x;en;v;default":"X"})");
  EXPECT_EQ(core::Sprintf("%v", t), "map[x;en;v;default:X]");
}

// Each handler returns a response whose payload was left unset. For the list answers this must
// become [], so that clients can iterate without a null check; for the error answer it means no
// body at all.
TEST_F(APIObject, AbsentListsAreEmptyListsAndAnAbsentErrorIsNoBody) {
  api->MetadataGetEventsTablesSecuredHandler =
      std::make_shared<md::GetEventsTablesSecuredHandlerFunc>([](md::GetEventsTablesSecuredParams) {
        return std::unique_ptr<openapi::Responder>(md::NewGetEventsTablesSecuredOK());
      });
  api->MetadataGetEventsFieldsSecuredHandler =
      std::make_shared<md::GetEventsFieldsSecuredHandlerFunc>([](md::GetEventsFieldsSecuredParams) {
        return std::unique_ptr<openapi::Responder>(md::NewGetEventsFieldsSecuredOK());
      });
  api->SchemaGetColumnsHandler =
      std::make_shared<restapi::schema::GetColumnsHandlerFunc>([](restapi::schema::GetColumnsParams) {
        return std::unique_ptr<openapi::Responder>(restapi::schema::NewGetColumnsInternalServerError());
      });
  api->Init();
  EXPECT_EQ(Do("/secured/events/tables").body, "[]\n");
  EXPECT_EQ(Do("/secured/events/fields").body, "[]\n");
  auto cols = Do("/secured/schema/columns");
  EXPECT_EQ(cols.code, 500);
  EXPECT_EQ(cols.body, "");
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::rest
