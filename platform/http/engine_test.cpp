/*
 * Drives the routing engine from outside and checks the status, body and header fields of its
 * replies. Most tests build a fresh engine, add routes and push hand-built requests through
 * ServeHTTP into an in-memory recorder. Two run the engine behind a test server instead, one to
 * parse real form bodies and one to share a connection between replies. One asks RouteBody about
 * request heads alone, with no reply involved. Routes and middleware are added before the first
 * request, and handlers report back through their reply text or through locals captured by
 * reference.
 */
#include "platform/http/engine.h"

#include "platform/http/middleware.h"
#include "platform/http/testutil_test.h"

using http_testutil::Body;

namespace {

// Holds copies of what the recorder saw, since the recorder itself ends with Call.
struct Reply {
  int code;
  std::string body;
  http::Header header;
};

// Serves one request with an empty body and no header fields, without a network. The target must
// parse, as the result is dereferenced unchecked. The method goes in as given, so a lower-case
// "get" reaches the engine unchanged.
Reply Call(http::Engine& e, const std::string& method, const std::string& target) {
  http::Request r;
  r.method = method;
  r.url = *url::ParseRequestURI(target);
  r.body = std::make_unique<io::StringReader>("");
  httptest::Recorder w;
  e.ServeHTTP(w, r);
  return {w.code, w.body, w.sent_header};
}

}  // namespace

TEST(Engine, RoutesParamsAndWildcards) {
  http::Engine e;
  e.GET("/users/:id", {[](http::Context& c) { c.String(200, "user " + c.Param("id") + " " + c.FullPath()); }});
  // Added after "/users/:id" on purpose: the fixed segment has to win over the parameter whatever
  // the order of registration, so "/users/new" never arrives as id "new".
  e.GET("/users/new", {[](http::Context& c) { c.String(200, "new form"); }});
  // A wildcard's value keeps its leading slash: "/users/7/files/a/b.txt" gives "/a/b.txt", and
  // "/users/7/files/" still matches, with "/".
  e.GET("/users/:id/files/*path", {[](http::Context& c) { c.String(200, c.Param("id") + ":" + c.Param("path")); }});
  e.POST("/users", {[](http::Context& c) { c.String(201, "created"); }});
  e.GET("/", {[](http::Context& c) { c.String(200, "root"); }});
  // With default options a known path under another method is a plain 404 (DELETE "/users/7"). An
  // extra trailing slash redirects: GET gets 301 with a small HTML link, while POST gets 307,
  // which keeps the method and body, and an empty reply body.
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/users/7", 200, "user 7 /users/:id"},
      {"GET", "/users/new", 200, "new form"},
      {"GET", "/users/7/files/a/b.txt", 200, "7:/a/b.txt"},
      {"GET", "/users/7/files/", 200, "7:/"},
      {"POST", "/users", 201, "created"},
      {"GET", "/", 200, "root"},
      {"GET", "/nope", 404, "404 page not found"},
      {"DELETE", "/users/7", 404, "404 page not found"},
      {"GET", "/users/7/", 301, "<a href=\"/users/7\">Moved Permanently</a>.\n\n"},
      {"POST", "/users/", 307, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(e, c.method, c.target);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // The engine's own 404 text carries no charset, unlike replies sent through String.
  EXPECT_EQ(Call(e, "GET", "/nope").header.Get("Content-Type"), "text/plain");
  // The redirect drops only the slash and keeps the query string.
  EXPECT_EQ(Call(e, "GET", "/users/7/?a=1").header.Get("Location"), "/users/7?a=1");
}

TEST(Engine, MethodNotAllowedWhenAsked) {
  http::Engine e({.handle_method_not_allowed = true});
  e.GET("/x", {[](http::Context& c) { c.String(200, "x"); }});
  e.PUT("/x", {[](http::Context& c) { c.String(200, "x"); }});
  auto r = Call(e, "POST", "/x");
  EXPECT_EQ(r.code, 405);
  EXPECT_EQ(r.body, "405 method not allowed");
  // Allow names the methods that do have the path, here both routes added for "/x".
  EXPECT_EQ(r.header.Get("Allow"), "GET, PUT");
  // A path unknown to every method stays 404 even with the option on.
  EXPECT_EQ(Call(e, "POST", "/y").code, 404);
}

TEST(Engine, MiddlewareChainGroupsAndKeys) {
  http::Engine e;
  std::vector<std::string> trace;
  // What follows Next runs once the rest of the chain has returned, so the second trace entry can
  // report the final status.
  e.Use([&](http::Context& c) {
    trace.push_back("global>");
    // Stored as a std::string because GetString finds a value only under that exact type; a bare
    // literal would be kept as const char* and read back as "".
    c.Set("who", std::string("global"));
    c.Next();
    trace.push_back("<global " + std::to_string(c.Writer().Status()));
  });
  // This step does not call Next: the chain goes on by itself when a step returns, unless it was
  // aborted.
  auto api = e.Group("/api", {[&](http::Context& c) {
                       trace.push_back("api");
                       if (c.GetHeader("X-Deny") == "1") c.AbortWithStatus(403);
                     }});
  api.GET("/v1/:name", {[&](http::Context& c) {
            trace.push_back("handler");
            c.Set("n", int64_t{42});
            c.String(200, c.GetString("who") + " " + c.Param("name"));
          }});
  EXPECT_EQ(Call(e, "GET", "/api/v1/bob").body, "global bob");
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "api", "handler", "<global 200"}));

  trace.clear();
  // Built by hand because Call cannot set a header field.
  http::Request r;
  r.method = "GET";
  r.url = *url::ParseRequestURI("/api/v1/bob");
  r.header.Set("X-Deny", "1");
  httptest::Recorder w;
  e.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 403);
  // Abort skips the handler, but the global middleware already entered still finishes and sees the
  // 403.
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "api", "<global 403"}));

  // Global middleware sees unknown routes too.
  trace.clear();
  EXPECT_EQ(Call(e, "GET", "/zzz").code, 404);
  // The group's step is absent, as "/zzz" lies outside "/api", and the 404 is already visible to
  // the middleware when Next returns.
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "<global 404"}));
}

