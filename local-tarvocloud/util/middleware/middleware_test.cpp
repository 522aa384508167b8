/*
 * Runs the request logger and the panic recovery around an engine behind a test server, and checks
 * what the client gets, what lands in the two log sinks and what the metrics show. The fixture
 * builds that stack anew for each test that uses it; those tests send requests through Get and
 * parse log entries with Line. Parked replies are finished by threads the fixture owns. The tests
 * without the fixture build a RequestLog directly, call StackText, or put the shared middleware in
 * front of a server of their own.
 */
#include "local-tarvocloud/util/middleware/middleware.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "local-tarvocloud/model/request_keys.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/http/client.h"
#include "platform/http/engine.h"
#include "platform/http/httptest/httptest.h"
#include "platform/json/json.h"
#include "sharedutil/sharedutil.h"

namespace mw = local_tarvocloud::util::middleware;
namespace um = local_tarvocloud::util::metrics;

namespace {

// Members are destroyed from the last to the first: later joins its threads while the client,
// server, engine and sinks still exist. Moving later above server would let a resumed reply
// outlive the server.
struct Fixture {
  std::shared_ptr<logging::MemorySink> engine_sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<logging::MemorySink> recovery_sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<um::BackendRegistry> metrics = *um::InitBackendMetrics();
  std::shared_ptr<http::Engine> engine = std::make_shared<http::Engine>();
  // Written by the /ok handler while it serves; read it only after the reply has come.
  std::string seen_request_id;
  std::unique_ptr<httptest::Server> server;
  http::Client client;
  std::mutex later_mu;
  std::vector<std::jthread> later;  // joined before the server goes

  static logging::Logger Logger(std::shared_ptr<logging::MemorySink> sink) {
    logging::Options o;
    // RequestLog::Finish writes its entry at debug level and returns early where that is off, so a
    // higher level would leave the sink empty.
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink, logging::NewJSONFormatter()});
    return logging::Logger(o);
  }

  Fixture() {
    engine->GET("/ok", {[this](http::Context& c) {
                  const std::string* id = c.Ctx().Value(logging::kRequestIDKey);
                  seen_request_id = id ? *id : "";
                  c.String(200, "id=" + c.GetHeader("X-Request-Id"));
                }});
    engine->GET("/heartbeat", {[](http::Context& c) { c.String(200, "ok"); }});
    engine->GET("/nothing", {[](http::Context& c) { c.Status(204); }});
    engine->GET("/auth", {[](http::Context& c) {
                  http::RecordAttribute(c.Ctx(), std::string(mw::AuthenticatedUserIDKey), int64_t{7});
                  http::RecordAttribute(c.Ctx(), std::string(mw::AuthenticatedDomainIDKey), int64_t{42});
                  c.String(200, "x");
                }});
    engine->GET("/boom", {[](http::Context& c) { core::Panic("kaboom"); }});
    engine->GET("/half", {[](http::Context& c) {
                  // Head and first bytes leave before the panic, so the recovery can no longer
                  // change the status.
                  c.Writer().WriteHeader(201);
                  (void)c.Writer().Write("partial");
                  c.Writer().Flush();
                  core::Panic("late");
                }});
    // Replies that wait parked and resume on a thread of their own: the route's, the engine's
    // for no route, and one whose resumed reply panics.
    auto parked = [this](std::function<void(http::ResponseWriter&)> reply) {
      // reply is captured by value because the handler and its thread run after the constructor's
      // locals are gone.
      return [this, reply](http::Context& c) {
        // An empty resume means that the reply cannot wait; the handler then has to answer by
        // itself.
        auto resume = c.Writer().Park();
        if (!resume) return c.String(500, "not parked");
        // Handlers may park at the same time, and emplace_back may move the vector's elements.
        std::lock_guard l(later_mu);
        later.emplace_back([resume, reply] { resume(reply); });
      };
    };
    auto teapot = [](http::ResponseWriter& w) {
      w.WriteHeader(418);
      (void)w.Write("late");
    };
    engine->GET("/parked", {parked(teapot)});
    engine->GET("/parked/boom", {parked([](http::ResponseWriter&) { core::Panic("late kaboom"); })});
    engine->NoRoute({[park = parked(teapot)](http::Context& c) {
      // Other unknown paths, such as /missing, are left to the engine's own 404.
      if (c.Request().url.path == "/nowhere") park(c);
    }});
    // The logger is outermost and sees the 500 that the recovery inside it writes. Separate sinks
    // let tests count request entries and panic entries apart.
    server = std::make_unique<httptest::Server>(
        http::Chain(engine, {mw::LoggerWithWriter(Logger(engine_sink), metrics, {"/heartbeat"}),
                             mw::RecoveryWithWriter(Logger(recovery_sink))}));
  }

  std::unique_ptr<http::Response> Get(const std::string& target, http::Header h = {}) {
    auto req = http::Request::New("GET", server->URL() + target);
    req->header = std::move(h);
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    return resp.ok() ? std::move(*resp) : nullptr;
  }

  static json::Value Line(const std::string& text) {
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(text, v)) << text;
    return v;
  }
};

}  // namespace

