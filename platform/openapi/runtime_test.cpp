/*
 * Tests the runtime's parts without a server: error replies, routing, media types, parameter
 * readers, credential checks, the served description, client texts and the JSON error body. Most
 * failures are turned into replies by ErrorReplyFor, so the tests check the status, code and
 * message a client would get. Small fakes stand in for the request's credentials and for the
 * reply, and record what was written so it can be compared whole.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/http/canonical.h"
#include "platform/openapi/client.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/errorwriter.h"
#include "platform/openapi/negotiate.h"
#include "platform/openapi/params.h"
#include "platform/openapi/router.h"
#include "platform/openapi/security.h"
#include "platform/openapi/spec.h"

namespace openapi {
namespace {

// Codes of 600 and above, such as 602 for a missing value, are answered with status 422, while 400
// and 415 serve as their own status. Composites are searched in depth and empty ones passed over:
// the nested case skips an empty composite and reports clientID, not the later code. A composite
// holding nothing is answered like a null error.
TEST(ErrorReply, FirstSingleFailureAndItsStatus) {
  struct Case {
    core::Error err;
    int status, code;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, 500, 500, "Unknown error"},
      {NewComposite({}), 500, 500, "Unknown error"},
      {NewComposite({NewComposite({}), NewComposite({Required("clientID", "body"), Required("code", "body")})}), 422,
       602, "clientID in body is required"},
      {ParseError("body", "body", "", core::errors::New("unexpected EOF")), 400, 400,
       "parsing body body from \"\" failed, because unexpected EOF"},
      // A fault's own text (a store's, say) is never answered.
      {core::errors::New("pq: connection to 10.0.0.5 refused"), 500, 500, "internal server error"},
      {NewComposite({core::errors::New("redis down")}), 500, 500, "internal server error"},
      {NewAPIError(415, "unsupported"), 415, 415, "unsupported"},
  };
  // The expected message is streamed as a label, to tell which row of the table failed.
  for (const auto& c : cases) {
    ErrorReply r = ErrorReplyFor(c.err);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}

// Add returns indexes in the order of adding, 0 for "/about" up to 5 for "/". The parameter route
// for "/site" is added before the literal "calc", so the literal's win cannot come from the order
// of adding. "delete" is added in lower case to show that methods are stored in canonical form.
TEST(Router, MatchesParamsAndRefusesWithAllow) {
  Router r;
  int about = r.Add("GET", "/about");
  int users = r.Add("GET", "/domains/{domainId}/users");
  int site = r.Add("PUT", "/site/{siteId}");
  int calc = r.Add("PUT", "/site/calc");
  r.Add("delete", "/site/{siteId}");
  r.Add("GET", "/");

  // The third argument is used only in the text of a 404, so the calls below that don't check that
  // text pass an empty one.
  auto m = r.Match("GET", "/domains/42/users", "/api/domains/42/users");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->route, users);
  EXPECT_EQ(m->Param("domainId"), "42");
  EXPECT_EQ(r.Match("GET", "/about", "")->route, about);
  EXPECT_EQ(r.Match("put", "/site/calc", "")->route, calc);  // the literal segment wins
  EXPECT_EQ(r.Match("PUT", "/site/7", "")->route, site);
  EXPECT_EQ(r.Match("GET", "/domains/a%20b/users", "")->Param("domainId"), "a b");
  // A parameter never decodes to a separator or a parent segment: no route has such a value.
  for (const char* p : {"/domains/a%2Fb/users", "/domains/..%2f/users", "/domains/a..b/users"})
    EXPECT_EQ(ErrorReplyFor(r.Match("GET", p, "").error()).status, 404) << p;
  // Dot segments spelt with escapes are cleaned like plain ones.
  EXPECT_EQ(r.Match("GET", "/x/%2e%2E/domains/42/users", "")->route, users);
  EXPECT_TRUE(r.Match("GET", "/", "").ok());
  // A path outside the base (the HTTP adapter leaves it empty) reaches no route, "/" included.
  for (const char* p : {"", "about", "site/7"}) {
    auto out = r.Match("GET", p, "/elsewhere");
    ASSERT_FALSE(out.ok()) << p;
    EXPECT_EQ(ErrorReplyFor(out.error()).status, 404) << p;
  }

  // "/about" exists for GET alone, so another method gives 405 and the allowed list, not 404.
  auto put = r.Match("PUT", "/about", "/api/v3/tvc-backend/about");
  ASSERT_FALSE(put.ok());
  ErrorReply e = ErrorReplyFor(put.error());
  EXPECT_EQ(e.status, 405);
  EXPECT_EQ(e.message, "method PUT is not allowed, but [GET] are");
  EXPECT_EQ(e.allow, std::vector<std::string>{"GET"});
  // The parameter node holds both PUT and DELETE; the list is sorted, so DELETE comes first
  // although it was added later.
  e = ErrorReplyFor(r.Match("GET", "/site/7", "").error());
  EXPECT_EQ(e.message, "method GET is not allowed, but [DELETE,PUT] are");

  // The message shows the full escaped path from the third argument, base included, not the
  // relative path that was matched.
  auto miss = r.Match("GET", "/nothing/here", "/api/v3/tvc-backend/nothing/here");
  EXPECT_EQ(ErrorReplyFor(miss.error()).status, 404);
  EXPECT_EQ(miss.error().Message(), "path /api/v3/tvc-backend/nothing/here was not found");
  // The doubled slash collapses, leaving "/domains/users". There "users" fills the parameter, but
  // no route ends at that node, so the result is a 404 and not a match with an empty domainId.
  EXPECT_FALSE(r.Match("GET", "/domains//users", "").ok());
}

// The indexes run from 0 for the list to 5 for the PATCH route, whose result is not kept and which
// is checked by number below. "/domains/domainId" has no braces, so it is a literal that competes
// with the parameter beside it.
TEST(Router, CleansPathsAndKeepsLiteralsFirst) {
  Router r;
  int list = r.Add("GET", "/domains");
  int one = r.Add("GET", "/domains/{domainId}");
  int by_field = r.Add("GET", "/domains/domainId");
  int bulk = r.Add("DELETE", "/lpr/number/bulk");
  int number = r.Add("DELETE", "/lpr/number/{id}");
  r.Add("PATCH", "/lpr/number/{id}");
  struct Case {
    const char* method;
    const char* path;
    int route;
    const char* param;
  } cases[] = {
      {"GET", "/domains/", list, ""},           {"GET", "//domains", list, ""},
      {"GET", "/x/../domains/./", list, ""},    {"GET", "/domains/7/", one, "7"},
      {"GET", "/domains//7", one, "7"},         {"GET", "/domains/domainId", by_field, ""},
      {"DELETE", "/lpr/number/bulk", bulk, ""}, {"DELETE", "/lpr/number/bulk/", bulk, ""},
      {"DELETE", "/lpr/number/8", number, "8"},
  };
  for (const auto& c : cases) {
    auto m = r.Match(c.method, c.path, c.path);
    ASSERT_TRUE(m.ok()) << c.path;
    EXPECT_EQ(m->route, c.route) << c.path;
    // An empty param in the table means that the parameters are not checked for that row.
    if (*c.param) {
      ASSERT_EQ(m->params.size(), 1u) << c.path;
      EXPECT_EQ(m->params[0].second, c.param) << c.path;
    }
  }
  // A literal end without the method falls back to the parameter's; "Allow" joins both ends.
  EXPECT_EQ(r.Match("PATCH", "/lpr/number/bulk", "")->route, 5);
  // The literal end offers DELETE and the parameter end DELETE and PATCH. DELETE is listed once,
  // as Match skips methods it has already collected.
  auto post = r.Match("POST", "/lpr/number/bulk", "");
  ASSERT_FALSE(post.ok());
  EXPECT_EQ(ErrorReplyFor(post.error()).allow, (std::vector<std::string>{"DELETE", "PATCH"}));
  // The second ".." has nothing left to remove and is dropped at the root. The cleaned path stays
  // in a variable because the segments are string views.
  const std::string cleaned = http::CanonicalPath("/a/../../b//c/.");
  EXPECT_EQ(http::CanonicalSegments(cleaned), (std::vector<std::string_view>{"b", "c"}));
}

// "json" fails for want of a slash and "text/" for its empty subtype. Admits is then tried with an
// exact type, a subtype range and the full range.
TEST(MediaTypes, ParseAdmitNegotiate) {
  auto mt = ParseMediaType("Application/JSON; charset=utf-8");
  ASSERT_TRUE(mt.ok());
  EXPECT_EQ(mt->Base(), "application/json");
  EXPECT_EQ(mt->params.at("charset"), "utf-8");
  EXPECT_FALSE(ParseMediaType("json").ok());
  EXPECT_FALSE(ParseMediaType("text/").ok());

  EXPECT_TRUE(Admits({"application/json"}, *ParseMediaType("APPLICATION/json")));
  EXPECT_TRUE(Admits({"image/*"}, *ParseMediaType("image/png")));
  EXPECT_TRUE(Admits({"*/*"}, *ParseMediaType("text/plain")));
  EXPECT_FALSE(Admits({"application/json"}, *ParseMediaType("text/plain")));

  // Excel stands first so that results decided by the order of offers differ from those decided by
  // the header.
  std::vector<std::string> offers = {"application/vnd.ms-excel", "application/json"};
  EXPECT_EQ(NegotiateContentType("", offers), "application/vnd.ms-excel");
  EXPECT_EQ(NegotiateContentType("application/json", offers), "application/json");
  // Both offers match with quality 1 and the same specificity, so the first one stays.
  EXPECT_EQ(NegotiateContentType("*/*", offers), "application/vnd.ms-excel");
  // Excel matches only the range at 0.5, while JSON also matches its exact entry at 1 and wins
  // from second place.
  EXPECT_EQ(NegotiateContentType("application/*;q=0.5, application/json", offers), "application/json");
  EXPECT_EQ(NegotiateContentType("application/json;q=0, */*;q=0.1", offers), "application/vnd.ms-excel");
  EXPECT_EQ(NegotiateContentType("text/html", offers), "");
}

