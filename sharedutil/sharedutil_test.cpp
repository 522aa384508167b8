/*
 * Checks the request middleware by what it leaves behind: log lines, reply headers and the id a
 * handler finds in its context. Most tests send real HTTP requests through Fixture, whose server
 * runs the wrapped handler and whose logger writes JSON into memory, and then parse those lines
 * back. One test calls ServeHTTP directly, because a request sent over loopback cannot show a peer
 * from elsewhere. Counts of lines carry much of the proof: a logged request leaves a start line,
 * when that is switched on, and a completion line, while an excluded path leaves none.
 */
#include "sharedutil/sharedutil.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"

namespace {

// Each test has its own sink, so line counts start at zero. The handler captures this, so a
// fixture must stay where it was built. Members are destroyed in reverse order, which takes the
// server down before seen_id, m and sink, all used while it handles requests.
struct Fixture {
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<sharedutil::Middleware> m;
  std::string seen_id;
  std::unique_ptr<httptest::Server> server;
  http::Client client;

  explicit Fixture(bool log_starting = true) {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink, logging::NewJSONFormatter()});
    m = std::make_shared<sharedutil::Middleware>(logging::Logger(o), "requestID");
    m->SetLogStarting(log_starting);
    // Writes a body without setting a status, so the recorder's LastStatus stays 0 for ordinary
    // requests. On /boom it panics before writing, which leaves the reply unstarted and lets the
    // middleware still send its own 500.
    auto inner = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      seen_id = sharedutil::RequestIDFromContext(r.Context(), "requestID");
      if (r.url.path == "/boom") Boom();
      (void)w.Write("ok");
    });
    server = std::make_unique<httptest::Server>(m->Handler()(inner));
  }
  // Kept out of line so that it has a stack frame of its own; FailureBecomesJSON500 looks for its
  // name in the logged stack.
  __attribute__((noinline)) static void Boom() { core::Panic("boom"); }

  std::unique_ptr<http::Response> Get(const std::string& target, http::Header h = {}) {
    auto req = http::Request::New("GET", server->URL() + target);
    req->header = std::move(h);
    auto r = client.Do(*req);
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  std::vector<json::Value> Lines() {
    std::vector<json::Value> out;
    for (const auto& l : sink->Lines()) {
      json::Value v;
      // Unmarshal returns an error, so false means that the line parsed.
      EXPECT_FALSE(json::Unmarshal(l, v)) << l;
      out.push_back(v);
    }
    return out;
  }
};

}  // namespace

TEST(SharedMiddleware, RequestIDsInContextLinesAndReply) {
  Fixture f;
  http::Header h;
  h.Set("X-Request-Id", "abc");
  h.Set("X-Real-IP", "10.1.1.1");
  auto r = f.Get("/x?sign=s3cret&a=1", h);
  EXPECT_EQ(r->header.Get("X-Request-Id"), "abc");
  EXPECT_EQ(f.seen_id, "abc");
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Find("msg")->AsString(), "started handling request");
  EXPECT_EQ(lines[1].Find("msg")->AsString(), "completed handling request");
  for (const auto& l : lines) {
    EXPECT_EQ(l.Find("xRequestId")->AsString(), "abc");
    EXPECT_EQ(l.Find("remote")->AsString(), "10.1.1.1");
    EXPECT_EQ(l.Find("method")->AsString(), "GET");
    EXPECT_EQ(l.Find("request")->AsString(), "/x?sign=***&a=1");
  }
  EXPECT_EQ(lines[1].Find("status")->AsFloat(), 0);  // the handler never set one
  EXPECT_TRUE(lines[1].Find("took") != nullptr);

  f.sink->Clear();
  http::Header empty;
  // A header that is present but empty counts as no id: the middleware tests the value with
  // empty() and makes a new one.
  empty.Set("X-Request-Id", "");
  auto r2 = f.Get("/x", empty);
  EXPECT_EQ(r2->header.Get("X-Request-Id").size(), 20u);
  EXPECT_EQ(f.seen_id, r2->header.Get("X-Request-Id"));
  auto remote = f.Lines()[0].Find("remote")->AsString();
  // Without X-Real-IP the peer address is logged with its port. The port varies, so only the first
  // ten characters, up to the colon, are compared.
  EXPECT_EQ(remote.substr(0, 10), "127.0.0.1:");
}

TEST(SharedMiddleware, OnlyTheFrontServerNamesTheClient) {
  Fixture f;
  // A caller from elsewhere that names another client is itself the one logged.
  http::Request r;
  r.url = *url::ParseRequestURI("/x");
  r.remote_addr = "192.0.2.9:4000";
  r.header.Set("X-Real-IP", "127.0.0.1");
  r.body = std::make_unique<io::StringReader>("");
  httptest::Recorder w;
  f.m->ServeHTTP(w, r, *http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); }));
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.Find("remote")->AsString(), "192.0.2.9:4000");
}

