#pragma once
// The supplier's HTTP server record: the apps' common server record, its lines naming
// "tarvo data supplier", serving the API object's router when the host set no handler.
#include <memory>

#include "tarvodata/internal/app/supplier/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata::internal::app::supplier::rest::restapi {

class Server : public pkg::restapi::APIServer {
 public:
  explicit Server(std::shared_ptr<TarvoDataSupplierAPI> api);
};

}  // namespace tarvodata::internal::app::supplier::rest::restapi
