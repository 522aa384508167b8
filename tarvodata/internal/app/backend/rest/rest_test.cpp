// The back office's API over loopback HTTP, driven by the landed back-office client: what the
// 35 operations answer before the back office binds them, the four common routes, the raw
// description, the documentation page, and the runtime's own refusals.
#include "tarvodata/internal/app/backend/rest/rest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_dashboards.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_private.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_reports.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_users.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_widgets.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::internal::app::backend::rest {
namespace {

using namespace ::tarvodata::internal::pkg::client::rest::tvdbackend::client;  // NOLINT
namespace mdl = ::tarvodata::internal::pkg::client::rest::tvdbackend::models;

// Puts the token into the Authorization header exactly as given. No scheme is added, so a caller
// who wants "Bearer T" on the wire has to pass the whole string.
class TokenWriter : public openapi::AuthInfoWriter {
 public:
  explicit TokenWriter(std::string token) : token_(std::move(token)) {}
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {token_});
  }

 private:
  std::string token_;
};

// What a call gave: success, or the status of a reply the operation does not declare.
struct Outcome {
  bool ok = false;
  // Stays 0 on success and also when the call failed with something other than a ClientAPIError,
  // so a comparison with 501 fails for a transport error as well.
  int unknown_status = 0;
  // The error's message, empty on success; it is printed when an expectation on the status fails.
  std::string text;
};

// Drops the typed reply and keeps only how the call ended. That lets operations with different
// reply types share one signature and sit in one table.
template <class R>
Outcome Of(const core::Result<std::shared_ptr<R>>& r) {
  if (r.ok()) return {true, 0, ""};
  // Null when the error is of another kind; the code then falls back to 0 and only the message
  // tells what happened.
  const auto* api = core::errors::As<openapi::ClientAPIError>(r.error());
  return {false, api ? api->Code() : 0, r.error().Message()};
}

// One client operation with its arguments already filled in. The id labels failures, and call runs
// the operation against whatever client it is given.
struct Op {
  std::string id;
  std::function<Outcome(TarvoDataBackend&, const openapi::AuthInfoWriter*)> call;
  // True on the rows whose call hands the auth writer to the client; the rows with false leave
  // that argument unnamed and send no credentials through it.
  bool token;
};

// The dashboard body shared by createDashboard and updateDashboard, with Layout as a small JSON
// object, {"cols": 3}.
mdl::DashboardParams SomeDashboard() {
  mdl::DashboardParams d;
  d.Description = "d";
  d.Lang = "en";
  d.Revision = "r1";
  d.Tags = "t";
  d.Title = "T";
  d.Version = 2;
  d.Layout = json::Value(json::Value::Object{{"cols", json::Value(3)}});
  return d;
}