// The check helper passes one JSON list as the consumed types, the produced types and the body
// readers, so a case fails only through the request's own headers. The last case calls
// CheckMediaTypes directly with differing lists.
TEST(MediaTypes, RequestChecks) {
  const std::vector<std::string> json = {"application/json"};
  std::string reply;
  auto check = [&](RequestShape s) { return ErrorReplyFor(CheckMediaTypes(s, json, json, json, &reply)); };

  RequestShape plain{.has_body = true, .content_type = "text/plain", .has_content_type = true};
  ErrorReply r = check(plain);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.message, "unsupported media type \"text/plain\", only [application/json] are allowed");
  // No content type is given, so the body is taken as application/octet-stream and refused under
  // that name.
  r = check(RequestShape{.has_body = true});
  EXPECT_EQ(r.message, "unsupported media type \"application/octet-stream\", only [application/json] are allowed");
  // The text has no slash, so parsing fails before the consumed types are looked at, giving 400
  // and not 415.
  r = check(RequestShape{.has_body = true, .content_type = "bad type", .has_content_type = true});
  EXPECT_EQ(r.status, 400);
  // The first 50 characters end at "failed"; the parser's own reason follows and is left out of
  // the comparison.
  EXPECT_EQ(r.message.substr(0, 50), "parsing Content-Type header from \"bad type\" failed");

  // A false error means success. The charset does not hinder the match, and without an "Accept"
  // header the reply takes the first produced type.
  EXPECT_FALSE(
      CheckMediaTypes({.has_body = true, .content_type = "application/json; charset=utf-8", .has_content_type = true},
                      json, json, json, &reply));
  EXPECT_EQ(reply, "application/json");

  // The same "Accept" header is tried twice: without a body it gives 406, and with a JSON body it
  // passes.
  RequestShape html{.accept = "text/html", .has_accept = true};
  r = check(html);
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(r.message, "unsupported media type requested, only [application/json] are available");
  html.has_body = true;
  html.content_type = "application/json";
  html.has_content_type = true;
  EXPECT_FALSE(CheckMediaTypes(html, json, json, json, &reply));  // a body falls back to its own type
  EXPECT_EQ(reply, "application/json");

  // The type is consumed but the only reader is for JSON, which is a 500. Its text reaches the
  // client because it is an API error, unlike the plain errors in the ErrorReply test.
  RequestShape xlsx{.has_body = true, .content_type = "application/xml", .has_content_type = true};
  EXPECT_EQ(ErrorReplyFor(CheckMediaTypes(xlsx, {"application/xml"}, json, json, &reply)).message,
            "no consumer registered for application/xml");
}

