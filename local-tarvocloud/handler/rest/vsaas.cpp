#include "local-tarvocloud/handler/rest/routes.h"

namespace local_tarvocloud::handler::rest {

void addVsaasRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)g, (void)mw, (void)s, (void)cfg;
}

void addS2SVsaasRoutes(http::RouterGroup& tvc, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)tvc, (void)mw, (void)s, (void)cfg;
}

}  // namespace local_tarvocloud::handler::rest
