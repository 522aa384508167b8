// The backend API served over loopback as the mount serves it: stubs, routing, security,
// media types, binding messages and the decisions on bodies, faults and VSaaS mode.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "local-tarvocloud/handler/backend/restapi/operations_audit.h"
#include "local-tarvocloud/handler/backend/restapi/operations_auth.h"
#include "local-tarvocloud/handler/backend/restapi/operations_calculator.h"
#include "local-tarvocloud/handler/backend/restapi/operations_description.h"
#include "local-tarvocloud/handler/backend/restapi/operations_diagnostics.h"
#include "local-tarvocloud/handler/backend/restapi/operations_domains.h"
#include "local-tarvocloud/handler/backend/restapi/operations_faces.h"
#include "local-tarvocloud/handler/backend/restapi/operations_lpr.h"
#include "local-tarvocloud/handler/backend/restapi/operations_mmexport_files.h"
#include "local-tarvocloud/handler/backend/restapi/operations_notifications.h"
#include "local-tarvocloud/handler/backend/restapi/operations_plenzor.h"
#include "local-tarvocloud/handler/backend/restapi/operations_role.h"
#include "local-tarvocloud/handler/backend/restapi/operations_site.h"
#include "local-tarvocloud/handler/backend/restapi/operations_synchronization.h"
#include "local-tarvocloud/handler/backend/restapi/operations_uploader.h"
#include "local-tarvocloud/handler/backend/restapi/operations_user.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/panic.h"
#include "platform/core/strings.h"
#include "platform/http/httptest/httptest.h"
#include "platform/json/json.h"
#include "platform/net/net.h"

namespace local_tarvocloud::handler::backend::restapi {
namespace {

namespace models = ::local_tarvocloud::handler::backend::models;

// What Exchange could read of a reply. A status of 0 means that no complete head arrived, which
// FaultAfterTheStatusClosesTheConnection accepts as an outcome. A header sent twice keeps its last
// value, because the map is filled by assignment.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The name must be given in lower case, as Exchange stores it. A missing header reads as an
  // empty string, so a caller can't tell it from one sent with an empty value.
  std::string Header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
};

// One request exactly as written (path, headers, body), over a connection of its own.
Reply Exchange(const std::string& addr, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               std::optional<std::string> body = std::nullopt, bool chunked = false) {
  auto c = net::Dial(addr, 5 * core::Second);
  EXPECT_TRUE(c.ok());
  // EXPECT_TRUE records the failure but goes on, and a fatal assertion can't be used in a function
  // that returns a value. This return keeps the failed result from being dereferenced.
  if (!c.ok()) return {};
  // "Connection: close" makes the server end the connection after its reply, and that end is how
  // the read loop below knows it has everything. On a connection kept alive the loop would go on
  // waiting.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  // Headers go out as given, with no check against the body. BodyCaps relies on this to declare a
  // Content-Length while sending no body at all.
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (body && chunked) {
    req += "Transfer-Encoding: chunked\r\n\r\n";
    // Cuts the body into pieces of at most 1 MiB, each led by its size in hex. A body of 1,048,581
    // bytes goes out as a chunk "100000" and a chunk "5".
    for (size_t i = 0; i < body->size(); i += 1 << 20) {
      std::string piece = body->substr(i, 1 << 20);
      req += core::Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
    }
    // The chunk of size zero ends the body; without it the server would wait for more.
    req += "0\r\n\r\n";
  } else if (body) {
    // A body that is present but empty sends "Content-Length: 0", while an absent one sends no
    // length header. The two are different requests, and RequiredBodies tries both.
    req += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
  } else {
    req += "\r\n";
  }
  (void)(*c)->Write(req);
  // A failed write doesn't end the exchange. The server may refuse a large body before it has read
  // the whole of it, and its reply is still to be read here.
  std::string raw;
  char buf[65536];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    // An error and an orderly end both stop the loop, so bytes that arrived before a broken
    // connection are still parsed. The loop has no time limit of its own.
    if (!n.ok() || *n == 0) break;
    raw.append(buf, *n);
  }
  Reply r;
  auto end = raw.find("\r\n\r\n");
  // Without the blank line after the headers there is no complete head, and the reply keeps its
  // status of 0.
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  std::string rest = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  // "HTTP/1.1 " has nine characters, so the status code is at positions 9 to 11: "HTTP/1.1 404 Not
  // Found" gives 404.
  r.status = std::atoi(head.substr(9, 3).c_str());
  // A head that is a status line alone puts pos at its end, and the header loop is skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The head was cut before the blank line, so its last header has no line break after it and
    // runs to the end.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    // The split is at the first colon, so a value that contains colons stays whole. A line without
    // a colon is passed over.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      // tolower is undefined for negative values, which a plain char may hold, hence the cast to
      // unsigned char first.
      for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[k] = v;
    }
    pos = e + 2;
  }
  // Undoes the chunked coding, so that tests compare the payload itself. The value must be exactly
  // "chunked" in lower case.
  if (r.Header("transfer-encoding") == "chunked") {
    std::string out;
    size_t p = 0;
    for (;;) {
      size_t e = rest.find("\r\n", p);
      // A body that breaks off between chunks ends the loop, and what was decoded so far is kept.
      if (e == std::string::npos) break;
      // Sizes are in hex. stoul stops at the first character that is no hex digit, so "5;x=1"
      // reads as 5, and it throws when the line starts with no number.
      size_t n = std::stoul(rest.substr(p, e - p), nullptr, 16);
      if (n == 0) break;
      out += rest.substr(e + 2, n);
      // Skips the size line's break, the data and the break after the data. For
      // "4\r\nxlsx\r\n0\r\n\r\n", e is 1 and n is 4, so p becomes 9, where the closing "0" stands.
      p = e + 2 + n + 2;
    }
    r.body = out;
  } else {
    // Without chunks the body is whatever came before the connection ended. It isn't compared with
    // Content-Length, so a reply that was cut short shows up only as a shorter body.
    r.body = rest;
  }
  return r;
}

// Served::Do puts this in front of its paths. The API's own table is keyed without it, which
// LookupsAndCodecs checks.
constexpr const char* kBase = "/api/v3/tvc-backend";

// The principal given for the user and admin tokens. It has the same member as Domain but a type
// of its own, so a handler can tell by any_cast which check let the request in.
struct User {
  std::string who;
};
struct Domain {
  std::string who;
};

// The fake checks: the header's value names what they return.
openapi::TokenCheck<std::any> Check(std::string kind) {
  // A check accepts its own kind and no other: Check("admin") takes "Bearer admin" and answers
  // "Bearer user" with 401 "admin.refused". The kind in the key shows in the reply which check
  // refused. The three error tokens work with each kind, since they are compared without it.
  return [kind](std::string_view token) {
    openapi::AuthResult<std::any> r;
    std::string t(token);
    if (t == "Bearer " + kind) {
      if (kind == "domain")
        r.principal = std::any(Domain{kind});
      else
        r.principal = std::any(User{kind});
    } else if (t == "Bearer http-error") {
      // This error writes its own reply. The angle brackets in the description let a test see that
      // they reach the client unescaped.
      auto e = std::make_shared<util::HTTPError>();
      e->Code = 403;
      e->Key = "access.denied";
      e->Description = "no <access>";
      r.err = core::Error(std::shared_ptr<const core::ErrorBase>(e));
    } else if (t == "Bearer app-error") {
      // The first argument is the text that the reply shows as its message, and 401 becomes both
      // its status and its code. The second argument, "expired", doesn't appear in the reply the
      // test expects.
      r.err = util::AsError(std::make_shared<util::Error>("token.expired", "expired", 401));
    } else if (t == "Bearer plain-error") {
      // An error with neither status nor key, so ServeBackendError hands it to the runtime's
      // writer. The expected reply is a bare 500 in which "redis down" doesn't appear.
      r.err = core::Errorf("redis down");
    } else {
      r.err = util::AsError(std::make_shared<util::Error>(kind + ".refused", "refused", 401));
    }
    return r;
  };
}

// The API with fake checks; handlers are bound before Start, which builds the route table.
class Served {
 public:
  // Fills the three token checks and leaves the other slots with their stubs. An operation that a
  // test doesn't bind therefore answers 501 once the request has passed security and binding.
  Served() : api(std::string(DescriptionJSON)) {
    api.AuthTokenAuth = Check("user");
    api.AdminTokenAuth = Check("admin");
    api.DomainTokenAuth = Check("domain");
  }
  // Builds the handler and starts the server on it. Handlers bound after this call aren't seen by
  // requests, as the Table test shows, so a test must bind first and start second.
  Served& Start(ConfigureOptions options = {}) {
    srv = std::make_unique<httptest::Server>(configureAPI(api, options));
    return *this;
  }
  // Adds the base path and passes the rest on unchanged. The path may carry a query, a trailing
  // slash or doubled slashes, which lets tests see how the server cleans it.
  Reply Do(const std::string& method, const std::string& path,
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           std::optional<std::string> body = std::nullopt, bool chunked = false) {
    return Exchange(srv->Addr(), method, kBase + path, headers, std::move(body), chunked);
  }
  BackendAPI api;
  // Declared after api and so destroyed before it. The handler inside the server refers to api,
  // which must still exist while the server runs.
  std::unique_ptr<httptest::Server> srv;
};

using H = std::vector<std::pair<std::string, std::string>>;
const H kJSON = {{"Content-Type", "application/json"}};
// Adds the token to its own copy of the headers. By default that copy declares a JSON body;
// passing {} instead sends no Content-Type, which matters to the media type tests.
H Auth(const std::string& kind, H more = kJSON) {
  more.emplace_back("Authorization", "Bearer " + kind);
  return more;
}

