/*
 * Builds the query API's server record by handing the common base a name and the API's router.
 */
#include "tarvodata/internal/app/query/rest/restapi/server.h"

#include "tarvodata/internal/app/query/rest/restapi/operations.h"

namespace tarvodata::internal::app::query::rest::restapi {

Server::Server(std::shared_ptr<TarvoDataQueryAPI> api) : APIServer("query", pkg::restapi::RouterOf(api)) {}

}  // namespace tarvodata::internal::app::query::rest::restapi
