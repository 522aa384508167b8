// The back-office client against a fake back office on loopback: what each operation sends,
// and which result each status of its reply turns into.
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_dashboards.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_private.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_reports.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_users.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_widgets.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"

namespace tarvodata::internal::pkg::client::rest::tvdbackend::client {
namespace {

namespace mdl = ::tarvodata::internal::pkg::client::rest::tvdbackend::models;

// The caller's token, as the apps pass it on.
class TokenWriter : public openapi::AuthInfoWriter {
 public:
  explicit TokenWriter(std::string token) : token_(std::move(token)) {}
  // A header parameter takes a list of values, so the token goes in as a list of one. An error
  // from setting it is returned and not swallowed.
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {token_});
  }

 private:
  std::string token_;
};

// One request as the server saw it. The path and query keep their escapes, so tests can check the
// exact encoding.
struct Seen {
  std::string method, path, query, accept, content_type, authorization, body;
  // A missing header and an empty one both read as "", so their presence is recorded apart.
  bool has_body_type = false, has_auth = false;
};

// The defaults make {.body = "..."} a 200 JSON reply. Designated initializers must name the fields
// in the order declared here.
struct Reply {
  int code = 200;
  std::string content_type = "application/json";
  std::string body;
  core::Duration delay{};
};

// A back office that records every request and answers with the reply it is given.
class FakeBackOffice {
 public:
  // Notes the request first and replies afterwards, so a call that gives up waiting has still been
  // recorded.
  FakeBackOffice()
      : srv_([this](http::ResponseWriter& w, http::Request& r) {
          Seen s;
          s.method = r.method;
          auto q = r.request_uri.find('?');
          s.path = r.request_uri.substr(0, q);
          if (q != std::string::npos) s.query = r.request_uri.substr(q + 1);
          s.accept = r.header.Get("Accept");
          s.has_body_type = r.header.Has("Content-Type");
          s.content_type = r.header.Get("Content-Type");
          s.has_auth = r.header.Has("Authorization");
          s.authorization = r.header.Get("Authorization");
          // The body is read before the reply is written. One that cannot be read becomes
          // "<unreadable>", so it can never pass for the empty body many operations are expected
          // to send.
          auto body = io::ReadAll(*r.body);
          s.body = body.ok() ? *body : "<unreadable>";
          Reply rep;
          {
            std::lock_guard l(m_);
            seen_.push_back(s);
            // The handler works on its own copy of the reply, so Answer may set the next one while
            // this one is still being delayed.
            rep = reply_;
          }
          // Slept outside the lock; otherwise a slow reply would block Take and Answer in the test
          // thread.
          if (rep.delay.Nanoseconds() > 0) core::SleepFor(rep.delay);
          // An empty content_type means that the handler sets no such header, as the 401 case of
          // the claims test needs.
          if (!rep.content_type.empty()) w.Header().Set("Content-Type", rep.content_type);
          w.WriteHeader(rep.code);
          (void)w.Write(rep.body);
        }) {}

  // The reply stays in force until the next Answer; there is no queue, so several calls in a row
  // get the same one.
  void Answer(Reply r) {
    std::lock_guard l(m_);
    reply_ = std::move(r);
  }
  // Returns the requests since the previous Take and forgets them, so tests can index the list
  // from 0.
  std::vector<Seen> Take() {
    std::lock_guard l(m_);
    return std::exchange(seen_, {});
  }
  const std::string& Addr() const { return srv_.Addr(); }

 private:
  std::mutex m_;
  std::vector<Seen> seen_;
  Reply reply_;
  // Last member, so the server starts after the mutex, list and reply its handler uses, and stops
  // before they are destroyed.
  httptest::Server srv_;
};

// What a call gave: its success, its typed failure, or the error for an undeclared status.
struct Outcome {
  bool ok = false;
  // Error() of the result on success, the error's message otherwise; results of both kinds print
  // in the same "[METHOD path][status] name" form.
  std::string text;
  int unknown_status = 0;  // the status of an "unknown error", else 0
};

// The operations return results of different types; turning each into an Outcome lets one table
// hold them all.
template <class R>
Outcome Of(const core::Result<std::shared_ptr<R>>& r) {
  if (r.ok()) return {true, (*r)->Error(), 0};
  // Only a status the operation does not declare gives a ClientAPIError. A typed failure or a
  // failed transport leaves unknown_status at 0.
  const auto* api = core::errors::As<openapi::ClientAPIError>(r.error());
  return {false, r.error().Message(), api ? api->Code() : 0};
}

// The client takes its host from the fake's address, so fake is declared ahead of root and
// outlives it.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : root(NewHTTPClientWithConfig(
            nullptr,
            TransportConfig{}.WithHost(fake.Addr()).WithBasePath("/api/v1/tvd-backend").WithSchemes({"http"}))) {}

  FakeBackOffice fake;
  TarvoDataBackend root;
  TokenWriter token{"Bearer caller-token"};
};