// An API object with nothing bound still answers each request: the slots hold stubs that refuse
// with 501, and Validate finds nothing missing. Setting slots to null is what makes Validate
// complain.
TEST(FreshObject, StubsAndValidate) {
  BackendAPI api{std::string(DescriptionJSON)};
  auto srv = std::make_unique<httptest::Server>(configureAPI(api));
  auto get = [&](const std::string& path, H h = {}) { return Exchange(srv->Addr(), "GET", kBase + path, h); };
  // With no Authorization header the check itself isn't run. Its stub would have answered 501, as
  // the next request, which does carry a token, shows.
  Reply r = get("/domains");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":401,"message":"unauthenticated for invalid credentials"})");
  r = get("/domains", {{"Authorization", "Bearer x"}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(
      r.body,
      R"({"code":501,"message":"api key auth (AuthToken) Authorization from header param [Authorization] has not yet been implemented"})");
  // This operation takes no token, so the request gets as far as the handler's stub. That stub
  // answers with a JSON string and a line feed, not with the object of code and message used for
  // errors.
  r = get("/about");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "\"operation description.GetAbout has not yet been implemented\"\n");
  r = Exchange(srv->Addr(), "DELETE", std::string(kBase) + "/mmexport/bulk", {{"Authorization", "x"}});
  EXPECT_EQ(r.status, 501);

  // Validate returns an error value that is false when there is no error, so EXPECT_FALSE here
  // means that the object is complete.
  EXPECT_FALSE(api.Validate());
  BackendAPI bare{std::string(DescriptionJSON)};
  bare.XMLConsumer = nullptr;
  bare.AuthTokenAuth = nullptr;
  ASSERT_TRUE(bare.Validate());
  // One message names everything that is missing, not just the first item. The token check is
  // listed as "AuthorizationAuth", after the header it reads, and not under its member name
  // AuthTokenAuth.
  EXPECT_EQ(bare.Validate().Message(), "missing registration: XMLConsumer, AuthorizationAuth");
  // A handler is listed with its group in front and comes after the codecs and checks.
  bare.MmexportFilesBulkDeleteMMExportHandler = nullptr;
  EXPECT_EQ(bare.Validate().Message(),
            "missing registration: XMLConsumer, AuthorizationAuth, MmexportFiles.BulkDeleteMMExportHandler");
}

TEST(FreshObject, LookupsAndCodecs) {
  BackendAPI api{std::string(DescriptionJSON)};
  // Fills the table that HandlerFor reads. The other tests get this done through configureAPI,
  // which this one doesn't call.
  api.Init();
  // The method matches in either case, but the path must be the one in the description, without
  // the base path. That is why the next lookup finds nothing.
  EXPECT_NE(api.HandlerFor("get", "/domains"), nullptr);
  EXPECT_EQ(api.HandlerFor("GET", std::string(kBase) + "/domains"), nullptr);
  // Lookup is by the template with its braces, not by a concrete path such as "/lpr/list/7".
  EXPECT_NE(api.HandlerFor("DELETE", "/lpr/list/{lprListId}"), nullptr);
  // A media type without a codec is left out of the result instead of being mapped to null.
  EXPECT_TRUE(api.ConsumersFor({"text/plain"}).empty());
  auto mine = std::make_shared<openapi::MediaCodec>("mine");
  api.RegisterConsumer("application/json", mine);
  // A registered codec takes precedence over the built-in one for the same media type.
  EXPECT_EQ(api.ConsumersFor({"application/json"}).at("application/json"), mine);
  EXPECT_EQ(api.ConsumersFor({"image/png"}).at("image/png"), api.BinConsumer);
  EXPECT_EQ(api.ProducersFor({"application/vnd.ms-excel"}).at("application/vnd.ms-excel"),
            api.ApplicationVndMsExcelProducer);
  // Scheme names are compared with regard to case. "authToken" isn't the known "AuthToken" and is
  // dropped without an error, so one entry remains of the two asked for.
  auto auth = api.AuthenticatorsFor(
      {{"authToken", {"apiKey", "Authorization", "header"}}, {"DomainToken", {"apiKey", "Authorization", "header"}}});
  EXPECT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth.count("DomainToken"), 1u);
  // Lower bounds instead of exact sizes, so that the description can grow without a change here.
  // They still catch an empty or badly truncated text.
  EXPECT_GT(DescriptionJSON.size(), 100000u);
  EXPECT_GT(FlatDescriptionJSON.size(), DescriptionJSON.size());
}

// The members the runtime asks for besides the slots: default media types with setters, the
// error writer of an operation, the authorizer, the format table and the middleware hook.
TEST(FreshObject, RuntimeMembers) {
  BackendAPI api{std::string(DescriptionJSON)};
  EXPECT_EQ(api.DefaultConsumes(), "application/json");
  EXPECT_EQ(api.DefaultProduces(), "application/json");
  // The two defaults are set separately and to different values, so a setter that wrote the wrong
  // one of them would be noticed.
  api.SetDefaultProduces("application/xml");
  api.SetDefaultConsumes("text/plain");
  EXPECT_EQ(api.DefaultProduces(), "application/xml");
  EXPECT_EQ(api.DefaultConsumes(), "text/plain");

  int written = 0;
  auto writer = [&written](openapi::ResponseSink&, openapi::ServerRequest&, const core::Error&) { written++; };
  api.ServeError = writer;
  // target returns a pointer only if the std::function holds exactly this lambda type. A non-null
  // result proves that the writer comes back unwrapped, for an empty and for an unknown operation
  // id as well as for a known one.
  for (std::string_view id : {"", "getAbout", "no such operation"})
    EXPECT_NE(api.ServeErrorFor(id).target<decltype(writer)>(), nullptr) << id;
  auto refuse = [](openapi::ServerRequest&, const std::any&) { return core::errors::New("no"); };
  api.APIAuthorizer = refuse;
  // The same type check as above: the authorizer that comes back must be the very lambda that was
  // set.
  EXPECT_NE(api.Authorizer().target<decltype(refuse)>(), nullptr);

  EXPECT_TRUE(api.Formats().Contains("date-time"));
  // Accepts text whose last digit is even. For "3" the remainder of 3 by 2 is 1, so it is refused
  // below. The test for empty text comes first because back() on an empty view is undefined.
  api.RegisterFormat("even", [](std::string_view v) { return !v.empty() && (v.back() - '0') % 2 == 0; });
  EXPECT_TRUE(api.Formats().Contains("even"));
  EXPECT_TRUE(api.Formats().Contains("date-time"));
  EXPECT_FALSE(api.Formats().Validates("even", "3"));
  EXPECT_FALSE(openapi::DefaultFormats().Contains("even")) << "the shared table stays as it is";

  // A middleware takes the place of the router; the builder reaches it.
  BackendAPI hooked{std::string(DescriptionJSON)};
  bool got_builder = false;
  // The middleware ignores the builder and returns a handler of its own, so no route is matched.
  // The flag records that a usable builder was passed, which here is the setupMiddlewares that
  // configureAPI gives to Serve.
  hooked.Middleware = [&](RouteBuilder b) -> APIHandler {
    got_builder = static_cast<bool>(b);
    return [](openapi::ResponseSink& w, openapi::ServerRequest&) {
      w.SetHeader("Content-Type", "text/plain");
      // Differs from the 501 that the unbound "/about" would give, so the status alone shows who
      // answered.
      w.WriteHeader(218);
      (void)w.Write("hooked");
    };
  };
  auto srv = std::make_unique<httptest::Server>(configureAPI(hooked));
  Reply r = Exchange(srv->Addr(), "GET", std::string(kBase) + "/about");
  EXPECT_EQ(r.status, 218);
  EXPECT_EQ(r.body, "hooked");
  EXPECT_TRUE(got_builder);
}

// Every operation of the description has its entry in the table, and a request on its
// path (parameters filled in, a trailing slash or not) is matched to that route alone.
TEST(Routing, EveryRouteMatchesItself) {
  BackendAPI api{std::string(DescriptionJSON)};
  api.Init();
  json::Value doc;
  // Unmarshal returns an error, so false means success. The test must stop on failure, because the
  // code below dereferences what it finds in the document.
  ASSERT_FALSE(json::Unmarshal(DescriptionJSON, doc));
  // A second router, filled in the order of the description. The n-th route added is the n-th
  // entry of routes, and this lets the loop below compare a match with its index.
  openapi::Router router;
  std::vector<std::pair<std::string, std::string>> routes;
  for (const auto& [path, item] : doc.Find("paths")->AsObject())
    for (const auto& [method, op] : item.AsObject()) {
      std::string m = method;
      // The description writes methods in lower case, while requests and the router use upper
      // case.
      for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      router.Add(m, path);
      routes.emplace_back(m, path);
      EXPECT_NE(api.HandlerFor(m, path), nullptr) << m << " " << path;
    }
  // The count of operations in the description. EverySlotIsReachedThroughTheServedAPI expects the
  // same number of slots and of calls, so adding an operation means changing the number in three
  // places and adding a row to TC_BACKEND_SLOTS.
  ASSERT_EQ(routes.size(), 114u);
  for (size_t i = 0; i < routes.size(); ++i) {
    std::string concrete;
    // Turns a template into a path that a client could send: "/lpr/list/{lprListId}" becomes
    // "/lpr/list/7". The empty piece before the first slash is dropped, since each kept piece
    // brings its own slash.
    for (auto seg : core::strings::Split(routes[i].second, "/"))
      if (!seg.empty()) concrete += "/" + std::string(seg.front() == '{' ? "7" : seg);
    for (const std::string& p : {concrete, concrete + "/"}) {
      auto m = router.Match(routes[i].first, p, p);
      ASSERT_TRUE(m.ok()) << routes[i].first << " " << p;
      // Comparing the index catches a route that is shadowed by another. "/domains/list" must find
      // its own entry and not the one that takes a domain id in the same place.
      EXPECT_EQ(m->route, static_cast<int>(i)) << routes[i].first << " " << p;
    }
  }
}

