#pragma once
// The heat-map route: a camera's heat map over a period with its live snapshot.
#include <memory>

namespace tarvodata::internal::app::query::heatmap {
class Service;
}
namespace tarvodata::internal::app::query::metrics::prometheus {
class Registry;
}
namespace tarvodata::internal::app::query::rest::restapi {
class TarvoDataQueryAPI;
}

namespace tarvodata::internal::app::query::rest::heatmap {

void bindApi(restapi::TarvoDataQueryAPI& api, std::shared_ptr<app::query::heatmap::Service> service,
             std::shared_ptr<metrics::prometheus::Registry> registry);

}  // namespace tarvodata::internal::app::query::rest::heatmap