// One operation: a call with its parameters set, the request it must send and its statuses.
struct Op {
  // Also the start of the result's name in the texts, except for GetMetrics, which prints as
  // "getMetrics".
  std::string id;
  // The writer is offered to each call; the operations that take none leave that argument unnamed
  // and ignore it.
  std::function<Outcome(TarvoDataBackend&, const openapi::AuthInfoWriter*)> call;
  // The path as sent, below the base path and with its escapes; the pattern further down keeps the
  // placeholders instead.
  std::string method, path, query;
  // Whether the request must carry the caller's Authorization header. It does not follow the path:
  // the "/secured/..." operations have false here.
  bool secured;
  std::string body;  // the exact body; empty: none
  // The declared statuses: code, the result's name, and its kind: 's' success without
  // payload, 'p' success with payload, 'n' failure without payload, 'e' failure with Error.
  struct Status {
    int code;
    std::string name;
    char kind;
  };
  // The success status has to come first, since EveryOperationSendsItsRequest replies with the
  // front one and expects the call to succeed.
  std::vector<Status> statuses;
  // The rows are filled by position, so each one has to spell out accept in order to reach the
  // pattern after it.
  std::string accept = "application/json";
  // The path pattern in the result texts.
  std::string pattern;
};

const std::string kBase = "/api/v1/tvd-backend";

// The title "<T>" is there for its brackets, which some JSON writers escape; the expected text has
// them plain. The layout is set last yet comes third in that text, as the keys are sorted.
mdl::DashboardParams SomeDashboard() {
  mdl::DashboardParams d;
  d.Description = "d";
  d.Lang = "en";
  d.Revision = "r1";
  d.Tags = "t";
  d.Title = "<T>";
  d.Version = 2;
  d.Layout = json::Value(json::Value::Object{{"cols", json::Value(3)}});
  return d;
}
// As the client runtime writes a body: "<", ">" and "&" as they are.
const char* kDashboardJSON =
    R"({"description":"d","lang":"en","layout":{"cols":3},"revision":"r1","tags":"t","title":"<T>","version":2})";