// Each route reaches its own handler: every slot bound to a recorder of its name.
TEST(Routing, Table) {
  // The paths are picked where routes compete. "/domains/7", "/domains/domainId" and
  // "/domains/list" have the same length and differ in the last piece, and "/users/phoneNumber"
  // stands where PATCH also takes a user id. Fixed names have to win over parameters.
  Served s;
  std::string hit;
  s.api.DomainsGetDomainHandler =
      std::make_shared<domains::GetDomainHandlerFunc>([&](domains::GetDomainParams p, const std::any&) {
        // Also records the id, so the expected "getDomain 7" shows that the path parameter was
        // bound as well as the route found.
        hit = "getDomain " + std::to_string(p.DomainID);
        return domains::NewGetDomainOK();
      });
  s.api.DomainsGetDomainIDByFieldHandler =
      std::make_shared<domains::GetDomainIDByFieldHandlerFunc>([&](domains::GetDomainIDByFieldParams, const std::any&) {
        hit = "getDomainIdByField";
        return domains::NewGetDomainIDByFieldOK();
      });
  s.api.DomainsListAllDomainsHandler =
      std::make_shared<domains::ListAllDomainsHandlerFunc>([&](domains::ListAllDomainsParams, const std::any&) {
        hit = "listAllDomains";
        return domains::NewListAllDomainsOK();
      });
  s.api.LprBulkDeletePlateNumbersHandler =
      std::make_shared<lpr::BulkDeletePlateNumbersHandlerFunc>([&](lpr::BulkDeletePlateNumbersParams, const std::any&) {
        hit = "bulkDeletePlateNumbers";
        return lpr::NewBulkDeletePlateNumbersOK();
      });
  s.api.AuthChangePhoneNumberHandler =
      std::make_shared<auth::ChangePhoneNumberHandlerFunc>([&](auth::ChangePhoneNumberParams, const std::any&) {
        hit = "changePhoneNumber";
        return auth::NewChangePhoneNumberOK();
      });
  s.api.DomainsDeleteManagedDomainHandler = std::make_shared<domains::DeleteManagedDomainHandlerFunc>(
      [&](domains::DeleteManagedDomainParams, const std::any&) {
        hit = "deleteManagedDomain";
        return domains::NewDeleteManagedDomainOK();
      });
  s.Start();
  s.api.DomainsGetDomainHandler = nullptr;  // too late: the table keeps what it was built with

  // The rows with doubled slashes, "." and a trailing slash expect the same handler as the plain
  // path, which shows that matching works on the cleaned path.
  struct Case {
    std::string method, path;
    H headers;
    std::optional<std::string> body;
    int status;
    std::string hit;
  } cases[] = {
      {"GET", "/domains/7", Auth("user"), {}, 200, "getDomain 7"},
      {"GET", "/domains/7/", Auth("user"), {}, 200, "getDomain 7"},
      {"GET", "//domains/./7", Auth("user"), {}, 200, "getDomain 7"},
      {"GET", "/domains/domainId?fieldName=a&fieldValue=b", Auth("admin"), {}, 200, "getDomainIdByField"},
      {"GET", "/domains/list", Auth("admin"), {}, 200, "listAllDomains"},
      {"DELETE", "/lpr/number/bulk", Auth("user"), "[1]", 200, "bulkDeletePlateNumbers"},
      {"PATCH", "/users/phoneNumber", Auth("user"), R"({"phoneNumber":"+1"})", 200, "changePhoneNumber"},
      {"DELETE", "/domains/managed", Auth("admin"), R"({"field":{"name":"k","value":"v"}})", 200,
       "deleteManagedDomain"},
  };
  for (const auto& c : cases) {
    // Without this, a request that reached no handler could pass on the name left by the row
    // before.
    hit.clear();
    Reply r = s.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(hit, c.hit) << c.method << " " << c.path;
    EXPECT_FALSE(r.Header("x-request-id").empty()) << c.path;
  }

  // The message gives the full path, with the base path in front. The reply still has a request
  // id, since the middleware stands outside the router.
  Reply r = s.Do("GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":404,"message":"path /api/v3/tvc-backend/nope was not found"})");
  EXPECT_FALSE(r.Header("x-request-id").empty());
  // The path is known but the method isn't, so the answer is 405 with an Allow header instead of
  // 404.
  r = s.Do("PUT", "/about");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("allow"), "GET");
  EXPECT_EQ(r.body, R"({"code":405,"message":"method PUT is not allowed, but [GET] are"})");
  // The allowed methods are sorted and joined by bare commas. No token is sent here, so the 405
  // also shows that the method is judged before security.
  r = s.Do("POST", "/domains/7", kJSON, "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("allow"), "DELETE,GET,PATCH");
  // HEAD isn't taken as GET: it is refused like the PUT above. Its reply has the status and the
  // Allow header but no body, as HTTP requires for HEAD.
  r = s.Do("HEAD", "/about");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("allow"), "GET");
  EXPECT_EQ(r.body, "");
  // The documentation page is served without a token and without a handler bound in this test.
  r = s.Do("GET", "/docs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Backend API</title>"), std::string::npos);
  // The raw description isn't offered under the base path.
  EXPECT_EQ(s.Do("GET", "/swagger.json").status, 404);
  // A request id sent is the one answered.
  r = s.Do("GET", "/about", {{"X-Request-Id", "abc123"}});
  EXPECT_EQ(r.Header("x-request-id"), "abc123");
}