// Builds one row per client operation, eight without the auth writer and 27 with it. The request
// bodies are built once at the top and captured by value, since the rows outlive this function's
// locals.
std::vector<Op> Operations() {
  mdl::ReportParams report;
  report.Name = "n";
  report.Content = json::Value(json::Value::Array{json::Value("x")});
  mdl::WidgetParams widget;
  widget.Description = "d";
  widget.Name = "w";
  widget.Type = "chart";
  // An empty object rather than a null value, so the field is present in the body as {}.
  widget.Properties = json::Value(json::Value::Object{});
  mdl::Reports ids;
  ids.Ids = std::vector<std::string>{"r1", "r2"};
  json::Value filters(json::Value::Object{{"from", json::Value(1)}});
  return {
      {"GetMetrics", [](TarvoDataBackend& r, auto) { return Of(r.Common->GetMetrics(std::nullopt)); }, false},
      {"getOpenApiSpec", [](TarvoDataBackend& r, auto) { return Of(r.Common->GetOpenAPISpec(std::nullopt)); }, false},
      {"getVersionInfo", [](TarvoDataBackend& r, auto) { return Of(r.Common->GetVersionInfo(std::nullopt)); }, false},
      {"healthcheck", [](TarvoDataBackend& r, auto) { return Of(r.Common->Healthcheck(std::nullopt)); }, false},
      {"getAuthClaims",
       [](TarvoDataBackend& r, auto) {
         // The token here is a parameter of the operation itself, so the auth writer is ignored.
         return Of(r.Private->GetAuthClaims(private_::NewGetAuthClaimsParams().WithToken("T")));
       },
       false},
      {"securedGetUserReportFilters",
       [](TarvoDataBackend& r, auto) {
         return Of(r.Reports->SecuredGetUserReportFilters(
             reports::NewSecuredGetUserReportFiltersParams().WithUserID("u1").WithPresetID("p1")));
       },
       false},
      {"securedGetUserReportTemplate",
       [](TarvoDataBackend& r, auto) {
         return Of(r.Reports->SecuredGetUserReportTemplate(
             reports::NewSecuredGetUserReportTemplateParams().WithUserID("u1").WithPresetID("p1")));
       },
       false},
      {"securedGetUserReports",
       [ids](TarvoDataBackend& r, auto) {
         // Carries a list of report ids beside the team and user ids, yet still goes without the
         // auth writer.
         return Of(r.Reports->SecuredGetUserReports(
             reports::NewSecuredGetUserReportsParams().WithTeamID("t1").WithUserID("u1").WithReports(ids)));
       },
       false},
      {"getUserInfo", [](TarvoDataBackend& r, auto a) { return Of(r.Users->GetUserInfo(std::nullopt, a)); }, true},
      {"getPredefinedDashboards",
       [](TarvoDataBackend& r, auto a) {
         // The space in "a b" has to be escaped on its way into the URL, and page 0 is set
         // explicitly, which differs from leaving the page out.
         return Of(r.Dashboards->GetPredefinedDashboards(
             dashboards::NewGetPredefinedDashboardsParams().WithQ("a b").WithLang("de").WithPage(0).WithRowsPerPage(25),
             a));
       },
       true},
      {"createDashboard",
       [](TarvoDataBackend& r, auto a) {
         return Of(
             r.Dashboards->CreateDashboard(dashboards::NewCreateDashboardParams().WithDashboard(SomeDashboard()), a));
       },
       true},
      {"getDashboard",
       [](TarvoDataBackend& r, auto a) {
         // The id holds a space and a bare percent sign, neither of which may stand raw in a URL.
         // A 501 for this row therefore also shows that the client escaped the id and that the
         // route still matched.
         return Of(r.Dashboards->GetDashboard(dashboards::NewGetDashboardParams().WithDashboardID("a b%c"), a));
       },
       true},
      {"updateDashboard",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Dashboards->UpdateDashboard(
             dashboards::NewUpdateDashboardParams().WithDashboardID("d1").WithDashboard(SomeDashboard()), a));
       },
       true},
      {"deleteDashboard",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Dashboards->DeleteDashboard(dashboards::NewDeleteDashboardParams().WithDashboardID("d1"), a));
       },
       true},
      {"cloneDashboard",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Dashboards->CloneDashboard(dashboards::NewCloneDashboardParams().WithDashboardID("d1"), a));
       },
       true},
      {"forkDashboard",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Dashboards->ForkDashboard(dashboards::NewForkDashboardParams().WithDashboardID("d1"), a));
       },
       true},
      {"installDashboard",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Dashboards->InstallDashboard(dashboards::NewInstallDashboardParams().WithDashboardID("d1"), a));
       },
       true},
      {"getUserDashboards",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Dashboards->GetUserDashboards(dashboards::NewGetUserDashboardsParams().WithUserID("u1"), a));
       },
       true},
      {"createReport",
       [report](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->CreateReport(reports::NewCreateReportParams().WithReport(report), a));
       },
       true},
      {"deleteReport",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->DeleteReport(reports::NewDeleteReportParams().WithReportID("r1"), a));
       },
       true},
      {"editReportFilters",
       [filters](TarvoDataBackend& r, auto a) {
         // The body is free-form JSON, {"from": 1}, and not one of the generated models.
         return Of(r.Reports->EditReportFilters(
             reports::NewEditReportFiltersParams().WithPresetID("p1").WithBody(filters), a));
       },
       true},
      {"getPredefinedReports",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetPredefinedReports(reports::NewGetPredefinedReportsParams().WithLang("ru"), a));
       },
       true},
      {"getReportContent",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetReportContent(reports::NewGetReportContentParams().WithReportID("r1"), a));
       },
       true},
      {"getReportTemplate",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetReportTemplate(reports::NewGetReportTemplateParams().WithReportID("r1"), a));
       },
       true},
      {"getUserReportFilters",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetUserReportFilters(reports::NewGetUserReportFiltersParams().WithPresetID("p1"), a));
       },
       true},
      {"getUserReportTemplate",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetUserReportTemplate(reports::NewGetUserReportTemplateParams().WithPresetID("p1"), a));
       },
       true},
      {"getUserReports",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->GetUserReports(reports::NewGetUserReportsParams().WithUserID("u1").WithLang("en"), a));
       },
       true},
      {"updateReport",
       [report](TarvoDataBackend& r, auto a) {
         return Of(r.Reports->UpdateReport(reports::NewUpdateReportParams().WithReportID("r1").WithReport(report), a));
       },
       true},
      {"updateReportsFromPresets",
       [](TarvoDataBackend& r, auto a) { return Of(r.Reports->UpdateReportsFromPresets(std::nullopt, a)); }, true},
      {"createWidget",
       [widget](TarvoDataBackend& r, auto a) {
         return Of(r.Widgets->CreateWidget(widgets::NewCreateWidgetParams().WithUserID("u1").WithWidget(widget), a));
       },
       true},
      {"deleteWidget",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Widgets->DeleteWidget(widgets::NewDeleteWidgetParams().WithUserID("u1").WithWidgetID("w1"), a));
       },
       true},
      {"getUserWidgets",
       [](TarvoDataBackend& r, auto a) {
         return Of(r.Widgets->GetUserWidgets(widgets::NewGetUserWidgetsParams().WithUserID("u1"), a));
       },
       true},
      {"getWidgets", [](TarvoDataBackend& r, auto a) { return Of(r.Widgets->GetWidgets(std::nullopt, a)); }, true},
      {"updateWidget",
       [widget](TarvoDataBackend& r, auto a) {
         return Of(r.Widgets->UpdateWidget(
             widgets::NewUpdateWidgetParams().WithUserID("u1").WithWidgetID("w1").WithWidget(widget), a));
       },
       true},
      {"updateWidgetsFromPresets",
       [](TarvoDataBackend& r, auto a) { return Of(r.Widgets->UpdateWidgetsFromPresets(std::nullopt, a)); }, true},
  };
}

