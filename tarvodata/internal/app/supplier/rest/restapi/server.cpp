/*
 * Hands the common server its name and router at construction.
 */
#include "tarvodata/internal/app/supplier/rest/restapi/server.h"

namespace tarvodata::internal::app::supplier::rest::restapi {

// Server stores no `api` pointer itself; only RouterOf's result can keep it alive.
Server::Server(std::shared_ptr<TarvoDataSupplierAPI> api) : APIServer("supplier", pkg::restapi::RouterOf(api)) {}

}  // namespace tarvodata::internal::app::supplier::rest::restapi
