// The runtime over real HTTP on loopback: a served API reads paths relative to its base,
// queries, headers and bodies; the client transport writes parameters and picks consumers.
#include "platform/openapi/httpapi/httpapi.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/httptest/httptest.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/router.h"
#include "testing/rawhttp/rawhttp.h"

namespace openapi::httpapi {
namespace {

// What the handler read from the latest request, copied into strings so the test can compare it
// once Submit has returned. A later call overwrites the fields except body, which keeps the
// earlier text when the new request has none.
struct Seen {
  std::string method, path, escaped, query, header, body, accept, content_type;
  bool has_body = false;
};

// Submit runs this before it builds the target, so the path parameter set here is there when the
// {id} placeholder is replaced. The first setter that fails ends the call with its error.
class Params : public RequestWriter {
 public:
  core::Error WriteToRequest(ClientRequest& req, const Registry&) const override {
    if (auto e = req.SetTimeout(5 * core::Second)) return e;
    // The space and the slash test escaping: the value goes out as a%20b%2Fc and stays one path
    // segment, where a bare slash would split it in two.
    if (auto e = req.SetPathParam("id", "a b/c")) return e;
    if (auto e = req.SetQueryParam("page[limit]", {"7"})) return e;
    // One empty string sends the header with an empty value; an empty list would send no header at
    // all.
    if (auto e = req.SetHeaderParam("X-CloudClient-ConnKey", {""})) return e;
    return req.SetBody("{\"x\":1}");
  }
};

// Records code, media type and body before judging the status, so a failed reply can be inspected
// too. A code still at 0 means Submit gave up before it reached the reader.
class Reader : public ResponseReader {
 public:
  core::Result<std::any> ReadResponse(const ClientResponse& resp, const Consumer& consumer) override {
    code = resp.Code();
    media = std::string(consumer.MediaType());
    // Copied because the view points into the reply, which is gone once Submit returns.
    body = std::string(resp.Body());
    if (code != 200) return core::MakeError<ClientAPIError>("unknown error", code, body);
    return std::any(std::string("ok"));
  }
  int code = 0;
  std::string media, body;
};

TEST(HTTPAPI, ServesAndCalls) {
  Seen seen;
  auto handler = NewHandler("/api/v1", [&](ResponseSink& w, ServerRequest& r) {
    seen.method = std::string(r.Method());
    seen.path = std::string(r.Path());
    seen.escaped = std::string(r.EscapedPath());
    auto q = r.Query("page[limit]");
    seen.query = q.empty() ? "" : q.back();
    auto h = r.Header("x-cloudclient-connkey");
    // The marker tells an absent header from one that arrived empty, which the check on
    // seen.header depends on.
    seen.header = h.empty() ? "<none>" : h.front();
    auto a = r.Header("Accept");
    seen.accept = a.empty() ? "" : a.front();
    auto ct = r.Header("Content-Type");
    seen.content_type = ct.empty() ? "" : ct.front();
    seen.has_body = r.HasBody();
    if (seen.has_body) seen.body = *r.ReadBody();
    if (seen.path == "/missing") return ServeError(w, r.Method(), NewAPIError(404, "path x was not found"));
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write("{}");
  });
  httptest::Server srv(handler);
  http::Client client;
  auto t = NewTransport({.host = srv.Addr(), .base_path = "/api/v1", .schemes = {"http"}}, &client);

  Params params;
  Reader reader;
  // No media types are set here: Submit takes Accept from op.produces and Content-Type from
  // op.consumes, so the JSON values expected below are the operation's defaults.
  ClientOperation op{.id = "getThing", .method = "POST", .path = "/things/{id}"};
  op.params = &params;
  op.reader = &reader;
  auto r = t->Submit(op);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::any_cast<std::string>(*r), "ok");
  EXPECT_EQ(seen.method, "POST");
  // The base is stripped but the escapes stay, so %2F is not mistaken for a separator.
  EXPECT_EQ(seen.path, "/things/a%20b%2Fc");
  EXPECT_EQ(seen.escaped, "/api/v1/things/a%20b%2Fc");
  EXPECT_EQ(seen.query, "7");
  EXPECT_EQ(seen.header, "");  // an empty header value is still sent
  EXPECT_EQ(seen.accept, "application/json");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_TRUE(seen.has_body);
  EXPECT_EQ(seen.body, "{\"x\":1}");
  EXPECT_EQ(reader.media, "application/json");

  ClientOperation missing{.id = "missing", .method = "GET", .path = "/missing"};
  missing.reader = &reader;
  r = t->Submit(missing);
  ASSERT_FALSE(r.ok());
  // Submit does not fail on the status itself; the reader gets the 404 and turns it into the
  // error.
  EXPECT_EQ(reader.code, 404);
  EXPECT_FALSE(seen.has_body);
  EXPECT_EQ(r.error().Message(), "unknown error (status 404): {\"code\":404,\"message\":\"path x was not found\"} ");
}

TEST(HTTPAPI, UnknownMediaTypeIsAnError) {
  httptest::Server srv([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "image/png");
    w.WriteHeader(200);
  });
  http::Client client;
  auto t = NewTransport({.host = srv.Addr()}, &client);
  Reader reader;
  // With an empty base path the root "/" is kept, so the target is the host followed by "/".
  ClientOperation op{.id = "x", .method = "GET", .path = "/"};
  op.reader = &reader;
  auto r = t->Submit(op);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no consumer: \"image/png\"");
  // The media type is checked before the reader is called, so its code is untouched.
  EXPECT_EQ(reader.code, 0);
  // An operation that produces bytes takes a success of any type.
  op.produces = {"application/octet-stream"};
  // A 2xx status together with the octet-stream entry in produces lets image/png through; an error
  // status with that type would still fail.
  ASSERT_TRUE(t->Submit(op).ok());
  EXPECT_EQ(reader.code, 200);
}