// Builds a new table on each call. The lambdas copy the records they need, because these locals
// are gone by the time a test runs the calls.
std::vector<Op> Operations() {
  using S = Op::Status;
  // The shared statuses. 401 has no payload while the other failures carry an Error, so the tests
  // read their texts differently; an operation with an unusual set writes its own entries.
  const S e401{401, "Unauthorized", 'n'}, e403{403, "Forbidden", 'e'}, e404{404, "NotFound", 'e'},
      e500{500, "InternalServerError", 'e'}, ok{200, "OK", 'p'}, none{204, "NoContent", 's'};
  mdl::ReportParams report;
  report.Name = "n";
  report.Content = json::Value(json::Value::Array{json::Value("x")});
  mdl::WidgetParams widget;
  widget.Description = "d";
  widget.Name = "w";
  widget.Type = "chart";
  widget.Properties = json::Value(json::Value::Object{});
  mdl::Reports ids;
  ids.Ids = std::vector<std::string>{"r1", "r2"};
  // The number is given as text so that its trailing zero can be followed: the body must read
  // 1.50, which a double could not reproduce.
  json::Value filters(json::Value::Object{{"from", json::Value(json::Number("1.50"))}});

  return {
      // common
      {"GetMetrics",
       [](TarvoDataBackend& r, auto) { return Of(r.Common->GetMetrics(std::nullopt)); },
       "GET",
       "/metrics",
       "",
       false,
       "",
       {{200, "OK", 'p'}, e500},
       "text/plain",
       "/metrics"},
      {"getOpenApiSpec",
       [](TarvoDataBackend& r, auto) { return Of(r.Common->GetOpenAPISpec(std::nullopt)); },
       "GET",
       "/openapi-spec",
       "",
       false,
       "",
       {ok},
       "application/json",
       "/openapi-spec"},
      {"getVersionInfo",
       [](TarvoDataBackend& r, auto) { return Of(r.Common->GetVersionInfo(std::nullopt)); },
       "GET",
       "/",
       "",
       false,
       "",
       {ok},
       "application/json",
       "/"},
      {"healthcheck",
       [](TarvoDataBackend& r, auto) { return Of(r.Common->Healthcheck(std::nullopt)); },
       "GET",
       "/heartbeat",
       "",
       false,
       "",
       {{200, "OK", 's'}},
       "application/json",
       "/heartbeat"},
      // private and users
      {"getAuthClaims",
       [](TarvoDataBackend& r, auto) {
         // The token holds the characters that matter in a query: the blank becomes '+', so the
         // real plus must become %2B, '/' becomes %2F and '&' becomes %26. An unescaped '&' would
         // cut the token short and start another parameter.
         return Of(r.Private->GetAuthClaims(private_::NewGetAuthClaimsParams().WithToken("Bearer a+b/c&d")));
       },
       "GET",
       "/secured/auth/tarvonet",
       "token=Bearer+a%2Bb%2Fc%26d",
       false,
       "",
       {ok, e401, e500},
       "application/json",
       "/secured/auth/tarvonet"},
      {"getUserInfo",
       [](TarvoDataBackend& r, auto a) { return Of(r.Users->GetUserInfo(std::nullopt, a)); },
       "GET",
       "/userInfo",
       "",
       true,
       "",
       {ok, e401, e404, e500},
       "application/json",
       "/userInfo"},
      // dashboards
      {"getPredefinedDashboards",
       [](TarvoDataBackend& r, auto a) {
         // The parameters are set in the order q, lang, page, rowsPerPage but are sent sorted by
         // name. Page 0 is sent as well, since it was set.
         return Of(r.Dashboards->GetPredefinedDashboards(
             dashboards::NewGetPredefinedDashboardsParams().WithQ("a b").WithLang("de").WithPage(0).WithRowsPerPage(25),
             a));
       },
       "GET",
       "/dashboards",
       "lang=de&page=0&q=a+b&rowsPerPage=25",
       true,
       "",
       {ok, e401, e500},
       "application/json",
       "/dashboards"},
      {"createDashboard",
       [](TarvoDataBackend& r, auto a) {
         return Of(
             r.Dashboards->CreateDashboard(dashboards::NewCreateDashboardParams().WithDashboard(SomeDashboard()), a));
       },
       "POST",
       "/dashboards",
       "",
       true,
       kDashboardJSON,
       {ok, e401, e500},
       "application/json",
       "/dashboards"},
      {"getDashboard",
       [](TarvoDataBackend& r, auto a) {
         // In a path the blank becomes %20 and not '+', and the slash becomes %2F, so the
         // identifier "a/b c" stays one segment and does not address another route.
         return Of(r.Dashboards->GetDashboard(dashboards::NewGetDashboardParams().WithDashboardID("a/b c"), a));
       },
       "GET",
       "/dashboards/a%2Fb%20c",
       "",
       true,
       "",
       {ok, e401, e403, e404, e500},
       "application/json",
       "/dashboards/{dashboardId}"},
      {"updateDashboard",
       [](TarvoDataBackend& r, auto a) {
         // The identifier goes into the path and the record alone into the body, which is
         // therefore the same JSON as for the creation.
         return Of(r.Dashboards->UpdateDashboard(
             dashboards::NewUpdateDashboardParams().WithDashboardID("d1").WithDashboard(SomeDashboard()), a));
       },
       "PUT",
       "/dashboards/d1",
       "",
       true,
       kDashboardJSON,
       {ok, e401, e403, e404, e500},
       "application/json",
       "/dashboards/{dashboardId}"},
      {"deleteDashboard",
       [](TarvoDataBackend& r, auto a) {
         // Success is 204 here, so the result carries no payload and a 200 counts as an undeclared
         // status.
         return Of(r.Dashboards->DeleteDashboard(dashboards::NewDeleteDashboardParams().WithDashboardID("d1"), a));
       },
       "DELETE",
       "/dashboards/d1",
       "",
       true,
       "",
       {none, e401, e404, e500},
       "application/json",
       "/dashboards/{dashboardId}"},
      {"cloneDashboard",
       [](TarvoDataBackend& r, auto a) {
         // A PUT without a body: the request must then have no Content-Type either.
         return Of(r.Dashboards->CloneDashboard(dashboards::NewCloneDashboardParams().WithDashboardID("d1"), a));
       },
       "PUT",
       "/dashboards/d1/clone",
       "",
       true,
       "",
       {ok, e401, e403, e404, e500},
       "application/json",
       "/dashboards/{dashboardId}/clone"},
      {"forkDashboard",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Dashboards->ForkDashboard(dashboards::NewForkDashboardParams().WithDashboardID("d1"), a));
       },
       "PUT",
       "/dashboards/d1/fork",
       "",
       true,
       "",
       {ok, e401, e403, e404, e500},
       "application/json",
       "/dashboards/{dashboardId}/fork"},
      {"installDashboard",
       [](TarvoDataBackend& r, auto a) {
         // Besides the usual failures this operation declares 400, whose payload is an Error as
         // well.
         return Of(r.Dashboards->InstallDashboard(dashboards::NewInstallDashboardParams().WithDashboardID("d1"), a));
       },
       "PUT",
       "/dashboards/d1/install",
       "",
       true,
       "",
       {ok, {400, "BadRequest", 'e'}, e401, e403, e404, e500},
       "application/json",
       "/dashboards/{dashboardId}/install"},
      {"getUserDashboards",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Dashboards->GetUserDashboards(dashboards::NewGetUserDashboardsParams().WithUserID("u1"), a));
       },
       "GET",
       "/users/u1/dashboards",
       "",
       true,
       "",
       {ok, e401, e500},
       "application/json",
       "/users/{userId}/dashboards"},
      // reports
      {"createReport",
       [report](TarvoDataBackend& r, auto a) {
         // The expected body has "content" before "name" although the name was set first, again
         // because the keys are sorted.
         return Of(r.Reports->CreateReport(reports::NewCreateReportParams().WithReport(report), a));
       },
       "POST",
       "/reports",
       "",
       true,
       R"({"content":["x"],"name":"n"})",
       {ok, e401, e403, e500},
       "application/json",
       "/reports"},
      {"deleteReport",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->DeleteReport(reports::NewDeleteReportParams().WithReportID("r1"), a));
       },
       "DELETE",
       "/reports/r1",
       "",
       true,
       "",
       {none, {400, "BadRequest", 'e'}, e401, e403, e404, e500},
       "application/json",
       "/reports/{reportId}"},
      {"editReportFilters",
       [filters](TarvoDataBackend& r, auto a) {
         // The filters are the whole body, not a field of a record, so any JSON value goes through
         // as it is.
         return Of(r.Reports->EditReportFilters(
             reports::NewEditReportFiltersParams().WithPresetID("p1").WithBody(filters), a));
       },
       "PUT",
       "/reports/p1/filters",
       "",
       true,
       R"({"from":1.50})",
       {none, e401, e404, e500},
       "application/json",
       "/reports/{presetId}/filters"},
      {"getPredefinedReports",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetPredefinedReports(reports::NewGetPredefinedReportsParams().WithLang("ru"), a));
       },
       "GET",
       "/reports",
       "lang=ru",
       true,
       "",
       {ok, e401, e500},
       "application/json",
       "/reports"},
      {"getReportContent",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetReportContent(reports::NewGetReportContentParams().WithReportID("r1"), a));
       },
       "GET",
       "/reports/r1/content",
       "",
       true,
       "",
       {ok, e401, e403, e404, e500},
       "application/json",
       "/reports/{reportId}/content"},
      {"getReportTemplate",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetReportTemplate(reports::NewGetReportTemplateParams().WithReportID("r1"), a));
       },
       "GET",
       "/reports/r1/template",
       "",
       true,
       "",
       {ok, e401, e403, e404, e500},
       "application/json",
       "/reports/{reportId}/template"},
      {"getUserReportFilters",
       [](TarvoDataBackend& r, auto a) {
         // The same route as editReportFilters; only the method tells the two apart.
         return Of(r.Reports->GetUserReportFilters(reports::NewGetUserReportFiltersParams().WithPresetID("p1"), a));
       },
       "GET",
       "/reports/p1/filters",
       "",
       true,
       "",
       {ok, e401, e404, e500},
       "application/json",
       "/reports/{presetId}/filters"},
      {"getUserReportTemplate",
       [](TarvoDataBackend& r, auto a) {
         // This route has no "/reports" in front: the preset's identifier comes directly after the
         // base path.
         return Of(r.Reports->GetUserReportTemplate(reports::NewGetUserReportTemplateParams().WithPresetID("p1"), a));
       },
       "GET",
       "/p1/template",
       "",
       true,
       "",
       {ok, e401, e403, e500},
       "application/json",
       "/{presetId}/template"},
      {"getUserReports",
       [](TarvoDataBackend& r, auto a) {
         // The user goes into the path and the language into the query, so one record feeds both.
         return Of(r.Reports->GetUserReports(reports::NewGetUserReportsParams().WithUserID("u1").WithLang("en"), a));
       },
       "GET",
       "/users/u1/reports",
       "lang=en",
       true,
       "",
       {ok, e401, e500},
       "application/json",
       "/users/{userId}/reports"},
      {"securedGetUserReportFilters",
       [](TarvoDataBackend& r, auto) {
         // No writer is passed, and the request must go out without an Authorization header even
         // though the path says "secured".
         return Of(r.Reports->SecuredGetUserReportFilters(
             reports::NewSecuredGetUserReportFiltersParams().WithUserID("u1").WithPresetID("p1")));
       },
       "GET",
       "/secured/users/u1/reports/p1/filters",
       "",
       false,
       "",
       {ok, e401, e404, e500},
       "application/json",
       "/secured/users/{userId}/reports/{presetId}/filters"},
      {"securedGetUserReportTemplate",
       [](TarvoDataBackend& r, auto) {
         return Of(r.Reports->SecuredGetUserReportTemplate(
             reports::NewSecuredGetUserReportTemplateParams().WithUserID("u1").WithPresetID("p1")));
       },
       "GET",
       "/secured/users/u1/reports/p1/template",
       "",
       false,
       "",
       {ok, e401, e403, e500},
       "application/json",
       "/secured/users/{userId}/reports/{presetId}/template"},
      {"securedGetUserReports",
       [ids](TarvoDataBackend& r, auto) {
         // The report identifiers travel in the body of a POST. The operation declares only 200
         // and 500, so even a 401 would be an unknown error here.
         return Of(r.Reports->SecuredGetUserReports(
             reports::NewSecuredGetUserReportsParams().WithTeamID("t1").WithUserID("u1").WithReports(ids)));
       },
       "POST",
       "/secured/teams/t1/users/u1/reports",
       "",
       false,
       R"({"ids":["r1","r2"]})",
       {ok, e500},
       "application/json",
       "/secured/teams/{teamId}/users/{userId}/reports"},
      {"updateReport",
       [report](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->UpdateReport(reports::NewUpdateReportParams().WithReportID("r1").WithReport(report), a));
       },
       "PUT",
       "/reports/r1",
       "",
       true,
       R"({"content":["x"],"name":"n"})",
       {ok, e401, e403, e404, e500},
       "application/json",
       "/reports/{reportId}"},
      {"updateReportsFromPresets",
       [](TarvoDataBackend& r, auto a) { return Of(r.Reports->UpdateReportsFromPresets(std::nullopt, a)); },
       "PUT",
       "/reports",
       "",
       true,
       "",
       {none, e401, e403, e500},
       "application/json",
       "/reports"},
      // widgets
      {"createWidget",
       [widget](TarvoDataBackend& r, auto a) {
         return Of(r.Widgets->CreateWidget(widgets::NewCreateWidgetParams().WithUserID("u1").WithWidget(widget), a));
       },
       "POST",
       "/users/u1/widgets",
       "",
       true,
       R"({"description":"d","name":"w","properties":{},"type":"chart"})",
       {ok, e401, e403, e500},
       "application/json",
       "/users/{userId}/widgets"},
      {"deleteWidget",
       [](TarvoDataBackend& r, auto a) {
         // Both identifiers are path segments, and the pattern fixes their order: the user first,
         // then the widget.
         return Of(r.Widgets->DeleteWidget(widgets::NewDeleteWidgetParams().WithUserID("u1").WithWidgetID("w1"), a));
       },
       "DELETE",
       "/users/u1/widgets/w1",
       "",
       true,
       "",
       {none, e401, e403, e500},
       "application/json",
       "/users/{userId}/widgets/{widgetId}"},
      {"getUserWidgets",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Widgets->GetUserWidgets(widgets::NewGetUserWidgetsParams().WithUserID("u1"), a));
       },
       "GET",
       "/users/u1/widgets",
       "",
       true,
       "",
       {ok, e401, e403, e500},
       "application/json",
       "/users/{userId}/widgets"},
      {"getWidgets",
       [](TarvoDataBackend& r, auto a) { return Of(r.Widgets->GetWidgets(std::nullopt, a)); },
       "GET",
       "/widgets",
       "",
       true,
       "",
       {ok, e401, e500},
       "application/json",
       "/widgets"},
      {"updateWidget",
       [widget](TarvoDataBackend& r, auto a) {
         // The widget's identifier appears only in the path; the body is the same as for
         // createWidget.
         return Of(r.Widgets->UpdateWidget(
             widgets::NewUpdateWidgetParams().WithUserID("u1").WithWidgetID("w1").WithWidget(widget), a));
       },
       "PUT",
       "/users/u1/widgets/w1",
       "",
       true,
       R"({"description":"d","name":"w","properties":{},"type":"chart"})",
       {ok, e401, e403, e500},
       "application/json",
       "/users/{userId}/widgets/{widgetId}"},
      {"updateWidgetsFromPresets",
       [](TarvoDataBackend& r, auto a) { return Of(r.Widgets->UpdateWidgetsFromPresets(std::nullopt, a)); },
       "PUT",
       "/widgets",
       "",
       true,
       "",
       {none, e401, e403, e500},
       "application/json",
       "/widgets"},
  };
}

