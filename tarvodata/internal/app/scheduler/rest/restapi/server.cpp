/*
 * Builds the common server record under the name "scheduler" around the API object's router.
 */
#include "tarvodata/internal/app/scheduler/rest/restapi/server.h"

namespace tarvodata::internal::app::scheduler::rest::restapi {

Server::Server(std::shared_ptr<TarvoDataSchedulerAPI> api) : APIServer("scheduler", pkg::restapi::RouterOf(api)) {}

}  // namespace tarvodata::internal::app::scheduler::rest::restapi
