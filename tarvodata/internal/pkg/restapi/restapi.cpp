#include "tarvodata/internal/pkg/restapi/restapi.h"

#include "platform/dyn/fields.h"
#include "platform/http/engine.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/config/config.h"

namespace tarvodata::internal::pkg::restapi {

namespace {
struct AppVersion {
  std::string Branch, Build, PlanKey, Revision;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("branch", &AppVersion::Branch), dyn::F("build", &AppVersion::Build),
                           dyn::F("planKey", &AppVersion::PlanKey), dyn::F("revision", &AppVersion::Revision));
  }
};
}  // namespace

void Responder::WriteResponse(::openapi::ResponseSink& w, std::string_view producer) {
  ::openapi::httpapi::SinkWriter sw(w);
  fn_(sw, producer);
  sw.WriteHeader(200);
}

Responder NewResponderFromHandler(http::Request& r, std::shared_ptr<http::Handler> h) {
  http::Request* req = &r;
  return Responder([req, h](http::ResponseWriter& w, std::string_view) { h->ServeHTTP(w, *req); });
}

Responder NewResponderFromHandlerFunc(http::Request& r, http::HandlerFunc f) {
  http::Request* req = &r;
  return Responder([req, f](http::ResponseWriter& w, std::string_view) { f(w, *req); });
}

void AppVersionHandlerFunc(http::ResponseWriter& w, http::Request&) {
  const config::Version& v = config::BuildVersion();
  auto body = json::TryMarshal(AppVersion{v.BranchName, v.BuildNumber, v.PlanKey, v.RevisionNumber});
  if (!body.ok()) {
    w.WriteHeader(500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body);
}

void HealthCheckHandlerFunc(http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }

std::string CompactDescription(std::string_view description) {
  auto compact = json::Compact(description);
  return (compact.ok() ? *compact : std::string(description)) + "\n";
}

void WriteDescription(http::ResponseWriter& w, const std::string& compact) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(compact);
}

std::shared_ptr<http::Handler> NewCommonRoutesHandler(std::string base_path, std::shared_ptr<http::Handler> metrics,
                                                      std::string api_description_json) {
  auto e = std::make_shared<http::Engine>(http::EngineOptions{.redirect_trailing_slash = false});
  auto g = e->Group(base_path);
  auto via = [](http::HandlerFunc f) {
    return http::HandlersChain{[f](http::Context& c) {
      NewResponderFromHandlerFunc(c.Request(), f).WriteResponse(c.Writer(), "application/json");
    }};
  };
  g.GET("/", via(AppVersionHandlerFunc));
  g.GET("/heartbeat", via(HealthCheckHandlerFunc));
  g.GET("/metrics", {[metrics](http::Context& c) {
          NewResponderFromHandler(c.Request(), metrics).WriteResponse(c.Writer(), "text/plain");
        }});
  g.GET("/openapi-spec", {[spec = std::move(api_description_json)](http::Context& c) { c.JSONBytes(200, spec); }});
  return e;
}

}  // namespace tarvodata::internal::pkg::restapi