TEST_F(ClientTest, EveryOperationSendsItsRequest) {
  auto ops = Operations();
  // The count is fixed so that a row lost from the table fails the test instead of quietly going
  // untested.
  ASSERT_EQ(ops.size(), 35u);
  for (const auto& op : ops) {
    SCOPED_TRACE(op.id);
    // With an empty body even the operations that have a payload succeed, so one reply fits every
    // row.
    fake.Answer({.code = op.statuses.front().code, .body = ""});
    Outcome o = op.call(root, &token);
    EXPECT_TRUE(o.ok) << o.text;
    auto seen = fake.Take();
    // Exactly one request per call, which also makes seen[0] valid; Take has cleared the list for
    // the next row.
    ASSERT_EQ(seen.size(), 1u);
    const Seen& s = seen[0];
    EXPECT_EQ(s.method, op.method);
    // The root operation asks the base path itself.
    EXPECT_EQ(s.path, op.path == "/" ? kBase : kBase + op.path);
    EXPECT_EQ(s.query, op.query);
    EXPECT_EQ(s.accept, op.accept);
    // The client adds no credential of its own; secured operations carry the caller's.
    EXPECT_EQ(s.has_auth, op.secured);
    if (op.secured) {
      EXPECT_EQ(s.authorization, "Bearer caller-token");
    }
    // Compared as text and not as JSON, so the order of the keys and the escaping count too.
    EXPECT_EQ(s.body, op.body);
    // The type of the body is announced only when there is a body.
    EXPECT_EQ(s.has_body_type, !op.body.empty());
    if (!op.body.empty()) {
      EXPECT_EQ(s.content_type, "application/json");
    }
  }
}