TEST(Engine, WriterCountsAndQueryReaders) {
  http::Engine e;
  int size_in_mw = 0;
  e.Use([&](http::Context& c) {
    c.Next();
    size_in_mw = c.Writer().Size();
  });
  // Status only records the code; with no body written, nothing has gone out when the middleware
  // looks, hence the size of -1 below.
  e.GET("/nothing", {[](http::Context& c) { c.Status(204); }});
  e.GET("/q", {[](http::Context& c) {
          auto arr = c.QueryArray("a");
          c.String(200, c.Query("x") + "|" + c.DefaultQuery("y", "dflt") + "|" + std::to_string(arr.size()) + "|" +
                            (c.GetQuery("e") ? "has-e" : "no-e"));
        }});
  auto r = Call(e, "GET", "/nothing");
  EXPECT_EQ(r.code, 204);
  EXPECT_EQ(size_in_mw, -1);
  // "e=" is present though empty, so GetQuery answers a value, while the missing "y" falls back to
  // its default. The reply "1|dflt|2|has-e" is 14 bytes, the size checked next.
  EXPECT_EQ(Call(e, "GET", "/q?x=1&a=1&a=2&e=").body, "1|dflt|2|has-e");
  EXPECT_EQ(size_in_mw, 14);
}

TEST(Engine, OverTheServer) {
  auto e = std::make_shared<http::Engine>();
  // Both sources carry "a" in the first case: PostForm must answer the body's "body value" and
  // Query the URL's "q". A bad escape in either one makes PostForm fail.
  e->POST("/form", {[](http::Context& c) {
            auto a = c.PostForm("a");
            if (!a.ok()) return c.String(400, a.error().Message());
            // A second reader sees the same failure, not an empty form.
            auto again = c.Request().FormValue("a");
            EXPECT_TRUE(again.ok());
            c.String(200, *a + "," + c.Query("a"));
          }});
  // Once the form has failed to parse, later readers must get that same error, even FormFile,
  // rather than an empty form or a missing file.
  e->POST("/again", {[](http::Context& c) {
            auto first = c.GetPostForm("a");
            auto second = c.Request().FormValue("a");
            auto file = c.Request().FormFile("f");
            ASSERT_FALSE(first.ok());
            ASSERT_FALSE(second.ok());
            ASSERT_FALSE(file.ok());
            EXPECT_EQ(second.error(), first.error());
            EXPECT_EQ(file.error(), first.error());
            c.String(400, second.error().Message());
          }});
  httptest::Server s(e);
  http::Client client;
  struct Case {
    std::string path, content_type, body;
    int code;
    std::string reply;
  } cases[] = {
      {"/form?a=q", "application/x-www-form-urlencoded", "a=body+value", 200, "body value,q"},
      {"/form?a=q", "application/x-www-form-urlencoded", "a=%zz", 400, "invalid URL escape \"%zz\""},
      {"/form?a=%zz", "application/x-www-form-urlencoded", "a=1", 400, "invalid URL escape \"%zz\""},
      {"/form", "multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",
       400, ""},
      {"/again", "application/x-www-form-urlencoded", "a=%zz", 400, "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto req = http::Request::New("POST", s.URL() + c.path, c.body);
    ASSERT_TRUE(req.ok());
    req->header.Set("Content-Type", c.content_type);
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ((*resp)->status_code, c.code) << c.path << " " << c.body;
    auto body = Body(**resp);
    // An empty expected reply on a failure leaves the wording open: the multipart body without its
    // closing boundary only has to say something.
    if (c.code == 200 || !c.reply.empty())
      EXPECT_EQ(body, c.reply) << c.path << " " << c.body;
    else
      EXPECT_FALSE(body.empty()) << c.path << " " << c.body;
  }
}

// Refused at registration: a second parameter name at the same position, the same route twice, and
// a wildcard that is not the last segment.
TEST(Engine, ConflictingRoutesPanic) {
  http::Engine e;
  e.GET("/a/:id", {[](http::Context&) {}});
  EXPECT_THROW(e.GET("/a/:name", {[](http::Context&) {}}), core::PanicError);
  EXPECT_THROW(e.GET("/a/:id", {[](http::Context&) {}}), core::PanicError);
  EXPECT_THROW(e.GET("/b/*x/y", {[](http::Context&) {}}), core::PanicError);
}

TEST(Engine, RoutesTheCanonicalFormOfEverySpelling) {
  http::Engine e;
  e.GET("/api/secured/:id", {[](http::Context& c) { c.String(200, "id " + c.Param("id") + " " + c.RoutedPath()); }});
  e.GET("/files/*rest", {[](http::Context& c) { c.String(200, "rest " + c.Param("rest")); }});
  // Dot segments count even when written as "%2e%2e", and doubled slashes collapse. RoutedPath
  // stays escaped ("a%20b") while Param is decoded ("a b"). "a..b" is refused too, since ".."
  // anywhere in a parameter's value is enough.
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/api/secured/7", 200, "id 7 /api/secured/7"},
      {"GET", "//api//secured/7", 200, "id 7 /api/secured/7"},
      {"GET", "/api/./secured/7", 200, "id 7 /api/secured/7"},
      {"GET", "/api/x/../secured/7", 200, "id 7 /api/secured/7"},
      {"GET", "/api/x/%2e%2e/secured/7", 200, "id 7 /api/secured/7"},
      {"GET", "/api/x/%2E%2E/secured/7", 200, "id 7 /api/secured/7"},
      {"get", "/api/secured/7", 200, "id 7 /api/secured/7"},
      {"GET", "/api/secured/a%20b", 200, "id a b /api/secured/a%20b"},
      // Parameters that would decode to a separator or a parent segment match nothing.
      {"GET", "/api/secured/a%2Fb", 404, "404 page not found"},
      {"GET", "/api/secured/..%2Fetc", 404, "404 page not found"},
      {"GET", "/api/secured/a..b", 404, "404 page not found"},
      {"GET", "/files/a/b", 200, "rest /a/b"},
      {"GET", "/files/a/../b", 200, "rest /b"},
      {"GET", "/files/a%2F..%2F..%2Fb", 404, "404 page not found"},
      // A doubled slash cannot make the redirect leave the host.
      {"GET", "//evil.example/api/secured/7/", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Call(e, c.method, c.target);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // The Location is built from the canonical path, so it starts with one slash; "//api/..." would
  // be read by a client as a host name.
  EXPECT_EQ(Call(e, "GET", "//api/secured/7/?a=1").header.Get("Location"), "/api/secured/7?a=1");
}

TEST(Redirect, BodyEscapesTheLocation) {
  http::Engine e;
  e.GET("/go", {[](http::Context& c) { c.Redirect(302, c.Query("to")); }});
  // The query value is decoded before Redirect sees it, so the quote and angle brackets reach
  // Location as they are, while the HTML body must escape them.
  auto r = Call(e, "GET", "/go?to=https://x.test/%3Fq%3D%22%3E%3Cscript%3Ealert(1)%3C/script%3E%26a");
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(r.header.Get("Location"), "https://x.test/?q=\"><script>alert(1)</script>&a");
  EXPECT_EQ(r.body,
            "<a href=\"https://x.test/?q=&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;a\">Found</a>.\n\n");
}

// A capped route reads at most one byte past its cap, whatever length the request declares.
TEST(Engine, BodyLimitCapsWhatARouteReads) {
  http::Engine e;
  // Reports the length it read, and tells the limit's error (413) from any other failure (500) so
  // that the table cannot pass for the wrong reason.
  auto echo = [](http::Context& c) {
    auto b = io::ReadAll(*c.Request().body);
    if (!b.ok()) return c.String(core::errors::Is(b.error(), http::ErrBodyTooLarge) ? 413 : 500, "too long");
    c.String(200, std::to_string(b->size()));
  };
  e.POST("/strict", {http::BodyLimit(8), echo});
  e.POST("/lenient", {http::BodyLimit(8, false), echo});
  struct Case {
    std::string path;
    size_t size;
    int64_t declared;  // -1: unknown (chunked)
    int code;
  };
  // Size and declared length vary apart. "/strict" with 100 bytes declared as 3 passes the check
  // of the declared length and fails only while reading; "/lenient" with 9 declared as 9 gets as
  // far as the handler, whose own read then fails.
  const Case cases[] = {
      {"/strict", 8, 8, 200},   {"/strict", 8, -1, 200}, {"/strict", 9, -1, 413},  {"/strict", 9, 9, 413},
      {"/strict", 100, 3, 413}, {"/lenient", 9, 9, 413}, {"/lenient", 8, -1, 200}, {"/lenient", 1 << 20, -1, 413},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    r.url = *url::ParseRequestURI(c.path);
    r.content_length = c.declared;
    r.body = std::make_unique<io::StringReader>(std::string(c.size, 'x'));
    httptest::Recorder w;
    e.ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.code) << c.path << " " << c.size << " " << c.declared << ": " << w.body;
  }
}

// A route added with a handler that speaks for its bodies (a mounted API) answers the server's
// question for it, whatever the spelling of its path and through the middleware in front; a
// route added without, and a path no route has, say nothing.
TEST(Engine, ARouteAddedWithItsBodiesHandlerSpeaksForThem) {
  class Capped : public http::Handler {
   public:
    // Stays empty because the route's chain writes the replies; this handler is only asked about
    // bodies.
    void ServeHTTP(http::ResponseWriter&, http::Request&) override {}
    http::BodyRoute RouteBody(const http::Request& r) const override {
      http::BodyRoute route;
      // The answer depends on the path, which shows that the engine hands the request on rather
      // than keeping one cap for the route.
      route.cap = r.url.path.ends_with("/big") ? 1 << 20 : 5;
      return route;
    }
  };
  auto engine = std::make_shared<http::Engine>();
  auto capped = std::make_shared<Capped>();
  http::RouterGroup api = engine->Group("/api");
  api.Any("/*rest", {[](http::Context& c) { c.String(200, "api"); }}, capped);
  engine->POST("/other", {[](http::Context& c) { c.String(200, "other"); }});
  // Wrapped in a middleware so that the question has to pass through it to reach the engine.
  auto served =
      http::Chain(engine, {http::NewMetricsMiddleware([](const http::Request&, int, int64_t, core::Duration) {})});
  auto head = [](const std::string& method, const std::string& target) {
    auto r = http::Request::New(method, "http://h" + target);
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  };
  EXPECT_EQ(served->RouteBody(head("POST", "/api/x")).cap, 5);
  // Lower-case method, doubled slash and dot segment: RouteBody must find the same route that
  // serving would.
  EXPECT_EQ(served->RouteBody(head("put", "//api/./y/big")).cap, 1 << 20);
  EXPECT_EQ(served->RouteBody(head("POST", "/other")).cap, 0);
  EXPECT_EQ(served->RouteBody(head("POST", "/missing")).cap, 0);
  EXPECT_FALSE(served->RouteBody(head("POST", "/api/x")).streams);
}

// Replies on one kept-alive connection each carry the type their own handler gave, once: the
// server makes a reply's field in the memory of the last reply's, and a handler's own type
// stands over the helper's.
TEST(Engine, EachReplyOnAConnectionCarriesItsOwnType) {
  auto e = std::make_shared<http::Engine>();
  e->GET("/json", {[](http::Context& c) { c.JSONBytes(200, "{}"); }});
  e->GET("/text", {[](http::Context& c) { c.String(200, "x"); }});
  e->GET("/own", {[](http::Context& c) {
           c.Writer().Header().Set("Content-Type", "image/png");
           c.String(200, "y");
         }});
  e->GET("/two", {[](http::Context& c) {
           c.Writer().Header().Add("X-Two", "a");
           c.Writer().Header().Add("X-Two", "b");
           c.Data(200, "text/csv", "z");
         }});
  httptest::Server s(e);
  // Neighbours differ in type, and types return later, so a value left from the previous reply
  // would show up.
  const std::vector<std::pair<std::string, std::string>> asked = {{"/json", "application/json; charset=utf-8"},
                                                                  {"/text", "text/plain; charset=utf-8"},
                                                                  {"/own", "image/png"},
                                                                  {"/two", "text/csv"},
                                                                  {"/json", "application/json; charset=utf-8"},
                                                                  {"/own", "image/png"},
                                                                  {"/text", "text/plain; charset=utf-8"}};
  std::string req;
  // All requests are joined and sent together on one connection; the last asks for it to close,
  // which ends the stream after its reply.
  for (size_t i = 0; i < asked.size(); i++)
    req += "GET " + asked[i].first + " HTTP/1.1\r\nHost: h\r\n" +
           (i + 1 == asked.size() ? "Connection: close\r\n" : "") + "\r\n";
  const std::string got = http_testutil::Raw(s.Addr(), req);
  size_t at = 0;
  for (const auto& [path, type] : asked) {
    // Searching from one past the current status line finds the start of the next reply; for the
    // last reply there is none, and the slice runs to the end.
    const size_t next = got.find("HTTP/1.1 ", at + 1);
    const std::string reply = got.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << path << ": " << reply;
    const std::string line = "\r\nContent-Type: " + type + "\r\n";
    EXPECT_NE(reply.find(line), std::string::npos) << path << ": " << reply;
    // First and last occurrence being the same means the field appears exactly once.
    EXPECT_EQ(reply.find("Content-Type:"), reply.rfind("Content-Type:")) << path << ": " << reply;
    if (path == "/two") {
      EXPECT_NE(reply.find("X-Two: a\r\nX-Two: b\r\n"), std::string::npos) << reply;
    }
    at = next;
  }
  // After the last reply no further status line may be found.
  EXPECT_EQ(at, std::string::npos) << "more replies than requests: " << got;
}
