#include "local-tarvocloud/handler/v3/internal.h"

namespace local_tarvocloud::handler::v3 {

void bindSocial(restapi::BackendAPI& api) { (void)api; }

}  // namespace local_tarvocloud::handler::v3