TEST_F(ClientTest, EveryDeclaredStatusGivesItsResultAndOthersTheUnknownError) {
  for (const auto& op : Operations()) {
    for (const auto& st : op.statuses) {
      SCOPED_TRACE(op.id + " " + std::to_string(st.code));
      // Of the four kinds only 'p' and 'e' have a payload that is read.
      bool payload = st.kind == 'p' || st.kind == 'e';
      // Results without a payload never read the body, whatever it holds.
      fake.Answer({.code = st.code, .body = st.kind == 'e' ? R"({"message":"m"})" : payload ? "" : "not json"});
      Outcome o = op.call(root, &token);
      EXPECT_EQ(o.ok, st.kind == 's' || st.kind == 'p') << o.text;
      // Zero shows that a declared status, failure or not, never ends up as the general API error.
      EXPECT_EQ(o.unknown_status, 0);
      // For getUserInfo and 404 this gives "[GET /userInfo][404] getUserInfoNotFound ". The
      // pattern is used and not the path sent, so identifiers do not appear in the texts.
      std::string head = "[" + op.method + " " + op.pattern + "][" + std::to_string(st.code) + "] " +
                         (op.id == "GetMetrics" ? std::string("getMetrics") : op.id) + st.name + " ";
      if (!payload) {
        EXPECT_EQ(o.text, head);
      } else if (st.kind == 'e') {
        // The head ends with a blank and the payload brings one of its own, hence two blanks
        // between name and payload.
        EXPECT_EQ(o.text, head + " {Message:m}");
      } else {
        // The payload's text differs from one operation to the next, so only the head and the
        // second blank are compared.
        EXPECT_EQ(o.text.substr(0, head.size() + 1), head + " ");
      }
    }
    // A status the operation does not declare.
    for (int code : {200, 202, 403, 409}) {
      bool declared = false;
      for (const auto& st : op.statuses) declared = declared || st.code == code;
      if (declared) continue;
      SCOPED_TRACE(op.id + " undeclared " + std::to_string(code));
      fake.Answer({.code = code, .body = R"({"message":"m"})"});
      Outcome o = op.call(root, &token);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.unknown_status, code);
      // The raw body is part of the text, so the reply's message is not lost although no type is
      // declared for it.
      EXPECT_EQ(o.text, "unknown error (status " + std::to_string(code) + R"(): {"message":"m"} )");
    }
  }
  // Drops the requests the loops left behind; only the results matter in this test.
  fake.Take();
}

