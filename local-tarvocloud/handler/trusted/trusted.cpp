#include "local-tarvocloud/handler/trusted/trusted.h"

#include "local-tarvocloud/handler/rest/middleware.h"
#include "local-tarvocloud/util/config/config.h"

namespace local_tarvocloud::handler::trusted {

void AddRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg) {
  (void)services;
  auto nets = net::ParseCIDRList(cfg.App().InternalNetworks);
  // Trusted callers are those of the internal networks; the others learn nothing.
  http::RouterGroup g =
      group.Group("", {rest::InternalNetworkOnly(nets.ok() ? *nets : std::vector<net::IPNet>{}, 401)});
  (void)g;
}

}  // namespace local_tarvocloud::handler::trusted
