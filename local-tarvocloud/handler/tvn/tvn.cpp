/*
 * Public entry to the on-site API, which hands its arguments straight to MountRoutes.
 */
#include "local-tarvocloud/handler/tvn/tvn.h"

#include "local-tarvocloud/handler/tvn/internal.h"

namespace local_tarvocloud::handler::tvn {

void AddRoutes(http::Engine& engine, model::Services& services, util::config::Config& cfg) {
  MountRoutes(engine, services, cfg);
}

}  // namespace local_tarvocloud::handler::tvn
