#include "local-tarvocloud/handler/rest/routes.h"

namespace local_tarvocloud::handler::rest {

void addFileRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)g, (void)mw, (void)s, (void)cfg;
}

void addS2SFileRoutes(http::RouterGroup& tvc, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)tvc, (void)mw, (void)s, (void)cfg;
}

void addUploaderAuthRoute(http::RouterGroup& api_v1, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)api_v1, (void)mw, (void)s, (void)cfg;
}

}  // namespace local_tarvocloud::handler::rest