// Every slot of the API, as the generator names it: group, its namespace, operation type,
// whether it takes a principal, operation id.
#define TC_BACKEND_SLOTS(X)                                                                    \
  X(Auth, auth, FBLoginMobile, N, "FBLoginMobile")                                             \
  X(Auth, auth, VKLogin, N, "VKLogin")                                                         \
  X(Auth, auth, VKLoginMobile, N, "VKLoginMobile")                                             \
  X(Lpr, lpr, AddNumberToLPRList, S, "addNumberToLPRList")                                     \
  X(Lpr, lpr, AddNumberToLPRListFromExcel, S, "addNumberToLPRListFromExcel")                   \
  X(Auth, auth, AppleLoginIOSMobile, N, "appleLoginIOSMobile")                                 \
  X(Auth, auth, AzureLogin, N, "azureLogin")                                                   \
  X(Role, role, BulkAssignRolesForUser, S, "bulkAssignRolesForUser")                           \
  X(Faces, faces, BulkDeleteFaces, S, "bulkDeleteFaces")                                       \
  X(MmexportFiles, mmexport_files, BulkDeleteMMExport, S, "bulkDeleteMMExport")                \
  X(Lpr, lpr, BulkDeletePlateNumbers, S, "bulkDeletePlateNumbers")                             \
  X(Faces, faces, BulkMoveFaces, S, "bulkMoveFaces")                                           \
  X(Site, site, CalcSiteCreate, S, "calcSiteCreate")                                           \
  X(Domains, domains, ChangeDomainDataLoaderState, S, "changeDomainDataLoaderState")           \
  X(Auth, auth, ChangePassword, S, "changePassword")                                           \
  X(Auth, auth, ChangePhoneNumber, S, "changePhoneNumber")                                     \
  X(Notifications, notifications, Clear, S, "clear")                                           \
  X(Auth, auth, ConfirmEmail, N, "confirmEmail")                                               \
  X(Auth, auth, ConfirmRecovery, N, "confirmRecovery")                                         \
  X(Domains, domains, ConnectDomain, N, "connectDomain")                                       \
  X(Plenzor, plenzor, ConnectTunnelDevice, N, "connectTunnelDevice")                           \
  X(Domains, domains, CreateDomainCamera, S, "createDomainCamera")                             \
  X(Domains, domains, CreateDomainSubscriptions, S, "createDomainSubscriptions")               \
  X(Lpr, lpr, CreateLPRList, S, "createLPRList")                                               \
  X(Domains, domains, CreateManagedDomain, S, "createManagedDomain")                           \
  X(Role, role, CreateRole, S, "createRole")                                                   \
  X(Domains, domains, CreateSingleNodeManagedDomain, S, "createSingleNodeManagedDomain")       \
  X(User, user, CreateUser, S, "createUser")                                                   \
  X(Notifications, notifications, CreateUserDevice, S, "createUserDevice")                     \
  X(Auth, auth, CurrentUser, S, "currentUser")                                                 \
  X(Domains, domains, DeleteDomain, S, "deleteDomain")                                         \
  X(Domains, domains, DeleteDomainSubscriptions, S, "deleteDomainSubscriptions")               \
  X(Faces, faces, DeleteFaceListShare, S, "deleteFaceListShare")                               \
  X(Lpr, lpr, DeleteLPRList, S, "deleteLPRList")                                               \
  X(Lpr, lpr, DeleteLPRListShare, S, "deleteLPRListShare")                                     \
  X(Domains, domains, DeleteManagedDomain, S, "deleteManagedDomain")                           \
  X(Lpr, lpr, DeletePlateNumber, S, "deletePlateNumber")                                       \
  X(Site, site, DeleteSite, S, "deleteSite")                                                   \
  X(User, user, DeleteUser, S, "deleteUser")                                                   \
  X(Notifications, notifications, DeleteUserDevice, S, "deleteUserDevice")                     \
  X(Auth, auth, FacebookLogin, N, "facebookLogin")                                             \
  X(Domains, domains, GenerateDomainTokensByDomain, S, "generateDomainTokensByDomain")         \
  X(Faces, faces, GetFaceListShares, S, "get face list shares")                                \
  X(Description, description, GetAbout, N, "getAbout")                                         \
  X(User, user, GetAllUsers, S, "getAllUsers")                                                 \
  X(Description, description, GetAPI, N, "getApi")                                             \
  X(Calculator, calculator, GetCalcDetectors, S, "getCalcDetectors")                           \
  X(Calculator, calculator, GetCalcResolutions, S, "getCalcResolutions")                       \
  X(Domains, domains, GetCameraEmbeddedStorageState, S, "getCameraEmbeddedStorageState")       \
  X(Domains, domains, GetCameraUIDByDeviceID, S, "getCameraUIDByDeviceID")                     \
  X(Diagnostics, diagnostics, GetDiagnosticsSummary, S, "getDiagnosticsSummary")               \
  X(Domains, domains, GetDomain, S, "getDomain")                                               \
  X(Domains, domains, GetDomainByCamera, S, "getDomainByCamera")                               \
  X(Domains, domains, GetDomainCameraList, S, "getDomainCameraList")                           \
  X(Domains, domains, GetDomainIDByField, S, "getDomainIdByField")                             \
  X(Domains, domains, GetDomainPublicKey, S, "getDomainPublicKey")                             \
  X(Faces, faces, GetFaceDiff, S, "getFaceDiff")                                               \
  X(Faces, faces, GetFaceListsVMS, S, "getFaceListsVMS")                                       \
  X(Lpr, lpr, GetLPRDiff, S, "getLPRDiff")                                                     \
  X(Lpr, lpr, GetLPRListNumbers, S, "getLPRListNumbers")                                       \
  X(Lpr, lpr, GetLPRListNumbersInExcelFile, S, "getLPRListNumbersInExcelFile")                 \
  X(Lpr, lpr, GetLPRListShares, S, "getLPRListShares")                                         \
  X(Lpr, lpr, GetLPRListsByUser, S, "getLPRListsByUser")                                       \
  X(Lpr, lpr, GetLPRListsVMS, S, "getLPRListsVMS")                                             \
  X(Lpr, lpr, GetLprLists, S, "getLprLists")                                                   \
  X(Domains, domains, GetOrGenerateDomainAddToken, S, "getOrGenerateDomainAddToken")           \
  X(Domains, domains, GetTVRConnectAddr, N, "getTVRConnectAddr")                               \
  X(Auth, auth, GoogleLogin, N, "googleLogin")                                                 \
  X(Auth, auth, GoogleLoginMobile, N, "googleLoginMobile")                                     \
  X(Domains, domains, ListAllDomains, S, "listAllDomains")                                     \
  X(Domains, domains, ListDomainSites, S, "listDomainSites")                                   \
  X(Role, role, ListUniqueRoleNamesByDomainIds, S, "listUniqueRoleNamesByDomainIds")           \
  X(Domains, domains, ListUserDomains, S, "listUserDomains")                                   \
  X(User, user, ListUsersWithRolesByDomain, S, "listUsersWithRolesByDomain")                   \
  X(Auth, auth, LoginByEmail, N, "loginByEmail")                                               \
  X(Notifications, notifications, NotificationEvent, S, "notificationEvent")                   \
  X(Notifications, notifications, NotificationTest, S, "notificationTest")                     \
  X(Auth, auth, OtpSend, N, "otpSend")                                                         \
  X(Auth, auth, OtpSendSignup, N, "otpSendSignup")                                             \
  X(Auth, auth, OtpVerify, N, "otpVerify")                                                     \
  X(Auth, auth, OtpVerifySignUp, N, "otpVerifySignUp")                                         \
  X(Auth, auth, PassRecoveryRequest, N, "passRecoveryRequest")                                 \
  X(Uploader, uploader, QuotaRequest, S, "quotaRequest")                                       \
  X(Auth, auth, ReactivationConfirm, N, "reactivationConfirm")                                 \
  X(Site, site, RecreateCalcSite, S, "recreateCalcSite")                                       \
  X(Site, site, RecreateSite, S, "recreateSite")                                               \
  X(Auth, auth, RefreshAccessToken, N, "refreshAccessToken")                                   \
  X(Domains, domains, RemoveDomainCamera, S, "removeDomainCamera")                             \
  X(Synchronization, synchronization, RolesAndUserRoles, S, "rolesAndUserRoles")               \
  X(Faces, faces, SaveFaceSyncStatus, S, "saveFaceSyncStatus")                                 \
  X(Lpr, lpr, SaveLPRSyncStatus, S, "saveLPRSyncStatus")                                       \
  X(Audit, audit, SendAuditMessage, S, "sendAuditMessage")                                     \
  X(Notifications, notifications, SendMessage, S, "sendMessage")                               \
  X(Auth, auth, SetPasswordSocialNetwork, S, "setPasswordSocialNetwork")                       \
  X(Description, description, Settings, N, "settings")                                         \
  X(Faces, faces, ShareFaceList, S, "shareFaceList")                                           \
  X(Lpr, lpr, ShareLPRList, S, "shareLPRList")                                                 \
  X(Auth, auth, SignUpRequest, N, "signUpRequest")                                             \
  X(Site, site, SiteCreate, S, "siteCreate")                                                   \
  X(Notifications, notifications, Snooze, S, "snooze")                                         \
  X(Domains, domains, SwitchManagedDomain, S, "switchManagedDomain")                           \
  X(Role, role, UnassignRole, S, "unassignRole")                                               \
  X(Site, site, UpdateCalcSite, S, "updateCalcSite")                                           \
  X(Domains, domains, UpdateCameraEmbeddedStorageState, S, "updateCameraEmbeddedStorageState") \
  X(Domains, domains, UpdateDomain, S, "updateDomain")                                         \
  X(Domains, domains, UpdateDomainFields, S, "updateDomainFields")                             \
  X(Lpr, lpr, UpdateLPRList, S, "updateLPRList")                                               \
  X(Lpr, lpr, UpdatePlateNumber, S, "updatePlateNumber")                                       \
  X(Domains, domains, UpdateQuotaForDomain, S, "updateQuotaForDomain")                         \
  X(Site, site, UpdateSite, S, "updateSite")                                                   \
  X(User, user, UpdateUser, S, "updateUser")                                                   \
  X(Auth, auth, UploadAvatar, S, "uploadAvatar")                                               \
  X(Auth, auth, UserLogout, N, "userLogout")                                                   \
  X(Auth, auth, VerifyPhoneNumber, S, "verifyPhoneNumber")

using Hits = std::map<std::string, int>;

// A recorder of its own name: counts the call and answers with the name.
template <class P>
std::function<std::unique_ptr<openapi::Responder>(P, const std::any&)> RecorderS(std::string name, Hits& hits) {
  // Holds its own copy of the name but refers to the caller's map, which must exist for as long as
  // requests can arrive.
  return [name, &hits](P, const std::any&) {
    hits[name]++;
    // 299 differs from the stubs' 501 and from a plain 200, so the status shows that a recorder
    // has answered.
    return openapi::NewErrorResponder(299, name);
  };
}
// The twin for operations without security, whose handlers take the parameters alone. TC_BIND
// joins the fourth column of the slot table, S or N, to "Recorder" and so picks the one whose
// signature fits.
template <class P>
std::function<std::unique_ptr<openapi::Responder>(P)> RecorderN(std::string name, Hits& hits) {
  return [name, &hits](P) {
    hits[name]++;
    return openapi::NewErrorResponder(299, name);
  };
}

// The least value a schema of the description accepts: required keys only, the first
// allowed value, the lower bound, the shortest text the pattern and length allow.
json::Value Minimal(const json::Value& s, const json::Value& defs) {
  // The text "#/definitions/" is cut off, leaving the name to look up in defs. The recursion ends
  // as long as no definition requires itself, directly or through others.
  if (const json::Value* ref = s.Find("$ref")) {
    std::string name = ref->AsString().substr(std::string("#/definitions/").size());
    return Minimal(*defs.Find(name), defs);
  }
  // Comes before the type is looked at, so a list of allowed values decides alone, whatever the
  // type is.
  if (const json::Value* e = s.Find("enum")) return e->AsArray().front();
  const json::Value* t = s.Find("type");
  // A schema that has properties but no type counts as an object.
  std::string type = t ? t->AsString() : (s.Find("properties") ? "object" : "");
  // Gives 0 for a key that is absent. That suits minItems and minLength; where 0 would be the
  // wrong default, as with minimum, the code below asks for the key first.
  auto num = [&](const char* key) { return s.Find(key) ? s.Find(key)->AsFloat() : 0.0; };
  if (type == "object") {
    json::Value::Object o;
    // Optional keys are left out. Each required key must also be declared under properties, since
    // the result of the lookup is dereferenced unchecked.
    if (const json::Value* req = s.Find("required"))
      for (const auto& k : req->AsArray()) o[k.AsString()] = Minimal(*s.Find("properties")->Find(k.AsString()), defs);
    return o;
  }
  if (type == "array") {
    json::Value::Array a;
    // Without minItems the list stays empty; minItems of 1 gives one minimal item.
    for (int i = 0; i < static_cast<int>(num("minItems")); i++) a.push_back(Minimal(*s.Find("items"), defs));
    return a;
  }
  // Without a lower bound the value is 1, so ids come out positive. A minimum of 0 is honoured and
  // gives 0.
  if (type == "integer") return static_cast<int64_t>(s.Find("minimum") ? num("minimum") : 1);
  if (type == "number") return s.Find("minimum") ? num("minimum") : 0.5;
  if (type == "boolean") return true;
  // A date-time needs real date text, which a run of "1" isn't. Other strings fall through to the
  // last line: a minLength of 6 gives "111111", and no minLength gives "1".
  if (s.Find("format") && s.Find("format")->AsString() == "date-time") return "2024-01-01T00:00:00Z";
  // "1" matches every pattern of this description.
  return std::string(std::max<size_t>(1, static_cast<size_t>(num("minLength"))), '1');
}

