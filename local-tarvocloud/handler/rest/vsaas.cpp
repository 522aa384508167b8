/*
 * Puts the VSaaS customer calls on the server-to-server router group and keeps them off the client
 * group.
 */
#include "local-tarvocloud/handler/shared/vsaas.h"

#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/util/config/config.h"

namespace local_tarvocloud::handler::rest {

void addVsaasRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg) {
  // The customer objects live on the server-to-server group only.
  (void)g, (void)mw, (void)s, (void)cfg;
}

void addS2SVsaasRoutes(http::RouterGroup& tvc, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)s;
  // One handler serves all the routes below. The lambdas hold it by shared pointer, so it lives on
  // after this function returns, for as long as a route needs it.
  auto h = std::make_shared<const shared::VSAASHandler>(cfg.Auth().CustomerMailDomain);
  // Turns a handler method into a route step. The handler is shared as const, so a method must be
  // const to fit the pointer type.
  auto step = [h](void (shared::VSAASHandler::*op)(TVCContext&) const) {
    return [h, op](TVCContext& c) { ((*h).*op)(c); };
  };
  using V = shared::VSAASHandler;
  tvc.POST("/vsaas", mw.Route({step(&V::CreateUserAndDomain)}));
  tvc.GET("/vsaas/:customerId/domainUser", mw.Route({step(&V::GetCustomerDomainUserID)}));
  tvc.DELETE("/vsaas", mw.Route({step(&V::DeleteDomain)}));
  tvc.POST("/vsaas/unmarkDelete", mw.Route({step(&V::UnMarkDomainAsDeleted)}));
  tvc.DELETE("/vsaas/user/:userId", mw.Route({step(&V::DeleteUser)}));
  tvc.POST("/vsaas/user/:userId/unmark", mw.Route({step(&V::UnMarkUserAsDeleted)}));
  tvc.POST("/vsaas/site/migrate/:siteId", mw.Route({step(&V::MigrateOldSiteResources)}));
  tvc.GET("/domains/:domainId/fields", mw.Route({step(&V::GetDomainFieldsValues)}));
}

}  // namespace local_tarvocloud::handler::rest