TEST(RequestLogger, RequestIDsAndFields) {
  Fixture f;
  http::Header h;
  h.Set("X-Request-Id", "given-id");
  auto r = f.Get("/ok?authToken=secret", h);
  EXPECT_EQ(io::ReadAll(*r->body).value(), "id=given-id");
  EXPECT_EQ(f.seen_request_id, "given-id");  // what error replies and service logs read
  auto r2 = f.Get("/ok");
  std::string body2 = io::ReadAll(*r2->body).value();
  // "id=" and a generated id of 20 characters; the last check finds the same id in the log.
  ASSERT_EQ(body2.size(), 3u + 20u);

  auto lines = f.engine_sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto first = Fixture::Line(lines[0]);
  EXPECT_EQ(first.Find("msg")->AsString(), "Request served");
  EXPECT_EQ(first.Find("level")->AsString(), "debug");
  EXPECT_EQ(first.Find("xRequestId")->AsString(), "given-id");
  EXPECT_EQ(first.Find("path")->AsString(), "/ok");
  EXPECT_EQ(first.Find("method")->AsString(), "GET");
  EXPECT_EQ(first.Find("status")->AsFloat(), 200);
  // The body "id=given-id" has 3 + 8 bytes.
  EXPECT_EQ(first.Find("bytes")->AsFloat(), 11);
  EXPECT_TRUE(first.Find("latency")->IsNumber());
  EXPECT_EQ(first.Find("userId"), nullptr);
  // The entry holds the URL's path alone, so the query with its token stays out.
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  EXPECT_EQ(Fixture::Line(lines[1]).Find("xRequestId")->AsString(), body2.substr(3));
}

// A reply the handler parked is logged once it went, with the status and size the client got,
// for a route and for no route (the engine's 404 is not sent for it); a panic in the resumed
// reply is recovered as one in the handler is.
TEST(RequestLogger, AParkedReplyIsLoggedAndRecoveredWhereItEnds) {
  Fixture f;
  for (std::string target : {"/parked", "/nowhere"}) {
    SCOPED_TRACE(target);
    auto r = f.Get(target);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status_code, 418);
    EXPECT_EQ(io::ReadAll(*r->body).value(), "late");
  }
  auto r = f.Get("/parked/boom?authToken=abc");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status_code, 500);
  auto rec = f.recovery_sink->Lines();
  ASSERT_EQ(rec.size(), 1u);
  auto entry = Fixture::Line(rec[0]);
  EXPECT_EQ(entry.Find("err")->AsString(), "late kaboom");
  // 43 characters reach just into the first header line; the rest depends on the test server's
  // address.
  EXPECT_EQ(entry.Find("request")->AsString().substr(0, 43), "GET /parked/boom?authToken=*** HTTP/1.1\r\nHo");
  auto lines = f.engine_sink->Lines();
  // One line per request: the logger writes nothing when the handler returns with its reply
  // parked, so there are 3 and not 6.
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 2; i++) {
    auto line = Fixture::Line(lines[i]);
    EXPECT_EQ(line.Find("status")->AsFloat(), 418) << lines[i];
    EXPECT_EQ(line.Find("bytes")->AsFloat(), 4) << lines[i];
    EXPECT_EQ(line.Find("method")->AsString(), "GET");
  }
  EXPECT_EQ(Fixture::Line(lines[0]).Find("path")->AsString(), "/parked");
  EXPECT_EQ(Fixture::Line(lines[1]).Find("path")->AsString(), "/nowhere");
  EXPECT_EQ(Fixture::Line(lines[2]).Find("status")->AsFloat(), 500);
}