// Every slot bound to a recorder of its own name; every route called once through the
// served API, with its parameters and a minimal body taken from the description, reaches
// its own slot and no other.
TEST(Routing, EverySlotIsReachedThroughTheServedAPI) {
  Served s;
  Hits hits;
  // Counts the expansions of TC_BIND, so a row lost from the slot table is noticed before any
  // request is sent.
  int slots = 0;
// One row binds one slot. X(Auth, auth, VKLogin, N, "VKLogin") sets s.api.AuthVKLoginHandler to an
// auth::VKLoginHandlerFunc around RecorderN for auth::VKLoginParams, under the name "VKLogin". A
// row with a wrong group, namespace or S/N letter usually fails to compile.
#define TC_BIND(G, NS, OP, SEC, ID)                                                                      \
  s.api.G##OP##Handler = std::make_shared<NS::OP##HandlerFunc>(Recorder##SEC<NS::OP##Params>(ID, hits)); \
  slots++;
  TC_BACKEND_SLOTS(TC_BIND)
#undef TC_BIND
  ASSERT_EQ(slots, 114);
  // The stub of this producer refuses with 501 before the handler is reached, as
  // SpreadsheetStubRefuses shows. The spreadsheet operation would then miss its recorder.
  s.api.ApplicationVndMsExcelProducer = std::make_shared<openapi::MediaCodec>("bytes");
  s.Start();

  json::Value doc;
  ASSERT_FALSE(json::Unmarshal(DescriptionJSON, doc));
  const json::Value& defs = *doc.Find("definitions");
  // From the scheme names of the description to the kinds that Served's checks accept. A new
  // scheme needs an entry here, because at() throws for an unknown name.
  const std::map<std::string, std::string> token = {
      {"AuthToken", "user"}, {"AdminToken", "admin"}, {"DomainToken", "domain"}};
  int called = 0;
  for (const auto& [path, item] : doc.Find("paths")->AsObject()) {
    for (const auto& [method, op] : item.AsObject()) {
      // The operation id ties the description to the slot table: the recorder counts under the
      // same text, so the two spellings must agree exactly.
      const std::string id = op.Find("operationId")->AsString();
      SCOPED_TRACE(id);
      std::string target = path, query;
      H headers;
      std::optional<std::string> body;
      // Takes the first scheme of the first alternative. Alternatives are joined by "or", so one
      // accepted token is enough.
      if (const json::Value* sec = op.Find("security"))
        headers.emplace_back("Authorization", "Bearer " + token.at(sec->AsArray()[0].AsObject().begin()->first));
      const json::Value* consumes = op.Find("consumes");
      // An operation that lists no media types gets the default, JSON. Otherwise the first one
      // listed is sent.
      std::string media = consumes ? consumes->AsArray()[0].AsString() : "application/json";
      if (const json::Value* params = op.Find("parameters")) {
        for (const auto& prm : params->AsArray()) {
          const std::string name = prm.Find("name")->AsString(), in = prm.Find("in")->AsString();
          const bool required = prm.Find("required") && prm.Find("required")->AsBool();
          if (in == "body") {
            const json::Value& schema = *prm.Find("schema");
            // A binary body is a stream of bytes, so raw text is sent. Other bodies are JSON built
            // from their schema.
            bool binary = schema.Find("format") && schema.Find("format")->AsString() == "binary";
            body = binary ? std::string("bytes") : json::Marshal(Minimal(schema, defs));
            continue;
          }
          // Outside the body, a parameter carries its type, bounds and pattern itself, so it can
          // be passed to Minimal as if it were a schema.
          json::Value v = Minimal(prm, defs);
          // A string is used as it is, because Marshal would put quotes around it. Other kinds
          // take their JSON text, so the number 1 becomes "1".
          std::string text = v.kind() == json::Value::Kind::kString ? v.AsString() : json::Marshal(v);
          if (in == "path") {
            // The two extra characters are the braces: "{userId}" has eight, six for the name and
            // two more. The placeholder must be in the path, or replace throws.
            target.replace(target.find("{" + name + "}"), name.size() + 2, text);
          } else if (in == "query" && required) {
            // The first parameter is led by "?", later ones by "&". Optional parameters match no
            // branch and are left out, which keeps the request minimal.
            query += (query.empty() ? "?" : "&") + name + "=" + text;
          } else if (in == "header" && required && name != "Authorization") {
            // Authorization is kept apart, because for an operation with security it was already
            // set from the token table.
            headers.emplace_back(name, text);
          } else if (in == "header" && required) {
            // Some operations declare Authorization as an ordinary required parameter, as
            // "/tvrConn" does. It needs a value to get past binding.
            headers.emplace_back(name, "Bearer x");
          }
        }
      }
      if (body) headers.emplace_back("Content-Type", media);
      std::string m = method;
      for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Leaves in the map nothing but the calls of the request that follows.
      hits.clear();
      Reply r = s.Do(m, target + query, headers, body);
      // Comparing the whole map checks two things at once: the operation's own slot ran exactly
      // once, and no other slot ran.
      EXPECT_EQ(hits, (Hits{{id, 1}})) << m << " " << target + query << " " << body.value_or("") << ": " << r.status
                                       << " " << r.body;
      // This operation answers through the spreadsheet producer, so its status isn't compared. The
      // hit above is still checked for it.
      if (id != "getLPRListNumbersInExcelFile") {
        EXPECT_EQ(r.status, 299) << r.body;
      }
      called++;
    }
  }
  // The checks inside the loops say nothing if the loops run too few times; this count closes that
  // gap.
  EXPECT_EQ(called, 114);
}

// Deleting a domain accepts a domain token or a user token, so one operation shows which
// alternative let a request in. The error tokens then follow the different ways an error becomes a
// reply.
TEST(Security, AlternativesAndErrorKinds) {
  std::string got;
  Served s;
  s.api.DomainsDeleteDomainHandler =
      std::make_shared<domains::DeleteDomainHandlerFunc>([&](domains::DeleteDomainParams, const std::any& p) {
        // any_cast on a pointer gives null when the type doesn't match, so at most one of these
        // two lines writes its text.
        if (const auto* d = std::any_cast<Domain>(&p)) got = "domain " + d->who;
        if (const auto* u = std::any_cast<User>(&p)) got = "user " + u->who;
        return domains::NewDeleteDomainOK();
      });
  s.Start();
  struct Case {
    std::string token;
    int status;
    std::string body, got;
  } cases[] = {
      {"domain", 200, "", "domain domain"},
      {"user", 200, "", "user user"},
      {"nobody", 401, R"({"code":401,"message":"user.refused"})", ""},
      {"http-error", 403, "{\"description\":\"no <access>\",\"key\":\"access.denied\",\"inner\":null}\n", ""},
      {"app-error", 401, R"({"code":401,"message":"token.expired"})", ""},
      {"plain-error", 500, R"({"code":500,"message":"internal server error"})", ""},
  };
  // The three error rows take three paths. The HTTP error writes its own body with a line feed at
  // the end, the application error becomes a code and its key, and the plain error gets a general
  // 500 without its own text.
  for (const auto& c : cases) {
    // A refused request must leave this empty, which shows that the handler didn't run.
    got.clear();
    Reply r = s.Do("DELETE", "/domains/7", Auth(c.token, {}));
    EXPECT_EQ(r.status, c.status) << c.token;
    EXPECT_EQ(r.body, c.body) << c.token;
    EXPECT_EQ(got, c.got) << c.token;
  }
  // Credentials are checked before anything is bound.
  Reply r = s.Do("PATCH", "/users/7", Auth("nobody"), "{");
  // The body "{" is broken JSON and the caller is unknown. Had the body been read first, the
  // status would be 400, and the message comes from the admin check.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":401,"message":"admin.refused"})");
}