// Both ends of int64 are read, and one step past either end is refused rather than clamped. Blanks
// are not trimmed, a sign needs digits, and "0x1" fails because the base is fixed at 10.
TEST(Params, Integers) {
  EXPECT_EQ(*ReadInt64("page[limit]", "query", "+5"), 5);
  EXPECT_EQ(*ReadInt64("x", "query", "-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ReadInt64("x", "query", "9223372036854775807"), INT64_MAX);
  for (const char* bad : {"abc", "", " 5", "5 ", "1.5", "9223372036854775808", "-9223372036854775809", "+", "0x1"}) {
    auto r = ReadInt64("page[limit]", "query", bad);
    ASSERT_FALSE(r.ok()) << bad;
    // 601 is the code of the invalid-type failure, whatever made the text unreadable.
    EXPECT_EQ(CodeOf(r.error()), 601);
  }
  EXPECT_EQ(ReadInt64("page[limit]", "query", "abc").error().Message(),
            "page[limit] in query must be of type int64: \"abc\"");
  EXPECT_EQ(*ReadBool("b", "query", "false"), false);
  EXPECT_FALSE(ReadBool("b", "query", "yes").ok());
  // Pieces are trimmed before the test for emptiness, so the empty piece in the middle and the one
  // after the last comma both vanish.
  EXPECT_EQ(SplitCSV(" on-site,, managed ,"), (std::vector<std::string>{"on-site", "managed"}));
  EXPECT_TRUE(SplitCSV("").empty());
}

// Credentials held in a map, with header names compared without regard to case, as HTTP requires.
// The sizes are compared first, since strncasecmp alone would accept a longer name that begins
// with the wanted one. A missing header gives an empty list, and queries give nothing.
class FakeCreds : public CredentialSource {
 public:
  std::map<std::string, std::string> headers;
  std::vector<std::string> Header(std::string_view name) const override {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return {v};
    return {};
  }
  std::vector<std::string> Query(std::string_view) const override { return {}; }
};

// Both authenticators read the same header, so each of them sees any token that is sent. "Bearer
// user" is refused by the first and accepted by the second, which shows that one refusal does not
// end the search.
TEST(Security, AlternativesInOrder) {
  auto domain = APIKeyAuthenticator<std::string>("Authorization", "header", [](std::string_view t) {
    AuthResult<std::string> r;
    if (t == "Bearer domain")
      r.principal = "domain";
    else
      r.err = NewAPIError(401, "bad domain token");
    return r;
  });
  auto user = APIKeyAuthenticator<std::string>("Authorization", "header", [](std::string_view t) {
    AuthResult<std::string> r;
    if (t == "Bearer user")
      r.principal = "user";
    else
      r.err = NewAPIError(401, "bad user token");
    return r;
  });
  FakeCreds c;
  // No header is set yet, so neither callback's text appears and the general message is returned.
  EXPECT_EQ(Authenticate<std::string>({domain, user}, c).error().Message(), "unauthenticated for invalid credentials");
  c.headers["authorization"] = "Bearer user";
  EXPECT_EQ(*Authenticate<std::string>({domain, user}, c), "user");
  c.headers["authorization"] = "Bearer domain";
  EXPECT_EQ(*Authenticate<std::string>({domain, user}, c), "domain");
  // Both alternatives refuse this token, and the error of the last one tried is reported.
  c.headers["authorization"] = "Bearer nobody";
  EXPECT_EQ(Authenticate<std::string>({domain, user}, c).error().Message(), "bad user token");
}

// Records a reply in memory. Writes are appended and reported as taken in full; a status of 0
// means that no header was written. Header names are map keys here, so lookups must use the exact
// spelling. ReadFrom and PullFrom keep the base class's behavior.
class FakeSink : public ResponseSink {
 public:
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  void SetHeader(std::string_view n, std::string_view v) override { headers[std::string(n)] = v; }
  void DelHeader(std::string_view n) override { headers.erase(std::string(n)); }
  void WriteHeader(int s) override { status = s; }
  core::Result<size_t> Write(std::string_view b) override {
    body += b;
    return b.size();
  }
};

// ServeSpec returns false when the request is not for the description, leaving it to the caller.
// By default the path under the base must match and POST is refused; the last argument opens the
// path to other methods.
TEST(Spec, ServesTheDescription) {
  FakeSink w;
  EXPECT_FALSE(ServeSpec(w, "GET", "/api/x", "/api", "{}"));
  EXPECT_FALSE(ServeSpec(w, "POST", "/api/swagger.json", "/api", "{}"));
  ASSERT_TRUE(ServeSpec(w, "GET", "/api/swagger.json", "/api", "{\"swagger\":\"2.0\"}"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  EXPECT_EQ(w.body, "{\"swagger\":\"2.0\"}");
  for (const char* method : {"POST", "DELETE", "PATCH", "HEAD"}) {
    // A fresh sink for each method, because the body is appended to and would carry over from the
    // previous round.
    FakeSink any;
    ASSERT_TRUE(ServeSpec(any, method, "/api/swagger.json", "/api", "{}", true)) << method;
    EXPECT_EQ(any.status, 200);
    // HEAD gets the status without a body.
    EXPECT_EQ(any.body, std::string(method) == "HEAD" ? "" : "{}") << method;
  }
  FakeSink other;
  // The flag widens the methods, not the paths.
  EXPECT_FALSE(ServeSpec(other, "POST", "/api/docs", "/api", "{}", true));
}

// The texts are compared exactly, including the blank that ends the first message.
TEST(Client, Texts) {
  EXPECT_EQ(ClientAPIError("unknown error", 404, "{StatusCode:404}").Message(),
            "unknown error (status 404): {StatusCode:404} ");
  EXPECT_EQ(UnexpectedSuccess("getApi", "*description.GetAPINoContent").Message(),
            "unexpected success response for getApi: API contract not enforced by server. Client expected to get an "
            "error, but got: *description.GetAPINoContent");
  EXPECT_EQ(kDefaultClientTimeout, 30 * core::Second);
}

}  // namespace
}  // namespace openapi

#include "platform/openapi/errorbody.h"

namespace openapi {
namespace {

TEST(ErrorBody, CodeFirstHTMLEscapedNoLineEnd) {
  class Sink : public ResponseSink {
   public:
    std::map<std::string, std::string> headers;
    int status = 0;
    std::string body;
    void SetHeader(std::string_view n, std::string_view v) override { headers[std::string(n)] = v; }
    void DelHeader(std::string_view n) override { headers.erase(std::string(n)); }
    void WriteHeader(int s) override { status = s; }
    core::Result<size_t> Write(std::string_view b) override {
      body += b;
      return b.size();
    }
  } w;
  // A failed pattern has code 605, so the status is 422 while the body keeps 605.
  ServeError(w, "GET", NewComposite({FailedPattern("a<b>&", "body", "x", "")}));
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  EXPECT_EQ(w.body, R"({"code":605,"message":"a\u003cb\u003e\u0026 in body should match 'x'"})");
  // A null error still yields a complete body, with the same 500 and text as in the ErrorReply
  // test.
  EXPECT_EQ(ErrorBodyJSON(ErrorReplyFor(nullptr)), R"({"code":500,"message":"Unknown error"})");
}

}  // namespace
}  // namespace openapi
