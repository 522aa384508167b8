#include <string>

#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/dyn/fields.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::rest {

namespace {

struct aboutInfo {
  std::string PlanKey, BuildNumber, BranchName, RevisionNumber;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("planKey", &aboutInfo::PlanKey), dyn::F("buildNumber", &aboutInfo::BuildNumber),
                           dyn::F("branchName", &aboutInfo::BranchName),
                           dyn::F("revisionNumber", &aboutInfo::RevisionNumber));
  }
};

// The request as it came: head and body in the wire form.
void echo(http::Context& c) {
  http::Request& r = c.Request();
  std::string out = http::DumpRequestHead(r);
  auto body = io::ReadAll(*r.body);
  if (!body.ok()) return c.String(500, body.error().Message());
  out += *body;
  c.String(200, out);
}

}  // namespace

void addAuthRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)s;
  const auto& v = cfg.Version();
  aboutInfo about{v.PlanKey, v.BuildNumber, v.BranchName, v.RevisionNumber};
  g.GET("/about", mw.Route({mw.AboutRateLimit, [about](TVCContext& c) { c.ResponseJSONSuccess(about); }}));
  g.Any("/test", {echo});
}

}  // namespace local_tarvocloud::handler::rest