TEST(MediaTypes, ChecksAndNegotiation) {
  Served s;
  std::string got;
  s.api.LprGetLPRListNumbersInExcelFileHandler = std::make_shared<lpr::GetLPRListNumbersInExcelFileHandlerFunc>(
      [](lpr::GetLPRListNumbersInExcelFileParams, const std::any&) {
        auto r = lpr::NewGetLPRListNumbersInExcelFileOK();
        // The payload is a reader with its length given beside it; size must equal the number of
        // bytes, here the four of "xlsx".
        r->Payload.reader = std::make_unique<io::StringReader>("xlsx");
        r->Payload.size = 4;
        return r;
      });
  // Replaces the stub, which would refuse the spreadsheet with 501 whatever the handler returned.
  s.api.ApplicationVndMsExcelProducer = std::make_shared<openapi::MediaCodec>("bytes");
  s.api.AuthChangePasswordHandler =
      std::make_shared<auth::ChangePasswordHandlerFunc>([&](auth::ChangePasswordParams, const std::any&) {
        got = "changePassword";
        return auth::NewChangePasswordOK();
      });
  s.Start();
  // A valid body, so the status of the rows that use it depends on the media type alone.
  const std::string pw = R"({"clientId":"c","newPassword":"b"})";
  struct Case {
    std::string method, path;
    H headers;
    std::optional<std::string> body;
    int status;
    // Holds one of two expectations. Text that starts with "{" is compared with the body, other
    // text with the content type, and an empty string skips the comparison.
    std::string body_or_type;
  } cases[] = {
      {"POST", "/users/changePassword", Auth("user", {{"Content-Type", "text/plain"}}), pw, 415,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"POST", "/users/changePassword", Auth("user", {}), pw, 415,
       R"({"code":415,"message":"unsupported media type \"application/octet-stream\", only [application/json] are allowed"})"},
      {"POST", "/users/changePassword", Auth("user", {{"Content-Type", "application/json; charset=utf-8"}}), pw, 200,
       ""},
      {"GET",
       "/domains",
       Auth("user", {{"Accept", "text/html"}}),
       {},
       406,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"POST", "/lpr/list/3/excel", Auth("user"), "{}", 415, ""},
      {"GET", "/lpr/list/3/excel", Auth("user", {}), {}, 200, "application/vnd.ms-excel"},
      {"GET", "/lpr/list/3/excel", Auth("user", {{"Accept", "application/json"}}), {}, 406, ""},
  };
  // A body sent without a Content-Type is treated as application/octet-stream and refused with
  // 415, while a charset after application/json does no harm. An Accept header that matches
  // nothing on offer gives 406, even on "/domains", whose handler is an unbound stub here.
  for (const auto& c : cases) {
    Reply r = s.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    if (c.body_or_type.starts_with("{")) {
      EXPECT_EQ(r.body, c.body_or_type);
    } else if (!c.body_or_type.empty()) {
      EXPECT_EQ(r.Header("content-type"), c.body_or_type);
    }
  }
  EXPECT_EQ(got, "changePassword");
  // The spreadsheet's bytes arrive unchanged, with no JSON quoting around them.
  EXPECT_EQ(s.Do("GET", "/lpr/list/3/excel", Auth("user", {})).body, "xlsx");
}

TEST(MediaTypes, SpreadsheetStubRefuses) {
  Served s;
  s.Start();
  // Both the handler and the producer are stubs in this test. The message shows that the
  // producer's refusal is the one the client gets.
  Reply r = s.Do("GET", "/lpr/list/3/excel", Auth("user", {}));
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, R"({"code":501,"message":"applicationVndMsExcel producer has not yet been implemented"})");
}

// Exact messages of binding: one row a case.
TEST(Binding, Messages) {
  Served s;
  // Filled by the handler, so an empty optional means that the request never got that far.
  std::optional<domains::ListUserDomainsParams> list;
  std::optional<domains::GetDomainCameraListParams> cams;
  s.api.DomainsListUserDomainsHandler =
      std::make_shared<domains::ListUserDomainsHandlerFunc>([&](domains::ListUserDomainsParams p, const std::any&) {
        list = p;
        return domains::NewListUserDomainsOK();
      });
  // Answers with no list set. The end of this test uses it to see what such a reply looks like on
  // the wire.
  s.api.UserGetAllUsersHandler = std::make_shared<user::GetAllUsersHandlerFunc>(
      [](user::GetAllUsersParams, const std::any&) { return user::NewGetAllUsersOK(); });
  s.api.DomainsGetDomainCameraListHandler = std::make_shared<domains::GetDomainCameraListHandlerFunc>(
      [&](domains::GetDomainCameraListParams p, const std::any&) {
        cams = p;
        return domains::NewGetDomainCameraListOK();
      });
  s.Start();
  // The code in a body is finer than the HTTP status. With 422, the rows show 601 for a wrong
  // type, 602 for a missing value, 605 for a pattern, 606 for a value outside its list, 608 for a
  // number over its bound and 610 for duplicates. A body that can't be parsed gives 400 instead.
  struct Case {
    std::string method, path;
    H headers;
    std::optional<std::string> body;
    int status;
    std::string body_want;  // empty: any
  };
  std::vector<Case> cases = {
      {"GET",
       "/domains?page[limit]=abc",
       Auth("user"),
       {},
       422,
       R"({"code":601,"message":"page[limit] in query must be of type int64: \"abc\""})"},
      {"GET",
       "/domains?page[limit]=%3Cx%3E",
       Auth("user"),
       {},
       422,
       R"({"code":601,"message":"page[limit] in query must be of type int64: \"\u003cx\u003e\""})"},
      {"GET",
       "/domains?page[limit]=201",
       Auth("user"),
       {},
       422,
       R"({"code":608,"message":"page[limit] in query should be less than or equal to 200"})"},
      {"GET",
       "/domains/list?page[limit]=10001",
       Auth("admin"),
       {},
       422,
       R"({"code":608,"message":"page[limit] in query should be less than or equal to 10000"})"},
      {"GET",
       "/domains?type=bogus,managed",
       Auth("user"),
       {},
       422,
       R"({"code":606,"message":"type.0 in query should be one of [on-site managed tunnel]"})"},
      {"GET",
       "/domains?type=tunnel,tunnel",
       Auth("user"),
       {},
       422,
       R"({"code":610,"message":"type in query shouldn't contain duplicates"})"},
      {"PUT", "/domains/7/dataLoader", Auth("user"), R"({"enabled":"yes"})", 400, ""},
      {"PUT", "/domains/7/dataLoader", Auth("user"), "{}", 422,
       R"({"code":602,"message":"state.enabled in body is required"})"},
      {"PUT", "/domains/abc/dataLoader", Auth("user"), "{", 422,
       R"({"code":601,"message":"domainId in path must be of type int64: \"abc\""})"},
      {"POST", "/domains", kJSON, "", 422, R"({"code":602,"message":"body in body is required"})"},
      {"POST", "/domains", kJSON, "  \n ", 422, R"({"code":602,"message":"body in body is required"})"},
      {"POST", "/domains", kJSON, R"({"name":"x"})", 422,
       R"({"code":602,"message":"Body.systemType in body is required"})"},
      {"POST", "/tvrConn", kJSON, "{", 422, R"({"code":602,"message":"Authorization in header is required"})"},
      {"POST",
       "/tvrConn",
       {{"Content-Type", "application/json"}, {"Authorization", "t"}},
       R"({"tvrAgent":{"branchName":"<b>"},"version":"1"})",
       422,
       R"({"code":602,"message":"Body.tvrAgent.buildNumber in body is required"})"},
      {"GET",
       "/quota?domainsId=1,,x",
       Auth("user"),
       {},
       422,
       R"({"code":601,"message":"domainsId.1 in query must be of type int64: \"x\""})"},
      {"GET",
       "/cameras/uid?deviceId=123456789",
       Auth("user"),
       {},
       422,
       R"({"code":605,"message":"deviceId in query should match '^[0-9]{1,8}$'"})"},
      {"GET", "/domains/7/cameras", Auth("user"), "\"managed\"", 422,
       R"({"code":606,"message":"type in body should be one of [on-site tunnel]"})"},
      {"GET", "/domains/7/cameras", Auth("user"), "null", 422,
       R"({"code":606,"message":"type in body should be one of [on-site tunnel]"})"},
      {"GET", "/domains/7/cameras", Auth("user"), "on-site", 400, ""},
      // Parameters bind in ASCII order of their names: "Body" before "userId".
      {"PATCH", "/users/x", Auth("admin"), R"({"phoneNumber":"abc"})", 422,
       R"({"code":605,"message":"Body.phoneNumber in body should match '^[+]*[(]{0,1}[0-9]{1,4}[)]{0,1}[-\\s\\./0-9]*$'"})"},
      {"PATCH", "/users/x", Auth("admin"), "{}", 422,
       R"({"code":601,"message":"userId in path must be of type int64: \"x\""})"},
      {"PATCH", "/users/x", Auth("admin"), "nope", 400, ""},
      {"PUT",
       "/domains/7/dataLoader",
       Auth("user", {{"Content-Length", "0"}}),
       {},
       422,
       R"({"code":602,"message":"state in body is required"})"},
      // Unbound slots answer 501: the request got past the binding.
      {"GET",
       "/lpr/list/3/number?page[limit]=1001",
       Auth("user"),
       {},
       422,
       R"({"code":608,"message":"page[limit] in query should be less than or equal to 1000"})"},
      {"GET", "/lpr/list/3/number?page[limit]=1000", Auth("user"), {}, 501, ""},
      {"GET", "/roles?domainIds=1,2,3", Auth("user"), {}, 501, ""},
      {"GET", "/roles?domainIds=", Auth("user"), {}, 422, R"({"code":602,"message":"domainIds in query is required"})"},
      {"PATCH", "/site/calc/7", Auth("admin"), "", 422, R"({"code":602,"message":"body in body is required"})"},
      {"POST", "/notifications/clear", Auth("domain"), R"({"serverId":1,"vmsLogin":"a@x"})", 501, ""},
  };
  // Lists that break the pattern of digits joined by single commas. In a query "+" stands for a
  // space and "%20" is one, so "+1" and "1%202" fail on the space.
  for (const std::string bad : {"1,,2", "1,", "+1", "1%202", "a", ",1"})
    cases.push_back({"GET",
                     "/roles?domainIds=" + bad,
                     Auth("user"),
                     {},
                     422,
                     R"({"code":605,"message":"domainIds in query should match '^[\\d]+(,[\\d]+)*$'"})"});
  for (const auto& c : cases) {
    Reply r = s.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    // Rows without an expected body have their status and content type checked, and nothing else.
    if (!c.body_want.empty()) {
      EXPECT_EQ(r.body, c.body_want) << c.method << " " << c.path;
    }
    // Holds for each row, including the stubs' 501 and the 400 for broken JSON.
    EXPECT_EQ(r.Header("content-type"), "application/json") << c.path;
  }
  // The end of these messages comes from the parser, so just the beginning is compared. It names
  // the parameter, "body" in one operation and "state" in the other.
  Reply bad = s.Do("PUT", "/domains/7/dataLoader", Auth("user"), R"({"enabled":"yes"})");
  EXPECT_TRUE(s.Do("PATCH", "/users/x", Auth("admin"), "nope")
                  .body.starts_with(R"({"code":400,"message":"parsing body body from \"\" failed, because )"));
  EXPECT_TRUE(bad.body.starts_with(R"({"code":400,"message":"parsing state body from \"\" failed, because )"))
      << bad.body;

  // Defaults and the last of repeated values.
  struct Q {
    std::string query;
    int64_t limit;
  } queries[] = {{"", 20}, {"?page[limit]=", 20}, {"?page[limit]=5&page[limit]=7", 7}};
  // An empty value counts as no value, so "?page[limit]=" gives the default of 20 like a query
  // without the key. Of 5 and 7, the later 7 is kept.
  for (const auto& q : queries) {
    // Without the reset, the parameters of the previous request could satisfy the check below.
    list.reset();
    EXPECT_EQ(s.Do("GET", "/domains" + q.query, Auth("user")).status, 200);
    ASSERT_TRUE(list) << q.query;
    EXPECT_EQ(list->PageLimit, q.limit) << q.query;
  }
  list.reset();
  EXPECT_EQ(s.Do("GET", "/domains?type=on-site,,managed", Auth("user")).status, 200);
  ASSERT_TRUE(list);
  // The empty item between the two commas is dropped and isn't checked against the allowed values.
  EXPECT_EQ(list->Type, (std::vector<std::string>{"on-site", "managed"}));
  // A list reply without its list is an empty array.
  Reply empty = s.Do("GET", "/users", Auth("admin"));
  EXPECT_EQ(empty.status, 200);
  // Clients get an empty array and not null, though the handler set no payload.
  EXPECT_EQ(empty.body, "[]\n");
}