// A raw reply as read off the wire, without the generated client's decoding. A code of 0 means
// that no reply came back.
struct Got {
  int code = 0;
  std::string body;
  http::Header header;
};

// Each test gets a fresh API object with nothing bound. A test sets its handlers and its token
// check on api first and calls Start afterwards, because Start builds the route table from what is
// bound by then. After that, root sends typed calls and Do sends raw requests to the same server.
class BackOfficeAPI : public ::testing::Test {
 protected:
  void SetUp() override { api = std::make_shared<restapi::TarvoDataBackendAPI>(std::string(Description())); }
  // Serves the API object's router as it stands, or the assembled handler with the common routes.
  void Start(bool assembled) {
    std::shared_ptr<http::Handler> h;
    if (assembled) {
      auto registry = std::make_shared<metrics::Registry>();
      // The name "backend" ends up as the prefix of the metric names, which the test of the common
      // routes looks for as "backend_".
      auto requests = pkg::prometheus::NewMetricsRegistry(registry, "backend");
      ASSERT_TRUE(requests.ok());
      // NewHandler binds the common routes and calls Init itself, so this branch must not do
      // either.
      h = NewHandler(*requests, (*requests)->Handler(), api);
    } else {
      // Nothing binds the common routes here, so they answer 501 like the other operations do.
      api->Init();
      // The init-capture copies the shared_ptr; naming the member alone would capture the
      // fixture's this pointer instead.
      h = openapi::httpapi::NewHandler(
          std::string(kBasePath),
          [a = api](openapi::ResponseSink& w, openapi::ServerRequest& r) { a->ServeHTTP(w, r); });
    }
    // The server has to exist before the client is built, since the client's host is the address
    // that the server reports.
    server = std::make_unique<httptest::Server>(h);
    root = std::make_unique<TarvoDataBackend>(NewHTTPClientWithConfig(
        nullptr,
        TransportConfig{}.WithHost(server->Addr()).WithBasePath(std::string(kBasePath)).WithSchemes({"http"})));
  }
  // Sends one request and returns the reply undecoded. The target is the full path from the
  // server's root, so callers add kBasePath themselves and can also reach "/swagger.json", which
  // lies outside it. An empty token or type leaves that header out altogether, and the token goes
  // out as given.
  Got Do(const std::string& method, const std::string& target, const std::string& token = "",
         const std::string& body = "", const std::string& type = "") {
    auto req = http::Request::New(method, server->URL() + target, body);
    EXPECT_TRUE(req.ok());
    if (!token.empty()) req->header.Set("Authorization", token);
    if (!type.empty()) req->header.Set("Content-Type", type);
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    // A failed request has already been reported above; the empty Got carries code 0, so the
    // caller's status check fails too instead of reading a missing reply.
    if (!resp.ok()) return {};
    return {(*resp)->status_code, *io::ReadAll(*(*resp)->body), (*resp)->header};
  }
  // Strips insignificant whitespace so that bodies can be compared as strings. Text that is not
  // JSON comes back unchanged and shows up as it is in the failure message.
  static std::string Compact(const std::string& s) { return json::Compact(s).value_or(s); }

