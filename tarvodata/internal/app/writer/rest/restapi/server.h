#pragma once
// The writer's HTTP server record: the apps' common server record, its lines naming
// "tarvo data writer", serving the API object's router when the host set no handler.
#include <memory>

#include "tarvodata/internal/app/writer/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata::internal::app::writer::rest::restapi {

class Server : public pkg::restapi::APIServer {
 public:
  explicit Server(std::shared_ptr<TarvoDataWriterAPI> api);
};

}  // namespace tarvodata::internal::app::writer::rest::restapi