TEST(SharedMiddleware, FailureBecomesJSON500) {
  // With the start line off, the two lines expected below are the panic and the completion.
  Fixture f(false);
  auto r = f.Get("/boom");
  EXPECT_EQ(r->status_code, 500);
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json; charset=utf-8");
  auto body = io::ReadAll(*r->body).value();
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(body, v)) << body;
  // The client learns that it failed, not what or where: both go to the log.
  EXPECT_EQ(body, "{\"Message\":\"internal server error\"}\n");
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);  // no start line
  EXPECT_EQ(lines[0].Find("msg")->AsString(), "panic while serving request");
  EXPECT_EQ(lines[0].Find("err")->AsString(), "boom");
  EXPECT_NE(lines[0].Find("stack")->AsString().find("Boom"), std::string::npos);
  EXPECT_EQ(lines[0].Find("level")->AsString(), "error");
  EXPECT_EQ(lines[1].Find("status")->AsFloat(), 500);
  // The panic is caught within its own request, so the same server goes on answering.
  EXPECT_EQ(f.Get("/x")->status_code, 200);
}

TEST(SharedMiddleware, ExcludedPaths) {
  Fixture f;
  EXPECT_FALSE(f.m->ExcludeURL("/health"));
  // Parsing comes before storing, so a refused text leaves the list as it was.
  EXPECT_TRUE(f.m->ExcludeURL("http://bad host/%zz"));
  EXPECT_EQ(f.m->ExcludedURLs(), std::vector<std::string>{"/health"});
  auto r = f.Get("/health");
  EXPECT_EQ(r->header.Get("X-Request-Id"), "");
  EXPECT_TRUE(f.sink->Lines().empty());
  // Other spellings of the path are the path; with a trailing slash it is another one.
  f.Get("//health");
  EXPECT_TRUE(f.sink->Lines().empty());
  f.Get("/health/");
  // The canonical form keeps the trailing slash, so the exact match fails and the request leaves
  // both a start and a completion line.
  EXPECT_EQ(f.sink->Lines().size(), 2u);
}

TEST(SharedUtil, IDsAndJSON) {
  auto a = sharedutil::RandomID(), b = sharedutil::RandomID();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  // The map yields its keys sorted, so a comes before b whatever the order given, and < is written
  // as an escape.
  EXPECT_EQ(sharedutil::GetJSON(std::map<std::string, std::string>{{"b", "<"}, {"a", "1"}}),
            "{\"a\":\"1\",\"b\":\"\\u003c\"}");
  // Addresses are compared, not contents: equal names must give the very same key object, and
  // names differing in case must not.
  EXPECT_EQ(&sharedutil::TextKey("k"), &sharedutil::TextKey("k"));
  EXPECT_NE(&sharedutil::TextKey("k"), &sharedutil::TextKey("K"));
  EXPECT_EQ(&sharedutil::TextKey("XRequestIDKey"), &logging::kRequestIDKey);  // what error replies read
}

// The request line of the log hides what the cloud's request logger hides.
TEST(SharedMiddleware, MasksTheSameNamesAsTheRequestLogger) {
  for (const char* name : {"password", "secret", "refresh_token", "refreshToken", "access_token", "accessToken",
                           "authToken", "token", "sign", "signature", "uploaderSign", "UploaderSign"}) {
    Fixture f(false);
    f.Get(std::string("/x?keep=1&") + name + "=hidden-value");
    auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string request = lines[0].Find("request")->AsString();
    EXPECT_EQ(request.find("hidden-value"), std::string::npos) << name << " " << request;
    EXPECT_NE(request.find("keep=1"), std::string::npos) << request;
  }
  // The whole value is hidden, whatever separators it holds; names the provider exchanges
  // use are on the list too.
  for (const char* query : {"password=a;b", "code=hidden;value", "client_secret=hidden", "input_token=hidden"}) {
    Fixture f(false);
    f.Get(std::string("/x?") + query + "&keep=1");
    auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string request = lines[0].Find("request")->AsString();
    EXPECT_EQ(request.find("hidden"), std::string::npos) << request;
    // Needed for password=a;b, which does not contain the word hidden: a mask that stopped at the
    // semicolon would leave ;b in the line.
    EXPECT_EQ(request.find(";b"), std::string::npos) << request;
    EXPECT_NE(request.find("keep=1"), std::string::npos) << request;
  }
}