// A request whose id fields are all empty goes on with one field: the new id, the one its
// context carries.
TEST(RequestLogger, EmptyIDFieldsGiveWayToOneNewID) {
  auto req = http::Request::New("GET", "http://relay.example/ok");
  ASSERT_TRUE(req.ok());
  // The constructor reads an empty text and takes the id as absent: it deletes both fields and
  // adds one.
  req->header.Add("X-Request-Id", "");
  req->header.Add("X-Request-Id", "");
  // No server is needed, as the constructor alone rewrites the header. The metrics pointer is
  // null, which Finish allows for by skipping the measurements.
  mw::RequestLog log(logging::Logger(), nullptr, *req);
  const auto* ids = req->header.Values("X-Request-Id");
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(ids->front().size(), 20u);
  const std::string* in_ctx = req->Context().Value(logging::kRequestIDKey);
  ASSERT_NE(in_ctx, nullptr);
  EXPECT_EQ(*in_ctx, ids->front());
  log.Finish(req->method, 200, 0);
}

TEST(RequestLogger, IdentitySkipAndEmptyReplies) {
  Fixture f;
  f.Get("/auth");
  f.Get("/heartbeat");
  f.Get("/nothing");
  f.Get("/missing");
  auto lines = f.engine_sink->Lines();
  ASSERT_EQ(lines.size(), 3u);  // the heartbeat is counted, not logged
  auto auth = Fixture::Line(lines[0]);
  EXPECT_EQ(auth.Find("userId")->AsFloat(), 7);
  EXPECT_EQ(auth.Find("domainId")->AsString(), "42");
  auto nothing = Fixture::Line(lines[1]);
  EXPECT_EQ(nothing.Find("status")->AsFloat(), 204);
  // A reply without a body is logged with -1, not 0. MeasureBytesSentTotal ignores such a size, so
  // it does not disturb the total below.
  EXPECT_EQ(nothing.Find("bytes")->AsFloat(), -1);
  EXPECT_EQ(Fixture::Line(lines[2]).Find("status")->AsFloat(), 404);

  std::string text = f.metrics->Registry()->Expose();
  // /auth and /heartbeat: a skip path is left out of the log, not out of the counts.
  EXPECT_NE(text.find("http_requests_total{status=\"200\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("http_requests_total{status=\"204\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("http_requests_total{status=\"404\"} 1\n"), std::string::npos);
  // "x" and "ok": the engine writes its 404 text after the chain has returned.
  EXPECT_NE(text.find("bytes_sent_total 3\n"), std::string::npos) << text;
}

TEST(RequestLogger, SkipsTheRouteAsTheEngineRoutesIt) {
  Fixture f;
  // Other spellings of the skipped path are that route: served, counted, not logged.
  for (const char* spelt : {"//heartbeat", "/x/../heartbeat", "/%2e/heartbeat"}) {
    auto r = f.Get(spelt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 200) << spelt;
  }
  EXPECT_TRUE(f.engine_sink->Lines().empty());
  // With a trailing slash it is another path: redirected, and the redirect is logged.
  f.Get("/heartbeat/");
  auto lines = f.engine_sink->Lines();
  // Should the client follow the redirect, it lands on the skipped /heartbeat and adds no line, so
  // 1 holds either way.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fixture::Line(lines[0]).Find("status")->AsFloat(), 301);
}

TEST(Recovery, PanicBeforeWritingGives500AndADump) {
  Fixture f;
  http::Header h;
  h.Set("Authorization", "Bearer top-secret");
  auto r = f.Get("/boom?authToken=abc&uploaderSign=def&keep=1", h);
  EXPECT_EQ(r->status_code, 500);
  EXPECT_EQ(io::ReadAll(*r->body).value(), "");
  auto rec = f.recovery_sink->Lines();
  ASSERT_EQ(rec.size(), 1u);
  auto entry = Fixture::Line(rec[0]);
  EXPECT_EQ(entry.Find("msg")->AsString(), "panic recovered");
  EXPECT_EQ(entry.Find("level")->AsString(), "error");
  EXPECT_EQ(entry.Find("err")->AsString(), "kaboom");
  std::string dump = entry.Find("request")->AsString();
  // Masking goes by parameter name: authToken and uploaderSign lose their values, keep stays
  // readable.
  EXPECT_EQ(dump.substr(0, 56), "GET /boom?authToken=***&uploaderSign=***&keep=1 HTTP/1.1");
  EXPECT_NE(dump.find("Authorization: ***\r\n"), std::string::npos);
  EXPECT_EQ(dump.find("top-secret"), std::string::npos);
  std::string st = entry.Find("stack")->AsString();
  // The panic is raised in a lambda of this file, so one of the frames must name it.
  EXPECT_NE(st.find("middleware_test.cpp:"), std::string::npos) << st;
  // The request logger sees the 500.
  auto served = f.engine_sink->Lines();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(Fixture::Line(served[0]).Find("status")->AsFloat(), 500);
  // The connection and the server go on.
  EXPECT_EQ(f.Get("/ok")->status_code, 200);
}

TEST(Recovery, PanicAfterWritingKeepsTheStatus) {
  Fixture f;
  auto r = f.Get("/half");
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(io::ReadAll(*r->body).value(), "partial");
  // The panic is still logged, though the reply keeps its 201 and the bytes already sent.
  EXPECT_EQ(f.recovery_sink->Lines().size(), 1u);
  EXPECT_EQ(Fixture::Line(f.engine_sink->Lines()[0]).Find("status")->AsFloat(), 201);
}

TEST(Recovery, StackTextShape) {
  std::vector<void*> pcs;
  // The frames come from the error itself; the first has to lie in this file, not inside
  // core::Panic.
  try {
    core::Panic("x");
  } catch (const core::PanicError& e) {
    pcs = e.frames;
  }
  std::string text = mw::StackText(pcs);
  auto first_line = text.substr(0, text.find('\n'));
  EXPECT_NE(first_line.find("middleware_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(first_line.find(" (0x"), std::string::npos);
  // Token is masked with its capital letter too, while a keeps its value.
  EXPECT_EQ(mw::MaskQuery("/p?sign=1&Token=2&a=3"), "/p?sign=***&Token=***&a=3");
}

// The shared request-logging middleware, as the cloud's API servers use it, and the error
// reply of a failing operation: both see one request id.
TEST(SharedRequestID, ErrorReplyOfAFailingHandlerCarriesIt) {
  std::string log;
  // The handler sets both while the server runs, and the test reads them after Do has returned.
  // srv is declared later, so it is destroyed before they are.
  int status = 0;
  auto failing = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    auto e = local_tarvocloud::util::ConvertErrorToResponse(&r.Context(), core::errors::New("db is down"));
    local_tarvocloud::util::RecordingReplyWriter reply;
    // The error reply logs to standard output as it is written, so the capture has to enclose
    // WriteResponse.
    testing::internal::CaptureStdout();
    e->WriteResponse(reply);
    log = testing::internal::GetCapturedStdout();
    status = reply.status;
    w.WriteHeader(reply.status);
  });
  logging::Options o;
  o.level = logging::Level::kDebug;
  // The middleware's own entries go to a memory sink, which keeps them out of the captured output.
  o.outputs.push_back({std::make_shared<logging::MemorySink>(), logging::NewJSONFormatter()});
  httptest::Server srv(sharedutil::NewDefaultMiddleware(
      logging::Logger(o), std::string(local_tarvocloud::model::kXRequestIDKey.text))(failing));
  auto req = http::Request::New("GET", srv.URL() + "/x");
  req->header.Set("X-Request-Id", "rid-42");
  http::Client client;
  auto r = client.Do(*req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->status_code, 500);
  EXPECT_EQ(status, 500);
  EXPECT_NE(log.find("\"requestID\":\"rid-42\""), std::string::npos) << log;
}
