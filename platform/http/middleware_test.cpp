// The shared middleware pieces: chain order, what the recorder reports, the masking of
// secrets in logged requests, aborts of every kind, and request metrics.
#include "platform/http/middleware.h"

#include <gtest/gtest.h>

#include "platform/core/panic.h"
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
  std::string dump = DumpRequestMasked(r);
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

}  // namespace
}  // namespace http