  // Members are destroyed in reverse order, so both clients go before the server, and the server
  // before this reference to the API object.
  std::shared_ptr<restapi::TarvoDataBackendAPI> api;
  std::unique_ptr<httptest::Server> server;
  std::unique_ptr<TarvoDataBackend> root;
  http::Client client;
  // The scheme is part of the value because TokenWriter adds none.
  TokenWriter token{"Bearer T"};
};

// Runs the whole client table against an API object with no handler and no token check. The bare
// router is used because the assembled handler would bind the four common routes, and those would
// then succeed.
TEST_F(BackOfficeAPI, EveryOperationOfTheClientAnswers501UntilBound) {
  // With every slot still empty, validation has to fail; serving is possible all the same, as the
  // rest of the test shows.
  EXPECT_FALSE(api->Validate());
  Start(false);
  auto ops = Operations();
  // Pins the size of the table, so that a row dropped or added by mistake is noticed.
  ASSERT_EQ(ops.size(), 35u);
  for (const auto& op : ops) {
    SCOPED_TRACE(op.id);
    // The writer is passed to each row, and rows for open operations ignore it. On protected
    // routes the token matters: without one the answer would be 401 and not 501.
    auto got = op.call(*root, &token);
    EXPECT_FALSE(got.ok);
    // The operations do not declare 501, so the client reports it as a ClientAPIError, from which
    // Of takes the code.
    EXPECT_EQ(got.unknown_status, 501) << got.text;
  }
}

// Two different parts can answer 501. An open route reaches its unbound handler, whose reply is a
// bare JSON string; a protected route with a token stops at the unbound check, whose reply is an
// object with code and message.
TEST_F(BackOfficeAPI, UnboundTextsNameTheOperationOrTheCheck) {
  Start(false);
  const std::string check =
      R"({"code":501,"message":"api key auth (AuthToken) Authorization from header param [Authorization] has not yet been implemented"})";
  struct Case {
    std::string method, path, token, want;
  };
  const std::string b(kBasePath);
  // The quotes inside the raw literals belong to the expected body, since the reply is a JSON
  // string. The last two rows send a token because the check is only reached when there is one.
  std::vector<Case> cases = {
      {"GET", b + "/heartbeat", "", R"("operation common.Healthcheck has not yet been implemented")"},
      {"GET", b + "/", "", R"("operation common.GetVersionInfo has not yet been implemented")"},
      {"GET", b + "/secured/auth/tarvonet?userId=42", "",
       R"("operation private.GetAuthClaims has not yet been implemented")"},
      {"GET", b + "/secured/users/u/reports/p/template", "",
       R"("operation reports.SecuredGetUserReportTemplate has not yet been implemented")"},
      {"GET", b + "/reports/7/template", "T", check},
      {"GET", b + "/userInfo", "T", check},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto g = Do(c.method, c.path, c.token);
    EXPECT_EQ(g.code, 501);
    EXPECT_EQ(Compact(g.body), c.want);
  }
}