TEST_F(ClientTest, AuthClaimsParametersAndReplies) {
  // An empty token is not sent; a user id of 0 is.
  fake.Answer({.body = R"({"teamId":"t","domains":[1,2],"canViewFullAudit":true})"});
  auto r = root.Private->GetAuthClaims(private_::NewGetAuthClaimsParams().WithToken(""));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE((*r)->Payload.has_value());
  EXPECT_EQ((*r)->Payload->TeamID, "t");
  EXPECT_TRUE((*r)->Payload->CanViewFullAudit);
  // The fields print in alphabetical order, and those missing from the reply show their zero value
  // or nothing, as UserID does.
  EXPECT_EQ((*r)->Error(),
            "[GET /secured/auth/tarvonet][200] getAuthClaimsOK  {CanViewFullAudit:true DomainID:0 Domains:[1 2] "
            "TeamCloudID:0 TeamID:t TeamName: UserCloudID:0 UserID:}");
  r = root.Private->GetAuthClaims(private_::NewGetAuthClaimsParams().WithUserID(0));
  ASSERT_TRUE(r.ok());
  // Calling without a parameter record is allowed and sends neither token nor user id.
  r = root.Private->GetAuthClaims(std::nullopt);
  ASSERT_TRUE(r.ok());
  auto seen = fake.Take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[1].query, "userId=0");
  EXPECT_EQ(seen[2].query, "");

  // An empty 200 body is an empty record; a body that is not JSON is the decoding failure.
  fake.Answer({.body = ""});
  r = root.Private->GetAuthClaims(std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Payload.has_value());
  // The record is there but its team is unset, which is how a caller can tell this reply from one
  // that names a team.
  EXPECT_FALSE((*r)->Payload->TeamID.has_value());
  fake.Answer({.body = "<html>"});
  r = root.Private->GetAuthClaims(std::nullopt);
  ASSERT_FALSE(r.ok());
  // Broken JSON in a 200 must not pass for the failure the back office itself reports with 500.
  EXPECT_EQ(core::errors::As<private_::GetAuthClaimsInternalServerError>(r.error()), nullptr);

  // 401 is the typed failure whatever the body; 500 carries the back office's message.
  fake.Answer({.code = 401, .content_type = "", .body = "denied"});
  r = root.Private->GetAuthClaims(private_::NewGetAuthClaimsParams().WithToken("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(core::errors::As<private_::GetAuthClaimsUnauthorized>(r.error()), nullptr);
  EXPECT_EQ(r.error().Message(), "[GET /secured/auth/tarvonet][401] getAuthClaimsUnauthorized ");
  fake.Answer({.code = 500, .body = "{}"});
  r = root.Private->GetAuthClaims(std::nullopt);
  ASSERT_FALSE(r.ok());
  const auto* ise = core::errors::As<private_::GetAuthClaimsInternalServerError>(r.error());
  ASSERT_NE(ise, nullptr);
  ASSERT_TRUE(ise->Payload.has_value());
  // "{}" gives a payload whose message is unset, which differs from an empty message.
  EXPECT_FALSE(ise->Payload->Message.has_value());
  fake.Take();
}

TEST_F(ClientTest, PayloadShapes) {
  // Lists are held by value and read straight from the body; an empty body is an empty list.
  fake.Answer({.body = R"([{"id":"d1","owner":true},null])"});
  auto ud = root.Dashboards->GetUserDashboards(dashboards::NewGetUserDashboardsParams().WithUserID("u"), &token);
  ASSERT_TRUE(ud.ok());
  // The null in the list counts as an element: it is kept as an empty entry, so positions match
  // the reply, and callers must check an entry before reading it.
  ASSERT_EQ((*ud)->GetPayload().size(), 2u);
  EXPECT_EQ((*ud)->Payload[0]->ID, "d1");
  EXPECT_FALSE((*ud)->Payload[1].has_value());
  fake.Answer({.body = "[]"});
  auto ur = root.Reports->GetUserReports(reports::NewGetUserReportsParams().WithUserID("u"), &token);
  ASSERT_TRUE(ur.ok());
  EXPECT_TRUE((*ur)->Payload.empty());
  fake.Answer({.body = ""});
  auto w = root.Widgets->GetWidgets(std::nullopt, &token);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->Payload.empty());

  // The catalogue's page is a record of its own.
  fake.Answer({.body = R"({"result":[{"id":"x","downloads":4}],"total":7})"});
  auto pd = root.Dashboards->GetPredefinedDashboards(std::nullopt, &token);
  ASSERT_TRUE(pd.ok());
  // Two steps: the first * opens the call's result, the second the optional payload.
  const auto& page = *(*pd)->Payload;
  EXPECT_EQ(page.Total, 7);
  ASSERT_TRUE(page.Result.has_value());
  EXPECT_EQ((*page.Result)[0]->Downloads, 4);
  // Its validation passes the list's own failure on; its JSON keeps "result" when unset.
  EXPECT_TRUE(page.Validate());
  // An unset result is written as null, while the unset total is left out altogether.
  EXPECT_EQ(*dashboards::GetPredefinedDashboardsOKBody{}.MarshalBinary(), R"({"result":null})");
  // With no list to check, the default body validates without an error, unlike the page read
  // above.
  EXPECT_FALSE(dashboards::GetPredefinedDashboardsOKBody{}.Validate());

  // An empty body of a record payload is an empty record, not none.
  fake.Answer({.body = ""});
  auto rc = root.Reports->GetReportContent(reports::NewGetReportContentParams().WithReportID("r"), &token);
  ASSERT_TRUE(rc.ok());
  ASSERT_TRUE((*rc)->Payload.has_value());
  // The record exists, and its free-form value reads as JSON null.
  EXPECT_TRUE((*rc)->Payload->Result.IsNull());

  // Numbers inside free-form values keep their text from the reply.
  fake.Answer({.body = R"({"result":{"n":1.50,"big":12345678901234567890}})"});
  rc = root.Reports->GetReportContent(reports::NewGetReportContentParams().WithReportID("r"), &token);
  ASSERT_TRUE(rc.ok());
  // 12345678901234567890 is beyond the range of int64_t and would be rounded as a double, and 1.50
  // would lose its zero; both come back digit for digit, though the keys are now sorted.
  EXPECT_EQ(*(*rc)->Payload->MarshalBinary(), R"({"result":{"big":12345678901234567890,"n":1.50}})");

  // Version information and the plain-text metrics.
  fake.Answer({.body = R"({"branchName":"main","buildNumber":"12"})"});
  auto v = root.Common->GetVersionInfo(std::nullopt);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->Payload->BranchName, "main");
  EXPECT_EQ((*v)->Error(), "[GET /][200] getVersionInfoOK  {BranchName:main BuildNumber:12 PlanKey: RevisionNumber:}");
  // The media type comes with a parameter, which must not keep the body from being read as plain
  // text.
  fake.Answer({.content_type = "text/plain; version=0.0.4", .body = "up 1\n"});
  auto m = root.Common->GetMetrics(std::nullopt);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The text is taken whole, final newline included.
  EXPECT_EQ((*m)->Payload.AsString(), "up 1\n");
  EXPECT_EQ((*m)->Error(), "[GET /metrics][200] getMetricsOK  up 1\n");
  fake.Answer({.body = R"({"swagger":"2.0"})"});
  auto spec = root.Common->GetOpenAPISpec(std::nullopt);
  ASSERT_TRUE(spec.ok());
  // A free-form object prints as map[key:value], not as JSON.
  EXPECT_EQ((*spec)->Error(), "[GET /openapi-spec][200] getOpenApiSpecOK  map[swagger:2.0]");

  // A declared failure with a payload that does not decode is the decoding failure.
  fake.Answer({.code = 403, .body = "{"});
  auto gd = root.Dashboards->GetDashboard(dashboards::NewGetDashboardParams().WithDashboardID("d"), &token);
  ASSERT_FALSE(gd.ok());
  // The status was 403, but without a readable payload the typed failure is not made, so looking
  // for that type finds nothing.
  EXPECT_EQ(core::errors::As<dashboards::GetDashboardForbidden>(gd.error()), nullptr);
  // A declared failure is the typed result itself.
  fake.Answer({.code = 400, .body = R"({"message":"own dashboard"})"});
  auto in = root.Dashboards->InstallDashboard(dashboards::NewInstallDashboardParams().WithDashboardID("d"), &token);
  ASSERT_FALSE(in.ok());
  const auto* br = core::errors::As<dashboards::InstallDashboardBadRequest>(in.error());
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->GetPayload()->Message, "own dashboard");
  fake.Take();
}

