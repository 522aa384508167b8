#pragma once
// The back office's HTTP server record: the apps' common server record, its lines naming
// "tarvo data backend", serving the API object's router when the host set no handler.
#include <memory>

#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata::internal::app::backend::rest::restapi {

class TarvoDataBackendAPI;

class Server : public pkg::restapi::APIServer {
 public:
  explicit Server(std::shared_ptr<TarvoDataBackendAPI> api);
};

}  // namespace tarvodata::internal::app::backend::rest::restapi
