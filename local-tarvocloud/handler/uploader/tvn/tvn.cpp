#include "local-tarvocloud/handler/uploader/tvn/tvn.h"

#include "local-tarvocloud/handler/uploader/tvn/mmexport.h"

namespace local_tarvocloud::handler::uploader::tvn {

void AddRoutes(http::Engine& engine, model::Services& services, util::config::Config& cfg) {
  MountRoutes(engine, services, cfg);
}

}  // namespace local_tarvocloud::handler::uploader::tvn