// Bodies the handlers would dereference are required though the description keeps them optional.
TEST(Decisions, RequiredBodies) {
  // No handler is bound, so a request that got through binding would answer 501. The 422 therefore
  // comes before the handler.
  Served s;
  s.Start();
  struct Case {
    std::string method, path;
    H headers;
  } cases[] = {
      {"POST", "/users/loginByAzure", kJSON},
      {"POST", "/users/loginByFacebookToken", kJSON},
      {"POST", "/users/signup", kJSON},
      {"POST", "/users/otp/send", kJSON},
      {"POST", "/users/signup/otp/send", kJSON},
      {"POST", "/users/otp/verify", kJSON},
      {"POST", "/users/signup/otp/verify", kJSON},
      {"PATCH", "/users/phoneNumber", Auth("user")},
      {"POST", "/users/phoneNumber/verify", Auth("user")},
      {"POST", "/cameras/5/embeddedStorage", Auth("user")},
      {"POST", "/lpr/status", Auth("domain")},
      {"POST", "/faces/status", Auth("domain")},
  };
  for (const auto& c : cases) {
    // The first request has no length header and no body, the second declares a length of 0. Both
    // must count as a missing body.
    for (auto body : {std::optional<std::string>(), std::optional<std::string>("")}) {
      Reply r = s.Do(c.method, c.path, c.headers, body);
      EXPECT_EQ(r.status, 422) << c.path;
      EXPECT_EQ(r.body, R"({"code":602,"message":"body in body is required"})") << c.path;
    }
  }
}

// A null item is refused as an item without its keys; the handler never meets one.
TEST(Decisions, NullItems) {
  // Null in a list of objects is judged like an empty object. The second row sends {} to the
  // operation of the first and expects the same message.
  Served s;
  s.Start();
  struct Case {
    std::string method, path;
    H headers;
    std::string body, message;
  } cases[] = {
      {"POST", "/lpr/share", Auth("user"), R"({"lprListIds":[1],"users":[null]})", "email in body is required"},
      {"POST", "/lpr/share", Auth("user"), R"({"lprListIds":[1],"users":[{}]})", "email in body is required"},
      {"DELETE", "/lpr/share", Auth("user"), R"({"lprListIds":[1],"users":[null]})", "email in body is required"},
      {"POST", "/faces/share", Auth("user"), R"({"faceListIds":[1],"users":[null]})", "email in body is required"},
      {"DELETE", "/faces/share", Auth("user"), R"({"faceListIds":[1],"users":[null]})", "email in body is required"},
      {"PUT", "/domains/7/fields", Auth("user"), R"({"domainManagedFields":[null]})", "id in body is required"},
      {"POST", "/domains/managed", Auth("admin"), R"({"domainManagedFields":[null]})", "id in body is required"},
  };
  for (const auto& c : cases) {
    Reply r = s.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body;
    // The message names the missing key alone, without the list or the position of the item in it.
    EXPECT_EQ(r.body, R"({"code":602,"message":")" + c.message + R"("})") << c.path << " " << c.body;
  }
}

// The plate numbers to add skip a null item: it reaches the handler as an absent entry, and
// the items after it are still checked.
TEST(Decisions, NullPlateNumbersAreSkipped) {
  Served s;
  std::optional<lpr::AddNumberToLPRListParams> got;
  s.api.LprAddNumberToLPRListHandler =
      std::make_shared<lpr::AddNumberToLPRListHandlerFunc>([&](lpr::AddNumberToLPRListParams p, const std::any&) {
        // Copies the parameters out, so they can be examined after the handler has returned.
        got = p;
        return lpr::NewAddNumberToLPRListCreated();
      });
  s.Start();
  Reply r = s.Do("POST", "/lpr/list/3/number", Auth("user"), R"([null,{"number":"A1"}])");
  EXPECT_EQ(r.status, 201) << r.body;
  ASSERT_TRUE(got);
  // The null keeps its place, so positions in the list match those in the request. A handler must
  // test each entry before it reads it, as the next lines do.
  ASSERT_EQ(got->Body.size(), 2u);
  EXPECT_FALSE(got->Body[0]);
  ASSERT_TRUE(got->Body[1]);
  EXPECT_EQ(got->Body[1]->Number, "A1");
  EXPECT_EQ(got->LprListID, 3);
  // Emptied so that the last check of this test speaks for the second request alone.
  got.reset();
  // The null comes first and doesn't stop the check: the empty number after it breaks the minimum
  // length of 1, and the whole request is refused.
  r = s.Do("POST", "/lpr/list/3/number", Auth("user"), R"([null,{"number":""}])");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"code":604,"message":"number in body should be at least 1 chars long"})");
  EXPECT_FALSE(got);
}

// A list of plate numbers to add or delete holds at least one item; an empty one never
// reaches the handler, whatever else the request gets wrong.
TEST(Decisions, EmptyPlateNumberListsAreRefused) {
  Served s;
  bool called = false;
  s.api.LprAddNumberToLPRListHandler =
      std::make_shared<lpr::AddNumberToLPRListHandlerFunc>([&](lpr::AddNumberToLPRListParams, const std::any&) {
        called = true;
        return lpr::NewAddNumberToLPRListCreated();
      });
  s.api.LprBulkDeletePlateNumbersHandler =
      std::make_shared<lpr::BulkDeletePlateNumbersHandlerFunc>([&](lpr::BulkDeletePlateNumbersParams, const std::any&) {
        called = true;
        return lpr::NewBulkDeletePlateNumbersOK();
      });
  s.Start();
  // In the second row the list id "x" is wrong too, but the reply is about the body, since "Body"
  // is bound before "lprListId". Spaces inside the brackets don't make a list non-empty. The row
  // with "[5,5]" shows that deleting accepts duplicates.
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/lpr/list/3/number", "[]", 422},
      {"POST", "/lpr/list/x/number", "[]", 422},
      {"POST", "/lpr/list/3/number", " [ ] ", 422},
      {"DELETE", "/lpr/number/bulk", "[]", 422},
      {"POST", "/lpr/list/3/number", R"([{"number":"A1"}])", 201},
      {"DELETE", "/lpr/number/bulk", "[5,5]", 200},
  };
  for (const auto& c : cases) {
    // Set back for each row, because both handlers write to the same flag.
    called = false;
    Reply r = s.Do(c.method, c.path, Auth("user"), c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    // A refused row must leave the handler untouched; the other rows must reach it, which also
    // proves that the flag works.
    if (c.status == 422) {
      EXPECT_EQ(r.body, R"({"code":612,"message":"Body in body should have at least 1 items"})") << c.path;
      EXPECT_FALSE(called) << c.path;
    } else {
      EXPECT_TRUE(called) << c.path;
    }
  }
}

TEST(Replies, UntypedAndOwnStatus) {
  Served s;
  s.api.DescriptionGetAPIHandler = std::make_shared<description::GetAPIHandlerFunc>(
      [](description::GetAPIParams) { return description::NewGetAPIOK(); });
  s.api.NotificationsNotificationTestHandler = std::make_shared<notifications::NotificationTestHandlerFunc>(
      [](notifications::NotificationTestParams, const std::any&) {
        // A status outside the usual range is sent as the handler gave it.
        return notifications::NewNotificationTestStatus512();
      });
  s.Start();
  Reply r = s.Do("GET", "/swagger");
  EXPECT_EQ(r.status, 200);
  // A reply whose payload isn't typed and wasn't set is written as null. The user list in the
  // Binding test differs: there a missing list becomes an empty array.
  EXPECT_EQ(r.body, "null\n");
  r = s.Do("POST", "/notifications/test", Auth("domain"), "{}");
  EXPECT_EQ(r.status, 512);
}