// The seven calls below are checked together at the end by their position, so a call added in
// between shifts the indexes used there.
TEST_F(ClientTest, AbsentBodiesAndQueriesAreLeftOut) {
  fake.Answer({.body = "{}"});
  ASSERT_TRUE(root.Dashboards->CreateDashboard(std::nullopt, &token).ok());
  ASSERT_TRUE(root.Widgets->CreateWidget(widgets::NewCreateWidgetParams().WithUserID("u"), &token).ok());
  fake.Answer({.body = "[]"});
  ASSERT_TRUE(
      root.Reports->SecuredGetUserReports(reports::NewSecuredGetUserReportsParams().WithTeamID("t").WithUserID("u"))
          .ok());
  // EditReportFilters declares 204 as its success, so the reply has to change before this call.
  fake.Answer({.code = 204});
  ASSERT_TRUE(root.Reports->EditReportFilters(reports::NewEditReportFiltersParams().WithPresetID("p"), &token).ok());
  fake.Answer({.body = ""});
  ASSERT_TRUE(root.Reports->GetPredefinedReports(reports::NewGetPredefinedReportsParams().WithLang(""), &token).ok());
  ASSERT_TRUE(
      root.Dashboards->GetPredefinedDashboards(dashboards::NewGetPredefinedDashboardsParams().WithLang(""), &token)
          .ok());
  // An empty identifier leaves an empty segment.
  fake.Answer({.body = "{}"});
  ASSERT_TRUE(root.Dashboards->GetDashboard(dashboards::NewGetDashboardParams(), &token).ok());
  auto seen = fake.Take();
  ASSERT_EQ(seen.size(), 7u);
  // The first four are the operations that can have a body; with none set they send neither body
  // nor Content-Type.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].body, "") << i;
    EXPECT_FALSE(seen[i].has_body_type) << i;
  }
  // Index 2 is SecuredGetUserReports, the one call among these that was made without a token.
  EXPECT_FALSE(seen[2].has_auth);
  EXPECT_EQ(seen[4].path, kBase + "/reports");
  // An empty language is treated like an unset one; the same holds for the dashboards at index 5.
  EXPECT_EQ(seen[4].query, "");
  EXPECT_EQ(seen[5].query, "");
  // The unset identifier is not rejected: the path simply ends after the slash.
  EXPECT_EQ(seen[6].path, kBase + "/dashboards/");
}

