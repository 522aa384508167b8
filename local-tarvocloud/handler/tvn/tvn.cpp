#include "local-tarvocloud/handler/tvn/tvn.h"

namespace local_tarvocloud::handler::tvn {

void AddRoutes(http::Engine& engine, model::Services& services, util::config::Config& cfg) {
  (void)engine, (void)services, (void)cfg;
}

}  // namespace local_tarvocloud::handler::tvn