// Keys in another case fill their fields; undeclared keys are ignored; text after the first
// value is not read; "<" stays as it is in a payload and an untyped value passes unchanged.
TEST(Binding, BodiesAsTheHandlerSeesThem) {
  Served s;
  std::optional<domains::ConnectDomainParams> connect;
  std::optional<notifications::NotificationEventParams> event;
  s.api.DomainsConnectDomainHandler =
      std::make_shared<domains::ConnectDomainHandlerFunc>([&](domains::ConnectDomainParams p) {
        connect = p;
        auto r = domains::NewConnectDomainOK();
        // Contains "<", "&" and ">", so the body compared below shows whether the reply escapes
        // them.
        r->Payload = domains::ConnectDomainOKBody{.DomainID = 5, .DomainToken = "<t&>"};
        return r;
      });
  s.api.NotificationsNotificationEventHandler = std::make_shared<notifications::NotificationEventHandlerFunc>(
      [&](notifications::NotificationEventParams p, const std::any&) {
        event = p;
        return notifications::NewNotificationEventOK();
      });
  s.Start();
  // The body puts several rules into one request: "NAME" fills the name, "other" is dropped, the
  // text after the closing brace is left unread, and an empty userCode satisfies the requirement
  // because its key is present.
  Reply r = s.Do("POST", "/domains", kJSON, R"({"NAME":"n","systemType":"s","userCode":"","other":1} trailing)");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"domainId\":5,\"domainToken\":\"<t&>\"}\n");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->Body.Name, "n");
  EXPECT_EQ(connect->Body.UserCode, "");
  r = s.Do("POST", "/notifications/event", Auth("domain"), R"({"title":"t","eventData":{"k":[1,"<x>",null]}})");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(event);
  EXPECT_EQ(json::Marshal(event->Body.EventData), R"({"k":[1,"\u003cx\u003e",null]})");
}

// Keys of inline bodies as the description gives them: the login of "clear" reaches its
// handler; an unset "admin" of an update is written as null, the other members left out.
TEST(Binding, ClearLoginAndUserUpdateNulls) {
  Served s;
  std::optional<notifications::ClearParams> clear;
  s.api.NotificationsClearHandler =
      std::make_shared<notifications::ClearHandlerFunc>([&](notifications::ClearParams p, const std::any&) {
        clear = p;
        return notifications::NewClearOK();
      });
  s.Start();
  // The optional eventId is sent along to show that it doesn't disturb the two fields checked
  // below.
  Reply r = s.Do("POST", "/notifications/clear", Auth("domain"), R"({"serverId":3,"vmsLogin":"op@x","eventId":"e"})");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Body.VmsLogin, "op@x");
  EXPECT_EQ(clear->Body.ServerID, 3);

  // With nothing set, "admin" is still written as null, while the other members vanish from the
  // text.
  user::UpdateUserBody none;
  EXPECT_EQ(*none.MarshalBinary(), R"({"admin":null})");
  // An admin value of false is written as false, so an unset flag and a flag turned off remain
  // different in the output.
  user::UpdateUserBody some{.Admin = false, .IndicesLimit = 4, .PhoneNumber = std::string("+1")};
  EXPECT_EQ(*some.MarshalBinary(), R"({"admin":false,"indicesLimit":4,"phoneNumber":"+1"})");
}

TEST(Decisions, BodyCaps) {
  Served s;
  bool reached = false;
  s.api.DomainsConnectDomainHandler =
      std::make_shared<domains::ConnectDomainHandlerFunc>([&](domains::ConnectDomainParams) {
        reached = true;
        return domains::NewConnectDomainOK();
      });
  s.Start();
  // The name alone has 16,777,217 characters, one more than 16 MiB. That is far beyond the cap
  // body_rules_test.cpp expects for this operation, 65,536 bytes.
  std::string big = R"({"name":")" + std::string((16 << 20) + 1, 'a') + R"(","systemType":"s","userCode":"u"})";
  // With a Content-Length the size is known from the head; with chunks it shows only as the body
  // is read. Both ways must end in the same 413.
  for (bool chunked : {false, true}) {
    Reply r = s.Do("POST", "/domains", kJSON, big, chunked);
    EXPECT_EQ(r.status, 413) << chunked;
    EXPECT_EQ(r.body, R"({"code":413,"message":"request body too large"})") << chunked;
  }
  // A declared length over the cap is refused before any byte of the body is read.
  struct Declared {
    std::string method, path;
    H headers;
    int64_t length;
    int status;
  } declared[] = {
      {"POST", "/domains", kJSON, (16 << 20) + 1, 413},
      {"POST", "/users/7/avatar", Auth("user", {{"Content-Type", "image/png"}}), (64 << 20) + 1, 413},
  };
  for (const auto& d : declared) {
    H h = d.headers;
    // Only the header is sent, with no body after it. A server that waited for the bytes wouldn't
    // answer, so getting a reply shows that the declared length was enough.
    h.emplace_back("Content-Length", std::to_string(d.length));
    Reply r = s.Do(d.method, d.path, h);
    EXPECT_EQ(r.status, d.status) << d.path;
    EXPECT_EQ(r.body, R"({"code":413,"message":"request body too large"})") << d.path;
  }
  // None of the oversized requests got to the handler. The small one after it does, which shows
  // that the flag would have been set.
  EXPECT_FALSE(reached);
  EXPECT_EQ(s.Do("POST", "/domains", kJSON, R"({"name":"x","systemType":"s","userCode":"u"})").status, 200);
  EXPECT_TRUE(reached);
}

TEST(Decisions, VSaaSRefusesConnectDomain) {
  ConfigureOptions o;
  o.vsaas = true;
  Served s;
  s.Start(o);
  // Once cleaned, the three spellings are the same path. A refusal that compared the raw text
  // would miss the last two.
  for (std::string path : {"/domains", "/domains/", "//domains"}) {
    Reply r = s.Do("POST", path, kJSON, "{}");
    EXPECT_EQ(r.status, 405) << path;
    // The empty body tells this 405 from the router's own, which comes with a JSON message.
    EXPECT_EQ(r.body, "") << path;
  }
  // The method counts too: GET on the same path passes the check and ends at the handler's stub.
  EXPECT_EQ(s.Do("GET", "/domains", Auth("user")).status, 501);
}

TEST(Decisions, HandlerFaultIsAnsweredPlainly) {
  Served s;
  s.api.DescriptionGetAboutHandler = std::make_shared<description::GetAboutHandlerFunc>(
      [](description::GetAboutParams) -> std::unique_ptr<openapi::Responder> {
        // The text stands for a detail that must stay out of the reply. The exact comparison of
        // the body below would fail if a part of it got through.
        core::Panic("secret detail at /src/x.cpp");
      });
  s.Start();
  Reply r = s.Do("GET", "/about", {{"X-Request-Id", "rid-1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Message":"internal server error"})");
  // The id sent with the request comes back on the 500 as well, because the fault is caught inside
  // the middleware that sets the header.
  EXPECT_EQ(r.Header("x-request-id"), "rid-1");
}

TEST(Replies, HandlerErrorWritesItself) {
  Served s;
  s.api.UserDeleteUserHandler =
      std::make_shared<user::DeleteUserHandlerFunc>([](user::DeleteUserParams p, const std::any&) {
        auto e = std::make_shared<util::HTTPError>();
        e->Code = 404;
        e->Key = "user.not.found";
        e->Description = "no user " + std::to_string(p.UserID);
        // The handler returns its error as an ordinary responder, so this reply doesn't pass
        // through ServeBackendError.
        return NewHTTPErrorResponder(e);
      });
  s.Start();
  Reply r = s.Do("DELETE", "/users/9", Auth("admin", {}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // The body ends in a line feed and writes "inner" as null, the same form as when a token check
  // returns this error.
  EXPECT_EQ(r.body, "{\"description\":\"no user 9\",\"key\":\"user.not.found\",\"inner\":null}\n");
}

// A reply that broke off after its status: the connection ends, nothing is appended.
class HalfWritten : public openapi::Responder {
 public:
  // The status and some text are handed over before the panic, so the fault guard finds the reply
  // already begun. It then closes the connection where it would otherwise send its 500.
  void WriteResponse(openapi::ResponseSink& w, std::string_view) override {
    w.WriteHeader(200);
    (void)w.Write("partial");
    core::Panic("writer failed");
  }
};

TEST(Decisions, FaultAfterTheStatusClosesTheConnection) {
  Served s;
  s.api.DescriptionSettingsHandler = std::make_shared<description::SettingsHandlerFunc>(
      [](description::SettingsParams) -> std::unique_ptr<openapi::Responder> {
        // The handler itself succeeds; the fault arises later, while its responder is writing. The
        // guard has to cover that stage as well.
        return std::make_unique<HalfWritten>();
      });
  s.Start();
  Reply r = s.Do("GET", "/settings");
  // What the server had buffered may or may not have gone out; no error reply follows it.
  EXPECT_TRUE(r.status == 0 || r.status == 200) << r.status;
  // Neither the guard's 500 text nor the panic's own text may follow the part already sent, since
  // the client would take it for the rest of the body.
  EXPECT_EQ(r.body.find("internal server error"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("writer failed"), std::string::npos) << r.body;
  // The server goes on serving.
  EXPECT_EQ(s.Do("GET", "/about").status, 501);
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::restapi
