// The shared middleware pieces: chain order, what the recorder reports, the masking of
// secrets in logged requests, aborts of every kind, and request metrics.
#include "platform/http/middleware.h"

#include <gtest/gtest.h>

#include "platform/core/panic.h"
#include "platform/http/engine.h"
#include "platform/http/httptest/httptest.h"

namespace http {
namespace {

Middleware Tag(std::string tag, std::string* trace) {
  return [tag, trace](std::shared_ptr<Handler> next) {
    return MakeHandler([tag, trace, next](ResponseWriter& w, Request& r) {
      *trace += tag + "(";
      next->ServeHTTP(w, r);
      *trace += ")";
    });
  };
}

TEST(Middleware, ChainRunsTheFirstOutermost) {
  std::string trace;
  auto h = Chain(MakeHandler([&](ResponseWriter&, Request&) { trace += "h"; }),
                 {Tag("a", &trace), Tag("b", &trace), Tag("c", &trace)});
  httptest::Recorder w;
  Request r;
  h->ServeHTTP(w, r);
  EXPECT_EQ(trace, "a(b(c(h)))");
}

TEST(Middleware, RecorderReportsWhatWasSent) {
  httptest::Recorder inner;
  StatusRecorder rec(inner);
  EXPECT_EQ(rec.LastStatus(), 0);
  EXPECT_EQ(rec.Status(), 200);
  EXPECT_FALSE(rec.Written());
  (void)rec.Write("abc");
  EXPECT_TRUE(rec.Written());
  EXPECT_EQ(rec.LastStatus(), 0);  // a body without a status
  rec.WriteHeader(500);            // too late for the client
  EXPECT_EQ(rec.LastStatus(), 500);
  EXPECT_EQ(rec.Status(), 200);
  EXPECT_EQ(inner.code, 200);
  (void)rec.Write("de");
  EXPECT_EQ(rec.Size(), 5);

  httptest::Recorder inner2;
  StatusRecorder rec2(inner2);
  rec2.WriteHeader(404);
  rec2.WriteHeader(201);
  EXPECT_EQ(rec2.Status(), 404);
  EXPECT_EQ(rec2.LastStatus(), 201);
}

TEST(Middleware, SecretsAreMasked) {
  struct Case {
    std::string target, masked;
  };
  const std::vector<Case> cases = {
      {"/p", "/p"},
      {"/p?a=1&b=2", "/p?a=1&b=2"},
      {"/f/k?uploaderSign=abc&x=1", "/f/k?uploaderSign=***&x=1"},
      {"/p?sign=1&Token=2&a=3&SIGNATURE=4", "/p?sign=***&Token=***&a=3&SIGNATURE=***"},
      {"/p?password=p&secret=s&refresh_token=r&access_token=t&accessToken=u&authToken=v",
       "/p?password=***&secret=***&refresh_token=***&access_token=***&accessToken=***&authToken=***"},
      {"/p?uplo%61derSign=abc", "/p?uplo%61derSign=***"},  // an escaped name is still that name
      {"/p?token&a=1", "/p?token&a=1"},                    // no value, nothing to hide
      {"/p?tokens=1&signed=2", "/p?tokens=1&signed=2"},    // whole names only
      // Provider exchanges: client secrets, codes and the token under check.
      {"/cb?code=c1&state=s&client_secret=cs&input_token=it", "/cb?code=***&state=s&client_secret=***&input_token=***"},
      // A semicolon belongs to the value, and a secret behind one is still found.
      {"/p?password=a;b&x=1", "/p?password=***&x=1"},
      {"/p?x=1;token=t&y=2", "/p?x=***&y=2"},
      {"/p?x=1;y=2", "/p?x=1;y=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskTarget(c.target), c.masked) << c.target;

  Request r;
  r.method = "PUT";
  r.request_uri = "/x?sign=s&keep=1";
  r.host = "h";
  r.header.Set("Authorization", "Bearer t");
  r.header.Set("Cookie", "sid=1");
  r.header.Set("X-Uploader-Sign", "sig");
  r.header.Set("Accept", "*/*");
  r.header.Set("X-Cloud-Auth", "cloud-secret");
  r.header.Set("X-Tvn-Token", "tvn-secret");
  r.header.Set("X-TarvoCloud-Sign", "sign-secret");
  r.header.Set("X-Sessioncookie", "session-secret");
  std::string dump = DumpRequestMasked(r);
  for (const char* secret : {"cloud-secret", "tvn-secret", "sign-secret", "session-secret"})
    EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
  EXPECT_NE(dump.find("X-Tvn-Token: ***\r\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.substr(0, 32), "PUT /x?sign=***&keep=1 HTTP/1.1\r");
  EXPECT_NE(dump.find("Host: h\r\n"), std::string::npos);
  EXPECT_NE(dump.find("Accept: */*\r\n"), std::string::npos);
  for (const char* secret : {"Bearer t", "sid=1", "sig\r"}) EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
}

TEST(Middleware, EveryKindOfAbortIsCaught) {
  EXPECT_FALSE(CatchAbort([] {}));
  struct Case {
    std::function<void()> f;
    std::string what;
  };
  const std::vector<Case> cases = {
      {[] { core::Panic("boom"); }, "boom"}, {[] { throw std::out_of_range("range"); }, "range"},
      {[] { throw "text"; }, "text"},        {[] { throw std::string("string"); }, "string"},
      {[] { throw 42; }, "unknown failure"},
  };
  for (const auto& c : cases) {
    auto a = CatchAbort(c.f);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->what, c.what);
    EXPECT_FALSE(a->frames.empty()) << c.what;
  }
}

TEST(Middleware, MetricsSeeStatusBytesAndTime) {
  struct Seen {
    std::string method;
    int status = 0;
    int64_t bytes = 0;
    core::Duration took;
  } seen;
  auto h = Chain(MakeHandler([](ResponseWriter& w, Request&) {
                   w.WriteHeader(418);
                   (void)w.Write("tea");
                 }),
                 {NewMetricsMiddleware([&](const Request& r, int status, int64_t bytes, core::Duration took) {
                   seen = {r.method, status, bytes, took};
                 })});
  httptest::Recorder w;
  Request r;
  r.method = "POST";
  h->ServeHTTP(w, r);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.status, 418);
  EXPECT_EQ(seen.bytes, 3);
  EXPECT_GE(seen.took.Nanoseconds(), 0);
}

// Values an inner handler records reach the middleware around it after the handler returns;
// with no store attached, recording keeps nothing and does not fail.
TEST(Middleware, AttributesCarryWhatInnerHandlersRecord) {
  std::shared_ptr<Attributes> kept;
  int64_t user = 0;
  Middleware reader = [&](std::shared_ptr<Handler> next) {
    return MakeHandler([&, next](ResponseWriter& w, Request& r) {
      std::shared_ptr<Attributes> a = AttachAttributes(r);
      EXPECT_EQ(AttachAttributes(r), a) << "one store per request";
      next->ServeHTTP(w, r);
      kept = a;
      if (const auto* u = a->Value<int64_t>("user")) user = *u;
    });
  };
  auto inner = MakeHandler([](ResponseWriter&, Request& r) {
    RecordAttribute(r.Context(), "user", int64_t{7});
    // A later context made from the request's keeps the store.
    RecordAttribute(r.Context().WithValue(ctx::TextKey("x"), std::string("y")), "other", std::string("v"));
    // A handler that gives the request a context of its own leaves the middleware's store alive.
    r.SetContext(ctx::Context::Background());
  });
  httptest::Recorder w;
  Request r;
  Chain(inner, {reader})->ServeHTTP(w, r);
  EXPECT_EQ(user, 7);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->Value<std::string>("other"), nullptr);
  EXPECT_EQ(kept->Value<std::string>("user"), nullptr) << "another type is not a match";

  Request bare;
  RecordAttribute(bare.Context(), "user", int64_t{1});
  EXPECT_EQ(FindAttributes(bare.Context()), nullptr);
}

// Around an engine, a middleware learns what the routes sent before the engine finished the
// reply: a status without a body is no bytes (-1), the engine's own 404 text is not the
// routes'.
TEST(Middleware, EngineRecordsWhatItsChainSent) {
  auto e = std::make_shared<Engine>();
  e->GET("/empty", {[](Context& c) { c.Status(204); }});
  e->GET("/text", {[](Context& c) { c.String(201, "abc"); }});
  std::optional<ChainReply> got;
  Middleware reader = [&](std::shared_ptr<Handler> next) {
    return MakeHandler([&, next](ResponseWriter& w, Request& r) {
      std::shared_ptr<Attributes> a = AttachAttributes(r);
      next->ServeHTTP(w, r);
      const auto* c = a->Value<ChainReply>(kChainReplyKey);
      got = c ? std::optional<ChainReply>(*c) : std::nullopt;
    });
  };
  auto h = Chain(e, {reader});
  struct Case {
    std::string path;
    int status, size, sent_status;
    std::string sent_body;
  } cases[] = {
      {"/empty", 204, -1, 204, ""},
      {"/text", 201, 3, 201, "abc"},
      {"/missing", 404, -1, 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    got.reset();
    httptest::Recorder w;
    Request r;
    r.url = *url::ParseRequestURI(c.path);
    r.body = std::make_unique<io::StringReader>("");
    h->ServeHTTP(w, r);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(got->size, c.size) << c.path;
    EXPECT_EQ(w.code, c.sent_status) << c.path;
    EXPECT_EQ(w.body, c.sent_body) << c.path;
  }
}

}  // namespace
}  // namespace http