// A route whose first segment is a parameter is not confused with "/reports/{reportId}/template".
TEST_F(BackOfficeAPI, TemplateRoutesAreTold) {
  // Written by the handlers through a reference and read after Do has returned, by which time the
  // reply has been received.
  std::string seen;
  // Both handlers and the check are bound before Start, since the routes are built there. Each
  // handler records its own prefix and its path parameter, so seen tells which route matched as
  // well as what was parsed.
  api->ReportsGetUserReportTemplateHandler = std::make_shared<restapi::reports::GetUserReportTemplateHandlerFunc>(
      [&](restapi::reports::GetUserReportTemplateParams p, const std::any&) {
        seen = "user:" + p.PresetID;
        return std::unique_ptr<openapi::Responder>(restapi::reports::NewGetUserReportTemplateOK());
      });
  api->ReportsGetReportTemplateHandler = std::make_shared<restapi::reports::GetReportTemplateHandlerFunc>(
      [&](restapi::reports::GetReportTemplateParams p, const std::any&) {
        seen = "report:" + p.ReportID;
        return std::unique_ptr<openapi::Responder>(restapi::reports::NewGetReportTemplateOK());
      });
  // Accepts whatever token arrives: the error is null and the principal is a placeholder that the
  // handlers ignore. Without this check both requests would stop at 501.
  api->AuthTokenAuth = [](std::string_view) { return openapi::AuthResult<std::any>{true, std::any(1), nullptr}; };
  Start(false);
  const std::string b(kBasePath);
  // "/abc/template" has one segment before "template", which becomes PresetID "abc".
  // "/reports/7/template" has the literal "reports" first, so 7 becomes ReportID.
  EXPECT_EQ(Do("GET", b + "/abc/template", "T").code, 200);
  EXPECT_EQ(seen, "user:abc");
  EXPECT_EQ(Do("GET", b + "/reports/7/template", "T").code, 200);
  EXPECT_EQ(seen, "report:7");
}

// Covers the answers that the runtime gives by itself, before a handler is involved: missing
// credentials, an unknown path and a wrong method. The assembled handler is used, so they are seen
// through the middleware.
TEST_F(BackOfficeAPI, RuntimeRefusals) {
  Start(true);
  const std::string b(kBasePath);
  // No token on a protected route: refused before binding, so even a bad body does not matter.
  auto none = Do("POST", b + "/reports", "", "{", "application/json");
  // No token check is bound in this test either, but the absent header is noticed first, which
  // gives 401 and not the 501 that a request with a token would get.
  EXPECT_EQ(none.code, 401);
  EXPECT_EQ(Compact(none.body), R"({"code":401,"message":"unauthenticated for invalid credentials"})");
  auto missing = Do("GET", b + "/nowhere");
  EXPECT_EQ(missing.code, 404);
  // Refusals are JSON too, even when no operation matched.
  EXPECT_EQ(missing.header.Get("Content-Type"), "application/json");
  auto method = Do("DELETE", b + "/heartbeat");
  EXPECT_EQ(method.code, 405);
  // The path is known but only for GET, so the reply is 405 with the permitted method listed, not
  // 404.
  EXPECT_EQ(method.header.Get("Allow"), "GET");
}

// Checks the common routes once through the typed client, which proves that the replies decode,
// and then through raw requests, where exact bodies and headers can be compared.
TEST_F(BackOfficeAPI, CommonRoutesDescriptionAndDocs) {
  Start(true);
  EXPECT_TRUE(root->Common->Healthcheck(std::nullopt).ok());
  auto version = root->Common->GetVersionInfo(std::nullopt);
  ASSERT_TRUE(version.ok()) << version.error().Message();
  const std::string b(kBasePath);
  auto beat = Do("GET", b + "/heartbeat");
  EXPECT_EQ(beat.code, 200);
  EXPECT_EQ(beat.body, "");
  auto spec = Do("GET", b + "/openapi-spec");
  EXPECT_EQ(spec.code, 200);
  // This route re-encodes the description: whitespace is removed and a newline follows.
  // "/swagger.json" below returns the stored bytes untouched, so the two bodies are compared
  // differently.
  EXPECT_EQ(spec.body, *json::Compact(Description()) + "\n");
  // Served from the root, hence no base path in the target.
  auto raw = Do("GET", "/swagger.json");
  EXPECT_EQ(raw.code, 200);
  EXPECT_EQ(raw.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(raw.body, Description());
  auto docs = Do("GET", b + "/docs");
  ASSERT_EQ(docs.code, 200);
  EXPECT_EQ(docs.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(docs.body.find("<title>TarvoData Backend</title>"), std::string::npos);
  // The page is the program's own: nothing is fetched from elsewhere.
  EXPECT_EQ(docs.body.find("src=\"http"), std::string::npos);
  // Together with the check on src, this covers absolute http and https addresses alike, because
  // "http" is a prefix of both.
  EXPECT_EQ(docs.body.find("href=\"http"), std::string::npos);
  auto metrics = Do("GET", b + "/metrics");
  EXPECT_EQ(metrics.code, 200);
  // The prefix comes from the name that Start gives to the metrics registry.
  EXPECT_NE(metrics.body.find("backend_"), std::string::npos);
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::rest
