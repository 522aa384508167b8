#pragma once
// The query API's HTTP server record: the apps' common server record, its lines naming
// "tarvo data query", serving the API object's router when the host set no handler.
#include <memory>

#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata::internal::app::query::rest::restapi {

class TarvoDataQueryAPI;

class Server : public pkg::restapi::APIServer {
 public:
  explicit Server(std::shared_ptr<TarvoDataQueryAPI> api);
};

}  // namespace tarvodata::internal::app::query::rest::restapi