// Whatever spelling a target uses, a request routes only on its canonical path under the base:
// one that resolves outside it (dot segments, escaped dots, a look-alike prefix) reaches no
// route, even one whose pattern would match the path taken from the root.
TEST(HTTPAPI, NothingOutsideTheBaseIsRouted) {
  Router router;
  router.Add("GET", "/file/{key}");
  // Matches any single segment, so "/heartbeat" would be routed if paths were taken from the root.
  router.Add("GET", "/{anything}");
  // Guards path, which the handler writes while serving and the test reads from its own thread.
  std::mutex mu;
  std::string path;
  auto handler = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    // Built directly because NewHandler answers a path outside the base itself, and the router
    // would never see the empty path.
    Request req(r, "/api/v1");
    Response sink(w);
    {
      // Stored before matching, so a request that ends in 404 also replaces the previous case's
      // path.
      std::lock_guard lk(mu);
      path = std::string(req.Path());
    }
    auto m = router.Match(req.Method(), req.Path(), req.EscapedPath());
    if (!m.ok()) return ServeError(sink, req.Method(), m.error());
    sink.WriteHeader(200);
    (void)sink.Write("route " + std::to_string(m->route));
  });
  httptest::Server srv(handler);
  struct Case {
    std::string target;
    int status;
    std::string path;  // as the API reads it
  };
  // "/api/v1/../file/k" resolves to "/api/file/k", which is outside the base, so the path is
  // empty. "/api/v1x" shares the base's characters but not its last segment, so it is outside too.
  const std::vector<Case> cases = {
      {"/api/v1/file/k", 200, "/file/k"},
      {"//api/v1/./file/k", 200, "/file/k"},
      {"/api/v1/x/../file/k", 200, "/file/k"},
      {"/file/k", 404, ""},
      {"/heartbeat", 404, ""},
      {"/api/v1/../file/k", 404, ""},
      {"/api/v1/%2e%2e/file/k", 404, ""},
      {"/api/v1/.%2E/.%2e/heartbeat", 404, ""},
      {"/api/v1x/file/k", 404, ""},
      {"/api/v1x", 404, ""},
      {"/swagger.json", 200, "/swagger.json"},
  };
  for (const auto& c : cases) {
    // The target has to arrive as spelled; a client that tidied dot segments or escapes would
    // leave nothing to test.
    auto r = tctest::rawhttp::Send(srv.Addr(), "GET", c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.target << "\n" << r->whole;
    std::lock_guard lk(mu);
    EXPECT_EQ(path, c.path) << c.target;
  }
}

// A body of unknown length is detected by one peeked byte, which the stream still yields.
TEST(HTTPAPI, BodyStreamOfUnknownLengthKeepsThePeekedByte) {
  std::string got;
  bool has_body = false;
  auto handler = NewHandler("", [&](ResponseSink& w, ServerRequest& r) {
    has_body = r.HasBody();
    io::Reader* s = r.BodyStream();
    // HasBody has already taken "h", so the first read returns that one byte although three fit;
    // short reads are normal and zero marks the end.
    char buf[3];
    for (;;) {
      auto n = s->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    w.WriteHeader(204);
  });
  httptest::Server srv(handler);
  http::Client client;
  auto req = http::Request::New(ctx::Context::Background(), "PUT", srv.URL() + "/x",
                                std::make_unique<io::StringReader>("hello, stream"), -1);
  ASSERT_TRUE(req.ok());
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 204);
  EXPECT_TRUE(has_body);
  EXPECT_EQ(got, "hello, stream");
}

// A plain handler answering through a sink: over any sink the headers go with the status;
// over the adapter's own sink the handler writes the HTTP reply itself.
TEST(HTTPAPI, SinkWriterCarriesAPlainHandlersReply) {
  // Not a Response, so SinkWriter finds no HTTP reply beneath it and holds the headers back
  // itself. The calls are logged in order.
  struct Sink : ResponseSink {
    std::vector<std::string> calls;
    void SetHeader(std::string_view n, std::string_view v) override {
      calls.push_back(std::string(n) + "=" + std::string(v));
    }
    void DelHeader(std::string_view n) override { calls.push_back("-" + std::string(n)); }
    void WriteHeader(int s) override { calls.push_back(std::to_string(s)); }
    core::Result<size_t> Write(std::string_view b) override {
      calls.push_back(std::string(b));
      return b.size();
    }
  } sink;
  SinkWriter w(sink);
  w.Header().Set("Content-Type", "text/plain");
  EXPECT_TRUE(sink.calls.empty());  // nothing before the status
  (void)w.Write("a");
  (void)w.Write("b");
  w.WriteHeader(500);  // too late
  // The first Write sends the headers and an implied 200. Each name is deleted before it is set,
  // so values already on the sink are replaced, and the late 500 leaves no trace.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"-Content-Type", "Content-Type=text/plain", "200", "a", "b"}));

  httptest::Recorder rec;
  Response direct(rec);
  SinkWriter dw(direct);
  // Answered by the recorder underneath; over a sink of another kind CanFlush is false.
  EXPECT_TRUE(dw.CanFlush());
  dw.Header().Set("X-A", "1");
  dw.WriteHeader(201);
  EXPECT_EQ(rec.code, 201);
  EXPECT_EQ(rec.sent_header.Get("X-A"), "1");
}

}  // namespace
}  // namespace openapi::httpapi