TEST_F(ClientTest, TimeoutContextAndTransport) {
  EXPECT_EQ(private_::NewGetAuthClaimsParams().Timeout(), 30 * core::Second);
  // 300 ms lies well above the limit of 50 ms tried first, so that call has to give up before the
  // reply arrives.
  fake.Answer({.body = "{}", .delay = 300 * core::Millisecond});
  // The record's time limit bounds the call...
  auto r = root.Private->GetAuthClaims(private_::NewGetAuthClaimsParams().WithTimeout(50 * core::Millisecond));
  EXPECT_FALSE(r.ok());
  // ...unless the record carries a context, which alone bounds it.
  r = root.Private->GetAuthClaims(
      private_::NewGetAuthClaimsParams().WithTimeout(core::Millisecond).WithContext(ctx::Context::Background()));
  // The limit of 1 ms is far shorter than the 300 ms delay, so success shows that it was not
  // applied once a context was given.
  EXPECT_TRUE(r.ok()) << r.error().Message();
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  // Cancelled before the call starts, so the call fails even though the context has no deadline.
  cancel();
  r = root.Private->GetAuthClaims(private_::NewGetAuthClaimsParams().WithContext(c));
  EXPECT_FALSE(r.ok());
  // A new reply without a delay, so the slow one does not affect the steps that follow.
  fake.Answer({.body = "{}"});

  // A transport made with "https" speaks TLS although the operations list "http".
  auto tls = NewHTTPClientWithConfig(nullptr, TransportConfig{}.WithHost(fake.Addr()).WithSchemes({"https"}));
  // The fake speaks plain HTTP, so a TLS handshake with it cannot succeed. Failure is the proof
  // that "https" was used, and the 5 s keep the test from waiting for the default limit.
  r = tls.Private->GetAuthClaims(private_::NewGetAuthClaimsParams().WithTimeout(5 * core::Second));
  EXPECT_FALSE(r.ok());

  // SetTransport moves every group at once.
  FakeBackOffice other;
  other.Answer({.body = "{}"});
  auto moved = NewHTTPClientWithConfig(nullptr, TransportConfig{}.WithHost(other.Addr()).WithBasePath(kBase));
  // The address of root's own fake stays as it was; from here on its groups send through the other
  // client's transport.
  root.SetTransport(moved.Transport);
  EXPECT_TRUE(root.Private->GetAuthClaims(std::nullopt).ok());
  EXPECT_TRUE(root.Users->GetUserInfo(std::nullopt, &token).ok());
  // One request from the Private group and one from Users, so both have moved.
  EXPECT_EQ(other.Take().size(), 2u);

  // Defaults of the configuration.
  auto d = DefaultTransportConfig();
  EXPECT_EQ(d.BasePath, "/api/v1/tvd-backend");
  EXPECT_EQ(d.Schemes, (std::vector<std::string>{"http"}));
  // The default host is checked only for being set, so changing it does not break this test.
  EXPECT_FALSE(d.Host.empty());
}

TEST_F(ClientTest, TransportFailureIsTheCallsError) {
  // The client is made without error although nothing is expected to listen at this address; the
  // failure comes with the first call.
  auto dead = NewHTTPClientWithConfig(nullptr, TransportConfig{}.WithHost("127.0.0.1:1").WithBasePath(kBase));
  auto r = dead.Private->GetAuthClaims(std::nullopt);
  ASSERT_FALSE(r.ok());
  // No reply means no status, so the failure must not look like an API error, whose Code() a
  // caller would go on to read.
  EXPECT_EQ(core::errors::As<openapi::ClientAPIError>(r.error()), nullptr);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::client::rest::tvdbackend::client
