#include "local-tarvocloud/handler/uploader/rest/rest.h"

namespace local_tarvocloud::handler::uploader::rest {

void AddClientRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg) {
  (void)group, (void)services, (void)cfg;
}

}  // namespace local_tarvocloud::handler::uploader::rest
