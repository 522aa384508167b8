/*
 * Builds the back office's server by passing the common one its name and the API object's router.
 */
#include "tarvodata/internal/app/backend/rest/restapi/server.h"

#include "tarvodata/internal/app/backend/rest/restapi/operations.h"

namespace tarvodata::internal::app::backend::rest::restapi {

Server::Server(std::shared_ptr<TarvoDataBackendAPI> api) : APIServer("backend", pkg::restapi::RouterOf(api)) {}

}  // namespace tarvodata::internal::app::backend::rest::restapi
