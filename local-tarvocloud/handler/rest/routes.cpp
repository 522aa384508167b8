/*
 * Builds the middleware of the client API once and hands the same set to the registration function
 * of each client area, so that the areas share its checks and its sign-in limiter.
 */
#include "local-tarvocloud/handler/rest/routes.h"

#include "local-tarvocloud/handler/rest/rest.h"

namespace local_tarvocloud::handler::rest {

void AddClientRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg) {
  // Lives only until this function returns, so an area must copy what its handlers go on using, as
  // the user routes do with the limiter.
  const Middleware mw = NewMiddleware(services, cfg);
  addAuthRoutes(group, mw, services, cfg);
  addUserRoutes(group, mw, services, cfg);
  addDomainRoutes(group, mw, services, cfg);
  addRoleRoutes(group, mw, services, cfg);
  addBackupRoutes(group, mw, services, cfg);
  addVsaasRoutes(group, mw, services, cfg);
  addFaceRoutes(group, mw, services, cfg);
  addFileRoutes(group, mw, services, cfg);
}

}  // namespace local_tarvocloud::handler::rest
