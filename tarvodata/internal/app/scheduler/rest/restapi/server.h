#pragma once
// The scheduler's HTTP server record: the apps' common server record, its lines naming
// "tarvo data scheduler", serving the API object's router when the host set no handler.
#include <memory>

#include "tarvodata/internal/app/scheduler/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata::internal::app::scheduler::rest::restapi {

class Server : public pkg::restapi::APIServer {
 public:
  explicit Server(std::shared_ptr<TarvoDataSchedulerAPI> api);
};

}  // namespace tarvodata::internal::app::scheduler::rest::restapi
